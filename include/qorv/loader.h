/*
 * Rules database loading: finds the newest usable database under the
 * installation directory, loads it, prepares it for matching, publishes it in
 * qorv_loaded_root, and releases it again.
 *
 * Caveats:
 * - Process-wide state, not guarded: load and release while no check runs, on
 *   one thread. Loading expects that nothing is loaded (release first).
 * - Every record, map, set and pattern of a loaded database, and every verdict
 *   rule_info that points into it, is valid only until qorv_free_global_copy,
 *   or until a qorv_reload_if_changed that returns QORV_RELOAD_DONE.
 * - The databases are trusted as code: what a load checks, and what it
 *   cannot check (the code of compiled expressions), is the trust boundary of
 *   qorv/qorv.h. With a debug log path set (qorv_set_debug_log_path), a load
 *   names each file it refused and why; its statuses stay the same.
 * - A load takes a shared read lock on the lock file
 *   "<installation directory>/.qorv-lock" before it chooses any file, and
 *   holds it until the whole set (database, whitelist, script map) is read,
 *   waiting while a writer holds the write lock. A signal whose handler
 *   interrupts that wait (installed without SA_RESTART) ends the load with a
 *   failed lock status. Without a lock file only the forms that need no lock
 *   (the compiled database and mapped dumps) are loaded.
 * - The lock is a POSIX record lock, and such locks belong to the process and
 *   the file, not to a descriptor: closing any descriptor of the lock file in
 *   the process drops every lock the process holds on it. The loader opens
 *   the lock file once per load and never opens it again while it holds the
 *   lock (a database, dump or whitelist path naming the lock file itself is
 *   refused). An embedding program must not open and close the lock file in
 *   another thread during a load, and a writer in the same process as a
 *   loader loses its write lock the same way.
 * - Every file the loader reads (databases, dumps, whitelist, script map and
 *   rule files, and the lock file) is opened without blocking and used only
 *   when it is a regular file: a FIFO, device or directory at one of those
 *   paths counts as a missing file. Each kind has a size maximum (see
 *   BRP_DUMP_MAX_FILE_SIZE, QORV_PD_DATABASE_MAX_SIZE, QORV_WHITELIST_MAX_SIZE,
 *   QORV_SCRIPT_RULE_FILE_MAX_SIZE, QORV_SCRIPT_MAP_MAX_SIZE); a larger file
 *   is refused before it is read.
 *
 * What a writer of an installation directory in use must do:
 * - Take the write lock (fcntl F_SETLKW, F_WRLCK, whole file) on the lock
 *   file for the whole replacement, so that a load sees the old set or the
 *   new set, never a mixture.
 * - Replace a file by writing the new one beside it (same directory,
 *   temporary name, fsync) and renaming it into place. A plain dump
 *   (".rules", ".srule", "autorules.slist") or the whitelist may instead be
 *   rewritten in place under the write lock: they are read whole, under the
 *   lock, and never kept open.
 * - Never rewrite or truncate in place a file that may be mapped: a mapped
 *   dump (".rulesdump", ".sruledump", "autorules.slistdump") or the compiled
 *   database (".rules.v2"). A private mapping shows the file's later writes
 *   on every page it has not copied, and a shortened file kills its readers
 *   (SIGBUS). brp_create_mmap_dump replaces its target by rename.
 * - Give each new mapped dump its own address (brp_create_mmap_dump does):
 *   a process that reloads holds the old and the new set at once.
 * - Script rule files are opened on first use, after the load and without
 *   the lock: write a changed rule file under a new name, point the new
 *   script map at it, and keep the old file until the processes have
 *   reloaded; a rule file replaced under its name may be seen beside the
 *   old script map.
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
    void *rules_region;                 /* restored rule-record region, or null */
    brp_release_fn rules_region_free;   /* free, or the mapped-dump release */
    qorv_global_data empty_global_data; /* root while the compiled database is used */
} qorv_loaded_db_t;

extern qorv_loaded_db_t qorv_loaded_db;

/* Load statuses of qorv_make_global_copy. */
#define QORV_LOAD_OK 0
#define QORV_LOAD_NO_LOCK_FILE 1 /* dump_path given, lock file not opened */
#define QORV_LOAD_NO_DATABASE 2  /* nothing usable, lock failed, or restore failed */
#define QORV_LOAD_EMPTY_ROOT 3   /* pointer number 0 of the dump is null */
#define QORV_LOAD_LOCK_FAILED 4  /* dump_path given, lock request failed */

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

/* Results of qorv_reload_if_changed. */
#define QORV_RELOAD_UNCHANGED 0 /* nothing changed; nothing done */
#define QORV_RELOAD_DONE 1      /* a new set was loaded and is in use; the old one released */
#define QORV_RELOAD_FAILED 2    /* change seen, new set failed; the old set stays in use */

/*
 * Loads the databases again when a file that the set in use was loaded from
 * has changed (device, inode, size or modification time) or the files that
 * `args` selects differ from it: the database files of both locations (the
 * compiled database, the plain and mapped dumps) or the explicit dump, the
 * whitelist, and the script map. Meant for the start of each
 * request. With nothing loaded it loads.
 * When nothing changed it costs one stat per watched file and does nothing
 * else: the files of the database form in use (the rules dumps are not
 * watched while the compiled database is used), the whitelist, and the
 * script map in use (at most eight; bench/loader_bench.cpp). Otherwise it
 * loads the new set completely while the old one stays loaded, then
 * switches to it and releases the old one; a mapped dump that the old set
 * uses and that did not change is taken over, not mapped twice. The script-rule cache is emptied and the current
 * script's whitelist entry looked up again in the new whitelist. If the new
 * set fails, the old set stays in use exactly as it was, and the same files
 * are not tried again until one of them changes again (a lock wait cut
 * short by a signal is tried again at the next call).
 * `load_status`, when not null, receives the qorv_make_global_copy status of
 * an attempt (it is left alone when nothing was attempted). Returns a
 * QORV_RELOAD_ result. Prints nothing; like a load, it must not run while a
 * check runs.
 */
int qorv_reload_if_changed(const qorv_global_copy_args *args, int *load_status);

/* Forms of a loaded database, as qorv_loaded_form reports them. */
#define QORV_FORM_NONE 0     /* nothing loaded */
#define QORV_FORM_MAPPED 1   /* a mapped dump, mapped at its fixed address */
#define QORV_FORM_COPY 2     /* a relocated copy read from a plain dump */
#define QORV_FORM_COMPILED 3 /* the compiled pattern database, mapped */

/* Databases that qorv_loaded_form reports on. */
#define QORV_PART_RULES 0      /* the rules database */
#define QORV_PART_SCRIPT_MAP 1 /* the script map of the script rules */

/*
 * Which form of database `part` is in use, and from which file. Returns a
 * QORV_FORM_ value (QORV_FORM_NONE for an unknown part or nothing loaded)
 * and, when `path` is not null, points *path at the file's path ("" when
 * none), valid until the next load or release. Each load also writes one
 * line per database to the debug log set with qorv_set_debug_log_path, with
 * the reason when a mapped dump was passed over, and a line for a compiled
 * database that was found but refused. (Script rule files report
 * their form in the same log when first opened.)
 */
int qorv_loaded_form(int part, const char **path);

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
