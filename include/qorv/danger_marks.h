/*
 * Danger marks: a file is marked as dangerous by an entry of the malware
 * directory whose name is the SHA-256 digest, in lowercase hexadecimal, of the
 * file's absolute path. The core only looks marks up, through a directory
 * descriptor that stays open; it never reads file contents for this.
 *
 * Caveats: the configuration is process-wide and unguarded; set it at start,
 * before checks run. A directory replaced on disk after it was opened is
 * still seen through the old descriptor until the next configuration.
 */
#ifndef QORV_DANGER_MARKS_H
#define QORV_DANGER_MARKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a mark name: 64 lowercase hexadecimal characters. */
#define QORV_MARK_NAME_LEN 64

/*
 * The configured malware directory: this module's own copy of the path last
 * handed to qorv_set_malware_directory_config, or null when none is
 * configured. Read-only for other modules.
 */
extern const char *qorv_malware_dir_path;

/* Descriptor of the malware directory; -1 when none is configured or it could not be opened. */
extern int qorv_malware_dir_fd;

/*
 * Configures the malware directory: keeps a copy of `path` (null or empty:
 * none), closes the previous descriptor and opens `path` read-only as a
 * directory (close-on-exec). A failed open leaves the descriptor at -1 and is
 * not reported.
 */
void qorv_set_malware_directory_config(const char *path);

/*
 * Tells whether `path` carries a mark in the directory open as `dirfd`. A
 * relative `path` is joined onto the directory of `base_file` ("." when it
 * has none) and normalised without touching the file system; when the
 * resulting path has no mark and is a symbolic link, its target (joined onto
 * the link's directory when relative; hashed as read when absolute) is tested
 * too, one level only. Returns 1 when marked, 0 otherwise and on every
 * failure (negative `dirfd`, over-long paths, failed lstat or readlink).
 * Cost: one SHA-256 over the path and one fstatat; on a miss one lstat, and
 * for a link a readlink, a second hash and fstatat. Never allocates, never
 * reads file contents.
 */
int qorv_check_if_file_marked_as_danger(const char *path, const char *base_file, int dirfd);

/*
 * Mark test for a file about to be included at the start of a request, with
 * `path` as its own base and the configured directory. Returns 0 without
 * looking when no malware directory is configured, `path` is null, or `path`
 * contains "index.php"; otherwise as qorv_check_if_file_marked_as_danger.
 * Cost as that test; never allocates.
 */
int qorv_precheck_params_for_inclusion_rinit(const char *path);

/*
 * Writes the SHA-256 digest of the `len` bytes at `data` into `out` as 64
 * lowercase hexadecimal characters, high nibble first, without a NUL: the
 * mark name of that buffer. One pass over the bytes; never allocates.
 */
void qorv_make_sha256_ex(const void *data, uint64_t len, char *out);

#ifdef __cplusplus
}
#endif

#endif
