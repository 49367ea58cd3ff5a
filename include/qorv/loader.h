/*
 * Rules database loading: finds the newest usable database under the
 * installation directory, loads it, prepares it for matching, publishes it in
 * qorv_loaded_root, and releases it again.
 *
 * Caveats:
 * - Process-wide state, not guarded: load and release while no check runs, on
 *   one thread. Loading expects that nothing is loaded (release first).
 * - Every record, map, set and pattern of a loaded database, and every verdict
 *   rule_info that points into it, is valid only until qorv_free_global_copy.
 * - A plain dump is read under a shared read lock on the lock file
 *   "<installation directory>/.qorv-lock", waiting while a writer holds it.
 *   A signal whose handler interrupts that wait (installed without
 *   SA_RESTART) ends the load with a failed lock status.
 */
#ifndef QORV_LOADER_H
#define QORV_LOADER_H

#include <stdint.h>

#include "qorv/dump.h"
#include "qorv/pd_database.h"
#include "qorv/rules_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Optional arguments of qorv_make_global_copy; the caller owns the strings. */
typedef struct qorv_global_copy_args {
    const char *dump_path; /* plain rule dump to load directly, or null */
    const char *app_name;  /* application whose whitelist to use, or null */
} qorv_global_copy_args;

/* The loader's process-wide state. */
typedef struct qorv_loaded_db_s {
    void *rules_region;                       /* restored rule-record region, or null */
    brp_release_fn rules_region_free;        /* free, or the mapped-dump release */
    qorv_global_data empty_global_data;       /* root while the compiled database is used */
} qorv_loaded_db_t;

extern qorv_loaded_db_t qorv_loaded_db;

/* Load statuses of qorv_make_global_copy. */
#define QORV_LOAD_OK 0
#define QORV_LOAD_NO_LOCK_FILE 1   /* dump_path given, lock file not opened */
#define QORV_LOAD_NO_DATABASE 2    /* nothing usable, lock failed, or restore failed */
#define QORV_LOAD_EMPTY_ROOT 3     /* pointer number 0 of the dump is null */
#define QORV_LOAD_LOCK_FAILED 4    /* dump_path given, lock request failed */

/*
 * Loads the rules databases. Tries the compiled pattern database first; else
 * chooses the newer ".rules" of the versioned and the top location and uses
 * its ".rulesdump" when that is not older, else reads the ".rules" under the
 * lock. Then reads the rules whitelist (of `args->app_name` when given and not
 * starting with "-1"), fixes the byte order of the compiled patterns and loads
 * the script rules. With `args->dump_path` set only that plain dump is read.
 * Returns a QORV_LOAD_ status; on 2 and 3 everything partly loaded has been
 * released, on 1 and 4 nothing was loaded. Prints nothing.
 */
int qorv_make_global_copy(const qorv_global_copy_args *args);

/* Releases everything a load made; safe when nothing or only part is loaded. */
void qorv_free_global_copy(void);

/* Empties the per-script rule cache. */
void qorv_free_queue(void);

/*
 * Signature of the loaded database: the compiled pattern database header's
 * db_sig (sign-extended) when one is mapped, else the root record's db_sig,
 * else 0.
 */
int64_t qorv_get_current_db_sig(void);

/*
 * Calls `cb` for every PHP function of the loaded database. Returns 1 when the
 * compiled pattern database is mapped (its entries), else 0 after walking the
 * rule-record database's func_dict, then the extra_funcs names not in it.
 */
int qorv_func_foreach(qorv_func_foreach_cb cb);

#ifdef __cplusplus
}
#endif

#endif
