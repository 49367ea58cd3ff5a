// Needs of flow expressions, read from their compiled code.
#include "rules/flow_needs.h"

#include <cstddef>
#include <cstring>

namespace qorv {
namespace {

// Opcodes of the pattern library's compiled code (8-bit, two-byte links).
// flow_needs_trusted checks these against the library before any is used.
enum : uint8_t {
    op_end = 0,
    op_sod = 1,            // 1..5: \A, \G, \K, \B, \b: zero width
    op_word_boundary = 5,
    op_not_digit = 6,      // 6..14: one byte of a type
    op_anybyte = 14,
    op_notprop = 15,       // 15, 16: one character of a property (two more bytes)
    op_prop = 16,
    op_anynl = 17,         // 17..22: one or more bytes of a type
    op_extuni = 22,
    op_eodn = 23,          // 23..28: \Z, \z, $, $ (multiline), ^, ^ (multiline): zero width
    op_circm = 28,
    op_char = 29,
    op_chari = 30,
    op_not = 31,
    op_noti = 32,
    op_star = 33,          // 33..84: repeats of a byte, 13 per kind (char, chari, not, noti)
    op_notposuptoi = 84,
    op_typestar = 85,      // 85..97: repeats of a type
    op_typeposupto = 97,
    op_crstar = 98,        // 98..109: repeats of a class or back reference
    op_crposrange = 109,
    op_class = 110,
    op_nclass = 111,
    op_ref = 113,
    op_refi = 114,
    op_alt = 119,
    op_ket = 120,
    op_ketrmax = 121,
    op_ketrmin = 122,
    op_ketrpos = 123,
    op_assert = 125,       // 125..128: assertions
    op_assertback_not = 128,
    op_once = 129,         // 129..134, 136..139: groups
    op_once_nc = 130,
    op_bra = 131,
    op_brapos = 132,
    op_cbra = 133,
    op_cbrapos = 134,
    op_sbra = 136,
    op_sbrapos = 137,
    op_scbra = 138,
    op_scbrapos = 139,
    op_brazero = 146,      // 146..148: the next group may be skipped
    op_braposzero = 148,
};

constexpr int link_size = 2;
constexpr int max_depth = 64;
constexpr unsigned max_groups = 16;
// Sets of bytes kept per item; the smallest are kept when more arise.
constexpr int max_sets = 4;

struct byte_set {
    uint64_t w[4];

    byte_set() : w{0, 0, 0, 0} {}
    // Left unset: for slots that a count says are not in use yet, so that
    // the many short-lived needs of a reading do not clear them each time.
    struct unset {};
    byte_set(unset) {}

    void add(unsigned c) { w[c >> 6] |= uint64_t{1} << (c & 63); }
    void fill() { w[0] = w[1] = w[2] = w[3] = ~uint64_t{0}; }
    void merge(const byte_set &o)
    {
        for (int i = 0; i < 4; ++i)
            w[i] |= o.w[i];
    }
    int count() const
    {
        return __builtin_popcountll(w[0]) + __builtin_popcountll(w[1]) +
               __builtin_popcountll(w[2]) + __builtin_popcountll(w[3]);
    }
    bool operator==(const byte_set &o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
    // code_bit of every member.
    uint64_t folded() const
    {
        uint64_t m = 0;
        for (unsigned i = 0; i < 4; ++i)
            for (uint64_t bits = w[i]; bits != 0; bits &= bits - 1)
                m |= code_bit(static_cast<unsigned char>(64 * i + __builtin_ctzll(bits)));
        return m;
    }
};

// What any match of a piece of code needs: whether it may be empty, the
// bytes a non-empty match may start with, and sets of bytes of each of which
// every match holds one.
struct needs {
    bool empty_ok = true;
    byte_set first;
    int sets = 0;
    byte_set set[max_sets] = {byte_set::unset{}, byte_set::unset{}, byte_set::unset{},
                              byte_set::unset{}}; // the first `sets` are in use

    needs() = default;
    // Copies read the slots in use only.
    needs(const needs &o) : empty_ok(o.empty_ok), first(o.first), sets(o.sets)
    {
        for (int i = 0; i < sets; ++i)
            set[i] = o.set[i];
    }
    needs &operator=(const needs &o)
    {
        empty_ok = o.empty_ok;
        first = o.first;
        sets = o.sets;
        for (int i = 0; i < sets; ++i)
            set[i] = o.set[i];
        return *this;
    }

    void ask(const byte_set &s)
    {
        for (int i = 0; i < sets; ++i)
            if (set[i] == s)
                return;
        if (sets < max_sets) {
            set[sets++] = s;
            return;
        }
        // Keep the smallest sets: they tell the most.
        int worst = 0;
        for (int i = 1; i < sets; ++i)
            if (set[i].count() > set[worst].count())
                worst = i;
        if (s.count() < set[worst].count())
            set[worst] = s;
    }
};

// `a` then `b`.
void then(needs &a, const needs &b)
{
    if (a.empty_ok)
        a.first.merge(b.first);
    a.empty_ok = a.empty_ok && b.empty_ok;
    for (int i = 0; i < b.sets; ++i)
        a.ask(b.set[i]);
}

// `a` or `b`: a match of either holds a byte of the union of one set of each.
void either(needs &a, const needs &b)
{
    a.empty_ok = a.empty_ok || b.empty_ok;
    a.first.merge(b.first);
    needs out;
    for (int i = 0; i < a.sets; ++i)
        for (int j = 0; j < b.sets; ++j) {
            byte_set u = a.set[i];
            u.merge(b.set[j]);
            if (u.count() < 256)
                out.ask(u);
        }
    std::memcpy(a.set, out.set, sizeof a.set);
    a.sets = out.sets;
}

// One byte of `s`, repeated at least `min` times.
needs bytes_of(const byte_set &s, unsigned min)
{
    needs n;
    n.first = s;
    n.empty_ok = min == 0;
    if (min > 0)
        n.ask(s);
    return n;
}

// At least `min` bytes of which nothing is known.
needs any_bytes(unsigned min)
{
    byte_set all;
    all.fill();
    needs n;
    n.first = all;
    n.empty_ok = min == 0;
    return n;
}

// The other case of an ASCII letter, or the byte itself.
unsigned other_case(unsigned c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 'a';
    return c;
}

class reader {
public:
    reader(const uint8_t *begin, const uint8_t *end) : begin_(begin), end_(end) {}

    // The needs of the whole expression; false when its code is not understood.
    bool expression(needs &out)
    {
        const uint8_t *p = begin_;
        if (!has(p, 1) || *p != op_bra)
            return false;
        uint8_t ket = 0;
        if (!group(p, out, p, ket, 0) || ket != op_ket)
            return false;
        return has(p, 1) && *p == op_end;
    }

private:
    const uint8_t *begin_, *end_;
    // Groups read before the rest are taken as unknown (skipped by their
    // links): a bounded repeat of a group is compiled as that many nested
    // copies, and reading them all at every load costs far more than what
    // the deeper copies could add to a pattern's needs.
    unsigned groups_left_ = max_groups;

    bool has(const uint8_t *p, size_t n) const
    {
        return p >= begin_ && p <= end_ && static_cast<size_t>(end_ - p) >= n;
    }
    static unsigned get2(const uint8_t *p) { return (unsigned{p[0]} << 8) | p[1]; }

    // Of the 13 forms of a single-item repeat (star, plus, query, upto,
    // exact, each greedy, lazy and possessive): whether the form carries a
    // 2-byte count after its opcode, and the fewest items a match holds.
    static bool counted_repeat(unsigned form)
    {
        return form == 6 || form == 7 || form == 8 || form == 12;
    }
    static unsigned repeat_min(unsigned form, const uint8_t *q)
    {
        if (form == 2 || form == 3 || form == 10)
            return 1;
        return form == 8 ? get2(q + 1) : 0;
    }

    static bool is_group(uint8_t op)
    {
        return (op >= op_once && op <= op_cbrapos) || (op >= op_sbra && op <= op_scbrapos);
    }
    static bool numbered(uint8_t op)
    {
        return op == op_cbra || op == op_cbrapos || op == op_scbra || op == op_scbrapos;
    }
    static bool group_end(uint8_t op) { return op >= op_ket && op <= op_ketrpos; }

    // A group whose opcode is at `p`: the needs of one pass through it, the
    // code after it and its closing opcode. Every link must lead where the
    // branches read end, and the closing link back to the opening.
    bool group(const uint8_t *p, needs &out, const uint8_t *&next, uint8_t &ket, int depth)
    {
        if (depth > max_depth || !has(p, 1 + link_size) || !is_group(*p))
            return false;
        if (groups_left_ == 0)
            return skip_group(p, out, next, ket);
        --groups_left_;
        const size_t head = 1 + link_size + (numbered(*p) ? 2 : 0);
        if (!has(p, head))
            return false;
        const uint8_t *branch_end = p + get2(p + 1);
        const uint8_t *q = p + head;
        bool first_branch = true;
        for (;;) {
            needs b;
            if (!branch(q, b, depth + 1) || q != branch_end || !has(q, 1 + link_size))
                return false;
            if (first_branch)
                out = b;
            else
                either(out, b);
            first_branch = false;
            if (*q == op_alt) {
                branch_end = q + get2(q + 1);
                q += 1 + link_size;
                continue;
            }
            if (!group_end(*q) || get2(q + 1) != static_cast<unsigned>(q - p))
                return false;
            ket = *q;
            next = q + 1 + link_size;
            return true;
        }
    }

    // Follows the links of the bracket at `p` past its alternatives to its
    // closing opcode, which must link back to `p`; its place in `close`.
    bool closing_of(const uint8_t *p, const uint8_t *&close) const
    {
        const uint8_t *q = p;
        do {
            if (!has(q, 1 + link_size))
                return false;
            const unsigned link = get2(q + 1);
            if (link == 0)
                return false;
            q += link;
        } while (has(q, 1) && *q == op_alt);
        if (!has(q, 1 + link_size) || get2(q + 1) != static_cast<unsigned>(q - p))
            return false;
        close = q;
        return true;
    }

    // A group at `p` past the reading budget, skipped by its links: its
    // needs are taken as nothing (it may match anything, even nothing), which
    // every match satisfies.
    bool skip_group(const uint8_t *p, needs &out, const uint8_t *&next, uint8_t &ket) const
    {
        const uint8_t *q = nullptr;
        if (!closing_of(p, q) || !group_end(*q))
            return false;
        out = any_bytes(0);
        ket = *q;
        next = q + 1 + link_size;
        return true;
    }

    // Skips an assertion at `p` by its links; the code after it in `next`.
    bool skip_assertion(const uint8_t *p, const uint8_t *&next) const
    {
        const uint8_t *q = nullptr;
        if (!closing_of(p, q) || *q != op_ket)
            return false;
        next = q + 1 + link_size;
        return true;
    }

    // The repeat of a class or back reference at `p`, if there is one: its
    // length in `len` and its minimum.
    bool class_repeat(const uint8_t *p, size_t &len, unsigned &min) const
    {
        len = 0;
        min = 1;
        if (!has(p, 1) || *p < op_crstar || *p > op_crposrange)
            return true;
        switch (*p - op_crstar) {
        case 6:  // range
        case 7:  // lazy range
        case 11: // possessive range
            if (!has(p, 5))
                return false;
            len = 5;
            min = get2(p + 1);
            return true;
        case 2:
        case 3:
        case 9:
            len = 1; // plus, lazy plus, possessive plus
            return true;
        default:
            len = 1; // star, query and their lazy and possessive forms
            min = 0;
            return true;
        }
    }

    // The items of a branch from `q` up to its alternative or closing opcode.
    bool branch(const uint8_t *&q, needs &out, int depth)
    {
        out = needs{};
        for (;;) {
            if (!has(q, 1))
                return false;
            const uint8_t op = *q;
            if (op == op_alt || group_end(op))
                return true;
            needs item;
            if (!one_item(q, item, depth))
                return false;
            then(out, item);
        }
    }

    bool one_item(const uint8_t *&q, needs &item, int depth)
    {
        const uint8_t op = *q;
        if ((op >= op_sod && op <= op_word_boundary) || (op >= op_eodn && op <= op_circm)) {
            item = needs{}; // zero width
            q += 1;
            return true;
        }
        if ((op >= op_not_digit && op <= op_anybyte) || (op >= op_anynl && op <= op_extuni)) {
            item = any_bytes(1);
            q += 1;
            return true;
        }
        if (op == op_notprop || op == op_prop) {
            if (!has(q, 3))
                return false;
            item = any_bytes(1);
            q += 3;
            return true;
        }
        if (op >= op_char && op <= op_noti) {
            if (!has(q, 2))
                return false;
            if (!byte_item(op - op_char, q[1], 1, item))
                return false;
            q += 2;
            return true;
        }
        if (op >= op_star && op <= op_notposuptoi) {
            const unsigned kind = (op - op_star) / 13, form = (op - op_star) % 13;
            const size_t len = 2 + (counted_repeat(form) ? 2 : 0);
            if (!has(q, len))
                return false;
            if (!byte_item(kind, q[len - 1], repeat_min(form, q), item))
                return false;
            q += len;
            return true;
        }
        if (op >= op_typestar && op <= op_typeposupto) {
            const unsigned form = op - op_typestar;
            size_t len = 1 + (counted_repeat(form) ? 2 : 0);
            if (!has(q, len + 1))
                return false;
            const uint8_t type = q[len];
            if (type == op_notprop || type == op_prop)
                len += 2;
            else if (!((type >= op_not_digit && type <= op_anybyte) ||
                       (type >= op_anynl && type <= op_extuni)))
                return false;
            len += 1;
            if (!has(q, len))
                return false;
            item = any_bytes(repeat_min(form, q));
            q += len;
            return true;
        }
        if (op == op_class || op == op_nclass) {
            constexpr size_t map = 32;
            if (!has(q, 1 + map))
                return false;
            // Bit c % 8 of byte c / 8 stands for byte c.
            byte_set s;
            for (unsigned i = 0; i < 4; ++i)
                for (unsigned b = 0; b < 8; ++b)
                    s.w[i] |= uint64_t{q[1 + 8 * i + b]} << (8 * b);
            size_t len = 0;
            unsigned min = 1;
            if (!class_repeat(q + 1 + map, len, min))
                return false;
            item = bytes_of(s, min);
            q += 1 + map + len;
            return true;
        }
        if (op == op_ref || op == op_refi) {
            if (!has(q, 3))
                return false;
            size_t len = 0;
            unsigned min = 1;
            if (!class_repeat(q + 3, len, min))
                return false;
            // A reference repeats bytes that the match holds already, or none.
            item = any_bytes(0);
            q += 3 + len;
            return true;
        }
        if (op >= op_assert && op <= op_assertback_not) {
            item = needs{}; // zero width; what it asks is left out
            return skip_assertion(q, q);
        }
        if (is_group(op)) {
            uint8_t ket = 0;
            return group(q, item, q, ket, depth); // once or more: the needs of once
        }
        if (op >= op_brazero && op <= op_braposzero) {
            uint8_t ket = 0;
            needs g;
            const uint8_t *p = q + 1;
            if (!has(p, 1) || !group(p, g, p, ket, depth))
                return false;
            item = needs{};
            item.first = g.first; // the group may be left out
            q = p;
            return true;
        }
        return false;
    }

    // A byte test of `kind` (0 the byte, 1 either case, 2 any other byte, 3
    // any byte of neither case) on `c`, at least `min` times.
    static bool byte_item(unsigned kind, unsigned c, unsigned min, needs &item)
    {
        byte_set s;
        switch (kind) {
        case 0:
            s.add(c);
            break;
        case 1:
            if (c >= 128)
                return false; // folding beyond ASCII depends on tables
            s.add(c);
            s.add(other_case(c));
            break;
        default:
            item = any_bytes(min);
            return true;
        }
        item = bytes_of(s, min);
        return true;
    }
};

} // namespace

flow_needs learn_flow_needs_unchecked(const pcre *re)
{
    flow_needs admit_all;
    if (re == nullptr)
        return admit_all;
    unsigned long options = 0;
    size_t size = 0;
    int name_count = 0, name_size = 0;
    unsigned char *names = nullptr;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &options) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &name_count) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &name_size) != 0 ||
        pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &names) != 0 || names == nullptr)
        return admit_all;
    if ((options & (PCRE_UTF8 | PCRE_UCP)) != 0 || name_count < 0 || name_size < 0)
        return admit_all;
    const auto *base = reinterpret_cast<const uint8_t *>(re);
    const auto *code = reinterpret_cast<const uint8_t *>(names) +
                       static_cast<size_t>(name_count) * static_cast<size_t>(name_size);
    if (code < base || code > base + size)
        return admit_all;
    needs n;
    reader r(code, base + size);
    if (!r.expression(n))
        return admit_all;
    flow_needs out;
    out.empty_ok = n.empty_ok;
    out.first = n.empty_ok ? ~uint64_t{0} : n.first.folded();
    int best = -1;
    uint64_t best_mask = 0;
    for (int i = 0; i < n.sets; ++i) {
        const uint64_t m = n.set[i].folded();
        if (n.set[i].count() == 1) {
            out.all |= m;
        } else if (m == out.first) {
            continue; // the first byte's test asks as much
        } else if (best < 0 || __builtin_popcountll(m) < __builtin_popcountll(best_mask)) {
            best = i;
            best_mask = m;
        }
    }
    if (best >= 0 && best_mask != ~uint64_t{0})
        out.any = best_mask;
    return out;
}

} // namespace qorv
