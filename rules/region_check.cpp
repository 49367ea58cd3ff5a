// Door checks of restored records and compiled expressions.

#include "rules/region_check.h"

#include <algorithm>
#include <cstring>

namespace qorv {
namespace {

// The compiled-expression header of the pattern library (64 bytes): the
// magic and the size of the whole block are its first two words; the name
// table's offset, entry size and entry count are 16-bit words at 34, 36 and
// 38; the character tables pointer lies at 48. The code follows the name
// table.
constexpr uint64_t header_size = 64;
constexpr uint32_t magic_host = 0x50435245;  // "PCRE" read as a host integer
constexpr uint32_t magic_swapped = 0x45524350;
constexpr size_t size_at = 4;
constexpr size_t name_table_offset_at = 34;
constexpr size_t name_entry_size_at = 36;
constexpr size_t name_count_at = 38;
constexpr size_t tables_at = 48;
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

uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

template <typename T>
T load(const void *block, size_t at, bool swapped) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char *>(block) + at, sizeof v);
    if (!swapped) return v;
    if constexpr (sizeof(T) == 2) return swap16(v);
    else return swap32(v);
}

}  // namespace

bool expression_sound(const void *block, uint64_t available, expression_order order,
                      bool *swapped) {
    if (block == nullptr || available < header_size) return false;
    const uint32_t magic = load<uint32_t>(block, 0, false);
    bool sw = false;
    if (magic == magic_swapped && order == expression_order::either) {
        sw = true;
    } else if (magic != magic_host) {
        return false;
    }
    const uint64_t recorded = load<uint32_t>(block, size_at, sw);
    if (recorded < header_size || recorded > available) return false;
    // The matcher starts reading the code after the name table: both must
    // lie inside the recorded block.
    const uint64_t code_start =
        load<uint16_t>(block, name_table_offset_at, sw) +
        uint64_t{load<uint16_t>(block, name_count_at, sw)} * load<uint16_t>(block, name_entry_size_at, sw);
    if (code_start + min_code_size > recorded) return false;
    if (swapped != nullptr) *swapped = sw;
    return true;
}

bool region_bounds::text(const char *t) const {
    if (t == nullptr) return true;
    if (!holds(t, 1)) return false;
    return std::memchr(t, '\0', size_ - (reinterpret_cast<uintptr_t>(t) - base_)) != nullptr;
}

bool region_bounds::compiled(const pcre *re, int32_t re_size, bool *swapped) const {
    if (re_size <= 0 || !holds(re, static_cast<uint64_t>(re_size)) ||
        !expression_sound(re, static_cast<uint64_t>(re_size), order_, swapped))
        return false;
    const void *tables = nullptr;
    std::memcpy(&tables, reinterpret_cast<const unsigned char *>(re) + tables_at, sizeof tables);
    return bytes(tables, tables_size);
}

bool region_bounds::study(const pcre_extra *extra, bool swapped) const {
    if (extra == nullptr) return true;
    if (!holds(extra, sizeof(pcre_extra)) || (extra->flags & forbidden_extra_flags) != 0)
        return false;
    if ((extra->flags & PCRE_EXTRA_STUDY_DATA) == 0) return true;
    const void *data = extra->study_data;
    if (!holds(data, study_data_size)) return false;
    const uint64_t recorded = load<uint32_t>(data, 0, swapped);
    return holds(data, std::max(recorded, study_data_size));
}

bool region_bounds::expression(const pcre *re, int32_t re_size, const pcre_extra *extra) const {
    bool swapped = false;
    return compiled(re, re_size, &swapped) && study(extra, swapped);
}

bool region_bounds::pattern(const qorv_pattern &p) const {
    return text(p.text) && (p.re_size <= 0 || expression(p.re, p.re_size, p.re_extra));
}

bool region_bounds::matcher(const qorv_text_matcher &m) const {
    if (m.kind == QORV_MATCH_LITERAL)
        return m.text_len <= 0 || bytes(m.pat.text, static_cast<uint64_t>(m.text_len));
    if (m.kind == QORV_MATCH_PATTERN) return pattern(m.pat);
    return true;
}

bool region_bounds::set(const qorv_rev_ordered_set &s) const {
    return qorv_rev_ordered_set_check_in_range(&s, base(), size_) == 1;
}

bool region_bounds::map(const map_table &m, size_t value_size) const {
    return map_check_in_range_(&m, base(), size_, value_size) == 1;
}

bool region_bounds::entry_chain(const qorv_rule *e) const {
    for (uint64_t n = 0; e != nullptr; e = e->next, ++n) {
        if (n > size_ / rule_read_size || !holds(e, rule_read_size) || !pattern(e->flow))
            return false;
    }
    return true;
}

bool region_bounds::fp_list(const qorv_fp_list &l) const {
    if (!set(l.scripts)) return false;
    if (l.count <= 0) return true;
    if (l.scripts.count != static_cast<uint32_t>(l.count) ||
        !holds(l.lists, static_cast<uint64_t>(l.count) * sizeof(qorv_rule *)))
        return false;
    for (int32_t i = 0; i < l.count; ++i)
        if (!entry_chain(l.lists[i])) return false;
    return true;
}

bool region_bounds::rule(const qorv_rule &r) const {
    if (!pattern(r.flow) || !matcher(r.param_match) || !matcher(r.param0_filter) ||
        !matcher(r.param1_filter))
        return false;
    if (!bytes(r.param_suffix, r.param_suffix_len) || !bytes(r.script_text, r.script_text_len) ||
        !bytes(r.prefix, r.prefix_len))
        return false;
    // The script pattern runs unstudied: no study block to look at.
    bool swapped = false;
    if (r.script_re_size > 0 && !compiled(r.script_re, r.script_re_size, &swapped)) return false;
    if (r.funcs != nullptr &&
        (!holds(r.funcs, sizeof *r.funcs) || !map(r.funcs->table, sizeof(int32_t))))
        return false;
    return set(r.param_paths) && fp_list(r.fp_list);
}

bool region_bounds::rule_chain(const qorv_rule *first) const {
    for (uint64_t n = 0; first != nullptr; first = first->next, ++n) {
        if (n > size_ / rule_read_size || !holds(first, rule_read_size) || !rule(*first))
            return false;
    }
    return true;
}

}  // namespace qorv
