// Helpers of the relocatable dump targets and their seeds: the mode byte that
// repairs a dump's CRC, scrambling and size, and the root check a load runs.
// Header-only, so that a target links only the modules it already uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qorv/dump.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"

namespace qorv_fuzz {

// First byte of a region's bytes in a dump whose relocation count fits the
// file, or 0 when it does not (then the dump is left as it is).
inline size_t dump_region_start(const std::string &d)
{
    if (d.size() < BRP_DUMP_HEADER_SIZE)
        return 0;
    uint64_t relocations = load_le(reinterpret_cast<const uint8_t *>(d.data()) + 13, 8);
    uint64_t room = (d.size() - BRP_DUMP_HEADER_SIZE) / BRP_DUMP_RELOCATION_SIZE;
    if (relocations > room)
        return 0;
    return BRP_DUMP_HEADER_SIZE + relocations * BRP_DUMP_RELOCATION_SIZE;
}

// Turns a plain-region dump into a scrambled one with a matching CRC and,
// with `fix_size`, a size field matching the bytes present.
inline void seal_dump(std::string &d, bool fix_size)
{
    size_t start = dump_region_start(d);
    if (start == 0)
        return;
    auto *p = reinterpret_cast<uint8_t *>(d.data());
    size_t len = d.size() - start;
    if (fix_size)
        store_le(p + 1, 8, len);
    store_le(p + 9, 4, brp_dump_crc32(0, p + start, len));
    for (size_t i = start; i < d.size(); ++i)
        p[i] ^= BRP_DUMP_KEY;
}

// The dump a target reads from its input (`size` > 0): the bytes after the
// mode byte, sealed with seal_dump() when bit 0 of the mode is set (bit 1:
// with the size field fixed too), so that mutations get past the checksum.
inline std::string dump_from_input(const uint8_t *data, size_t size)
{
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        seal_dump(file, (data[0] & 2) != 0);
    return file;
}

// Restores the dump a target reads from its input (`size` > 0, see
// dump_from_input()) from the temporary file `name`; null when the restore
// refuses it. The caller frees the region.
inline brp_region *restore_input_dump(const uint8_t *data, size_t size, const std::string &name)
{
    std::string path = write_temp_file(name, dump_from_input(data, size));
    return brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
}

// A valid dump made by the writer with its region bytes unscrambled again.
inline std::string unsealed_dump(std::string d)
{
    auto *p = reinterpret_cast<uint8_t *>(d.data());
    uint64_t relocations = load_le(p + 13, 8);
    size_t start = BRP_DUMP_HEADER_SIZE + relocations * BRP_DUMP_RELOCATION_SIZE;
    for (size_t i = start; i < d.size(); ++i)
        p[i] ^= BRP_DUMP_KEY;
    return d;
}

// `body` behind one mode byte. Built by appending: GCC 12 at -O3 reports a
// false overlap (-Wrestrict) for `std::string(1, c) + body`.
inline std::string behind_mode(char mode, const std::string &body)
{
    std::string out;
    out.reserve(body.size() + 1);
    out.push_back(mode);
    out.append(body);
    return out;
}

// Adds a writer's dump to the seeds twice: as it lies on disk behind the mode
// byte `mode`, and with plain region bytes behind `mode | 3`.
inline void add_dump_seeds(std::vector<seed> &out, const std::string &name, const std::string &dump,
                           char mode = 0)
{
    out.push_back({name + ".sealed", behind_mode(mode, dump)});
    out.push_back({name + ".plain", behind_mode(static_cast<char>(mode | 3), unsealed_dump(dump))});
}

// The root of a restored region when the database check a load runs accepts
// it, or null. The root's byte order is left as it lies.
inline qorv_global_data *checked_root(brp_region *region)
{
    uint64_t region_size = brp_get_region_size(region);
    auto *root = static_cast<qorv_global_data *>(brp_get_pointer_with_number(region, 0));
    if (root != nullptr && qorv_rules_check_database(root, region, region_size))
        return root;
    return nullptr;
}

} // namespace qorv_fuzz
