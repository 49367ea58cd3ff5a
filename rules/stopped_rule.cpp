// The rule of an expression stopped by the match limit, for its report.
#include "qorv/expression_limit.h"
#include "qorv/rules_layout.h"
#include "rules/expression_run.h"
#include "shared-storage/in_place.h"

namespace {

// The rule of the loaded rule records whose expression `re` is; 0 for none.
// A walk over every rule: it runs only for a report, at most 32 per request.
uint64_t rule_of_expression(const pcre *re)
{
    const qorv_global_data *root = qorv_loaded_root.global_data;
    if (root == nullptr || re == nullptr)
        return 0;
    for (const qorv_rule *r = QORV_GET(root, all_rules); r != nullptr; r = QORV_GET(r, next))
        if (QORV_GET(r, flow.re) == re || QORV_GET(r, script_re) == re ||
            QORV_GET(r, param_match.pat.re) == re || QORV_GET(r, param0_filter.pat.re) == re ||
            QORV_GET(r, param1_filter.pat.re) == re)
            return QORV_GET(r, id);
    return 0;
}

} // namespace

extern "C" int qorv_next_stopped_rule(uint64_t *rule_id, const char **what)
{
    const pcre *re = nullptr;
    const char *w = nullptr;
    if (!qorv::take_stopped_run(&re, &w))
        return 0;
    if (rule_id != nullptr)
        *rule_id = rule_of_expression(re);
    if (what != nullptr)
        *what = w;
    return 1;
}
