// The first tests of a rule, taken from its walk index entry: the chain
// check's walk runs these inline and calls into the record only for a rule
// that passes its flow test. Same tests, in the same order, with the same
// results as qorv_default_recognizer_rule_match on the record.
#ifndef QORV_CORE_RULE_WALK_H
#define QORV_CORE_RULE_WALK_H

#include <cstdint>
#include <cstring>

#include "core/match_util.h"
#include "qorv/current_script.h"
#include "qorv/whitelist.h"
#include "rules/expression_run.h"
#include "rules/walk_index.h"

namespace qorv {

// What every rule of one walk shares: whether any whitelist entry is in
// force, and the recursion limit of its flow pattern runs, reckoned from the
// walking function's frame when the first pattern runs (most walks run
// none).
struct walk_state {
    bool whitelist;
    uintptr_t frame; // the walking function's frame
    unsigned long known_room = 0;
    bool room_known = false;

    unsigned long room()
    {
        if (!room_known) {
            known_room = expression_run_room_below(frame);
            room_known = true;
        }
        return known_room;
    }
};

// Taken once per walk, by the walking function itself (inlined into it, so
// that the frame is the walker's). Constant time.
[[gnu::always_inline]] inline walk_state start_walk()
{
    return {qorv_cur_php_file.wl_entry != nullptr || qorv_rules_wl.global_entry != nullptr,
            reinterpret_cast<uintptr_t>(__builtin_frame_address(0))};
}

// The tests of a rule after its flow test (the shape of its rule_type), as
// qorv_default_recognizer_rule_match runs them. Returns 1 on a match.
int match_after_flow(const qorv_rule *rule, char *flow, uint64_t flow_len, const char *func_name);

// Whether the flow passes the entry's flow test. At most one pattern run.
inline bool entry_flow_passes(const walk_entry &e, walk_state &w, const char *flow,
                              uint64_t flow_len)
{
    switch (e.flow_test) {
    case walk_flow_pattern:
        if (e.plain)
            return run_planned_expression(expression_plan{e.pattern.re, e.pattern.study, true},
                                          flow, subject_len(flow_len),
                                          PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED, w.room(),
                                          "rule expression") > 0;
        return pattern_matches(e.pattern.re, e.pattern.extra, flow, subject_len(flow_len),
                               PCRE_ANCHORED);
    case walk_flow_prefix:
        if (e.short_prefix) {
            // Most prefixes differ from the flow in their first bytes.
            if (e.prefix_len > flow_len)
                return false;
            for (uint64_t i = 0; i < e.prefix_len; ++i)
                if (flow[i] != e.prefix.head[i])
                    return false;
            return true;
        }
        return e.prefix.text != nullptr && e.prefix_len != 0 && e.prefix_len <= flow_len &&
               std::memcmp(flow, e.prefix.text, e.prefix_len) == 0;
    default:
        return flow_len > 0 && flow[0] == e.first_char;
    }
}

// The common recognizer's match of the entry's rule on a flow whose length
// is 0 when it is null. Costs one cache line and at most one pattern run
// for a rule that fails its flow test; never allocates.
inline int match_walk_entry(const walk_entry &e, walk_state &w, char *flow, uint64_t flow_len,
                            const char *func_name)
{
    if (e.flow_test == walk_flow_absent)
        return 0;
    if (w.whitelist && qorv_is_file_white_listed(e.chain_id))
        return 0;
    if (!entry_flow_passes(e, w, flow, flow_len))
        return 0;
    return match_after_flow(e.rule, flow, flow_len, func_name);
}

} // namespace qorv

#endif
