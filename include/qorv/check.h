/*
 * Chain checks and the verdict record.
 *
 * A chain check turns one call of a PHP function (its name, its id and the
 * flow of call codes, newest first) into a verdict by walking the recognizer
 * groups of the loaded rules database; the request-start check does the same
 * for the start of a request. Every check clears the caller's verdict first
 * and fills it by the two steps of qorv/verdict.h, which the compiled
 * pattern scan uses as well.
 *
 * Caveats:
 * - The checks read process-wide state (loaded database, current script,
 *   call-parameter slots, whitelist, script-rule cache) without locks: one
 *   check at a time per process.
 * - A rules database must be loaded before a chain check is called.
 * - A verdict's rule_info may point into the loaded database or into a
 *   script rule file: valid until the database is released or the
 *   script-rule cache is reset.
 * - The checks allocate nothing, except the script-rule cache on the first
 *   use of a script's rule file and the first check on a thread other than
 *   the one that loaded the database (the query of its stack bounds), and
 *   print nothing.
 * - Every run of a stored expression (rule flows, parameter patterns, the
 *   exclude list, the compiled database's confirmations) is bounded by the
 *   stack the calling thread has left: a run that would need more is
 *   stopped and counts as no match, and a line goes to the library's debug
 *   log (qorv_set_debug_log_path) when one is set. Long flows on small
 *   worker stacks are therefore safe, at the price of a missed match.
 */
#ifndef QORV_CHECK_H
#define QORV_CHECK_H

#include <stdint.h>

#include "qorv/rules_layout.h"
#include "qorv/verdict.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Checks one call against the loaded rules database and, when no database
 * rule matches, against the script rules. `ctx` is ignored. `flow` (flow_len
 * bytes, writable) may get its first byte upper-cased by a rule that marks
 * the call. `func_name` names the called function; `func_id` is its id, 0
 * for none; `level` skips rules whose level is below it. The verdict is left
 * in *res; with `log_all` non-zero an empty verdict becomes a log entry.
 * Costs one linear walk of the walked groups' rules; allocates nothing but
 * the script-rule cache's first load of a rule file; takes no lock.
 */
void qorv_check_chain(void *ctx, qorv_check_result *res, int log_all, const char *func_name,
                      char *flow, uint64_t flow_len, int32_t level, int32_t func_id);

/*
 * Checks the start of a request for `script_path`: the compiled pattern
 * database decides alone when one is mapped; otherwise the request-start
 * rules of the loaded rules database are tried. The verdict is left in *res.
 * Costs one walk of the request-start rules with at most one real-path
 * resolution each; allocates nothing; takes no lock.
 */
void qorv_check_chain_rinit(qorv_check_result *res, int log_all, int32_t level, int32_t func_id,
                            const char *script_path);

#ifdef __cplusplus
}
#endif

#endif
