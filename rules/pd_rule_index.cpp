// Building and reading the rule index of the compiled pattern database.
#include "rules/pd_rule_index.h"

#include "rules/pd_reader.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

namespace {

using qorv::pd::absent;
using qorv::pd::u64;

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
    auto begin = ix.rules.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, ix.rules.end(),
              [](const qorv::pd_keyed_rule &a, const qorv::pd_keyed_rule &b) {
                  return a.key != b.key ? a.key < b.key : a.pos < b.pos;
              });
    auto unkeyed = std::find_if(begin, ix.rules.end(), [](const qorv::pd_keyed_rule &r) {
        return r.key == qorv::pd_no_key;
    });

    // The key bitmap, the keys below each word and where each key's run starts.
    const size_t key_words = ix.keys.size();
    const size_t first_run = ix.runs.size();
    ix.keys.resize(key_words + cond_words, 0);
    for (auto it = begin; it != unkeyed; ++it) {
        uint64_t &word = ix.keys[key_words + it->key / 64];
        const uint64_t b = uint64_t{1} << (it->key % 64);
        if ((word & b) == 0)
            ix.runs.push_back(static_cast<uint32_t>(it - begin));
        word |= b;
    }
    ix.runs.push_back(static_cast<uint32_t>(unkeyed - begin));
    uint32_t below = 0;
    for (uint64_t w = 0; w < cond_words; ++w) {
        ix.ranks.push_back(below);
        below += static_cast<uint32_t>(__builtin_popcountll(ix.keys[key_words + w]));
    }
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
        for (uint64_t off : entries)
            add_entry(*ix, map, cond_words, off);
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
