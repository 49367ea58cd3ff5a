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
#include "fuzz/dump_input.h"

#include <cstdlib>
#include <string>

#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    brp_region *region = qorv_fuzz::restore_input_dump(data, size, "dump.rules");
    if (region == nullptr)
        return 0;
    if (qorv_global_data *root = qorv_fuzz::checked_root(region))
        qorv_rules_fix_byte_order(root);
    std::free(region);
    return 0;
}
