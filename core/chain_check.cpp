// Chain checks: the walk of the recognizer groups.

#include "qorv/check.h"

#include <cstring>

#include "qorv/counters.h"
#include "qorv/pd_scan.h"
#include "qorv/rule_match.h"
#include "qorv/rules_layout.h"
#include "qorv/script_rules.h"
#include "qorv/target_checks.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

// Walks the groups of `root` that serve `func_id` (or every call) and tries
// each rule of the wanted kind whose level admits `level`, timing it, until
// `try_rule` accepts one. Returns that rule, or null. Skipped rules are not
// timed. Costs one pass over the walked groups; never allocates.
template <typename Try>
const qorv_rule *walk_rules(const qorv_global_data *root, int32_t level, int32_t func_id,
                            bool request_start, Try try_rule)
{
    if (root == nullptr)
        return nullptr;
    for (const qorv_rule_group *group = QORV_GET(root, groups); group != nullptr;
         group = QORV_GET(group, next)) {
        const bool serves =
            (func_id != 0 && QORV_GET(group, func_id) == static_cast<uint32_t>(func_id)) ||
            QORV_GET(group, is_group) != 0;
        if (!serves)
            continue;
        for (const qorv_rule_ref *ref = QORV_GET(group, rules); ref != nullptr;
             ref = QORV_GET(ref, next)) {
            const qorv_rule *rule = QORV_GET(ref, rule);
            if (rule == nullptr || level > QORV_GET(rule, level))
                continue;
            if (((QORV_GET(rule, flags) & QORV_RULE_FLAG_RINIT) != 0) != request_start)
                continue;
            uint64_t start = 0;
            qorv_counter_saver_savetimer(&start);
            const bool matched = try_rule(rule);
            qorv_counter_saver_add_rule(static_cast<uint32_t>(QORV_GET(rule, id)), start);
            if (matched)
                return rule;
        }
    }
    return nullptr;
}

// Request-start test of one rule: script-name test, the requested script is
// no target, and no false-positive entry exempts the request.
bool rinit_rule_matches(const qorv_rule *rule, const char *script_path)
{
    if (!qorv_precheck_script_ext(rule))
        return false;
    if (qorv_target_detection_by_map_reverse(script_path, qorv_loaded_root.targets_ptr))
        return false;
    if (QORV_GET(rule, mark_mode) == QORV_RULE_MARK_AND_MATCH)
        return true;
    const qorv_fp_list *list = QORV_GET(rule, fp_list.count) > 0
                                   ? QORV_AT(rule, fp_list)
                                   : qorv_loaded_root.default_fp_list_ptr;
    if (list == nullptr)
        return true;
    return qorv_check_fp_inner("", 0, 0, list) == 0;
}

void fill_from_rule(qorv_check_result *res, const qorv_rule *rule)
{
    qorv_fill_verdict(res, QORV_GET(rule, id), QORV_GET(rule, info), QORV_GET(rule, action_mode),
                      QORV_GET(rule, rule_type) == QORV_RULE_TYPE_DANGER_OR_EXCLUSION);
}

} // namespace
} // namespace qorv

using namespace qorv;

extern "C" void qorv_check_chain(void *ctx, qorv_check_result *res, int log_all,
                                 const char *func_name, char *flow, uint64_t flow_len,
                                 int32_t level, int32_t func_id)
{
    (void)ctx;
    std::memset(res, 0, sizeof *res);
    const qorv_rule *rule =
        walk_rules(qorv_loaded_root.global_data, level, func_id, false, [&](const qorv_rule *r) {
            return qorv_default_recognizer_rule_match(r, flow, flow_len, func_name) != 0;
        });
    if (rule == nullptr)
        rule = qorv_script_default_recognizer(func_name, flow, flow_len);
    if (rule != nullptr)
        fill_from_rule(res, rule);
    qorv_finish_verdict(res, log_all);
}

extern "C" void qorv_check_chain_rinit(qorv_check_result *res, int log_all, int32_t level,
                                       int32_t func_id, const char *script_path)
{
    std::memset(res, 0, sizeof *res);
    if (qorv_pd_database_check_rinit(res, level, func_id, "", 0) == 0) {
        const qorv_rule *rule =
            walk_rules(qorv_loaded_root.global_data, level, func_id, true,
                       [&](const qorv_rule *r) { return rinit_rule_matches(r, script_path); });
        if (rule != nullptr)
            fill_from_rule(res, rule);
    }
    qorv_finish_verdict(res, log_all);
}
