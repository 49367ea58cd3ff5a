// The directory that the files of the loaded rules set are read from.
//
// An installation directory written in generations holds each complete set
// in "generations/N/" and a symbolic link "current" naming the one in use
// (util/install_layout.h); a
// writer switches sets by replacing that link with one rename. A load reads
// the link once and then takes every file of its set from that generation's
// own directory, whose name is never reused and whose files never change, so
// a switch during a load, or during the life of the loaded set (script rule
// files are opened at their first use), cannot mix two sets. A directory
// without the link is read as it stands.
#ifndef QORV_UTIL_DATA_DIR_H
#define QORV_UTIL_DATA_DIR_H

#include "util/install_layout.h"

#include <cstddef>
#include <cstdint>

namespace qorv {

// Longest link target accepted: "generations/" and up to 20 digits.
inline constexpr size_t generation_max = 40;
static_assert(sizeof layout::generations_prefix - 1 + 20 <= generation_max);

// What the link of the installation directory says.
enum class generation_state {
    none,      // no link: the directory is read as it stands
    found,     // `sub` holds "generations/N/"
    malformed, // an entry that is not a link to "generations/<digits>"
};

// Reads the link of the current installation directory into `sub` (at least
// generation_max + 2 bytes). One readlink; never allocates.
generation_state read_generation(char *sub, size_t size) noexcept;

// Makes `sub` ("" or "generations/N/") the generation that data_path reads
// from, for the current installation directory. A later change of the
// installation directory makes data_path read the directory as it stands
// until the next set.
void set_data_generation(const char *sub) noexcept;

// The generation set last ("" when none or when the installation directory
// changed since).
const char *data_generation() noexcept;

// Grows by one on every set_data_generation and every change of the
// installation directory, for modules that keep paths derived from it.
uint64_t data_dir_changes() noexcept;

// Writes the installation directory, the generation in use and `relative`
// into `out`. Returns the length, or -1 (and an empty `out`) when it does not
// fit. Costs one copy; never allocates.
int data_path(char *out, size_t out_size, const char *relative) noexcept;

} // namespace qorv

#endif
