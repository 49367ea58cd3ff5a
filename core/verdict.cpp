// The verdict steps shared by the chain checks and the compiled pattern scan.

#include "qorv/verdict.h"

#include "qorv/rules_layout.h"

namespace {

// Turns a matched rule into a result and then settles how it is reported. A match is filled in
// first, the finishing step may relabel it as internal or, when everything is logged, make a log
// result out of no match, and the action is asked for last, since it depends on the final
// recognizer.
constexpr const char common_message[] = "Common recognizer";
constexpr const char internal_message[] = "Internal recognizer";
constexpr const char log_message[] = "Log recognizer";

} // namespace

extern "C" void qorv_fill_verdict(qorv_check_result *res, uint64_t id, uint64_t rule_info,
                                  int32_t action_mode, int escalate)
{
    if (action_mode == QORV_RULE_ACTION_ONE ||
        (id >= QORV_CHAIN_ACTION1_FIRST && id <= QORV_CHAIN_ACTION1_LAST))
        res->action = 1;
    // Runs after the assignment of 1 so that escalation wins; when neither condition holds, the
    // caller's action stays.
    if (action_mode != QORV_RULE_ACTION_NO_ESCALATE && escalate)
        res->action = 2;
    res->chain_id = static_cast<int32_t>(static_cast<uint32_t>(id));
    res->result = 1;
    res->recognizer = QORV_RECOGNIZER_COMMON;
    res->rule_info = rule_info;
    res->message = common_message;
}

extern "C" void qorv_finish_verdict(qorv_check_result *res, int log_all)
{
    if (res->chain_id > QORV_CHAIN_INTERNAL_ABOVE ||
        (qorv_rce_logger_mode == 1 && res->result == 1)) {
        res->recognizer = QORV_RECOGNIZER_INTERNAL;
        res->message = internal_message;
    }
    if (log_all == 0)
        return;
    if (res->result != 0) {
        res->reserved = 0;
    } else {
        // Overwrites the internal label that a result of 0 may have received above.
        res->result = 1;
        res->recognizer = QORV_RECOGNIZER_LOG;
        res->chain_id = 0;
        res->reserved = 0;
        res->message = log_message;
    }
}

extern "C" int qorv_result_action(const qorv_check_result *res, int wanted)
{
    if (res->recognizer == QORV_RECOGNIZER_INTERNAL || res->chain_id == QORV_CHAIN_NO_ACTION)
        return 0;
    return wanted;
}
