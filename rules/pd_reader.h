// Field loads from the compiled pattern database mapping. Records in the file
// carry no alignment promise, so every field is read with a byte copy at its
// offset inside the record.
#ifndef QORV_RULES_PD_READER_H
#define QORV_RULES_PD_READER_H

#include "qorv/pd_database.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qorv::pd {

template <class T>
inline T load(const void *record, size_t at)
{
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(record) + at, sizeof v);
    return v;
}

inline uint64_t u64(const void *record, size_t at) { return load<uint64_t>(record, at); }
inline int32_t i32(const void *record, size_t at) { return load<int32_t>(record, at); }

inline bool absent(uint64_t off) { return off == 0 || off == QORV_PD_ABSENT; }

} // namespace qorv::pd

#endif
