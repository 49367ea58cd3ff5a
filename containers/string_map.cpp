// String map: chained hash table with one allocation per entry.
#include "qorv/string_map.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t header_size = 24;

// Key size (with its NUL) rounded up to a multiple of 8: where the value starts.
constexpr size_t key_room(size_t key_len) { return (key_len + 1 + 7) & ~size_t{7}; }

// Finds the node of `key` with hash `h`; null when absent.
map_node *find(const map_table *m, const char *key, uint32_t h)
{
    if (m->bucket_count == 0 || m->buckets == nullptr)
        return nullptr;
    for (map_node *n = m->buckets[h & (m->bucket_count - 1)]; n != nullptr; n = n->next)
        if (n->hash == h && std::strcmp(n->key, key) == 0)
            return n;
    return nullptr;
}

// Makes a node for `key` with `value_size` value bytes, copied from `value`
// (or zeroed when `value` is null). Null when memory ran out.
map_node *make_node(const char *key, uint32_t h, const void *value, size_t value_size)
{
    size_t klen = std::strlen(key);
    size_t room = key_room(klen);
    auto *n = static_cast<map_node *>(std::malloc(header_size + room + value_size));
    if (n == nullptr)
        return nullptr;
    n->hash = h;
    n->gap = 0;
    n->next = nullptr;
    std::memcpy(n->key, key, klen + 1);
    std::memset(n->key + klen + 1, 0, room - klen - 1);
    n->value = n->key + room;
    if (value != nullptr && value_size > 0)
        std::memcpy(n->value, value, value_size);
    else
        std::memset(n->value, 0, value_size);
    return n;
}

// Rehashes into `new_count` buckets. The nodes are unhooked into one list
// (bucket 0's chain reversed, then bucket 1's, ...) and put back in that order,
// each at the head of its chain; the resulting order is part of the file
// format. Returns -1 when the array could not be resized (nodes stay in the
// old array).
int grow(map_table *m, uint32_t new_count)
{
    map_node *list = nullptr;
    for (uint32_t b = m->bucket_count; b-- > 0;) {
        map_node *n = m->buckets[b];
        while (n != nullptr) {
            map_node *next = n->next;
            n->next = list;
            list = n;
            n = next;
        }
    }
    int rc = 0;
    auto *arr = static_cast<map_node **>(std::realloc(m->buckets, sizeof(map_node *) * new_count));
    if (arr != nullptr) {
        m->buckets = arr;
        m->bucket_count = new_count;
    } else {
        rc = -1;
    }
    if (m->buckets != nullptr) {
        std::memset(m->buckets, 0, sizeof(map_node *) * m->bucket_count);
        while (list != nullptr) {
            map_node *next = list->next;
            map_node **head = &m->buckets[list->hash & (m->bucket_count - 1)];
            list->next = *head;
            *head = list;
            list = next;
        }
    }
    return rc;
}

// Adds a fresh node, growing first when the table holds as many nodes as
// buckets. Releases the node and returns -1 when growing failed.
int insert(map_table *m, map_node *n)
{
    if (m->node_count >= m->bucket_count) {
        if (m->bucket_count >= (uint32_t{1} << 31) ||
            grow(m, m->bucket_count == 0 ? 1 : m->bucket_count * 2) != 0) {
            std::free(n);
            return -1;
        }
    }
    map_node **head = &m->buckets[n->hash & (m->bucket_count - 1)];
    n->next = *head;
    *head = n;
    m->node_count++;
    return 0;
}

bool within(uintptr_t lo, uintptr_t hi, uintptr_t p, size_t len)
{
    return p >= lo && p <= hi && len <= hi - p;
}

} // namespace

extern "C" uint32_t map_hash_(const char *key)
{
    uint32_t h = 5381;
    for (int i = 0; i < 16 && key[i] != '\0'; ++i)
        h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    return h;
}

extern "C" void *map_get_(const map_table *m, const char *key)
{
    if (m == nullptr || key == nullptr)
        return nullptr;
    map_node *n = find(m, key, map_hash_(key));
    return n != nullptr ? n->value : nullptr;
}

extern "C" int map_set_(map_table *m, const char *key, const void *value, int value_size)
{
    if (m == nullptr || key == nullptr || value_size < 0 || (value == nullptr && value_size > 0))
        return -1;
    uint32_t h = map_hash_(key);
    if (map_node *n = find(m, key, h)) {
        if (value_size > 0)
            std::memcpy(n->value, value, static_cast<size_t>(value_size));
        return 0;
    }
    map_node *n = make_node(key, h, value, static_cast<size_t>(value_size));
    if (n == nullptr)
        return -1;
    return insert(m, n);
}

extern "C" int map_increment_int_(map_table *m, const char *key, int value_size)
{
    if (m == nullptr || key == nullptr || value_size < static_cast<int>(sizeof(int32_t)))
        return -1;
    uint32_t h = map_hash_(key);
    if (map_node *n = find(m, key, h)) {
        int32_t v;
        std::memcpy(&v, n->value, sizeof v);
        v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1);
        std::memcpy(n->value, &v, sizeof v);
        return 0;
    }
    map_node *n = make_node(key, h, nullptr, static_cast<size_t>(value_size));
    if (n == nullptr)
        return -1;
    const int32_t one = 1;
    std::memcpy(n->value, &one, sizeof one);
    return insert(m, n);
}

extern "C" void map_remove_(map_table *m, const char *key)
{
    if (m == nullptr || key == nullptr || m->bucket_count == 0 || m->buckets == nullptr)
        return;
    uint32_t h = map_hash_(key);
    for (map_node **link = &m->buckets[h & (m->bucket_count - 1)]; *link != nullptr;
         link = &(*link)->next) {
        map_node *n = *link;
        if (n->hash == h && std::strcmp(n->key, key) == 0) {
            *link = n->next;
            std::free(n);
            m->node_count--;
            return;
        }
    }
}

extern "C" map_iter map_iter_(void)
{
    return map_iter{UINT32_MAX, nullptr};
}

extern "C" const char *map_next_(const map_table *m, map_iter *it)
{
    if (m == nullptr || it == nullptr)
        return nullptr;
    if (it->node != nullptr) {
        it->node = it->node->next;
        if (it->node != nullptr)
            return it->node->key;
    }
    uint32_t count = m->buckets != nullptr ? m->bucket_count : 0;
    uint32_t b = it->bucket;
    for (;;) {
        b = b == UINT32_MAX ? 0 : (b < count ? b + 1 : count);
        if (b >= count) {
            it->bucket = count;
            it->node = nullptr;
            return nullptr;
        }
        if (m->buckets[b] != nullptr) {
            it->bucket = b;
            it->node = m->buckets[b];
            return it->node->key;
        }
    }
}

extern "C" void *map_value_(const map_iter *it)
{
    return it != nullptr && it->node != nullptr ? it->node->value : nullptr;
}

extern "C" void map_deinit_(map_table *m)
{
    if (m == nullptr)
        return;
    if (m->buckets != nullptr) {
        for (uint32_t b = m->bucket_count; b-- > 0;) {
            map_node *n = m->buckets[b];
            while (n != nullptr) {
                map_node *next = n->next;
                std::free(n);
                n = next;
            }
        }
        std::free(m->buckets);
    }
    m->buckets = nullptr;
    m->bucket_count = 0;
    m->node_count = 0;
}

extern "C" int map_clone_(map_table *dst, const map_table *src, size_t value_size,
                          void *(*alloc)(void *ctx, size_t size), void *ctx)
{
    if (dst == nullptr || src == nullptr || alloc == nullptr)
        return -1;
    dst->buckets = nullptr;
    dst->bucket_count = 0;
    dst->node_count = 0;
    if (src->bucket_count == 0 || src->buckets == nullptr)
        return 0;
    auto *arr = static_cast<map_node **>(alloc(ctx, sizeof(map_node *) * src->bucket_count));
    if (arr == nullptr)
        return -1;
    for (uint32_t b = 0; b < src->bucket_count; ++b) {
        map_node **link = &arr[b];
        for (const map_node *n = src->buckets[b]; n != nullptr; n = n->next) {
            size_t klen = std::strlen(n->key);
            size_t room = key_room(klen);
            auto *c = static_cast<map_node *>(alloc(ctx, header_size + room + value_size));
            if (c == nullptr) {
                *link = nullptr;
                return -1;
            }
            c->hash = n->hash;
            c->gap = 0;
            std::memcpy(c->key, n->key, klen + 1);
            std::memset(c->key + klen + 1, 0, room - klen - 1);
            c->value = c->key + room;
            if (value_size > 0)
                std::memcpy(c->value, n->value, value_size);
            *link = c;
            link = &c->next;
        }
        *link = nullptr;
    }
    dst->buckets = arr;
    dst->bucket_count = src->bucket_count;
    dst->node_count = src->node_count;
    return 0;
}

extern "C" int map_check_in_range_(const map_table *m, const void *base, size_t size,
                                   size_t value_size)
{
    if (m == nullptr || base == nullptr)
        return 0;
    uint32_t count = m->bucket_count;
    if (count == 0)
        return m->node_count == 0 ? 1 : 0;
    if ((count & (count - 1)) != 0)
        return 0;
    auto lo = reinterpret_cast<uintptr_t>(base);
    if (size > UINTPTR_MAX - lo)
        return 0;
    uintptr_t hi = lo + size;
    auto arr = reinterpret_cast<uintptr_t>(m->buckets);
    if (arr % alignof(map_node *) != 0 || !within(lo, hi, arr, sizeof(map_node *) * size_t{count}))
        return 0;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < count; ++b) {
        for (const map_node *n = m->buckets[b]; n != nullptr; n = n->next) {
            if (++seen > m->node_count)
                return 0;  // too many nodes, or a cycle
            auto p = reinterpret_cast<uintptr_t>(n);
            if (p % alignof(map_node) != 0 || !within(lo, hi, p, header_size + 1))
                return 0;
            size_t avail = hi - p - header_size;
            const void *nul = std::memchr(n->key, '\0', avail);
            if (nul == nullptr)
                return 0;
            size_t klen = static_cast<const char *>(nul) - n->key;
            size_t room = key_room(klen);
            if (room > avail || n->value != n->key + room ||
                !within(lo, hi, p + header_size + room, value_size))
                return 0;
            if (n->hash != map_hash_(n->key) || (n->hash & (count - 1)) != b)
                return 0;
        }
    }
    return seen == m->node_count ? 1 : 0;
}
