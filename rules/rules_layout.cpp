// The loaded root and the load-time byte-order fix of a rules database.

#include "qorv/rules_layout.h"

#include <pcre.h>

#include <cstring>

extern "C" {
qorv_loaded_root_t qorv_loaded_root;
}

namespace {

// Converts one slot; the conversion result is deliberately ignored.
inline void fix_slot(pcre *re, pcre_extra *extra) {
    (void)pcre_pattern_to_host_byte_order(re, extra, nullptr);
}

inline void fix_pattern(qorv_pattern &p) {
    if (p.re_size > 0) fix_slot(p.re, p.re_extra);
}

inline void fix_matcher(qorv_text_matcher &m) {
    if (m.kind == QORV_MATCH_PATTERN) fix_pattern(m.pat);
}

// Every entry of every chain of a false-positive list.
void fix_fp_list(qorv_fp_list &list) {
    if (list.count <= 0 || list.lists == nullptr) return;
    for (int32_t i = 0; i < list.count; ++i) {
        for (qorv_rule *e = list.lists[i]; e != nullptr; e = e->next) fix_pattern(e->flow);
    }
}

}  // namespace

extern "C" {

void qorv_loaded_root_cache_members(void) {
    qorv_global_data *g = qorv_loaded_root.global_data;
    if (g == nullptr) {
        qorv_loaded_root_clear();
        return;
    }
    qorv_loaded_root.func_dict_ptr = &g->func_dict;
    qorv_loaded_root.domain_black_list_ptr = &g->domain_black_list;
    qorv_loaded_root.extra_funcs_ptr = &g->extra_funcs;
    qorv_loaded_root.default_fp_list_ptr = &g->default_fp_list;
    qorv_loaded_root.targets_ptr = &g->targets;
}

void qorv_loaded_root_clear(void) { std::memset(&qorv_loaded_root, 0, sizeof qorv_loaded_root); }

void qorv_rules_fix_byte_order(qorv_global_data *root) {
    if (root == nullptr) return;
    for (qorv_param_pattern *p = root->param_patterns; p != nullptr; p = p->next) {
        if (p->re_size > 0) fix_slot(p->re, p->re_extra);
    }
    for (qorv_rule *r = root->all_rules; r != nullptr; r = r->next) {
        fix_pattern(r->flow);
        fix_matcher(r->param_match);
        fix_matcher(r->param0_filter);
        fix_matcher(r->param1_filter);
        fix_fp_list(r->fp_list);
    }
    fix_fp_list(root->default_fp_list);
}

}  // extern "C"
