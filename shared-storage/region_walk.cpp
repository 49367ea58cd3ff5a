// Region allocator, the read-only operations: the recorded size, the
// allocation summary, the search cursor, the walk over the blocks, the free
// and used totals and the allocation pictures. Like the allocator they read
// every field in place and never step outside the region's recorded size.
#include "shared-storage/region_view.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

namespace {

using namespace qorv::region_detail;

// Adds up the payload sizes of the blocks whose status byte equals `wanted`; block headers are not
// counted. The walk ends because successor() lands past the current block or gives `none`, which
// it also does when a recorded size would run beyond the region.
uint64_t sum_status(brp_region *region, byte wanted)
{
    region_view v(region);
    // A region too short for its own header and one block header has no status byte to read, so it
    // counts as empty.
    if (v.n < first_payload)
        return 0;
    uint64_t total = 0;
    for (uint64_t c = block0; c != none; c = v.successor(c))
        if (v.status(c) == wanted)
            total += v.size(c);
    return total;
}

} // namespace

extern "C" {

// The magic is compared before the size is read, so memory that does not hold a region gives 0 and
// not a random number.
uint64_t brp_get_region_size_1(brp_region *region)
{
    const byte *b = reinterpret_cast<const byte *>(region);
    if (load<int32_t>(b, offsetof(brp_region, magic)) != BRP_REGION_MAGIC)
        return 0;
    return load<uint64_t>(b, offsetof(brp_region, size));
}

// Computed from the header's running totals without walking the blocks. One block header more than
// alloc_count is charged: 100 bytes in 2 allocations give header_size + 100 + 3 * block_header.
uint64_t brp_summary_allocation_size(brp_region *region)
{
    region_view v(region);
    return header_size + v.field(offsetof(brp_region, alloc_bytes)) +
           block_header * (v.field(offsetof(brp_region, alloc_count)) + 1);
}

// The cursor is kept as an absolute address, as set_next_elem writes it, so it is returned without
// adding the base.
brp_block *brp_get_next_elem_1(brp_region *region)
{
    region_view v(region);
    return reinterpret_cast<brp_block *>(v.field(offsetof(brp_region, next_elem)));
}

// Steps from one payload pointer to the next; null asks for the first block. After the last block
// it wraps to the first, so a caller looping over the region must stop when the first pointer
// comes back. `header` must not be null, and failure stores the address 1 there.
void *brp_get_next_region_info_1(brp_region *region, void *ptr, void **header)
{
    region_view v(region);
    void *const failed = reinterpret_cast<void *>(1);
    uint64_t next;
    if (ptr == nullptr) {
        next = block0;
    } else {
        uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
        uintptr_t b = reinterpret_cast<uintptr_t>(v.base);
        // The lower bound is tested first so that the later subtractions cannot wrap. An offset
        // equal to the region size passes, because an empty last block has its payload there.
        if (p < b + first_payload || p - b > v.n || !v.has_mark(p - b - block_header)) {
            *header = failed;
            return nullptr;
        }
        next = v.successor(p - b - block_header);
        if (next == none)
            next = block0;
    }
    // A successor has already been tested; this matters for block0, reached through a null `ptr`
    // or the wrap.
    if (!v.valid_header(next)) {
        *header = failed;
        return nullptr;
    }
    *header = v.base + next;
    return v.base + next + block_header;
}

uint64_t brp_get_free_1(brp_region *region)
{
    return sum_status(region, BRP_BLOCK_FREE);
}

uint64_t brp_get_inuse_1(brp_region *region)
{
    return sum_status(region, BRP_BLOCK_USED);
}

// Writes one status character per block and a terminating zero. An unusable region leaves `buf`
// untouched.
void brp_return_allocation_picture_1(brp_region *region, char *buf, size_t len)
{
    region_view v(region);
    if (v.n < first_payload || !v.valid_header(block0)) {
        std::puts("Incorrect data");
        return;
    }
    if (len == 0)
        return;
    size_t i = 0;
    if (len >= 2) {
        // At most len - 2 characters are written, but at least one: a length of 10 gives 8, while
        // 2 and 3 both give 1. A length of 1 gets only the zero.
        size_t most = len - 2 > 0 ? len - 2 : 1;
        for (uint64_t c = block0; c != none && i < most; c = v.successor(c))
            buf[i++] = static_cast<char>(v.status(c));
    }
    buf[i] = '\0';
}

void brp_return_allocation_stdout_1(brp_region *region)
{
    region_view v(region);
    if (v.n < first_payload || !v.valid_header(block0)) {
        std::puts("Incorrect data");
        return;
    }
    // `total` counts payloads alone, `dirty` also the region header and each block header: blocks
    // of 100 and 50 print SIZE 150 and DIRTY header_size + 150 + 2 * block_header.
    uint64_t number = 0, total = 0, dirty = header_size;
    for (uint64_t c = block0; c != none; c = v.successor(c)) {
        uint64_t size = v.size(c);
        std::printf("%" PRIu64 ") STATUS %c SIZE %" PRIu64 " ST %" PRIu64 " DC %" PRIu64 "\n",
                    ++number, static_cast<char>(v.status(c)), size, header_size, block_header);
        total += size;
        dirty += size + block_header;
    }
    std::printf("----> SIZE %" PRIu64 " DIRTY %" PRIu64 "\n", total, dirty);
}

uint64_t brp_get_region_size(brp_region *region)
{
    if (!usable(region, "brp_get_region_size was used without init of array\n"))
        return 0;
    return brp_get_region_size_1(region);
}

brp_block *brp_get_next_elem(brp_region *region)
{
    if (!usable(region, "brp_get_next_elem was used without init of array\n"))
        return nullptr;
    return brp_get_next_elem_1(region);
}

// An unusable region returns null without writing `*header`, so the return value has to be looked
// at first.
void *brp_get_next_region_info(brp_region *region, void *ptr, void **header)
{
    if (!usable(region, "brp_get_next_region_info was used without init of array\n"))
        return nullptr;
    return brp_get_next_region_info_1(region, ptr, header);
}

uint64_t brp_get_free(brp_region *region)
{
    if (!usable(region, "brp_get_free was used without init of array\n"))
        return 0;
    return brp_get_free_1(region);
}

uint64_t brp_get_inuse(brp_region *region)
{
    if (!usable(region, "brp_get_inuse was used without init of array\n"))
        return 0;
    return brp_get_inuse_1(region);
}

void brp_return_allocation_picture(brp_region *region, char *buf, size_t len)
{
    if (usable(region, "brp_return_allocation_picture was used without init of array\n"))
        brp_return_allocation_picture_1(region, buf, len);
}

void brp_return_allocation_stdout(brp_region *region)
{
    if (usable(region, "brp_return_allocation_stdout was used without init of array\n"))
        brp_return_allocation_stdout_1(region);
}

} // extern "C"
