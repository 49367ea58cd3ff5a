// Door check of a rules database root before anything follows its pointers.

#include <cstdint>

#include "rules/rules_check.h"

#include "qorv/rules_layout.h"
#include "rules/region_check.h"

namespace {

using qorv::checked_rules;
using qorv::region_bounds;

// The root's own lists and maps; the rules through the shared rule checks,
// each rule once: a group's reference to a rule already checked (on
// all_rules or from another group) checks only that the reference holds a
// checked rule's address.
bool database_sound(const region_bounds &b, const qorv_global_data *g)
{
    checked_rules checked(b.base(), b.size());
    const uint64_t size = b.size();
    uint64_t n = 0;
    for (const qorv_param_pattern *p = QORV_GET(g, param_patterns); p != nullptr;
         p = QORV_GET(p, next), ++n) {
        if (n > size / sizeof *p || !b.holds(p, sizeof *p))
            return false;
        const int32_t re_size = QORV_GET(p, re_size);
        if (re_size > 0 && !b.expression(QORV_GET(p, re), re_size, QORV_GET(p, re_extra)))
            return false;
    }
    if (!b.map(QORV_AT(g, func_dict.table), sizeof(qorv_func_info)) ||
        !b.map(QORV_AT(g, domain_black_list.table), 0) ||
        !b.map(QORV_AT(g, code_dict.table), MAP_VALUE_TEXT) ||
        !b.map(QORV_AT(g, extra_funcs.table), 0))
        return false;
    if (!b.rule_chain(QORV_GET(g, all_rules), &checked))
        return false;
    n = 0;
    for (const qorv_rule_group *gr = QORV_GET(g, groups); gr != nullptr;
         gr = QORV_GET(gr, next), ++n) {
        if (n > size / sizeof *gr || !b.holds(gr, sizeof *gr) || !b.text(QORV_GET(gr, name)))
            return false;
        uint64_t k = 0;
        for (const qorv_rule_ref *ref = QORV_GET(gr, rules); ref != nullptr;
             ref = QORV_GET(ref, next), ++k) {
            // A group's rule is checked wherever it lies, on all_rules or not.
            if (k > size / sizeof *ref || !b.holds(ref, sizeof *ref))
                return false;
            if (!b.rule_ref(QORV_GET(ref, rule), checked))
                return false;
        }
    }
    return b.fp_list(QORV_AT(g, default_fp_list)) && b.set(QORV_AT(g, targets));
}

} // namespace

bool qorv::rules_database_sound(const qorv_global_data *root, const void *base, uint64_t size,
                                bool *needs_byte_order_fix)
{
    // Foreign-order expressions pass: the byte-order fix converts them after.
    region_bounds b(base, size, qorv::expression_order::either);
    bool converts = false;
    b.note_conversions(&converts);
    const bool sound = b.holds(root, sizeof *root) && database_sound(b, root);
    if (needs_byte_order_fix != nullptr)
        *needs_byte_order_fix = converts;
    return sound;
}

extern "C" int qorv_rules_check_database(const qorv_global_data *root, const void *base,
                                         uint64_t size)
{
    return qorv::rules_database_sound(root, base, size, nullptr) ? 1 : 0;
}
