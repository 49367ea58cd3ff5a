// Fuzz target: restore of a relocatable dump, then the steps a load takes on
// the restored region before it trusts it (root pointer, database check).
//
// The first input byte chooses how the rest is used:
//   bit 0 clear: the rest is the dump file as it lies on disk;
//   bit 0 set:   the rest is a dump whose region bytes are plain; the target
//                scrambles them and writes their CRC into the header, and with
//                bit 1 also sets the size field to the bytes present, so that
//                mutations reach the relocation and region checks instead of
//                stopping at the checksum.
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <string>

#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"

namespace {

// Turns a plain-region dump into a scrambled one with a matching CRC.
void seal(std::string &d, bool fix_size)
{
    if (d.size() < BRP_DUMP_HEADER_SIZE)
        return;
    auto *p = reinterpret_cast<uint8_t *>(d.data());
    uint64_t relocations = qorv_fuzz::load_le(p + 13, 8);
    uint64_t room = (d.size() - BRP_DUMP_HEADER_SIZE) / BRP_DUMP_RELOCATION_SIZE;
    if (relocations > room)
        return;
    size_t start = BRP_DUMP_HEADER_SIZE + relocations * BRP_DUMP_RELOCATION_SIZE;
    size_t len = d.size() - start;
    if (fix_size)
        qorv_fuzz::store_le(p + 1, 8, len);
    qorv_fuzz::store_le(p + 9, 4, brp_dump_crc32(0, p + start, len));
    for (size_t i = start; i < d.size(); ++i)
        p[i] ^= BRP_DUMP_KEY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        seal(file, (data[0] & 2) != 0);
    std::string path = qorv_fuzz::write_temp_file(
        "dump.rules", reinterpret_cast<const uint8_t *>(file.data()), file.size());

    brp_region *region = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
    if (region == nullptr)
        return 0;
    uint64_t region_size = brp_get_region_size(region);
    auto *root = static_cast<qorv_global_data *>(brp_get_pointer_with_number(region, 0));
    if (root != nullptr && qorv_rules_check_database(root, region, region_size))
        qorv_rules_fix_byte_order(root);
    std::free(region);
    return 0;
}
