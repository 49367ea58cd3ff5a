/*
 * Chain checks and the verdict record.
 *
 * A chain check turns one call of a PHP function (its name, its id and the
 * flow of call codes, newest first) into a verdict by walking the recognizer
 * groups of the loaded rules database; the request-start check does the same
 * for the start of a request. Every check clears the caller's verdict first
 * and fills it by the same two steps, qorv_fill_verdict() and
 * qorv_finish_verdict(), which the compiled pattern scan uses as well.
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

#include "qorv/rce_logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which recognizer decided a verdict (the verdict's `recognizer`). */
typedef enum qorv_recognizer_code {
  QORV_RECOGNIZER_NONE = 0,     /* nothing detected, log-all mode off */
  QORV_RECOGNIZER_LOG = 2,      /* nothing detected, log-all mode on */
  QORV_RECOGNIZER_COMMON = 4,   /* a rule matched */
  QORV_RECOGNIZER_INTERNAL = 5  /* chain id above 119999, or RCE logger mode */
} qorv_recognizer_code;

/* The verdict of one check; owned by the caller, cleared by every check. */
typedef struct qorv_check_result {
  int32_t result;      /* 1: detected (or log entry); 0: nothing */
  int32_t recognizer;  /* a qorv_recognizer_code; 0 when result is 0 */
  int32_t chain_id;    /* low 32 bits of the matched rule's id, or 0 */
  int32_t reserved;    /* always 0 when a check returns */
  uint64_t rule_info;  /* the matched rule's info, passed on uninterpreted */
  const char *message; /* static recognizer name, or null */
  int32_t action;      /* 0, 1 or 2, from the matched rule */
} qorv_check_result;

/* Chain ids that the verdict steps treat specially. */
#define QORV_CHAIN_ACTION1_FIRST 80000u
#define QORV_CHAIN_ACTION1_LAST 119999u
#define QORV_CHAIN_INTERNAL_ABOVE 119999
#define QORV_CHAIN_NO_ACTION 127510

/* Bit of a rule's flags that makes it a request-start rule. */
#define QORV_RULE_FLAG_RINIT 8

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
void qorv_check_chain(void *ctx, qorv_check_result *res, int log_all,
                      const char *func_name, char *flow, uint64_t flow_len,
                      int32_t level, int32_t func_id);

/*
 * Checks the start of a request for `script_path`: the compiled pattern
 * database decides alone when one is mapped; otherwise the request-start
 * rules of the loaded rules database are tried. The verdict is left in *res.
 * Costs one walk of the request-start rules with at most one real-path
 * resolution each; allocates nothing; takes no lock.
 */
void qorv_check_chain_rinit(qorv_check_result *res, int log_all, int32_t level,
                            int32_t func_id, const char *script_path);

/*
 * Tells whether the action `wanted` may be taken on `res`: 0 for a verdict of
 * the internal recognizer or of chain id 127510, else `wanted`. Reads only
 * those two fields. Constant time.
 */
int qorv_result_action(const qorv_check_result *res, int wanted);

/*
 * Fills *res from a matched rule: `id` (its low 32 bits become chain_id),
 * `rule_info`, its `action_mode` and `escalate` (non-zero when the rule asks
 * for action 2: a rule record of type 2, or a compiled rule with the
 * exclusion-or-danger bit). action is 1 for action_mode 1 or an id in
 * 80000..119999, then 2 when escalate is set and action_mode is not 4.
 * Sets result 1, recognizer 4 and "Common recognizer". Constant time;
 * never allocates.
 */
void qorv_fill_verdict(qorv_check_result *res, uint64_t id, uint64_t rule_info,
                       int32_t action_mode, int escalate);

/*
 * Finishes *res after a check: a chain id above 119999, or a detection while
 * the thread's RCE logger mode is 1, becomes a verdict of the internal
 * recognizer; with `log_all` non-zero an empty verdict becomes a log entry
 * (result 1, recognizer 2, "Log recognizer"). Constant time; never
 * allocates.
 */
void qorv_finish_verdict(qorv_check_result *res, int log_all);

#ifdef __cplusplus
}
#endif

#endif
