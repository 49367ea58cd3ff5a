/*
 * Reverse ordered set: a fixed-capacity sorted array of strings, each stored
 * reversed (last character first), for "is this a member" and, above all,
 * "does this path end with a member" questions.
 *
 * Stored strings are ordered byte by byte as signed chars (bytes 0x80 and up
 * sort before ASCII), a string that ends first being the smaller. The order
 * and layout are part of the rules database format.
 *
 * Caveats:
 * - No locking; a set is built by one thread and afterwards only read.
 * - Sets written into a region (record, array and strings from the region's
 *   allocator) are searched in place after the region is restored; they may
 *   start at any address, so every field is read with memcpy. They are valid
 *   until their region is released. A set read from a file must pass
 *   qorv_rev_ordered_set_check_in_range once, when the file is loaded.
 */
#ifndef QORV_REV_ORDERED_SET_H
#define QORV_REV_ORDERED_SET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct brp_region;

/* The set record (24 bytes). */
typedef struct qorv_rev_ordered_set {
    char **items; /* capacity string pointers, the first count in use, ascending */
    uint32_t count;
    uint32_t capacity;         /* fixed at creation; the set never grows */
    struct brp_region *region; /* allocator of items and strings, or null for the heap */
} qorv_rev_ordered_set;

/*
 * Creates an empty set of `capacity` members, allocating its array from
 * `region` (or the heap when null). When the array cannot be had (out of
 * memory, or capacity * 8 not below 2^32) the set gets capacity 0 and refuses
 * every insertion.
 */
void qorv_initialize_rev_ordered_set(qorv_rev_ordered_set *set, uint32_t capacity,
                                     struct brp_region *region);

/*
 * Releases every string, last to first, then the array, into the set's
 * allocator. Afterwards count and capacity are 0 and items is null; the record
 * itself belongs to the caller.
 */
void qorv_deallocated_rev_ordered_set(qorv_rev_ordered_set *set);

/*
 * Adds the first `len` bytes of `s` (no NUL needed) as a member. Returns its
 * index, new or existing (later members move up one place), or -1 when the set
 * is full, memory ran out, or `s` holds a NUL byte (not storable).
 */
int qorv_rev_ordered_set_insert(qorv_rev_ordered_set *set, const char *s, uint32_t len);

/*
 * Finds the member equal to the first `len` bytes of `s`. Returns its index or
 * -1. Costs O(log n) comparisons of at most len characters; never allocates.
 */
int qorv_rev_ordered_find(const qorv_rev_ordered_set *set, const char *s, uint32_t len);

/*
 * Finds a member that is a suffix of the first `len` bytes of `s`. Returns the
 * first member met on the binary-search path; when the path meets none, the
 * longest member that is a suffix; -1 when no member is. Costs
 * O(len * log n) character comparisons; never allocates.
 */
int qorv_rev_ordered_find_partial(const qorv_rev_ordered_set *set, const char *s, uint32_t len);

/*
 * Checks a set read from a file before anything follows its pointers: count
 * does not exceed capacity, the array's first count pointers and every string
 * with its NUL lie within [base, base + size), and the strings are strictly
 * ascending. Returns 1 when sound, 0 otherwise. Costs one pass over the
 * strings; never allocates.
 */
int qorv_rev_ordered_set_check_in_range(const qorv_rev_ordered_set *set, const void *base,
                                        size_t size);

#ifdef __cplusplus
}

static_assert(sizeof(qorv_rev_ordered_set) == 24 && offsetof(qorv_rev_ordered_set, count) == 8 &&
                  offsetof(qorv_rev_ordered_set, capacity) == 12 &&
                  offsetof(qorv_rev_ordered_set, region) == 16,
              "qorv_rev_ordered_set layout");
#endif

#endif
