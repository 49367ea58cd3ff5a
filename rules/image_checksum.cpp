// CRC-32C of compiled images' bytecode.
#include "rules/image_checksum.h"

#include <cstring>

namespace qorv {
namespace {

// Computes the same value by two routes, eight bytes at a time with the SSE4.2 instruction or one
// byte at a time through a 256-entry table built at compile time; the processor is asked once
// which to use. Both must keep the same polynomial, start value and bit order, or a checksum would
// depend on the machine.
struct crc_table {
    uint32_t of[256];
    constexpr crc_table() : of()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One round per bit: 0u - (c & 1u) is all ones when the low bit is set and 0
            // otherwise, so the xor needs no branch.
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            of[i] = c;
        }
    }
};
constexpr crc_table table{};

uint32_t by_table(uint32_t crc, const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        crc = table.of[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t crc, const unsigned char *p,
                                                          size_t len)
{
    uint64_t c = crc;
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (; len > 0; ++p, --len)
        c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}
#endif

} // namespace

uint32_t image_checksum(const unsigned char *p, size_t len)
{
#if defined(__x86_64__)
    static const bool has_instruction = __builtin_cpu_supports("sse4.2");
    if (has_instruction)
        return by_instruction(0, p, len);
#endif
    return by_table(0, p, len);
}

} // namespace qorv
