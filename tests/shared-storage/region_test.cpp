// Tests of the region allocator: header and block layout, next-fit search
// with forward merging, release and reallocation checks, root pointers,
// reports and the refusals of unusable regions and oversized requests.
#include "qorv/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using byte = unsigned char;

// Copies the bytes because the fields are unaligned: a block's size starts 2 bytes into its
// header, and headers start at any offset.
uint64_t rd64(const byte *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Region memory inside a larger buffer, so that pointers just past the
// region stay inside an object.
struct test_region {
    std::vector<byte> mem;
    uint64_t size;

    // With init false the region stays all zero, so a test can fill it with its own bytes or
    // choose another initialiser. The 256 extra bytes follow the region and are not part of the
    // size passed to the allocator.
    explicit test_region(uint64_t n, bool init = true) : mem(n + 256, 0), size(n)
    {
        if (init) {
            EXPECT_EQ(brp_malloc_init2(r(), n), 0);
        }
    }
    brp_region *r() { return reinterpret_cast<brp_region *>(mem.data()); }
    byte *at(uint64_t off) { return mem.data() + off; }
    uint64_t off_of(const void *p) const
    {
        return static_cast<uint64_t>(static_cast<const byte *>(p) - mem.data());
    }
    // The search cursor is stored at offset 16 as an absolute address, so it is turned into an
    // offset to compare with block positions. Before the first allocation the field is zero and
    // the subtraction wraps, so call this only once a block exists.
    uint64_t next_elem_off() { return rd64(at(16)) - reinterpret_cast<uintptr_t>(mem.data()); }
    // Counts requests, not live blocks: failed allocations raise it too, and releases do not lower
    // it.
    uint64_t alloc_count() { return rd64(at(40)); }
    uint64_t alloc_bytes() { return rd64(at(32)); }
};

// One block as found in memory. The offset is that of its 11-byte header: 'B', 'R', eight size
// bytes and the status character. The payload starts at off + 11, so the block at 56 has its
// payload at 67.
struct block_info {
    uint64_t off;
    uint64_t size;
    char status;
    bool operator==(const block_info &) const = default;
};

// Lets a failed comparison print blocks as {offset,size,status} instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const block_info &b)
{
    return os << "{" << b.off << "," << b.size << "," << b.status << "}";
}

// Block list read straight from the bytes, independently of the allocator.
std::vector<block_info> blocks(test_region &t)
{
    std::vector<block_info> out;
    // The region header takes 56 bytes, and the first block follows it directly.
    uint64_t off = 56;
    // A block needs at least 12 bytes, 11 of header and 1 of payload. A shorter tail, or one
    // without the two marker letters, ends the list.
    while (off < t.size && t.size - off >= 12 && t.mem[off] == 'B' && t.mem[off + 1] == 'R') {
        uint64_t size = rd64(t.at(off + 2));
        out.push_back({off, size, static_cast<char>(t.mem[off + 10])});
        // A size running past the region ends the walk after the block has been recorded.
        // Subtracting from the space left, instead of adding to the offset, keeps a huge size from
        // wrapping around.
        if (size > t.size - off - 11)
            break;
        off += 11 + size;
    }
    return out;
}

// The smallest usable region is 68 bytes: 56 of header, 11 of block header and 1 of payload. One
// byte less is refused.
TEST(RegionInit, HeaderLayoutAndSizes)
{
    struct row {
        const char *name;
        uint64_t size;
        int result;
    };
    const row rows[] = {{"too small 0", 0, -1},
                        {"too small 67", 67, -1},
                        {"smallest 68", 68, 0},
                        {"page", 4096, 0}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        test_region t(c.size, false);
        // The fill shows two things: a refused initialisation writes nothing, and a successful one
        // zeroes the region but stops exactly at its size.
        std::memset(t.mem.data(), 0xAA, t.mem.size());
        EXPECT_EQ(brp_malloc_init2(t.r(), c.size), c.result);
        if (c.result != 0) {
            for (byte b : t.mem)
                ASSERT_EQ(b, 0xAA);
            continue;
        }
        // alg 0, magic 12345 = 0x3039, size little-endian, the rest zero.
        const byte head[16] = {0,
                               0,
                               0,
                               0,
                               0x39,
                               0x30,
                               0,
                               0,
                               static_cast<byte>(c.size & 0xFF),
                               static_cast<byte>(c.size >> 8),
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
        EXPECT_EQ(std::memcmp(t.mem.data(), head, 16), 0);
        for (uint64_t i = 16; i < c.size; ++i)
            ASSERT_EQ(t.mem[i], 0) << i;
        EXPECT_EQ(t.mem[c.size], 0xAA) << "wrote past the region";
        EXPECT_EQ(brp_get_alloc_alg(t.r()), 0);
        EXPECT_EQ(brp_get_region_size(t.r()), c.size);
        EXPECT_EQ(brp_get_next_elem(t.r()), nullptr);
        // The summary is 56 + requested bytes + 11 for each request and one more, so a fresh
        // region gives 56 + 0 + 11 = 67.
        EXPECT_EQ(brp_summary_allocation_size(t.r()), 67u);
    }
}

// An existing header wins over the arguments: different sizes and even another algorithm number
// still report success, but no byte changes. Initialising again is therefore no way to clear or
// resize a region.
TEST(RegionInit, InitialisedMemoryIsLeftAlone)
{
    test_region t(1000);
    ASSERT_NE(brp_malloc(t.r(), 10), nullptr);
    std::vector<byte> before = t.mem;
    EXPECT_EQ(brp_malloc_init3(t.r(), 500), 0);
    EXPECT_EQ(brp_malloc_init_1(t.r(), 2000, 7), 0);
    EXPECT_EQ(t.mem, before);
}

// Algorithm 1 is accepted and stored by the initialiser, yet allocation handles such a region like
// uninitialised memory and reports it with the same message.
TEST(RegionInit, OtherAlgorithmIsNotUsable)
{
    test_region t(1000, false);
    ASSERT_EQ(brp_malloc_init_1(t.r(), 1000, 1), 0);
    EXPECT_EQ(brp_get_alloc_alg(t.r()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_malloc(t.r(), 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "malloc was used without init of array\n");
}

TEST(RegionAlloc, SmallestRegionIsFilledByOneByte)
{
    test_region t(68);
    void *p = brp_malloc(t.r(), 1);
    ASSERT_EQ(p, t.at(67));
    EXPECT_EQ(blocks(t), (std::vector<block_info>{{56, 1, 'U'}}));
    EXPECT_EQ(t.next_elem_off(), 56u);
    EXPECT_EQ(brp_malloc(t.r(), 0), nullptr);
    EXPECT_EQ(brp_malloc(t.r(), 1), nullptr);
    // One request succeeded and two failed, and all three are counted.
    EXPECT_EQ(t.alloc_count(), 3u);
}

TEST(RegionAlloc, FirstAllocationRemainder)
{
    struct row {
        const char *name;
        uint64_t rest;
        std::vector<block_info> expect;
        uint64_t next;
    };
    // Region sizes 67 + 20 + rest: a remainder of 12 or more becomes a free
    // block, a smaller one stays outside every block.
    const row rows[] = {
        {"rest 0", 0, {{56, 20, 'U'}}, 56},
        {"rest 1", 1, {{56, 20, 'U'}}, 56},
        {"rest 11", 11, {{56, 20, 'U'}}, 56},
        {"rest 12", 12, {{56, 20, 'U'}, {87, 1, 'F'}}, 87},
        {"rest 100", 100, {{56, 20, 'U'}, {87, 89, 'F'}}, 87},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        test_region t(67 + 20 + c.rest);
        ASSERT_EQ(brp_malloc(t.r(), 20), t.at(67));
        EXPECT_EQ(blocks(t), c.expect);
        // The cursor moves on to the remainder when that became a block, at 56 + 11 + 20 = 87.
        // Otherwise there is no later block and it names block 0 again.
        EXPECT_EQ(t.next_elem_off(), c.next);
        // The remainder pays for its own header: 100 spare bytes give a free block of 89, and 12
        // give one of 1.
        EXPECT_EQ(brp_get_free(t.r()), c.rest >= 12 ? c.rest - 11 : 0);
        EXPECT_EQ(brp_get_inuse(t.r()), 20u);
        testing::internal::CaptureStdout();
        brp_return_allocation_stdout(t.r());
        std::string out = testing::internal::GetCapturedStdout();
        // DIRTY is the end of the last block. With a remainder of 11 or less that is 87, because
        // the spare bytes belong to no block.
        std::string dirty = "DIRTY " + std::to_string(c.rest >= 12 ? 67 + 20 + c.rest : 87) + "\n";
        EXPECT_NE(out.find(dirty), std::string::npos) << out;
    }
    // The largest first request is the region size less both headers: 100 - 56 - 11 = 33.
    test_region t(100);
    EXPECT_EQ(brp_malloc(t.r(), 34), nullptr) << "more than size - 67";
    EXPECT_NE(brp_malloc(t.r(), 33), nullptr);
}

// A region exactly filled by a 50-byte and a 10-byte block, the first freed.
struct two_blocks : test_region {
    void *a, *b;
    two_blocks() : test_region(56 + 61 + 21)
    {
        a = brp_malloc(r(), 50);
        b = brp_malloc(r(), 10);
        EXPECT_EQ(t_blocks(), (std::vector<block_info>{{56, 50, 'U'}, {117, 10, 'U'}}));
        EXPECT_EQ(next_elem_off(), 56u);
        brp_free(r(), a);
    }
    std::vector<block_info> t_blocks() { return blocks(*this); }
};

// The free block has 50 bytes. It is split only if the rest can hold a header and at least one
// byte, that is 12 or more. For 38 bytes the rest becomes a 1-byte block at 56 + 11 + 38 = 105.
// For 39 the whole block is handed out and its recorded size stays 50. The cursor ends on the
// block after the one taken.
TEST(RegionAlloc, FreeBlockTakenWholeOrSplit)
{
    struct row {
        const char *name;
        uint64_t want;
        std::vector<block_info> expect;
        uint64_t next;
    };
    const row rows[] = {
        {"exact", 50, {{56, 50, 'U'}, {117, 10, 'U'}}, 117},
        {"11 to spare: whole", 39, {{56, 50, 'U'}, {117, 10, 'U'}}, 117},
        {"12 to spare: split", 38, {{56, 38, 'U'}, {105, 1, 'F'}, {117, 10, 'U'}}, 105},
        {"0 bytes", 0, {{56, 0, 'U'}, {67, 39, 'F'}, {117, 10, 'U'}}, 67},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        two_blocks t;
        EXPECT_EQ(brp_malloc(t.r(), c.want), t.a);
        EXPECT_EQ(t.t_blocks(), c.expect);
        EXPECT_EQ(t.next_elem_off(), c.next);
    }
}

// Three 10-byte blocks filling the region exactly.
struct three_blocks : test_region {
    void *a, *b, *c;
    three_blocks() : test_region(56 + 3 * 21)
    {
        a = brp_malloc(r(), 10);
        b = brp_malloc(r(), 10);
        c = brp_malloc(r(), 10);
        EXPECT_EQ(blocks(*this),
                  (std::vector<block_info>{{56, 10, 'U'}, {77, 10, 'U'}, {98, 10, 'U'}}));
    }
};

TEST(RegionAlloc, AdjacentFreeBlocksAreMergedForward)
{
    three_blocks t;
    brp_free(t.r(), t.a);
    brp_free(t.r(), t.b);
    // The request equals the merged size: two payloads of 10 plus the 11-byte header between them,
    // which becomes payload. The exact fit leaves nothing to split, and the cursor moves to the
    // third block at 98.
    EXPECT_EQ(brp_malloc(t.r(), 31), t.a);
    EXPECT_EQ(blocks(t), (std::vector<block_info>{{56, 31, 'U'}, {98, 10, 'U'}}));
    EXPECT_EQ(t.next_elem_off(), 98u);
}

// Releases only change a block's status. Merging happens during a search, when a free block
// absorbs the free blocks that follow it, so adjacent free blocks may stay separate until a
// request passes over them.
TEST(RegionAlloc, FreeBlocksAreNotMergedBackwards)
{
    three_blocks t;
    brp_free(t.r(), t.b);
    brp_free(t.r(), t.c);
    // Search starts at block 0 (in use), then b absorbs c: 10 + 10 + 11.
    EXPECT_EQ(t.next_elem_off(), 56u);
    EXPECT_EQ(brp_malloc(t.r(), 31), t.b);
    // Releasing a neighbour never merges.
    brp_free(t.r(), t.a);
    brp_free(t.r(), t.b);
    EXPECT_EQ(blocks(t), (std::vector<block_info>{{56, 10, 'F'}, {77, 31, 'F'}}));
}

// The only free block holds 10 bytes and both neighbours are in use, so 11 bytes cannot be found.
// The search visits every block once and gives up without moving the cursor, but the request still
// enters the counters.
TEST(RegionAlloc, FullCircleLeavesCursorAndCountsRequest)
{
    three_blocks t;
    brp_free(t.r(), t.b);
    uint64_t next = t.next_elem_off();
    uint64_t count = t.alloc_count(), bytes = t.alloc_bytes();
    EXPECT_EQ(brp_malloc(t.r(), 11), nullptr);
    EXPECT_EQ(t.next_elem_off(), next);
    EXPECT_EQ(t.alloc_count(), count + 1);
    EXPECT_EQ(t.alloc_bytes(), bytes + 11);
    // The request bytes are 3 * 10 + 11 = 41, and the 5 is four requests plus one.
    EXPECT_EQ(brp_summary_allocation_size(t.r()), 56 + 41 + 11 * 5u);
}

TEST(RegionAlloc, CursorNeverLeftInsideAMergedBlock)
{
    three_blocks t;
    // Make the cursor name b, then free a and b.
    brp_free(t.r(), t.a);
    // The exact fit takes a again, which moves the cursor past it to b at 77.
    ASSERT_EQ(brp_malloc(t.r(), 10), t.a);
    ASSERT_EQ(t.next_elem_off(), 77u);
    brp_free(t.r(), t.a);
    brp_free(t.r(), t.b);
    // Starts at b (too small), wraps to a, a absorbs b, still too small: fails.
    EXPECT_EQ(brp_malloc(t.r(), 40), nullptr);
    std::vector<block_info> now = blocks(t);
    // The merge stays although the request failed: 10 + 11 + 10 = 31 is still below 40.
    EXPECT_EQ(now, (std::vector<block_info>{{56, 31, 'F'}, {98, 10, 'U'}}));
    // Only 56 and 98 are block starts now. A cursor still at 77 would make the next search trust a
    // header that has become payload.
    uint64_t next = t.next_elem_off();
    bool names_a_block = false;
    for (const block_info &b : now)
        names_a_block = names_a_block || b.off == next;
    EXPECT_TRUE(names_a_block) << "cursor at " << next;
    // The old header of b is still in a's payload; it must never be handed out.
    void *p = brp_malloc(t.r(), 10);
    // Taking 10 of the 31 bytes leaves 21, enough for a header and 10 bytes of payload, so a new
    // free block appears at 77 where b used to be.
    EXPECT_EQ(p, t.a);
    void *q = brp_malloc(t.r(), 10);
    EXPECT_EQ(q, t.b) << "split of the merged block writes a fresh header";
    EXPECT_EQ(blocks(t), (std::vector<block_info>{{56, 10, 'U'}, {77, 10, 'U'}, {98, 10, 'U'}}));
}

TEST(RegionAlloc, CursorOffTheChainStillEnds)
{
    test_region t(1000);
    void *a = brp_malloc(t.r(), 100);
    ASSERT_NE(brp_malloc(t.r(), 10), nullptr);
    brp_free(t.r(), a);
    // A header forged inside a's payload and named by the cursor is not on
    // the chain of blocks: the search must still end after one circle.
    const byte forged[11] = {'B', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 'U'};
    // Offset 87 lies in a's payload, which spans 67 to 166. The bytes form a plausible header with
    // size 1 and status in use, so its look alone does not give it away.
    std::memcpy(t.at(87), forged, 11);
    uintptr_t at = reinterpret_cast<uintptr_t>(t.at(87));
    std::memcpy(t.at(16), &at, 8);
    // No block can hold 900 bytes; the free tail has 801. The result is thus known beforehand, and
    // what matters is that the search ends although it never meets its starting point on the
    // chain.
    EXPECT_EQ(brp_malloc(t.r(), 900), nullptr);
}

// Each bad pointer is judged by the 11 bytes before it. For the payload at offset 40 the header
// would start at 29, inside the region header, which gives the extra out of storage report. In
// every case the region must stay byte for byte the same.
TEST(RegionFree, PointerChecksAndReports)
{
    test_region t(1000);
    byte *a = static_cast<byte *>(brp_malloc(t.r(), 20));
    ASSERT_NE(a, nullptr);
    char addr[64];
    struct row {
        const char *name;
        void *ptr;
        const char *reports;
    };
    const row rows[] = {
        {"inside a payload", a + 5, "%p is garbage\n"},
        {"header in region header", t.at(40), "%p corrupted, out of storage\n%p is garbage\n"},
        {"past the region", t.at(1000 + 100), "%p is garbage\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<byte> before = t.mem;
        std::string expect;
        // Puts the tested address in place of each %p, because it is known only at run time and
        // one row names it twice.
        for (const char *s = c.reports; *s; ++s) {
            if (s[0] == '%' && s[1] == 'p') {
                std::snprintf(addr, sizeof addr, "%p", c.ptr);
                expect += addr;
                ++s;
            } else {
                expect += *s;
            }
        }
        testing::internal::CaptureStderr();
        brp_free(t.r(), c.ptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expect);
        EXPECT_EQ(t.mem, before);
    }
    brp_free(t.r(), nullptr);
    brp_free(t.r(), a);
    std::vector<byte> before = t.mem;
    testing::internal::CaptureStderr();
    // The header is still intact after the first release, so the status alone reveals the second
    // one, which changes nothing.
    brp_free(t.r(), a);
    std::snprintf(addr, sizeof addr, "%p is freed earlier\n", static_cast<void *>(a));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), addr);
    EXPECT_EQ(t.mem, before);
}

TEST(RegionFree, FreeKeepsBytesFreeNullZeroes)
{
    test_region t(1000);
    byte *a = static_cast<byte *>(brp_malloc(t.r(), 16));
    byte *b = static_cast<byte *>(brp_malloc(t.r(), 16));
    std::memset(a, 0x11, 16);
    std::memset(b, 0x22, 16);
    uint64_t next = t.next_elem_off();
    brp_free(t.r(), a);
    brp_free_null(t.r(), b);
    // Neither kind of release moves the cursor.
    EXPECT_EQ(t.next_elem_off(), next);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(a[i], 0x11);
        EXPECT_EQ(b[i], 0);
    }
    // The byte before a payload is the last one of its header, the status.
    EXPECT_EQ(a[-1], 'F');
    EXPECT_EQ(b[-1], 'F');
}

TEST(RegionFreeDeathTest, FreeNullAbortsOnBadPointers)
{
    // In this style the death test runs the test program anew for each statement, so the setup
    // above is repeated there. The abort ends only that child, and the region here stays as it
    // was.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_region t(1000);
    byte *a = static_cast<byte *>(brp_malloc(t.r(), 16));
    brp_free(t.r(), a);
    EXPECT_DEATH(brp_free_null(t.r(), a), "is freed earlier");
    EXPECT_DEATH(brp_free_null(t.r(), a + 3), "is garbage");
    // The header of a payload at 60 would start at 49, before the first possible block at 56.
    EXPECT_DEATH(brp_free_null(t.r(), t.at(60)), "corrupted, out of storage");
}

// Reallocation takes a new block, copies the smaller of the two sizes, then releases the old
// block. Because the release comes last, a failed allocation leaves the caller's data in place,
// and old pointers are invalid after success even when shrinking.
TEST(RegionRealloc, MovesIntoANewBlock)
{
    test_region t(1000);
    byte *a = static_cast<byte *>(brp_malloc(t.r(), 8));
    std::memcpy(a, "abcdefgh", 8);
    byte *b = static_cast<byte *>(brp_realloc(t.r(), a, 100));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(std::memcmp(b, "abcdefgh", 8), 0);
    EXPECT_EQ(a[-1], 'F');
    // Shrinking also moves and copies only what fits.
    byte *c = static_cast<byte *>(brp_realloc(t.r(), b, 3));
    EXPECT_NE(c, b);
    EXPECT_EQ(std::memcmp(c, "abc", 3), 0);
    // Null pointer: a plain allocation.
    EXPECT_NE(brp_realloc(t.r(), nullptr, 5), nullptr);
    // Failing allocation: the old block stays in use and unchanged.
    std::vector<byte> payload(c, c + 3);
    // 5000 bytes can never fit in a region of 1000.
    EXPECT_EQ(brp_realloc(t.r(), c, 5000), nullptr);
    EXPECT_EQ(c[-1], 'U');
    EXPECT_EQ(std::vector<byte>(c, c + 3), payload);
    // A freed pointer is refused without allocating.
    uint64_t count = t.alloc_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_realloc(t.r(), a, 4), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is freed earlier"), std::string::npos);
    // Even a failed allocation would raise the count, so an equal count shows that the pointer was
    // checked first.
    EXPECT_EQ(t.alloc_count(), count);
}

// The zeroing variant clears the new block beyond the copied bytes, here 8 to 19, and wipes the
// old payload before giving it back. With a null pointer the whole new block is zero.
TEST(RegionRealloc, NullVariantZeroesBothSides)
{
    test_region t(1000);
    byte *a = static_cast<byte *>(brp_malloc(t.r(), 8));
    std::memcpy(a, "abcdefgh", 8);
    byte *b = static_cast<byte *>(brp_realloc_null(t.r(), a, 20));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(b, "abcdefgh", 8), 0);
    for (int i = 8; i < 20; ++i)
        EXPECT_EQ(b[i], 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a[i], 0);
    EXPECT_EQ(a[-1], 'F');
    byte *c = static_cast<byte *>(brp_realloc_null(t.r(), nullptr, 30));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(c[i], 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_realloc_null(t.r(), a, 4), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is freed earlier"), std::string::npos);
}

TEST(RegionCopies, StringsAndBytes)
{
    test_region t(1000);
    char *s = brp_strdup(t.r(), "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    const char unterminated[3] = {'x', 'y', 'z'};
    // The source has no terminator, so the limit must also bound how far it is read. The copy adds
    // its own.
    char *n = brp_strndup(t.r(), unterminated, 3);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, "xyz");
    EXPECT_STREQ(brp_strndup(t.r(), "abcdef", 2), "ab");
    EXPECT_STREQ(brp_strndup(t.r(), "ab", 100), "ab");
    const byte raw[4] = {0, 1, 2, 0xFF};
    void *d = brp_dup(t.r(), raw, 4);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d, raw, 4), 0);
    // A copy of zero bytes is a real block with an empty payload, so the result is not null even
    // though the source is.
    EXPECT_NE(brp_dup(t.r(), nullptr, 0), nullptr);
    byte *z = static_cast<byte *>(brp_calloc(t.r(), 5, 7));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 35; ++i)
        EXPECT_EQ(z[i], 0);
}

// The limit applies to the full product, not to its low 32 bits. For example 0x80000001 * 16 is
// 2^35 + 16, which would shrink to 16. The table rows work alike with 8 bytes a slot: 2^28 slots
// make exactly 2^31 bytes, and 2^29 + 1 slots would shrink to 8.
TEST(RegionCopies, RequestsOf2To31BytesAreRefused)
{
    test_region t(4096);
    const byte small[4] = {1, 2, 3, 4};
    struct row {
        const char *name;
        std::function<bool(brp_region *)> refused;
    };
    const row rows[] = {
        {"calloc 2^31", [](brp_region *r) { return brp_calloc(r, 1u << 16, 1u << 15) == nullptr; }},
        {"calloc wraps to 0 in 32 bits",
         [](brp_region *r) { return brp_calloc(r, 1u << 16, 1u << 16) == nullptr; }},
        {"calloc wraps to 16 in 32 bits",
         [](brp_region *r) { return brp_calloc(r, 0x80000001u, 16) == nullptr; }},
        {"realloc_null 2^31",
         [](brp_region *r) { return brp_realloc_null(r, nullptr, 1ull << 31) == nullptr; }},
        {"realloc_null 2^32 + 4",
         [](brp_region *r) { return brp_realloc_null(r, nullptr, (1ull << 32) + 4) == nullptr; }},
        {"dup 2^32 + 4",
         [&](brp_region *r) { return brp_dup(r, small, (1ull << 32) + 4) == nullptr; }},
        {"pointers table 2^28 slots",
         [](brp_region *r) { return brp_make_pointers_table(r, 1ull << 28) == 1; }},
        {"pointers table 2^29 + 1 slots",
         [](brp_region *r) { return brp_make_pointers_table(r, (1ull << 29) + 1) == 1; }},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<byte> before = t.mem;
        EXPECT_TRUE(c.refused(t.r()));
        // Not even the request counters move, unlike an ordinary request that finds no room. The
        // refusal therefore comes before the allocator is entered.
        EXPECT_EQ(t.mem, before) << "a refused request changes nothing";
    }
    EXPECT_EQ(brp_make_pointers_table(t.r(), 3), 0);
}

TEST(RegionPointers, NumberedRootPointers)
{
    test_region t(1000);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 0), nullptr) << "no table yet";
    // Without a table the call has no effect: the request count checked below is 1, from the table
    // alone, and slot 0 later holds only what is set after it.
    brp_set_pointer_to_number(t.r(), 0, t.at(100));
    ASSERT_EQ(brp_make_pointers_table(t.r(), 3), 0);
    EXPECT_EQ(t.alloc_count(), 1u);
    // The table is an ordinary block of 3 slots with 8 bytes each, and it is counted as one
    // request.
    EXPECT_EQ(t.alloc_bytes(), 24u);
    uint64_t table = rd64(t.at(24)) - reinterpret_cast<uintptr_t>(t.mem.data());
    EXPECT_EQ(table, 67u) << "table is the first, unaligned payload";
    // The slot count is kept in the region header at offset 48, next to the table's address at 24.
    // Lookups depend on both.
    EXPECT_EQ(rd64(t.at(48)), 3u);
    void *p = brp_strdup(t.r(), "root");
    brp_set_pointer_to_number(t.r(), 0, p);
    // A slot takes any address. This one points into the region header and is no payload.
    brp_set_pointer_to_number(t.r(), 2, t.at(5));
    EXPECT_EQ(rd64(t.at(67)), reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 0), p);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 1), nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 2), t.at(5));
    std::vector<byte> before = t.mem;
    brp_set_pointer_to_number(t.r(), 3, p);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 3), nullptr);
    // Reports success but keeps the first table and its 3 slots, so a caller cannot enlarge the
    // table this way. The comparison below also covers the ignored store to slot 3.
    EXPECT_EQ(brp_make_pointers_table(t.r(), 10), 0) << "second table is not made";
    EXPECT_EQ(t.mem, before);
}

TEST(RegionPointers, TableOutsideTheRegionIsIgnored)
{
    test_region t(1000);
    ASSERT_EQ(brp_make_pointers_table(t.r(), 2), 0);
    uint64_t huge = 1ull << 62;
    // 2^62 slots of 8 bytes are 2^65, which wraps to 0 in 64 bits. A check that multiplied first
    // would find the table small enough.
    std::memcpy(t.at(48), &huge, 8);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 1), nullptr);
    uintptr_t elsewhere = reinterpret_cast<uintptr_t>(t.at(1100));
    uint64_t two = 2;
    // Restores a valid count so that only the table's address is wrong. Offset 1100 is beyond the
    // 1000-byte region but still within the buffer.
    std::memcpy(t.at(48), &two, 8);
    std::memcpy(t.at(24), &elsewhere, 8);
    EXPECT_EQ(brp_get_pointer_with_number(t.r(), 0), nullptr);
}

TEST(RegionReports, WalkFreeInuseAndSummary)
{
    test_region t(1000);
    void *h = nullptr;
    EXPECT_EQ(brp_get_next_region_info(t.r(), nullptr, &h), nullptr);
    // With no block to report, the header result is set to the address 1, a mark distinct from
    // null and from any real header.
    EXPECT_EQ(h, reinterpret_cast<void *>(1));
    EXPECT_EQ(brp_get_free(t.r()), 0u);
    EXPECT_EQ(brp_get_inuse(t.r()), 0u);
    void *a = brp_malloc(t.r(), 10);
    void *b = brp_malloc(t.r(), 20);
    // 56 + (10 + 20) + 11 * 3 = 119, with two requests and the extra header.
    EXPECT_EQ(brp_summary_allocation_size(t.r()), 119u);
    brp_free(t.r(), a);
    EXPECT_EQ(brp_get_inuse(t.r()), 20u);
    // The tail block has 1000 - 56 - 21 - 31 - 11 = 881 bytes, and the released 10 are added to
    // it.
    EXPECT_EQ(brp_get_free(t.r()), 10u + 881);

    std::vector<void *> walk;
    void *p = brp_get_next_region_info(t.r(), nullptr, &h);
    EXPECT_EQ(h, t.at(56));
    // The walk is circular and gives no end signal, so the loop stops when the first payload comes
    // round again. The limit of 10 ends it if that never happens.
    do {
        walk.push_back(p);
        p = brp_get_next_region_info(t.r(), p, &h);
    } while (p != nullptr && p != walk.front() && walk.size() < 10);
    EXPECT_EQ(walk, (std::vector<void *>{a, b, t.at(56 + 21 + 31 + 11)}));
    EXPECT_EQ(p, a) << "the walk wraps to block 0";
    h = nullptr;
    // A pointer that is not a payload gives the same answer as a region without blocks.
    EXPECT_EQ(brp_get_next_region_info(t.r(), static_cast<byte *>(a) + 1, &h), nullptr);
    EXPECT_EQ(h, reinterpret_cast<void *>(1));

    testing::internal::CaptureStdout();
    brp_return_allocation_stdout(t.r());
    // SIZE adds up the payloads, 10 + 20 + 881 = 911. DIRTY adds three headers and the region
    // header: 911 + 33 + 56 = 1000.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1) STATUS F SIZE 10 ST 56 DC 11\n"
                                                      "2) STATUS U SIZE 20 ST 56 DC 11\n"
                                                      "3) STATUS F SIZE 881 ST 56 DC 11\n"
                                                      "----> SIZE 911 DIRTY 1000\n");
}

TEST(RegionReports, AllocationPicture)
{
    test_region t(2000);
    char buf[16];
    testing::internal::CaptureStdout();
    // There is no block yet, so the picture is refused with a message.
    brp_return_allocation_picture(t.r(), buf, sizeof buf);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\n");
    std::vector<void *> ps;
    for (int i = 0; i < 7; ++i)
        ps.push_back(brp_malloc(t.r(), 10));
    // Seven blocks are allocated and the second is released. With the free tail that makes eight
    // letters, one a block in address order.
    brp_free(t.r(), ps[1]);
    struct row {
        const char *name;
        size_t len;
        const char *expect;
    };
    const row rows[] = {
        {"len 16", 16, "UFUUUUUF"}, {"len 5", 5, "UFU"}, {"len 3", 3, "U"},
        {"len 2", 2, "U"},          {"len 1", 1, ""},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::memset(buf, '#', sizeof buf);
        // The picture is cut to the buffer length and always terminated. A short buffer may get
        // fewer letters than would fit: length 5 yields three, and lengths 3 and 2 both yield one.
        brp_return_allocation_picture(t.r(), buf, c.len);
        EXPECT_STREQ(buf, c.expect);
        size_t used = std::strlen(c.expect) + 1;
        // The fill must survive after the terminator, so the unused part of the caller's buffer is
        // not cleared.
        for (size_t i = used; i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#');
    }
    std::memset(buf, '#', sizeof buf);
    // With length 0 there is no room even for a terminator, so nothing may be written.
    brp_return_allocation_picture(t.r(), buf, 0);
    EXPECT_EQ(buf[0], '#');
}

// Each row pairs a call with the operation name expected in its report. The string and byte copies
// are listed as calloc because that is the name they report. The calls must also return their
// failure value, leave output arguments alone and print nothing to standard output.
TEST(RegionUsability, EveryOperationRefusesUninitialisedMemory)
{
    struct row {
        const char *message;
        std::function<bool(brp_region *)> call; // true when the failure value came back
    };
    // Differs from the 1 that an initialised region without blocks gives, so an untouched result
    // can be told apart.
    void *h = reinterpret_cast<void *>(0x77);
    char buf[8] = "keep";
    const row rows[] = {
        {"malloc", [](brp_region *r) { return brp_malloc(r, 1) == nullptr; }},
        {"free",
         [](brp_region *r) {
             brp_free(r, nullptr);
             return true;
         }},
        {"realloc", [](brp_region *r) { return brp_realloc(r, nullptr, 1) == nullptr; }},
        {"calloc", [](brp_region *r) { return brp_calloc(r, 1, 1) == nullptr; }},
        {"calloc", [](brp_region *r) { return brp_strdup(r, "x") == nullptr; }},
        {"calloc", [](brp_region *r) { return brp_strndup(r, "x", 1) == nullptr; }},
        {"calloc", [](brp_region *r) { return brp_dup(r, "x", 1) == nullptr; }},
        {"free_null",
         [](brp_region *r) {
             brp_free_null(r, nullptr);
             return true;
         }},
        {"realloc_null", [](brp_region *r) { return brp_realloc_null(r, nullptr, 1) == nullptr; }},
        {"brp_get_next_region_info",
         [&](brp_region *r) {
             return brp_get_next_region_info(r, nullptr, &h) == nullptr && h == (void *)0x77;
         }},
        {"brp_return_allocation_picture",
         [&](brp_region *r) {
             brp_return_allocation_picture(r, buf, 8);
             return std::string(buf) == "keep";
         }},
        {"brp_get_next_elem", [](brp_region *r) { return brp_get_next_elem(r) == nullptr; }},
        {"brp_get_free", [](brp_region *r) { return brp_get_free(r) == 0; }},
        {"brp_get_inuse", [](brp_region *r) { return brp_get_inuse(r) == 0; }},
        {"brp_return_allocation_stdout",
         [](brp_region *r) {
             brp_return_allocation_stdout(r);
             return true;
         }},
        {"brp_make_pointers_table",
         [](brp_region *r) { return brp_make_pointers_table(r, 1) == 1; }},
        {"brp_get_pointer_with_number",
         [](brp_region *r) { return brp_get_pointer_with_number(r, 0) == nullptr; }},
        {"brp_set_pointer_to_number",
         [](brp_region *r) {
             brp_set_pointer_to_number(r, 0, r);
             return true;
         }},
        {"brp_get_region_size", [](brp_region *r) { return brp_get_region_size(r) == 0; }},
    };
    test_region raw(512, false);
    // The magic field then reads 0x42424242 and not 12345, so the region counts as uninitialised.
    std::memset(raw.mem.data(), 0x42, raw.mem.size());
    for (const row &c : rows) {
        SCOPED_TRACE(c.message);
        std::vector<byte> before = raw.mem;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c.call(raw.r()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(c.message) + " was used without init of array\n");
        EXPECT_EQ(raw.mem, before);
    }
    // Algorithm numbers 0 and 1 are real answers, so -1 marks memory without a valid header, and a
    // null region too.
    EXPECT_EQ(brp_get_alloc_alg(raw.r()), -1);
    EXPECT_EQ(brp_get_alloc_alg(nullptr), -1);
}

// Random allocations, releases and moves against a model: live payloads never
// overlap, keep their bytes, and the block list always tiles the region.
TEST(RegionModel, RandomWorkloadKeepsInvariants)
{
    test_region t(20000);
    // The fixed seed makes each run repeat the same steps, so a step number in a failure message
    // can be reproduced.
    std::mt19937_64 rng(12345);
    std::map<byte *, std::vector<byte>> live;
    for (int step = 0; step < 4000; ++step) {
        uint64_t op = rng() % 10;
        // Of ten values, 0 to 4 allocate, 5 to 7 release and 8 to 9 reallocate. With nothing live,
        // an allocation is forced, which also keeps the modulo below from dividing by zero.
        if (op < 5 || live.empty()) {
            uint64_t n = rng() % 200;
            byte *p = static_cast<byte *>(brp_malloc(t.r(), n));
            // A full region is a normal outcome here: the model stays as it is, and the checks
            // below still run.
            if (p != nullptr) {
                std::vector<byte> fill(n);
                for (byte &b : fill)
                    b = static_cast<byte>(rng());
                std::copy(fill.begin(), fill.end(), p);
                live[p] = fill;
            }
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            if (op < 8) {
                brp_free(t.r(), it->first);
                live.erase(it);
            } else {
                uint64_t n = rng() % 300;
                byte *q = static_cast<byte *>(brp_realloc(t.r(), it->first, n));
                // On failure the old entry stays in the model, so the checks below confirm that
                // its block is still in use with its bytes unchanged.
                if (q != nullptr) {
                    std::vector<byte> v = it->second;
                    // Only the smaller of the old and new sizes is preserved. The copy must be
                    // made before the erase, which destroys the entry.
                    v.resize(std::min<uint64_t>(v.size(), n));
                    live.erase(it);
                    // Compared before new random bytes overwrite the payload, because afterwards
                    // the moved data could no longer be checked.
                    ASSERT_TRUE(std::equal(v.begin(), v.end(), q)) << "step " << step;
                    v.resize(n);
                    for (byte &b : v)
                        b = static_cast<byte>(rng());
                    std::copy(v.begin(), v.end(), q);
                    live[q] = v;
                }
            }
        }
        byte *end = nullptr;
        // The map is ordered by address, so comparing each payload's start with the end of the one
        // before is enough to rule out any overlap.
        for (auto &[p, v] : live) {
            ASSERT_GE(p, end) << "overlap at step " << step;
            ASSERT_EQ(p[-1], 'U');
            ASSERT_TRUE(std::equal(v.begin(), v.end(), p)) << "step " << step;
            end = p + v.size();
        }
        ASSERT_LE(end, t.at(t.size));
    }
    // Ends up as the end of the last block the walk can reach. A damaged header would stop the
    // walk early and leave this value far too small.
    uint64_t covered = 56;
    for (const block_info &b : blocks(t))
        covered = b.off + 11 + b.size;
    // Up to 11 bytes may remain outside the blocks, since a block needs at least 12.
    EXPECT_GE(covered + 11, t.size);
    EXPECT_LE(covered, t.size);
}

} // namespace
