// Chain checks: the walk of the recognizer groups.

#include "qorv/check.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "core/rule_walk.h"
#include "qorv/counters.h"
#include "qorv/pd_scan.h"
#include "qorv/rule_match.h"
#include "qorv/rules_layout.h"
#include "qorv/script_rules.h"
#include "qorv/target_checks.h"
#include "rules/walk_index.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

// Whether a group is walked for a call of `func_id`.
inline bool group_serves(uint32_t group_func_id, int32_t is_group, int32_t func_id)
{
    return (func_id != 0 && group_func_id == static_cast<uint32_t>(func_id)) || is_group != 0;
}

// Tries one rule, timed when `timed`: the start and end clock reads around
// it, whether it matched or not.
template <bool timed, typename Try>
inline bool try_timed(uint32_t chain_id, Try &&try_rule)
{
    if constexpr (!timed) {
        return try_rule();
    } else {
        uint64_t start = 0;
        qorv_counter_saver_savetimer(&start);
        const bool matched = try_rule();
        qorv_counter_saver_add_rule(chain_id, start);
        return matched;
    }
}

// Walks the groups of `root` that serve `func_id` (or every call) and tries
// each rule of the wanted kind whose level admits `level`, until `try_rule`
// accepts one. Returns that rule, or null. Skipped rules are not timed.
// Reads the records themselves: the walk of a root that has no index.
// Costs one pass over the walked groups; never allocates.
template <bool timed, typename Try>
const qorv_rule *walk_records(const qorv_global_data *root, int32_t level, int32_t func_id,
                              bool request_start, Try &try_rule)
{
    for (const qorv_rule_group *group = QORV_GET(root, groups); group != nullptr;
         group = QORV_GET(group, next)) {
        if (!group_serves(QORV_GET(group, func_id), QORV_GET(group, is_group), func_id))
            continue;
        for (const qorv_rule_ref *ref = QORV_GET(group, rules); ref != nullptr;
             ref = QORV_GET(ref, next)) {
            const qorv_rule *rule = QORV_GET(ref, rule);
            if (rule == nullptr || level > QORV_GET(rule, level))
                continue;
            if (((QORV_GET(rule, flags) & QORV_RULE_FLAG_RINIT) != 0) != request_start)
                continue;
            if (try_timed<timed>(static_cast<uint32_t>(QORV_GET(rule, id)),
                                 [&] { return try_rule.record(rule); }))
                return rule;
        }
    }
    return nullptr;
}

// Rules ahead of the one tried whose flow patterns are asked for, so that
// their first reads from the database overlap the runs before them.
constexpr ptrdiff_t prefetch_ahead = 2;

// Asks the processor for the lines of an entry's flow pattern.
inline void prefetch_pattern(const walk_entry &e)
{
    const auto *re = reinterpret_cast<const char *>(e.pattern.re);
    for (uint8_t line = 0; line < e.re_lines; ++line)
        __builtin_prefetch(re + 64 * line);
}

// The walk of one group of the index: one cache line per rule until a rule
// passes its flow test.
// An untimed walk whose try can skip rules (`skipping`) tests that first,
// before anything else of the entry, and asks for no pattern lines ahead:
// most patterns are then never run.
template <bool timed, typename Try>
const qorv_rule *walk_group_entries(const walk_group &group, int32_t level, bool request_start,
                                    bool skipping, Try &try_rule)
{
    for (const walk_entry *e = group.begin; e != group.end; ++e) {
        if (skipping) {
            if (try_rule.cannot_match(*e))
                continue;
        } else if (group.end - e > prefetch_ahead) {
            prefetch_pattern(e[prefetch_ahead]);
        }
        if (level > e->level || (e->request_start != 0) != request_start)
            continue;
        if (try_timed<timed>(e->chain_id, [&] { return try_rule.entry(*e); }))
            return e->rule;
    }
    return nullptr;
}

// The same walk over the index. A request-start walk visits only the
// groups' request-start entries: every other entry is passed over untried.
template <bool timed, typename Try>
const qorv_rule *walk_entries(const walk_index &index, int32_t level, int32_t func_id,
                              bool request_start, Try &try_rule)
{
    const bool skipping = !timed && try_rule.skipping();
    for (size_t g = 0; g < index.group_count; ++g) {
        const walk_group &group = index.groups[g];
        if (!group_serves(group.func_id, group.is_group, func_id))
            continue;
        if (!request_start) {
            if (const qorv_rule *rule =
                    walk_group_entries<timed>(group, level, false, skipping, try_rule))
                return rule;
            continue;
        }
        for (const uint32_t *at = group.starts_begin; at != group.starts_end; ++at) {
            const walk_entry &e = group.begin[*at];
            if (level > e.level)
                continue;
            if (try_timed<timed>(e.chain_id, [&] { return try_rule.entry(e); }))
                return e.rule;
        }
    }
    return nullptr;
}

// The walk of the loaded root: through its index when it has one, with the
// timing switch read once.
template <typename Try>
const qorv_rule *walk_rules(int32_t level, int32_t func_id, bool request_start, Try &try_rule)
{
    const qorv_global_data *root = qorv_loaded_root.global_data;
    if (root == nullptr)
        return nullptr;
    const bool timed = qorv_counter_saver_is_active() != 0;
    if (const walk_index *index = loaded_walk_index())
        return timed ? walk_entries<true>(*index, level, func_id, request_start, try_rule)
                     : walk_entries<false>(*index, level, func_id, request_start, try_rule);
    return timed ? walk_records<true>(root, level, func_id, request_start, try_rule)
                 : walk_records<false>(root, level, func_id, request_start, try_rule);
}

// The common recognizer's try of a rule in qorv_check_chain. With an index
// to skip by, a flow pattern whose needs the flow does not meet is not run
// (it could only fail); the flow's codes are gathered at the first such
// pattern, and a rule that was tried may have marked the first code since.
struct chain_try {
    walk_state state;
    char *flow;
    uint64_t flow_len;
    const char *func_name;
    const walk_index *skip_index = nullptr; // null: every pattern runs
    uint64_t present = 0;                   // codes_present of the flow, once gathered
    bool gathered = false;

    bool skipping() const { return skip_index != nullptr; }

    void gather()
    {
        if (!gathered) {
            present = codes_present(flow, static_cast<uint64_t>(subject_len(flow_len)));
            gathered = true;
        }
    }

    // Whether the entry's flow pattern cannot match the flow (skip_index set).
    bool cannot_match(const walk_entry &e)
    {
        if (e.flow_test != walk_flow_pattern)
            return false;
        gather();
        return !entry_needs(*skip_index, e).admit(flow, flow_len, present);
    }

    // Tries an entry that cannot_match let through (skip_index set).
    bool tried(const walk_entry &e)
    {
        const bool matched = match_walk_entry(e, state, flow, flow_len, func_name) != 0;
        if (flow_len > 0)
            present |= code_bit(static_cast<unsigned char>(flow[0]));
        return matched;
    }

    bool entry(const walk_entry &e)
    {
        if (skip_index == nullptr)
            return match_walk_entry(e, state, flow, flow_len, func_name) != 0;
        if (cannot_match(e))
            return false;
        return tried(e);
    }
    bool record(const qorv_rule *rule) const
    {
        return qorv_default_recognizer_rule_match(rule, flow, flow_len, func_name) != 0;
    }
};

// Parts of a bucket walked together at most; a group with more parts that
// the flow's codes let through is walked entry by entry.
constexpr int max_parts = 8;

// The upper case of a byte, as a mark makes it (std::toupper, in the
// locale in force).
inline unsigned char upper_case(unsigned char c)
{
#ifdef __GLIBC__
    return static_cast<unsigned char>((*__ctype_toupper_loc())[c]); // what toupper reads
#else
    return static_cast<unsigned char>(std::toupper(c));
#endif
}

// Whether some part of a bucket has a key among `keys`.
inline bool lets_through(const walk_index &index, const walk_bucket &bucket, uint64_t keys)
{
    for (uint32_t p = bucket.begin; p != bucket.end; ++p)
        if ((index.parts[p].keys & keys) != 0)
            return true;
    return false;
}

// The entries of the parts of two buckets (the flow's slot's and that of
// every flow) that `keys` lets through, merged back into walk order, each
// with the skipping walk's own tests; with more than max_parts such parts,
// the whole group entry by entry. Out of line: most walks let no part
// through.
[[gnu::noinline]] const qorv_rule *walk_parts(const walk_index &index, const walk_group &group,
                                              const walk_bucket &own, const walk_bucket &every,
                                              uint64_t keys, int32_t level, chain_try &t)
{
    const uint32_t *at[max_parts], *end[max_parts];
    int n = 0;
    for (const walk_bucket *bucket : {&own, &every})
        for (uint32_t p = bucket->begin; p != bucket->end; ++p) {
            const walk_part &part = index.parts[p];
            if ((part.keys & keys) == 0)
                continue;
            if (n == max_parts)
                return walk_group_entries<false>(group, level, false, true, t);
            at[n] = index.offsets + part.begin;
            end[n] = index.offsets + part.end;
            ++n;
        }
    while (n > 0) {
        int next = 0;
        for (int i = 1; i < n; ++i)
            if (*at[i] < *at[next])
                next = i;
        const walk_entry &e = group.begin[*at[next]];
        if (++at[next] == end[next]) {
            --n;
            at[next] = at[n];
            end[next] = end[n];
        }
        if (t.cannot_match(e) || level > e.level)
            continue;
        if (t.tried(e))
            return e.rule;
    }
    return nullptr;
}

// The untimed chain walk that skips over the index's buckets: in each
// group, only the entries of the bucket of the flow's first code whose
// parts' keys the flow holds, merged back into walk order; each of them
// then gets the skipping walk's own tests. Every entry passed over is one
// that the walk entry by entry would skip or try in vain: it cannot match
// a flow whose first code is of another slot, or that lacks a code every
// match holds. A mark only upper-cases the first code, so the flow's codes
// taken at the start, with the first code's upper case, hold every code
// the flow can have during the walk. A flow whose first code's upper case
// is of another slot (a locale's own case rules) is walked entry by entry.
const qorv_rule *walk_buckets(const walk_index &index, int32_t level, int32_t func_id,
                              chain_try &t)
{
    const auto first = static_cast<unsigned char>(t.flow[0]);
    const unsigned char upper = upper_case(first);
    const unsigned slot = walk_slot_of(first);
    if (walk_slot_of(upper) != slot || upper_case(upper) != upper)
        return walk_entries<false>(index, level, func_id, false, t);
    const uint64_t upper_bit = code_bit(upper);
    for (size_t g = 0; g < index.group_count; ++g) {
        const walk_group &group = index.groups[g];
        if (!group_serves(group.func_id, group.is_group, func_id))
            continue;
        const walk_bucket &own = group.buckets[slot];
        const walk_bucket &every = group.buckets[walk_every_slot];
        if (own.begin == own.end && every.begin == every.end)
            continue;
        // The codes the flow holds or can come to hold.
        t.gather();
        const uint64_t keys = t.present | upper_bit;
        if (!lets_through(index, own, keys) && !lets_through(index, every, keys))
            continue;
        if (const qorv_rule *rule = walk_parts(index, group, own, every, keys, level, t))
            return rule;
    }
    return nullptr;
}

// The chain walk of the loaded root: over the buckets when it skips, is
// untimed and the flow is not empty, else walk_rules.
const qorv_rule *walk_chain(int32_t level, int32_t func_id, chain_try &t)
{
    if (qorv_loaded_root.global_data == nullptr)
        return nullptr;
    if (t.skip_index != nullptr && t.flow_len > 0 && qorv_counter_saver_is_active() == 0)
        return walk_buckets(*t.skip_index, level, func_id, t);
    return walk_rules(level, func_id, false, t);
}

// Whether some script may have rules of its own: a script map is loaded and
// names at least one script (the rules tool writes one, often empty).
inline bool script_rules_possible()
{
    const map_ptr_t *map = qorv_script_rules.map;
    return map != nullptr && QORV_GET(map, table.node_count) != 0;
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

// The request-start try of a rule in qorv_check_chain_rinit.
struct rinit_try {
    const char *script_path;

    bool skipping() const { return false; }
    bool cannot_match(const walk_entry &) const { return false; }
    bool entry(const walk_entry &e) const { return rinit_rule_matches(e.rule, script_path); }
    bool record(const qorv_rule *rule) const { return rinit_rule_matches(rule, script_path); }
};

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
    chain_try attempt{start_walk(), flow, flow == nullptr ? 0 : flow_len, func_name};
    if (walk_skips())
        attempt.skip_index = loaded_walk_index();
    const qorv_rule *rule = walk_chain(level, func_id, attempt);
    if (rule == nullptr && script_rules_possible())
        rule = qorv_script_default_recognizer(func_name, flow, flow_len);
    if (rule == nullptr && log_all == 0)
        return; // qorv_finish_verdict leaves a cleared verdict as it is
    if (rule != nullptr)
        fill_from_rule(res, rule);
    qorv_finish_verdict(res, log_all);
}

extern "C" void qorv_check_chain_rinit(qorv_check_result *res, int log_all, int32_t level,
                                       int32_t func_id, const char *script_path)
{
    std::memset(res, 0, sizeof *res);
    if (qorv_pd_database_check_rinit(res, level, func_id, "", 0) == 0) {
        rinit_try attempt{script_path};
        const qorv_rule *rule = walk_rules(level, func_id, true, attempt);
        if (rule != nullptr)
            fill_from_rule(res, rule);
    }
    qorv_finish_verdict(res, log_all);
}
