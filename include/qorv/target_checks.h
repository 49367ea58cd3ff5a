/*
 * Tests of a call's surroundings that the recognizers combine with the flow
 * test: target paths, the exclude list, the mail heuristic, parameter
 * filters, the script-name test and the false-positive lists.
 *
 * Caveats:
 * - All read the call-parameter slots (only the first ten parameters), the
 *   current script and the loaded root without locks; the caller keeps them
 *   stable during a check.
 * - Relative paths are resolved against the directory of the current script.
 * - They allocate nothing: paths are worked on in 4096-byte stack buffers.
 */
#ifndef QORV_TARGET_CHECKS_H
#define QORV_TARGET_CHECKS_H

#include "qorv/rev_ordered_set.h"
#include "qorv/rules_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when `path`, resolved to its real path against the current script's
 * directory (or taken unchanged when that fails), or the directory holding
 * it, ends with an entry of `set`; 0 otherwise or when either is null.
 * Costs one realpath and two suffix searches; never allocates.
 */
int qorv_target_detection_by_map_reverse(const char *path, const qorv_rev_ordered_set *set);

/*
 * 1 when some call parameter longer than 4 bytes is a target path of the
 * loaded database; 0 otherwise or when no rule-record database is loaded.
 * Costs one target test per parameter (at most ten); never allocates.
 */
int qorv_target_fpa_postivie_detection_by_map_reverse(void);

/*
 * 1 when the real path of some non-empty call parameter (or the parameter
 * itself when it has none) matches the exclude-list pattern; 0 when the
 * exclude list is switched off or not loaded, or nothing matches.
 * Costs one realpath and one pattern run per parameter; never allocates.
 */
int qorv_check_exclude_list(void);

/*
 * 1 when the call sends mail ("mail") or connects to a mail port (25, 587,
 * 465) through "fsockopen", "pfsockopen", "stream_socket_client" or
 * "socket_connect"; 0 otherwise or for a null name. Reads at most 255 bytes
 * of one parameter; never allocates or touches the disk.
 */
int qorv_check_mail_heuristic(const char *func_name);

/*
 * 1 when call parameter `index` passes `matcher` (begins with its literal, or
 * matches its pattern unanchored), or when the matcher tests nothing; 0 when
 * the parameter does not exist or fails. Costs at most one pattern run;
 * never allocates.
 */
int qorv_precheck_param_fop(const qorv_text_matcher *matcher, int index);

/*
 * 1 when the current script's name passes the rule's script-name test (ends
 * with its text, or matches its pattern unanchored) or the rule has none;
 * else 0. Costs at most one pattern run; never allocates.
 */
int qorv_precheck_script_ext(const qorv_rule *rule);

/*
 * 1 when `flow` (flow_len bytes) is a false positive for the current script
 * by `list`: an entry of the script's own chain matches at the start of the
 * flow, or is an "A" entry and the flow is empty. Only when the script has no
 * chain and `use_wildcard` is non-zero, the chain of "***" is tried (its "A"
 * entries never apply). 0 otherwise or for a null list.
 * Costs one suffix search and one anchored pattern run per entry tried;
 * never allocates.
 */
int qorv_check_fp_inner(const char *flow, int flow_len, int use_wildcard, const qorv_fp_list *list);

/*
 * qorv_check_fp_inner with the loaded database's own list; 0 when none is
 * loaded. Costs as qorv_check_fp_inner; never allocates.
 */
int qorv_check_fp(const char *flow, int flow_len, int use_wildcard);

#ifdef __cplusplus
}
#endif

#endif
