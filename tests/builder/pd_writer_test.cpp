// Writer of compiled pattern database files: byte layout pinned by hand,
// scanning images usable in place, and its errors.
#include "builder/pd_writer.h"

#include "qorv/pd_database.h"

#include <gtest/gtest.h>

#include <hs/hs.h>
#include <pcre.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>

using namespace qorv::builder;

namespace {

using bytes = std::vector<unsigned char>;

// Copies the value out with memcpy, so `at` need not be aligned for a 64-bit load. The value is
// read in host byte order and nothing checks the range: `at + 8` must not exceed `b.size()`.
uint64_t get64(const bytes &b, uint64_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

uint32_t get32(const bytes &b, uint64_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Smallest valid input, which the tests build as it is or change in one or two places. The layout
// test pins its numbers by hand, so a value changed here must be changed there too.
pd_database one_function()
{
    pd_database db;
    db.db_sig = 0x01020304;
    db.cond_words = 2;
    db.first_confirm_id = 50;
    db.scan_dbs = {{{{"abc", 7, 0}, {"x[0-9]+y", 8, 0}}}};
    // Id 52 lies two past first_confirm_id 50, which forces two empty slots ahead of it in the
    // confirmation table.
    db.confirms = {{52, 9, "q", true, 321, 0}};
    pd_func f;
    f.name = "f";
    f.code = 'x';
    f.flags = 0x4;
    f.flow_db = 0;
    // The mask has one word per cond_words, here two; a third word is rejected as too long.
    f.rules = {{1234, 1, 2, pd_group{5, 1}, std::string("info"), {0x4, 0x8}}};
    db.funcs = {f};
    db.listed_funcs = {0};
    return db;
}

// A copy of `file` at the start of fresh pages, as a mapping would place it.
struct page_copy {
    // An anonymous mapping starts on a page boundary, so an image at a file offset divisible by 64
    // is also 64-byte aligned in memory, which a vector's buffer does not promise. The file must
    // not be empty, since mmap refuses a zero length.
    explicit page_copy(const bytes &file) : len(file.size())
    {
        void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        base = static_cast<unsigned char *>(m);
        std::memcpy(base, file.data(), len);
    }
    ~page_copy() { ::munmap(base, len); }
    unsigned char *base;
    size_t len;
};

TEST(PdWriter, LayoutPinnedByHand)
{
    bytes b = build_pd_database(one_function());
    // From offset 0x10 on come db_sig 0x01020304 in little-endian order, cond_words 2 and
    // first_confirm_id 50, which is 0x32.
    const unsigned char head[] = {0x00, 0x36, 0x00, 0x36, 0x00, 0x36, 0x00, 0x36, 0x00, 0x07,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,
                                  0x02, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00};
    // Stops the test on a short result, since the memcmp below would read past its end.
    ASSERT_GT(b.size(), sizeof head);
    EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
    EXPECT_EQ(get64(b, 0x20), 0u);                    // no initial set: absent
    EXPECT_EQ(get64(b, 0x40), 0u);                    // no exclude image
    EXPECT_EQ(get64(b, 0x68), 0xFFFFFFFFFFFFFFFFull); // end of the function list
    // The list at 0x60 holds one offset and its all-ones terminator, 16 bytes in all, so the entry
    // starts at 0x70.
    const uint64_t entry = get64(b, 0x60);
    EXPECT_EQ(entry, 0x70u); // right after the header's list
    EXPECT_EQ(b[entry + 0x08], 'x');
    EXPECT_EQ(get64(b, entry + 0x10), 0x4u);
    // Stored offsets count from the start of the file, not from the record that holds them.
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + get64(b, entry)), "f");
    EXPECT_EQ(get64(b, entry + 0x40), 0xFFFFFFFFFFFFFFFFull); // no suppression
    const uint64_t rule = get64(b, entry + 0x48);
    EXPECT_EQ(get64(b, entry + 0x50), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(rule % 8, 0u);
    EXPECT_EQ(get32(b, rule + 0x00), 1234u);
    EXPECT_EQ(get32(b, rule + 0x04), 1u);
    EXPECT_EQ(get32(b, rule + 0x08), 2u);
    // The mask words follow the rule's fixed fields directly, one every 8 bytes.
    EXPECT_EQ(get64(b, rule + 0x20), 0x4u);
    EXPECT_EQ(get64(b, rule + 0x28), 0x8u);
    const uint64_t group = get64(b, rule + 0x10);
    EXPECT_EQ(get32(b, group + 0x00), 5u);
    EXPECT_EQ(get32(b, group + 0x08), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + get64(b, rule + 0x18)), "info");

    // Confirmation table indexed by id - 50: ids 50 and 51 absent.
    const uint64_t table = get64(b, 0x30);
    // Zero marks an absent slot here, while all ones ends a list. Id 52 takes slot 52 - 50 = 2, at
    // byte 16.
    EXPECT_EQ(get64(b, table), 0u);
    EXPECT_EQ(get64(b, table + 8), 0u);
    const uint64_t confirm = get64(b, table + 16);
    EXPECT_EQ(get32(b, confirm), 9u);
    const unsigned char pcre_magic[] = {0x45, 0x52, 0x43, 0x50}; // "PCRE" as a host word
    EXPECT_EQ(std::memcmp(b.data() + confirm + 0x10, pcre_magic, 4), 0);
    // Laid out as a 64-bit pcre_extra: flags, study data pointer, match limit. The pointer has to
    // be zero because no study data is stored.
    const uint64_t extra = get64(b, confirm + 0x08);
    EXPECT_EQ(get64(b, extra), 0x2u); // match limit only
    EXPECT_EQ(get64(b, extra + 8), 0u);
    EXPECT_EQ(get64(b, extra + 16), 321u);

    // The image list names the one image, placed 64-byte aligned.
    const uint64_t list = get64(b, 0x38);
    const uint64_t image = get64(b, list);
    EXPECT_EQ(get64(b, list + 8), 0xFFFFFFFFFFFFFFFFull);
    // The function's flow_db 0 resolves to the same offset as the image list, so both share one
    // stored image.
    EXPECT_EQ(image, get64(b, entry + 0x18));
    EXPECT_EQ(image % 64, 0u);
}

// Hyperscan stops scanning when the callback returns nonzero, so 0 is needed to collect all the
// hits. `ctx` must point to a vector of unsigned int.
int record_id(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *ctx)
{
    static_cast<std::vector<unsigned int> *>(ctx)->push_back(id);
    return 0;
}

TEST(PdWriter, ImageScansInPlaceAndIsGeneric)
{
    bytes b = build_pd_database(one_function());
    page_copy m(b);
    // Two hops reach the image: the header's list at 0x60 gives the function entry, whose field at
    // 0x18 gives the image offset.
    auto db = reinterpret_cast<const hs_database_t *>(m.base + get64(b, get64(b, 0x60) + 0x18));
    hs_scratch_t *scratch = nullptr;
    ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
    std::vector<unsigned int> ids;
    // In these 11 bytes "abc" ends at 5 and "x12y" at 11, giving one hit each for ids 7 and 8.
    ASSERT_EQ(hs_scan(db, "..abc..x12y", 11, 0, scratch, record_id, &ids), HS_SUCCESS);
    EXPECT_EQ(ids, (std::vector<unsigned int>{7, 8}));
    hs_free_scratch(scratch);

    // The description lists the CPU features an image was compiled for. One that named AVX would
    // be refused on hosts lacking it.
    char *info = nullptr;
    ASSERT_EQ(hs_database_info(db, &info), HS_SUCCESS);
    std::string text = info;
    std::free(info);
    EXPECT_EQ(text.find("AVX"), std::string::npos) << text;
}

TEST(PdWriter, ErrorsNameTheCulprit)
{
    // Each case makes a single change to a fresh valid database, so the error can come from
    // nothing else. Id 49, for instance, would need table slot -1, and index 3 points past the one
    // image. `in_message` is a fragment the error text must contain.
    struct Case {
        const char *name;
        std::function<void(pd_database &)> change;
        const char *in_message;
    } cases[] = {
        {"scanning expression", [](pd_database &d) { d.scan_dbs[0].patterns[0].expression = "a("; },
         "a("},
        {"empty scanning database", [](pd_database &d) { d.scan_dbs.push_back({}); }, "no pattern"},
        {"confirmation expression", [](pd_database &d) { d.confirms[0].expression = "[z"; }, "[z"},
        {"confirmation below first id", [](pd_database &d) { d.confirms[0].id = 49; }, "below"},
        {"missing image", [](pd_database &d) { d.funcs[0].params_db = 3; }, "index 3"},
        {"missing function", [](pd_database &d) { d.listed_funcs.push_back(4); }, "index 4"},
        {"mask too long", [](pd_database &d) { d.funcs[0].rules[0].mask.resize(3); }, "mask"},
        {"cond_words 0", [](pd_database &d) { d.cond_words = 0; }, "cond_words"},
        {"initial set of the wrong size", [](pd_database &d) { d.init_cond = {1}; }, "initial"},
    };
    for (const Case &c : cases) {
        pd_database db = one_function();
        c.change(db);
        try {
            build_pd_database(db);
            // Reached only if the build returned without throwing.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const pd_build_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    // The database itself is valid here, so the failure has to come from writing the file.
    EXPECT_THROW(write_pd_database(one_function(), "/nonexistent-dir/x.v2"), pd_build_error);
}

// The image bits section: for each image, the condition bits its hits can
// set (direct ids, the bits of confirmed ids) and the first bytes of the
// inputs on which a hit can count; absent when not asked for.
TEST(PdWriter, ImageBitsSayWhatEachImageCanSet)
{
    pd_database db = one_function();
    // The supplied set has bit 65, 'A', although the expression starts with 'a'. Finding 'A' but
    // not 'a' in the result shows that the given set is used rather than one derived from the
    // expression.
    db.scan_dbs.push_back({{{"q", 52, 0}, {"\\Aab", 3, 0, {}, std::array<uint64_t, 4>{0, 2}}}});
    db.funcs[0].params_db = 1;
    const bytes b = build_pd_database(db);
    const uint64_t section = get64(b, 0x28);
    ASSERT_NE(section, 0u);
    EXPECT_EQ(get64(b, section), QORV_PD_IMAGE_BITS_TAG);
    ASSERT_EQ(get64(b, section + 8), 2u);
    // A record is the image offset, 256 first-byte bits and cond_words words of condition bits: 8
    // + 32 + 16 = 56 bytes. Records start after the 8-byte tag and the 8-byte count.
    const uint64_t rec_len = 8 + 32 + 8 * 2;
    for (uint64_t i = 0; i < 2; ++i) {
        const uint64_t rec = section + 16 + rec_len * i;
        const uint64_t image = get64(b, rec);
        std::array<uint64_t, 4> first;
        for (size_t w = 0; w < 4; ++w)
            first[w] = get64(b, rec + 8 + 8 * w);
        const uint64_t bits0 = get64(b, rec + 40), bits1 = get64(b, rec + 48);
        // Records are told apart by image offset, so the test does not depend on their order.
        if (image == get64(b, get64(b, 0x60) + 0x18)) { // the flow image: ids 7 and 8
            EXPECT_EQ(bits0, (uint64_t{1} << 7) | (uint64_t{1} << 8));
            EXPECT_EQ(first, (std::array<uint64_t, 4>{~0ull, ~0ull, ~0ull, ~0ull}));
        } else { // id 52 confirmed as bit 9 by "q"; id 3 starts with 'A' (bit 65)
            EXPECT_EQ(image, get64(b, get64(b, 0x60) + 0x20));
            EXPECT_EQ(bits0, (uint64_t{1} << 9) | (uint64_t{1} << 3));
            // Byte values 64 to 127 fall in the second word: 'q' is 113, bit 49, and 'Q' is 81,
            // bit 17.
            const uint64_t q = uint64_t{1} << ('q' - 64), upper_q = uint64_t{1} << ('Q' - 64);
            EXPECT_EQ(first, (std::array<uint64_t, 4>{0, 2 | q | upper_q, 0, 0}));
        }
        // The condition bits used are all below 64, which leaves the second word empty.
        EXPECT_EQ(bits1, 0u);
    }
    db.image_bits = false;
    EXPECT_EQ(get64(build_pd_database(db), 0x28), 0u);
}

// A pattern the scanning runtime refuses is compiled in its first fallback
// form that it accepts; without one the build fails naming it.
TEST(PdWriter, RefusedPatternsFallBack)
{
    pd_database db = one_function();
    // Hyperscan does not support back-references, so both the pattern and its first fallback are
    // refused and "a" is the form compiled, still under id 7.
    db.scan_dbs[0].patterns[0] = {"(a)\\1", 7, 0, {{"(b)\\1", 0}, {"a", 0}}};
    const bytes b = build_pd_database(db);
    page_copy m(b);
    auto image = reinterpret_cast<const hs_database_t *>(m.base + get64(b, get64(b, 0x60) + 0x18));
    hs_scratch_t *scratch = nullptr;
    ASSERT_EQ(hs_alloc_scratch(image, &scratch), HS_SUCCESS);
    std::vector<unsigned int> ids;
    // The original expression needs "aa", so a hit on the single 'a' proves that the fallback was
    // compiled.
    ASSERT_EQ(hs_scan(image, "xa", 2, 0, scratch, record_id, &ids), HS_SUCCESS);
    EXPECT_EQ(ids, (std::vector<unsigned int>{7}));
    hs_free_scratch(scratch);

    // With no fallback left, the message must quote the original expression.
    db.scan_dbs[0].patterns[0].fallbacks.clear();
    try {
        build_pd_database(db);
        ADD_FAILURE() << "no error";
    } catch (const pd_build_error &e) {
        EXPECT_NE(std::string(e.what()).find("(a)\\1"), std::string::npos) << e.what();
    }
}

} // namespace
