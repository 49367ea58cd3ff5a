// Building and reading the rule index of the compiled pattern database.
#include "rules/pd_rule_index.h"

#include "rules/pd_reader.h"
#include "shared-storage/in_place.h"

#include <algorithm>
#include <array>
#include <map>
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

// Whether the entry at `entry_off` has the suppression list `sups` (its
// offsets, end mark left out).
bool suppressions_alike(const unsigned char *map, uint64_t entry_off, std::string_view sups)
{
    const unsigned char *list = map + entry_off + sizeof(qorv_pd_func);
    const unsigned char *end = list;
    while (!absent(u64(end, 0)))
        end += 8;
    return std::string_view(reinterpret_cast<const char *>(list),
                            static_cast<size_t>(end - list)) == sups;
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

// The image bits section of the file: image offset -> its record after the
// offset (first bytes, then the bits: 4 + cond_words words in the mapping),
// sorted by offset. Empty when the file has none, or
// one that does not lie wholly inside the file or names an image twice.
using image_bits = std::vector<std::pair<uint64_t, const unsigned char *>>;

image_bits read_image_bits(const unsigned char *map, uint64_t map_len, uint64_t cond_words)
{
    image_bits out;
    const uint64_t at = u64(map, offsetof(qorv_pd_header, reserved1));
    const uint64_t rec_len = 8 + 32 + 8 * cond_words;
    if (absent(at) || at % 8 != 0 || at >= map_len ||
        !qorv::in_place::inside(map_len, at, sizeof(qorv_pd_image_bits)) ||
        u64(map, at + offsetof(qorv_pd_image_bits, tag)) != QORV_PD_IMAGE_BITS_TAG)
        return out;
    const uint64_t count = u64(map, at + offsetof(qorv_pd_image_bits, count));
    if (count > (map_len - at) / rec_len ||
        !qorv::in_place::inside(map_len, at + sizeof(qorv_pd_image_bits), count * rec_len))
        return out;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char *rec = map + at + sizeof(qorv_pd_image_bits) + rec_len * i;
        out.emplace_back(u64(rec, 0), rec + 8);
    }
    std::sort(out.begin(), out.end());
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i].first == out[i - 1].first)
            return {};
    return out;
}

// The first bytes on which the flow image of the entry `e` can set a bit,
// into `f`, when the section knows them.
void first_bytes_of(const image_bits &images, const unsigned char *e, qorv::pd_rule_index::func &f)
{
    const uint64_t flow = u64(e, offsetof(qorv_pd_func, flow_db_off));
    auto it = std::lower_bound(images.begin(), images.end(),
                               std::make_pair(flow, static_cast<const unsigned char *>(nullptr)));
    if (absent(flow) || it == images.end() || it->first != flow)
        return;
    f.first_known = true;
    for (size_t w = 0; w < 4; ++w)
        f.first_bytes[w] = u64(it->second, 8 * w);
}

// Computes the flow needs of the entry at `entry_off`, whose indexed rules
// are ix.rules[f.first, f.first + f.count), into `f`.
void add_needs(qorv::pd_rule_index &ix, const unsigned char *map, uint64_t cond_words,
               const image_bits &images, uint64_t entry_off, qorv::pd_rule_index::func &f)
{
    if (images.empty())
        return;
    // What the initial set, the built-in tests (word 0 bits 0 to 15) and
    // every scan but the flow's may set.
    std::vector<uint64_t> reach(cond_words, 0);
    const uint64_t init = u64(map, offsetof(qorv_pd_header, init_cond_off));
    for (uint64_t w = 0; w < cond_words; ++w)
        reach[w] = absent(init) ? 0 : u64(map + init, 8 * w);
    reach[0] |= 0xFFFF;
    const unsigned char *e = map + entry_off;
    for (size_t field :
         {offsetof(qorv_pd_func, params_db_off), offsetof(qorv_pd_func, script_db_off),
          offsetof(qorv_pd_func, param1_db_off), offsetof(qorv_pd_func, param2_db_off)}) {
        const uint64_t db = u64(e, field);
        if (absent(db))
            continue;
        auto it = std::lower_bound(images.begin(), images.end(),
                                   std::make_pair(db, static_cast<const unsigned char *>(nullptr)));
        if (it == images.end() || it->first != db)
            return; // an image whose bits are unknown
        for (uint64_t w = 0; w < cond_words; ++w)
            reach[w] |= u64(it->second, 32 + 8 * w);
    }
    std::vector<uint64_t> needs(cond_words, 0);
    // Adds what `mask` needs beyond the reach over words [lo, hi]; false when
    // it needs nothing more.
    auto add = [&](const unsigned char *mask, uint64_t lo, uint64_t hi) {
        bool any = false;
        for (uint64_t w = lo; w <= hi && w < cond_words; ++w)
            if (const uint64_t d = u64(mask, 8 * w) & ~reach[w]) {
                needs[w] |= d;
                any = true;
            }
        return any;
    };
    for (size_t i = f.first; i < f.first + f.count; ++i) {
        const qorv::pd_keyed_rule &r = ix.rules[i];
        if (!add(map + r.off + offsetof(qorv_pd_rule, mask), r.lo_word, r.hi_word))
            return;
    }
    for (const unsigned char *list = e + sizeof(qorv_pd_func);; list += 8) {
        const uint64_t off = u64(list, 0);
        if (absent(off))
            break;
        if (!add(map + off + offsetof(qorv_pd_suppress, mask), 0, cond_words - 1))
            return;
    }
    f.first_need = ix.needs.size();
    for (uint64_t w = 0; w < cond_words; ++w)
        if (needs[w] != 0)
            ix.needs.push_back({w, needs[w]});
    f.need_count = ix.needs.size() - f.first_need;
    f.needs_known = true;
    first_bytes_of(images, e, f);
}

} // namespace

qorv::pd_rule_index *qorv::pd_build_rule_index(const unsigned char *map, uint64_t map_len,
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
        // The flow needs depend on the entry's other images as well, so
        // entries share them when they also have the same images.
        std::unordered_map<std::string_view, size_t> built;
        std::map<std::pair<size_t, std::array<uint64_t, 4>>, size_t> needs_of;
        const image_bits images = read_image_bits(map, map_len, cond_words);
        for (uint64_t off : entries) {
            const std::string_view list = rule_list_of(map, off);
            if (auto it = built.find(list); it != built.end()) {
                pd_rule_index::func f = ix->funcs[it->second];
                f.off = off;
                ix->funcs.push_back(f);
            } else {
                add_entry(*ix, map, cond_words, off);
                built.emplace(list, ix->funcs.size() - 1);
            }
            pd_rule_index::func &f = ix->funcs.back();
            f.needs_known = f.first_known = false;
            f.first_need = f.need_count = 0;
            const unsigned char *e = map + off;
            const std::array<uint64_t, 4> dbs = {u64(e, offsetof(qorv_pd_func, params_db_off)),
                                                 u64(e, offsetof(qorv_pd_func, script_db_off)),
                                                 u64(e, offsetof(qorv_pd_func, param1_db_off)),
                                                 u64(e, offsetof(qorv_pd_func, param2_db_off))};
            // Same rules, same suppressions and same images: same needs.
            const std::pair<size_t, std::array<uint64_t, 4>> key{built.find(list)->second, dbs};
            const std::string_view sups(reinterpret_cast<const char *>(e + sizeof(qorv_pd_func)),
                                        static_cast<size_t>(list.data() - 8 -
                                                            reinterpret_cast<const char *>(e) -
                                                            sizeof(qorv_pd_func)));
            if (auto it = needs_of.find(key);
                it != needs_of.end() && suppressions_alike(map, ix->funcs[it->second].off, sups)) {
                const pd_rule_index::func &g = ix->funcs[it->second];
                f.needs_known = g.needs_known;
                f.first_need = g.first_need;
                f.need_count = g.need_count;
                // The flow image may differ: its first bytes are the entry's own.
                f.first_known = false;
                if (f.needs_known)
                    first_bytes_of(images, e, f);
                continue;
            }
            add_needs(*ix, map, cond_words, images, off, f);
            needs_of.emplace(key, ix->funcs.size() - 1);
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
    if (index == nullptr || index->funcs.empty())
        return {};
    auto it = index->funcs.begin() + static_cast<std::ptrdiff_t>(index->last);
    if (index->last >= index->funcs.size() || it->off != entry_off) {
        it = std::lower_bound(
            index->funcs.begin(), index->funcs.end(), entry_off,
            [](const pd_rule_index::func &f, uint64_t off) { return f.off < off; });
        if (it == index->funcs.end() || it->off != entry_off)
            return {};
        index->last = static_cast<size_t>(it - index->funcs.begin());
    }
    const pd_keyed_rule *base = index->rules.data();
    return {base + it->first,
            base + it->unkeyed,
            base + it->first + it->count,
            index->keys.data() + it->key_words,
            index->ranks.data() + it->key_words,
            index->runs.data() + it->first_run,
            index->cond_words,
            it->needs_known,
            index->needs.data() + it->first_need,
            it->need_count,
            it->first_known ? it->first_bytes : nullptr};
}
