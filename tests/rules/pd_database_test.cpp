// Compiled pattern database file: location choice, the checks made when the
// file is opened, enumeration and function info.
//
// Not testable here: the refusal of a processor the scanning runtime cannot
// run on (hs_valid_platform fails only on such hardware).
#include "qorv/pd_database.h"

#include "builder/pd_writer.h"
#include "qorv/db_location.h"
#include "qorv/install_dir.h"
#include "tests/rules/pd_files.h"

#include <gtest/gtest.h>

#include <hs/hs.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace qorv::builder;
using pd_test::bytes;
using pd_test::get64;
using pd_test::put32;
using pd_test::put64;

namespace {

// Header of 0x68 bytes written byte by byte: magic, version 0x700, db_sig
// FF FF FF FF, cond_words 1, nothing else, an empty function list.
bytes hand_made_minimal()
{
    // The zero fill matters: the fixed header takes 0x60 bytes, and the last eight bytes are the
    // first item of the function list, where a zero ends the list at once. Offsets left at zero,
    // such as the image list at 0x38, mean that the part is absent.
    bytes b(0x68, 0);
    // Numbers are stored low byte first, so 00 07 reads as 0x700. The 24 bytes fill offsets 0 to
    // 0x17, which puts db_sig at 0x10 and cond_words at 0x14.
    const unsigned char head[] = {0x00, 0x36, 0x00, 0x36, 0x00, 0x36, 0x00, 0x36, // magic
                                  0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // version
                                  0xFF, 0xFF, 0xFF, 0xFF,                         // db_sig
                                  0x01, 0x00, 0x00, 0x00};                        // cond_words
    std::memcpy(b.data(), head, sizeof head);
    return b;
}

// Three functions (one the fopen entry, one the request-start entry), three
// scanning images, a confirmation, two condition words.
pd_database full_database()
{
    // Images and functions refer to each other by index into scan_dbs and funcs: "system" scans
    // with image 0, while images 1 and 2 are the exclude and domain images. The tests that damage
    // offsets rely on this shape: "system" is listed first and has one suppression and one rule,
    // and that rule has both a group and an info string.
    pd_database db;
    db.db_sig = 77;
    db.cond_words = 2;
    db.first_confirm_id = 100;
    db.init_cond = {0x2, 0};
    db.scan_dbs = {{{{"abc", 3, 0}}}, {{{"evil", 1, 0}}}, {{{"bad\\.com", 2, 0}}}};
    db.confirms = {{100, 70, "x+", true, 1000, 0}};
    db.exclude_db = 1;
    db.domain_db = 2;
    pd_func sys;
    sys.name = "system";
    sys.code = 'e';
    sys.flags = QORV_PD_F_FLOW | QORV_PD_F_LISTED;
    sys.flow_db = 0;
    sys.suppress = {{5, {0x20}}};
    sys.rules = {{1000, 0, 0, pd_group{7, 0}, std::string("i1"), {0x4}}};
    pd_func fopen;
    fopen.name = "fopen";
    fopen.code = 'f';
    fopen.flags = QORV_PD_F_OPEN_MODE;
    pd_func rinit; // no name, no code
    db.funcs = {sys, fopen, rinit};
    // Only "system" and fopen are listed. The request-start entry, index 2, is reached through its
    // own header field, so it is checked apart from the list.
    db.listed_funcs = {0, 1};
    db.open_mode_func = 1;
    db.rinit_func = 2;
    return db;
}

// Open descriptors of this process.
size_t open_fds()
{
    // Walking the directory opens a descriptor of its own, which is counted too. The result is
    // therefore meaningful only when compared with another call, where that extra one cancels out.
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Whether a mapping of `path` is listed for this process.
bool file_mapped(const std::string &path)
{
    // A line of the maps file ends with the path of the mapped file, so comparing the tail of each
    // line is enough. The kernel adds a suffix once the file is deleted, so callers must ask while
    // the file still exists at `path`.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

// A refused or released database has to look the same through every accessor checked here, so that
// no caller can pick up a stale header, descriptor or scratch space. `name` labels the failing
// case.
void expect_nothing_mapped(const char *name)
{
    EXPECT_EQ(qorv_pd_database_is_mapped(), 0) << name;
    EXPECT_EQ(qorv_pd_database_header(), nullptr) << name;
    EXPECT_EQ(qorv_pd_database_map_len(), 0u) << name;
    EXPECT_EQ(qorv_pd_database_fd(), -1) << name;
    EXPECT_EQ(qorv_pd_database_scratch(), nullptr) << name;
}

// A named change to a good file.
struct change_case {
    const char *name;
    // Edits a private copy of the good file, so the cases do not build on each other and may grow
    // or cut the vector freely.
    std::function<void(bytes &)> change;
};

// The mapped database is state of the whole process, not of the fixture, so it is released after
// each test, including one that stopped at a failed ASSERT. TearDown runs before `dir` is
// destroyed, so the release comes while the directory object still exists.
class PdDatabase : public ::testing::Test {
protected:
    void TearDown() override { qorv_pd_database_deinit(); }

    // Each change of `good` is refused and leaves nothing open or mapped.
    void expect_refused(const bytes &good, const std::vector<change_case> &cases)
    {
        // The baseline must be taken with no database mapped. A mapped one holds a descriptor that
        // the first init would release, and every later count would then come out one lower than
        // the baseline.
        const size_t fds = open_fds();
        for (const change_case &c : cases) {
            bytes b = good;
            c.change(b);
            pd_test::write_file(dir.versioned(), b);
            EXPECT_EQ(qorv_pd_database_init(), 0) << c.name;
            expect_nothing_mapped(c.name);
            EXPECT_EQ(open_fds(), fds) << c.name << ": descriptor closed";
            EXPECT_FALSE(file_mapped(dir.versioned())) << c.name << ": mapping released";
        }
    }

    // A new fixture object is made for each test, so each starts with its own directory and no
    // database file left from another test.
    pd_test::install_dir dir;
};

TEST_F(PdDatabase, HandMadeMinimalFileMapsAndReportsItsSignature)
{
    pd_test::write_file(dir.versioned(), hand_made_minimal());
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_STREQ(qorv_get_current_db_path(), dir.versioned().c_str());
    const qorv_pd_header *h = qorv_pd_database_header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->db_sig, -1);
    // The mapping covers the whole file: 0x60 bytes of header plus the single eight-byte end mark
    // of the function list.
    EXPECT_EQ(qorv_pd_database_map_len(), 0x68u);
    EXPECT_GE(qorv_pd_database_fd(), 0);
    EXPECT_EQ(qorv_pd_database_scratch(), nullptr); // no list of images
    // The callback is passed as a plain function pointer, so the lambda cannot capture anything
    // and the counter has to be static. It is reset by hand because a static keeps its value if
    // the test is run again in one process.
    static int calls;
    calls = 0;
    // The return value says whether a database is mapped, not whether anything was reported: an
    // empty list still gives 1.
    EXPECT_EQ(qorv_pd_database_func_foreach(
                  [](const char *, const char *, int, int, const qorv_pd_func *) { ++calls; }),
              1);
    EXPECT_EQ(calls, 0);

    qorv_pd_database_deinit();
    expect_nothing_mapped("after deinit");
    qorv_pd_database_deinit(); // twice is harmless
    expect_nothing_mapped("after second deinit");
}

TEST_F(PdDatabase, ChoosesTheNewerLocation)
{
    bytes file = hand_made_minimal();
    struct Case {
        const char *name;
        bool versioned, top;
        time_t v_sec, t_sec;
        long v_nsec, t_nsec;
        int chosen; // 0 versioned, 1 top, -1 none
    } cases[] = {
        {"neither", false, false, 0, 0, 0, 0, -1},
        {"versioned only", true, false, 1000, 0, 0, 0, 0},
        {"top only", false, true, 0, 1000, 0, 0, 1},
        {"equal seconds take versioned", true, true, 1000, 1000, 0, 0, 0},
        {"equal seconds, top later within the second", true, true, 1000, 1000, 100, 900000000, 0},
        {"top one second newer", true, true, 1000, 1001, 0, 0, 1},
        {"versioned newer", true, true, 1001, 1000, 0, 0, 0},
    };
    // Only whole seconds decide, and a tie goes to the versioned file. With both at second 1000,
    // the top file loses even at 900000000 ns against 100 ns; at 1001 against 1000 it wins.
    for (const Case &c : cases) {
        std::filesystem::remove(dir.versioned());
        std::filesystem::remove(dir.top());
        if (c.versioned) {
            pd_test::write_file(dir.versioned(), file);
            pd_test::set_mtime(dir.versioned(), c.v_sec, c.v_nsec);
        }
        if (c.top) {
            pd_test::write_file(dir.top(), file);
            pd_test::set_mtime(dir.top(), c.t_sec, c.t_nsec);
        }
        // Both strings are kept in locals because the choice hands back one of the pointers it was
        // given. The comparison below is between pointers, not text, so calling c_str() on fresh
        // temporaries would not work.
        std::string v = dir.versioned(), t = dir.top();
        const char *got = qorv_choose_db_location(v.c_str(), t.c_str());
        const char *want = c.chosen == 0 ? v.c_str() : c.chosen == 1 ? t.c_str() : nullptr;
        EXPECT_EQ(got, want) << c.name;

        // A marker path shows what init does to the current path: it is replaced when a location
        // is chosen and left at "previous" when neither file exists.
        qorv_set_current_db_path("previous");
        EXPECT_EQ(qorv_pd_database_init(), c.chosen >= 0 ? 1 : 0) << c.name;
        EXPECT_STREQ(qorv_get_current_db_path(), want ? want : "previous") << c.name;
    }
    EXPECT_EQ(qorv_choose_db_location(nullptr, nullptr), nullptr);
}

TEST_F(PdDatabase, PathsFollowTheInstallDirectoryAndCanBeOverridden)
{
    EXPECT_EQ(qorv_pd_get_versioned_path(), dir.versioned());
    EXPECT_EQ(qorv_pd_get_top_path(), dir.top());

    // The file exists at neither default location, so a successful init can only have come from
    // the override.
    std::string other = dir.root() + "/elsewhere.v2";
    pd_test::write_file(other, hand_made_minimal());
    // A null argument leaves that location at its default: here the top path still follows the
    // install directory.
    qorv_pd_set_v2_database_paths(other.c_str(), nullptr);
    // Comparing with c_str() compares pointers, whereas comparing with a std::string, as above,
    // compares text. Since the pointer itself is stored, the caller's string must live for as long
    // as the override is in force.
    EXPECT_EQ(qorv_pd_get_versioned_path(), other.c_str()); // the pointer is kept
    EXPECT_EQ(qorv_pd_get_top_path(), dir.top());
    EXPECT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(qorv_get_current_db_path(), other);

    qorv_pd_set_v2_database_paths(nullptr, other.c_str());
    EXPECT_EQ(qorv_pd_get_top_path(), other.c_str());

    // Setting the install directory also drops the stored pointer into `other` before that string
    // goes out of scope, so no later lookup follows it.
    ASSERT_EQ(qorv_set_install_dir(dir.root().c_str()), 0); // resets both
    EXPECT_EQ(qorv_pd_get_versioned_path(), dir.versioned());
    EXPECT_EQ(qorv_pd_get_top_path(), dir.top());
}

TEST_F(PdDatabase, SelectionState)
{
    qorv_set_database_version(1);
    EXPECT_EQ(qorv_get_database_version(), 1);
    qorv_set_database_version(0);
    EXPECT_EQ(qorv_get_database_version(), 0);

    // The current path is cut to 4095 characters, so 5000 are accepted but only the first 4095
    // come back.
    std::string longest(5000, 'p');
    qorv_set_current_db_path(longest.c_str());
    EXPECT_EQ(std::string(qorv_get_current_db_path()), std::string(4095, 'p'));
    // Null is ignored and does not clear the path: the 4095 characters set before are still there.
    qorv_set_current_db_path(nullptr);
    EXPECT_EQ(std::strlen(qorv_get_current_db_path()), 4095u);
}

TEST_F(PdDatabase, WrongHeadersAndCutFilesAreRejected)
{
    bytes good = build_pd_database(full_database());
    struct Case {
        const char *name;
        bytes file;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh copy of the good file, so it has exactly one defect and a
    // refusal can be put down to that change.
    auto with = [&](const char *name, auto change) {
        bytes b = good;
        change(b);
        cases.push_back({name, b});
    };
    with("magic byte 0 wrong", [](bytes &b) { b[0] = 0x01; });
    with("magic byte 7 wrong", [](bytes &b) { b[7] = 0x37; });
    // The version is eight bytes at offset 8, low byte first: setting byte 8 turns 0x700 into
    // 0x701, and byte 15 is its highest byte. Together the two cases show that the full width is
    // compared.
    with("version 0x701", [](bytes &b) { b[8] = 0x01; });
    with("version high word set", [](bytes &b) { b[15] = 0x01; });
    with("empty", [](bytes &b) { b.clear(); });
    with("magic only", [](bytes &b) { b.resize(8); });
    // The cut at 0x60 keeps the whole fixed header but no function list, and the cut at 0x66
    // leaves six of the eight bytes of the first list item. Both would be read past the end if
    // only the header size were checked.
    with("header without its end mark", [](bytes &b) { b.resize(0x60); });
    with("cut in the function list", [](bytes &b) { b.resize(0x66); });
    with("cut in the records", [&](bytes &b) { b.resize(good.size() / 3); });
    with("cut by one byte", [&](bytes &b) { b.resize(good.size() - 1); });
    bytes minimal = hand_made_minimal();
    minimal.resize(0x67);
    cases.push_back({"minimal cut by one byte", minimal});

    const size_t fds = open_fds();
    for (const Case &c : cases) {
        pd_test::write_file(dir.versioned(), c.file);
        EXPECT_EQ(qorv_pd_database_init(), 0) << c.name;
        // The path is recorded when the location is chosen, before the content is checked, so it
        // names the file even when that file is refused.
        EXPECT_STREQ(qorv_get_current_db_path(), dir.versioned().c_str()) << c.name;
        expect_nothing_mapped(c.name);
        EXPECT_EQ(open_fds(), fds) << c.name << ": descriptor closed";
        EXPECT_FALSE(file_mapped(dir.versioned())) << c.name << ": mapping released";
    }
    // The control case: the same bytes without a change must load, otherwise the refusals above
    // would prove nothing.
    pd_test::write_file(dir.versioned(), good);
    EXPECT_EQ(qorv_pd_database_init(), 1) << "the untouched file";
    EXPECT_EQ(open_fds(), fds + 1) << "the descriptor stays open while mapped";
    EXPECT_TRUE(file_mapped(dir.versioned()));
    qorv_pd_database_deinit();
    EXPECT_EQ(open_fds(), fds);
    EXPECT_FALSE(file_mapped(dir.versioned()));
}

TEST_F(PdDatabase, EveryOffsetOutsideTheFileIsRejected)
{
    // Header fields used below, by offset: 0x20 initial set, 0x30 confirmation table, 0x38 image
    // list, 0x40 exclude image, 0x48 domain image, 0x50 request-start entry, 0x58 fopen entry. The
    // list of functions starts at 0x60.
    const bytes good = build_pd_database(full_database());
    // Where the records are, read at their fixed places.
    const uint64_t entry = get64(good, 0x60);    // "system"
    // An entry has 0x40 fixed bytes followed directly by its lists. One suppression offset and its
    // end mark take 16 bytes, so the rule list begins at 0x50. A second suppression in
    // full_database() would move it.
    const uint64_t suppress_list = entry + 0x40; // one suppression
    const uint64_t rule_list = entry + 0x50;     // after its end mark
    const uint64_t rule = get64(good, rule_list);
    const uint64_t image_list = get64(good, 0x38);
    // Being last, this image runs to the end of the file, which lets the cases below copy it whole
    // without knowing its length.
    const uint64_t last_image = get64(good, 0x48); // the domain image is written last
    // These two checks guard the hand-computed places: the all-ones word must be the end mark of
    // the suppression list, and the image must start on a 64-byte boundary. If the writer's layout
    // changes, the test stops here instead of damaging the wrong bytes.
    ASSERT_EQ(get64(good, suppress_list + 8), 0xFFFFFFFFFFFFFFFFull);
    ASSERT_EQ(last_image % 64, 0u);

    expect_refused(
        good,
        {
            {"cond_words 0", [](bytes &b) { put32(b, 0x14, 0); }},
            {"cond_words negative", [](bytes &b) { put32(b, 0x14, 0xFFFFFFFF); }},
            {"cond_words 1025", [](bytes &b) { put32(b, 0x14, 1025); }},
            {"initial set cut by the end", [](bytes &b) { put64(b, 0x20, b.size() - 8); }},
            {"confirmation table at the end", [](bytes &b) { put64(b, 0x30, b.size()); }},
            {"image list past the end", [](bytes &b) { put64(b, 0x38, b.size() + 64); }},
            {"image list item past the end", [&](bytes &b) { put64(b, image_list, b.size()); }},
            {"image list without end mark",
             [](bytes &b) {
                 // The list's only item is valid and is also the last eight bytes of the file, so
                 // looking for the next item would read beyond the mapping.
                 uint64_t at = pd_test::append_at(b, 8, 8);
                 put64(b, at, get64(b, 0x48)); // a good image, then the end of the file
                 put64(b, 0x38, at);
             }},
            {"exclude image past the end", [](bytes &b) { put64(b, 0x40, b.size() + 4096); }},
            {"domain image misaligned",
             [&](bytes &b) {
                 // The image is copied whole and unchanged to an offset that leaves 4 modulo 8, so
                 // its alignment is the only reason to refuse it.
                 bytes img(good.begin() + static_cast<long>(last_image), good.end());
                 uint64_t at = pd_test::append_at(b, img.size(), 8, 4);
                 std::memcpy(b.data() + at, img.data(), img.size());
                 put64(b, 0x48, at);
             }},
            {"domain image whose bytecode lies past the image",
             [&](bytes &b) { put32(b, last_image + 36, 0x7FFFFFF0); }},
            {"domain image with one bytecode bit flipped",
             [&](bytes &b) { b[last_image + 200] ^= 0x80; }},
            {"domain image with its checksum changed",
             [&](bytes &b) { b[last_image + 24] ^= 0x01; }},
            {"domain image for a platform the runtime refuses",
             [&](bytes &b) { put64(b, last_image + 16, ~uint64_t{0}); }},
            {"domain image cut by the end",
             [&](bytes &b) {
                 // Only the first 128 bytes of the image are copied, to a well-aligned place. Its
                 // head can be read, but the length it states runs past the end of the file.
                 uint64_t at = pd_test::append_at(b, 128, 64);
                 std::memcpy(b.data() + at, good.data() + last_image, 128);
                 put64(b, 0x48, at);
             }},
            {"domain image not an image",
             [](bytes &b) { put64(b, 0x48, pd_test::append_at(b, 256, 64)); }},
            {"request-start entry cut by the end",
             [](bytes &b) { put64(b, 0x50, b.size() - 0x20); }},
            {"fopen entry past the end", [](bytes &b) { put64(b, 0x58, b.size()); }},
            {"listed entry past the end", [](bytes &b) { put64(b, 0x60, b.size() + 1); }},
            {"entry whose lists run off the end",
             [](bytes &b) { put64(b, 0x60, pd_test::append_at(b, 0x40, 8)); }},
            {"name past the end", [&](bytes &b) { put64(b, entry, b.size()); }},
            {"name without NUL",
             [&](bytes &b) {
                 // The name starts at the last byte, 'x', and no NUL follows inside the file, so
                 // the search for its end has to stop at the file's length.
                 b.push_back('x');
                 put64(b, entry, b.size() - 1);
             }},
            {"flow image past the end", [&](bytes &b) { put64(b, entry + 0x18, b.size()); }},
            {"second-parameter image past the end",
             [&](bytes &b) { put64(b, entry + 0x38, b.size()); }},
            {"suppression cut by the end",
             [&](bytes &b) { put64(b, suppress_list, b.size() - 16); }},
            {"rule cut by the end", [&](bytes &b) { put64(b, rule_list, b.size() - 0x28); }},
            {"group cut by the end", [&](bytes &b) { put64(b, rule + 0x10, b.size() - 8); }},
            {"info past the end", [&](bytes &b) { put64(b, rule + 0x18, b.size()); }},
        });

    // Values at the very edge of the file are accepted.
    bytes edge = good;
    // The added zero byte serves both as an empty name and as an empty info string. An offset of
    // size - 1 is the last valid one, while the cases above show that an offset equal to the size
    // is refused.
    edge.push_back(0);
    put64(edge, entry, edge.size() - 1);       // empty name in the last byte
    put64(edge, rule + 0x18, edge.size() - 1); // info in the last byte
    put64(edge, 0x30, 0xFFFFFFFFFFFFFFFFull);  // absent written as all ones
    pd_test::write_file(dir.versioned(), edge);
    EXPECT_EQ(qorv_pd_database_init(), 1);
    EXPECT_NE(qorv_pd_database_scratch(), nullptr);
}

// A file that names one long entry many times is accepted or refused as if it
// named it once: the good file maps, a damage to that entry is refused, and a
// different damaged entry named after a thousand namings of the good one is
// still refused.
TEST_F(PdDatabase, EntryNamedManyTimesIsJudgedAsOnce)
{
    pd_database db = full_database();
    // With the original this makes 301 rules, so the last one is item 300 of the rule list, the
    // one damaged below.
    for (int i = 0; i < 300; ++i)
        db.funcs[0].rules.push_back(db.funcs[0].rules[0]);
    // Items 0 to 999 all name "system" and item 1000 names fopen, which puts the odd one out at
    // 0x60 + 8 * 1000 in the file.
    db.listed_funcs.assign(1000, 0);
    db.listed_funcs.push_back(1);
    const bytes good = build_pd_database(db);
    const uint64_t entry = get64(good, 0x60);
    const uint64_t rule_list = entry + 0x50;
    // Confirms that the writer stores one shared entry and repeats its offset; with a thousand
    // separate copies the test would not exercise repeated naming.
    ASSERT_EQ(get64(good, 0x60 + 8 * 999), entry);

    pd_test::write_file(dir.versioned(), good);
    EXPECT_EQ(qorv_pd_database_init(), 1);
    // Releases the mapping first, because expect_refused() counts the open descriptors as its
    // baseline.
    qorv_pd_database_deinit();
    expect_refused(
        good, {
                  {"last rule of the entry cut by the end",
                   [&](bytes &b) { put64(b, rule_list + 8 * 300, b.size() - 0x28); }},
                  {"other entry after the namings runs off the end",
                   [](bytes &b) { put64(b, 0x60 + 8 * 1000, pd_test::append_at(b, 0x40, 8)); }},
              });
}

TEST_F(PdDatabase, ScratchFailureKeepsTheFileMapped)
{
    // An image that passes its own size check but whose bytecode is not
    // 64-byte aligned: the runtime refuses to size scratch space for it.
    bytes b = build_pd_database(full_database());
    uint64_t last_image = get64(b, 0x48);
    bytes img(b.begin() + static_cast<long>(last_image), b.end());
    // The new offset leaves 8 modulo 64: aligned to eight bytes, unlike the refused image at
    // remainder 4, but not to 64.
    uint64_t at = pd_test::append_at(b, img.size(), 64, 8);
    std::memcpy(b.data() + at, img.data(), img.size());
    // Only the list item is redirected. The domain field still names the good image, so the
    // failure arises when scratch space is sized from the list.
    put64(b, get64(b, 0x38), at); // first item of the image list
    pd_test::write_file(dir.versioned(), b);
    // Init succeeds without scratch space, so a return of 1 does not promise that
    // qorv_pd_database_scratch() is non-null.
    EXPECT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(qorv_pd_database_is_mapped(), 1);
    EXPECT_EQ(qorv_pd_database_scratch(), nullptr);
}

TEST_F(PdDatabase, ReinitReplacesTheEarlierMapping)
{
    pd_test::write_file(dir.versioned(), build_pd_database(full_database()));
    ASSERT_EQ(qorv_pd_database_init(), 1);
    ASSERT_NE(qorv_pd_database_scratch(), nullptr);
    // There is no deinit in between: init itself has to drop the old mapping. The length and
    // signature below belong to the small file, and the old scratch space must be gone because
    // that file lists no images.
    pd_test::write_file(dir.versioned(), hand_made_minimal());
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(qorv_pd_database_map_len(), 0x68u);
    EXPECT_EQ(qorv_pd_database_header()->db_sig, -1);
    EXPECT_EQ(qorv_pd_database_scratch(), nullptr);

    // A failed init does not fall back to the database that was mapped before; after it nothing is
    // mapped.
    pd_test::write_file(dir.versioned(), bytes{1, 2, 3});
    EXPECT_EQ(qorv_pd_database_init(), 0);
    expect_nothing_mapped("a bad file after a good one");

    // No file at all after a good one: the earlier mapping goes too, and the
    // current path stays the last one chosen.
    pd_test::write_file(dir.versioned(), hand_made_minimal());
    ASSERT_EQ(qorv_pd_database_init(), 1);
    std::filesystem::remove(dir.versioned());
    EXPECT_EQ(qorv_pd_database_init(), 0);
    expect_nothing_mapped("no file after a good one");
    EXPECT_EQ(qorv_get_current_db_path(), dir.versioned());
}

// One report from the enumeration. `has_name` is kept apart because a std::string cannot tell a
// null name from an empty one. `entry` points into the mapping, so it may be followed only while
// the database stays mapped.
struct seen {
    std::string name;
    bool has_name;
    const char *info;
    int in_dict, listed;
    const qorv_pd_func *entry;
};
// At namespace scope because the enumeration takes a plain function pointer, and a lambda without
// captures can still reach it. The test clears it before use.
std::vector<seen> enumerated;

TEST_F(PdDatabase, EnumerationReportsTheFopenEntryFirst)
{
    enumerated.clear();
    // With nothing mapped the enumeration returns 0 and never calls back.
    EXPECT_EQ(qorv_pd_database_func_foreach([](const char *, const char *, int, int,
                                               const qorv_pd_func *) { enumerated.push_back({}); }),
              0);
    EXPECT_TRUE(enumerated.empty());

    pd_database db = full_database();
    // The fopen entry is reported once from its header field and again at its place in the list,
    // so three listed functions give four reports.
    db.listed_funcs = {0, 2, 1}; // the fopen entry is also in the list
    pd_test::write_file(dir.versioned(), build_pd_database(db));
    ASSERT_EQ(qorv_pd_database_init(), 1);
    EXPECT_EQ(qorv_get_current_db_path(), dir.versioned());
    EXPECT_EQ(qorv_pd_database_header()->db_sig, 77);
    ASSERT_EQ(
        qorv_pd_database_func_foreach([](const char *name, const char *info, int in_dict,
                                         int listed, const qorv_pd_func *entry) {
            enumerated.push_back({name ? name : "", name != nullptr, info, in_dict, listed, entry});
        }),
        1);
    ASSERT_EQ(enumerated.size(), 4u);
    struct Want {
        const char *name; // null: no name
        int in_dict, listed;
    } want[] = {{"fopen", 1, 0}, {"system", 1, 1}, {nullptr, 0, 0}, {"fopen", 1, 0}};
    const unsigned char *map = qorv_pd_database_map();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(enumerated[i].has_name, want[i].name != nullptr);
        if (want[i].name) {
            EXPECT_EQ(enumerated[i].name, want[i].name);
        }
        EXPECT_EQ(enumerated[i].info, nullptr);
        EXPECT_EQ(enumerated[i].in_dict, want[i].in_dict);
        EXPECT_EQ(enumerated[i].listed, want[i].listed);
        auto at = reinterpret_cast<const unsigned char *>(enumerated[i].entry);
        // Entries are handed out as pointers into the mapping, not as copies.
        ASSERT_GE(at, map);
        ASSERT_LT(at, map + qorv_pd_database_map_len());
    }
    EXPECT_EQ(enumerated[0].entry, enumerated[3].entry);
    // Copying the first 0x60 bytes is just enough to read the eight-byte offset at 0x58.
    uint64_t fopen_off = get64(bytes(map, map + 0x60), 0x58);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(enumerated[0].entry), map + fopen_off);
}

TEST(PdFunctionInfo, MakeInfoAndDatabaseFunction)
{
    struct Case {
        const char *name;
        uint64_t flags;
        const char *info;
        int db_func;
    } cases[] = {
        {"no flags", 0x0, "e00", 0},
        {"flow scan only", 0x4, "ed0", 0},
        {"listed only", 0x1, "ed@", 0},
        {"parameter scan", 0x8, "ed@", 0},
        {"listed and parameter scan", 0x9, "edP", 0},
        {"danger test", 0x2000, "ed@", 0},
        {"database function", 0x8000, "ed0", 1},
        {"all parameter tests and database function", 0xFDE9, "edP", 1},
    };
    // The first character is the entry's code, and the second is 'd' once any flag in these rows
    // is set, else '0'. The third starts at '0' and rises by 0x10 for the listed flag and by 0x10
    // for having parameter tests, however many: 0x9 gives 0x30 + 0x10 + 0x10, which is 'P'. The
    // database function flag alone leaves it at '0'.
    for (const Case &c : cases) {
        // An entry laid out by hand, at an odd address to show no alignment
        // is assumed.
        alignas(8) unsigned char raw[0x41 + 16] = {};
        unsigned char *e = raw + 1;
        // The code is at offset 0x08 and the flags are eight bytes at 0x10. Everything else stays
        // zero, so the entry has no name or images.
        e[0x08] = 'e';
        std::memcpy(e + 0x10, &c.flags, 8);
        auto entry = reinterpret_cast<const qorv_pd_func *>(e);
        // The fourth character is a guard: make_info writes exactly three characters and no NUL,
        // so callers must carry the length themselves, as the std::string(info, 3) below does.
        char info[4] = {'#', '#', '#', '#'};
        qorv_pd_database_make_info(entry, info);
        EXPECT_EQ(std::string(info, 3), c.info) << c.name;
        EXPECT_EQ(info[3], '#') << c.name << ": no NUL written";
        EXPECT_EQ(qorv_pd_database_is_db_func(entry), c.db_func) << c.name;
    }
    // A null entry is allowed and counts as not being a database function.
    EXPECT_EQ(qorv_pd_database_is_db_func(nullptr), 0);
}

} // namespace
