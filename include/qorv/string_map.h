/*
 * String map: a chained hash table from NUL-terminated string keys to values
 * of a fixed size that the map copies into its own nodes.
 *
 * The node layout and the hash are part of the rules database format: maps
 * written into a region by the database writer are read in place after the
 * region is restored, with absolute pointers.
 *
 * Caveats:
 * - No locking; one thread at a time per map.
 * - Maps that lie inside a restored region (their buckets and nodes in the
 *   region) are only looked up and walked: map_set_, map_increment_int_,
 *   map_remove_ and map_deinit_ take and release process heap memory and must
 *   never be applied to them. Pointers into such a map are valid until the
 *   region is released.
 * - A map read from a file must pass map_check_in_range_ once, when the file is
 *   loaded, before any lookup follows its pointers.
 * - A map is created by zeroing its record; there is no creation operation.
 */
#ifndef QORV_STRING_MAP_H
#define QORV_STRING_MAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One entry: header, key and value in a single allocation. The key with its
 * NUL starts at offset 24; the value bytes follow at 24 + R, R being the key's
 * size rounded up to a multiple of 8. Inside a region a node (and a table, and
 * a bucket array) may start at any address: the operations read and write
 * every field with memcpy, and so must any other reader.
 */
typedef struct map_node {
    uint32_t hash;         /* hash of the key */
    uint32_t gap;          /* alignment gap, never read */
    void *value;           /* the value bytes, inside this node */
    struct map_node *next; /* next node of the same chain, or null */
    char key[];            /* the key with its NUL */
} map_node;

/* The part of every map that the operations work on (16 bytes). */
typedef struct map_table {
    map_node **buckets;    /* bucket_count chain heads; null before the first node */
    uint32_t bucket_count; /* 0 or a power of two */
    uint32_t node_count;
} map_table;

/* Iterator; bucket starts one before bucket 0 (0xFFFFFFFF). */
typedef struct map_iter {
    uint32_t bucket;
    map_node *node;
} map_iter;

/*
 * Typed map: the table, then `found` (callers of heap maps may keep their last
 * lookup's result there) and `staged` (callers put the value to store there
 * and pass its address and size to map_set_). The operations never touch
 * either field. The library's own lookups in maps of a loaded database leave
 * `found` alone and hand the result to their caller: the database may be a
 * file mapping shared by every process, which checks never write.
 */
#define QORV_MAP_TYPED(T)                                                                          \
    struct {                                                                                       \
        map_table table;                                                                           \
        T *found;                                                                                  \
        T staged;                                                                                  \
    }

/* Map of pointer values (32 bytes: table, found at 16, staged at 24). */
typedef QORV_MAP_TYPED(void *) map_ptr_t;
/* Map of 32-bit counters, as kept by map_increment_int_. */
typedef QORV_MAP_TYPED(int32_t) map_int_t;

/*
 * Hash of a key: h = 5381, then h = h * 33 ^ c over at most its first 16
 * characters, each taken as a signed byte. Costs at most 16 steps.
 */
uint32_t map_hash_(const char *key);

/*
 * Looks up `key`. Returns the address of its value bytes, or null when absent
 * (or `m` or `key` is null). Costs the hash of at most 16 characters and one
 * chain walk; never allocates or writes.
 */
void *map_get_(const map_table *m, const char *key);

/*
 * Stores a copy of `value_size` bytes at `value` under `key`, which is copied
 * too. A present key has its value overwritten in place when its node can hold
 * `value_size` bytes; otherwise a new node replaces it at the same place in its
 * chain (earlier value addresses are then invalid). Returns 0, or -1 when
 * memory ran out or an argument is invalid (null, negative size); the map is
 * then unchanged. Heap maps only.
 */
int map_set_(map_table *m, const char *key, const void *value, int value_size);

/*
 * Adds 1 to the 32-bit counter at the start of `key`'s value, or stores a new
 * node of `value_size` bytes holding the counter 1 (rest zero). Returns 0, or
 * -1 when memory ran out or `value_size` (or the present node's value) is
 * smaller than a 32-bit integer. Heap maps only.
 */
int map_increment_int_(map_table *m, const char *key, int value_size);

/* Removes `key` and releases its node; an absent key changes nothing. */
void map_remove_(map_table *m, const char *key);

/* A fresh iterator, standing before the first bucket. */
map_iter map_iter_(void);

/*
 * Steps `it` to the next node: buckets from 0 upwards, each chain in order.
 * Returns the node's key (inside the node), or null at the end and from then
 * on. Removing the node an iterator stands on ends that iterator's use.
 * Costs one step per empty bucket skipped; never allocates.
 */
const char *map_next_(const map_table *m, map_iter *it);

/* The value bytes of the node `it` stands on, or null when it stands on none. */
void *map_value_(const map_iter *it);

/* Releases every node and the bucket array and zeroes the table. */
void map_deinit_(map_table *m);

/*
 * Copies heap map `src` into the zeroed table `dst`, taking every block from
 * `alloc(ctx, size)` (for example a region allocator); all values are
 * `value_size` bytes. The copy has the same buckets and chain order, so it
 * iterates identically. Returns 0, or -1 when an allocation failed (blocks
 * already taken are not given back: the caller discards the whole area).
 */
int map_clone_(map_table *dst, const map_table *src, size_t value_size,
               void *(*alloc)(void *ctx, size_t size), void *ctx);

/*
 * Checks a map read from a file before anything follows its pointers: the
 * bucket array and every node, key and value of `value_size` bytes lie within
 * [base, base + size), every node's value follows its key, every node hashes
 * to its bucket, the
 * chains hold exactly node_count nodes. With bucket_count 0 the bucket pointer
 * is never read. For maps whose values are texts of varying size, pass
 * MAP_VALUE_TEXT: each value must then end with a NUL inside the range.
 * Returns 1 when sound, 0 otherwise. Costs one walk of the map; never
 * allocates.
 */
#define MAP_VALUE_TEXT ((size_t)-1)
int map_check_in_range_(const map_table *m, const void *base, size_t size, size_t value_size);

#ifdef __cplusplus
}

static_assert(sizeof(map_table) == 16, "map_table layout");
static_assert(sizeof(map_node) == 24, "map_node header layout");
static_assert(offsetof(map_node, value) == 8 && offsetof(map_node, next) == 16 &&
                  offsetof(map_node, key) == 24,
              "map_node layout");
static_assert(sizeof(map_ptr_t) == 32 && offsetof(map_ptr_t, found) == 16 &&
                  offsetof(map_ptr_t, staged) == 24,
              "map_ptr_t layout");
#endif

#endif
