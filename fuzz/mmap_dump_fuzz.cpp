// Fuzz target: restore of a mapped dump, then the steps a load takes on the
// mapped region before it trusts it (root pointer, database check).
//
// The first input byte chooses how the rest is used:
//   bit 0 clear: the rest is the file as it lies on disk;
//   bit 0 set:   the header's fixed address is replaced by one known to be
//                free in this process, and with bit 1 the data size by the
//                bytes present, so that mutations get past the mapping and
//                reach the header and region checks.
#include "fuzz/dump_input.h"

#include <sys/mman.h>

#include <string>

#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"

namespace {

// An address range of `len` bytes that is free right now.
uint64_t free_address(size_t len)
{
    void *p = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return 0;
    ::munmap(p, len);
    return reinterpret_cast<uint64_t>(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 1) && file.size() >= BRP_MMAP_HEADER_SIZE) {
        auto *p = reinterpret_cast<uint8_t *>(file.data());
        qorv_fuzz::store_le(p + 8, 8, free_address(file.size()));
        if (data[0] & 2)
            qorv_fuzz::store_le(p + 24, 8, file.size() - BRP_MMAP_HEADER_SIZE);
    }
    std::string path = qorv_fuzz::write_temp_file("dump.rulesdump", file);

    brp_release_fn release = nullptr;
    brp_region *region = brp_restore_mmap_dump(path.c_str(), &release);
    if (region == nullptr)
        return 0;
    if (qorv_global_data *root = qorv_fuzz::checked_root(region))
        qorv_rules_fix_byte_order(root);
    release(region);
    return 0;
}
