/*
 * Current script: the process-wide record of the PHP script that is running
 * now, its name normalised to a plain file path, and its rules whitelist entry.
 *
 * Caveats:
 * - Process-wide static storage, not guarded: it belongs to the one thread of
 *   a process that serves a request, is set before the checks of that request
 *   and read by them.
 * - `fname_raw` is the caller's own string, not copied: the caller keeps it
 *   alive while it is current.
 * - `wl_entry` points into the loaded rules whitelist. qorv_reload_if_changed
 *   looks it up again; after qorv_make_global_copy set the script again.
 */
#ifndef QORV_CURRENT_SCRIPT_H
#define QORV_CURRENT_SCRIPT_H

#include <stdint.h>

#include "qorv/paths.h"
#include "qorv/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the script name buffer; a name holds at most 4095 bytes and its NUL. */
#define QORV_SCRIPT_NAME_SIZE 4096

typedef struct qorv_cur_php_file_s {
    char fname[QORV_SCRIPT_NAME_SIZE]; /* normalised name; "" when no script is current */
    uint64_t fname_len;                /* length of fname */
    const char *fname_raw;             /* the caller's string as last set, or null */
    const void *wl_entry;              /* whitelist entry of fname, or null */
} qorv_cur_php_file_t;

/* The one process-wide instance, all zero at start; only this module writes it
 * (the whitelist module through qorv_set_cur_php_wl_entry()). */
extern qorv_cur_php_file_t qorv_cur_php_file;

/*
 * Normalises a script name as the PHP engine reports it, in place: cuts it at
 * the first ":" and then drops a trailing "(digits)" group that follows a
 * plain character ('/a.php(12) : eval()'d code' becomes '/a.php'). Only ever
 * shortens the string. Costs one pass over the name.
 */
void qorv_extract_correct_php_script_name(char *name);

/*
 * Makes `name` the current script. A null `name` clears the record. A name
 * beginning with "[" is ignored with `force` zero and clears the record with
 * `force` non-zero. With `force` zero, a name equal to the stored one changes
 * nothing. Otherwise the name is copied (cut to 4095 bytes), normalised, and
 * looked up in `wl_map`, or in the loaded database's rules whitelist when
 * `wl_map` is null (no database loaded: `wl_entry` becomes null); the lookup
 * result is left in the map's `found` and its value becomes `wl_entry`.
 * `found` is stored only when it changes, so that a database map shared in
 * a private mapping keeps its page clean while the result stays the same.
 * Costs one copy of the name and one map lookup; never allocates.
 */
void qorv_set_cur_php_fname(const char *name, map_ptr_t *wl_map, int force);

/*
 * Looks the current script's name up again in `wl_map`, or in the loaded
 * database's rules whitelist when `wl_map` is null, and makes the result
 * `wl_entry` (null when no script is current or nothing is loaded). The name
 * and fname_raw are kept. The loader calls it after a reload; costs one map
 * lookup.
 */
void qorv_refresh_cur_php_wl_entry(map_ptr_t *wl_map);

/* Drops the current name (fname empty, fname_len 0, fname_raw null); keeps wl_entry. */
void qorv_free_cur_php_fname(void);

/* The current script's name; never null, "" when no script is current. */
const char *qorv_get_cur_php_fname(void);

/*
 * Sets the current script's whitelist entry to `entry` (null for none), for
 * the whitelist module when it drops or replaces the entries it owns.
 * Constant time.
 */
void qorv_set_cur_php_wl_entry(const void *entry);

/*
 * Tells whether the file named by a script is missing or empty. A relative
 * `path` is taken relative to the directory of the current script (the
 * process's working directory when the script name has no directory).
 * Returns 1 when `path` is null or empty, when the file cannot be found or
 * stat'ed, or when it is empty; 0 when it exists with a size above 0. When
 * the translation fails, `path` itself is stat'ed; a path that long (4097
 * bytes or more) gives 1.
 * Cost: one translation and one stat; never allocates.
 */
int qorv_check_null_file_size(const char *path);

#ifdef __cplusplus
}
#endif

#endif
