// Checks of a call against the compiled pattern database: the scans and
// built-in tests that build a condition set, suppression, and the first
// qualifying rule, turned into a verdict.
#include "qorv/pd_scan.h"

#include "rules/region_check.h"

#include "qorv/counters.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/func_params.h"
#include "qorv/queue_buffer.h"
#include "qorv/rules_layout.h"
#include "qorv/script_rules.h"
#include "qorv/str_helpers.h"
#include "qorv/target_checks.h"
#include "qorv/whitelist.h"
#include "rules/expression_run.h"
#include "rules/pd_reader.h"
#include "rules/pd_rule_index.h"
#include "shared-storage/in_place.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>

namespace {

using qorv::pd::absent;
using qorv::pd::i32;
using qorv::pd::u64;

constexpr int pcre_options = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE; // 0x4000010
// Bytes of a compiled expression's fixed header that must be present before
// the expression library may read it.
constexpr uint64_t pcre_header_min = 64;
constexpr int max_params = QORV_FUNC_PARAM_SLOTS;
constexpr int exclude_stop = -3;
constexpr uint32_t timer_id_check = 400;
constexpr uint32_t timer_id_rinit = 301;

constexpr uint64_t bit(int n)
{
    return uint64_t{1} << n;
}

// The mapped database as one scan sees it.
struct view {
    const unsigned char *map;
    const qorv_pd_header *header;
    hs_scratch_t *scratch;
    uint64_t words;
};

view current_view()
{
    const qorv_pd_header *h = qorv_pd_database_header();
    return {qorv_pd_database_map(), h, qorv_pd_database_scratch(),
            h ? static_cast<uint64_t>(QORV_GET(h, cond_words)) : 0};
}

// Sets or clears condition bit `n` when it lies inside the set; a bit named
// by the file outside the set is ignored. Constant time.
void change_bit(uint64_t *bits, uint64_t words, int64_t n, bool on)
{
    if (n < 0 || static_cast<uint64_t>(n) >= words * 64)
        return;
    uint64_t m = bit(static_cast<int>(n % 64));
    if (on)
        bits[n / 64] |= m;
    else
        bits[n / 64] &= ~m;
}

// Whether every bit of the `words`-word mask at `mask` is in `bits`.
bool mask_present(const void *mask, const uint64_t *bits, uint64_t words)
{
    for (uint64_t w = 0; w < words; ++w)
        if ((u64(mask, 8 * w) & ~bits[w]) != 0)
            return false;
    return true;
}

// Whether mask words [lo, hi] of the rule at `rec` are all in `bits`: the
// test of mask_present for a rule whose other mask words are zero.
// Cost: hi - lo + 1 word tests.
bool mask_words_present(const unsigned char *rec, const uint64_t *bits, uint32_t lo, uint32_t hi)
{
    for (uint64_t w = lo; w <= hi; ++w)
        if ((u64(rec, offsetof(qorv_pd_rule, mask) + 8 * w) & ~bits[w]) != 0)
            return false;
    return true;
}

// The first rule of `rules` at list place `from` or later that `passes`
// (which also tests the mask), in list order. A rule can pass the mask test
// only when its highest mask bit is set, so only the rules keyed by a set bit
// of `bits`, and those with an empty mask, are tried.
// Cost: one word test per condition word, a binary search within the run of
// each set bit that some rule has as its key, plus the rules tried; never
// allocates.
template <class Passes>
const qorv::pd_keyed_rule *first_passing(const qorv::pd_rule_span &rules, const uint64_t *bits,
                                         uint64_t words, uint32_t from, Passes passes)
{
    using qorv::pd_keyed_rule;
    const pd_keyed_rule *best = nullptr;
    // Tries a run of rules of one key, sorted by place.
    auto try_run = [&](const pd_keyed_rule *it, const pd_keyed_rule *end) {
        it = std::lower_bound(it, end, from,
                              [](const pd_keyed_rule &r, uint32_t p) { return r.pos < p; });
        for (; it != end && (best == nullptr || it->pos < best->pos); ++it)
            if (passes(*it)) {
                best = it;
                return;
            }
    };
    const uint64_t key_words = std::min(words, rules.words);
    for (uint64_t w = 0; w < key_words; ++w) {
        const uint64_t keys = rules.keys[w];
        for (uint64_t x = bits[w] & keys; x != 0; x &= x - 1) {
            const uint64_t below = keys & ((x & (0 - x)) - 1);
            const uint32_t run =
                rules.ranks[w] + static_cast<uint32_t>(__builtin_popcountll(below));
            try_run(rules.begin + rules.runs[run], rules.begin + rules.runs[run + 1]);
        }
    }
    try_run(rules.unkeyed, rules.end);
    return best;
}

// A hit that counts and the condition bit it names: the id itself below
// first_confirm_id, else the `bit` of its confirmation record (any value).
struct hit {
    bool counts = false;
    int64_t bit = 0;
};

// Decides whether a hit counts. Ids below first_confirm_id count as
// themselves; others need a confirmation record inside the file whose
// expression matches at the start of the scanned bytes.
// Cost: constant, plus one anchored expression run; never allocates.
hit counted_hit(unsigned int id, const qorv_pd_scan_ctx *ctx)
{
    const qorv_pd_header *h = qorv_pd_database_header();
    if (h == nullptr)
        return {};
    if (id < QORV_GET(h, first_confirm_id))
        return {true, id};
    uint64_t table = QORV_GET(h, confirm_table_off);
    if (absent(table))
        return {};
    const void *slot =
        qorv_pd_database_span(table + 8 * uint64_t{id - QORV_GET(h, first_confirm_id)}, 8);
    if (slot == nullptr)
        return {};
    uint64_t rec_off = u64(slot, 0);
    const void *rec = qorv_pd_database_span(rec_off, sizeof(qorv_pd_confirm) + pcre_header_min);
    if (rec == nullptr)
        return {};
    auto re = reinterpret_cast<const pcre *>(static_cast<const unsigned char *>(rec) +
                                             offsetof(qorv_pd_confirm, pattern));
    // The expression must be whole inside the file before the library reads it.
    const uint64_t re_off = rec_off + offsetof(qorv_pd_confirm, pattern);
    if (!qorv::expression_sound(re, qorv_pd_database_map_len() - re_off,
                                qorv::expression_order::host))
        return {};

    // The file's extra block keeps only its match limits: its pointers (study
    // data, tables, callout data, mark, compiled code) mean nothing in this
    // process. The library's own tables replace any the pattern names.
    pcre_extra extra{};
    uint64_t extra_off = u64(rec, offsetof(qorv_pd_confirm, extra_off));
    if (!absent(extra_off)) {
        const void *e = qorv_pd_database_span(extra_off, sizeof(pcre_extra));
        if (e == nullptr)
            return {};
        auto flags = qorv::pd::load<unsigned long>(e, offsetof(pcre_extra, flags));
        if (flags & PCRE_EXTRA_MATCH_LIMIT) {
            extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
            extra.match_limit = qorv::pd::load<unsigned long>(e, offsetof(pcre_extra, match_limit));
        }
        if (flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) {
            extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
            extra.match_limit_recursion =
                qorv::pd::load<unsigned long>(e, offsetof(pcre_extra, match_limit_recursion));
        }
    }
    const unsigned char *tables = nullptr;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_DEFAULT_TABLES, &tables) == 0 && tables != nullptr) {
        extra.flags |= PCRE_EXTRA_TABLES;
        extra.tables = tables;
    }
    int rc = qorv::run_expression(re, &extra, ctx->data,
                                  static_cast<int>(static_cast<uint32_t>(ctx->length)),
                                  pcre_options, "confirmation");
    if (rc <= 0)
        return {};
    return {true, i32(rec, offsetof(qorv_pd_confirm, bit))};
}

// The request state a match reads.
struct call_inputs {
    int params;         // parameter slots in use, 0 to 10
    const char *script; // current script name
    uint64_t script_len;
};

call_inputs read_inputs()
{
    int count = qorv_func_param_slots.count;
    const char *fname = qorv_cur_php_file.fname;
    return {std::clamp(count, 0, max_params), fname,
            strnlen(fname, sizeof qorv_cur_php_file.fname)};
}

const char *param_value(int i)
{
    return QORV_FUNC_PARAM_VALUE(i);
}

uint64_t param_len(int i)
{
    return static_cast<uint64_t>(
        std::clamp<int32_t>(qorv_func_param_slots.lens[i], 0, QORV_FUNC_PARAM_MAX_LEN));
}

// Runs the image at `db_off` over `len` bytes (low 32 bits) with `handler`.
// Returns 0, or non-zero when a handler stopped the scan or the runtime
// refused it (no scratch space). An absent image scans nothing and returns 0.
// Cost: one pass over the bytes; never allocates.
int scan(const view &v, uint64_t db_off, const char *data, uint64_t len,
         match_event_handler handler, uint64_t *bits)
{
    if (absent(db_off))
        return 0;
    if (v.scratch == nullptr || data == nullptr)
        return HS_INVALID;
    qorv_pd_scan_ctx ctx{bits, data, len};
    auto db = reinterpret_cast<const hs_database_t *>(v.map + db_off);
    return hs_scan(db, data, static_cast<unsigned int>(len), 0, v.scratch, handler, &ctx);
}

const char *entry_name(const view &v, const qorv_pd_func *entry)
{
    uint64_t off = u64(entry, offsetof(qorv_pd_func, name_off));
    return absent(off) ? nullptr : reinterpret_cast<const char *>(v.map + off);
}

uint64_t entry_db(const qorv_pd_func *entry, size_t field)
{
    return u64(entry, field);
}

void fill_from(qorv_check_result *res, const view &v, const qorv_pd_rule *rule)
{
    int32_t id = i32(rule, offsetof(qorv_pd_rule, id));
    uint64_t info_off = u64(rule, offsetof(qorv_pd_rule, info_off));
    uint64_t info = absent(info_off) ? 0 : reinterpret_cast<uintptr_t>(v.map + info_off);
    uint64_t mask0 = u64(rule, offsetof(qorv_pd_rule, mask));
    qorv_fill_verdict(res, static_cast<uint64_t>(static_cast<int64_t>(id)), info,
                      i32(rule, offsetof(qorv_pd_rule, action_mode)),
                      (mask0 & QORV_PD_F_EXCLUDE) != 0);
}

} // namespace

extern "C" int match_set_index(unsigned int id, unsigned long long, unsigned long long,
                               unsigned int, void *ctx)
{
    auto c = static_cast<qorv_pd_scan_ctx *>(ctx);
    const hit h = counted_hit(id, c);
    if (h.counts)
        change_bit(c->bits, current_view().words, h.bit, true);
    return 0;
}

extern "C" int match_set_index_exclude_list_args(unsigned int id, unsigned long long,
                                                 unsigned long long, unsigned int, void *ctx)
{
    auto c = static_cast<qorv_pd_scan_ctx *>(ctx);
    if (!counted_hit(id, c).counts)
        return 0;
    c->bits[0] |= QORV_PD_F_EXCL_ARGS_HIT;
    c->bits[0] &= ~QORV_PD_F_EXCL_ARGS_MISS;
    return exclude_stop;
}

extern "C" int match_set_index_exclude_list_script(unsigned int id, unsigned long long,
                                                   unsigned long long, unsigned int, void *ctx)
{
    auto c = static_cast<qorv_pd_scan_ctx *>(ctx);
    if (counted_hit(id, c).counts)
        c->bits[0] &= ~QORV_PD_F_EXCL_SCRIPT;
    return 0;
}

extern "C" int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long,
                                                     unsigned long long, unsigned int, void *ctx)
{
    auto c = static_cast<qorv_pd_scan_ctx *>(ctx);
    if (!counted_hit(id, c).counts)
        return 0;
    c->bits[0] |= QORV_PD_F_DOMAIN;
    return exclude_stop;
}

namespace {

// Whether some bit of the entry's flow needs is in `bits`.
bool any_need(const qorv::pd_rule_span &rules, const uint64_t *bits)
{
    for (size_t i = 0; i < rules.need_count; ++i)
        if (bits[rules.needs[i].word] & rules.needs[i].bits)
            return true;
    return false;
}

// match_rules; with `may_skip`, the steps after the flow scan are left out
// when the entry's flow needs say that no rule can qualify and no
// suppression fire any more. The rule returned, and bit 1 of *out, are then
// what the full steps give; the other bits of *out may differ.
const qorv_pd_rule *match(const qorv_pd_func *entry, const char *subject, uint64_t subject_len,
                          int32_t level, int32_t func_id, uint64_t *out, bool may_skip)
{
    const view v = current_view();
    if (v.header == nullptr || entry == nullptr) {
        if (out != nullptr)
            *out = 0;
        return nullptr;
    }
    const qorv_pd_header *h = v.header;
    const uint64_t flags = u64(entry, offsetof(qorv_pd_func, flags));

    // 1. The condition set, from the file's initial set and flag bits 2 to 4.
    uint64_t bits[QORV_PD_MAX_COND_WORDS];
    if (absent(QORV_GET(h, init_cond_off)))
        std::memset(bits, 0, 8 * v.words);
    else
        std::memcpy(bits, v.map + QORV_GET(h, init_cond_off), 8 * v.words);
    bits[0] |= flags & (QORV_PD_F_FLOW | QORV_PD_F_PARAMS | QORV_PD_F_SCRIPT);

    const auto at = reinterpret_cast<uintptr_t>(entry) - reinterpret_cast<uintptr_t>(v.map);
    const qorv::pd_rule_span indexed = qorv::pd_indexed_rules(qorv::pd_current_rule_index(), at);
    const bool skips = may_skip && indexed.begin != nullptr && indexed.needs_known;
    auto nothing_left = [&]() {
        if (out != nullptr)
            *out = bits[0];
        return nullptr;
    };
    if (skips && indexed.need_count == 0)
        return nothing_left(); // no rule, no suppression
    // A flow on whose first byte the flow scan sets nothing meets no need.
    const uint64_t flow_len = subject_len & 0xFFFFFFFFu;
    if (skips && indexed.first_bytes != nullptr && flow_len > 0 && subject != nullptr) {
        const auto first = static_cast<unsigned char>(subject[0]);
        if ((indexed.first_bytes[first / 64] >> (first % 64) & 1) == 0)
            return nothing_left();
    }

    // 2-6. The per-function scans.
    if (flags & QORV_PD_F_FLOW)
        scan(v, entry_db(entry, offsetof(qorv_pd_func, flow_db_off)), subject, flow_len,
             match_set_index, bits);
    if (skips && !any_need(indexed, bits))
        return nothing_left();
    const call_inputs in = read_inputs();
    if ((flags & QORV_PD_F_PARAMS) && in.params > 0) {
        uint64_t db = entry_db(entry, offsetof(qorv_pd_func, params_db_off));
        for (int i = 0; i < in.params; ++i)
            if (scan(v, db, param_value(i), param_len(i), match_set_index, bits) != 0)
                break;
    }
    if ((flags & QORV_PD_F_SCRIPT) && in.script_len > 0)
        scan(v, entry_db(entry, offsetof(qorv_pd_func, script_db_off)), in.script, in.script_len,
             match_set_index, bits);
    if ((flags & QORV_PD_F_PARAM1) && in.params > 0)
        scan(v, entry_db(entry, offsetof(qorv_pd_func, param1_db_off)), param_value(0),
             param_len(0), match_set_index, bits);
    if ((flags & QORV_PD_F_PARAM2) && in.params > 1)
        scan(v, entry_db(entry, offsetof(qorv_pd_func, param2_db_off)), param_value(1),
             param_len(1), match_set_index, bits);

    // 7-9. Exclude-list and domain black list scans, each ending at its first hit.
    if ((flags & (QORV_PD_F_EXCL_ARGS_HIT | QORV_PD_F_EXCL_ARGS_MISS)) && in.params > 0 &&
        !absent(QORV_GET(h, exclude_db_off))) {
        for (int i = 0; i < in.params; ++i)
            if (param_len(i) > 4 &&
                scan(v, QORV_GET(h, exclude_db_off), param_value(i), param_len(i),
                     match_set_index_exclude_list_args, bits) != 0)
                break;
    }
    if ((flags & QORV_PD_F_EXCL_SCRIPT) && in.script_len > 4)
        scan(v, QORV_GET(h, exclude_db_off), in.script, in.script_len,
             match_set_index_exclude_list_script, bits);
    if ((flags & QORV_PD_F_DOMAIN) && in.params > 0 && !absent(QORV_GET(h, domain_db_off))) {
        char domain[256] = {};
        for (int i = 0; i < in.params; ++i) {
            if (param_len(i) <= 4)
                continue;
            qorv_extract_domain_name(param_value(i), domain);
            if (scan(v, QORV_GET(h, domain_db_off), domain, strnlen(domain, sizeof domain),
                     match_set_index_domain_blak_list_args, bits) != 0)
                break;
        }
    }

    // 10-13. Built-in tests.
    if ((flags & QORV_PD_F_MAIL) && qorv_check_mail_heuristic(entry_name(v, entry)) != 0)
        bits[0] |= QORV_PD_F_MAIL;
    if ((flags & QORV_PD_F_OPEN_MODE) && !absent(QORV_GET(h, open_mode_func_off)) &&
        reinterpret_cast<const unsigned char *>(entry) == v.map + QORV_GET(h, open_mode_func_off) &&
        in.params > 1) {
        const char *mode = param_value(1);
        uint64_t len = param_len(1);
        if ((len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b'))
            bits[0] &= ~QORV_PD_F_OPEN_MODE;
    }
    if ((flags & (QORV_PD_F_DANGER | QORV_PD_F_EXCLUDE)) && qorv_malware_dir_path != nullptr &&
        in.script_len > 0 && in.params > 0) {
        for (int i = 0; i < in.params; ++i) {
            if (param_len(i) > 0 && qorv_check_if_file_marked_as_danger(param_value(i), in.script,
                                                                        qorv_malware_dir_fd) == 1) {
                bits[0] |= QORV_PD_F_DANGER;
                break;
            }
        }
    }
    if (flags & QORV_PD_F_EXCLUDE) {
        if ((bits[0] & QORV_PD_F_DANGER) || qorv_check_exclude_list() != 0)
            bits[0] |= QORV_PD_F_EXCLUDE;
    }

    // 14. Suppressions, in order; later records see earlier clearings.
    const unsigned char *list =
        reinterpret_cast<const unsigned char *>(entry) + sizeof(qorv_pd_func);
    for (;; list += 8) {
        uint64_t off = u64(list, 0);
        if (absent(off))
            break;
        const unsigned char *rec = v.map + off;
        if (mask_present(rec + offsetof(qorv_pd_suppress, mask), bits, v.words)) {
            bits[0] &= ~QORV_PD_F_SCRIPT_RULES;
            change_bit(bits, v.words, i32(rec, offsetof(qorv_pd_suppress, bit)), false);
        }
    }

    // 15. The first qualifying rule, in list order; the whitelist is asked
    // only about rules that pass every other test, in that order.
    auto serves = [&](const unsigned char *rec) {
        const unsigned char *group = v.map + u64(rec, offsetof(qorv_pd_rule, group_off));
        return ((func_id != 0 && i32(group, offsetof(qorv_pd_group, func_id)) == func_id) ||
                i32(group, offsetof(qorv_pd_group, is_group)) != 0) &&
               i32(rec, offsetof(qorv_pd_rule, level)) >= level;
    };
    if (indexed.begin != nullptr) {
        auto passes = [&](const qorv::pd_keyed_rule &k) {
            const unsigned char *rec = v.map + k.off;
            return serves(rec) && mask_words_present(rec, bits, k.lo_word, k.hi_word);
        };
        for (uint32_t from = 0;;) {
            const qorv::pd_keyed_rule *r = first_passing(indexed, bits, v.words, from, passes);
            if (r == nullptr)
                break;
            const unsigned char *rec = v.map + r->off;
            if (qorv_is_file_white_listed(
                    static_cast<uint32_t>(i32(rec, offsetof(qorv_pd_rule, id)))) == 0)
                return reinterpret_cast<const qorv_pd_rule *>(rec);
            from = r->pos + 1;
        }
    } else {
        // No index (memory ran out at load): every rule of the list in turn.
        for (list += 8;; list += 8) {
            uint64_t off = u64(list, 0);
            if (absent(off))
                break;
            const unsigned char *rec = v.map + off;
            if (absent(u64(rec, offsetof(qorv_pd_rule, group_off))) || !serves(rec) ||
                !mask_present(rec + offsetof(qorv_pd_rule, mask), bits, v.words))
                continue;
            if (qorv_is_file_white_listed(
                    static_cast<uint32_t>(i32(rec, offsetof(qorv_pd_rule, id)))) != 0)
                continue;
            return reinterpret_cast<const qorv_pd_rule *>(rec);
        }
    }

    // 16. No rule: report condition word 0.
    if (out != nullptr)
        *out = bits[0];
    return nullptr;
}

} // namespace

extern "C" const qorv_pd_rule *match_rules(const qorv_pd_func *entry, const char *subject,
                                           uint64_t subject_len, int32_t level, int32_t func_id,
                                           uint64_t *out)
{
    return match(entry, subject, subject_len, level, func_id, out, false);
}

extern "C" void qorv_pd_database_check(qorv_check_result *res, const qorv_pd_func *entry,
                                       const char *flow, uint64_t flow_len, int log_all,
                                       int32_t level, int32_t func_id)
{
    *res = qorv_check_result{};
    uint64_t start = 0;
    qorv_counter_saver_savetimer(&start);
    uint64_t word0 = 0;
    const qorv_pd_rule *rule = match(entry, flow, flow_len, level, func_id, &word0, true);
    auto code = entry ? qorv::pd::load<signed char>(entry, offsetof(qorv_pd_func, code)) : 0;
    qorv_counter_saver_add_rule(static_cast<uint32_t>(static_cast<int32_t>(timer_id_check) + code),
                                start);

    const view v = current_view();
    if (rule != nullptr) {
        if (u64(rule, offsetof(qorv_pd_rule, mask)) & QORV_PD_F_PARAM_TESTS)
            qorv_queue_buffer_uppercase_last();
        fill_from(res, v, rule);
    } else if ((word0 & QORV_PD_F_SCRIPT_RULES) && entry != nullptr) {
        // The script rules may upper-case the flow's first code, as in any chain check.
        const qorv_rule *script_rule = qorv_script_default_recognizer(
            entry_name(v, entry), const_cast<char *>(flow), flow_len);
        if (script_rule != nullptr)
            qorv_fill_verdict(res, QORV_GET(script_rule, id), QORV_GET(script_rule, info),
                              QORV_GET(script_rule, action_mode),
                              QORV_GET(script_rule, rule_type) ==
                                  QORV_RULE_TYPE_DANGER_OR_EXCLUSION);
    }
    qorv_finish_verdict(res, log_all);
}

extern "C" int qorv_pd_database_check_rinit(qorv_check_result *res, int32_t level, int32_t func_id,
                                            const char *text, uint64_t text_len)
{
    const view v = current_view();
    if (v.header == nullptr)
        return 0;
    if (absent(QORV_GET(v.header, rinit_func_off)))
        return 1;
    auto entry = reinterpret_cast<const qorv_pd_func *>(v.map + QORV_GET(v.header, rinit_func_off));
    uint64_t start = 0;
    qorv_counter_saver_savetimer(&start);
    const qorv_pd_rule *rule = match(entry, text, text_len, level, func_id, nullptr, true);
    qorv_counter_saver_add_rule(timer_id_rinit, start);
    if (rule != nullptr)
        fill_from(res, v, rule);
    return 1;
}
