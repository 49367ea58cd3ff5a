// Door checks of restored records and compiled expressions.

#include "rules/region_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qorv/region.h"

namespace qorv {
namespace {

// The compiled-expression header of the pattern library (64 bytes): the
// magic and the size of the whole block are its first two words; the name
// table's offset, entry size and entry count are 16-bit words at 34, 36 and
// 38; the character tables pointer lies at 48. The code follows the name
// table.
constexpr uint64_t header_size = 64;
constexpr uint32_t magic_host = pcre_magic_host;
constexpr uint32_t magic_swapped = 0x45524350;
constexpr size_t size_at = 4;
constexpr size_t name_table_offset_at = 34;
constexpr size_t name_entry_size_at = 36;
constexpr size_t name_count_at = 38;
constexpr size_t tables_at = pcre_tables_at;
// The shortest code: the outer bracket with its link, its closing bracket
// with its link, and the end.
constexpr uint64_t min_code_size = 7;
// A character tables block of the pattern library.
constexpr uint64_t tables_size = 1088;
// The study data the library reads behind pcre_extra::study_data: size,
// flags, the start bits and the minimum length.
constexpr uint64_t study_data_size = 44;
// Study block flags that make the library follow or run something else.
constexpr unsigned long forbidden_extra_flags =
    PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK | PCRE_EXTRA_TABLES;

uint32_t swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

template <typename T>
T load(const void *block, size_t at, bool swapped)
{
    const T v = in_place::load<T>(block, at);
    if (!swapped)
        return v;
    if constexpr (sizeof(T) == 2)
        return swap16(v);
    else
        return swap32(v);
}

} // namespace

checked_rules::checked_rules(const void *base, uint64_t size)
    : base_(reinterpret_cast<uintptr_t>(base)), size_(base == nullptr ? 0 : size),
      cells_(static_cast<uint8_t *>(
          size_ == 0 ? nullptr : std::calloc(size_ / cell_size + 1, 1)))
{}

bool expression_sound(const void *block, uint64_t available, expression_order order, bool *swapped)
{
    if (block == nullptr || available < header_size)
        return false;
    const uint32_t magic = load<uint32_t>(block, 0, false);
    bool sw = false;
    if (magic == magic_swapped && order == expression_order::either) {
        sw = true;
    } else if (magic != magic_host) {
        return false;
    }
    const uint64_t recorded = load<uint32_t>(block, size_at, sw);
    if (recorded < header_size || recorded > available)
        return false;
    // The matcher starts reading the code after the name table: both must
    // lie inside the recorded block.
    const uint64_t code_start = load<uint16_t>(block, name_table_offset_at, sw) +
                                uint64_t{load<uint16_t>(block, name_count_at, sw)} *
                                    load<uint16_t>(block, name_entry_size_at, sw);
    if (code_start + min_code_size > recorded)
        return false;
    if (swapped != nullptr)
        *swapped = sw;
    return true;
}

uint64_t region_bounds::text_room(const char *t) const
{
    const uint64_t off = reinterpret_cast<uintptr_t>(t) - base_;
    const uint64_t to_end = size_ - off;
    if (off < BRP_BLOCK_HEADER_SIZE)
        return to_end;
    const void *header = reinterpret_cast<const void *>(base_ + off - BRP_BLOCK_HEADER_SIZE);
    if (in_place::load<unsigned char>(header, 0) != 'B' ||
        in_place::load<unsigned char>(header, 1) != 'R' ||
        in_place::load<unsigned char>(header, BRP_BLOCK_HEADER_SIZE - 1) != BRP_BLOCK_USED)
        return to_end;
    const uint64_t payload = in_place::load<uint64_t>(header, 2);
    return payload != 0 && payload < to_end ? payload : to_end;
}

bool region_bounds::text(const char *t) const
{
    if (t == nullptr)
        return true;
    if (!holds(t, 1))
        return false;
    return std::memchr(t, '\0', text_room(t)) != nullptr;
}

bool region_bounds::compiled(const pcre *re, int32_t re_size, bool *swapped) const
{
    if (re_size <= 0 || !holds(re, static_cast<uint64_t>(re_size)) ||
        !expression_sound(re, static_cast<uint64_t>(re_size), order_, swapped))
        return false;
    const void *tables = in_place::load<const void *>(re, tables_at);
    if (converts_ != nullptr && (*swapped || tables != nullptr))
        *converts_ = true;
    return bytes(tables, tables_size);
}

bool region_bounds::study(const pcre_extra *extra, bool swapped) const
{
    if (extra == nullptr)
        return true;
    if (!holds(extra, sizeof(pcre_extra)))
        return false;
    const unsigned long flags = QORV_GET(extra, flags);
    if ((flags & forbidden_extra_flags) != 0)
        return false;
    if ((flags & PCRE_EXTRA_STUDY_DATA) == 0)
        return true;
    const void *data = QORV_GET(extra, study_data);
    if (!holds(data, study_data_size))
        return false;
    const uint64_t recorded = load<uint32_t>(data, 0, swapped);
    return holds(data, std::max(recorded, study_data_size));
}

bool region_bounds::expression(const pcre *re, int32_t re_size, const pcre_extra *extra) const
{
    bool swapped = false;
    return compiled(re, re_size, &swapped) && study(extra, swapped);
}

bool region_bounds::pattern(const qorv_pattern *p) const
{
    const int32_t re_size = QORV_GET(p, re_size);
    return text(QORV_GET(p, text)) &&
           (re_size <= 0 || expression(QORV_GET(p, re), re_size, QORV_GET(p, re_extra)));
}

bool region_bounds::matcher(const qorv_text_matcher *m) const
{
    const int32_t kind = QORV_GET(m, kind);
    if (kind == QORV_MATCH_LITERAL) {
        const int32_t len = QORV_GET(m, text_len);
        return len <= 0 || bytes(QORV_GET(m, pat.text), static_cast<uint64_t>(len));
    }
    if (kind == QORV_MATCH_PATTERN)
        return pattern(QORV_AT(m, pat));
    return true;
}

bool region_bounds::set(const qorv_rev_ordered_set *s) const
{
    return qorv_rev_ordered_set_check_in_range(s, base(), size_) == 1;
}

bool region_bounds::map(const map_table *m, size_t value_size) const
{
    return map_check_in_range_(m, base(), size_, value_size) == 1;
}

bool region_bounds::entry_chain(const qorv_rule *e) const
{
    for (uint64_t n = 0; e != nullptr; e = QORV_GET(e, next), ++n) {
        if (n > size_ / rule_read_size || !holds(e, rule_read_size) || !pattern(QORV_AT(e, flow)))
            return false;
    }
    return true;
}

bool region_bounds::fp_list(const qorv_fp_list *l) const
{
    if (!set(QORV_AT(l, scripts)))
        return false;
    const int32_t count = QORV_GET(l, count);
    if (count <= 0)
        return true;
    qorv_rule *const *lists = QORV_GET(l, lists);
    if (QORV_GET(l, scripts.count) != static_cast<uint32_t>(count) ||
        !holds(lists, static_cast<uint64_t>(count) * sizeof(qorv_rule *)))
        return false;
    for (int32_t i = 0; i < count; ++i)
        if (!entry_chain(in_place::load<const qorv_rule *>(lists, sizeof(qorv_rule *) * i)))
            return false;
    return true;
}

bool region_bounds::rule(const qorv_rule *r) const
{
    if (!pattern(QORV_AT(r, flow)) || !matcher(QORV_AT(r, param_match)) ||
        !matcher(QORV_AT(r, param0_filter)) || !matcher(QORV_AT(r, param1_filter)))
        return false;
    if (!bytes(QORV_GET(r, param_suffix), QORV_GET(r, param_suffix_len)) ||
        !bytes(QORV_GET(r, script_text), QORV_GET(r, script_text_len)) ||
        !bytes(QORV_GET(r, prefix), QORV_GET(r, prefix_len)))
        return false;
    // The script pattern runs unstudied: no study block to look at.
    bool swapped = false;
    const int32_t script_re_size = QORV_GET(r, script_re_size);
    if (script_re_size > 0 && !compiled(QORV_GET(r, script_re), script_re_size, &swapped))
        return false;
    const qorv_name_set_map *funcs = QORV_GET(r, funcs);
    if (funcs != nullptr &&
        (!holds(funcs, sizeof *funcs) || !map(QORV_AT(funcs, table), sizeof(int32_t))))
        return false;
    return set(QORV_AT(r, param_paths)) && fp_list(QORV_AT(r, fp_list));
}

// Inlined: as a call it cost more instructions than the check it serves.
[[gnu::always_inline]] inline void region_bounds::prefetch(const void *p) const
{
    if (reinterpret_cast<uintptr_t>(p) - base_ < size_)
        __builtin_prefetch(p);
}

void region_bounds::prefetch_pattern(const qorv_pattern *p) const
{
    prefetch(QORV_GET(p, text));
    if (QORV_GET(p, re_size) > 0) {
        prefetch(QORV_GET(p, re));
        prefetch(QORV_GET(p, re_extra));
    }
}

void region_bounds::prefetch_rule(const qorv_rule *r) const
{
    if (!holds(r, rule_read_size))
        return;
    prefetch_pattern(QORV_AT(r, flow));
    for (const qorv_text_matcher *m :
         {QORV_AT(r, param_match), QORV_AT(r, param0_filter), QORV_AT(r, param1_filter)}) {
        if (QORV_GET(m, kind) == QORV_MATCH_PATTERN)
            prefetch_pattern(QORV_AT(m, pat));
        else if (QORV_GET(m, kind) == QORV_MATCH_LITERAL)
            prefetch(QORV_GET(m, pat.text));
    }
    prefetch(QORV_GET(r, funcs));
    prefetch(QORV_GET(r, param_paths.items));
    prefetch(QORV_GET(r, fp_list.scripts.items));
    prefetch(QORV_GET(r, fp_list.lists));
}

void region_bounds::prefetch_items(const qorv_rev_ordered_set *s, uint32_t most) const
{
    char *const *items = QORV_GET(s, items);
    const uint32_t count = std::min(QORV_GET(s, count), most);
    if (count == 0 || !holds(items, sizeof(char *) * uint64_t{count}))
        return;
    for (uint32_t i = 0; i < count; ++i)
        prefetch(in_place::load<const char *>(items, sizeof(char *) * i));
}

void region_bounds::prefetch_rule_deep(const qorv_rule *r) const
{
    if (!holds(r, rule_read_size))
        return;
    const pcre_extra *extra = QORV_GET(r, flow.re_extra);
    if (QORV_GET(r, flow.re_size) > 0 && holds(extra, sizeof *extra))
        prefetch(QORV_GET(extra, study_data));
    const qorv_name_set_map *funcs = QORV_GET(r, funcs);
    if (holds(funcs, sizeof *funcs)) {
        map_node **buckets = QORV_GET(funcs, table.buckets);
        const uint32_t n = QORV_GET(funcs, table.bucket_count);
        if (n != 0 && holds(buckets, sizeof(void *) * uint64_t{n}))
            for (uint32_t b = 0; b < std::min<uint32_t>(n, 8); ++b)
                prefetch(in_place::load<const void *>(buckets, sizeof(void *) * b));
    }
    constexpr uint32_t most = 4;
    prefetch_items(QORV_AT(r, param_paths), most);
    prefetch_items(QORV_AT(r, fp_list.scripts), most);
    qorv_rule *const *lists = QORV_GET(r, fp_list.lists);
    const int32_t count = std::min<int32_t>(QORV_GET(r, fp_list.count), most);
    if (count > 0 && holds(lists, sizeof(qorv_rule *) * static_cast<uint64_t>(count)))
        for (int32_t i = 0; i < count; ++i)
            prefetch(in_place::load<const qorv_rule *>(lists, sizeof(qorv_rule *) * i));
}

bool region_bounds::prefetch_blocks(const qorv_rule *r) const
{
    if (!holds(r, rule_read_size))
        return false;
    // Every block the check reads starts at one of these addresses (or is
    // reached through one, after it in the writer's order). Read as plain
    // numbers: nothing is followed here.
    const uintptr_t starts[] = {
        reinterpret_cast<uintptr_t>(QORV_GET(r, flow.text)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, flow.re)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, flow.re_extra)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, param_match.pat.text)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, param0_filter.pat.text)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, param1_filter.pat.text)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, param_suffix)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, script_text)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, prefix)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, funcs)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, param_paths.items)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, fp_list.scripts.items)),
        reinterpret_cast<uintptr_t>(QORV_GET(r, fp_list.lists)),
    };
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (const uintptr_t a : starts) {
        if (a - base_ >= size_)
            continue; // null, or outside: the check says which
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    if (hi == 0)
        return true; // nothing to load
    if (hi - lo > max_block_span)
        return false;
    // The body of the flow expression: the lines after its header's, up to
    // the one that holds its end (line addresses).
    uintptr_t body_from = UINTPTR_MAX, body_to = 0;
    const int32_t re_size = QORV_GET(r, flow.re_size);
    if (re_size > 0) {
        const uintptr_t re = reinterpret_cast<uintptr_t>(QORV_GET(r, flow.re));
        body_from = (re | 63) + 1;
        body_to = (re + static_cast<uint32_t>(re_size)) & ~uintptr_t{63};
    }
    const uintptr_t end = std::min<uintptr_t>(hi + 64, base_ + size_);
    for (uintptr_t line = lo & ~uintptr_t{63}; line < end; line += 64) {
        if (line >= body_from && line < body_to)
            line = body_to - 64; // aligned and below body_to: the loop goes on at body_to
        else
            __builtin_prefetch(reinterpret_cast<const void *>(line));
    }
    return true;
}

bool region_bounds::rule_chain(const qorv_rule *first, checked_rules *checked) const
{
    // The records lie in a row; each rule's blocks in a span of their own.
    // While a rule is checked, the record three rules on is asked for, and the
    // blocks of the one two rules on, whose record came in one rule earlier.
    // Where a rule's blocks lie apart, they are asked for one by one (deep
    // targets one rule ahead, first ones two rules ahead).
    const qorv_rule *ahead2 = nullptr;
    const qorv_rule *ahead3 = nullptr;
    bool spans = true;
    auto next_of = [this](const qorv_rule *r) -> const qorv_rule * {
        return holds(r, rule_read_size) ? QORV_GET(r, next) : nullptr;
    };
    if (holds(first, rule_read_size)) {
        ahead2 = next_of(next_of(first));
        ahead3 = next_of(ahead2);
    }
    for (uint64_t n = 0; first != nullptr; first = QORV_GET(first, next), ++n) {
        if (n > size_ / rule_read_size || !holds(first, rule_read_size))
            return false;
        if (holds(ahead3, rule_read_size))
            for (size_t at = 0; at < rule_read_size; at += 64)
                prefetch(reinterpret_cast<const char *>(ahead3) + at);
        if (spans && ahead2 != nullptr)
            spans = prefetch_blocks(ahead2);
        if (!spans) {
            const qorv_rule *next = QORV_GET(first, next);
            if (holds(next, rule_read_size)) {
                prefetch_rule_deep(next);
                prefetch_rule(QORV_GET(next, next));
            }
            spans = true; // tried again on the next rule
        }
        if (!rule(first))
            return false;
        if (checked != nullptr)
            checked->add(first);
        ahead2 = ahead3;
        ahead3 = next_of(ahead3);
    }
    return true;
}

bool region_bounds::rule_ref(const qorv_rule *r, checked_rules &checked) const
{
    if (!holds(r, rule_read_size))
        return false;
    if (checked.contains(r))
        return true;
    if (!rule(r))
        return false;
    checked.add(r);
    return true;
}

} // namespace qorv
