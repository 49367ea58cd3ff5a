// The buckets of the walk index (walk_index.h): which entries of a group can
// match a flow of each first code, split by a code every match holds; and
// each group's list of request-start entries.
#ifndef QORV_RULES_WALK_BUCKETS_H
#define QORV_RULES_WALK_BUCKETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rules/walk_index.h"

namespace qorv {

// What the groups' buckets and lists point into.
struct walk_bucket_store {
    std::vector<walk_bucket> buckets; // walk_slot_count + 1 per group
    std::vector<walk_part> parts;
    std::vector<uint32_t> offsets; // of the parts, then of the request-start lists
};

// Fills `store` for the `count` groups and points each group's buckets and
// request-start list into it. `needs` holds one entry per entry of the
// groups (learned for flow patterns), beside `entries`. An entry is copied
// into at most walk_slot_copies buckets. Returns false when memory runs out
// (the groups are then left without buckets and lists). Allocates; never
// throws.
bool build_walk_buckets(walk_group *groups, size_t count, const walk_entry *entries,
                        const flow_needs *needs, walk_bucket_store &store);

} // namespace qorv

#endif
