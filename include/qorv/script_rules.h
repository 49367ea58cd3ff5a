/*
 * Script rules: rules attached to single PHP scripts (and, under the key
 * "*", to every script), kept in rule files under the installation
 * directory's "velmora.compiled.rules/". A script map names, per script
 * path, the base name of its rule file; rule files are opened on first use
 * and cached until qorv_reset_script_rules().
 *
 * Caveats:
 * - Process-wide state, not guarded: lookups change the cache and the quick
 *   slots, so they must come from one thread at a time.
 * - The quick slots compare the caller's raw script name by pointer: while
 *   the same pointer is passed, the same result is returned without any
 *   string work, even if the text behind it changed. A caller that reuses
 *   the memory of its name for another script must reset the cache first.
 * - Rules returned (and verdicts pointing into them) are valid until the
 *   next qorv_reset_script_rules().
 * - The first use of a key allocates (its cache entry, and the rule file's
 *   record and region); every later use allocates nothing.
 */
#ifndef QORV_SCRIPT_RULES_H
#define QORV_SCRIPT_RULES_H

#include <stdint.h>

#include "qorv/dump.h"
#include "qorv/rules_layout.h"
#include "qorv/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Directory of the script map and rule files, below the installation directory. */
#define QORV_SCRIPT_RULES_DIR "velmora.compiled.rules/"

/*
 * Largest script rule file (64 MiB) and script map (256 MiB), in either dump
 * form, that is read; a larger file is refused before anything is read or
 * allocated, like a missing one.
 */
#define QORV_SCRIPT_RULE_FILE_MAX_SIZE ((uint64_t)64 << 20)
#define QORV_SCRIPT_MAP_MAX_SIZE ((uint64_t)256 << 20)

/* One opened rule file, owned by the cache. */
typedef struct qorv_script_rule_file {
    qorv_rule *first_rule;  /* first rule of the file's chain */
    void *region;           /* the restored region */
    brp_release_fn release; /* releases `region` */
} qorv_script_rule_file;

/* The cache's mark of a key without a usable rule file. */
#define QORV_SCRIPT_RULES_MISSING ((uintptr_t)-1)

/* Process-wide state of the script rules (one instance, zero at start). */
typedef struct qorv_script_rules_t {
    void *map_region;           /* restored region of the script map, or null */
    brp_release_fn map_release; /* releases map_region */
    map_ptr_t *map;             /* script path (or "*") to rule file base name, or null */
    map_ptr_t cache;            /* key to a qorv_script_rule_file *, or the missing mark */
    uintptr_t script_result;    /* quick slot for script keys: last result */
    const char *script_raw;     /* ... and the raw name it holds for */
    uintptr_t any_result;       /* quick slot for "*" */
    const char *any_raw;
} qorv_script_rules_t;

extern qorv_script_rules_t qorv_script_rules;

/*
 * Loads the script map: "autorules.slistdump" mapped, else (when no map was
 * loaded before) "autorules.slist" restored. Failure is silent and leaves no
 * map (or the earlier one). Called by the database loader after each load.
 */
void qorv_load_script_rules(void);

/*
 * Releases the script map (not the cache) and clears map_region,
 * map_release and map. Called by the database release.
 */
void qorv_free_script_rules_map(void);

/*
 * Returns the rule file of `key` (a script path or "*"), or null when it has
 * none; `raw` is the caller's raw script name, compared by pointer for the
 * quick slot. Null for a null `raw` or with no script map. The first use of
 * a key opens its file (mapped form, then relocatable) and caches the
 * outcome, a missing file included.
 * Costs a pointer comparison while `raw` repeats, one map lookup for a known
 * key; allocates only on the first use of a key.
 */
qorv_script_rule_file *qorv_get_script_rules(const char *key, const char *raw);

/*
 * Tries the current script's own rules, then those for every script ("*"),
 * each timed, with the common recognizer. Returns the first matching rule,
 * or null (also when no script is current). `func_name` may be null.
 * Costs one rule match per script rule tried; allocates only on a key's
 * first use.
 */
const qorv_rule *qorv_script_default_recognizer(const char *func_name, char *flow,
                                                uint64_t flow_len);

/*
 * Empties the cache: releases every rule file and its record, deinitialises
 * the cache map and clears both quick slots. The script map stays.
 */
void qorv_reset_script_rules(void);

#ifdef __cplusplus
}
#endif

#endif
