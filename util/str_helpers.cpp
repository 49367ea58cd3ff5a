// String and SQL helpers: case-folded word, prefix and substring tests, number
// conversions, bounded append, trim, domain extraction and the mapped-page test.
#include "qorv/str_helpers.h"

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale; bytes from 0x80 up pass
// through unchanged.
constexpr unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Bytes that can continue a word. qorv_sql_first_word_is uses it to tell a whole word from the
// start of a longer one.
constexpr bool is_ident(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool is_sql_lead_in(unsigned char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '(';
}

// Entries must be lower case, since equal_folded folds only the text it searches. An entry's index
// is also its bit number in marker_starts.
constexpr std::string_view code_markers[] = {
    "eval(",      "base64_decode(",   "gzinflate(", "gzuncompress(",
    "str_rot13(", "create_function(", "<script",    "<iframe",
};

// For each byte value, the bit set of the code markers that begin with it.
constexpr std::array<unsigned char, 256> make_marker_starts()
{
    // Bytes that begin no marker keep zero, which lets the scan skip them without a comparison.
    // Markers sharing a first byte share an entry: "gzinflate(" and "gzuncompress(" are at 2 and
    // 3, so 'g' holds 0x04 | 0x08 = 0x0C.
    std::array<unsigned char, 256> starts{};
    for (size_t i = 0; i < std::size(code_markers); ++i)
        starts[static_cast<unsigned char>(code_markers[i][0])] |=
            static_cast<unsigned char>(1u << i);
    return starts;
}
// With a ninth marker, 1u << 8 would be cut to zero by the cast to unsigned char, and that marker
// would never be compared.
static_assert(std::size(code_markers) <= 8, "marker bit sets are one byte");
constexpr std::array<unsigned char, 256> marker_starts = make_marker_starts();

// Number of "\x" / "\X" escapes that marks a text as carrying encoded code.
constexpr unsigned hex_escape_threshold = 8;

// Compares `b.size()` bytes of `a`, case-folded, with `b`, which is lower case.
bool equal_folded(const char *a, std::string_view b)
{
    // No length check here: the caller must make sure that `a` has at least b.size() bytes.
    for (size_t i = 0; i < b.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
            return false;
    return true;
}

// Produces digits from the lowest up, then reverses them in place. For 26 in base 16 the
// remainders 10 and 1 give "a1", which becomes "1a". Returns the length without the NUL.
template <typename Unsigned>
int write_digits(Unsigned value, char *buf, unsigned base)
{
    int n = 0;
    do {
        unsigned r = static_cast<unsigned>(value % base);
        buf[n++] = static_cast<char>(r <= 9 ? '0' + r : 'a' + (r - 10));
        value /= base;
    } while (value != 0);
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    buf[n] = '\0';
    return n;
}

// Zero, negative values and bases outside 2 to 36 all give "0". The longest result, a 63-bit value
// in base 2, needs 64 bytes in `buf` with its NUL.
int write_number(int64_t value, char *buf, int64_t base)
{
    if (value <= 0 || base < 2 || base > 36) {
        buf[0] = '0';
        buf[1] = '\0';
        return 1;
    }
    return write_digits(static_cast<uint64_t>(value), buf, static_cast<unsigned>(base));
}

// Process-wide cache of qorv_is_valid_ptr.
struct mapped_page_cache {
    uint64_t page_size;
    uint64_t lowest;
    uint64_t highest;
};
// Lowest starts above highest, so the range is empty and the first lookup has to ask the kernel. A
// page size of 0 means not yet queried.
mapped_page_cache page_cache = {0, UINT64_MAX, 0};

} // namespace

// Matches `word` case-folded at the very start of the text and requires a word boundary after it:
// "insert into" matches "INSERT", "inserted" does not. `str` needs no NUL, as reads stay below
// `len`.
extern "C" int qorv_sql_first_word_is(const char *str, uint64_t len, const char *word)
{
    if (word == nullptr)
        return 0;
    // A null text counts as empty, so it matches only an empty word.
    if (str == nullptr)
        len = 0;
    uint64_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i >= len)
            return 0;
        if (fold(static_cast<unsigned char>(str[i])) != fold(static_cast<unsigned char>(word[i])))
            return 0;
    }
    // The text ends right with the word. This must be tested before str[i] is read below, which
    // would be past the end.
    if (len == i)
        return 1;
    return is_ident(static_cast<unsigned char>(str[i])) ? 0 : 1;
}

extern "C" int qorv_sql_is_write(const char *str, uint64_t len)
{
    if (str == nullptr)
        return 0;
    uint64_t skip = 0;
    // Opening parentheses are skipped along with blanks, so "( insert ..." is still seen as
    // starting with INSERT.
    while (skip < len && is_sql_lead_in(static_cast<unsigned char>(str[skip])))
        ++skip;
    if (skip == len)
        return 0;
    const char *stmt = str + skip;
    uint64_t rest = len - skip;
    return qorv_sql_first_word_is(stmt, rest, "INSERT") ||
                   qorv_sql_first_word_is(stmt, rest, "UPDATE") ||
                   qorv_sql_first_word_is(stmt, rest, "REPLACE")
               ? 1
               : 0;
}

extern "C" int qorv_sql_has_marker(const char *str, uint64_t len)
{
    if (str == nullptr)
        return 0;
    // One pass over the text; only the markers that start with the folded
    // byte at a position are compared there.
    for (uint64_t pos = 0; pos < len; ++pos) {
        unsigned candidates = marker_starts[fold(static_cast<unsigned char>(str[pos]))];
        // Each set bit is the index of one marker to try. countr_zero picks the lowest, and the
        // next statement clears it, so the loop ends once all candidates are tried.
        while (candidates != 0) {
            std::string_view marker = code_markers[std::countr_zero(candidates)];
            candidates &= candidates - 1;
            // The length test comes first, so equal_folded never reads past `len`; pos < len keeps
            // the subtraction from wrapping.
            if (marker.size() <= len - pos && equal_folded(str + pos, marker))
                return 1;
        }
    }
    // Escapes are counted over the whole text and need not be adjacent. Starting at 1 makes the
    // look back at i - 1 valid and leaves an empty text alone.
    unsigned escapes = 0;
    for (uint64_t i = 1; i < len; ++i) {
        if (str[i - 1] == '\\' && (str[i] == 'x' || str[i] == 'X')) {
            if (++escapes == hex_escape_threshold)
                return 1;
        }
    }
    return 0;
}

extern "C" int qorv_name_has_ci(const char *haystack, const char *needle)
{
    if (haystack == nullptr || needle == nullptr || needle[0] == '\0')
        return 0;
    for (const char *start = haystack; *start != '\0'; ++start) {
        size_t i = 0;
        while (needle[i] != '\0' && start[i] != '\0' &&
               fold(static_cast<unsigned char>(start[i])) ==
                   fold(static_cast<unsigned char>(needle[i])))
            ++i;
        if (needle[i] == '\0')
            return 1;
        if (start[i] == '\0')
            return 0; // the rest of the haystack is shorter than the needle
    }
    return 0;
}

// Three results: 1 for a match, 0 for none, -1 for a null argument. Since -1 is also true in a
// condition, callers must compare with 1.
extern "C" int qorv_has_prefix(const char *str, const char *prefix)
{
    if (str == nullptr || prefix == nullptr)
        return -1;
    // A `str` shorter than the prefix stops here too, because its NUL differs from the prefix
    // byte.
    for (size_t i = 0; prefix[i] != '\0'; ++i)
        if (str[i] != prefix[i])
            return 0;
    return 1;
}

extern "C" int qorv_itoa(int32_t value, char *buf, int32_t base)
{
    return write_number(value, buf, base);
}

extern "C" int qorv_ltoa(int64_t value, char *buf, int64_t base)
{
    return write_number(value, buf, base);
}

extern "C" int qorv_lltoa(int64_t value, char *buf, int64_t base)
{
    return write_number(value, buf, base);
}

// Goes through the 16 nibbles from the top and drops leading zeros: 0x1f gives "1f" and returns 2.
// Zero gives an empty string and returns 0. `out` needs up to 17 bytes.
extern "C" int qorv_hex(uint64_t value, char *out)
{
    static constexpr char digits[] = "0123456789abcdef";
    int n = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned d = static_cast<unsigned>((value >> shift) & 0xF);
        if (n == 0 && d == 0)
            continue;
        out[n++] = digits[d];
    }
    out[n] = '\0';
    return n;
}

extern "C" void qorv_strnadd(char *buf, const char *src, uint64_t src_len, uint64_t size,
                             uint64_t *remaining)
{
    uint64_t n = src_len < *remaining ? src_len : *remaining;
    // `size` is the whole buffer and *remaining its unused part, so the difference is where the
    // last append ended. Callers pass the same `size` and counter each time.
    char *end = buf + (size - *remaining);
    if (n != 0)
        std::memcpy(end, src, n);
    *remaining -= n;
    // The NUL is not taken off *remaining, so the next append overwrites it. When the buffer is
    // filled exactly, none is written.
    if (*remaining > 0)
        end[n] = '\0';
}

// Returns a malloc'd copy that the caller must free, or null when allocation fails. Null or
// all-blank input gives an empty string, not null.
extern "C" char *qorv_my_strtrim(const char *str)
{
    if (str == nullptr)
        str = "";
    const char *begin = str;
    while (*begin != '\0' && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    const char *end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    size_t len = static_cast<size_t>(end - begin);
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, begin, len);
    out[len] = '\0';
    return out;
}

extern "C" int qorv_is_valid_ptr(uint64_t addr)
{
    if (page_cache.page_size == 0) {
        long ps = sysconf(_SC_PAGESIZE);
        page_cache.page_size = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
    }
    // Rounds down to the page start, which mincore requires. The mask relies on the page size
    // being a power of two.
    uint64_t page = addr & ~(page_cache.page_size - 1);
    if (page == 0)
        return 0;
    if (page >= page_cache.lowest && page <= page_cache.highest)
        return 1;
    unsigned char vec = 0;
    for (;;) {
        // Only success matters: mincore fails for an unmapped page, and whether the page is
        // resident, reported in `vec`, is ignored. EAGAIN is temporary, so it is retried.
        if (mincore(reinterpret_cast<void *>(page), page_cache.page_size, &vec) == 0)
            break;
        if (errno != EAGAIN)
            return 0;
    }
    if (page < page_cache.lowest)
        page_cache.lowest = page;
    if (page > page_cache.highest)
        page_cache.highest = page;
    return 1;
}

extern "C" void qorv_extract_domain_name(const char *src, char *dst)
{
    constexpr size_t max_domain = 255;
    if (src == nullptr || src[0] == '\0') {
        dst[0] = '\0';
        return;
    }
    size_t len = std::strlen(src);
    if (len <= 3) {
        // The source is at most three bytes here, so strncpy always terminates it, and also
        // zero-fills `dst` up to 255 bytes.
        std::strncpy(dst, src, max_domain);
        return;
    }
    const char *host = std::strstr(src, "://");
    host = host != nullptr ? host + 3 : src;
    if (std::strlen(host) <= 3) {
        std::strncpy(dst, host, max_domain);
        return;
    }
    if (std::strncmp(host, "www.", 4) == 0)
        host += 4;
    size_t n = 0;
    while (n < max_domain && host[n] != '\0' && host[n] != ':' && host[n] != '/') {
        dst[n] = host[n];
        ++n;
    }
    dst[n] = '\0';
}
