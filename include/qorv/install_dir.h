/*
 * Installation directory: the one setting from which every fixed path of the
 * system derives (rule databases, lock file, whitelists, script rules, the
 * exclude list).
 *
 * Caveats: process-wide state, not guarded; set it before loading databases,
 * not while a check runs. The library never reads the environment for it.
 */
#ifndef QORV_INSTALL_DIR_H
#define QORV_INSTALL_DIR_H

#include <stddef.h>

#include "qorv/build_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest installation directory accepted, in bytes, without its NUL. */
#define QORV_INSTALL_DIR_MAX 3072

/*
 * Sets the installation directory. A trailing "/" is optional. The two
 * compiled-pattern-database paths are reset to the ones derived from the new
 * directory on their next use (qorv/pd_database.h). Returns 0, or -1
 * (changing nothing) for a null, empty or longer than QORV_INSTALL_DIR_MAX
 * directory.
 */
int qorv_set_install_dir(const char *dir);

/*
 * The installation directory, always ending in "/"; valid until the next set.
 * Before any set it is QORV_DEFAULT_INSTALL_DIR (qorv/build_config.h).
 */
const char *qorv_get_install_dir(void);

/*
 * Writes the installation directory followed by `relative` into `out` (size
 * `out_size`, NUL included). Returns the length written, or -1 when it does not
 * fit (then `out` holds an empty string). Costs one copy; never allocates.
 */
int qorv_install_path(char *out, size_t out_size, const char *relative);

#ifdef __cplusplus
}
#endif

#endif
