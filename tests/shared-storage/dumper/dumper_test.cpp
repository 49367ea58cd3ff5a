// Tests of the region dump files: the relocatable form written from a region
// and its shadow, restored at another address; the mapped form converted in
// one process and mapped at its fixed address in another; and the refusal of
// bad files. File bytes are checked against a reference writer and hand-made
// values in this file, not against the code under test.
#include "qorv/dump.h"
#include "qorv/region.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using byte = unsigned char;
using bytes = std::vector<byte>;

// Has to equal the key built into brp_create_mmap_dump: BadRelocatableDumpsAreRefused scrambles
// its files with this value and expects the converter, which takes no key argument, to accept the
// valid ones.
constexpr byte key = 0x5A;
// Must stay above 1008, because slot 2 points at offset 1000 or 1008 of a region. Once mapped, 32
// + 8192 = 8224 bytes reach past a second 4096-byte page, which the taken-address test relies on.
constexpr uint64_t region_size = 8192;

// Copies through memcpy because the words read here can lie at odd addresses, such as file offsets
// 9 and 13 or region offset 69. The value is in host byte order.
uint64_t rd64(const byte *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void wr64(byte *p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Bit-at-a-time CRC-32, polynomial 0x04C11DB7, MSB first, init 0, no final XOR.
uint32_t ref_crc(const byte *p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Each output byte from index 2 on is chained to the two output bytes before it, not to the plain
// ones. With k = 0x5A and plain 00 00 00 00 39, the first four outputs are 5A and the fifth is 39
// ^ 5A ^ 5A ^ 5A = 63.
bytes ref_scramble(const bytes &plain, byte k)
{
    bytes c(plain.size());
    for (size_t i = 0; i < plain.size(); ++i)
        c[i] = i < 2 ? plain[i] ^ k : plain[i] ^ c[i - 1] ^ c[i - 2] ^ k;
    return c;
}

// One relocation: `offset` is where a pointer word lies in the region and `target` is what it
// points at. Both count from the region's first byte, so they hold for any base address.
struct entry {
    uint64_t offset, target;
    bool operator==(const entry &) const = default;
};

// Lets a failed comparison of entry vectors print as {16,56} pairs instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const entry &e)
{
    return os << "{" << e.offset << "," << e.target << "}";
}

// Reference writer of relocatable dumps.
bytes make_dump(const bytes &plain, const std::vector<entry> &entries, byte k,
                std::optional<uint32_t> crc = std::nullopt,
                std::optional<uint64_t> size = std::nullopt)
{
    // The header takes 1 byte of format, 8 of data size, 4 of CRC and 8 of entry count, 21 in all,
    // with no padding. The entries follow at 16 bytes each, then the scrambled data.
    bytes out(21 + 16 * entries.size());
    out[0] = 28;
    wr64(&out[1], size.value_or(plain.size()));
    // The CRC covers the plain bytes, before scrambling. A caller that passes its own value gets a
    // file whose CRC may disagree with its data.
    uint32_t c = crc.value_or(ref_crc(plain.data(), plain.size()));
    std::memcpy(&out[9], &c, 4);
    wr64(&out[13], entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        wr64(&out[21 + 16 * i], entries[i].offset);
        wr64(&out[21 + 16 * i + 8], entries[i].target);
    }
    // Only the data is scrambled; the header and the entries stay readable, so parse_entries needs
    // no key.
    bytes data = ref_scramble(plain, k);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Takes the count at offset 13 on trust and does no bounds check, so the file must hold at least
// 21 + 16 * count bytes. Use it on dumps that were written successfully, not on the damaged ones.
std::vector<entry> parse_entries(const bytes &file)
{
    std::vector<entry> out;
    uint64_t r = rd64(&file[13]);
    for (uint64_t i = 0; i < r; ++i)
        out.push_back({rd64(&file[21 + 16 * i]), rd64(&file[29 + 16 * i])});
    return out;
}

// Builds the same data in any region: a root record in slot 0 that heads a
// list of nodes {next, text, value}, stored unaligned, with freed blocks in
// between. Returns the offsets of every pointer word, in increasing order.
std::vector<uint64_t> build(brp_region *r, uint64_t n)
{
    // The same calls in the same order give the same offsets in any region, so two builds differ
    // just in the pointer words. Callers depend on this when they use one build as the shadow of
    // another and compare the returned lists.
    byte *base = reinterpret_cast<byte *>(r);
    auto off = [&](const void *p) {
        return static_cast<uint64_t>(static_cast<const byte *>(p) - base);
    };
    EXPECT_EQ(brp_malloc_init2(r, n), 0);
    EXPECT_EQ(brp_make_pointers_table(r, 4), 0);
    // The region header itself holds two pointer words once blocks and a table exist: the one at
    // 16 leads to the first block at offset 56, the one at 24 to the pointers table.
    std::vector<uint64_t> words = {16, 24};
    byte *root = static_cast<byte *>(brp_malloc(r, 16));
    byte *head = nullptr;
    for (uint64_t i = 0; i < 6; ++i) {
        char *text = brp_strdup(r, ("node-" + std::to_string(i)).c_str());
        // Allocating and freeing at once leaves a freed block of 7 to 12 bytes in the data, so the
        // dump is also tried on a region that is not one solid run of live blocks.
        brp_free(r, brp_malloc(r, 7 + i));
        byte *node = static_cast<byte *>(brp_malloc(r, 24));
        std::memcpy(node, &head, 8);
        std::memcpy(node + 8, &text, 8);
        // A plain number, equal in both builds, so it must not turn up as a relocation. Values run
        // from 7 for node 0 to 5007 for node 5.
        wr64(node + 16, i * 1000 + 7);
        // The first node's next is null in both regions and so has no differing byte. It gets no
        // entry and must still be null after a restore, which is where expect_list ends.
        if (head != nullptr)
            words.push_back(off(node));
        words.push_back(off(node + 8));
        head = node;
    }
    wr64(root, 6);
    std::memcpy(root + 8, &head, 8);
    words.push_back(off(root + 8));
    brp_set_pointer_to_number(r, 0, root);
    brp_set_pointer_to_number(r, 2, base + 1000);
    // Slots are 8 bytes apart, so slot 0 is the word at the table's start and slot 2 the one at
    // +16. Slots 1 and 3 are never set and are left out of the list.
    byte *table = reinterpret_cast<byte *>(rd64(base + 24));
    words.push_back(off(table));
    words.push_back(off(table + 16));
    // The table was allocated before the nodes but its words are added last. Sorting restores
    // increasing order, in which the dump's entries are compared. The full list has 16 words: 2 in
    // the header, 11 in nodes, 1 in the root and 2 in the table.
    std::sort(words.begin(), words.end());
    return words;
}

// The bytes of `r` as they must look when rebased to `to`.
bytes rebased(const brp_region *r, uint64_t n, const std::vector<uint64_t> &words, uintptr_t to)
{
    const byte *b = reinterpret_cast<const byte *>(r);
    // Starts from a plain copy, so whatever is not named in `words` must match byte for byte,
    // freed blocks and unused tail included.
    bytes out(b, b + n);
    // Each word keeps its distance from the base: one holding b + 1000 becomes to + 1000. The
    // listed words must be non-null pointers, since a null would be turned into a wild address.
    for (uint64_t w : words)
        wr64(&out[w], rd64(b + w) - reinterpret_cast<uintptr_t>(b) + to);
    return out;
}

// Follows slot 0 and the list; every pointer must lie inside the region.
void expect_list(brp_region *r, uint64_t n)
{
    // The range is half open, so an address equal to `hi` counts as outside. An ASSERT in this
    // function ends the function only; the calling test carries on.
    uintptr_t lo = reinterpret_cast<uintptr_t>(r), hi = lo + n;
    auto inside = [&](const void *p) {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= lo && a < hi;
    };
    const byte *root = static_cast<const byte *>(brp_get_pointer_with_number(r, 0));
    ASSERT_TRUE(inside(root));
    EXPECT_EQ(rd64(root), 6u);
    const byte *node;
    std::memcpy(&node, root + 8, 8);
    // Nodes were added at the head, so the walk meets node 5 first and node 0 last.
    for (int i = 5; i >= 0; --i) {
        // Checked before the node is read, so a pointer that was not relocated gives a test
        // failure rather than a crash.
        ASSERT_TRUE(inside(node)) << i;
        const char *text;
        std::memcpy(&text, node + 8, 8);
        ASSERT_TRUE(inside(text));
        EXPECT_EQ(std::string(text), "node-" + std::to_string(i));
        EXPECT_EQ(rd64(node + 16), static_cast<uint64_t>(i) * 1000 + 7);
        // The next pointer is the first word of the node. The source address is passed by value
        // before the copy overwrites `node`, so reading through it is fine.
        std::memcpy(&node, node, 8);
    }
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(r, 2), reinterpret_cast<byte *>(r) + 1000);
}

// mincore fails when the page is not mapped and returns 0 when it is; the residency byte in `vec`
// is ignored. The call needs a page-aligned address, hence the rounding down: with 4096-byte
// pages, an address ending in 0x2abc becomes one ending in 0x2000.
bool mapped(uintptr_t addr)
{
    unsigned char vec;
    long page = sysconf(_SC_PAGESIZE);
    return mincore(reinterpret_cast<void *>(addr & ~static_cast<uintptr_t>(page - 1)), 1, &vec) ==
           0;
}

// Gives each test its own zero-filled arena in which regions are placed at chosen offsets. The
// distance between a region and its shadow is therefore exact, whatever address the arena itself
// gets.
class Dump : public testing::Test {
protected:
    qorv_test::temp_dir dir{"qorv-dump"};
    byte *arena = nullptr;
    // The widest case in TwoBasesRestoreAtThirdAddress places a third region at 2 * 0x1000000, so
    // the arena needs a little over 32 MiB.
    static constexpr size_t arena_size = 48u << 20;

    void SetUp() override
    {
        // An anonymous mapping starts on a page boundary and is filled with zeros. The first makes
        // the low address bytes depend on the offset alone; the second lets a region that was
        // never set up be recognised as such.
        void *m =
            mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        arena = static_cast<byte *>(m);
    }
    void TearDown() override { munmap(arena, arena_size); }
    std::string path(const char *name) const { return dir.path(name); }
    brp_region *at(size_t off) { return reinterpret_cast<brp_region *>(arena + off); }

    // A dump of the list data, made from regions 0x10000 bytes apart.
    std::vector<uint64_t> make_list_dump(const std::string &file)
    {
        std::vector<uint64_t> words = build(at(0), region_size);
        EXPECT_EQ(build(at(0x10000), region_size), words);
        // Uses the built-in key because these dumps are handed to brp_create_mmap_dump, which has
        // no key parameter.
        EXPECT_EQ(brp_dump_area(at(0), at(0x10000), file.c_str(), BRP_DUMP_KEY), 0);
        return words;
    }
};

// Holds both the library's CRC and the reference one to fixed values, so the other tests can rely
// on ref_crc. The zero rows show that, with an initial value of 0, runs of zeros of any length
// give CRC 0.
TEST(DumpCrc, CheckValues)
{
    struct row {
        const char *name;
        bytes data;
        uint32_t crc;
    };
    const row rows[] = {
        {"empty", {}, 0},
        {"123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x89A1897Fu},
        {"one byte 0x01 gives the polynomial", {0x01}, 0x04C11DB7u},
        {"zeros", bytes(64, 0), 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        // For the empty row the size is 0 and the data pointer may be null, so the function must
        // not read through it.
        EXPECT_EQ(brp_dump_crc32(0, c.data.data(), c.data.size()), c.crc);
        EXPECT_EQ(ref_crc(c.data.data(), c.data.size()), c.crc);
    }
    const char *s = "123456789";
    // The first argument is the running CRC, so a buffer may be fed in pieces. This works because
    // no final XOR is applied: the value after "1234" is exactly the state needed for "56789".
    EXPECT_EQ(brp_dump_crc32(brp_dump_crc32(0, s, 4), s + 4, 5), 0x89A1897Fu);
}

TEST_F(Dump, RegionWithoutBlocksPinnedBytes)
{
    ASSERT_EQ(brp_malloc_init2(at(0), 100), 0);
    ASSERT_EQ(brp_malloc_init2(at(4096), 100), 0);
    std::string f = path("empty.rules");
    ASSERT_EQ(brp_dump_area(at(0), at(4096), f.c_str(), 0x5A), 0);
    bytes file = read_file(f);
    // Neither region has blocks or a table, so there are no entries and the file is the 21-byte
    // header plus 100 bytes of data.
    ASSERT_EQ(file.size(), 21u + 100);
    // Format 28 and then the size 100 as eight little-endian bytes. Nine bytes are compared; the
    // CRC after them is checked separately.
    const byte head[13] = {0x1C, 100, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data(), head, 9), 0);
    uint32_t crc;
    std::memcpy(&crc, &file[9], 4);
    EXPECT_EQ(crc, ref_crc(arena, 100));
    EXPECT_EQ(rd64(&file[13]), 0u) << "no pointers";
    // Plain 00 00 00 00 39 30 00 00 64 scrambled with 0x5A, worked by hand.
    const byte data[9] = {0x5A, 0x5A, 0x5A, 0x5A, 0x63, 0x53, 0x6A, 0x63, 0x37};
    EXPECT_EQ(std::memcmp(&file[21], data, 9), 0);

    brp_region *r = brp_restore_dump(f.c_str(), 0x5A);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, arena, 100), 0);
    // A region from brp_restore_dump belongs to the caller and is released with std::free, unlike
    // a mapped one, which has its own release function.
    std::free(r);
}

TEST_F(Dump, UninitialisedRegionWritesNoFile)
{
    std::string f = path("none.rules");
    testing::internal::CaptureStderr();
    // The arena is still all zeros here. The call returns 0 although nothing is written, so a zero
    // result alone does not prove that a file exists.
    EXPECT_EQ(brp_dump_area(at(0), at(4096), f.c_str(), key), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "brp_get_region_size was used without init of array\n");
    EXPECT_FALSE(exists(f));
}

TEST_F(Dump, WriteFailures)
{
    ASSERT_EQ(brp_malloc_init2(at(0), 100), 0);
    ASSERT_EQ(brp_malloc_init2(at(4096), 100), 0);
    EXPECT_EQ(brp_dump_area(at(0), at(4096), path("no/such/dir").c_str(), key), -1);
    EXPECT_EQ(brp_dump_area(at(0), nullptr, path("x").c_str(), key), -1);
    // The shadow is one byte shorter than the region, the smallest mismatch at which comparing the
    // two would run past the shadow's end.
    ASSERT_EQ(brp_malloc_init2(at(8192), 99), 0);
    EXPECT_EQ(brp_dump_area(at(0), at(8192), path("x").c_str(), key), -1)
        << "shadow smaller than region";
    // /dev/full opens normally and fails on writing. The dump is just 121 bytes, so a buffered
    // writer may not see the error before its flush or close, and that result has to count too.
    EXPECT_EQ(brp_dump_area(at(0), at(4096), "/dev/full", key), -1)
        << "failed writes are not success";
}

// Two bases whose addresses first differ in byte 0, 1, 2 or 3: the walk must
// find each pointer word from its lowest differing byte.
TEST_F(Dump, TwoBasesRestoreAtThirdAddress)
{
    struct row {
        const char *name;
        size_t delta;
    };
    const row rows[] = {
        {"differ in byte 0", 0x10008},
        {"differ in byte 1", 0x10100},
        {"differ in byte 2", 0x10000},
        {"differ in byte 3", 0x1000000},
    };
    // Regions of neighbouring rows overlap, for example those at 0x10008 and 0x10100 with 8192
    // bytes each. Without the clearing below, leftovers of one row could show up as differences in
    // the next.
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        for (size_t base : {size_t{0}, c.delta, 2 * c.delta})
            std::memset(arena + base, 0, region_size); // a region is reused only once cleared
        std::vector<uint64_t> words = build(at(0), region_size);
        ASSERT_EQ(build(at(c.delta), region_size), words);
        bytes before(arena, arena + region_size);
        std::string f = path("list.rules");
        ASSERT_EQ(brp_dump_area(at(0), at(c.delta), f.c_str(), key), 0);
        EXPECT_EQ(bytes(arena, arena + region_size), before) << "dumping leaves the region alone";

        bytes file = read_file(f);
        std::vector<entry> expect;
        // The target is the pointer's value less the region's base, and the order follows `words`,
        // so the comparison also pins that entries are written by increasing offset.
        for (uint64_t w : words)
            expect.push_back({w, rd64(arena + w) - reinterpret_cast<uintptr_t>(arena)});
        EXPECT_EQ(parse_entries(file), expect);
        EXPECT_EQ(file.size(), 21 + 16 * words.size() + region_size);

        brp_region *r = brp_restore_dump(f.c_str(), key);
        ASSERT_NE(r, nullptr);
        // The restored bytes equal the same data built at a third address,
        // rebased onto the restored region.
        std::vector<uint64_t> third = build(at(2 * c.delta), region_size);
        ASSERT_EQ(third, words);
        // Both sides now have the same base, so a plain memcmp covers pointers and data together.
        bytes want = rebased(at(2 * c.delta), region_size, words, reinterpret_cast<uintptr_t>(r));
        EXPECT_EQ(std::memcmp(r, want.data(), region_size), 0);
        expect_list(r, region_size);
        // Comes after the byte comparison because allocating changes the region. It needs the
        // header's own pointers to have been relocated.
        EXPECT_NE(brp_malloc(r, 10), nullptr) << "the restored region is usable";
        std::free(r);
    }
}

TEST_F(Dump, WordEndingAtTheRegionsLastByteIsTaken)
{
    for (size_t base : {size_t{0}, size_t{0x10000}}) {
        brp_region *r = at(base);
        ASSERT_EQ(brp_malloc_init2(r, 200), 0);
        // The first 67 bytes are the 56-byte header and 11 bytes in front of the block's data, so
        // this block of 133 bytes fills the region exactly to its end.
        byte *p = static_cast<byte *>(brp_malloc(r, 200 - 67));
        ASSERT_NE(p, nullptr);
        byte *target = p + 3;
        // The word goes into the block's last 8 bytes: 67 + 133 - 8 = 192, so it covers 192 to 199
        // in a region of 200. Its target is 67 + 3 = 70.
        std::memcpy(p + 200 - 67 - 8, &target, 8);
    }
    std::string f = path("tail.rules");
    ASSERT_EQ(brp_dump_area(at(0), at(0x10000), f.c_str(), key), 0);
    EXPECT_EQ(parse_entries(read_file(f)), (std::vector<entry>{{16, 56}, {192, 70}}));
    brp_region *r = brp_restore_dump(f.c_str(), key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rd64(reinterpret_cast<byte *>(r) + 192), reinterpret_cast<uintptr_t>(r) + 70);
    std::free(r);
}

// A pointer word at 200, then a differing byte at 208 whose word from 206
// (the pointer's two zero top bytes and six bytes of data) happens to hold an
// address inside the region. That word shares bytes with the pointer, so it
// is no entry: the pointer alone is relocated and the data stays as it was.
TEST_F(Dump, DifferingByteAfterAWordStartsNoOverlappingEntry)
{
    const uint64_t n = 0x30000, o = 200;
    uintptr_t base = reinterpret_cast<uintptr_t>(at(0));
    // The low 16 bits must be zero because the word from 206 begins with the top two bytes of the
    // pointer at 200, which are zero. Rounding base + 0x10000 down still gives an address above
    // the base and well inside the 0x30000 bytes.
    uintptr_t inside = (base + 0x10000) & ~uintptr_t{0xFFFF}; // low 16 bits zero
    for (size_t b : {size_t{0}, size_t{0x100000}}) {
        ASSERT_EQ(brp_malloc_init2(at(b), n), 0);
        byte *r = arena + b;
        wr64(r + o, reinterpret_cast<uintptr_t>(r) + 56);
        // Shifting right by 16 drops the two zero bytes, so the remaining bytes land at 208
        // onwards and complete the address when read from 206.
        wr64(r + o + 8, inside >> 16);
        // Makes byte 208 differ between the regions. The bases are 0x100000 apart, so their
        // addresses first differ in byte 2, and a word is looked for two bytes before the
        // difference: 202 leads to 200, and 208 would lead to 206.
        if (b != 0)
            r[o + 8] ^= 1;
    }
    ASSERT_EQ(rd64(arena + o + 6), inside) << "the word from 206 points into the region";
    std::string f = path("adjacent.rules");
    ASSERT_EQ(brp_dump_area(at(0), at(0x100000), f.c_str(), key), 0);
    EXPECT_EQ(parse_entries(read_file(f)), (std::vector<entry>{{o, 56}}));
    brp_region *r = brp_restore_dump(f.c_str(), key);
    ASSERT_NE(r, nullptr);
    byte *rb = reinterpret_cast<byte *>(r);
    EXPECT_EQ(rd64(rb + o), reinterpret_cast<uintptr_t>(rb) + 56);
    EXPECT_EQ(rd64(rb + o + 8), inside >> 16);
    std::free(r);
}

TEST_F(Dump, ReferenceFileIsRestored)
{
    // A region made by hand: header, one block, a pointer word at an odd offset.
    bytes plain(128, 0);
    // A 128-byte region: the bytes 39 30 at offset 4, as in a region from brp_malloc_init2, and
    // the size at offset 8.
    plain[4] = 0x39, plain[5] = 0x30, plain[8] = 128;
    // One used block of 20 bytes: its header takes offsets 56 to 66, so its data runs from 67 to
    // 86.
    plain[56] = 'B', plain[57] = 'R', plain[58] = 20, plain[66] = 'U';
    // The words at 16 and 69 are zero in the data, so the addresses expected below can come only
    // from these entries. The word at 69 is unaligned and lies inside the block.
    std::vector<entry> entries = {{16, 56}, {69, 75}};
    write_file(path("ref.rules"), make_dump(plain, entries, key));
    brp_region *r = brp_restore_dump(path("ref.rules").c_str(), key);
    ASSERT_NE(r, nullptr);
    byte *b = reinterpret_cast<byte *>(r);
    EXPECT_EQ(rd64(b + 16), reinterpret_cast<uintptr_t>(b) + 56);
    EXPECT_EQ(rd64(b + 69), reinterpret_cast<uintptr_t>(b) + 75);
    EXPECT_EQ(brp_get_inuse(r), 20u);
    std::free(r);
}

TEST_F(Dump, BadRelocatableDumpsAreRefused)
{
    bytes plain(128, 0);
    plain[4] = 0x39, plain[5] = 0x30, plain[8] = 128;
    const std::vector<entry> good = {{16, 56}};
    struct row {
        const char *name;
        std::function<bytes()> file;
        bool accepted;
    };
    const row rows[] = {
        {"valid", [&] { return make_dump(plain, good, key); }, true},
        {"word ends at the last byte",
         [&] {
             // 120 + 8 = 128, the last offset at which a word still fits. The row with offset 121
             // is its refused neighbour.
             return make_dump(plain, {{120, 0}}, key);
         },
         true},
        {"crc 0 over data whose crc is 0", [&] { return make_dump(bytes(64, 0), {}, key, 0u); },
         false},
        {"size 0", [&] { return make_dump({}, {}, key, 1u); }, false},
        {"size below a region header",
         [&] { return make_dump(bytes(plain.begin(), plain.begin() + 40), {}, key); }, false},
        {"format 27",
         [&] {
             bytes f = make_dump(plain, good, key);
             f[0] = 27;
             return f;
         },
         false},
        {"data cut by one byte",
         [&] {
             bytes f = make_dump(plain, good, key);
             f.pop_back();
             return f;
         },
         false},
        {"header cut",
         [&] {
             bytes f = make_dump(plain, good, key);
             f.resize(20);
             return f;
         },
         false},
        {"relocation count too large",
         [&] {
             bytes f = make_dump(plain, good, key);
             // Claims two entries where there is one. Reading a second would eat 16 bytes of the
             // data and leave 112 where the header promises 128.
             wr64(&f[13], 2);
             return f;
         },
         false},
        {"relocation count huge",
         [&] {
             bytes f = make_dump(plain, good, key);
             // 2^60 entries of 16 bytes come to 2^64, which wraps to 0, so a length check by plain
             // multiplication would find nothing wrong.
             wr64(&f[13], 1ull << 60);
             return f;
         },
         false},
        {"crc mismatch",
         [&] {
             bytes p = plain;
             // Taken before the bit is flipped, so the stored CRC belongs to the unflipped data.
             uint32_t c = ref_crc(p.data(), p.size());
             p[100] ^= 1;
             return make_dump(p, good, key, c);
         },
         false},
        {"other key", [&] { return make_dump(plain, good, key ^ 0x01); }, false},
        {"word runs past the end",
         [&] {
             return make_dump(plain, {{121, 0}}, key);
         },
         false},
        {"word offset wraps",
         [&] {
             // The offset is 2^64 - 4; adding the word's 8 bytes wraps to 4, which would pass a
             // simple end-of-word check against 128.
             return make_dump(plain, {{UINT64_MAX - 3, 0}}, key);
         },
         false},
        {"target at the end",
         [&] {
             // Targets run from 0 to 127 here; one equal to the size already points just past the
             // region.
             return make_dump(plain, {{16, 128}}, key);
         },
         false},
        {"target huge",
         [&] {
             return make_dump(plain, {{16, 1ull << 63}}, key);
         },
         false},
        {"relocation rewrites the region's size",
         [&] {
             // The second entry would put an address over the size field at offset 8. The size in
             // the file is correct, so this shows up only if the field is guarded or checked again
             // after relocating.
             return make_dump(plain, {{16, 56}, {8, 0}}, key);
         },
         false},
        {"region claims more than the file",
         [&] {
             bytes p = plain;
             p[8] = 129;
             // The CRC is computed from the changed bytes and is right, so the refusal has to come
             // from comparing the region's own size, 129, with the 128 bytes of data.
             return make_dump(p, good, key);
         },
         false},
    };
    std::string f = path("bad.rules"), m = path("bad.rulesdump");
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        write_file(f, c.file());
        testing::internal::CaptureStderr();
        brp_region *r = brp_restore_dump(f.c_str(), key);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "restores write no message";
        EXPECT_EQ(r != nullptr, c.accepted);
        // Refused rows leave r null, for which std::free does nothing.
        std::free(r);
        unlink(m.c_str());
        // The converter reads the same files and must accept and refuse exactly the same rows. Any
        // output of the previous row was removed just before.
        EXPECT_EQ(brp_create_mmap_dump(f.c_str(), m.c_str()), c.accepted ? 0 : -1);
    }
    EXPECT_EQ(brp_restore_dump(path("missing").c_str(), key), nullptr);
}

TEST_F(Dump, MappedDumpLayoutAndPrivateWrites)
{
    std::vector<uint64_t> words = make_list_dump(path("list.rules"));
    std::string m = path("list.rulesdump");
    ASSERT_EQ(brp_create_mmap_dump(path("list.rules").c_str(), m.c_str()), 0);
    bytes file = read_file(m);
    // The mapped form has a 32-byte header of four 8-byte words: format, address, data offset and
    // data size. The region follows unscrambled.
    ASSERT_EQ(file.size(), region_size + 32);
    const byte fmt[8] = {0x1C, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data(), fmt, 8), 0);
    uint64_t addr = rd64(&file[8]);
    EXPECT_NE(addr, 0u);
    EXPECT_EQ(addr % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(rd64(&file[16]), 32u);
    EXPECT_EQ(rd64(&file[24]), region_size);
    // The address in the header is where the file's first byte is mapped. The region starts 32
    // bytes later, and its stored pointers are already made for that place.
    bytes want = rebased(at(0), region_size, words, addr + 32);
    EXPECT_EQ(std::memcmp(&file[32], want.data(), region_size), 0);
    struct stat st;
    ASSERT_EQ(stat_wrap(m.c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0777), 0644u);
    EXPECT_EQ(stat_wrap(path("missing").c_str(), &st), -1);

    brp_release_fn release = nullptr;
    brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r), addr + 32);
    EXPECT_EQ(release, &mmapdumpfile_free);
    expect_list(r, region_size);
    // Overwrites live blocks, so it must follow expect_list. The write has to succeed in memory
    // and, as checked at the end, must not reach the file.
    std::memset(reinterpret_cast<byte *>(r) + 100, 0xEE, 50);
    release(r);
    EXPECT_FALSE(mapped(addr));
    // The range ends at addr + 8223, on a later page than addr with 4096-byte pages. Checking both
    // ends shows that releasing the region pointer drops the whole mapping, header included.
    EXPECT_FALSE(mapped(addr + 32 + region_size - 1));
    EXPECT_EQ(read_file(m), file) << "writes stay private";
}

TEST_F(Dump, MappedDumpMadeInOneProcessRestoredInAnother)
{
    std::string d = path("list.rules"), m = path("list.rulesdump");
    pid_t maker = fork();
    ASSERT_GE(maker, 0);
    // The child works on its own copy of the arena and hands back just the two files. It leaves
    // through _exit, so neither the fixture's cleanup nor the test framework runs a second time.
    if (maker == 0) {
        build(at(0), region_size);
        build(at(0x10000), region_size);
        int rc = brp_dump_area(at(0), at(0x10000), d.c_str(), BRP_DUMP_KEY) == 0 &&
                         brp_create_mmap_dump(d.c_str(), m.c_str()) == 0
                     ? 0
                     : 1;
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    uint64_t addr = rd64(read_file(m).data() + 8);

    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        brp_release_fn release = nullptr;
        brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
        // The region is looked into only if it came up at the recorded address; otherwise `ok`
        // stays false and the exit status reports it.
        bool ok = r != nullptr && reinterpret_cast<uintptr_t>(r) == addr + 32 &&
                  release == &mmapdumpfile_free;
        if (ok) {
            const byte *root = static_cast<const byte *>(brp_get_pointer_with_number(r, 0));
            const byte *node;
            std::memcpy(&node, root + 8, 8);
            const char *text;
            std::memcpy(&text, node + 8, 8);
            ok = rd64(root) == 6 && std::strcmp(text, "node-5") == 0;
            release(r);
        }
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    brp_release_fn release = nullptr;
    // The parent has neither built nor mapped this data before, so its own restore is one more
    // check in a process that did not make the file.
    brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r), addr + 32);
    expect_list(r, region_size);
    release(r);
}

// A conversion to the path of a dump that another process has mapped replaces
// the file; the mapping keeps the old database byte for byte.
TEST_F(Dump, ConversionOverAMappedDumpLeavesTheMappingIntact)
{
    std::string d = path("list.rules"), m = path("list.rulesdump");
    make_list_dump(d);
    ASSERT_EQ(brp_create_mmap_dump(d.c_str(), m.c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(m.c_str(), &before), 0);

    // Two pipes fix the order: the reader reports that it has mapped the old file, and the parent
    // reports that the new one is in place. Without them the conversion could run before the
    // mapping or after the check.
    int mapped_pipe[2], replaced_pipe[2];
    ASSERT_EQ(pipe(mapped_pipe), 0);
    ASSERT_EQ(pipe(replaced_pipe), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        brp_release_fn release = nullptr;
        brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
        if (r == nullptr)
            _exit(2);
        // Steps back over the 32-byte header, so the snapshot covers the file from its first byte.
        const byte *start = reinterpret_cast<const byte *>(r) - 32;
        bytes snapshot(start, start + 32 + region_size);
        (void)!write(mapped_pipe[1], "M", 1);
        char c;
        if (read(replaced_pipe[0], &c, 1) != 1)
            _exit(3);
        bool same = std::memcmp(start, snapshot.data(), snapshot.size()) == 0;
        expect_list(r, region_size);
        // Failures recorded by expect_list live in the child's memory alone, so they have to be
        // folded into the exit status for the parent to see them.
        _exit(same && !testing::Test::HasFailure() ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(mapped_pipe[0], &c, 1), 1);
    // Another database at the same path (slot 2 moved), converted here.
    for (size_t base : {size_t(0), size_t(0x10000)}) {
        build(at(base), region_size);
        // build sets slot 2 to offset 1000 again; moving it to 1008 in both regions keeps it an
        // ordinary pointer word and gives a database that can be told from the first.
        brp_set_pointer_to_number(at(base), 2, reinterpret_cast<byte *>(at(base)) + 1008);
    }
    ASSERT_EQ(brp_dump_area(at(0), at(0x10000), d.c_str(), BRP_DUMP_KEY), 0);
    ASSERT_EQ(brp_create_mmap_dump(d.c_str(), m.c_str()), 0);
    (void)!write(replaced_pipe[1], "R", 1);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (int fd : {mapped_pipe[0], mapped_pipe[1], replaced_pipe[0], replaced_pipe[1]})
        close(fd);

    struct stat after;
    ASSERT_EQ(stat(m.c_str(), &after), 0);
    // Rewriting in place would keep the inode, and pages of a private mapping that were never
    // written to may show later changes of the file.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten";
    EXPECT_EQ((after.st_mode & 0777), 0644u);
    brp_release_fn release = nullptr;
    brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(r, 2), reinterpret_cast<byte *>(r) + 1008);
    release(r);

    // A conversion that fails leaves the target as it was and no stray file.
    bytes kept = read_file(m);
    // The first byte is 0x33, not format 28, so the source is refused and the existing dump must
    // survive.
    write_file(d, bytes(40, 0x33));
    EXPECT_EQ(brp_create_mmap_dump(d.c_str(), m.c_str()), -1);
    EXPECT_EQ(read_file(m), kept);
    // Counts files of any name, so a temporary output left by the failed conversion would be
    // noticed.
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.root()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << "only the two dumps";
}

// Successive conversions get disjoint address ranges, so that every dump of
// an installation directory can be mapped in one process.
TEST_F(Dump, SuccessiveConversionsGetDisjointAddresses)
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    const uint64_t sizes[] = {region_size, 3 * region_size, region_size, 5 * region_size,
                              2 * region_size};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string d = path("d.rules"), m = path(("d" + std::to_string(i) + ".rulesdump").c_str());
        build(at(0), sizes[i]);
        build(at(0x100000), sizes[i]);
        ASSERT_EQ(brp_dump_area(at(0), at(0x100000), d.c_str(), BRP_DUMP_KEY), 0);
        ASSERT_EQ(brp_create_mmap_dump(d.c_str(), m.c_str()), 0);
        uint64_t addr = rd64(read_file(m).data() + 8);
        // Half-open ranges that include the header. Start addresses are page aligned, so ranges
        // disjoint by bytes are also disjoint by whole pages and can be mapped side by side.
        ranges.emplace_back(addr, addr + 32 + sizes[i]);
    }
    for (size_t i = 0; i < ranges.size(); ++i)
        for (size_t j = i + 1; j < ranges.size(); ++j)
            EXPECT_TRUE(ranges[i].second <= ranges[j].first || ranges[j].second <= ranges[i].first)
                << i << " and " << j << " overlap";

    // Keeps the mappings alive until all five restores have been tried; releasing each at once
    // would hide an overlap.
    std::vector<std::pair<brp_region *, brp_release_fn>> held;
    for (size_t i = 0; i < ranges.size(); ++i) {
        brp_release_fn release = nullptr;
        brp_region *r = brp_restore_mmap_dump(
            path(("d" + std::to_string(i) + ".rulesdump").c_str()).c_str(), &release);
        // EXPECT and not ASSERT, so that after a failure the loop goes on and the regions already
        // held are still released.
        EXPECT_NE(r, nullptr) << i;
        if (r != nullptr) {
            expect_list(r, sizes[i]);
            held.emplace_back(r, release);
        }
    }
    for (auto &[r, release] : held)
        release(r);
}

// An address the process can never have (the kernel half) is asked for once
// more as a plain hint; the mapping lands elsewhere and is dropped quietly.
TEST_F(Dump, MappedDumpAtAnImpossibleAddressIsRefusedQuietly)
{
    make_list_dump(path("list.rules"));
    std::string m = path("list.rulesdump");
    ASSERT_EQ(brp_create_mmap_dump(path("list.rules").c_str(), m.c_str()), 0);
    bytes file = read_file(m);
    wr64(&file[8], 0xffff800000000000ull);
    write_file(m, file);
    // A recognisable value that is never called: if it is unchanged afterwards, a refused restore
    // has not touched the output parameter.
    brp_release_fn release = &std::free;
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_restore_mmap_dump(m.c_str(), &release), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(release, &std::free);
}

TEST_F(Dump, MappedDumpAtATakenAddressIsRefused)
{
    make_list_dump(path("list.rules"));
    std::string m = path("list.rulesdump");
    ASSERT_EQ(brp_create_mmap_dump(path("list.rules").c_str(), m.c_str()), 0);
    uint64_t addr = rd64(read_file(m).data() + 8);
    long page = sysconf(_SC_PAGESIZE);
    // Occupy the second page of the range only.
    void *want = reinterpret_cast<void *>(addr + static_cast<uint64_t>(page));
    // MAP_FIXED_NOREPLACE fails instead of replacing a mapping already there. The first page stays
    // free, so the conflict lies inside the range and not at its start.
    void *occ = mmap(want, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(occ, want);
    std::memset(occ, 0x77, static_cast<size_t>(page));
    brp_release_fn release = &std::free;
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_restore_mmap_dump(m.c_str(), &release), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(release, &std::free) << "left alone";
    EXPECT_FALSE(mapped(addr)) << "nothing left mapped";
    // Shows that the restore did not map over the page, as a plain MAP_FIXED would have done.
    EXPECT_EQ(static_cast<byte *>(occ)[page - 1], 0x77) << "existing mapping untouched";
    munmap(occ, static_cast<size_t>(page));
}

TEST_F(Dump, BadMappedDumpsAreRefused)
{
    make_list_dump(path("list.rules"));
    std::string m = path("list.rulesdump");
    ASSERT_EQ(brp_create_mmap_dump(path("list.rules").c_str(), m.c_str()), 0);
    const bytes good = read_file(m);
    const uint64_t addr = rd64(&good[8]);
    struct row {
        const char *name;
        std::function<void(bytes &)> mutate;
    };
    // The huge values are picked to wrap: an offset of UINT64_MAX - 8 plus the size 8192 gives
    // 8183, and a size of UINT64_MAX - 16 plus 32 gives 15, both below the file's 8224 bytes. A
    // size of 55 is one short of the 56-byte region header.
    const row rows[] = {
        {"format 27", [](bytes &f) { f[0] = 27; }},
        {"address 0", [](bytes &f) { wr64(&f[8], 0); }},
        {"address off a page boundary", [=](bytes &f) { wr64(&f[8], addr + 32); }},
        {"data offset 0", [](bytes &f) { wr64(&f[16], 0); }},
        {"data offset 33", [](bytes &f) { wr64(&f[16], 33); }},
        {"data offset huge", [](bytes &f) { wr64(&f[16], UINT64_MAX - 8); }},
        {"data size below a region header", [](bytes &f) { wr64(&f[24], 55); }},
        {"data size past the file", [](bytes &f) { wr64(&f[24], region_size + 1); }},
        {"data size huge", [](bytes &f) { wr64(&f[24], UINT64_MAX - 16); }},
        {"file cut by one byte", [](bytes &f) { f.pop_back(); }},
        {"header cut", [](bytes &f) { f.resize(31); }},
        {"region claims more than the data", [](bytes &f) { wr64(&f[32 + 8], region_size + 1); }},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        bytes f = good;
        c.mutate(f);
        write_file(m, f);
        brp_release_fn release = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(brp_restore_mmap_dump(m.c_str(), &release), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(release, nullptr);
        // A refusal found after mapping, such as a wrong size inside the region, must also undo
        // the mapping.
        EXPECT_FALSE(mapped(addr));
    }
    // Puts the good bytes back at the same path and address, so the refusals above come from the
    // changed fields and not from the place.
    write_file(m, good);
    brp_release_fn release = nullptr;
    brp_region *r = brp_restore_mmap_dump(m.c_str(), &release);
    ASSERT_NE(r, nullptr) << "the unmodified file still maps";
    release(r);
    EXPECT_EQ(brp_restore_mmap_dump(path("missing").c_str(), &release), nullptr);
}

TEST_F(Dump, ConverterFailures)
{
    make_list_dump(path("list.rules"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_create_mmap_dump(path("list.rules").c_str(), path("no/such/dir").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The text after it is left open, as it may depend
    // on the system.
    EXPECT_EQ(err.rfind("open(dumpfile, O_CREAT | O_RDWR, 0644): ", 0), 0u) << err;
    EXPECT_EQ(brp_create_mmap_dump(path("missing").c_str(), path("out").c_str()), -1);
    EXPECT_FALSE(exists(path("out"))) << "a bad source makes no output";
    // A dump scrambled with another key than the built-in one fails its CRC.
    build(at(0), region_size);
    build(at(0x10000), region_size);
    // The dump itself is well formed; just the key differs, in its top bit, so the converter's
    // unscrambling gives other bytes than those the CRC was taken over.
    ASSERT_EQ(brp_dump_area(at(0), at(0x10000), path("other.rules").c_str(), BRP_DUMP_KEY ^ 0x80),
              0);
    EXPECT_EQ(brp_create_mmap_dump(path("other.rules").c_str(), path("other.rulesdump").c_str()),
              -1);
}

} // namespace
