/*
 * Checks of a call against the compiled pattern database: multi-pattern
 * scans over the flow, the call's parameters and the script name, hits
 * confirmed by anchored regular expressions, built-in tests, suppression
 * records, and the first rule whose condition bits are all present.
 *
 * Caveats:
 * - A compiled pattern database must be mapped (qorv_pd_database_init) for
 *   qorv_pd_database_check; `entry` must come from its function enumeration.
 * - The scans share the database's one scratch space and read the
 *   process-wide request state (call parameters, current script, whitelist)
 *   unguarded: one check at a time per process.
 * - A returned rule and a verdict's rule_info point into the mapping: valid
 *   until the database is released.
 * - Nothing here allocates; the condition set lives on the stack
 *   (at most QORV_PD_MAX_COND_WORDS words).
 */
#ifndef QORV_PD_SCAN_H
#define QORV_PD_SCAN_H

#include <stdint.h>

#include "qorv/verdict.h"
#include "qorv/pd_database.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a scan's hit handler works on. */
typedef struct qorv_pd_scan_ctx {
    uint64_t *bits;   /* condition set of the running match */
    const char *data; /* the bytes being scanned */
    uint64_t length;  /* their length */
} qorv_pd_scan_ctx;

/*
 * Hit handlers in the scanning runtime's callback form; `ctx` is a
 * qorv_pd_scan_ctx. A hit counts when its id is below first_confirm_id, or
 * when the id's confirmation record lies inside the file and its expression
 * matches at the start of the scanned bytes. A hit that does not count
 * changes nothing and returns 0.
 * - match_set_index: sets the id's bit (or the confirmation's bit); returns 0.
 * - match_set_index_exclude_list_args: sets bit 7 and clears bit 8; returns -3.
 * - match_set_index_exclude_list_script: clears bit 9; returns 0.
 * - match_set_index_domain_blak_list_args: sets bit 10; returns -3.
 * A bit outside the condition set is never written. Cost: constant, plus one
 * anchored expression run for an id that needs confirmation; never allocates.
 */
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                    unsigned int flags, void *ctx);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void *ctx);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                        unsigned long long to, unsigned int flags, void *ctx);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                          unsigned long long to, unsigned int flags, void *ctx);

/*
 * Runs the scans and tests that `entry`'s flags ask for over `subject` (the
 * flow; the low 32 bits of subject_len are scanned), the call parameters and
 * the current script name, applies the suppression records and returns the
 * first of the entry's rules that qualifies (group, level, mask, whitelist),
 * or null. When null is returned and `out` is given, *out receives condition
 * word 0. Cost: one pass of each enabled scanning database over its input,
 * a linear walk of suppressions and rules; never allocates, never locks; the
 * danger mark test may touch the disk.
 */
const qorv_pd_rule *match_rules(const qorv_pd_func *entry, const char *subject,
                                uint64_t subject_len, int32_t level, int32_t func_id,
                                uint64_t *out);

/*
 * Checks one call of `entry`'s function with `flow` and leaves the verdict in
 * *res (cleared first): the first qualifying rule, else the script rules when
 * condition bit 1 survived, then the finishing step (internal recognizer,
 * log-all). Upper-cases the newest flow code of the queue buffer when the
 * rule tests parameters. A script rule that matches may upper-case the first
 * byte of `flow`, as in qorv_check_chain: the bytes must be writable memory.
 * With no database mapped the verdict stays empty (or a log entry).
 * Cost: one match_rules plus at most one script-rules lookup; allocates
 * nothing but the script-rule cache's first load of a rule file.
 */
void qorv_pd_database_check(qorv_check_result *res, const qorv_pd_func *entry, const char *flow,
                            uint64_t flow_len, int log_all, int32_t level, int32_t func_id);

/*
 * Request-start check: returns 0, touching nothing, when no compiled pattern
 * database is mapped; otherwise 1, having filled *res (not cleared first)
 * when a rule of the request-start entry matched `text`. Does not finish the
 * verdict. Cost: one match_rules; never allocates.
 */
int qorv_pd_database_check_rinit(qorv_check_result *res, int32_t level, int32_t func_id,
                                 const char *text, uint64_t text_len);

#ifdef __cplusplus
}
#endif

#endif
