// Door check of a rules database root before anything follows its pointers.

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qorv/rules_layout.h"

namespace {

// The compiled-pattern header of the pattern library: magic and whole size
// are its first two words, the character tables pointer lies at offset 48.
constexpr uint64_t compiled_header_size = 64;
constexpr uint32_t compiled_magic = 0x50435245;  // "PCRE"
constexpr uint32_t compiled_magic_swapped = 0x45524350;
constexpr size_t compiled_tables_offset = 48;
constexpr uint64_t tables_size = 1088;
// The study block the library reads behind pcre_extra::study_data.
constexpr uint64_t study_size = 44;
// Flags of a study block that make the library follow or run something else.
constexpr unsigned long forbidden_extra_flags =
    PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK | PCRE_EXTRA_TABLES;

uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

class bounds {
  public:
    bounds(const void *base, uint64_t size) : base_(reinterpret_cast<uintptr_t>(base)), size_(size) {}

    // Whether [p, p + n) lies inside the region.
    bool holds(const void *p, uint64_t n) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return p != nullptr && a >= base_ && n <= size_ && a - base_ <= size_ - n;
    }
    // A record of `n` bytes. Region payloads carry no alignment promise, so
    // an unaligned record is accepted as long as it lies inside.
    bool record(const void *p, uint64_t n) const { return holds(p, n); }
    // Null, or a NUL-terminated text inside the region.
    bool text(const char *t) const {
        if (t == nullptr) return true;
        if (!holds(t, 1)) return false;
        return std::memchr(t, '\0', size_ - (reinterpret_cast<uintptr_t>(t) - base_)) != nullptr;
    }
    // Null, or `len` bytes inside the region.
    bool bytes(const void *t, uint64_t len) const { return t == nullptr || holds(t, len); }

    // A compiled pattern of `re_size` bytes, in either byte order (the
    // load-time fix converts it later), whose own size fits the slot.
    bool compiled(const pcre *re, int32_t re_size) const {
        if (re_size < 0 || static_cast<uint64_t>(re_size) < compiled_header_size ||
            !holds(re, static_cast<uint64_t>(re_size)))
            return false;
        uint32_t magic = 0, size = 0;
        const void *tables = nullptr;
        const auto *raw = reinterpret_cast<const unsigned char *>(re);
        std::memcpy(&magic, raw, sizeof magic);
        std::memcpy(&size, raw + 4, sizeof size);
        std::memcpy(&tables, raw + compiled_tables_offset, sizeof tables);
        if (magic == compiled_magic_swapped) {
            size = swap32(size);
        } else if (magic != compiled_magic) {
            return false;
        }
        return size >= compiled_header_size && size <= static_cast<uint64_t>(re_size) &&
               bytes(tables, tables_size);
    }

    bool study(const pcre_extra *extra) const {
        if (extra == nullptr) return true;
        if (!record(extra, sizeof(pcre_extra))) return false;
        if (extra->flags & forbidden_extra_flags) return false;
        return !(extra->flags & PCRE_EXTRA_STUDY_DATA) || holds(extra->study_data, study_size);
    }

    bool pattern(const qorv_pattern &p) const {
        if (!text(p.text)) return false;
        return p.re_size <= 0 || (compiled(p.re, p.re_size) && study(p.re_extra));
    }

    bool matcher(const qorv_text_matcher &m) const {
        if (m.kind == QORV_MATCH_LITERAL)
            return m.text_len <= 0 || bytes(m.pat.text, static_cast<uint64_t>(m.text_len));
        if (m.kind == QORV_MATCH_PATTERN) return pattern(m.pat);
        return true;
    }

    bool set(const qorv_rev_ordered_set &s) const {
        return qorv_rev_ordered_set_check_in_range(&s, reinterpret_cast<const void *>(base_),
                                                   size_) == 1;
    }

    bool map(const map_table &m, size_t value_size) const {
        return map_check_in_range_(&m, reinterpret_cast<const void *>(base_), size_, value_size) ==
               1;
    }

    // A chain of false-positive entries: only flow and next are read.
    bool entry_chain(const qorv_rule *e) const {
        for (uint64_t n = 0; e != nullptr; e = e->next, ++n) {
            if (n > size_ / sizeof(qorv_rule) || !record(e, sizeof(qorv_rule)) || !pattern(e->flow))
                return false;
        }
        return true;
    }

    bool fp_list(const qorv_fp_list &l) const {
        if (!set(l.scripts)) return false;
        if (l.count <= 0) return true;
        if (l.scripts.count != static_cast<uint32_t>(l.count) ||
            !record(l.lists, static_cast<uint64_t>(l.count) * sizeof(qorv_rule *)))
            return false;
        for (int32_t i = 0; i < l.count; ++i)
            if (!entry_chain(l.lists[i])) return false;
        return true;
    }

    bool rule(const qorv_rule &r) const {
        if (!pattern(r.flow) || !matcher(r.param_match) || !matcher(r.param0_filter) ||
            !matcher(r.param1_filter))
            return false;
        if (!bytes(r.param_suffix, r.param_suffix_len) || !bytes(r.script_text, r.script_text_len) ||
            !bytes(r.prefix, r.prefix_len))
            return false;
        if (r.script_re_size > 0 && !compiled(r.script_re, r.script_re_size)) return false;
        if (r.funcs != nullptr && (!record(r.funcs, sizeof *r.funcs) || !map(r.funcs->table, 0)))
            return false;
        return set(r.param_paths) && fp_list(r.fp_list);
    }

    bool database(const qorv_global_data &g) const {
        uint64_t n = 0;
        for (const qorv_param_pattern *p = g.param_patterns; p != nullptr; p = p->next, ++n) {
            if (n > size_ / sizeof *p || !record(p, sizeof *p)) return false;
            if (p->re_size > 0 && (!compiled(p->re, p->re_size) || !study(p->re_extra)))
                return false;
        }
        if (!map(g.func_dict.table, sizeof(qorv_func_info)) || !map(g.domain_black_list.table, 0) ||
            !map(g.code_dict.table, MAP_VALUE_TEXT) || !map(g.extra_funcs.table, 0))
            return false;
        n = 0;
        for (const qorv_rule *r = g.all_rules; r != nullptr; r = r->next, ++n) {
            if (n > size_ / sizeof *r || !record(r, sizeof *r) || !rule(*r)) return false;
        }
        n = 0;
        for (const qorv_rule_group *gr = g.groups; gr != nullptr; gr = gr->next, ++n) {
            if (n > size_ / sizeof *gr || !record(gr, sizeof *gr) || !text(gr->name)) return false;
            uint64_t k = 0;
            for (const qorv_rule_ref *ref = gr->rules; ref != nullptr; ref = ref->next, ++k) {
                if (k > size_ / sizeof *ref || !record(ref, sizeof *ref) ||
                    !record(ref->rule, sizeof(qorv_rule)) || !rule(*ref->rule))
                    return false;
            }
        }
        return fp_list(g.default_fp_list) && set(g.targets);
    }

  private:
    uintptr_t base_;
    uint64_t size_;
};

}  // namespace

extern "C" int qorv_rules_check_database(const qorv_global_data *root, const void *base,
                                         uint64_t size) {
    const bounds b(base, size);
    return b.record(root, sizeof *root) && b.database(*root) ? 1 : 0;
}
