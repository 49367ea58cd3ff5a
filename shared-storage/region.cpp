// Region allocator: a heap whose bookkeeping lives entirely inside the region.
// This file allocates and releases; region_walk.cpp walks and reports.
//
// All header and block fields are read and written in place at fixed
// offsets: block headers are 11 bytes and unaligned, and callers may hand in
// region memory of any alignment. Positions inside the region are handled as
// 64-bit offsets from its start, so every bound test is plain integer
// arithmetic that cannot overflow or form a pointer outside the region.
#include "qorv/region.h"

#include "shared-storage/region_view.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Hands out, resizes and releases blocks of a caller-supplied memory region, keeping the header,
// the block chain and an optional pointer table inside it. brp_malloc_init_1 must run first; the
// public allocation calls then pass through usable, which admits a region with the magic and
// algorithm 0, to the functions ending in _1. Allocation is a next-fit search from the cursor in
// next_elem; releasing only changes a block's status, and free neighbours are merged later by that
// search. Pointers coming back go through check_pointer, which finds the header in front of the
// payload. Fields are reached at fixed offsets, hence these layout asserts.
static_assert(sizeof(brp_block) == 11, "block header is 11 bytes");
static_assert(offsetof(brp_block, size) == 2 && offsetof(brp_block, status) == 10);
static_assert(sizeof(brp_region) == 56, "region header is 56 bytes");
static_assert(offsetof(brp_region, alloc_alg) == 0 && offsetof(brp_region, magic) == 4 &&
              offsetof(brp_region, size) == 8 && offsetof(brp_region, next_elem) == 16 &&
              offsetof(brp_region, pointers_table) == 24 &&
              offsetof(brp_region, alloc_bytes) == 32 && offsetof(brp_region, alloc_count) == 40 &&
              offsetof(brp_region, pointers_count) == 48);
static_assert(sizeof(void *) == 8, "regions hold 64-bit pointers");

namespace {

using namespace qorv::region_detail;

// Marks block c (of current payload size `have`) in use, splitting off the
// rest when 12 bytes or more remain, and moves the search cursor past it.
void *take(region_view &v, uint64_t c, uint64_t have, uint64_t want)
{
    // 12 bytes are an 11-byte header plus one byte of payload. With have 100 and want 40, 60 bytes
    // remain and become a free block of 49. A smaller rest stays in this block, whose size then
    // exceeds the request. The caller guarantees have >= want, or the unsigned difference would
    // wrap.
    if (have - want >= 12) {
        v.write_header(c + block_header + want, have - want - block_header, BRP_BLOCK_FREE);
        v.set_size(c, want);
    }
    v.set_status(c, BRP_BLOCK_USED);
    // The successor is looked up after the split, so the cursor lands on the new free remainder if
    // there is one; after the last block it returns to block0.
    uint64_t next = v.successor(c);
    v.set_next_elem(next == none ? block0 : next);
    return v.base + c + block_header;
}

// Lays the first block into a region that has none yet. On failure next_elem stays 0, so the next
// request is again treated as the first.
void *first_allocation(region_view &v, uint64_t want)
{
    if (v.n < first_payload)
        return nullptr;
    uint64_t avail = v.n - first_payload;
    if (want > avail)
        return nullptr;
    v.write_header(block0, want, BRP_BLOCK_USED);
    uint64_t rest = avail - want;
    if (rest >= 12) {
        uint64_t free_block = first_payload + want;
        v.write_header(free_block, rest - block_header, BRP_BLOCK_FREE);
        v.set_next_elem(free_block);
    } else {
        // A rest of up to 11 bytes is left outside the chain here, as the block was written with
        // exactly `want`. The cursor still has to be set, because a zero cursor means that no
        // block exists.
        v.set_next_elem(block0);
    }
    return v.base + first_payload;
}

enum class on_report { carry_on, abort_process };

// Tests a payload pointer before release or reallocation. Returns the
// offset of its block header, or `none` when the pointer must not be used.
uint64_t check_pointer(region_view &v, void *ptr, on_report mode)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    uintptr_t b = reinterpret_cast<uintptr_t>(v.base);
    if (p < b + first_payload) {
        std::fprintf(stderr, "%p corrupted, out of storage\n", ptr);
        if (mode == on_report::abort_process)
            std::abort();
    }
    // A header that is not wholly inside the region, or a payload that runs
    // past its end, is never read or written.
    bool inside = p >= b + block_header && p - b <= v.n;
    uint64_t h = inside ? p - b - block_header : none;
    // The order matters: the mark is read only once the header is known to lie inside, and the
    // size is judged only once the mark is found.
    if (!inside || !v.has_mark(h) || !v.fits(h)) {
        std::fprintf(stderr, "%p is garbage\n", ptr);
        if (mode == on_report::abort_process)
            std::abort();
        return none;
    }
    if (v.status(h) == BRP_BLOCK_FREE) {
        std::fprintf(stderr, "%p is freed earlier\n", ptr);
        if (mode == on_report::abort_process)
            std::abort();
        return none;
    }
    // With abort_process this is the only way back to the caller, so such callers use the offset
    // without comparing it with `none`.
    return h;
}

// Zeroes the whole payload of a block just handed out.
void zero_payload(region_view &v, void *payload)
{
    // The size comes from the header, not from the request, so slack that take left in the block
    // is cleared too.
    uint64_t h = static_cast<uint64_t>(static_cast<byte *>(payload) - v.base) - block_header;
    std::memset(payload, 0, v.size(h));
}

// Offset of the root pointers table when it lies wholly inside the region, else `none`.
uint64_t table_offset(const region_view &v)
{
    uint64_t t = v.field(offsetof(brp_region, pointers_table));
    uint64_t count = v.field(offsetof(brp_region, pointers_count));
    if (t == 0)
        return none;
    uint64_t off = v.offset_of(t);
    // Dividing the room avoids a product that could overflow: with 80 bytes left, 10 entries pass
    // and 11 do not.
    if (off == none || count > (v.n - off) / 8)
        return none;
    return off;
}

} // namespace

namespace qorv::region_detail {

bool usable(brp_region *r, const char *message)
{
    // A null region or a missing magic yields -1 and another algorithm its own number, so all of
    // these fail with the same message.
    if (brp_get_alloc_alg(r) == 0)
        return true;
    std::fputs(message, stderr);
    return false;
}

} // namespace qorv::region_detail

extern "C" {

int brp_malloc_init_1(void *mem, uint64_t size, int alg)
{
    if (mem == nullptr || size <= first_payload)
        return -1;
    byte *b = static_cast<byte *>(mem);
    // A region that already carries the magic is kept with its blocks; `size` and `alg` are
    // ignored in that case.
    if (load<int32_t>(b, offsetof(brp_region, magic)) == BRP_REGION_MAGIC)
        return 0;
    // Clearing the header also sets next_elem and pointers_table to 0, which later calls read as
    // no block and no table.
    std::memset(b, 0, size);
    store<uint64_t>(b, offsetof(brp_region, size), size);
    store<int32_t>(b, offsetof(brp_region, alloc_alg), alg);
    store<int32_t>(b, offsetof(brp_region, magic), BRP_REGION_MAGIC);
    return 0;
}

int brp_malloc_init2(void *mem, uint64_t size)
{
    return brp_malloc_init_1(mem, size, 0);
}

int brp_malloc_init3(void *mem, uint64_t size)
{
    return brp_malloc_init_1(mem, size, 0);
}

int brp_get_alloc_alg(brp_region *region)
{
    if (region == nullptr)
        return -1;
    const byte *b = reinterpret_cast<const byte *>(region);
    if (load<int32_t>(b, offsetof(brp_region, magic)) != BRP_REGION_MAGIC)
        return -1;
    return load<int32_t>(b, offsetof(brp_region, alloc_alg));
}

void *brp_malloc_1(brp_region *region, uint64_t want)
{
    region_view v(region);
    // Both counters record requests, not live blocks: they rise before the search, even if it
    // fails, and the release functions here do not lower them.
    v.set_field(offsetof(brp_region, alloc_bytes),
                v.field(offsetof(brp_region, alloc_bytes)) + want);
    v.set_field(offsetof(brp_region, alloc_count), v.field(offsetof(brp_region, alloc_count)) + 1);

    uintptr_t next_ptr = v.field(offsetof(brp_region, next_elem));
    if (next_ptr == 0)
        return first_allocation(v, want);

    uint64_t next = v.offset_of(next_ptr);
    uint64_t start;
    // The stored cursor is only a hint. If it lies outside the region or names no valid header,
    // the search starts from the first block instead.
    if (next != none && v.valid_header(next))
        start = next;
    else if (v.valid_header(block0))
        start = block0;
    else
        return nullptr;

    // Next fit over the circle of blocks. `stop` is where a full circle ends;
    // it moves to a block that absorbs its neighbours. Counting wraps since
    // the last move of `stop` ends the search even when the cursor named a
    // position off the chain of blocks.
    uint64_t stop = start;
    uint64_t c = start;
    int wraps = 0;
    for (;;) {
        if (v.status(c) == BRP_BLOCK_FREE && v.fits(c)) {
            uint64_t have = v.size(c);
            if (have < want) {
                bool absorbed = false;
                bool absorbed_cursor = false;
                for (;;) {
                    // Merging runs forward only, over the free blocks directly behind c. With want
                    // 100, have 40 and a free neighbour of 60, the result is 40 + 60 + 11 = 111,
                    // as the neighbour's header becomes payload; take then hands out all 111 bytes
                    // because only 11 are left over.
                    uint64_t s = c + block_header + have;
                    if (!v.valid_header(s) || v.status(s) != BRP_BLOCK_FREE || !v.fits(s))
                        break;
                    have += v.size(s) + block_header;
                    absorbed = true;
                    absorbed_cursor = absorbed_cursor || s == next;
                }
                if (absorbed) {
                    // The merge is written back even when the block is still too small, so a
                    // failed request can leave fewer, larger free blocks. `stop` moves because the
                    // old one may have been swallowed and would never be met again.
                    v.set_size(c, have);
                    stop = c;
                    wraps = 0;
                    // The cursor must never name a header inside a payload.
                    if (absorbed_cursor) {
                        v.set_next_elem(c);
                        next = c;
                    }
                }
            }
            if (have >= want)
                return take(v, c, have, want);
        }
        uint64_t s = v.successor(c);
        if (s == none) {
            if (++wraps > 1 || !v.valid_header(block0))
                return nullptr;
            s = block0;
        }
        // Back at `stop`, the circle has been walked without finding a block that is large enough.
        if (s == stop)
            return nullptr;
        c = s;
    }
}

void *brp_calloc_1(brp_region *region, uint32_t count, uint32_t elsize)
{
    // Widening before the multiplication keeps the limit test honest: 65536 * 65536 gives
    // 4294967296 here, where 32 bits would wrap to 0.
    uint64_t bytes = static_cast<uint64_t>(count) * elsize;
    if (bytes >= BRP_MAX_32BIT_REQUEST)
        return nullptr;
    void *p = brp_malloc_1(region, bytes);
    if (p != nullptr) {
        region_view v(region);
        zero_payload(v, p);
    }
    return p;
}

void *brp_realloc_1(brp_region *region, void *ptr, uint64_t want)
{
    if (ptr == nullptr)
        return brp_malloc_1(region, want);
    region_view v(region);
    uint64_t h = check_pointer(v, ptr, on_report::carry_on);
    if (h == none)
        return nullptr;
    uint64_t old = v.size(h);
    // The content always moves to a new block, even when shrinking. The old block is still marked
    // in use, so the search passes it by, and a failed request leaves it untouched.
    void *q = brp_malloc_1(region, want);
    if (q == nullptr)
        return nullptr;
    // Growing from 40 to 100 bytes copies 40; the other 60 keep whatever the region held there,
    // unlike in brp_realloc_null_1.
    std::memcpy(q, ptr, old < want ? old : want);
    h = check_pointer(v, ptr, on_report::carry_on);
    if (h != none)
        v.set_status(h, BRP_BLOCK_FREE);
    return q;
}

void *brp_realloc_null_1(brp_region *region, void *ptr, uint64_t want)
{
    if (want >= BRP_MAX_32BIT_REQUEST)
        return nullptr;
    region_view v(region);
    if (ptr == nullptr) {
        void *q = brp_malloc_1(region, want);
        if (q != nullptr)
            zero_payload(v, q);
        return q;
    }
    uint64_t h = check_pointer(v, ptr, on_report::carry_on);
    if (h == none)
        return nullptr;
    uint64_t old = v.size(h);
    void *q = brp_malloc_1(region, want);
    if (q == nullptr)
        return nullptr;
    // Zeroing comes before the copy, so the bytes beyond the old content read as zero and the
    // copied ones survive.
    zero_payload(v, q);
    std::memcpy(q, ptr, old < want ? old : want);
    h = check_pointer(v, ptr, on_report::abort_process);
    // The old payload is wiped while the block is still in use; once it is marked free it may be
    // merged or handed out again.
    std::memset(ptr, 0, v.size(h));
    v.set_status(h, BRP_BLOCK_FREE);
    return q;
}

void brp_free_1(brp_region *region, void *ptr)
{
    if (ptr == nullptr)
        return;
    region_view v(region);
    uint64_t h = check_pointer(v, ptr, on_report::carry_on);
    // Only the status changes: the content stays, and merging waits until brp_malloc_1 needs more
    // room.
    if (h != none)
        v.set_status(h, BRP_BLOCK_FREE);
}

void brp_free_null_1(brp_region *region, void *ptr)
{
    if (ptr == nullptr)
        return;
    region_view v(region);
    uint64_t h = check_pointer(v, ptr, on_report::abort_process);
    std::memset(ptr, 0, v.size(h));
    v.set_status(h, BRP_BLOCK_FREE);
}

int brp_make_pointers_table_1(brp_region *region, uint64_t count)
{
    region_view v(region);
    // An existing table counts as success and keeps its length, whatever `count` asks for now.
    if (v.field(offsetof(brp_region, pointers_table)) != 0)
        return 0;
    if (count >= BRP_MAX_32BIT_REQUEST / 8)
        return 1;
    void *t = brp_malloc_1(region, count * 8);
    if (t == nullptr)
        return 1;
    // brp_malloc_1 may return a reused block, whose old bytes would otherwise be read as stored
    // pointers.
    std::memset(t, 0, count * 8);
    v.set_field(offsetof(brp_region, pointers_table), reinterpret_cast<uintptr_t>(t));
    v.set_field(offsetof(brp_region, pointers_count), count);
    return 0;
}

void *brp_get_pointer_with_number_1(brp_region *region, uint64_t n)
{
    region_view v(region);
    uint64_t t = table_offset(v);
    // Null therefore stands for a missing table, a number out of range or an entry that is empty.
    if (t == none || n >= v.field(offsetof(brp_region, pointers_count)))
        return nullptr;
    return reinterpret_cast<void *>(load<uint64_t>(v.base, t + 8 * n));
}

void brp_set_pointer_to_number_1(brp_region *region, uint64_t n, void *ptr)
{
    region_view v(region);
    uint64_t t = table_offset(v);
    // A number out of range is dropped silently, so the caller gets no sign that nothing was
    // stored.
    if (t == none || n >= v.field(offsetof(brp_region, pointers_count)))
        return;
    store<uint64_t>(v.base, t + 8 * n, reinterpret_cast<uintptr_t>(ptr));
}

// Public operations: the usability test, then the algorithm-0 implementation.

void *brp_malloc(brp_region *region, uint64_t size)
{
    if (!usable(region, "malloc was used without init of array\n"))
        return nullptr;
    return brp_malloc_1(region, size);
}

void *brp_calloc(brp_region *region, uint32_t count, uint32_t elsize)
{
    if (!usable(region, "calloc was used without init of array\n"))
        return nullptr;
    return brp_calloc_1(region, count, elsize);
}

void *brp_realloc(brp_region *region, void *ptr, uint64_t size)
{
    if (!usable(region, "realloc was used without init of array\n"))
        return nullptr;
    return brp_realloc_1(region, ptr, size);
}

void *brp_realloc_null(brp_region *region, void *ptr, uint64_t size)
{
    if (!usable(region, "realloc_null was used without init of array\n"))
        return nullptr;
    return brp_realloc_null_1(region, ptr, size);
}

void brp_free(brp_region *region, void *ptr)
{
    if (usable(region, "free was used without init of array\n"))
        brp_free_1(region, ptr);
}

void brp_free_null(brp_region *region, void *ptr)
{
    if (usable(region, "free_null was used without init of array\n"))
        brp_free_null_1(region, ptr);
}

char *brp_strdup(brp_region *region, const char *s)
{
    size_t len = std::strlen(s);
    // Room for the terminator is kept: len + 1 has to stay below the limit that brp_calloc_1
    // applies.
    if (len >= BRP_MAX_32BIT_REQUEST - 1)
        return nullptr;
    char *copy = static_cast<char *>(brp_calloc(region, static_cast<uint32_t>(len + 1), 1));
    if (copy != nullptr)
        std::memcpy(copy, s, len + 1);
    return copy;
}

char *brp_strndup(brp_region *region, const char *s, size_t max)
{
    // At most `max` bytes are examined, so `s` needs no terminator within them; the copy gets its
    // own from the zeroed block.
    size_t len = strnlen(s, max);
    if (len >= BRP_MAX_32BIT_REQUEST - 1)
        return nullptr;
    char *copy = static_cast<char *>(brp_calloc(region, static_cast<uint32_t>(len + 1), 1));
    if (copy != nullptr)
        std::memcpy(copy, s, len);
    return copy;
}

void *brp_dup(brp_region *region, const void *src, uint64_t len)
{
    if (len >= BRP_MAX_32BIT_REQUEST)
        return nullptr;
    void *copy = brp_calloc(region, static_cast<uint32_t>(len), 1);
    // A length of 0 still yields a block when one can be had, and `src` is not touched, so it may
    // be null then.
    if (copy != nullptr && len != 0)
        std::memcpy(copy, src, len);
    return copy;
}

int brp_make_pointers_table(brp_region *region, uint64_t count)
{
    if (!usable(region, "brp_make_pointers_table was used without init of array\n"))
        return 1;
    return brp_make_pointers_table_1(region, count);
}

void *brp_get_pointer_with_number(brp_region *region, uint64_t n)
{
    if (!usable(region, "brp_get_pointer_with_number was used without init of array\n"))
        return nullptr;
    return brp_get_pointer_with_number_1(region, n);
}

void brp_set_pointer_to_number(brp_region *region, uint64_t n, void *ptr)
{
    if (usable(region, "brp_set_pointer_to_number was used without init of array\n"))
        brp_set_pointer_to_number_1(region, n, ptr);
}

} // extern "C"
