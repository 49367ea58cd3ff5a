// String map: chained hash table with one allocation per entry.
//
// Maps inside a region sit in block payloads that have no alignment, and a
// heap map's table may be embedded in a region record. Every field of a table,
// a bucket array or a node is therefore read and written in place at its
// byte offset (a plain load on x86-64), never through a typed pointer.
#include "qorv/string_map.h"

#include "shared-storage/in_place.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using byte = unsigned char;

// Byte offsets of the table and node fields.
constexpr size_t tab_buckets = 0, tab_bucket_count = 8, tab_node_count = 12;
constexpr size_t node_hash = 0, node_value = 8, node_next = 16, node_key = 24;
constexpr size_t header_size = 24;

using qorv::in_place::inside;
using qorv::in_place::load;
using qorv::in_place::store;

// Key size (with its NUL) rounded up to a multiple of 8: where the value starts.
constexpr size_t key_room(size_t key_len)
{
    return (key_len + 1 + 7) & ~size_t{7};
}

struct table {
    byte *buckets;
    uint32_t bucket_count;
    uint32_t node_count;
};

table load_table(const map_table *m)
{
    return {load<byte *>(m, tab_buckets), load<uint32_t>(m, tab_bucket_count),
            load<uint32_t>(m, tab_node_count)};
}

void store_table(map_table *m, const table &t)
{
    store(m, tab_buckets, t.buckets);
    store(m, tab_bucket_count, t.bucket_count);
    store(m, tab_node_count, t.node_count);
}

byte *head(const table &t, uint32_t b)
{
    return load<byte *>(t.buckets, sizeof(void *) * b);
}
void set_head(const table &t, uint32_t b, byte *n)
{
    store(t.buckets, sizeof(void *) * b, n);
}
byte *next_of(const byte *n)
{
    return load<byte *>(n, node_next);
}
const char *key_of(const byte *n)
{
    return reinterpret_cast<const char *>(n + node_key);
}

// The address of the link (a bucket head or a node's `next`) that holds the
// node of `key` with hash `h`; null when the key is absent.
byte *find_link(const table &t, const char *key, uint32_t h)
{
    if (t.bucket_count == 0 || t.buckets == nullptr)
        return nullptr;
    byte *link = t.buckets + sizeof(void *) * (h & (t.bucket_count - 1));
    for (byte *n; (n = load<byte *>(link)) != nullptr; link = n + node_next)
        if (load<uint32_t>(n, node_hash) == h && std::strcmp(key_of(n), key) == 0)
            return link;
    return nullptr;
}

byte *find(const table &t, const char *key, uint32_t h)
{
    byte *link = find_link(t, key, h);
    return link != nullptr ? load<byte *>(link) : nullptr;
}

// Fills a node at `n` for `key` (length `klen`, hash `h`) with `value_size`
// value bytes copied from `value`, or zeroed when `value` is null.
void fill_node(byte *n, const char *key, size_t klen, uint32_t h, const void *value,
               size_t value_size)
{
    size_t room = key_room(klen);
    std::memset(n, 0, header_size + room);
    store(n, node_hash, h);
    store(n, node_value, n + node_key + room);
    std::memcpy(n + node_key, key, klen);
    if (value != nullptr && value_size > 0)
        std::memcpy(n + node_key + room, value, value_size);
    else
        std::memset(n + node_key + room, 0, value_size);
}

byte *make_node(const char *key, uint32_t h, const void *value, size_t value_size)
{
    size_t klen = std::strlen(key);
    auto *n = static_cast<byte *>(std::malloc(header_size + key_room(klen) + value_size));
    if (n != nullptr)
        fill_node(n, key, klen, h, value, value_size);
    return n;
}

// Rehashes into `new_count` buckets. The nodes are unhooked into one list
// (bucket 0's chain reversed, then bucket 1's, ...) and put back in that order,
// each at the head of its chain; the resulting order is part of the file
// format. Returns -1 when the array could not be resized (nodes stay in the
// old array).
int grow(table &t, uint32_t new_count)
{
    byte *list = nullptr;
    for (uint32_t b = t.bucket_count; b-- > 0;) {
        byte *n = head(t, b);
        while (n != nullptr) {
            byte *next = next_of(n);
            store(n, node_next, list);
            list = n;
            n = next;
        }
    }
    int rc = 0;
    auto *arr = static_cast<byte *>(std::realloc(t.buckets, sizeof(void *) * new_count));
    if (arr != nullptr) {
        t.buckets = arr;
        t.bucket_count = new_count;
    } else {
        rc = -1;
    }
    if (t.buckets != nullptr) {
        std::memset(t.buckets, 0, sizeof(void *) * t.bucket_count);
        while (list != nullptr) {
            byte *next = next_of(list);
            uint32_t b = load<uint32_t>(list, node_hash) & (t.bucket_count - 1);
            store(list, node_next, head(t, b));
            set_head(t, b, list);
            list = next;
        }
    }
    return rc;
}

// Adds a fresh node, growing first when the table holds as many nodes as
// buckets. Releases the node and returns -1 when growing failed.
int insert(map_table *m, byte *n)
{
    table t = load_table(m);
    if (t.node_count >= t.bucket_count) {
        int rc = t.bucket_count >= (uint32_t{1} << 31)
                     ? -1
                     : grow(t, t.bucket_count == 0 ? 1 : t.bucket_count * 2);
        store_table(m, t);
        if (rc != 0) {
            std::free(n);
            return -1;
        }
    }
    uint32_t b = load<uint32_t>(n, node_hash) & (t.bucket_count - 1);
    store(n, node_next, head(t, b));
    set_head(t, b, n);
    t.node_count++;
    store_table(m, t);
    return 0;
}

// Value bytes that heap node `n` can hold: at least the size it was made with.
size_t value_room(const byte *n)
{
    return malloc_usable_size(const_cast<byte *>(n)) - header_size -
           key_room(std::strlen(key_of(n)));
}

} // namespace

extern "C" uint32_t map_hash_(const char *key)
{
    uint32_t h = 5381;
    for (int i = 0; i < 16 && key[i] != '\0'; ++i)
        h = (h * 33) ^
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    return h;
}

extern "C" void *map_get_(const map_table *m, const char *key)
{
    if (m == nullptr || key == nullptr)
        return nullptr;
    byte *n = find(load_table(m), key, map_hash_(key));
    return n != nullptr ? load<void *>(n, node_value) : nullptr;
}

extern "C" int map_set_(map_table *m, const char *key, const void *value, int value_size)
{
    if (m == nullptr || key == nullptr || value_size < 0 || (value == nullptr && value_size > 0))
        return -1;
    uint32_t h = map_hash_(key);
    auto size = static_cast<size_t>(value_size);
    if (byte *link = find_link(load_table(m), key, h)) {
        byte *n = load<byte *>(link);
        if (size <= value_room(n)) {
            if (size > 0)
                std::memcpy(load<void *>(n, node_value), value, size);
            return 0;
        }
        // A larger value than the node holds: a new node takes its place in
        // the chain, so the order stays and nothing is written past the node.
        byte *bigger = make_node(key, h, value, size);
        if (bigger == nullptr)
            return -1;
        std::memcpy(bigger + node_next, n + node_next, sizeof(void *));
        store(link, 0, bigger);
        std::free(n);
        return 0;
    }
    byte *n = make_node(key, h, value, size);
    if (n == nullptr)
        return -1;
    return insert(m, n);
}

extern "C" int map_increment_int_(map_table *m, const char *key, int value_size)
{
    if (m == nullptr || key == nullptr || value_size < static_cast<int>(sizeof(int32_t)))
        return -1;
    uint32_t h = map_hash_(key);
    if (byte *n = find(load_table(m), key, h)) {
        if (value_room(n) < sizeof(int32_t))
            return -1;
        void *v = load<void *>(n, node_value);
        store(v, 0, static_cast<int32_t>(static_cast<uint32_t>(load<int32_t>(v)) + 1));
        return 0;
    }
    byte *n = make_node(key, h, nullptr, static_cast<size_t>(value_size));
    if (n == nullptr)
        return -1;
    store(load<void *>(n, node_value), 0, int32_t{1});
    return insert(m, n);
}

extern "C" void map_remove_(map_table *m, const char *key)
{
    if (m == nullptr || key == nullptr)
        return;
    table t = load_table(m);
    byte *link = find_link(t, key, map_hash_(key));
    if (link == nullptr)
        return;
    byte *n = load<byte *>(link);
    std::memcpy(link, n + node_next, sizeof(void *));
    std::free(n);
    t.node_count--;
    store_table(m, t);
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
        it->node = reinterpret_cast<map_node *>(next_of(reinterpret_cast<byte *>(it->node)));
        if (it->node != nullptr)
            return key_of(reinterpret_cast<byte *>(it->node));
    }
    table t = load_table(m);
    uint32_t count = t.buckets != nullptr ? t.bucket_count : 0;
    uint32_t b = it->bucket;
    for (;;) {
        b = b == UINT32_MAX ? 0 : (b < count ? b + 1 : count);
        if (b >= count) {
            it->bucket = count;
            it->node = nullptr;
            return nullptr;
        }
        if (byte *n = head(t, b)) {
            it->bucket = b;
            it->node = reinterpret_cast<map_node *>(n);
            return key_of(n);
        }
    }
}

extern "C" void *map_value_(const map_iter *it)
{
    return it != nullptr && it->node != nullptr ? load<void *>(it->node, node_value) : nullptr;
}

extern "C" void map_deinit_(map_table *m)
{
    if (m == nullptr)
        return;
    table t = load_table(m);
    if (t.buckets != nullptr) {
        for (uint32_t b = t.bucket_count; b-- > 0;) {
            byte *n = head(t, b);
            while (n != nullptr) {
                byte *next = next_of(n);
                std::free(n);
                n = next;
            }
        }
        std::free(t.buckets);
    }
    store_table(m, table{nullptr, 0, 0});
}

extern "C" int map_clone_(map_table *dst, const map_table *src, size_t value_size,
                          void *(*alloc)(void *ctx, size_t size), void *ctx)
{
    if (dst == nullptr || src == nullptr || alloc == nullptr)
        return -1;
    store_table(dst, table{nullptr, 0, 0});
    table s = load_table(src);
    if (s.bucket_count == 0 || s.buckets == nullptr)
        return 0;
    auto *arr = static_cast<byte *>(alloc(ctx, sizeof(void *) * s.bucket_count));
    if (arr == nullptr)
        return -1;
    table d{arr, s.bucket_count, s.node_count};
    for (uint32_t b = 0; b < s.bucket_count; ++b) {
        byte *link = arr + sizeof(void *) * b;
        store(link, 0, static_cast<byte *>(nullptr));
        for (const byte *n = head(s, b); n != nullptr; n = next_of(n)) {
            size_t klen = std::strlen(key_of(n));
            auto *c = static_cast<byte *>(alloc(ctx, header_size + key_room(klen) + value_size));
            if (c == nullptr)
                return -1;
            fill_node(c, key_of(n), klen, load<uint32_t>(n, node_hash), load<void *>(n, node_value),
                      value_size);
            store(link, 0, c);
            link = c + node_next;
        }
    }
    store_table(dst, d);
    return 0;
}

extern "C" int map_check_in_range_(const map_table *m, const void *base, size_t size,
                                   size_t value_size)
{
    if (m == nullptr || base == nullptr)
        return 0;
    table t = load_table(m);
    if (t.bucket_count == 0)
        return t.node_count == 0 ? 1 : 0;
    if ((t.bucket_count & (t.bucket_count - 1)) != 0)
        return 0;
    auto lo = reinterpret_cast<uintptr_t>(base);
    if (size > UINTPTR_MAX - lo)
        return 0;
    uintptr_t hi = lo + size;
    if (!inside(base, size, t.buckets, sizeof(void *) * uint64_t{t.bucket_count}))
        return 0;
    uint64_t seen = 0;
    for (uint32_t b = 0; b < t.bucket_count; ++b) {
        for (const byte *n = head(t, b); n != nullptr; n = next_of(n)) {
            if (++seen > t.node_count)
                return 0; // more nodes than counted, or a cycle
            auto p = reinterpret_cast<uintptr_t>(n);
            if (!inside(base, size, n, header_size + 1))
                return 0;
            size_t avail = hi - p - header_size;
            // The key ends before the value the node points at: its
            // terminator is looked for there and no further.
            auto v_at = reinterpret_cast<uintptr_t>(load<const byte *>(n, node_value));
            auto k_at = reinterpret_cast<uintptr_t>(n + node_key);
            if (v_at <= k_at || v_at - k_at > avail)
                return 0;
            const void *nul = std::memchr(n + node_key, '\0', v_at - k_at);
            if (nul == nullptr)
                return 0;
            size_t room = key_room(static_cast<const byte *>(nul) - (n + node_key));
            if (room > avail || load<const byte *>(n, node_value) != n + node_key + room)
                return 0;
            uintptr_t v = p + header_size + room;
            if (value_size == MAP_VALUE_TEXT
                    ? v == hi || std::memchr(n + node_key + room, '\0', hi - v) == nullptr
                    : !inside(base, size, n + header_size + room, value_size))
                return 0;
            uint32_t h = load<uint32_t>(n, node_hash);
            if (h != map_hash_(key_of(n)) || (h & (t.bucket_count - 1)) != b)
                return 0;
        }
    }
    return seen == t.node_count ? 1 : 0;
}
