// Generation number of the installation directory, for the modules that keep
// paths derived from it: they compare the number they derived at with the
// current one and derive again when it moved.
#ifndef QORV_UTIL_INSTALL_GENERATION_H
#define QORV_UTIL_INSTALL_GENERATION_H

#include <cstdint>

namespace qorv {

// Starts at 0 and grows by one on every accepted qorv_set_install_dir().
// Constant time; never allocates.
uint64_t install_dir_generation() noexcept;

} // namespace qorv

#endif
