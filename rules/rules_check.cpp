// Door check of a rules database root before anything follows its pointers.

#include <cstdint>

#include "qorv/rules_layout.h"
#include "rules/region_check.h"

namespace {

using qorv::region_bounds;

// The root's own lists and maps; the rules through the shared rule checks.
bool database_sound(const region_bounds &b, const qorv_global_data &g) {
    const uint64_t size = b.size();
    uint64_t n = 0;
    for (const qorv_param_pattern *p = g.param_patterns; p != nullptr; p = p->next, ++n) {
        if (n > size / sizeof *p || !b.holds(p, sizeof *p)) return false;
        if (p->re_size > 0 && !b.expression(p->re, p->re_size, p->re_extra)) return false;
    }
    if (!b.map(g.func_dict.table, sizeof(qorv_func_info)) || !b.map(g.domain_black_list.table, 0) ||
        !b.map(g.code_dict.table, MAP_VALUE_TEXT) || !b.map(g.extra_funcs.table, 0))
        return false;
    if (!b.rule_chain(g.all_rules)) return false;
    n = 0;
    for (const qorv_rule_group *gr = g.groups; gr != nullptr; gr = gr->next, ++n) {
        if (n > size / sizeof *gr || !b.holds(gr, sizeof *gr) || !b.text(gr->name)) return false;
        uint64_t k = 0;
        for (const qorv_rule_ref *ref = gr->rules; ref != nullptr; ref = ref->next, ++k) {
            // A group's rule is checked wherever it lies, on all_rules or not.
            if (k > size / sizeof *ref || !b.holds(ref, sizeof *ref) ||
                !b.holds(ref->rule, qorv::rule_read_size) || !b.rule(*ref->rule))
                return false;
        }
    }
    return b.fp_list(g.default_fp_list) && b.set(g.targets);
}

}  // namespace

extern "C" int qorv_rules_check_database(const qorv_global_data *root, const void *base,
                                         uint64_t size) {
    // Foreign-order expressions pass: the byte-order fix converts them after.
    const region_bounds b(base, size, qorv::expression_order::either);
    return b.holds(root, sizeof *root) && database_sound(b, *root) ? 1 : 0;
}
