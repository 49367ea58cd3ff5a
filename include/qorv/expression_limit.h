/*
 * Expression match limit: every precompiled expression of the databases runs
 * under an explicit limit of matching steps, so that no expression (a rule
 * built with allow_slow, or a database from another compiler) can stall a
 * worker. A run stopped by the limit, or by the stack bound, counts as no
 * match and is reported once per request and expression: a debug log line,
 * the counter below, and an entry that the embedding module takes with
 * qorv_next_stopped_rule (the PHP extension logs it as a "rule_stopped"
 * alert).
 *
 * Caveats: process-wide state, not guarded, like every check.
 */
#ifndef QORV_EXPRESSION_LIMIT_H
#define QORV_EXPRESSION_LIMIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The limit in matching steps (the pattern library's match limit) unless
 * set: 2.5 times the step budget that the rules build tool allows an
 * expression on its hardest inputs. */
#define QORV_EXPRESSION_MATCH_LIMIT_DEFAULT 5000000UL

/* Sets the match limit of every later run (0 restores the default). A
 * smaller limit stored with an expression still applies. */
void qorv_set_expression_match_limit(unsigned long limit);
unsigned long qorv_get_expression_match_limit(void);

/* Runs stopped by the match limit or the stack bound in this process. */
uint64_t qorv_expression_runs_stopped(void);

/* Starts a request: stopped expressions are reported again. */
void qorv_stopped_runs_new_request(void);

/*
 * Takes the next stopped expression of this request not yet taken: 1 with
 * the id of the rule it belongs to in *rule_id (0 when it is no rule's, as a
 * parameter pattern or a confirmation of the compiled form) and what it is in
 * *what ("rule expression", "confirmation", ...); 0 when none is left. At
 * most 32 are kept per request; more are counted, not kept.
 */
int qorv_next_stopped_rule(uint64_t *rule_id, const char **what);

#ifdef __cplusplus
}
#endif

#endif
