// The loaded root and the load-time byte-order fix of a rules database.

#include "qorv/rules_layout.h"

#include <pcre.h>

#include <cstring>

#include "rules/region_check.h"
#include "rules/walk_index.h"
#include "shared-storage/in_place.h"

extern "C" {
qorv_loaded_root_t qorv_loaded_root;
}

namespace {

// Converts one slot; the conversion result is deliberately ignored. An
// expression already in host order with no tables pointer is left alone: the
// conversion would only store the same null pointer again, and that store
// would copy the page of a mapped dump in every process that loads it.
inline void fix_slot(pcre *re, pcre_extra *extra)
{
    if (qorv::in_place::load<uint32_t>(re, 0) == qorv::pcre_magic_host &&
        qorv::in_place::load<const void *>(re, qorv::pcre_tables_at) == nullptr)
        return;
    (void)pcre_pattern_to_host_byte_order(re, extra, nullptr);
}

inline void fix_pattern(const qorv_pattern *p)
{
    if (QORV_GET(p, re_size) > 0)
        fix_slot(QORV_GET(p, re), QORV_GET(p, re_extra));
}

inline void fix_matcher(const qorv_text_matcher *m)
{
    if (QORV_GET(m, kind) == QORV_MATCH_PATTERN)
        fix_pattern(QORV_AT(m, pat));
}

// Every entry of every chain of a false-positive list.
void fix_fp_list(const qorv_fp_list *list)
{
    const int32_t count = QORV_GET(list, count);
    qorv_rule *const *lists = QORV_GET(list, lists);
    if (count <= 0 || lists == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        for (const qorv_rule *e =
                 qorv::in_place::load<const qorv_rule *>(lists, sizeof(qorv_rule *) * i);
             e != nullptr; e = QORV_GET(e, next))
            fix_pattern(QORV_AT(e, flow));
    }
}

} // namespace

extern "C" {

void qorv_loaded_root_cache_members(void)
{
    qorv_global_data *g = qorv_loaded_root.global_data;
    if (g == nullptr) {
        qorv_loaded_root_clear();
        return;
    }
    qorv_loaded_root.func_dict_ptr = QORV_AT(g, func_dict);
    qorv_loaded_root.domain_black_list_ptr = QORV_AT(g, domain_black_list);
    qorv_loaded_root.extra_funcs_ptr = QORV_AT(g, extra_funcs);
    qorv_loaded_root.default_fp_list_ptr = QORV_AT(g, default_fp_list);
    qorv_loaded_root.targets_ptr = QORV_AT(g, targets);
    // Without memory for the index the checks walk the records.
    (void)qorv::build_walk_index();
}

void qorv_loaded_root_clear(void)
{
    qorv::release_walk_index();
    std::memset(&qorv_loaded_root, 0, sizeof qorv_loaded_root);
}

void qorv_rules_fix_byte_order(qorv_global_data *root)
{
    if (root == nullptr)
        return;
    for (const qorv_param_pattern *p = QORV_GET(root, param_patterns); p != nullptr;
         p = QORV_GET(p, next)) {
        if (QORV_GET(p, re_size) > 0)
            fix_slot(QORV_GET(p, re), QORV_GET(p, re_extra));
    }
    for (const qorv_rule *r = QORV_GET(root, all_rules); r != nullptr; r = QORV_GET(r, next)) {
        fix_pattern(QORV_AT(r, flow));
        fix_matcher(QORV_AT(r, param_match));
        fix_matcher(QORV_AT(r, param0_filter));
        fix_matcher(QORV_AT(r, param1_filter));
        fix_fp_list(QORV_AT(r, fp_list));
    }
    fix_fp_list(QORV_AT(root, default_fp_list));
}

} // extern "C"
