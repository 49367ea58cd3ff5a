// The common recognizer's rule match.

#include "qorv/rule_match.h"

#include <pcre.h>

#include <cctype>
#include <cstring>

#include "core/match_util.h"
#include "core/rule_walk.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/func_params.h"
#include "qorv/target_checks.h"
#include "qorv/whitelist.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

// Whether the flow passes the rule's flow test: an anchored pattern, a
// literal prefix or a first code. Costs at most one pattern run.
bool flow_passes(const qorv_rule *rule, const char *flow, uint64_t flow_len)
{
    switch (QORV_GET(rule, flow_kind)) {
    case QORV_FLOW_PATTERN:
        return pattern_matches(QORV_GET(rule, flow.re), QORV_GET(rule, flow.re_extra), flow,
                               subject_len(flow_len), PCRE_ANCHORED);
    case QORV_FLOW_PREFIX:
        return QORV_GET(rule, prefix) != nullptr && QORV_GET(rule, prefix_len) != 0 &&
               QORV_GET(rule, prefix_len) <= flow_len &&
               std::memcmp(flow, QORV_GET(rule, prefix), QORV_GET(rule, prefix_len)) == 0;
    default:
        return flow_len > 0 && flow[0] == QORV_GET(rule, first_char);
    }
}

// Whether the call's function is one the rule is limited to (or it is not
// limited). Costs one map lookup; writes nothing into the database.
bool function_passes(const qorv_rule *rule, const char *func_name)
{
    if (QORV_GET(rule, funcs_only) == QORV_RULE_FUNCS_ANY)
        return true;
    qorv_name_set_map *funcs = QORV_GET(rule, funcs);
    if (funcs == nullptr || func_name == nullptr)
        return false;
    return map_get_(QORV_AT(funcs, table), func_name) != nullptr;
}

// Whether some non-empty parameter names a file marked as dangerous.
// Costs one mark lookup per parameter (hash, fstatat, maybe readlink).
bool danger_scan()
{
    const char *script = qorv_cur_php_file.fname;
    if (qorv_malware_dir_path == nullptr || script[0] == '\0')
        return false;
    const int n = param_count();
    for (int i = 0; i < n; ++i) {
        if (qorv_func_param_slots.lens[i] > 0 &&
            qorv_check_if_file_marked_as_danger(QORV_FUNC_PARAM_VALUE(i), script,
                                                qorv_malware_dir_fd) == 1)
            return true;
    }
    return false;
}

// Whether some parameter longer than 4 bytes ends with an entry of the
// rule's param_paths (or the rule asks for none). At most ten suffix searches.
bool path_suffix_passes(const qorv_rule *rule)
{
    if (QORV_GET(rule, param_paths_only) == QORV_RULE_PARAM_PATHS_ANY)
        return true;
    const int n = param_count();
    for (int i = 0; i < n; ++i) {
        const int32_t len = qorv_func_param_slots.lens[i];
        if (len > 4 &&
            qorv_rev_ordered_find_partial(QORV_AT(rule, param_paths), QORV_FUNC_PARAM_VALUE(i),
                                          static_cast<uint32_t>(len)) >= 0)
            return true;
    }
    return false;
}

// Whether some parameter ends with the rule's param_suffix (or it has none).
bool param_suffix_passes(const qorv_rule *rule)
{
    const uint64_t suffix_len = QORV_GET(rule, param_suffix_len);
    if (QORV_GET(rule, param_suffix) == nullptr || suffix_len == 0)
        return true;
    const int n = param_count();
    for (int i = 0; i < n; ++i) {
        const int32_t len = qorv_func_param_slots.lens[i];
        if (len >= 0 && static_cast<uint64_t>(len) >= suffix_len &&
            std::memcmp(QORV_FUNC_PARAM_VALUE(i) + (len - suffix_len), QORV_GET(rule, param_suffix),
                        suffix_len) == 0)
            return true;
    }
    return false;
}

// Whether a parameter passes the rule's param_match: only parameter 0 for a
// rule with target flags, else any. At most ten literal or pattern tests.
bool param_match_passes(const qorv_rule *rule)
{
    const int32_t kind = QORV_GET(rule, param_match.kind);
    if (kind != QORV_MATCH_LITERAL && kind != QORV_MATCH_PATTERN)
        return true;
    const int n = param_count();
    if (n == 0)
        return false;
    const int tried = QORV_GET(rule, flags) > 0 ? 1 : n;
    for (int i = 0; i < tried; ++i) {
        if (qorv_precheck_param_fop(QORV_AT(rule, param_match), i))
            return true;
    }
    return false;
}

// Whether the call opens a file for reading only ("r" or "rb" to fopen...),
// which exempts it from the target tests.
bool read_mode_exempt(const char *func_name)
{
    if (func_name == nullptr || std::strncmp(func_name, "fopen", 5) != 0)
        return false;
    if (qorv_func_param_slots.count <= 1)
        return false;
    const char *mode = QORV_FUNC_PARAM_VALUE(1);
    const int32_t len = qorv_func_param_slots.lens[1];
    return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// Target tests of a rule with flags above 0, by precedence of their bits.
// Costs one real-path resolution per parameter, and one for the script.
bool targets_pass(const qorv_rule *rule, const char *func_name)
{
    const int32_t flags = QORV_GET(rule, flags);
    if (flags & QORV_RULE_FLAG_TARGET_ANY)
        return !qorv_target_fpa_postivie_detection_by_map_reverse();
    if (flags & QORV_RULE_FLAG_TARGET_IN_SCRIPT) {
        if (read_mode_exempt(func_name))
            return false;
        if (qorv_target_fpa_postivie_detection_by_map_reverse()) {
            if (qorv_cur_php_file.fname[0] == '\0')
                return false;
            if (qorv_target_detection_by_map_reverse(qorv_cur_php_file.fname,
                                                     qorv_loaded_root.targets_ptr))
                return false;
        }
        return true;
    }
    if (flags & QORV_RULE_FLAG_TARGET_UNLESS_READ) {
        if (read_mode_exempt(func_name))
            return false;
        return !qorv_target_fpa_postivie_detection_by_map_reverse();
    }
    return false;
}

// Plain chain rule, after the common part.
int plain_rule_match(const qorv_rule *rule, char *flow, uint64_t flow_len, const char *func_name)
{
    if (QORV_GET(rule, mail_heuristic) == QORV_RULE_MAIL)
        return qorv_check_mail_heuristic(func_name) ? 1 : 0;
    if (!qorv_precheck_script_ext(rule))
        return 0;
    if (!param_suffix_passes(rule))
        return 0;
    if (!param_match_passes(rule))
        return 0;
    if (!qorv_precheck_param_fop(QORV_AT(rule, param0_filter), 0) ||
        !qorv_precheck_param_fop(QORV_AT(rule, param1_filter), 1))
        return 0;
    if (!function_passes(rule, func_name))
        return 0;
    if (!path_suffix_passes(rule))
        return 0;
    if (QORV_GET(rule, flags) > 0 && !targets_pass(rule, func_name))
        return 0;
    // Mark the call's code; later rules on this flow see the mark.
    if ((QORV_GET(rule, param_paths_only) != QORV_RULE_PARAM_PATHS_ANY ||
         QORV_GET(rule, mark_mode) != QORV_RULE_MARK_NONE) &&
        flow_len > 0)
        flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
    if (QORV_GET(rule, mark_mode) == QORV_RULE_MARK_AND_MATCH)
        return 1;
    const qorv_fp_list *list = QORV_GET(rule, fp_list.count) > 0
                                   ? QORV_AT(rule, fp_list)
                                   : qorv_loaded_root.default_fp_list_ptr;
    if (list == nullptr)
        return 1;
    return qorv_check_fp_inner(flow, subject_len(flow_len), 0, list) == 0 ? 1 : 0;
}

} // namespace

int match_after_flow(const qorv_rule *rule, char *flow, uint64_t flow_len, const char *func_name)
{
    switch (QORV_GET(rule, rule_type)) {
    case QORV_RULE_TYPE_DANGER_OR_EXCLUSION:
        if (!function_passes(rule, func_name))
            return 0;
        if (!danger_scan() && !qorv_check_exclude_list())
            return 0;
        return path_suffix_passes(rule) ? 1 : 0;
    case QORV_RULE_TYPE_DANGER_FILE:
        if (!function_passes(rule, func_name))
            return 0;
        if (!danger_scan())
            return 0;
        return path_suffix_passes(rule) ? 1 : 0;
    default:
        return plain_rule_match(rule, flow, flow_len, func_name);
    }
}

} // namespace qorv

using namespace qorv;

extern "C" int qorv_default_recognizer_rule_match(const qorv_rule *rule, char *flow,
                                                  uint64_t flow_len, const char *func_name)
{
    if (rule == nullptr)
        return 0;
    if (flow == nullptr)
        flow_len = 0;
    if (QORV_GET(rule, flow_kind) == QORV_FLOW_PATTERN && QORV_GET(rule, flow.re_size) <= 0)
        return 0;
    if (qorv_is_file_white_listed(static_cast<uint32_t>(QORV_GET(rule, id))))
        return 0;
    if (!flow_passes(rule, flow, flow_len))
        return 0;
    return match_after_flow(rule, flow, flow_len, func_name);
}
