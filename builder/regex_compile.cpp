// Compilation of the expressions of rule-record databases.
#include "builder/regex_compile.h"

#include <algorithm>
#include <limits>

namespace qorv::builder {

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

namespace {

// Reverses the n bytes in place, so the 4-byte word 01 00 00 00 becomes 00 00 00 01. Working byte
// by byte puts no alignment demand on p.
void swap_bytes(unsigned char *p, size_t n)
{
    std::reverse(p, p + n);
}

} // namespace

// Byte-swaps the integer fields of a compiled form and of its study data:
// the header's six 32-bit and ten 16-bit words, the study block's size,
// flags and minimum length. The compiled code itself is byte-oriented.
void to_foreign_order(pcre *re, void *study)
{
    auto *h = reinterpret_cast<unsigned char *>(re);
    for (size_t off = 0; off < 24; off += 4)
        swap_bytes(h + off, 4);
    for (size_t off = 24; off < 44; off += 2)
        swap_bytes(h + off, 2);
    if (study != nullptr) {
        // The last swapped field ends at byte 44, which is the minimum study size that
        // compile_regex enforces for a foreign-order expression.
        auto *s = static_cast<unsigned char *>(study);
        swap_bytes(s, 4);
        swap_bytes(s + 4, 4);
        swap_bytes(s + 40, 4);
    }
}

void compile_regex(const regex &rx, compiled_regex &out)
{
    const char *err = nullptr;
    int err_offset = 0;
    // The result goes straight into out, so a throw further down leaves it to out's destructor to
    // free.
    out.re = pcre_compile(rx.source.c_str(), rx.options, &err, &err_offset, nullptr);
    if (out.re == nullptr) {
        throw build_error("pattern " + quoted(rx.source) + " does not compile at offset " +
                          std::to_string(err_offset) + ": " + (err ? err : "unknown error"));
    }
    size_t size = 0;
    // The upper bound keeps the later narrowing of the size to int32_t in the rules writer
    // lossless.
    if (pcre_fullinfo(out.re, nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0 ||
        size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw build_error("pattern " + quoted(rx.source) + ": compiled size unavailable");
    }
    out.size = size;
    if (!rx.study)
        return;
    // This option asks for a block even when studying finds nothing useful, so a null result can
    // be treated as an error below.
    out.extra = pcre_study(out.re, PCRE_STUDY_EXTRA_NEEDED, &err);
    if (out.extra == nullptr || err != nullptr) {
        throw build_error("pattern " + quoted(rx.source) +
                          " cannot be studied: " + (err ? err : "no study data"));
    }
    size_t study_size = 0;
    if (pcre_fullinfo(out.re, out.extra, PCRE_INFO_STUDYSIZE, &study_size) != 0 ||
        out.extra->study_data == nullptr) {
        throw build_error("pattern " + quoted(rx.source) + ": study size unavailable");
    }
    out.study_size = study_size;
    if (rx.foreign_byte_order && study_size < 44)
        throw build_error("pattern " + quoted(rx.source) + ": study data too short to swap");
}

std::string compile_pattern_bytes(const std::string &source, int options)
{
    compiled_regex c;
    compile_regex(regex{source, options, false}, c);
    // The length is passed explicitly because compiled code can contain zero bytes. The string
    // copies them before c is destroyed.
    return std::string(reinterpret_cast<const char *>(c.re), c.size);
}

} // namespace qorv::builder
