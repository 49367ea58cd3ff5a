/*
 * Region allocator: a small heap that lives entirely inside one contiguous
 * block of memory supplied by the caller (the region), together with a table
 * of numbered root pointers. Because all bookkeeping is inside the region, a
 * whole region can be written to a dump file and restored elsewhere (see
 * qorv/dump.h); slot 0 of the root pointers table holds the root of the data
 * that the region carries.
 *
 * Caveats:
 * - Pointers stored in a region (the header's own `next_elem` and
 *   `pointers_table`, and whatever callers store in payloads) are absolute
 *   addresses: a region is valid only at the address where it was built, or
 *   after a restore that relocates it.
 * - Payloads have no alignment: every block starts with an 11-byte header, so
 *   the first payload sits at region offset 67. Read and write multi-byte
 *   values in payloads with memcpy, never through a cast pointer.
 * - No locks and no state outside the region: one thread at a time per region.
 * - Blocks are never removed; free neighbours are joined lazily by the
 *   allocation that needs the room. A region is released as a whole by its
 *   owner (the memory's owner, or the release function a restore handed out).
 * - Every operation from brp_malloc on (except the string copies, which go
 *   through brp_calloc, and brp_summary_allocation_size) first tests the
 *   region with brp_get_alloc_alg; on a region that is not initialised with
 *   algorithm 0 it writes "<name> was used without init of array\n" to
 *   standard error and returns its failure value. The "_1" functions are the
 *   same operations without that test.
 * - Byte counts that the zeroing and copying operations and the pointers
 *   table form in 32 bits are limited: a request of 2^31 bytes or more is
 *   refused with null (or 1) and is not counted as an allocation request.
 */
#ifndef QORV_REGION_H
#define QORV_REGION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value of `magic` in an initialised region. */
#define BRP_REGION_MAGIC 12345
/* Size of the region header; the first block header follows it. */
#define BRP_REGION_HEADER_SIZE 56
/* Size of a block header; the payload follows it directly. */
#define BRP_BLOCK_HEADER_SIZE 11
/* Block status letters. */
#define BRP_BLOCK_USED 'U'
#define BRP_BLOCK_FREE 'F'
/* Largest byte count the 32-bit-sized operations accept, plus one. */
#define BRP_MAX_32BIT_REQUEST ((uint64_t)1 << 31)

/*
 * Block header: 11 bytes with no alignment, directly followed by the payload.
 * `mark` is "BR", `size` the payload size (little-endian 64-bit, unaligned),
 * `status` BRP_BLOCK_USED or BRP_BLOCK_FREE.
 */
typedef struct brp_block {
    unsigned char mark[2];
    unsigned char size[8];
    unsigned char status;
} brp_block;

/*
 * Region header, at the start of the region (56 bytes, little-endian, part
 * of the dump file formats). The allocator reads and writes it with memcpy,
 * so region memory needs no particular alignment; memory from malloc or mmap
 * also allows callers to read the fields directly.
 */
typedef struct brp_region {
    int32_t alloc_alg;       /* allocation algorithm; only 0 exists */
    int32_t magic;           /* BRP_REGION_MAGIC once initialised */
    uint64_t size;           /* bytes of the whole region, header included */
    brp_block *next_elem;    /* where the next search starts; null before the first allocation */
    void **pointers_table;   /* numbered root pointers, a block of this region, or null */
    uint64_t alloc_bytes;    /* sum of all request sizes ever made, failed ones included */
    uint64_t alloc_count;    /* number of requests ever made, failed ones included */
    uint64_t pointers_count; /* slots in pointers_table */
} brp_region;

/*
 * Initialises `size` bytes at `mem` as an empty region with algorithm 0.
 * Returns 0, or -1 (writing nothing) when size is 67 or less. Memory that
 * already holds BRP_REGION_MAGIC at offset 4 is left untouched and 0 is
 * returned; clear memory before reusing it for a new region. Otherwise all
 * `size` bytes are zeroed first. brp_malloc_init2 and brp_malloc_init3 are
 * the same operation.
 */
int brp_malloc_init2(void *mem, uint64_t size);
int brp_malloc_init3(void *mem, uint64_t size);

/* As brp_malloc_init2, with the algorithm number to record (unchecked). */
int brp_malloc_init_1(void *mem, uint64_t size, int alg);

/* Returns the region's algorithm when it is initialised, otherwise -1. */
int brp_get_alloc_alg(brp_region *region);

/*
 * Allocates a payload of `size` bytes (next fit from `next_elem`, joining
 * free neighbours forward while searching). Returns the payload, unaligned
 * and uninitialised, possibly up to 11 bytes larger than asked; null when
 * nothing fits. The request is counted in alloc_bytes/alloc_count whatever
 * the outcome. Cost: one step per block visited, at worst one full circle.
 */
void *brp_malloc(brp_region *region, uint64_t size);

/*
 * Allocates count * elsize zeroed bytes. Returns the payload, or null when
 * it does not fit or when the product is 2^31 or more (then not counted).
 */
void *brp_calloc(brp_region *region, uint32_t count, uint32_t elsize);

/*
 * Moves a payload into a new block of `size` bytes: copies min(old, new)
 * bytes and frees the old block. A null `ptr` is a plain allocation. Returns
 * the new payload; null when `ptr` fails the pointer check (reported on
 * standard error) or the allocation fails, the old block then still in use
 * and unchanged. Never resizes in place.
 */
void *brp_realloc(brp_region *region, void *ptr, uint64_t size);

/*
 * As brp_realloc, but the new payload is zeroed before the copy and the old
 * payload is zeroed before it is freed. Sizes of 2^31 or more are refused
 * with null (not counted). A failure of the second pointer check (after the
 * allocation) aborts the process.
 */
void *brp_realloc_null(brp_region *region, void *ptr, uint64_t size);

/*
 * Marks a payload's block free; its bytes stay as they are, nothing is
 * merged. Null does nothing. A bad pointer is reported on standard error
 * ("%p corrupted, out of storage\n", "%p is garbage\n", "%p is freed
 * earlier\n") and the region is left unchanged. A pointer whose block header
 * or payload is not inside the region is reported as garbage.
 */
void brp_free(brp_region *region, void *ptr);

/*
 * As brp_free, but zeroes the payload first; any of the three reports is
 * followed by abort().
 */
void brp_free_null(brp_region *region, void *ptr);

/* Copies a NUL-terminated string into the region; returns it or null. */
char *brp_strdup(brp_region *region, const char *s);

/*
 * Copies at most `max` characters of `s` (stopping at its NUL) plus a NUL
 * into the region; returns the copy or null. Reads no further than `max`.
 */
char *brp_strndup(brp_region *region, const char *s, size_t max);

/*
 * Copies `len` bytes into a new block; returns it or null (also for len of
 * 2^31 or more). A len of 0 gives a block of 0 bytes.
 */
void *brp_dup(brp_region *region, const void *src, uint64_t len);

/*
 * Makes the numbered root pointers table with `count` null slots (one
 * allocation request). Returns 0 on success or when a table exists already
 * (left unchanged, `count` ignored); 1 when the table cannot be allocated,
 * count * 8 is 2^31 or more, or the region is not usable.
 */
int brp_make_pointers_table(brp_region *region, uint64_t count);

/*
 * Returns the pointer in slot `n`, or null when there is no table or n is not
 * below pointers_count. A table that does not lie inside the region counts as
 * no table. Cost: constant; never allocates.
 */
void *brp_get_pointer_with_number(brp_region *region, uint64_t n);

/* Stores `ptr` in slot `n`; does nothing without a table or when n is out of range. */
void brp_set_pointer_to_number(brp_region *region, uint64_t n, void *ptr);

/* Returns the region's size in bytes, or 0 when it is not usable. */
uint64_t brp_get_region_size(brp_region *region);

/*
 * Returns the size of a fresh region that can serve every request made so
 * far again in the same order: 56 + alloc_bytes + 11 * (alloc_count + 1).
 * Tests nothing, prints nothing.
 */
uint64_t brp_summary_allocation_size(brp_region *region);

/* Returns `next_elem`, or null. */
brp_block *brp_get_next_elem(brp_region *region);

/*
 * Walk helper: returns the payload of the block after the one of `ptr`
 * (wrapping from the last block to block 0), or of block 0 for a null `ptr`,
 * and stores that block's header address in *header. When there is no such
 * block or `ptr` has no valid header, *header receives (void *)1 and the
 * result is null. A walk over all blocks stops when the result is block 0's
 * payload again.
 */
void *brp_get_next_region_info(brp_region *region, void *ptr, void **header);

/* Returns the total payload bytes of free blocks (0 without blocks). */
uint64_t brp_get_free(brp_region *region);

/* Returns the total payload bytes of blocks in use (0 without blocks). */
uint64_t brp_get_inuse(brp_region *region);

/*
 * Writes one status letter per block ('U' or 'F') in address order into
 * `buf`, then a NUL: at most len - 2 letters, and at least block 0's letter
 * when len is 2 or more. A len of 1 writes an empty string, 0 writes nothing.
 * Without blocks "Incorrect data" is printed on standard output and `buf` is
 * left alone.
 */
void brp_return_allocation_picture(brp_region *region, char *buf, size_t len);

/*
 * Prints the block list on standard output, one line per block
 * ("N) STATUS s SIZE n ST 56 DC 11"), then "----> SIZE total DIRTY end".
 */
void brp_return_allocation_stdout(brp_region *region);

/*
 * Algorithm-0 implementations of the operations above, without the
 * usability test: the caller guarantees an initialised region.
 */
void *brp_malloc_1(brp_region *region, uint64_t size);
void *brp_calloc_1(brp_region *region, uint32_t count, uint32_t elsize);
void *brp_realloc_1(brp_region *region, void *ptr, uint64_t size);
void *brp_realloc_null_1(brp_region *region, void *ptr, uint64_t size);
void brp_free_1(brp_region *region, void *ptr);
void brp_free_null_1(brp_region *region, void *ptr);
int brp_make_pointers_table_1(brp_region *region, uint64_t count);
void *brp_get_pointer_with_number_1(brp_region *region, uint64_t n);
void brp_set_pointer_to_number_1(brp_region *region, uint64_t n, void *ptr);
uint64_t brp_get_region_size_1(brp_region *region);
brp_block *brp_get_next_elem_1(brp_region *region);
void *brp_get_next_region_info_1(brp_region *region, void *ptr, void **header);
uint64_t brp_get_free_1(brp_region *region);
uint64_t brp_get_inuse_1(brp_region *region);
void brp_return_allocation_picture_1(brp_region *region, char *buf, size_t len);
void brp_return_allocation_stdout_1(brp_region *region);

#ifdef __cplusplus
}
#endif

#endif
