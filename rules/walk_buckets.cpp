// The walk index's buckets by first code, made when the index is built.
#include "rules/walk_buckets.h"

#include <cstdint>
#include <limits>
#include <new>

namespace qorv {
namespace {

constexpr uint64_t all_ones = ~uint64_t{0};
constexpr uint64_t lower_bits = (uint64_t{1} << 26) - 1;     // a..z
constexpr uint64_t upper_bits = lower_bits << 26;            // A..Z
constexpr uint64_t digit_bits = uint64_t{0x3ff} << 52;       // 0..9
constexpr uint64_t other_bit = uint64_t{1} << 63;            // every other byte
constexpr uint64_t slot_bits_in_use = lower_bits | (uint64_t{0xfff} << 52);

// The slots of the first codes a mask admits.
uint64_t slots_of_first(uint64_t first)
{
    return (first & lower_bits) | ((first & upper_bits) >> 26) | (first & ~(lower_bits | upper_bits));
}

// The code bits of a set of slots (both cases of a letter).
uint64_t bits_of_slots(uint64_t slots)
{
    return slots | ((slots & lower_bits) << 26);
}

// The key an entry is kept under: one code that every match holds and that
// its first code does not already give (a marked code first, those being
// the rarest in a flow, then a byte that is no code, a digit, a letter),
// else the set of which every match holds one, else none (all ones).
uint64_t key_of(uint64_t all, uint64_t any, uint64_t slots)
{
    const uint64_t wanted = all & ~bits_of_slots(slots) & ~code_bit('|');
    for (uint64_t kind : {upper_bits, other_bit, digit_bits, lower_bits}) {
        const uint64_t in = wanted & kind;
        if (in != 0)
            return in & (~in + 1);
    }
    return any != 0 ? any : all_ones;
}

// Where an entry goes: the slots of the first codes it can match (0: it
// matches no non-empty flow, or is a request-start entry), whether it goes
// to the bucket of every flow instead (more than walk_slot_copies slots),
// and its key.
struct placement {
    uint64_t slots = 0;
    bool every = false;
    uint64_t key = all_ones;

    bool in(unsigned slot) const
    {
        return slot == walk_every_slot ? every : !every && (slots >> slot & 1) != 0;
    }
};

placement place(const walk_entry &e, const flow_needs &n)
{
    placement p;
    if (e.request_start != 0)
        return p;
    switch (e.flow_test) {
    case walk_flow_pattern:
        p.slots = n.first == all_ones ? slot_bits_in_use : slots_of_first(n.first);
        p.key = key_of(n.all, n.any, p.slots);
        break;
    case walk_flow_prefix: {
        // The walk's test fails on a prefix that is null or empty.
        if (e.prefix.text == nullptr || e.prefix_len == 0)
            break;
        uint64_t all = 0;
        for (uint64_t i = 0; i < e.prefix_len; ++i)
            all |= code_bit(static_cast<unsigned char>(e.prefix.text[i]));
        p.slots = uint64_t{1} << walk_slot_of(static_cast<unsigned char>(e.prefix.text[0]));
        p.key = key_of(all, 0, p.slots);
        break;
    }
    case walk_flow_first_char:
        p.slots = uint64_t{1} << walk_slot_of(static_cast<unsigned char>(e.first_char));
        break;
    default: // absent: never matches
        break;
    }
    p.every = __builtin_popcountll(p.slots) > static_cast<int>(walk_slot_copies);
    return p;
}

void fill(walk_group *groups, size_t count, const walk_entry *entries, const flow_needs *needs,
          walk_bucket_store &store, std::vector<size_t> &bucket_at,
          std::vector<std::pair<size_t, size_t>> &starts_at)
{
    std::vector<placement> places;
    std::vector<uint64_t> keys;
    std::vector<std::vector<uint32_t>> lists;
    for (size_t g = 0; g < count; ++g) {
        const walk_group &group = groups[g];
        const size_t n = static_cast<size_t>(group.end - group.begin);
        const size_t first = static_cast<size_t>(group.begin - entries);
        const size_t starts_begin = store.offsets.size();
        places.assign(n, placement{});
        uint64_t used = 0;
        bool every = false;
        for (size_t i = 0; i < n; ++i) {
            if (group.begin[i].request_start != 0)
                store.offsets.push_back(static_cast<uint32_t>(i));
            places[i] = place(group.begin[i], needs[first + i]);
            if (places[i].every)
                every = true;
            else
                used |= places[i].slots;
        }
        starts_at.emplace_back(starts_begin, store.offsets.size());
        bucket_at.push_back(store.buckets.size());
        for (unsigned slot = 0; slot <= walk_every_slot; ++slot) {
            walk_bucket bucket{};
            bucket.begin = static_cast<uint32_t>(store.parts.size());
            if (slot == walk_every_slot ? every : (used >> slot & 1) != 0) {
                keys.clear();
                lists.clear();
                for (size_t i = 0; i < n; ++i) {
                    if (!places[i].in(slot))
                        continue;
                    size_t k = 0;
                    while (k < keys.size() && keys[k] != places[i].key)
                        ++k;
                    if (k == keys.size()) {
                        keys.push_back(places[i].key);
                        lists.emplace_back();
                    }
                    lists[k].push_back(static_cast<uint32_t>(i));
                }
                for (size_t k = 0; k < keys.size(); ++k) {
                    walk_part part{keys[k], static_cast<uint32_t>(store.offsets.size()), 0};
                    store.offsets.insert(store.offsets.end(), lists[k].begin(), lists[k].end());
                    part.end = static_cast<uint32_t>(store.offsets.size());
                    store.parts.push_back(part);
                }
            }
            bucket.end = static_cast<uint32_t>(store.parts.size());
            store.buckets.push_back(bucket);
        }
        if (store.offsets.size() > std::numeric_limits<uint32_t>::max() ||
            store.parts.size() > std::numeric_limits<uint32_t>::max())
            throw std::bad_alloc();
    }
}

} // namespace

bool build_walk_buckets(walk_group *groups, size_t count, const walk_entry *entries,
                        const flow_needs *needs, walk_bucket_store &store)
{
    store = walk_bucket_store{};
    try {
        std::vector<size_t> bucket_at;
        std::vector<std::pair<size_t, size_t>> starts_at;
        fill(groups, count, entries, needs, store, bucket_at, starts_at);
        for (size_t g = 0; g < count; ++g) {
            groups[g].buckets = store.buckets.data() + bucket_at[g];
            groups[g].starts_begin = store.offsets.data() + starts_at[g].first;
            groups[g].starts_end = store.offsets.data() + starts_at[g].second;
        }
        return true;
    } catch (const std::bad_alloc &) {
        store = walk_bucket_store{};
        for (size_t g = 0; g < count; ++g) {
            groups[g].buckets = nullptr;
            groups[g].starts_begin = groups[g].starts_end = nullptr;
        }
        return false;
    }
}

} // namespace qorv
