// The checksum that the scanning runtime keeps in a compiled image's header:
// CRC-32C (Castagnoli) of its bytecode, started from 0 and not inverted.
#ifndef QORV_RULES_IMAGE_CHECKSUM_H
#define QORV_RULES_IMAGE_CHECKSUM_H

#include <cstddef>
#include <cstdint>

namespace qorv {

// The checksum of `len` bytes at `p`, in one streaming pass (the processor's
// CRC-32C instruction where it has one, else a table); never allocates.
uint32_t image_checksum(const unsigned char *p, size_t len);

} // namespace qorv

#endif
