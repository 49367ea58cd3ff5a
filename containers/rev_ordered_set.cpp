// Reverse ordered set: sorted array of reversed strings, searched by suffix.
//
// A set inside a region lies in block payloads without alignment, so the
// record's fields and the array's pointers are read and written in place.
#include "qorv/rev_ordered_set.h"

#include "qorv/region.h"
#include "shared-storage/in_place.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Byte offsets of the record's fields.
constexpr size_t f_items = 0, f_count = 8, f_capacity = 12, f_region = 16;

using qorv::in_place::inside;
using qorv::in_place::load;
using qorv::in_place::store;

struct view {
    unsigned char *items;
    uint32_t count;
    uint32_t capacity;
    brp_region *region;

    const char *at(uint32_t i) const { return load<const char *>(items, sizeof(char *) * i); }
};

view load_view(const qorv_rev_ordered_set *set)
{
    return {load<unsigned char *>(set, f_items), load<uint32_t>(set, f_count),
            load<uint32_t>(set, f_capacity), load<brp_region *>(set, f_region)};
}

void *take(brp_region *region, uint64_t size)
{
    return region != nullptr ? brp_malloc(region, size) : std::malloc(size);
}

void give(brp_region *region, void *p)
{
    if (region != nullptr)
        brp_free(region, p);
    else
        std::free(p);
}

int sc(char c)
{
    return static_cast<signed char>(c);
}

// Query character i, reading the query of length len backwards.
char qc(const char *q, uint32_t len, uint32_t i)
{
    return q[len - 1 - i];
}

// Compares the query with stored string s. Returns <0 when the query is
// smaller, >0 when greater, 0 when equal.
int cmp_exact(const char *s, const char *q, uint32_t len)
{
    for (uint32_t i = 0;; ++i) {
        if (s[i] == '\0')
            return i == len ? 0 : 1;
        if (i == len)
            return -1;
        char c = qc(q, len, i);
        if (c != s[i])
            return sc(c) < sc(s[i]) ? -1 : 1;
    }
}

// As cmp_exact, but 0 as soon as s ends: s is then a prefix of the reversed
// query, that is a member that is a suffix of the query.
int cmp_partial(const char *s, const char *q, uint32_t len)
{
    for (uint32_t i = 0;; ++i) {
        if (s[i] == '\0')
            return 0;
        if (i == len)
            return -1;
        char c = qc(q, len, i);
        if (c != s[i])
            return sc(c) < sc(s[i]) ? -1 : 1;
    }
}

// Binary search with `cmp`; the index found, or -1 with *lo_out the insertion
// point.
template <class Cmp>
int search(const view &v, const char *q, uint32_t len, Cmp cmp, uint32_t *lo_out = nullptr)
{
    uint32_t lo = 0, hi = v.count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        int r = cmp(v.at(mid), q, len);
        if (r == 0)
            return static_cast<int>(mid);
        if (r > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo_out != nullptr)
        *lo_out = lo;
    return -1;
}

// Sort key of stored string s at position k (s is known to be at least k
// long): its end sorts before every character.
int key_at(const char *s, uint32_t k)
{
    return s[k] == '\0' ? -129 : sc(s[k]);
}

// The longest member that is a suffix of the query. Members whose stored form
// starts with the first k reversed query characters form one run [lo, hi) of
// the array; the run's first string is that prefix itself when it is a
// member. Each step narrows the run to the next query character with two
// binary searches on that one character.
int longest_suffix(const view &v, const char *q, uint32_t len)
{
    int best = -1;
    uint32_t lo = 0, hi = v.count;
    for (uint32_t k = 0; lo < hi; ++k) {
        if (v.at(lo)[k] == '\0')
            best = static_cast<int>(lo);
        if (k == len)
            break;
        int want = sc(qc(q, len, k));
        uint32_t a = lo, b = hi; // first with key >= want
        while (a < b) {
            uint32_t mid = (a + b) / 2;
            if (key_at(v.at(mid), k) < want)
                a = mid + 1;
            else
                b = mid;
        }
        uint32_t c = a, d = hi; // first with key > want
        while (c < d) {
            uint32_t mid = (c + d) / 2;
            if (key_at(v.at(mid), k) <= want)
                c = mid + 1;
            else
                d = mid;
        }
        lo = a;
        hi = c;
    }
    return best;
}

} // namespace

extern "C" void qorv_initialize_rev_ordered_set(qorv_rev_ordered_set *set, uint32_t capacity,
                                                struct brp_region *region)
{
    if (set == nullptr)
        return;
    void *items = nullptr;
    uint64_t bytes = uint64_t{capacity} * sizeof(char *);
    // Capacity 0 still takes its (empty) array, so a region build makes the
    // same blocks whatever the capacities.
    if (bytes <= UINT32_MAX) {
        items = take(region, bytes);
        if (items != nullptr && bytes > 0)
            std::memset(items, 0, bytes);
    }
    store(set, f_items, items);
    store(set, f_count, uint32_t{0});
    store(set, f_capacity, items != nullptr ? capacity : uint32_t{0});
    store(set, f_region, region);
}

extern "C" void qorv_deallocated_rev_ordered_set(qorv_rev_ordered_set *set)
{
    if (set == nullptr)
        return;
    view v = load_view(set);
    if (v.items != nullptr) {
        for (uint32_t n = v.count; n > 0; --n) {
            give(v.region, const_cast<char *>(v.at(n - 1)));
            store(set, f_count, n - 1);
        }
        give(v.region, v.items);
    }
    store(set, f_items, static_cast<void *>(nullptr));
    store(set, f_count, uint32_t{0});
    store(set, f_capacity, uint32_t{0});
}

extern "C" int qorv_rev_ordered_set_insert(qorv_rev_ordered_set *set, const char *s, uint32_t len)
{
    if (set == nullptr || (s == nullptr && len > 0) ||
        (len > 0 && std::memchr(s, '\0', len) != nullptr))
        return -1;
    view v = load_view(set);
    uint32_t lo = 0;
    int found = search(v, s, len, cmp_exact, &lo);
    if (found >= 0)
        return found;
    if (v.items == nullptr || v.count >= v.capacity)
        return -1;
    auto *copy = static_cast<char *>(take(v.region, uint64_t{len} + 1));
    if (copy == nullptr)
        return -1;
    for (uint32_t i = 0; i < len; ++i)
        copy[i] = s[len - 1 - i];
    copy[len] = '\0';
    std::memmove(v.items + sizeof(char *) * (lo + 1), v.items + sizeof(char *) * lo,
                 sizeof(char *) * (v.count - lo));
    store(v.items, sizeof(char *) * lo, copy);
    store(set, f_count, v.count + 1);
    return static_cast<int>(lo);
}

// O(log n) comparisons of at most len characters; never allocates.
extern "C" int qorv_rev_ordered_find(const qorv_rev_ordered_set *set, const char *s, uint32_t len)
{
    if (set == nullptr || (s == nullptr && len > 0))
        return -1;
    return search(load_view(set), s, len, cmp_exact);
}

// O(len * log n) character comparisons; never allocates.
extern "C" int qorv_rev_ordered_find_partial(const qorv_rev_ordered_set *set, const char *s,
                                             uint32_t len)
{
    if (set == nullptr || (s == nullptr && len > 0))
        return -1;
    view v = load_view(set);
    int found = search(v, s, len, cmp_partial);
    return found >= 0 ? found : longest_suffix(v, s, len);
}

extern "C" int qorv_rev_ordered_set_check_in_range(const qorv_rev_ordered_set *set,
                                                   const void *base, size_t size)
{
    if (set == nullptr || base == nullptr)
        return 0;
    view v = load_view(set);
    if (v.count > v.capacity)
        return 0;
    if (v.count == 0)
        return 1;
    auto lo = reinterpret_cast<uintptr_t>(base);
    if (size > UINTPTR_MAX - lo)
        return 0;
    uintptr_t hi = lo + size;
    if (!inside(base, size, v.items, sizeof(char *) * uint64_t{v.count}))
        return 0;
    const char *prev = nullptr;
    for (uint32_t i = 0; i < v.count; ++i) {
        const char *s = v.at(i);
        auto p = reinterpret_cast<uintptr_t>(s);
        if (!inside(base, size, s, 1) || std::memchr(s, '\0', hi - p) == nullptr)
            return 0;
        if (prev != nullptr) {
            size_t k = 0;
            while (prev[k] != '\0' && prev[k] == s[k])
                ++k;
            // prev must be a proper prefix of s, or smaller at the first difference.
            if (s[k] == '\0' || (prev[k] != '\0' && sc(prev[k]) > sc(s[k])))
                return 0;
        }
        prev = s;
    }
    return 1;
}
