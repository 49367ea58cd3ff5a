// The load check of a compiled pattern database file.
#ifndef QORV_RULES_PD_FILE_CHECK_H
#define QORV_RULES_PD_FILE_CHECK_H

#include <cstdint>

namespace qorv {

// Whether the `size` bytes at `map` (a mapping whose magic and version were
// checked) may be used in place: a cond_words of 1 to QORV_PD_MAX_COND_WORDS,
// every offset the readers follow inside the file, every scanning image
// 8-byte aligned, whole, with its bytecode's own checksum intact and of a
// platform the runtime accepts here. Cost: one pass over the records and
// over each image's bytecode, each named image and entry checked once; one
// small serialised copy per image platform; no copy of the file.
bool pd_file_sound(const unsigned char *map, uint64_t size);

} // namespace qorv

#endif
