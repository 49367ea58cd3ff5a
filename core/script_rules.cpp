// The script rules recognizer: tries the current script's own rules, then
// those for every script, with the common recognizer.

#include "qorv/script_rules.h"

#include "qorv/counters.h"
#include "qorv/current_script.h"
#include "qorv/rule_match.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

// Tries each rule of `file` with the common recognizer, timing each.
const qorv_rule *try_rules(const qorv_script_rule_file *file, const char *func_name, char *flow,
                           uint64_t flow_len)
{
    for (const qorv_rule *rule = file->first_rule; rule != nullptr; rule = QORV_GET(rule, next)) {
        uint64_t start = 0;
        qorv_counter_saver_savetimer(&start);
        const int matched = qorv_default_recognizer_rule_match(rule, flow, flow_len, func_name);
        qorv_counter_saver_add_rule(static_cast<uint32_t>(QORV_GET(rule, id)), start);
        if (matched)
            return rule;
    }
    return nullptr;
}

} // namespace
} // namespace qorv

using namespace qorv;

extern "C" const qorv_rule *qorv_script_default_recognizer(const char *func_name, char *flow,
                                                           uint64_t flow_len)
{
    const char *raw = qorv_cur_php_file.fname_raw;
    const char *keys[2] = {qorv_cur_php_file.fname, "*"};
    for (const char *key : keys) {
        const qorv_script_rule_file *file = qorv_get_script_rules(key, raw);
        if (file == nullptr)
            continue;
        if (const qorv_rule *rule = try_rules(file, func_name, flow, flow_len))
            return rule;
    }
    return nullptr;
}
