// Compilation of the expressions that the rule-record writers place in
// regions and files: a compiled form with its optional study block, owned on
// the heap, and the byte swap that makes a foreign-order copy of one.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <string>

#include "builder/rules_writer.h"

namespace qorv::builder {

// A compiled expression with its optional study block, owned on the heap.
struct compiled_regex {
    pcre *re = nullptr;
    pcre_extra *extra = nullptr;
    size_t size = 0;
    size_t study_size = 0;

    compiled_regex() = default;
    compiled_regex(const compiled_regex &) = delete;
    compiled_regex &operator=(const compiled_regex &) = delete;
    ~compiled_regex()
    {
        if (extra != nullptr)
            pcre_free_study(extra);
        if (re != nullptr)
            pcre_free(re);
    }
};

// Compiles (and, when asked, studies) `rx` into `out`. Throws build_error
// naming the expression when it does not compile or its sizes are unknown.
void compile_regex(const regex &rx, compiled_regex &out);

// Byte-swaps the integer fields of a compiled form and of its study data
// (which must be at least 44 bytes), making the copy of a foreign byte order.
void to_foreign_order(pcre *re, void *study);

std::string quoted(const std::string &s);

} // namespace qorv::builder
