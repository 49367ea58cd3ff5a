/*
 * Checks path handling in three layers. qorv_resolve_path normalises the text of a path without
 * looking at the file system, qorv_realpath_local joins a path to a base and normalises the
 * result, and qorv_translate_to_real_path also follows symbolic links and needs the file to exist.
 * The first two return the destination or null, the last returns 0 for success and 1 for failure.
 * Only the last is tested on real files, made in a temporary directory for each test.
 */
#include "qorv/paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ResolvePath, NormalisationTable)
{
    // A "." or ".." is acted on only when a slash follows it: "/a/b/../" becomes "/a", but
    // "/a/b/.." stays as it is. One that begins a relative path is kept too, as in "../a". Going
    // above the root stays at the root, and "a/../b" comes out as the absolute "/b".
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"///a", "/a"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/./a", "/a"},
        {"/a/b/", "/a/b"},
        {"/a/b/./", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a/b/../../c", "/c"},
        {"/a/../../c", "/c"},
        {"/../a", "/a"},
        {"/a/b/../", "/a"},
        {"/a/..//b", "/b"},
        {"/a/b/.", "/a/b/."},
        {"/a/b/..", "/a/b/.."},
        {"/..", "/.."},
        {"a/b", "a/b"},
        {"a//b/", "a/b"},
        {"ab/cd/../ef", "ab/ef"},
        {"a/../b", "/b"},
        {"./a", "./a"},
        {"../a", "../a"},
        {".", "."},
        {"/a/.hidden/..x/...", "/a/.hidden/..x/..."},
    };
    for (const auto &r : rows) {
        char out[QORV_PATH_SIZE];
        // The filler makes a missing terminator show up as trailing Z characters in the
        // comparison.
        std::memset(out, 'Z', sizeof out);
        ASSERT_EQ(qorv_resolve_path(r.in, out), out) << "'" << r.in << "'";
        EXPECT_STREQ(out, r.out) << "'" << r.in << "'";
    }
}

TEST(ResolvePath, LengthLimit)
{
    // With the leading slash this makes 4095 characters, the longest result that fits with its
    // NUL. The limit is on what is written, not on the input: 8000 slashes and an "x" shrink to
    // "/x", and a trailing slash after 4095 characters is dropped.
    const std::string comp(4094, 'a');
    const struct {
        const char *name;
        std::string in;
        const char *out; // null: fails; "=": the input itself
    } rows[] = {
        {"4095 characters", "/" + comp, "="},
        {"4096 characters", "/" + comp + "b", nullptr},
        {"4096 with trailing slash", "/" + comp + "/", "-"},
        {"long input that shrinks", "/" + comp + "/../b", "/b"},
        {"long run of slashes", std::string(8000, '/') + "x", "/x"},
        {"4096 characters reached through repeats", std::string(4096, 'c'), nullptr},
        {"output full before a trailing dot", "/" + comp + "/.", nullptr},
    };
    for (const auto &r : rows) {
        char out[QORV_PATH_SIZE];
        char *res = qorv_resolve_path(r.in.c_str(), out);
        if (r.out == nullptr) {
            EXPECT_EQ(res, nullptr) << r.name;
            continue;
        }
        ASSERT_EQ(res, out) << r.name;
        if (std::strcmp(r.out, "=") == 0)
            EXPECT_EQ(std::string(out), r.in) << r.name;
        else if (std::strcmp(r.out, "-") == 0)
            EXPECT_EQ(std::string(out), r.in.substr(0, r.in.size() - 1)) << r.name;
        else
            EXPECT_STREQ(out, r.out) << r.name;
    }
}

TEST(RealpathLocal, Joining)
{
    // 4001 characters here, a slash and the 100 of path_100 make 4102, over the limit although
    // each part fits alone.
    const std::string long_base = "/" + std::string(4000, 'b');
    const std::string too_long_base = "/" + std::string(4096, 'b');
    const std::string path_100(100, 'p');
    const struct {
        const char *name;
        const char *path;
        const char *base;
        const char *out; // null: fails
    } rows[] = {
        {"onto a directory", "x.php", "/var/www/site", "/var/www/site/x.php"},
        {"onto an empty base", "x.php", "", "x.php"},
        {"onto a null base", "x.php", nullptr, "x.php"},
        {"parent of the base", "../lib/a.php", "/var/www/site", "/var/www/lib/a.php"},
        {"onto the root", "a/b", "/", "/a/b"},
        {"base is normalised", "x", "/var//www/./", "/var/www/x"},
        {"absolute path ignores the base", "/etc//x", "/var", "/etc/x"},
        {"relative base", "x", "./d", "./d/x"},
        {"joined text too long", path_100.c_str(), long_base.c_str(), nullptr},
        {"base too long", "x", too_long_base.c_str(), nullptr},
    };
    for (const auto &r : rows) {
        // The buffer is one byte larger than the size passed to the function.
        char dst[QORV_PATH_SIZE + 1];
        std::memset(dst, 'Z', sizeof dst);
        char *res = qorv_realpath_local(r.path, r.base, dst, QORV_PATH_SIZE);
        if (r.out == nullptr) {
            EXPECT_EQ(res, nullptr) << r.name;
            continue;
        }
        ASSERT_EQ(res, dst) << r.name;
        EXPECT_STREQ(dst, r.out) << r.name;
        // The results in the table are short, so a Z would still stand here if only one NUL had
        // been written after the text.
        EXPECT_EQ(dst[QORV_PATH_SIZE - 2], '\0') << r.name << ": padded with NULs";
    }
}

TEST(RealpathLocal, CopyBounds)
{
    // An absolute path too long to normalise is taken unchanged, cut.
    std::string abs_long = "/" + std::string(5000, 'q') + "//../x";
    char dst[QORV_PATH_SIZE + 1];
    std::memset(dst, 'Z', sizeof dst);
    ASSERT_EQ(qorv_realpath_local(abs_long.c_str(), "/base", dst, QORV_PATH_SIZE), dst);
    EXPECT_EQ(std::string(dst), abs_long.substr(0, QORV_PATH_SIZE - 1));

    // A small destination receives size - 1 bytes and a NUL.
    char small[8];
    std::memset(small, 'Z', sizeof small);
    ASSERT_EQ(qorv_realpath_local("x.php", "/var/www/site", small, sizeof small), small);
    // "/var/www/site/x.php" is built first and then cut to 7 characters, so a short destination is
    // no error.
    EXPECT_STREQ(small, "/var/ww");

    // With size 0 there is no room even for the NUL, so the call fails instead of cutting.
    EXPECT_EQ(qorv_realpath_local("x", "/", small, 0), nullptr);
    EXPECT_EQ(qorv_realpath_local(nullptr, "/", small, sizeof small), nullptr);
}

class TempDir : public ::testing::Test {
protected:
    // tmp must be declared before dir: members are initialised in the order of declaration, and
    // dir is read from tmp.
    qorv_test::temp_dir tmp{"qorv_paths"};
    const std::string dir = tmp.root(); // resolved, free of symbolic links
    void write(const std::string &name, const char *content)
    {
        std::FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
        // A fatal check leaves only this helper, not the test that called it.
        ASSERT_NE(f, nullptr);
        std::fputs(content, f);
        std::fclose(f);
    }
};

using TranslateToRealPath = TempDir;

TEST_F(TranslateToRealPath, FollowsLinksAndNeedsTheFile)
{
    write("target.php", "x");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    // The target of the link is relative to the directory that holds the link, so "../target.php"
    // leads from sub/ back to dir.
    ASSERT_EQ(symlink("../target.php", (dir + "/sub/link.php").c_str()), 0);

    char dst[QORV_PATH_SIZE + 1] = {};
    EXPECT_EQ(qorv_translate_to_real_path("sub/link.php", dir.c_str(), dst, QORV_PATH_SIZE), 0);
    EXPECT_EQ(std::string(dst), dir + "/target.php") << "symbolic link gives its target";

    // Cleared so that the result of the call before cannot pass for this one, as both expect the
    // same text.
    std::memset(dst, 0, sizeof dst);
    std::string abs = dir + "/sub/./../sub//link.php";
    EXPECT_EQ(qorv_translate_to_real_path(abs.c_str(), "/nowhere", dst, QORV_PATH_SIZE), 0);
    EXPECT_EQ(std::string(dst), dir + "/target.php");

    std::memset(dst, 0, sizeof dst);
    EXPECT_EQ(qorv_translate_to_real_path("missing.php", dir.c_str(), dst, QORV_PATH_SIZE), 1);
    EXPECT_EQ(std::string(dst), dir + "/missing.php") << "candidate left behind";

    // 4091 characters, a slash and 8 more make 4100, so the joined name is too long and the call
    // reports failure.
    const std::string long_base = "/" + std::string(4090, 'b');
    EXPECT_EQ(qorv_translate_to_real_path("abcdefgh", long_base.c_str(), dst, QORV_PATH_SIZE), 1);

    // A real path longer than the destination is cut, and terminated.
    char small[6];
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(qorv_translate_to_real_path("target.php", dir.c_str(), small, sizeof small), 0);
    EXPECT_EQ(std::string(small), dir.substr(0, 5));
    // The name is resolved whole, not as cut into the destination ("/tmp/"
    // exists, the whole name does not).
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(qorv_translate_to_real_path("none.php", dir.c_str(), small, sizeof small), 1);
    // An absolute name too long to normalise names no file, even when its
    // first 4095 bytes name a directory.
    std::string deep = dir;
    // Each round adds 251 bytes, and the condition keeps the result below 4095. On leaving, deep
    // has at least 3844 bytes, so the last component needs at most 250 letters, which is within
    // the usual limit of 255 for one name.
    while (deep.size() + 1 + 250 < QORV_PATH_SIZE - 1) {
        deep += "/" + std::string(250, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    size_t last = QORV_PATH_SIZE - 1 - deep.size() - 1;
    // Zero would mean that only the slash fits, and the path could not be brought to 4095 bytes
    // with a named directory.
    ASSERT_GE(last, 1u);
    deep += "/" + std::string(last, 'e');
    ASSERT_EQ(deep.size(), QORV_PATH_SIZE - 1u);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    // 4097 bytes, whose first 4095 are exactly the directory just made. Resolving the cut text
    // would therefore find something and return 0; the expected 1 shows that the whole name
    // counts.
    std::string abs_long = deep + "/x";
    std::memset(dst, 0, sizeof dst);
    EXPECT_EQ(qorv_translate_to_real_path(abs_long.c_str(), "/", dst, QORV_PATH_SIZE), 1);
    EXPECT_EQ(std::string(dst), deep) << "candidate cut to 4095 bytes";
}

} // namespace
