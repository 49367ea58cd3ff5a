/*
 * The verdict record and the steps that fill it, shared by the chain checks
 * and the compiled pattern scan: qorv_fill_verdict() from a matched rule,
 * then qorv_finish_verdict() once the check is over.
 *
 * Caveats: qorv_finish_verdict() reads the thread's RCE logger mode; the
 * steps touch only the caller's record otherwise.
 */
#ifndef QORV_VERDICT_H
#define QORV_VERDICT_H

#include <stdint.h>

#include "qorv/rce_logger.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which recognizer decided a verdict (the verdict's `recognizer`). */
typedef enum qorv_recognizer_code {
    QORV_RECOGNIZER_NONE = 0,    /* nothing detected, log-all mode off */
    QORV_RECOGNIZER_LOG = 2,     /* nothing detected, log-all mode on */
    QORV_RECOGNIZER_COMMON = 4,  /* a rule matched */
    QORV_RECOGNIZER_INTERNAL = 5 /* chain id above 119999, or RCE logger mode */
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
 * exclusion-or-danger bit). action is 1 for QORV_RULE_ACTION_ONE or an id in
 * 80000..119999, then 2 when escalate is set and action_mode is not
 * QORV_RULE_ACTION_NO_ESCALATE (qorv/rules_layout.h).
 * Sets result 1, recognizer 4 and "Common recognizer". Constant time;
 * never allocates.
 */
void qorv_fill_verdict(qorv_check_result *res, uint64_t id, uint64_t rule_info, int32_t action_mode,
                       int escalate);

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
