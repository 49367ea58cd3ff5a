// Request input: the request's values and the test whether a text holds one.
//
// Values live back to back in one byte arena; an entry records each value's
// place, length and key: its first two bytes (its first byte when the
// minimum length is 1). The first test after a change sorts the entries by
// key and sets one bit per key in a 65536-bit table; a test
// then reads the two bytes at each place of its text (one load and one bit
// test), and only where the bit is set looks up the entries of that key
// (binary search) and compares them. Memory is kept between requests, so a steady worker
// allocates nothing after its first requests.
#include "qorv/request_input.h"

#include "qorv/func_params.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint32_t table_size = 1u << 16;
constexpr uint32_t shift_size = 1u << 12;
constexpr uint32_t window_max = 64;
constexpr size_t keep_max = size_t(1) << 20; // bytes of values kept between requests

inline uint32_t fold(unsigned char a, unsigned char b)
{
    return (uint32_t(a) ^ (uint32_t(b) << 4)) & (shift_size - 1);
}

struct entry {
    uint32_t hash;
    uint32_t off;
    uint32_t len;
};

struct state {
    std::vector<char> arena;
    std::vector<entry> entries; // every value added, in order
    std::vector<entry> index;   // those of the minimum length, sorted, without duplicates
    uint64_t table[table_size / 64];
    // Skip table of the scan: for a pair of bytes (folded to 12 bits) that
    // ends the scan window, how far the window may move on; the window is
    // `window` bytes, the shortest indexed value (at most 64).
    uint8_t shift[shift_size];
    uint32_t window = 0;
    uint32_t shift_fill = 0; // what the cells no indexed value touched hold; 0: unknown
    uint32_t min_len = QORV_REQUEST_INPUT_MIN_LEN_DEFAULT;
    uint32_t live = 0; // entries in the index (short values left out)
    bool built = true;
};

state st;

uint32_t window_of(uint32_t min_len)
{
    return min_len < 2 ? 1 : 2;
}

inline uint32_t hash_at(const unsigned char *p, uint32_t window)
{
    if (window == 1)
        return p[0];
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Clears the table's words and puts back the skip cells that the index set
// (its values' bytes are still in the arena): a request holds a few values,
// so this is a few stores where filling both tables anew is thousands.
void forget_index()
{
    const char *base = st.arena.data();
    for (const entry &e : st.index) {
        st.table[e.hash >> 6] = 0;
        if (st.window >= 3) {
            const auto *v = reinterpret_cast<const unsigned char *>(base + e.off);
            for (uint32_t j = 0; j + 1 < st.window; ++j)
                st.shift[fold(v[j], v[j + 1])] = static_cast<uint8_t>(st.shift_fill);
        }
    }
    st.index.clear(); // its capacity was reserved as values were added
    st.live = 0;
}

void build()
{
    const uint32_t w = window_of(st.min_len);
    forget_index();
    const char *base = st.arena.data();
    for (const entry &e : st.entries)
        if (e.len >= st.min_len && st.min_len > 0)
            st.index.push_back(
                entry{hash_at(reinterpret_cast<const unsigned char *>(base + e.off), w), e.off, e.len});
    // By key, and the shorter value first (it decides a match sooner).
    std::sort(st.index.begin(), st.index.end(), [](const entry &a, const entry &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.len < b.len;
    });
    uint32_t shortest = window_max;
    for (const entry &e : st.index) {
        st.table[e.hash >> 6] |= uint64_t(1) << (e.hash & 63);
        shortest = std::min(shortest, e.len);
    }
    st.live = static_cast<uint32_t>(st.index.size());
    // The skip table (the multi-value search of Wu and Manber with pairs of
    // bytes): a pair that no value holds among its first `window` bytes lets
    // the window move by window - 1; a pair at place j lets it move by
    // window - 2 - j. Pairs that fold alike share the smaller move, which
    // stays safe.
    st.window = shortest;
    if (shortest >= 3) {
        if (st.shift_fill != shortest - 1) {
            std::memset(st.shift, static_cast<int>(shortest - 1), sizeof st.shift);
            st.shift_fill = shortest - 1;
        }
        for (const entry &e : st.index) {
            const auto *v = reinterpret_cast<const unsigned char *>(base + e.off);
            for (uint32_t j = 0; j + 1 < shortest; ++j) {
                uint8_t &sh = st.shift[fold(v[j], v[j + 1])];
                sh = std::min<uint8_t>(sh, static_cast<uint8_t>(shortest - 2 - j));
            }
        }
    }
    st.built = true;
}

int keep(const char *value, uint64_t len)
{
    if (st.min_len == 0 || len < st.min_len)
        return 0;
    if (len > QORV_REQUEST_INPUT_VALUE_MAX)
        len = QORV_REQUEST_INPUT_VALUE_MAX;
    try {
        const size_t off = st.arena.size();
        st.arena.insert(st.arena.end(), value, value + len);
        st.entries.push_back(entry{0, static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
        st.index.reserve(st.entries.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    st.built = false;
    return 1;
}

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<unsigned char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// URL-decodes `len` bytes at `in` into `out` (room for `len` bytes); returns
// the decoded length. Sets `changed` when any byte was decoded.
size_t url_decode(const char *in, size_t len, char *out, bool &changed)
{
    size_t o = 0;
    changed = false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '+') {
            out[o++] = ' ';
            changed = true;
        } else if (c == '%' && i + 2 < len &&
                   hex_digit(static_cast<unsigned char>(in[i + 1])) >= 0 &&
                   hex_digit(static_cast<unsigned char>(in[i + 2])) >= 0) {
            out[o++] = static_cast<char>(hex_digit(static_cast<unsigned char>(in[i + 1])) * 16 +
                                         hex_digit(static_cast<unsigned char>(in[i + 2])));
            i += 2;
            changed = true;
        } else
            out[o++] = static_cast<char>(c);
    }
    return o;
}

} // namespace

extern "C" {

void qorv_request_input_clear(void)
{
    // A worker keeps the memory of its requests, up to a bound: after an
    // unusually large request the memory goes back.
    forget_index();
    if (st.arena.capacity() > keep_max) {
        std::vector<char>().swap(st.arena);
        std::vector<entry>().swap(st.entries);
        std::vector<entry>().swap(st.index);
    }
    st.arena.clear();
    st.entries.clear();
    st.built = true; // an empty index: tests answer 0 before reading the table
}

void qorv_request_input_set_min_len(uint32_t min_len)
{
    if (min_len == st.min_len)
        return;
    st.min_len = min_len;
    st.built = false;
}

uint32_t qorv_request_input_min_len(void)
{
    return st.min_len;
}

int qorv_request_input_add(const char *value, uint64_t len)
{
    if (value == nullptr)
        return 0;
    return keep(value, len);
}

int qorv_request_input_add_decoded(const char *value, uint64_t len)
{
    if (value == nullptr || st.min_len == 0 || len < st.min_len)
        return 0; // decoding never makes a text longer
    // Only the bytes that can land in the kept part are decoded: every kept
    // byte comes from at most three bytes as sent.
    if (len > 3 * uint64_t(QORV_REQUEST_INPUT_VALUE_MAX))
        len = 3 * uint64_t(QORV_REQUEST_INPUT_VALUE_MAX);
    // Most values hold nothing to decode: look before copying.
    if (std::memchr(value, '%', len) == nullptr && std::memchr(value, '+', len) == nullptr)
        return 0;
    try {
        const size_t off = st.arena.size();
        st.arena.resize(off + len);
        bool changed = false;
        size_t n = url_decode(value, len, st.arena.data() + off, changed);
        if (!changed || n < st.min_len) {
            st.arena.resize(off);
            return 0;
        }
        if (n > QORV_REQUEST_INPUT_VALUE_MAX)
            n = QORV_REQUEST_INPUT_VALUE_MAX;
        st.arena.resize(off + n);
        st.entries.push_back(entry{0, static_cast<uint32_t>(off), static_cast<uint32_t>(n)});
        st.index.reserve(st.entries.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    st.built = false;
    return 1;
}

int qorv_request_input_add_query(const char *text, uint64_t len, int cookie_style)
{
    if (text == nullptr)
        return 0;
    int kept = 0;
    const char sep = cookie_style ? ';' : '&';
    uint64_t start = 0;
    while (start <= len) {
        const void *at = std::memchr(text + start, sep, len - start);
        const uint64_t end = at ? static_cast<uint64_t>(static_cast<const char *>(at) - text) : len;
        const char *eq = static_cast<const char *>(std::memchr(text + start, '=', end - start));
        if (eq != nullptr) {
            const char *v = eq + 1;
            const uint64_t vlen = static_cast<uint64_t>(text + end - v);
            kept += qorv_request_input_add(v, vlen) > 0;
            kept += qorv_request_input_add_decoded(v, vlen) > 0;
        }
        start = end + 1;
    }
    return kept;
}

uint32_t qorv_request_input_count(void)
{
    if (!st.built)
        build();
    return st.live;
}

int qorv_request_input_contains(const char *text, uint64_t len)
{
    if (text == nullptr || st.min_len == 0 || len < st.min_len)
        return 0;
    if (!st.built)
        build();
    if (st.live == 0)
        return 0;
    const uint32_t w = window_of(st.min_len);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const char *base = st.arena.data();
    const entry *first = st.index.data();
    const entry *last = first + st.live;
    const uint64_t *table = st.table;
    // Whether a value begins at place i.
    auto at = [&](uint64_t i) {
        const uint32_t h = hash_at(p + i, w);
        if ((table[h >> 6] & (uint64_t(1) << (h & 63))) == 0)
            return false;
        const entry *e = std::lower_bound(first, last, h,
                                          [](const entry &x, uint32_t v) { return x.hash < v; });
        for (; e != last && e->hash == h; ++e)
            if (e->len <= len - i && std::memcmp(p + i, base + e->off, e->len) == 0)
                return true;
        return false;
    };
    const uint32_t m = st.window;
    if (m < 3) {
        const uint64_t end = len - st.min_len + 1; // places where a value can begin
        for (uint64_t i = 0; i < end; ++i)
            if (at(i))
                return 1;
        return 0;
    }
    if (len < m)
        return 0;
    // The window p[t - m + 1 .. t]; a value beginning at its start has its
    // first m bytes in it, and no skip passes over such a window.
    const uint8_t *shift = st.shift;
    for (uint64_t t = m - 1; t < len;) {
        const uint8_t s = shift[fold(p[t - 1], p[t])];
        if (s != 0) {
            t += s;
            continue;
        }
        if (at(t - (m - 1)))
            return 1;
        ++t;
    }
    return 0;
}

int qorv_request_input_in_params(void)
{
    for (int i = 0; i < qorv_func_param_slots.count; ++i)
        if (qorv_request_input_contains(QORV_FUNC_PARAM_VALUE(i),
                                        static_cast<uint64_t>(qorv_func_param_slots.lens[i])))
            return 1;
    return 0;
}

} // extern "C"
