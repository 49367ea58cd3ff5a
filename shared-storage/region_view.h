// The region allocator's view of a region, shared by its source files: the
// layout constants, the in-place field access of the region header and block
// headers, and the usability test of the public operations. Private to
// shared-storage/region*.cpp.
#ifndef QORV_SHARED_STORAGE_REGION_VIEW_H
#define QORV_SHARED_STORAGE_REGION_VIEW_H

#include "qorv/region.h"

#include "shared-storage/in_place.h"

#include <cstddef>
#include <cstdint>

namespace qorv::region_detail {

using byte = unsigned char;

constexpr uint64_t header_size = BRP_REGION_HEADER_SIZE;
constexpr uint64_t block_header = BRP_BLOCK_HEADER_SIZE;
constexpr uint64_t block0 = header_size;
constexpr uint64_t first_payload = header_size + block_header;
constexpr uint64_t none = UINT64_MAX;

using qorv::in_place::load;
using qorv::in_place::store;

// One region as the allocator sees it: its bytes and its recorded size.
struct region_view {
    byte *base;
    uint64_t n;

    explicit region_view(brp_region *r)
        : base(reinterpret_cast<byte *>(r)), n(load<uint64_t>(base, offsetof(brp_region, size)))
    {}

    uint64_t field(size_t off) const { return load<uint64_t>(base, off); }
    void set_field(size_t off, uint64_t v) { store<uint64_t>(base, off, v); }

    uintptr_t address(uint64_t off) const { return reinterpret_cast<uintptr_t>(base) + off; }

    // Offset of an absolute address inside the region, or `none`.
    uint64_t offset_of(uintptr_t p) const
    {
        uintptr_t b = reinterpret_cast<uintptr_t>(base);
        if (p < b || p - b >= n)
            return none;
        return p - b;
    }

    bool has_mark(uint64_t off) const { return base[off] == 'B' && base[off + 1] == 'R'; }

    // A block header: inside the block area, with at least 12 bytes left, marked "BR".
    bool valid_header(uint64_t off) const
    {
        return off >= block0 && off < n && n - off >= 12 && has_mark(off);
    }

    uint64_t size(uint64_t off) const { return load<uint64_t>(base, off + 2); }
    void set_size(uint64_t off, uint64_t v) { store<uint64_t>(base, off + 2, v); }
    byte status(uint64_t off) const { return base[off + 10]; }
    void set_status(uint64_t off, byte s) { base[off + 10] = s; }

    // The block's payload ends inside the region (true for every block we wrote).
    bool fits(uint64_t off) const
    {
        return qorv::in_place::inside(n, off, block_header) &&
               qorv::in_place::inside(n, off + block_header, size(off));
    }

    void write_header(uint64_t off, uint64_t size, byte status)
    {
        base[off] = 'B';
        base[off + 1] = 'R';
        set_size(off, size);
        set_status(off, status);
    }

    // Header right after the block's payload when it is a valid header, else `none`.
    uint64_t successor(uint64_t off) const
    {
        if (!fits(off))
            return none;
        uint64_t s = off + block_header + size(off);
        return valid_header(s) ? s : none;
    }

    void set_next_elem(uint64_t off) { set_field(offsetof(brp_region, next_elem), address(off)); }
};

// True when the region was set up for the one algorithm there is; otherwise
// writes `message` to standard error.
bool usable(brp_region *r, const char *message);

} // namespace qorv::region_detail

#endif
