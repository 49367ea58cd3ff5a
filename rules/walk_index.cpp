// The walk index: built from the loaded root's groups when it is published.
#include "rules/walk_index.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "rules/expression_run.h"
#include "rules/walk_buckets.h"
#include "shared-storage/in_place.h"

namespace qorv {
namespace {

struct built_index {
    void *block = nullptr; // groups, then entries (64-byte aligned), then needs
    walk_bucket_store buckets;
};

built_index current;

// Cache lines that a compiled pattern spans, at most walk_entry::max_lines.
uint8_t lines_of(const pcre *re)
{
    size_t size = 0;
    if (re == nullptr || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
        return 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(re);
    const uintptr_t lines = (at % 64 + size + 63) / 64;
    return static_cast<uint8_t>(lines < walk_entry::max_lines ? lines : walk_entry::max_lines);
}

walk_entry entry_of(const qorv_rule *rule)
{
    walk_entry e{};
    e.rule = rule;
    e.chain_id = static_cast<uint32_t>(QORV_GET(rule, id));
    e.level = QORV_GET(rule, level);
    e.request_start = (QORV_GET(rule, flags) & QORV_RULE_FLAG_RINIT) != 0;
    switch (QORV_GET(rule, flow_kind)) {
    case QORV_FLOW_PATTERN: {
        if (QORV_GET(rule, flow.re_size) <= 0) {
            e.flow_test = walk_flow_absent;
            break;
        }
        e.flow_test = walk_flow_pattern;
        e.pattern.re = QORV_GET(rule, flow.re);
        e.pattern.extra = QORV_GET(rule, flow.re_extra);
        const expression_plan plan = plan_expression(e.pattern.re, e.pattern.extra);
        e.pattern.study = plan.study;
        e.plain = plan.plain;
        e.re_lines = lines_of(e.pattern.re);
        break;
    }
    case QORV_FLOW_PREFIX:
        e.flow_test = walk_flow_prefix;
        e.prefix.text = QORV_GET(rule, prefix);
        e.prefix_len = QORV_GET(rule, prefix_len);
        if (e.prefix.text != nullptr && e.prefix_len != 0 &&
            e.prefix_len <= walk_entry::head_size) {
            std::memcpy(e.prefix.head, e.prefix.text, e.prefix_len);
            e.short_prefix = 1;
        }
        break;
    default:
        e.flow_test = walk_flow_first_char;
        e.first_char = QORV_GET(rule, first_char);
        break;
    }
    return e;
}

// Fills `count` entries that hold only their record. The records lie in
// group order, which is no order in memory: each miss is started well ahead,
// the record's lines first (its head, level and tail: what entry_of reads),
// then, half as far ahead, the blocks they point at. The hints are written
// out in the loop: in a helper of their own the compiler drops them as a
// call without effect.
void fill_entries(walk_entry *entries, size_t count)
{
    constexpr size_t record_ahead = 8, target_ahead = 4;
    for (size_t i = 0; i < count + record_ahead; ++i) {
        if (i < count) {
            const auto *at = reinterpret_cast<const char *>(entries[i].rule);
            __builtin_prefetch(at);
            __builtin_prefetch(at + offsetof(qorv_rule, flow.re_extra));
            __builtin_prefetch(at + offsetof(qorv_rule, level));
            __builtin_prefetch(at + offsetof(qorv_rule, flags));
            __builtin_prefetch(at + offsetof(qorv_rule, flow_kind));
        }
        if (i >= target_ahead && i - target_ahead < count) {
            const qorv_rule *rule = entries[i - target_ahead].rule;
            const int32_t kind = QORV_GET(rule, flow_kind);
            if (kind == QORV_FLOW_PATTERN && QORV_GET(rule, flow.re_size) > 0) {
                __builtin_prefetch(QORV_GET(rule, flow.re));
                __builtin_prefetch(QORV_GET(rule, flow.re_extra));
            } else if (kind == QORV_FLOW_PREFIX) {
                __builtin_prefetch(QORV_GET(rule, prefix));
            }
        }
        if (i >= record_ahead) {
            walk_entry &e = entries[i - record_ahead];
            e = entry_of(e.rule);
        }
    }
}

} // namespace

walk_index built_walk_index{};
bool walk_skips_on = true;

bool build_walk_index()
{
    release_walk_index();
    const qorv_global_data *root = qorv_loaded_root.global_data;
    if (root == nullptr)
        return false;
    size_t groups = 0, entries = 0;
    for (const qorv_rule_group *g = QORV_GET(root, groups); g != nullptr; g = QORV_GET(g, next)) {
        ++groups;
        for (const qorv_rule_ref *r = QORV_GET(g, rules); r != nullptr; r = QORV_GET(r, next))
            entries += QORV_GET(r, rule) != nullptr;
    }
    const size_t group_bytes = (groups * sizeof(walk_group) + alignof(walk_entry) - 1) /
                               alignof(walk_entry) * alignof(walk_entry);
    // aligned_alloc takes whole multiples of the alignment.
    const size_t bytes = (group_bytes + entries * sizeof(walk_entry) +
                          entries * sizeof(flow_needs) + alignof(walk_entry) - 1) /
                         alignof(walk_entry) * alignof(walk_entry);
    void *block = std::aligned_alloc(alignof(walk_entry), bytes == 0 ? alignof(walk_entry) : bytes);
    if (block == nullptr)
        return false;
    auto *group_at = static_cast<walk_group *>(block);
    auto *entry_at =
        reinterpret_cast<walk_entry *>(static_cast<unsigned char *>(block) + group_bytes);
    // The lists first, taking only each entry's record: the records then get
    // read in one pass over the entries with their lines asked for ahead.
    walk_group *out_group = group_at;
    walk_entry *out_entry = entry_at;
    for (const qorv_rule_group *g = QORV_GET(root, groups); g != nullptr; g = QORV_GET(g, next)) {
        walk_group *wg = new (out_group++) walk_group{};
        wg->func_id = QORV_GET(g, func_id);
        wg->is_group = QORV_GET(g, is_group);
        wg->begin = out_entry;
        for (const qorv_rule_ref *r = QORV_GET(g, rules); r != nullptr; r = QORV_GET(r, next)) {
            if (const qorv_rule *rule = QORV_GET(r, rule)) {
                walk_entry *e = new (out_entry++) walk_entry{};
                e->rule = rule;
            }
        }
        wg->end = out_entry;
    }
    fill_entries(entry_at, entries);
    auto *needs_at = reinterpret_cast<flow_needs *>(entry_at + entries);
    (void)flow_needs_trusted(); // its probes allocate: once, before the first pattern
    // A rule in several groups has one pattern: its needs are learned once.
    std::unordered_map<const pcre *, size_t> learned;
    try {
        learned.reserve(entries);
    } catch (const std::bad_alloc &) {
    }
    for (size_t i = 0; i < entries; ++i) {
        const walk_entry &e = entry_at[i];
        if (e.flow_test != walk_flow_pattern) {
            new (needs_at + i) flow_needs{};
            continue;
        }
        auto seen = learned.find(e.pattern.re);
        if (seen != learned.end()) {
            new (needs_at + i) flow_needs{needs_at[seen->second]};
            continue;
        }
        new (needs_at + i) flow_needs{learn_flow_needs(e.pattern.re)};
        try {
            learned.emplace(e.pattern.re, i);
        } catch (const std::bad_alloc &) {
            // Without room to remember, the next entry of the rule learns again.
        }
    }
    if (!build_walk_buckets(group_at, groups, entry_at, needs_at, current.buckets)) {
        std::free(block);
        return false;
    }
    current.block = block;
    built_walk_index = walk_index{root,     group_at, groups, entry_at, needs_at,
                                  current.buckets.parts.data(), current.buckets.offsets.data()};
    return true;
}

void set_walk_skips(bool on)
{
    walk_skips_on = on;
}

void release_walk_index()
{
    std::free(current.block);
    current.block = nullptr;
    built_walk_index = walk_index{};
    current.buckets = walk_bucket_store{};
}

} // namespace qorv
