// Field loads from the compiled pattern database mapping. Records in the file
// carry no alignment promise, so every field is read in place at its offset
// inside the record.
#ifndef QORV_RULES_PD_READER_H
#define QORV_RULES_PD_READER_H

#include "qorv/pd_database.h"
#include "shared-storage/in_place.h"

#include <cstddef>
#include <cstdint>

namespace qorv::pd {

using in_place::load;

inline uint64_t u64(const void *record, size_t at)
{
    return load<uint64_t>(record, at);
}
inline int32_t i32(const void *record, size_t at)
{
    return load<int32_t>(record, at);
}

inline bool absent(uint64_t off)
{
    return off == 0 || off == QORV_PD_ABSENT;
}

} // namespace qorv::pd

#endif
