// Restores of dump files with a size maximum of the caller's choice, for the
// readers whose files are smaller than databases (script rule files, the
// script map). The public restores use BRP_DUMP_MAX_FILE_SIZE.
#ifndef QORV_SHARED_STORAGE_DUMPER_DUMP_LIMITS_H
#define QORV_SHARED_STORAGE_DUMPER_DUMP_LIMITS_H

#include <cstdint>

#include "qorv/dump.h"

namespace qorv {

// brp_restore_dump, refusing a file larger than `max_size` bytes.
brp_region *restore_dump(const char *path, unsigned char key, uint64_t max_size);

// brp_restore_mmap_dump, refusing a file larger than `max_size` bytes.
brp_region *restore_mmap_dump(const char *path, brp_release_fn *release, uint64_t max_size);

} // namespace qorv

#endif
