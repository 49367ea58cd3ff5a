// Parameter check: marks a call whose parameters match the database's
// parameter patterns or name a domain of its black list. Kept apart from the
// slots so that users of the slots alone do not pull in the checks' state.

#include <cctype>

#include <pcre.h>

#include "qorv/rce_logger.h"
#include "qorv/func_params.h"
#include "qorv/rules_layout.h"
#include "qorv/str_helpers.h"
#include "qorv/string_map.h"
#include "shared-storage/in_place.h"
#include "rules/expression_run.h"

namespace qorv {
namespace {

// Pattern test of the parameter check: slots outer, patterns inner.
bool param_patterns_hit(const qorv_param_pattern *first)
{
    const qorv_func_param_slots_t &s = qorv_func_param_slots;
    for (int i = 0; i < s.count && i < QORV_FUNC_PARAM_SLOTS; ++i) {
        if (s.lens[i] < 2)
            continue;
        const char *subject = s.slots[i] + QORV_FUNC_PARAM_VALUE_OFFSET;
        for (const qorv_param_pattern *p = first; p != nullptr; p = QORV_GET(p, next)) {
            if (QORV_GET(p, re_size) <= 0)
                continue;
            int rc = run_expression(QORV_GET(p, re), QORV_GET(p, re_extra), subject, s.lens[i],
                                    PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, "parameter pattern");
            if (rc > 0) {
                if (QORV_GET(p, rce_mode) == 1)
                    qorv_rce_logger_mode = 1;
                return true;
            }
        }
    }
    return false;
}

// Domain test of the parameter check.
bool domain_hit(qorv_name_set_map *black_list)
{
    const qorv_func_param_slots_t &s = qorv_func_param_slots;
    for (int i = 0; i < s.count && i < QORV_FUNC_PARAM_SLOTS; ++i) {
        if (s.lens[i] < 5)
            continue;
        char domain[256] = {};
        qorv_extract_domain_name(s.slots[i] + QORV_FUNC_PARAM_VALUE_OFFSET, domain);
        if (map_get_(QORV_AT(black_list, table), domain) != nullptr)
            return true;
    }
    return false;
}

} // namespace
} // namespace qorv

extern "C" {

void qorv_param_check(char *code, const void *unused, int flags)
{
    (void)unused;
    if (flags == 0 || code == nullptr)
        return;
    const qorv_global_data *root = qorv_loaded_root.global_data;
    bool hit = false;
    if ((flags & 4) != 0 && root != nullptr && QORV_GET(root, param_patterns) != nullptr &&
        qorv_func_param_slots.count > 0)
        hit = qorv::param_patterns_hit(QORV_GET(root, param_patterns));
    if (!hit && (flags & 2) != 0 && qorv_func_param_slots.count > 0 &&
        qorv_loaded_root.domain_black_list_ptr != nullptr)
        hit = qorv::domain_hit(qorv_loaded_root.domain_black_list_ptr);
    if (hit)
        *code = static_cast<char>(std::toupper(static_cast<unsigned char>(*code)));
}

} // extern "C"
