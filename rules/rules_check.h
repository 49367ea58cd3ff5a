// The door check of a rules database, as the loader uses it.
#ifndef QORV_RULES_RULES_CHECK_H
#define QORV_RULES_RULES_CHECK_H

#include <cstdint>

#include "qorv/rules_layout.h"

namespace qorv {

// qorv_rules_check_database, which also tells (when `needs_byte_order_fix` is
// given) whether any compiled expression it passed is in the other byte order
// or names character tables. When none is, qorv_rules_fix_byte_order would
// leave every expression as it is, and a load may skip that walk.
bool rules_database_sound(const qorv_global_data *root, const void *base, uint64_t size,
                          bool *needs_byte_order_fix);

} // namespace qorv

#endif
