/*
 * Path resolution: turns the file names that PHP hands over (relative or
 * absolute, with repeated slashes, "." and ".." components) into comparable
 * paths, in three strengths: lexical normalisation, joining onto a base
 * directory (both without touching the file system), and joining followed by
 * the system's realpath.
 *
 * Caveats: no state of its own; every operation is re-entrant and works in
 * fixed 4096-byte stack buffers, never on the heap. A normalised path holds at
 * most QORV_PATH_SIZE - 1 bytes and its NUL.
 */
#ifndef QORV_PATHS_H
#define QORV_PATHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed path buffer size: at most 4095 path bytes and the NUL. */
#define QORV_PATH_SIZE 4096

/*
 * Normalises `path` lexically into `out` (QORV_PATH_SIZE bytes): repeated
 * slashes and a trailing "/" go, "/./" becomes "/", "/x/../" removes the
 * component before it (never climbing above the root). A trailing "/." or
 * "/..", and a leading "./" or "../" of a relative path, stay as they are.
 * Returns `out`, or null when the result would need QORV_PATH_SIZE
 * characters or more (then `out` holds an unspecified prefix) or when an
 * argument is null.
 * Cost: one left-to-right pass over `path`; never allocates, never touches
 * the disk.
 */
char *qorv_resolve_path(const char *path, char *out);

/*
 * Joins `path` onto `base_dir` (ignored when `path` is absolute) and
 * normalises the result into `dst`, a buffer of `size` bytes. The copy fills
 * `dst` up to `size` - 1 bytes (NUL padded) and `dst` always ends in a NUL
 * within its `size` bytes. An absolute path that cannot be normalised (too
 * long) is copied unchanged, cut to `size` - 1 bytes. A relative path fails
 * when the base, the joined text or its normalisation do not fit 4095 bytes.
 * Returns `dst`, or null on failure (or for `size` < 1).
 * Cost: two normalisation passes in two stack buffers; never allocates,
 * never touches the disk.
 */
char *qorv_realpath_local(const char *path, const char *base_dir, char *dst, int size);

/*
 * As qorv_realpath_local, then resolves the candidate with the system's
 * realpath (symbolic links followed; the file must exist). Returns 0 with the
 * real path in `dst` (cut to fit `size` bytes), or 1 on failure, where `dst`
 * holds the candidate when joining succeeded.
 * Cost: the joining of qorv_realpath_local plus one realpath (file-system
 * lookups of every component); never allocates.
 */
int qorv_translate_to_real_path(const char *path, const char *base_dir, char *dst, int size);

#ifdef __cplusplus
}
#endif

#endif
