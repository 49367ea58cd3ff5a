// The walk index of the loaded rules database: per group, the fields of each
// rule that the chain checks test first, packed one rule to a cache line, so
// that a rule skipped by its level or flags, or failing its flow test, costs
// the walk one line instead of four lines of its 464-byte record.
//
// Caveats:
// - One process-wide index, built in process memory when a root is published
//   (qorv_loaded_root_cache_members) and freed when it is cleared; the region
//   itself is never written. A root published without that call gets no
//   index, and the checks then walk the records themselves.
// - The index holds copies and pointers taken from the records at build time;
//   it is valid while the root it was built for is the loaded one, and must
//   be built after the byte-order fix of its expressions.
#ifndef QORV_RULES_WALK_INDEX_H
#define QORV_RULES_WALK_INDEX_H

#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "qorv/rules_layout.h"
#include "rules/flow_needs.h"

namespace qorv {

// The flow test of a rule, by its flow_kind and flow pattern.
enum walk_flow_test : uint8_t {
    walk_flow_absent,     // flow_kind 0 with no pattern (re_size <= 0): never matches
    walk_flow_pattern,    // flow_kind 0: the anchored pattern
    walk_flow_prefix,     // flow_kind 1: the literal prefix
    walk_flow_first_char, // any other flow_kind: the first code
};

// One rule of a group as the walk sees it (one cache line).
struct alignas(64) walk_entry {
    // Bytes of a prefix kept in the entry itself.
    static constexpr uint64_t head_size = 16;

    const qorv_rule *rule; // the record, never null
    union {
        struct {
            const pcre *re;          // flow pattern
            void *study;             // its study data when `plain`
            const pcre_extra *extra; // its stored study block, for a run that is not plain
        } pattern;                   // walk_flow_pattern
        struct {
            char head[head_size]; // a copy of the prefix when `short_prefix`
            const char *text;     // the prefix
        } prefix;                 // walk_flow_prefix
    };
    uint64_t prefix_len;
    uint32_t chain_id;     // low 32 bits of the rule's id
    int32_t level;         // the rule's level
    uint8_t flow_test;     // walk_flow_test
    uint8_t request_start; // the request-start flag is set
    char first_char;       // first code (walk_flow_first_char)
    uint8_t plain;         // the pattern runs as planned (expression_plan::plain)
    uint8_t short_prefix;  // the prefix is non-null, and 1 to head_size bytes long
    uint8_t re_lines;      // cache lines the flow pattern spans, at most max_lines; else 0

    // Lines of a pattern that the walk asks for ahead of its run.
    static constexpr uint8_t max_lines = 8;
};
static_assert(sizeof(walk_entry) == 64, "one walk entry per cache line");

// A group of the root's list, in list order, with its rules in list order
// (references to null rules left out).
struct walk_group {
    uint32_t func_id;
    int32_t is_group;
    const walk_entry *begin;
    const walk_entry *end;
};

// What the walk knows of a flow pattern entry's needs (flow_needs.h),
// learned at the entry's first walk (the code it reads is then in cache,
// and a load does not pay for rules that are never walked).
struct walk_filter {
    flow_needs needs;
    bool learned;
};

struct walk_index {
    const qorv_global_data *root; // the root it was built for
    const walk_group *groups;
    size_t group_count;
    const walk_entry *entries; // every group's entries, in group order
    walk_filter *filters;      // one per entry, beside it
};

// The needs of a walk_flow_pattern entry of `index`, learned on first use.
// Constant time after that; never allocates.
inline const flow_needs &entry_needs(const walk_index &index, const walk_entry &e)
{
    walk_filter &f = index.filters[&e - index.entries];
    if (!f.learned) {
        f.needs = learn_flow_needs(e.pattern.re);
        f.learned = true;
    }
    return f.needs;
}

// Whether chain checks skip the flow patterns whose needs a flow does not
// meet (on by default). Off, every pattern runs: the walk as it was before
// the skip, kept for comparisons by tests and benchmarks.
void set_walk_skips(bool on);
bool walk_skips();

// The index of qorv_loaded_root.global_data, or null when there is none for
// it. Constant time; never allocates.
const walk_index *loaded_walk_index();

// Builds the index of qorv_loaded_root.global_data, replacing the one there
// was. Returns false, leaving no index, when memory runs out or no root is
// loaded. Costs one pass over the groups' rule lists; allocates one block.
bool build_walk_index();

// Frees the index; the checks then walk the records.
void release_walk_index();

} // namespace qorv

#endif
