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
// - What each flow pattern needs of a flow (flow_needs.h) is learned when the
//   index is built, for every pattern, so that the buckets below can be made
//   and no check pays for learning.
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

// Buckets of a group's entries by the first code of the flow (its slot:
// walk_slot_of), for the chain checks' walk when it skips patterns whose
// needs a flow does not meet: the bucket of a slot holds, in walk order,
// every entry that can match a flow whose first code is of that slot, so a
// call visits only the rules of its own code. A bucket is split into parts
// by a key: an entry is kept in the part of one code (or set of codes) that
// every match of it holds, and a part whose keys the flow lacks is passed
// over whole. Entries that can never match a non-empty flow, and
// request-start entries, are in no bucket.
//
// Offsets are of entries from the group's `begin`; a part's offsets ascend.
struct walk_part {
    uint64_t keys;  // code bits (code_bit) of which the flow must hold one; ~0: none asked
    uint32_t begin; // into walk_index::offsets
    uint32_t end;
};
struct walk_bucket {
    uint32_t begin; // into walk_index::parts
    uint32_t end;
};

// Slots: one per letter (both cases), digit, the separator, and one for
// every other byte. Indexed by the folded code bit. A group has one bucket
// more, walk_every_slot, for the entries that can match flows of more than
// walk_slot_copies slots (patterns whose first code is not known): it is
// walked beside the bucket of every flow's slot.
constexpr unsigned walk_slot_count = 64;
constexpr unsigned walk_every_slot = walk_slot_count;
constexpr unsigned walk_slot_copies = 8;
inline unsigned walk_slot_of_bit(unsigned bit)
{
    return bit >= 26 && bit < 52 ? bit - 26 : bit;
}
inline unsigned walk_slot_of(unsigned char c)
{
    return walk_slot_of_bit(code_bit_table.of[c]);
}

// A group of the root's list, in list order, with its rules in list order
// (references to null rules left out).
struct walk_group {
    uint32_t func_id;
    int32_t is_group;
    const walk_entry *begin;
    const walk_entry *end;
    // walk_slot_count + 1 buckets (the last: walk_every_slot).
    const walk_bucket *buckets;
    // Offsets of the group's request-start entries, in walk order.
    const uint32_t *starts_begin;
    const uint32_t *starts_end;
};

struct walk_index {
    const qorv_global_data *root; // the root it was built for
    const walk_group *groups;
    size_t group_count;
    const walk_entry *entries; // every group's entries, in group order
    const flow_needs *needs;   // one per entry, beside it: learned for flow patterns
    const walk_part *parts;
    const uint32_t *offsets;
};

// The needs of a walk_flow_pattern entry of `index`, learned when the index
// was built. Constant time; never allocates.
inline const flow_needs &entry_needs(const walk_index &index, const walk_entry &e)
{
    return index.needs[&e - index.entries];
}

// The index built last (its root null when there is none) and the skip
// switch: read through the functions below.
extern walk_index built_walk_index;
extern bool walk_skips_on;

// Whether chain checks skip the flow patterns whose needs a flow does not
// meet (on by default). Off, every pattern runs: the walk as it was before
// the skip, kept for comparisons by tests and benchmarks.
void set_walk_skips(bool on);
inline bool walk_skips()
{
    return walk_skips_on;
}

// The index of qorv_loaded_root.global_data, or null when there is none for
// it. Constant time; never allocates.
inline const walk_index *loaded_walk_index()
{
    const qorv_global_data *root = qorv_loaded_root.global_data;
    return root != nullptr && built_walk_index.root == root ? &built_walk_index : nullptr;
}

// Builds the index of qorv_loaded_root.global_data, replacing the one there
// was. Returns false, leaving no index, when memory runs out or no root is
// loaded. Costs one pass over the groups' rule lists and one over each flow
// pattern's compiled code (its needs); allocates a few blocks.
bool build_walk_index();

// Frees the index; the checks then walk the records.
void release_walk_index();

} // namespace qorv

#endif
