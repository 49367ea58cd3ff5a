/*
 * Exclude list: the one compiled regular expression, combining every exclude
 * pattern, that the file "pd-combined-compiled" of the installation directory
 * holds; kept in memory, reloaded when the file's modification time moves on,
 * and the switch that turns the exclusion test on or off.
 *
 * Caveats: process-wide state, not guarded; load and free between checks, on
 * the thread that serves requests. `pattern` stays valid until the next load
 * that finds a newer file or until qorv_free_exclude_list. The file is
 * trusted as code: its header is checked, its compiled code is not (the
 * trust boundary of qorv/qorv.h).
 */
#ifndef QORV_EXCLUDE_LIST_H
#define QORV_EXCLUDE_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* File name of the exclude list, relative to the installation directory. */
#define QORV_EXCLUDE_LIST_FILE "pd-combined-compiled"

/* Largest exclude-list file that is read, 1 MiB (a compiled expression is
   at most 64 KiB); a larger newer file fails to load. */
#define QORV_EXCLUDE_LIST_MAX_SIZE ((uint64_t)1 << 20)

/* Size of the recorded root directory, NUL included. */
#define QORV_EXCLUDE_ROOT_SIZE 4096

typedef struct qorv_exclude_list_state {
    /*
     * Heap copy of the whole file: a complete compiled expression, in host
     * byte order, that pcre_exec takes with no extra block; null at start,
     * when loading failed, and when the file was no such expression.
     */
    unsigned char *pattern;
    int64_t mtime_sec; /* modification time of the file at the last load attempt */
    int64_t mtime_nsec;
    char
        root_dir[QORV_EXCLUDE_ROOT_SIZE]; /* root directory of the last load; "/" when none given */
    int enabled;                          /* exclusion test on (1 at start) or off (0) */
} qorv_exclude_list_state;

/* The one process-wide instance; only this module writes it. */
extern qorv_exclude_list_state qorv_exclude_list;

/*
 * Records `root_dir` ("/" when null; cut to 4095 bytes) and reloads the
 * expression when the file is strictly newer than the last load attempt.
 * A missing or empty file keeps the current expression. A newer file that
 * cannot be read, is not a regular file (a FIFO or device never blocks the
 * open), is larger than QORV_EXCLUDE_LIST_MAX_SIZE, or that is not one complete compiled expression (PCRE's
 * magic number in host byte order, a recorded size of at least one
 * compiled-pattern header and no more than the file, and a name table and
 * code inside that size), leaves `pattern` null until a newer file loads.
 * Costs one stat when the file is unchanged.
 */
void qorv_load_exclude_list(const char *root_dir);

/* Frees the expression and sets `pattern` to null; the recorded time is kept. */
void qorv_free_exclude_list(void);

/* Sets the exclusion switch (`enabled`). */
void qorv_set_exclude_list_opt(int enabled);

#ifdef __cplusplus
}
#endif

#endif
