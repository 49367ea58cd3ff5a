// Door checks of script rule files and of the script map: every pointer and
// length the recognizers will follow must lie inside the file's region.
#ifndef QORV_RULES_RULE_FILE_CHECK_H
#define QORV_RULES_RULE_FILE_CHECK_H

#include "qorv/region.h"
#include "qorv/rules_layout.h"
#include "qorv/string_map.h"

namespace qorv {

// True when the chain from `first` and everything its rules refer to (texts,
// compiled patterns in host byte order and study blocks, function maps,
// suffix sets, false-positive lists) lie inside `region`, the chains end, and
// no study block asks the pattern library to follow a pointer of its own (JIT
// code, mark slot, tables). Records may lie at any address. Costs one pass
// over the file's records; never allocates.
bool rule_file_sound(const brp_region *region, const qorv_rule *first);

// True when `map` (at any address) and its nodes lie inside `region` and
// every value is a pointer to a NUL-terminated text inside it (or null).
bool script_map_sound(const brp_region *region, const map_ptr_t *map);

} // namespace qorv

#endif
