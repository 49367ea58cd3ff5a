// Door checks of restored records: every pointer, length and compiled
// expression a check will follow must lie inside the region (or buffer) it
// came from before anything reads through it.
//
// Records carry no alignment promise (region payloads start anywhere), so
// nothing here asks for it: records are passed by address and their fields
// loaded in place (shared-storage/in_place.h), never bound to a reference.
// None of these calls allocates, writes or touches the disk, except the
// constructor of checked_rules, which allocates the set it keeps.
#ifndef QORV_RULES_REGION_CHECK_H
#define QORV_RULES_REGION_CHECK_H

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "qorv/rules_layout.h"
#include "shared-storage/in_place.h"

namespace qorv {

// Fields of the pattern library's compiled-expression header: its magic read
// as a host integer, and the offset of its character tables pointer.
constexpr uint32_t pcre_magic_host = 0x50435245; // "PCRE"
constexpr size_t pcre_tables_at = 48;

// Byte orders a compiled expression may be stored in: host order only, or
// either order (a rules database, whose load converts foreign blocks later).
enum class expression_order { host, either };

// Bytes of a rule record that the core reads; the last four are never read.
constexpr size_t rule_read_size = offsetof(qorv_rule, reserved_460);

// True when the `available` bytes at `block` start with one compiled
// expression: the pattern library's magic (in host order, or in either order
// with expression_order::either), a recorded size of at least the 64-byte
// header and at most `available`, and the name table followed by the shortest
// code inside the recorded size (its fields read in the block's byte order).
// Sets *swapped (when given) to whether the block is in the other byte order.
// Reads only the header, by copy. Costs constant time.
bool expression_sound(const void *block, uint64_t available, expression_order order,
                      bool *swapped = nullptr);

// The rules of one region that have passed region_bounds::rule, by exact
// address, so that a rule reached again (from another group) is not checked
// again. Only full rule checks are recorded: a false-positive entry, of
// which only flow and next are checked, is never taken for a checked rule.
//
// One byte per 128-byte cell of the region holds the checked rule's offset
// within the cell, plus one. Rules need 460 bytes each, so two rules share a
// cell only when they overlap; such a second rule is not recorded and is
// checked again wherever it is reached. The cells are allocated (zeroed) by
// the constructor; when that fails the set records nothing, and every rule
// is checked at each reference.
class checked_rules {
public:
    checked_rules(const void *base, uint64_t size);

    bool contains(const qorv_rule *r) const
    {
        const uint64_t off = offset(r);
        return cells_ != nullptr && off < size_ &&
               cells_.get()[off / cell_size] == off % cell_size + 1;
    }
    // Records `r`, which lies inside the region and has passed the check.
    void add(const qorv_rule *r)
    {
        const uint64_t off = offset(r);
        if (cells_ != nullptr && off < size_ && cells_.get()[off / cell_size] == 0)
            cells_.get()[off / cell_size] = static_cast<uint8_t>(off % cell_size + 1);
    }

private:
    static constexpr uint64_t cell_size = 128;
    static_assert(cell_size <= rule_read_size && cell_size < 255, "one rule start per cell");
    struct free_deleter {
        void operator()(uint8_t *p) const { std::free(p); }
    };

    uint64_t offset(const qorv_rule *r) const { return reinterpret_cast<uintptr_t>(r) - base_; }

    uintptr_t base_;
    uint64_t size_;
    std::unique_ptr<uint8_t[], free_deleter> cells_;
};

// Checks of records that lie in one region [base, base + size). Each call
// costs one walk of what it checks (lists and chains are cut off once longer
// than the region could hold); none allocates or writes.
class region_bounds {
public:
    region_bounds(const void *base, uint64_t size, expression_order order)
        : base_(reinterpret_cast<uintptr_t>(base)), size_(base == nullptr ? 0 : size), order_(order)
    {}

    // From here on, sets *flag when a compiled expression that passes is in
    // the other byte order or names character tables: the byte-order fix
    // would change it (it leaves a host-order block without tables as it is).
    void note_conversions(bool *flag) { converts_ = flag; }

    const void *base() const { return reinterpret_cast<const void *>(base_); }
    uint64_t size() const { return size_; }

    // Whether [p, p + n) lies inside the region (never for null).
    bool holds(const void *p, uint64_t n) const { return in_place::inside(base(), size_, p, n); }
    // Null, or a NUL-terminated text inside the region. A text that starts
    // a block of the region allocator (the 11 bytes before it are a used
    // block's header) must end inside that block's payload; the search for
    // its terminator reads no further.
    bool text(const char *t) const;
    // Null, or `len` bytes inside the region.
    bool bytes(const void *t, uint64_t len) const { return t == nullptr || holds(t, len); }

    // A compiled expression filling a slot of `re_size` bytes inside the
    // region (its recorded size within the slot), whose character tables
    // pointer is null or points at whole tables inside the region, with its
    // study block `extra` (null for none; see study()).
    bool expression(const pcre *re, int32_t re_size, const pcre_extra *extra) const;
    // A study block, null or inside the region, that asks the pattern library
    // to follow or run nothing else (no JIT code, mark slot or tables) and
    // whose study data (its recorded size, read in the order of its
    // expression, and at least the bytes the library reads) lie inside.
    bool study(const pcre_extra *extra, bool swapped) const;

    // A pattern slot: its text, and its expression and study block when
    // re_size > 0.
    bool pattern(const qorv_pattern *p) const;
    // A literal (its text_len bytes) or pattern matcher; other kinds test
    // nothing and are not looked at.
    bool matcher(const qorv_text_matcher *m) const;
    // A suffix set whose array and items lie inside.
    bool set(const qorv_rev_ordered_set *s) const;
    // A map whose buckets, nodes, keys and values of `value_size` bytes (or
    // MAP_VALUE_TEXT) lie inside.
    bool map(const map_table *m, size_t value_size) const;
    // A false-positive list: its script set, as many chains as scripts, each
    // chain of entries inside and ending.
    bool fp_list(const qorv_fp_list *l) const;
    // Everything a rule record refers to (the record itself is the caller's).
    bool rule(const qorv_rule *r) const;
    // A chain of rules linked by `next` from `first` (null is an empty chain):
    // each record's read part inside, each rule sound, the chain ending.
    // With `checked`, every rule that passes is recorded there.
    bool rule_chain(const qorv_rule *first, checked_rules *checked = nullptr) const;
    // A reference to a rule: its read part inside, and the rule either
    // recorded in `checked` or sound (then recorded).
    bool rule_ref(const qorv_rule *r, checked_rules &checked) const;

private:
    // Starts loading the cache line at `p` when it lies inside the region;
    // reads nothing.
    void prefetch(const void *p) const;
    void prefetch_pattern(const qorv_pattern *p) const;
    // Starts loading the blocks that the record `r` points at first (when
    // the record lies inside), so that their misses overlap one another and
    // the check of the rule before it.
    void prefetch_rule(const qorv_rule *r) const;
    // The same one step further: the blocks that those blocks point at (study
    // data, map chains, set texts, false-positive entries), for a record
    // whose first blocks were asked for before.
    void prefetch_rule_deep(const qorv_rule *r) const;
    // Starts loading every line of the span that holds the blocks the record
    // `r` points at (the writer lays a rule's texts, expressions, maps, sets
    // and false-positive entries out one after another), less the body of
    // its flow expression, which the check does not read. Returns false,
    // having asked for nothing, when the record is not inside or the span is
    // wider than max_block_span: its blocks lie apart, and prefetch_rule and
    // prefetch_rule_deep ask for them one by one.
    bool prefetch_blocks(const qorv_rule *r) const;
    static constexpr uint64_t max_block_span = 16384;
    void prefetch_items(const qorv_rev_ordered_set *s, uint32_t most) const;
    // Bytes from `t` (inside) to the end of the block whose payload it
    // starts, or to the region's end when no block header precedes it.
    uint64_t text_room(const char *t) const;
    // A chain of false-positive entries: only flow and next are read.
    bool entry_chain(const qorv_rule *e) const;
    bool compiled(const pcre *re, int32_t re_size, bool *swapped) const;

    uintptr_t base_;
    uint64_t size_;
    expression_order order_;
    bool *converts_ = nullptr;
};

} // namespace qorv

#endif
