// What any match of a flow expression needs of the flow, learned from the
// expression's compiled code: the codes its first byte may be, codes that
// every match contains, and a set of codes of which every match contains at
// least one. The chain check's walk skips an expression whose needs the flow
// does not meet: such a run could only fail.
//
// Codes are kept as 64-bit masks (code_bit: one bit per letter, digit and
// the separator, one shared by every other byte), so that a flow's codes fit
// one word and a test costs a few instructions. Folding bytes together only
// ever lets more flows through: a mask test never skips an expression that
// could match.
//
// The learning is proven, never guessed: it understands the code of
// literals, classes, groups, alternatives, repeats, anchors, assertions and
// back references, and gives up (every flow passes) on anything else
// (conditions, recursion, verbs, UTF-8 mode, code it cannot account for to
// the byte). It runs only after a self-test of the pattern library's code
// layout in this process has passed.
#ifndef QORV_RULES_FLOW_NEEDS_H
#define QORV_RULES_FLOW_NEEDS_H

#include <pcre.h>

#include <cstdint>

namespace qorv {

// The bit of each byte in a mask: letters, digits and the separator (the
// bytes flows are made of) have one each, every other byte shares the last.
struct code_bits {
    uint8_t of[256];
    constexpr code_bits() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = 63;
        for (int c = 0; c < 26; ++c) {
            of['a' + c] = static_cast<uint8_t>(c);
            of['A' + c] = static_cast<uint8_t>(26 + c);
        }
        for (int c = 0; c < 10; ++c)
            of['0' + c] = static_cast<uint8_t>(52 + c);
        of[static_cast<unsigned char>('|')] = 62;
    }
};
inline constexpr code_bits code_bit_table{};

// The mask of each byte: its bit alone.
struct code_masks {
    uint64_t of[256];
    constexpr code_masks() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = uint64_t{1} << code_bit_table.of[c];
    }
};
inline constexpr code_masks code_mask_table{};

// The mask bit of one byte.
inline uint64_t code_bit(unsigned char c)
{
    return code_mask_table.of[c];
}

// The codes of a flow: code_bit of each of its `len` bytes. Costs one pass
// (a table read and an or per byte, four bytes at a time).
inline uint64_t codes_present(const char *flow, uint64_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(flow);
    uint64_t m0 = 0, m1 = 0, m2 = 0, m3 = 0, i = 0;
    for (; i + 4 <= len; i += 4) {
        m0 |= code_mask_table.of[p[i]];
        m1 |= code_mask_table.of[p[i + 1]];
        m2 |= code_mask_table.of[p[i + 2]];
        m3 |= code_mask_table.of[p[i + 3]];
    }
    for (; i < len; ++i)
        m0 |= code_mask_table.of[p[i]];
    return m0 | m1 | m2 | m3;
}

struct flow_needs {
    uint64_t first = ~uint64_t{0}; // bits the first byte may have; all ones: any, or none needed
    uint64_t all = 0;              // bits every match contains
    uint64_t any = 0;              // every match contains one of these bits; 0: none asked
    bool empty_ok = true;          // the expression may match an empty subject

    // Whether a flow of `len` bytes whose codes are `present` may match.
    bool admit(const char *flow, uint64_t len, uint64_t present) const
    {
        if (len == 0)
            return empty_ok;
        return (first & code_bit(static_cast<unsigned char>(flow[0]))) != 0 &&
               (all & ~present) == 0 && (any == 0 || (any & present) != 0);
    }
};

// The needs of `re` (host byte order), run anchored at offset 0. A pattern
// whose code is not understood gets needs that admit every flow. Costs one
// pass over the compiled code; allocates nothing.
flow_needs learn_flow_needs(const pcre *re);

// The same without the check that the reader understands the pattern
// library (flow_needs_trusted, whose probes it reads).
flow_needs learn_flow_needs_unchecked(const pcre *re);

// Whether learn_flow_needs understands this process's pattern library: the
// first call compiles a few probe patterns and checks what is learned from
// them (allocates then); later calls are constant time. While false,
// learn_flow_needs admits every flow.
bool flow_needs_trusted();

} // namespace qorv

#endif
