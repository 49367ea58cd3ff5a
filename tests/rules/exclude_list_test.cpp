/*
 * Drives the loading of the exclude list, a file holding one compiled PCRE expression, through
 * first load, reload, refusal and release. A test writes compiled bytes under a chosen
 * modification time, calls qorv_load_exclude_list and then inspects the global qorv_exclude_list
 * or runs its pattern on a path. That global also keeps the time of the last load attempt, and a
 * file is read when its own time is newer. Each further write must therefore carry a later stamp,
 * unless the test is about the file being passed over.
 */
#include "qorv/exclude_list.h"
#include "qorv/install_dir.h"

#include "tests/support/install_tree.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Returns the compiled block as plain bytes, ready to be written to a file. PCRE reports the
// block's size, and the bytes are copied out before the block is freed. Null tables select PCRE's
// built-in character tables.
bytes compile(const char *re, const unsigned char *tables = nullptr)
{
    const char *err = nullptr;
    int off = 0;
    pcre *p = pcre_compile(re, 0, &err, &off, tables);
    EXPECT_NE(p, nullptr) << re;
    size_t size = 0;
    pcre_fullinfo(p, nullptr, PCRE_INFO_SIZE, &size);
    auto *b = reinterpret_cast<unsigned char *>(p);
    bytes out(b, b + size);
    pcre_free(p);
    return out;
}

// False also when no expression is loaded, so a false answer proves a mismatch only beside a check
// that the pattern is there.
bool matches(const char *subject)
{
    if (qorv_exclude_list.pattern == nullptr)
        return false;
    // PCRE returns 0 when the groups do not fit the vector. 30 slots hold the whole match and nine
    // groups, so a pattern with more would read as no match here.
    int ov[30];
    return pcre_exec(reinterpret_cast<const pcre *>(qorv_exclude_list.pattern), nullptr, subject,
                     static_cast<int>(std::strlen(subject)), 0, PCRE_NO_START_OPTIMIZE, ov, 30) > 0;
}

class ExcludeList : public ::testing::Test {
protected:
    qorv_test::install_tree tree;
    std::string file = tree.path(QORV_EXCLUDE_LIST_FILE);

    void SetUp() override
    {
        qorv_free_exclude_list();
        // Freeing keeps the recorded time. Left from an earlier test, it would make this test's
        // files, stamped from the same base second, look already read.
        qorv_exclude_list.mtime_sec = 0;
        qorv_exclude_list.mtime_nsec = 0;
        qorv_set_exclude_list_opt(1);
    }
    void TearDown() override { qorv_free_exclude_list(); }
    // Writes the file and gives it the modification time sec.nsec.
    void put(const bytes &content, time_t sec, long nsec)
    {
        std::FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Empty content skips the write and leaves a file of zero length, which
        // MissingOrEmptyFileKeepsExpression needs.
        if (!content.empty()) {
            ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        }
        std::fclose(f);
        // Stamped after the close, because flushing the data would set the modification time
        // again.
        touch(sec, nsec);
    }
    void touch(time_t sec, long nsec)
    {
        // Sets access and modification time alike. The one-nanosecond steps need a file system
        // that stores nanoseconds.
        timespec t[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
    }
};

// A fixed second that the tests count from, so that no result depends on the clock.
constexpr time_t base_sec = 1700000000;

TEST_F(ExcludeList, CompiledFormStartsWithMagic)
{
    // Pins the layout the loader checks: "PCRE" as a little-endian integer,
    // then the recorded size of the whole block.
    bytes b = compile("abc");
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(b[0], 0x45);
    EXPECT_EQ(b[1], 0x52);
    EXPECT_EQ(b[2], 0x43);
    EXPECT_EQ(b[3], 0x50);
    // The cast keeps the top byte's shift by 24 in unsigned arithmetic; as an int, a byte of 0x80
    // or more would run into the sign bit.
    uint32_t recorded = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    EXPECT_EQ(recorded, b.size());
}

TEST_F(ExcludeList, LoadsAndReloadsByModificationTime)
{
    put(compile("^/var/www/cache/"), base_sec, 500);
    qorv_load_exclude_list("/var/www");
    ASSERT_NE(qorv_exclude_list.pattern, nullptr) << "first load";
    EXPECT_TRUE(matches("/var/www/cache/a.php"));
    EXPECT_FALSE(matches("/var/www/a.php"));
    EXPECT_EQ(qorv_exclude_list.mtime_sec, base_sec);
    EXPECT_EQ(qorv_exclude_list.mtime_nsec, 500);
    EXPECT_STREQ(qorv_exclude_list.root_dir, "/var/www");

    // Rewritten with the same time: not read again.
    const unsigned char *first = qorv_exclude_list.pattern;
    put(compile("^/tmp/"), base_sec, 500);
    // The null root turns root_dir into "/" although the file is not read again: the directory is
    // taken on each call, apart from the reload decision.
    qorv_load_exclude_list(nullptr);
    EXPECT_EQ(qorv_exclude_list.pattern, first);
    EXPECT_TRUE(matches("/var/www/cache/a.php")) << "same time";
    EXPECT_STREQ(qorv_exclude_list.root_dir, "/");

    // An older time: not read either.
    touch(base_sec - 10, 0);
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/var/www/cache/a.php")) << "older time";

    // One nanosecond newer than the last load: reloaded.
    touch(base_sec, 501);
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/tmp/x")) << "one nanosecond newer";
    EXPECT_FALSE(matches("/var/www/cache/a.php"));
    EXPECT_EQ(qorv_exclude_list.mtime_nsec, 501);

    // Seconds count in the comparison.
    put(compile("^/srv/"), base_sec + 1, 0);
    // The recorded time is base_sec and 501 ns. Going by nanoseconds alone, 0 would look older
    // than 501 and the file would be passed over.
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/srv/x")) << "next second, smaller nanoseconds";
}

TEST_F(ExcludeList, MissingOrEmptyFileKeepsExpression)
{
    put(compile("^/keep/"), base_sec, 0);
    qorv_load_exclude_list(nullptr);
    ASSERT_TRUE(matches("/keep/x"));

    // The stamp is five seconds newer, so the zero length is what keeps the file from being
    // loaded.
    put({}, base_sec + 5, 0);
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/keep/x")) << "empty file";
    EXPECT_EQ(qorv_exclude_list.mtime_sec, base_sec) << "empty file is not a load attempt";

    unlink(file.c_str());
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/keep/x")) << "file removed";
}

// Freeing drops the expression but not its time, so the next load finds nothing newer and the list
// stays empty until the file's stamp moves, here by 1 ns.
TEST_F(ExcludeList, FreeThenUnchangedFileStaysEmpty)
{
    put(compile("^/a/"), base_sec, 0);
    qorv_load_exclude_list(nullptr);
    ASSERT_NE(qorv_exclude_list.pattern, nullptr);
    qorv_free_exclude_list();
    EXPECT_EQ(qorv_exclude_list.pattern, nullptr);
    EXPECT_EQ(qorv_exclude_list.mtime_sec, base_sec) << "time kept";
    qorv_load_exclude_list(nullptr);
    EXPECT_EQ(qorv_exclude_list.pattern, nullptr);
    touch(base_sec, 1);
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/a/b"));
}

// A refused file does more than fail to load: it drops the expression in use and has its time
// recorded, so it is not read again until it changes. An empty or missing file, by contrast,
// leaves the old expression working.
TEST_F(ExcludeList, RefusesAnythingButOneCompleteExpression)
{
    const bytes good = compile("^/ok/");
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    // Bytes 4 to 7 hold the recorded size, checked against the file and the 64-byte header: 63 is
    // one too small, and 0xFF in both low bytes makes it at least 65535. Cutting one byte off the
    // end leaves the recorded size one larger than the file.
    const struct {
        const char *name;
        bytes content;
    } rows[] = {
        {"text file", bytes{'^', '/', 'o', 'k', '/', '\n'}},
        {"shorter than a header", bytes(good.begin(), good.begin() + 40)},
        {"cut before its end", bytes(good.begin(), good.end() - 1)},
        {"wrong magic", with([](bytes &b) { b[0] = 'X'; })},
        {"other byte order", with([](bytes &b) { std::swap(b[0], b[3]), std::swap(b[1], b[2]); })},
        {"recorded size beyond the file", with([](bytes &b) { b[4] = 0xFF, b[5] = 0xFF; })},
        {"recorded size below a header", with([](bytes &b) { b[4] = 63, b[5] = b[6] = b[7] = 0; })},
        {"header without code",
         [&] {
             // File and recorded size agree at 64, so the sizes pass on their own; what is missing
             // is even one byte of code after the header.
             bytes b(good.begin(), good.begin() + 64);
             b[4] = 64, b[5] = b[6] = b[7] = 0;
             return b;
         }()},
        // One name-table entry of 255 bytes at offset 64: the code would start
        // past the end of the block.
        {"name table beyond the block",
         with([](bytes &b) { b[36] = 0xFF, b[37] = 0, b[38] = 1, b[39] = 0; })},
    };
    long nsec = 0;
    for (const auto &r : rows) {
        // Each row first loads the sound expression, so the null pattern afterwards shows it was
        // dropped. Both writes advance nsec, the first row using 1 and 2, the second 3 and 4;
        // otherwise the second file would not be read.
        put(good, base_sec, ++nsec);
        qorv_load_exclude_list(nullptr);
        ASSERT_TRUE(matches("/ok/x")) << r.name;
        put(r.content, base_sec, ++nsec);
        qorv_load_exclude_list(nullptr);
        EXPECT_EQ(qorv_exclude_list.pattern, nullptr) << r.name;
        EXPECT_EQ(qorv_exclude_list.mtime_nsec, nsec) << r.name << ": attempt recorded";
        qorv_load_exclude_list(nullptr);
        EXPECT_EQ(qorv_exclude_list.pattern, nullptr) << r.name << ": not retried";
    }
    // A file longer than the expression it records is taken.
    bytes longer = good;
    // The recorded size still ends before the 16 filler bytes, so they are not part of the
    // expression.
    longer.resize(good.size() + 16, 0xEE);
    put(longer, base_sec, ++nsec);
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/ok/x")) << "trailing bytes";
    // A name table before the code is part of a complete expression.
    put(compile("^/(?<dir>ok)/(?<n>x)"), base_sec, ++nsec);
    // The names dir and n put a table of two entries between header and code, so the code starts
    // later than in a pattern without names.
    qorv_load_exclude_list(nullptr);
    EXPECT_TRUE(matches("/ok/x")) << "named groups";
}

TEST_F(ExcludeList, ForeignTablePointerIsNotFollowed)
{
    // Compiled with character tables of its own, the block records their
    // address in the writing process (offset 48); here it means nothing.
    const unsigned char *tables = pcre_maketables();
    // Matching without regard to case consults the character tables, so this pattern would use the
    // recorded address if it were kept.
    bytes b = compile("(?i)^/upload/[a-z]+\\.php$", tables);
    pcre_free(const_cast<unsigned char *>(tables));
    ASSERT_GE(b.size(), 56u);
    // Fills the 8-byte pointer with a made-up address; following it would most likely crash the
    // test.
    std::memset(b.data() + 48, 0x41, 8);
    put(b, base_sec, 0);
    qorv_load_exclude_list(nullptr);
    ASSERT_NE(qorv_exclude_list.pattern, nullptr);
    EXPECT_TRUE(matches("/UPLOAD/Shell.PHP"));
    EXPECT_FALSE(matches("/upload/1.php"));
}

TEST_F(ExcludeList, RootDirectoryCopyIsBounded)
{
    std::string long_root(5000, 'r');
    // No file has been written, so this also shows that the root directory is stored when there is
    // nothing to load.
    qorv_load_exclude_list(long_root.c_str());
    EXPECT_EQ(std::strlen(qorv_exclude_list.root_dir), QORV_EXCLUDE_ROOT_SIZE - 1u);
    qorv_load_exclude_list("/srv");
    EXPECT_STREQ(qorv_exclude_list.root_dir, "/srv");
    // "/srv" ends at index 4, and index 5 held an 'r' from the long name before.
    EXPECT_EQ(qorv_exclude_list.root_dir[5], '\0') << "rest cleared";
}

TEST(ExcludeListSwitch, StartsOnAndStores)
{
    EXPECT_EQ(qorv_exclude_list.enabled, 1);
    qorv_set_exclude_list_opt(0);
    EXPECT_EQ(qorv_exclude_list.enabled, 0);
    // Switched on again, so that tests running later in the process find it as it was at the
    // start.
    qorv_set_exclude_list_opt(1);
    EXPECT_EQ(qorv_exclude_list.enabled, 1);
}

} // namespace
