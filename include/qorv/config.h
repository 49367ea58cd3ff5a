/*
 * Internal configuration: a key = value store read from a text file whose
 * path the caller gives, a guarded read of environment variables, and the
 * test-mode flag.
 *
 * Caveats:
 * - qorv_internal_config and qorv_test_env_enabled are process-wide and not
 *   guarded: read the configuration at start-up on one thread, then only look
 *   keys up.
 * - Values returned by qorv_get_config_key point into the store and are valid
 *   until the next qorv_read_internal_config or qorv_free_internal_config.
 *
 * File format, one entry per line: KEY = VALUE. The key is the text before the
 * first '=', the value the rest of the line (further '=' included); both lose
 * leading and trailing white space. Lines without '=' are skipped (that is the
 * only comment syntax), "=v" is an entry with the empty key, "k=" one with the
 * empty value, and a later entry replaces an earlier one of the same key.
 * Lines longer than QORV_CONFIG_PIECE_MAX bytes are taken as several lines.
 */
#ifndef QORV_CONFIG_H
#define QORV_CONFIG_H

#include <stdint.h>

#include "qorv/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest piece of a line parsed as one entry, in bytes. */
#define QORV_CONFIG_PIECE_MAX 29999

/* Map from key to value text; `found` holds the result of the last lookup. */
typedef QORV_MAP_TYPED(char) qorv_config_map;

/* The configuration store, empty (all zero) at start. */
extern qorv_config_map qorv_internal_config;

/* The test-mode flag, 0 at start; nothing in the library sets another value. */
extern int32_t qorv_test_env_enabled;

/* Largest configuration file that is read, 1 MiB. */
#define QORV_CONFIG_MAX_SIZE ((uint64_t)1 << 20)

/*
 * Replaces the store with the entries of the file at `path`. Releases what an
 * earlier read stored, so pointers from qorv_get_config_key become invalid.
 * A missing or unreadable file, anything but a regular file (a FIFO or device
 * never blocks the open) and a file larger than QORV_CONFIG_MAX_SIZE leave
 * the store empty; an entry whose copy
 * cannot be allocated is dropped. Always returns 0.
 */
int qorv_read_internal_config(const char *path);

/*
 * Returns the value stored for `key` (NUL-terminated, owned by the store), or
 * null when absent or `key` is null. Costs one map lookup; never allocates.
 */
const char *qorv_get_config_key(const char *key);

/* Releases the store when it holds anything and leaves it empty. */
void qorv_free_internal_config(void);

/*
 * Returns a heap copy (the caller frees it) of the environment variable
 * `name` when it is set, not empty and made only of letters, digits, '-' and
 * '_'; otherwise a heap copy of `fallback` when that is neither null nor
 * empty; otherwise null. A null or empty `name`, or a failed allocation,
 * gives null.
 */
char *qorv_getenv(const char *name, const char *fallback);

/* Sets qorv_test_env_enabled to 0. */
void qorv_check_test_enabled(void);

/* The value of qorv_test_env_enabled. */
int qorv_is_test_env_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
