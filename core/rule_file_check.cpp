// Door checks of script rule files and of the script map.

#include "core/rule_file_check.h"

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qorv {
namespace {

// Size of the compiled-pattern header of the pattern library; `size` (the
// whole compiled form) is its second word, the character tables pointer
// lies at offset 48.
constexpr size_t compiled_header_size = 64;
constexpr uint32_t compiled_magic = 0x50435245;  // "PCRE"
constexpr size_t compiled_tables_offset = 48;
// Size of a character tables block of the pattern library.
constexpr size_t tables_size = 1088;
// Bytes of a rule record that the recognizers read.
constexpr size_t rule_read_size = offsetof(qorv_rule, reserved_460);

// Wraps one mapped region as a base address and a size, and tests whether pointers stored in its
// records stay inside it. The tests build on each other: holds() does the arithmetic, and a record
// is checked with it before its own fields are read.
class region_bounds {
 public:
  // A null region gets size 0, which usable() reports, so callers ask that first.
  explicit region_bounds(const brp_region *region)
      : base_(reinterpret_cast<uintptr_t>(region)),
        size_(region == nullptr ? 0 : brp_get_region_size(const_cast<brp_region *>(region))) {}

  bool usable() const { return size_ != 0; }
  uint64_t size() const { return size_; }

  // Whether [p, p + n) lies inside the region.
  bool holds(const void *p, uint64_t n) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // The order matters: a >= base_ keeps the subtraction from wrapping, and n <= size_ does the
    // same for size_ - n. With size_ 100 and n 8, offset 92 passes and 93 fails.
    return a >= base_ && n <= size_ && a - base_ <= size_ - n;
  }
  // For records whose fields are then read directly through the pointer, hence the multiple of 8.
  bool holds_aligned(const void *p, uint64_t n) const {
    return holds(p, n) && reinterpret_cast<uintptr_t>(p) % 8 == 0;
  }
  // Whether `t` is null or a NUL-terminated text inside the region.
  bool text(const char *t) const {
    if (t == nullptr) return true;
    if (!holds(t, 1)) return false;
    // The search for the NUL stops at the region's end: with size_ 100 and a text at offset 90, it
    // covers 10 bytes.
    const uint64_t room = size_ - (reinterpret_cast<uintptr_t>(t) - base_);
    return std::memchr(t, '\0', room) != nullptr;
  }
  // Whether `t` is null or `len` bytes inside the region.
  bool bytes(const void *t, uint64_t len) const { return t == nullptr || holds(t, len); }

  // The fixed header must fit before its fields are copied out; only then is the size it states
  // tested against the region. A null tables pointer is accepted, a null `re` is not.
  bool compiled(const pcre *re) const {
    if (!holds(re, compiled_header_size)) return false;
    uint32_t magic = 0, size = 0;
    const void *tables = nullptr;
    std::memcpy(&magic, re, sizeof magic);
    std::memcpy(&size, reinterpret_cast<const char *>(re) + 4, sizeof size);
    std::memcpy(&tables, reinterpret_cast<const char *>(re) + compiled_tables_offset,
                sizeof tables);
    return magic == compiled_magic && size >= compiled_header_size && holds(re, size) &&
           bytes(tables, tables_size);
  }

  bool study(const pcre_extra *extra) const {
    if (extra == nullptr) return true;
    if (!holds_aligned(extra, sizeof(pcre_extra))) return false;
    const unsigned long flags = extra->flags;
    // These flags would have the library run machine code or write through a pointer taken from
    // the block, so such a block is refused.
    if (flags & (PCRE_EXTRA_EXECUTABLE_JIT | PCRE_EXTRA_MARK)) return false;
    if ((flags & PCRE_EXTRA_TABLES) && !holds(extra->tables, tables_size)) return false;
    if (flags & PCRE_EXTRA_STUDY_DATA) {
      uint32_t size = 0;
      if (!holds(extra->study_data, sizeof size)) return false;
      std::memcpy(&size, extra->study_data, sizeof size);
      // The block's first word gives its length, which must cover at least that word itself.
      if (size < sizeof size || !holds(extra->study_data, size)) return false;
    }
    return true;
  }

  bool pattern(const qorv_pattern &p) const {
    if (!text(p.text)) return false;
    // With no positive re_size the compiled pointers are not looked at, whatever they hold.
    return p.re_size <= 0 || (compiled(p.re) && study(p.re_extra));
  }

  bool matcher(const qorv_text_matcher &m) const {
    if (m.kind == QORV_MATCH_LITERAL)
      return m.text_len <= 0 || bytes(m.pat.text, static_cast<uint64_t>(m.text_len));
    if (m.kind == QORV_MATCH_PATTERN) return m.pat.re_size <= 0 || compiled(m.pat.re);
    return true;
  }

  bool set(const qorv_rev_ordered_set &s) const {
    return qorv_rev_ordered_set_check_in_range(&s, reinterpret_cast<const void *>(base_), size_) ==
           1;
  }

  bool entry_chain(const qorv_rule *entry) const {
    // The count ends a chain that loops back on itself: if the region has room for 10 records, the
    // entry at n = 11 is refused. Each entry is checked before its next pointer is followed.
    for (uint64_t n = 0; entry != nullptr; entry = entry->next, ++n) {
      if (n > size_ / rule_read_size || !holds_aligned(entry, rule_read_size) ||
          !pattern(entry->flow))
        return false;
    }
    return true;
  }

  bool fp_list(const qorv_fp_list &l) const {
    if (!set(l.scripts)) return false;
    if (l.count <= 0 || l.lists == nullptr) return true;
    // count is positive here, so the cast cannot turn it into a huge value, and a 32-bit count
    // times a pointer size fits in 64 bits.
    if (!holds_aligned(l.lists, static_cast<uint64_t>(l.count) * sizeof(qorv_rule *)))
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
    if (r.script_re_size > 0 && !compiled(r.script_re)) return false;
    // The table header must lie in the region before its address goes to the map check, which
    // takes the value size, here an int32_t.
    if (r.funcs != nullptr &&
        (!holds_aligned(r.funcs, sizeof *r.funcs) ||
         !map_check_in_range_(&r.funcs->table, reinterpret_cast<const void *>(base_), size_,
                              sizeof(int32_t))))
      return false;
    return set(r.param_paths) && fp_list(r.fp_list);
  }

  uintptr_t base() const { return base_; }

 private:
  uintptr_t base_;
  uint64_t size_;
};

}  // namespace

// A null `first` is an empty list and passes once the region is usable. The count bounds a looping
// list as in entry_chain().
bool rule_file_sound(const brp_region *region, const qorv_rule *first) {
  const region_bounds bounds(region);
  if (!bounds.usable()) return false;
  for (uint64_t n = 0; first != nullptr; first = first->next, ++n) {
    if (n > bounds.size() / rule_read_size || !bounds.holds_aligned(first, rule_read_size) ||
        !bounds.rule(*first))
      return false;
  }
  return true;
}

bool script_map_sound(const brp_region *region, const map_ptr_t *map) {
  const region_bounds bounds(region);
  if (!bounds.usable() || !bounds.holds_aligned(map, sizeof *map)) return false;
  // Iteration follows the table's own layout, so this check has to succeed before map_next_ is
  // called.
  if (!map_check_in_range_(&map->table, reinterpret_cast<const void *>(bounds.base()),
                           bounds.size(), sizeof(void *)))
    return false;
  map_iter it = map_iter_();
  while (map_next_(&map->table, &it) != nullptr) {
    const char *name = nullptr;
    // Each value is a pointer to a text, copied out of its slot; a null one passes.
    std::memcpy(&name, map_value_(&it), sizeof name);
    if (!bounds.text(name)) return false;
  }
  return true;
}

}  // namespace qorv
