/*
 * Tests a lookup that tells whether a script is marked as dangerous: a mark is an entry in a marks
 * directory, named by the SHA-256 hex digest of the script's path. The fixture builds a small site
 * and its marks in a temporary tree, and the tests ask for absolute, relative, unnormalised and
 * linked paths. The configured marks directory is process-wide state, a path and an open
 * descriptor, which the fixture resets after each test. The program also replaces the allocation
 * functions to count calls during one measured stretch.
 */
#include "qorv/danger_marks.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Allocation counting: without sanitizers this program replaces malloc and
// friends for the whole process, the digest library included. Under
// AddressSanitizer, which owns the allocator, the count test is skipped.
namespace {
// Both variables are initialised statically, so allocations made before main can already use them.
bool armed = false;
long allocations = 0;
} // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
// These are glibc's own entry points; calling malloc from its replacement would recurse without
// end. Since the memory still comes from glibc, its free needs no replacement.
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *malloc(size_t n)
{
    // The bool adds 1 while armed and 0 otherwise, so allocations outside the measured stretch
    // leave the count alone.
    allocations += armed;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    allocations += armed;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    allocations += armed;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

// The digest is written without a terminating NUL, so the string is built with an explicit length.
std::string mark_of(const std::string &path)
{
    char out[QORV_MARK_NAME_LEN];
    qorv_make_sha256_ex(path.data(), path.size(), out);
    return std::string(out, sizeof out);
}

// The count includes ".", ".." and the descriptor that opendir itself holds, so only the
// difference between two calls means anything.
int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr)
        closedir(d);
    return n;
}

TEST(MakeSha256Ex, StandardDigestInLowercaseHex)
{
    // The row with a NUL inside shows that the given length, not a terminator, ends the input.
    const struct {
        const char *name;
        std::string data;
        const char *hex;
    } rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"path", "/var/www/site/up/x.php",
         "08317c24c97374f8d587736580f0e4398388edd7042bad662a4f6e21ad472601"},
        {"NUL inside", std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto &r : rows) {
        // The extra byte holds a sentinel: if it is still '#' afterwards, the function wrote no
        // terminator behind the digest.
        char out[QORV_MARK_NAME_LEN + 1];
        out[QORV_MARK_NAME_LEN] = '#';
        qorv_make_sha256_ex(r.data.data(), r.data.size(), out);
        EXPECT_EQ(std::string(out, QORV_MARK_NAME_LEN), r.hex) << r.name;
        EXPECT_EQ(out[QORV_MARK_NAME_LEN], '#') << r.name << ": no NUL written";
    }
}

// Every test starts with up/x.php and index.php marked and up/y.php unmarked. Marks go by the
// path's text, not by the file's content, so empty files are enough.
class DangerMarks : public ::testing::Test {
protected:
    qorv_test::temp_dir tmp{"qorv_marks"};
    const std::string root = tmp.root();         // resolved temporary directory
    const std::string site = tmp.path("site");   // root/site
    const std::string marks = tmp.path("marks"); // root/marks
    // Passed explicitly to the lookup; the configured descriptor, qorv_malware_dir_fd, is separate
    // from it.
    int dirfd = -1;

    void SetUp() override
    {
        // Parents stand before their children because mkdir creates one level at a time.
        for (const std::string &d : {site, site + "/up", site + "/sub", marks})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        file(site + "/up/x.php");
        file(site + "/up/y.php");
        file(site + "/index.php");
        mark(site + "/up/x.php");
        mark(site + "/index.php");
        // The descriptor refers to the directory itself, not to a snapshot, so marks that a test
        // adds later are found through it too.
        dirfd = open(marks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd, 0);
    }
    void TearDown() override
    {
        close(dirfd);
        // Drops whatever directory a test configured, so that the next one starts unconfigured.
        qorv_set_malware_directory_config(nullptr);
    }
    // A failed ASSERT leaves only this helper; the failure is recorded, but the calling test goes
    // on.
    static void file(const std::string &p)
    {
        std::FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        std::fclose(f);
    }
    // Names the mark with the hashing under test; the test with a fixed digest below ties that
    // hashing to a known value.
    void mark(const std::string &path) { file(marks + "/" + mark_of(path)); }
    static void link(const char *target, const std::string &at)
    {
        ASSERT_EQ(symlink(target, at.c_str()), 0) << at;
    }
};

TEST_F(DangerMarks, MarkNameIsTheDigestOfThePath)
{
    // Independent of our own hashing: the digest of this fixed text.
    std::string fixed = marks + "/08317c24c97374f8d587736580f0e4398388edd7042bad662a4f6e21ad472601";
    file(fixed);
    EXPECT_EQ(qorv_check_if_file_marked_as_danger("/var/www/site/up/x.php", "/", dirfd), 1);
    // The parent step and the double slash are resolved before hashing, so this spelling finds the
    // same mark.
    EXPECT_EQ(qorv_check_if_file_marked_as_danger("/var/www/site/up/../up//x.php", "/", dirfd), 1);
}

TEST_F(DangerMarks, RelativeNormalisedAndPlainPaths)
{
    const std::string index = site + "/index.php";
    const std::string up_double = site + "/up//x.php";
    const std::string up_dots = site + "/sub/../up/./x.php";
    const std::string y = site + "/up/y.php";
    const std::string site_slash = site + "//";
    const std::string too_long = site + "/" + std::string(5000, 'z') + "/x.php";
    const std::string sub_a = site + "/sub/a.php";
    // A relative path is joined to the directory of the base: "../up/x.php" with site/sub/a.php
    // becomes site/up/x.php. For "site//" that directory is the one above, so "site/up/x.php" is
    // found from there. An absolute path ignores the base, and a path that is too long gives 0.
    const struct {
        const char *name;
        const char *path;
        const char *base;
        int result;
    } rows[] = {
        {"relative to the script's directory", "up/x.php", index.c_str(), 1},
        {"relative with parent step", "../up/x.php", sub_a.c_str(), 1},
        {"repeated slash", up_double.c_str(), index.c_str(), 1},
        {"dot components", up_dots.c_str(), "/elsewhere/a.php", 1},
        {"unmarked file", y.c_str(), index.c_str(), 0},
        {"unmarked missing file", "up/none.php", index.c_str(), 0},
        {"base with trailing slashes", "site/up/x.php", site_slash.c_str(), 1},
        {"path too long", too_long.c_str(), index.c_str(), 0},
        {"directory itself", "up", index.c_str(), 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qorv_check_if_file_marked_as_danger(r.path, r.base, dirfd), r.result) << r.name;
}

TEST_F(DangerMarks, BaseWithoutDirectoryGivesDotCandidate)
{
    // A base name without "/" puts the candidate under "./".
    file(marks + "/" + mark_of("./up/x.php"));
    // The leading "./" stays in the hashed text: the mark that matches is the one for
    // "./up/x.php", not one for an absolute path.
    EXPECT_EQ(qorv_check_if_file_marked_as_danger("up/x.php", "index.php", dirfd), 1);
    EXPECT_EQ(qorv_check_if_file_marked_as_danger("up/y.php", "index.php", dirfd), 0);
}

TEST_F(DangerMarks, SymbolicLinksOneLevel)
{
    const std::string abs_dots = site + "/up/../up/x.php";
    const std::string abs_plain = site + "/up/x.php";
    link("up/x.php", site + "/l.php");
    // A relative target is joined to the directory of the link, so this one leads from site/sub to
    // site/up/x.php.
    link("../up/x.php", site + "/sub/l.php");
    // An absolute target is hashed exactly as the link stores it. With "up/../up" left in, its
    // digest differs from the mark's and the result is 0, while the plain spelling in the next
    // link matches.
    link(abs_dots.c_str(), site + "/abs_dots.php");
    link(abs_plain.c_str(), site + "/abs.php");
    // This leads to site/l.php, which has no mark of its own; the marked file is one link further
    // and is not reached.
    link("l.php", site + "/two_levels.php");
    link("up/none.php", site + "/dangling.php");
    link("up/y.php", site + "/to_unmarked.php");
    const std::string index = site + "/index.php";
    const struct {
        const char *name;
        const char *path;
        int result;
    } rows[] = {
        {"relative target", "l.php", 1},
        {"relative target with parent step", "sub/l.php", 1},
        {"absolute target hashed as read", "abs_dots.php", 0},
        {"absolute target", "abs.php", 1},
        {"only one level followed", "two_levels.php", 0},
        {"dangling link to an unmarked name", "dangling.php", 0},
        {"link to an unmarked file", "to_unmarked.php", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qorv_check_if_file_marked_as_danger(r.path, index.c_str(), dirfd), r.result)
            << r.name;

    // A dangling link is tested through its target name, which needs no file.
    mark(site + "/up/none.php");
    EXPECT_EQ(qorv_check_if_file_marked_as_danger("dangling.php", index.c_str(), dirfd), 1);
}

// An entry counts if its name leads to something that exists: a directory or a link to a file will
// do, while a link to nowhere does not.
TEST_F(DangerMarks, KindsOfMarkEntries)
{
    const std::string z = site + "/up/z.php";
    const std::string w = site + "/up/w.php";
    const std::string v = site + "/up/v.php";
    link("/nonexistent/target", marks + "/" + mark_of(z));
    link((marks + "/" + mark_of(site + "/up/x.php")).c_str(), marks + "/" + mark_of(w));
    ASSERT_EQ(mkdir((marks + "/" + mark_of(v)).c_str(), 0700), 0);
    EXPECT_EQ(qorv_check_if_file_marked_as_danger(z.c_str(), "/", dirfd), 0)
        << "dangling link entry";
    EXPECT_EQ(qorv_check_if_file_marked_as_danger(w.c_str(), "/", dirfd), 1) << "link to a file";
    EXPECT_EQ(qorv_check_if_file_marked_as_danger(v.c_str(), "/", dirfd), 1) << "directory entry";
    EXPECT_EQ(qorv_check_if_file_marked_as_danger(z.c_str(), "/", -1), 0) << "no directory";
    // This path has a mark, so its 0 comes from the missing descriptor alone; z.php gives 0 even
    // with a descriptor.
    EXPECT_EQ(qorv_check_if_file_marked_as_danger((site + "/up/x.php").c_str(), "/", -1), 0)
        << "no directory";
}

TEST_F(DangerMarks, MarkTestAllocatesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
    link("up/x.php", site + "/l.php");
    // Built before counting starts, since creating the string may allocate.
    const std::string index = site + "/index.php";
    armed = true;
    allocations = 0;
    int marked = 0;
    // Plain C strings keep the loop itself from allocating. The four paths cover a marked file, an
    // unmarked one, a link and a missing file.
    for (const char *p : {"up/x.php", "up/y.php", "l.php", "up/none.php"})
        marked += qorv_check_if_file_marked_as_danger(p, index.c_str(), dirfd);
    char hex[QORV_MARK_NAME_LEN];
    qorv_make_sha256_ex("abc", 3, hex);
    // Counting stops before the checks, because the test library may allocate while it evaluates
    // them.
    armed = false;
    // up/x.php and l.php are the two hits, which proves that the marked and the linked case both
    // ran while counting.
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(allocations, 0);
}

TEST_F(DangerMarks, ConfigurationKeepsItsOwnCopy)
{
    std::string given = marks;
    qorv_set_malware_directory_config(given.c_str());
    ASSERT_NE(qorv_malware_dir_path, nullptr);
    EXPECT_NE(qorv_malware_dir_path, given.c_str());
    int fd = qorv_malware_dir_fd;
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The size stays the same, so the characters are overwritten in place; a configuration that
    // had kept the caller's pointer would now read a row of x.
    given.assign(given.size(), 'x');
    EXPECT_EQ(std::string(qorv_malware_dir_path), marks) << "caller's buffer changed";

    const std::string x = site + "/up/x.php";
    EXPECT_EQ(qorv_precheck_params_for_inclusion_rinit(x.c_str()), 1);

    // Through a relative directory path and a symbolic link to it.
    char cwd[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved here and restored after
    // the relative path has been tried.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    link("marks", root + "/marks_link");
    // One descriptor is open for the old directory at this point. An equal count after the switch
    // means that it was closed when the new one was opened.
    int open_before = open_descriptors();
    qorv_set_malware_directory_config("marks_link");
    EXPECT_EQ(open_descriptors(), open_before) << "previous descriptor closed";
    ASSERT_GE(qorv_malware_dir_fd, 0);
    EXPECT_STREQ(qorv_malware_dir_path, "marks_link");
    EXPECT_EQ(qorv_precheck_params_for_inclusion_rinit(x.c_str()), 1);
    ASSERT_EQ(chdir(cwd), 0);

    // Reconfiguring with the current copy itself.
    qorv_set_malware_directory_config(qorv_malware_dir_path);
    // The argument was the very string being replaced, so its text has to be copied before the old
    // one is released. Only the path is checked: after the change of working directory, the
    // relative name need not lead anywhere.
    EXPECT_STREQ(qorv_malware_dir_path, "marks_link");

    fd = qorv_malware_dir_fd;
    qorv_set_malware_directory_config("");
    EXPECT_EQ(qorv_malware_dir_fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "empty path closes the descriptor";
    EXPECT_EQ(qorv_precheck_params_for_inclusion_rinit(x.c_str()), 0);

    qorv_set_malware_directory_config((site + "/index.php").c_str());
    // The path exists but is a regular file, so no descriptor is kept.
    EXPECT_EQ(qorv_malware_dir_fd, -1) << "not a directory";
    qorv_set_malware_directory_config((root + "/missing").c_str());
    EXPECT_EQ(qorv_malware_dir_fd, -1) << "missing";

    qorv_set_malware_directory_config(nullptr);
    EXPECT_EQ(qorv_malware_dir_path, nullptr);
    EXPECT_EQ(qorv_malware_dir_fd, -1);
}

TEST_F(DangerMarks, InclusionPrecheck)
{
    const std::string x = site + "/up/x.php";
    const std::string index = site + "/index.php";
    // The file is already marked, so the 0 shows that without a configured directory the check
    // finds nothing.
    EXPECT_EQ(qorv_precheck_params_for_inclusion_rinit(x.c_str()), 0) << "not configured";

    qorv_set_malware_directory_config(marks.c_str());
    mark("/x/myindex.php.bak");
    link("up/x.php", site + "/l.php");
    const std::string l = site + "/l.php";
    const std::string y = site + "/up/y.php";
    // index.php and myindex.php.bak both have marks, so their 0 comes from the text "index.php" in
    // the path and not from a missing mark. The null path gives 0 too.
    const struct {
        const char *name;
        const char *path;
        int result;
    } rows[] = {
        {"marked file", x.c_str(), 1},
        {"marked link", l.c_str(), 1},
        {"marked index.php", index.c_str(), 0},
        {"marked name containing index.php", "/x/myindex.php.bak", 0},
        {"null path", nullptr, 0},
        {"unmarked", y.c_str(), 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qorv_precheck_params_for_inclusion_rinit(r.path), r.result) << r.name;
}

} // namespace
