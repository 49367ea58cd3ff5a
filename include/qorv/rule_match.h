/*
 * The common recognizer: decides whether one rule record matches the call
 * under examination (its flow, its function name, the call-parameter slots,
 * the current script and files on disk).
 *
 * Caveats:
 * - Reads process-wide request state (parameter slots, current script,
 *   whitelist, malware directory, exclude list, loaded root) without locks;
 *   the caller keeps it stable during the check: one check at a time.
 * - `rule` must lie in a loaded database or script rule file whose patterns
 *   are ready to run.
 */
#ifndef QORV_RULE_MATCH_H
#define QORV_RULE_MATCH_H

#include <stdint.h>

#include "qorv/rules_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tries `rule` on the call: whitelist, flow test (anchored pattern, literal
 * prefix or first code), then by rule type the function, parameter,
 * script-name, danger-mark, exclusion, target and false-positive tests.
 * Returns 1 on a match, 0 otherwise. `func_name` may be null (names no
 * function). A plain chain rule that reaches its marking step upper-cases
 * flow[0] in place, whether or not it then matches.
 * Costs a few pattern runs and string tests, then, for rules that ask for
 * them, one real-path resolution or mark lookup per parameter (at most ten);
 * never allocates or locks.
 */
int qorv_default_recognizer_rule_match(const qorv_rule *rule, char *flow, uint64_t flow_len,
                                       const char *func_name);

#ifdef __cplusplus
}
#endif

#endif
