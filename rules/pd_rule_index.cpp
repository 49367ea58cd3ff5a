// Building and reading the rule index of the compiled pattern database.
#include "rules/pd_rule_index.h"

#include "rules/pd_reader.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

namespace {

using qorv::pd::absent;
using qorv::pd::u64;

// The bytes of the rule list of the entry at `entry_off`, end mark left out.
std::string_view rule_list_of(const unsigned char *map, uint64_t entry_off)
{
    const unsigned char *list = map + entry_off + sizeof(qorv_pd_func);
    while (!absent(u64(list, 0)))
        list += 8;
    const unsigned char *begin = list + 8, *end = begin;
    while (!absent(u64(end, 0)))
        end += 8;
    return {reinterpret_cast<const char *>(begin), static_cast<size_t>(end - begin)};
}

// Adds the rules of the entry at `entry_off` to the index.
void add_entry(qorv::pd_rule_index &ix, const unsigned char *map, uint64_t cond_words,
               uint64_t entry_off)
{
    const size_t first = ix.rules.size();
    const unsigned char *list = map + entry_off + sizeof(qorv_pd_func);
    while (!absent(u64(list, 0)))
        list += 8;
    uint32_t pos = 0;
    for (list += 8;; list += 8, ++pos) {
        uint64_t off = u64(list, 0);
        if (absent(off))
            break;
        const unsigned char *rec = map + off;
        if (absent(u64(rec, offsetof(qorv_pd_rule, group_off))))
            continue;
        qorv::pd_keyed_rule r{off, qorv::pd_no_key, pos, 1, 0};
        for (uint64_t w = 0; w < cond_words; ++w) {
            uint64_t m = u64(rec, offsetof(qorv_pd_rule, mask) + 8 * w);
            if (m == 0)
                continue;
            if (r.lo_word > r.hi_word)
                r.lo_word = static_cast<uint32_t>(w);
            r.hi_word = static_cast<uint32_t>(w);
            r.key = static_cast<uint32_t>(64 * w + 63 - static_cast<uint64_t>(__builtin_clzll(m)));
        }
        if (r.key == qorv::pd_no_key)
            r.lo_word = 1, r.hi_word = 0;
        ix.rules.push_back(r);
    }
    // A counting sort by key, stable, so that each key's rules stay in list
    // order: the keys that occur make a bitmap, their ranks number the runs,
    // and each rule goes to the next place of its run. Linear in the rules
    // and the bitmap's words.
    const size_t key_words = ix.keys.size();
    const size_t first_run = ix.runs.size();
    ix.keys.resize(key_words + cond_words, 0);
    size_t keyed = 0;
    for (size_t i = first; i < ix.rules.size(); ++i) {
        const uint32_t key = ix.rules[i].key;
        if (key == qorv::pd_no_key)
            continue;
        ix.keys[key_words + key / 64] |= uint64_t{1} << (key % 64);
        ++keyed;
    }
    uint32_t below = 0;
    for (uint64_t w = 0; w < cond_words; ++w) {
        ix.ranks.push_back(below);
        below += static_cast<uint32_t>(__builtin_popcountll(ix.keys[key_words + w]));
    }
    const uint64_t *keys = ix.keys.data() + key_words;
    const uint32_t *ranks = ix.ranks.data() + key_words;
    auto rank_of = [&](uint32_t key) {
        const uint64_t below_bits = keys[key / 64] & ((uint64_t{1} << (key % 64)) - 1);
        return ranks[key / 64] + static_cast<uint32_t>(__builtin_popcountll(below_bits));
    };
    // Run starts: counts first, then their running sums.
    ix.runs.resize(first_run + below + 1, 0);
    uint32_t *runs = ix.runs.data() + first_run;
    for (size_t i = first; i < ix.rules.size(); ++i)
        if (ix.rules[i].key != qorv::pd_no_key)
            ++runs[rank_of(ix.rules[i].key) + 1];
    for (uint32_t k = 0; k < below; ++k)
        runs[k + 1] += runs[k];
    std::vector<qorv::pd_keyed_rule> placed(ix.rules.size() - first);
    std::vector<uint32_t> next(runs, runs + below);
    size_t unkeyed_at = keyed;
    for (size_t i = first; i < ix.rules.size(); ++i) {
        const qorv::pd_keyed_rule &r = ix.rules[i];
        if (r.key == qorv::pd_no_key)
            placed[unkeyed_at++] = r;
        else
            placed[next[rank_of(r.key)]++] = r;
    }
    std::copy(placed.begin(), placed.end(), ix.rules.begin() + static_cast<std::ptrdiff_t>(first));
    auto unkeyed = ix.rules.begin() + static_cast<std::ptrdiff_t>(first + keyed);
    ix.funcs.push_back({entry_off, first, ix.rules.size() - first,
                        static_cast<size_t>(unkeyed - ix.rules.begin()), key_words, first_run});
}

} // namespace

qorv::pd_rule_index *qorv::pd_build_rule_index(const unsigned char *map,
                                               uint64_t cond_words) noexcept
{
    try {
        auto ix = std::make_unique<pd_rule_index>();
        ix->cond_words = cond_words;
        std::vector<uint64_t> entries;
        for (size_t field : {offsetof(qorv_pd_header, rinit_func_off),
                             offsetof(qorv_pd_header, open_mode_func_off)})
            if (uint64_t off = u64(map, field); !absent(off))
                entries.push_back(off);
        for (uint64_t at = offsetof(qorv_pd_header, func_offs);; at += 8) {
            uint64_t off = u64(map, at);
            if (absent(off))
                break;
            entries.push_back(off);
        }
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        // Entries whose rule lists hold the same records in the same order
        // (the writer shares records between entries) share their part of
        // the index: it is built for the first of them only.
        std::unordered_map<std::string_view, size_t> built;
        for (uint64_t off : entries) {
            const std::string_view list = rule_list_of(map, off);
            if (auto it = built.find(list); it != built.end()) {
                pd_rule_index::func f = ix->funcs[it->second];
                f.off = off;
                ix->funcs.push_back(f);
                continue;
            }
            add_entry(*ix, map, cond_words, off);
            built.emplace(list, ix->funcs.size() - 1);
        }
        return ix.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void qorv::pd_free_rule_index(const pd_rule_index *index) noexcept
{
    delete index;
}

qorv::pd_rule_span qorv::pd_indexed_rules(const pd_rule_index *index, uint64_t entry_off) noexcept
{
    if (index == nullptr)
        return {};
    auto it =
        std::lower_bound(index->funcs.begin(), index->funcs.end(), entry_off,
                         [](const pd_rule_index::func &f, uint64_t off) { return f.off < off; });
    if (it == index->funcs.end() || it->off != entry_off)
        return {};
    const pd_keyed_rule *base = index->rules.data();
    return {base + it->first,
            base + it->unkeyed,
            base + it->first + it->count,
            index->keys.data() + it->key_words,
            index->ranks.data() + it->key_words,
            index->runs.data() + it->first_run,
            index->cond_words};
}
