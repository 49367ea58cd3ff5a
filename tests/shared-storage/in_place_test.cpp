// Loads, stores and span checks of records that lie at any address.

#include "shared-storage/in_place.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using qorv::in_place::inside;

struct span_case {
    const char *name;
    uint64_t size, off, n;
    bool in;
};

// Offsets and lengths near the ends of the 64-bit range must not wrap into
// a false "inside".
TEST(InPlace, OffsetSpans)
{
    const span_case cases[] = {
        {"empty span at start", 16, 0, 0, true},
        {"empty span at end", 16, 16, 0, true},
        {"empty span past end", 16, 17, 0, false},
        {"whole block", 16, 0, 16, true},
        {"one past the end", 16, 1, 16, false},
        {"last byte", 16, 15, 1, true},
        {"offset wraps with length", 16, UINT64_MAX, 2, false},
        {"length wraps with offset", 16, 8, UINT64_MAX - 4, false},
        {"huge length", 16, 0, UINT64_MAX, false},
        {"huge block, huge tail", UINT64_MAX, UINT64_MAX - 1, 1, true},
        {"huge block, wrapping tail", UINT64_MAX, UINT64_MAX - 1, 2, false},
    };
    for (const span_case &c : cases)
        EXPECT_EQ(inside(c.size, c.off, c.n), c.in) << c.name;
}

TEST(InPlace, PointerSpans)
{
    unsigned char block[32];
    EXPECT_TRUE(inside(block, sizeof block, block + 31, 1));
    EXPECT_TRUE(inside(block, sizeof block, block + 32, 0));
    EXPECT_FALSE(inside(block, sizeof block, block + 31, 2));
    EXPECT_FALSE(inside(block + 1, sizeof block - 1, block, 1)) << "before the block";
    EXPECT_FALSE(inside(block, sizeof block, nullptr, 0)) << "null span";
    EXPECT_FALSE(inside(nullptr, sizeof block, block, 0)) << "null block";
    // A block reaching the top of the address space, and a span that would
    // wrap past it.
    const auto *top = reinterpret_cast<const void *>(UINTPTR_MAX - 7);
    const auto *last = reinterpret_cast<const void *>(UINTPTR_MAX - 1);
    EXPECT_TRUE(inside(top, 8, last, 1));
    EXPECT_FALSE(inside(top, 8, last, 3));
}

struct record {
    uint16_t a;
    uint64_t b;
    struct {
        int32_t c;
    } inner;
};

// Fields of a record at an odd address round-trip with the record's own
// byte layout; the bytes beside it stay untouched.
TEST(InPlace, FieldsAtOddAddresses)
{
    alignas(8) unsigned char buf[1 + sizeof(record) + 1];
    std::memset(buf, 0xEE, sizeof buf);
    auto *r = qorv::in_place::at<record>(buf, 1);
    QORV_SET(r, a, 0x1234);
    QORV_SET(r, b, uint64_t{0x0102030405060708});
    QORV_SET(r, inner.c, -5);
    EXPECT_EQ(QORV_GET(r, a), 0x1234);
    EXPECT_EQ(QORV_GET(r, b), uint64_t{0x0102030405060708});
    EXPECT_EQ(QORV_GET(r, inner.c), -5);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[sizeof buf - 1], 0xEE);
    // Little-endian bytes at the field's offset.
    EXPECT_EQ(buf[1 + offsetof(record, b)], 0x08);
    EXPECT_EQ(buf[1 + offsetof(record, b) + 7], 0x01);
    const record *cr = r;
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(QORV_AT(cr, inner)),
              buf + 1 + offsetof(record, inner));
}

} // namespace
