// An index of the compiled pattern database's rule lists, built once when the
// file is mapped. Each function entry's rules are kept sorted by the highest
// condition bit of their mask: a rule can pass the mask test only when that
// bit is set, so a check tries only the rules keyed by the bits it has set
// instead of reading every rule's mask.
#ifndef QORV_RULES_PD_RULE_INDEX_H
#define QORV_RULES_PD_RULE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qorv {

// One rule of a function entry's list.
struct pd_keyed_rule {
    uint64_t off;     // the rule record
    uint32_t key;     // highest set bit of its mask; pd_no_key for an empty mask
    uint32_t pos;     // place in the entry's rule list
    uint32_t lo_word; // first and last non-zero mask words (lo > hi when empty)
    uint32_t hi_word;
};

inline constexpr uint32_t pd_no_key = UINT32_MAX;

// The rules of one entry: [begin, unkeyed) sorted by key, then place;
// [unkeyed, end) the rules with an empty mask, by place. Rules without a
// group are left out: they never qualify.
//
// The keys that occur: bit k of `keys` (`words` words) is set when some rule
// has key k; the run of the i-th such key, counting from bit 0, is
// [begin + runs[i], begin + runs[i + 1]), and ranks[w] counts the keys below
// word w. So the run of a set bit is found without a search.
// One word of an entry's flow needs: condition word `word` and its bits.
struct pd_need_word {
    uint64_t word;
    uint64_t bits;
};

struct pd_rule_span {
    const pd_keyed_rule *begin = nullptr;
    const pd_keyed_rule *unkeyed = nullptr;
    const pd_keyed_rule *end = nullptr;
    const uint64_t *keys = nullptr;
    const uint32_t *ranks = nullptr;
    const uint32_t *runs = nullptr;
    uint64_t words = 0;
    // The entry's flow needs, when it has them (`needs_known`): every rule
    // and suppression of the entry needs some bit of these words that none
    // of the entry's other scans and tests can set and that the initial set
    // lacks. So after the flow scan, a condition set without any of them
    // can qualify no rule and fire no suppression: the rest may be skipped.
    // Unknown (an image without its bits in the file, a rule or suppression
    // that needs no such bit): nothing is skipped.
    bool needs_known = false;
    const pd_need_word *needs = nullptr;
    size_t need_count = 0;
    // With needs: the first bytes (bit b of word b / 64) of the non-empty
    // flows on which the flow scan can set any bit; null when unknown.
    const uint64_t *first_bytes = nullptr;
};

struct pd_rule_index {
    struct func {
        uint64_t off; // the function entry
        size_t first; // its rules in `rules`
        size_t count;
        size_t unkeyed;   // its first rule with an empty mask
        size_t key_words; // its key bitmap and ranks in `keys` and `ranks` (cond_words each)
        size_t first_run; // its run starts in `runs` (one per key, then the end)
        bool needs_known = false;
        size_t first_need = 0, need_count = 0; // its flow needs in `needs`
        bool first_known = false;              // first_bytes holds its flow image's
        uint64_t first_bytes[4] = {};
    };
    std::vector<func> funcs; // sorted by offset, each entry once
    std::vector<pd_keyed_rule> rules;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> ranks;
    std::vector<uint32_t> runs;
    std::vector<pd_need_word> needs;
    uint64_t cond_words = 0;
    // The place in `funcs` of the entry looked up last: calls of one function
    // follow each other. Written by lookups (one check at a time per process).
    mutable size_t last = 0;
};

// Builds the index of a mapped file of `map_len` bytes that passed the load
// check, whose condition sets have `cond_words` words, with the entries'
// flow needs from its image bits section when it has a sound one. Returns
// null when memory runs out: checks then walk the lists in the file. Free
// with pd_free_rule_index.
pd_rule_index *pd_build_rule_index(const unsigned char *map, uint64_t map_len,
                                   uint64_t cond_words) noexcept;

void pd_free_rule_index(const pd_rule_index *index) noexcept;

// The indexed rules of the entry at offset `entry_off`; an empty span (begin
// null) when the entry is not in the index. Cost: one binary search over the
// entries; never allocates.
pd_rule_span pd_indexed_rules(const pd_rule_index *index, uint64_t entry_off) noexcept;

// The index of the database in use, or null.
const pd_rule_index *pd_current_rule_index() noexcept;

} // namespace qorv

#endif
