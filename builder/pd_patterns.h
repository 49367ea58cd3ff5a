// The scan patterns and confirmation expressions of the compiled form's
// translation (builder/pd_translate.h): literal patterns, the prefilter of an
// expression, and the expression that confirms its hits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pcre.h>

#include "builder/rules_writer.h"

namespace qorv::builder::pd_patterns {

// The scan pattern that hits every input, the empty one included.
extern const char *const every_input;
extern const unsigned every_input_flags;

// One scan pattern with its flags, and the forms the writer falls back to,
// in order, when the scanning runtime refuses it (pd_pattern::fallbacks).
struct scan_pattern {
    std::string expression;
    unsigned flags = 0;
    std::vector<std::pair<std::string, unsigned>> fallbacks = {};
    // The first bytes of the non-empty inputs it hits, when known
    // (pd_pattern::first_bytes).
    std::optional<std::array<uint64_t, 4>> first_bytes = std::nullopt;
};

// The set of one byte, as pd_pattern::first_bytes.
std::array<uint64_t, 4> byte_set(unsigned char b);

// `s` as a scan-pattern literal: every byte escaped as \xHH.
std::string hs_literal(const std::string &s);

// Some input starts with `text` (every input when empty).
scan_pattern prefix_pattern(const std::string &text);

// Some input ends with `text` and is at least `min_len` bytes long.
scan_pattern suffix_pattern(const std::string &text, size_t min_len);

// `source` with every bounded repeat {m,n} whose upper bound is above 15
// made unbounded ({m,}): it matches every text the expression matches, and
// the scanning runtime compiles long bounded repeats into large images. The
// expression is returned unchanged when it holds a construct after which
// that no longer holds or that the rewrite does not follow (atomic groups,
// possessive quantifiers, lookarounds, conditionals, comments, inline
// extended mode, quoting, nested classes, verbs, escapes with braces).
std::string unbounded_repeats(const std::string &source);

// The prefilter scan pattern of an expression with compile options
// `options`: the expression itself (anchored at the start when `anchored`),
// its bounded repeats made unbounded, as a prefilter with the options it
// can carry; falling back to the expression as written, then to
// every_input. An expression whose options or verbs a prefilter could get
// wrong hits every input. Every form hits at least every input that the
// expression matches, so hits confirmed by the expression decide alike.
scan_pattern prefilter(const std::string &source, int options, bool anchored);

// The confirmation of an unanchored expression as an anchored run: the
// expression behind a lazy lead, start-of-pattern settings kept first; or
// the reason it cannot be made one.
struct confirmation {
    std::string expression;
    std::optional<std::string> refusal;
};
confirmation unanchored_confirmation(const regex &rx);

struct pcre_owner {
    pcre *re = nullptr;
    pcre_owner() = default;
    pcre_owner(const pcre_owner &) = delete;
    pcre_owner &operator=(const pcre_owner &) = delete;
    ~pcre_owner() { pcre_free(re); }
};

// Compiles `source`; throws build_error when it does not compile.
void compile_or_throw(const std::string &source, int options, pcre_owner &out);

int capture_count(const pcre *re);

// Whether `rx` matches the empty text, anchored.
bool matches_empty(const regex &rx);

} // namespace qorv::builder::pd_patterns
