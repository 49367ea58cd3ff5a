// Door checks of script rule files and of the script map.

#include "rules/rule_file_check.h"

#include <cstring>

#include "rules/region_check.h"

namespace qorv {
namespace {

// The region's bounds; empty (holding nothing) for a null or unusable region.
region_bounds bounds_of(const brp_region *region)
{
    const uint64_t size =
        region == nullptr ? 0 : brp_get_region_size(const_cast<brp_region *>(region));
    return region_bounds(region, size, expression_order::host);
}

} // namespace

bool rule_file_sound(const brp_region *region, const qorv_rule *first)
{
    const region_bounds bounds = bounds_of(region);
    return bounds.size() != 0 && bounds.rule_chain(first);
}

bool script_map_sound(const brp_region *region, const map_ptr_t *map)
{
    const region_bounds bounds = bounds_of(region);
    if (bounds.size() == 0 || !bounds.holds(map, sizeof *map))
        return false;
    // The record may lie at any address: its table is reached by offset (the
    // map operations read it in place).
    const map_table *table = QORV_AT(map, table);
    if (map_check_in_range_(table, bounds.base(), bounds.size(), sizeof(void *)) != 1)
        return false;
    map_iter it = map_iter_();
    while (map_next_(table, &it) != nullptr) {
        if (!bounds.text(in_place::load<const char *>(map_value_(&it))))
            return false;
    }
    return true;
}

} // namespace qorv
