/*
 * Checks how the name of the running script is recorded, stripped of what the engine appends to it
 * and looked up in a whitelist map, and how a relative path is then judged from that script's
 * directory. The result sits in one global record, qorv_cur_php_file, which outlives a test, so
 * both fixtures clear it on the way out. The map tests tell lookups apart by the address of the
 * entry found. The file-size tests work on real files in a temporary directory, and some move the
 * working directory there and back.
 */
#include "qorv/current_script.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qorv/paths.h"
#include "qorv/rules_layout.h"
#include "tests/support/temp_dir.h"

namespace {

struct normalise_case {
    const char *name;
    const char *in;
    const char *out;
};

// The cut falls at the first colon. A bracketed group straight after the name goes with it:
// "/var/www/a.php(12) : eval()'d code" ends as "/var/www/a.php". With a space before the group,
// the group and the space after it stay, and "12:abc" keeps its digits, as nothing else would be
// left.
const normalise_case normalise_cases[] = {
    {"no_colon", "/srv/site/index.php", "/srv/site/index.php"},
    {"eval_suffix", "/var/www/a.php(12) : eval()'d code", "/var/www/a.php"},
    {"runtime_function", "/a/b.php(7) : runtime-created function", "/a/b.php"},
    {"space_before_group", "/var/www/a.php (12) : x", "/var/www/a.php (12) "},
    {"colon_in_path", "/var/www/x:y.php", "/var/www/x"},
    {"leading_colon", ":abc", ""},
    {"all_suffix_chars", "12:abc", "12"},
    {"plain_end_before_colon", "/a/b.php:12", "/a/b.php"},
    {"group_without_digits", "/a/b.php() : x", "/a/b.php"},
    {"only_first_colon_counts", "/a(1):b(2):c", "/a"},
    {"empty", "", ""},
};

class Normalise : public testing::TestWithParam<normalise_case> {};

TEST_P(Normalise, CutsEngineDecorations)
{
    char buf[256];
    // The name is cut in place, so the literal is copied into a writable buffer. A row's input
    // must fit 256 bytes with its terminator.
    std::strcpy(buf, GetParam().in);
    qorv_extract_correct_php_script_name(buf);
    EXPECT_STREQ(buf, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Names, Normalise, testing::ValuesIn(normalise_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A heap whitelist map from script name to a distinct entry pointer.
class CurrentScript : public testing::Test {
protected:
    map_ptr_t map{};
    // The tests compare the addresses of these entries; the numbers just make them look different
    // in a debugger.
    int entry_a = 1, entry_empty = 2, entry_moved = 3;
    qorv_global_data root{};

    void SetUp() override
    {
        // A null name clears the record even without force, so each test starts with no name and
        // no entry.
        qorv_set_cur_php_fname(nullptr, nullptr, 0);
        put("/a/b.php", &entry_a);
        put("", &entry_empty);
    }
    void TearDown() override
    {
        // A test may leave qorv_loaded_root pointing at this fixture's root, so the record and the
        // loaded root are cleared before the tables are released.
        qorv_set_cur_php_fname(nullptr, nullptr, 0);
        qorv_loaded_root_clear();
        map_deinit_(&map.table);
        map_deinit_(&root.rules_whitelist.table);
    }
    void put(const char *key, void *value)
    {
        // The map stores the pointer itself: map_set_ gets the address of staged and the size of
        // one pointer. Setting a key again replaces its value, which repoint() relies on.
        map.staged = value;
        ASSERT_EQ(map_set_(&map.table, key, &map.staged, sizeof(void *)), 0);
    }
    // Points "/a/b.php" at another entry, so that a lookup shows in wl_entry.
    void repoint() { put("/a/b.php", &entry_moved); }
    // Means something after repoint() alone: the record then holds &entry_moved if the last set
    // consulted the map, and the earlier &entry_a if it was skipped.
    bool looked_up() const { return qorv_cur_php_file.wl_entry == &entry_moved; }
};

TEST_F(CurrentScript, StartsEmpty)
{
    // With no script set the getter still gives an empty string, not null.
    EXPECT_STREQ(qorv_get_cur_php_fname(), "");
    EXPECT_EQ(qorv_cur_php_file.fname_len, 0u);
    EXPECT_EQ(qorv_cur_php_file.fname_raw, nullptr);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);
}

TEST_F(CurrentScript, SetNormalisesAndLooksUp)
{
    const char *raw = "/a/b.php(7) : eval()'d code";
    qorv_set_cur_php_fname(raw, &map, 0);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "/a/b.php");
    EXPECT_EQ(qorv_cur_php_file.fname_len, 8u);
    // Compares addresses: fname_raw is the caller's own pointer to the uncut text, while the
    // getter returns the cut name of 8 characters.
    EXPECT_EQ(qorv_cur_php_file.fname_raw, raw);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_a);
    EXPECT_EQ(static_cast<void *>(map.found), map_get_(&map.table, "/a/b.php"))
        << "the lookup's result is left in the map's found";
    qorv_set_cur_php_fname("/not/listed.php", &map, 0);
    EXPECT_EQ(map.found, nullptr) << "a miss leaves null there";

    qorv_set_cur_php_fname("/srv/site/index.php", &map, 0);
    EXPECT_EQ(qorv_cur_php_file.fname_len, 19u);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);
}

// Cutting ":abc" at its colon leaves nothing, yet this differs from a null name: the empty string
// is still looked up and finds the entry stored under "".
TEST_F(CurrentScript, EmptyResultIsLookedUpAsEmptyKey)
{
    qorv_set_cur_php_fname(":abc", &map, 0);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "");
    EXPECT_EQ(qorv_cur_php_file.fname_len, 0u);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_empty);
}

TEST_F(CurrentScript, UnchangedNameIsSkippedUnlessForced)
{
    // Two arrays give equal text at different addresses, so the skip is shown to depend on the
    // text, and fname_raw shows which of the two calls was taken.
    const char first[] = "/a/b.php";
    const char second[] = "/a/b.php";
    qorv_set_cur_php_fname(first, &map, 0);
    repoint();
    qorv_set_cur_php_fname(second, &map, 0);
    EXPECT_FALSE(looked_up());
    EXPECT_EQ(qorv_cur_php_file.fname_raw, first);

    qorv_set_cur_php_fname(second, &map, 1);
    EXPECT_TRUE(looked_up());
    EXPECT_EQ(qorv_cur_php_file.fname_raw, second);
}

// The record holds the cut "/a/b.php", which differs from the incoming "/a/b.php(7) : eval()'d
// code". The same decorated name therefore never counts as unchanged and is looked up again
// without force.
TEST_F(CurrentScript, NameThatNormalisationAltersIsTakenEveryTime)
{
    const char first[] = "/a/b.php(7) : eval()'d code";
    const char second[] = "/a/b.php(7) : eval()'d code";
    qorv_set_cur_php_fname(first, &map, 0);
    repoint();
    qorv_set_cur_php_fname(second, &map, 0);
    EXPECT_TRUE(looked_up());
    EXPECT_EQ(qorv_cur_php_file.fname_raw, second);
}

// A name in square brackets is not a script file. Unforced, it leaves the previous script in
// place; forced, it clears the whole record, entry included, instead of being stored.
TEST_F(CurrentScript, BracketedNames)
{
    qorv_set_cur_php_fname("/a/b.php", &map, 0);
    qorv_set_cur_php_fname("[x]", &map, 0);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "/a/b.php");
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_a);

    qorv_set_cur_php_fname("[x]", &map, 1);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "");
    EXPECT_EQ(qorv_cur_php_file.fname_len, 0u);
    EXPECT_EQ(qorv_cur_php_file.fname_raw, nullptr);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);

    // Forced on an empty record: nothing to clear, nothing stored.
    qorv_set_cur_php_fname("[y]", &map, 1);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "");
}

TEST_F(CurrentScript, NullNameAlwaysClears)
{
    for (int force : {0, 1}) {
        // Forced, so that each round begins with a filled record and the clearing has something to
        // remove.
        qorv_set_cur_php_fname("/a/b.php", &map, 1);
        qorv_set_cur_php_fname(nullptr, &map, force);
        EXPECT_STREQ(qorv_get_cur_php_fname(), "") << force;
        EXPECT_EQ(qorv_cur_php_file.fname_raw, nullptr) << force;
        EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr) << force;
    }
}

// Freeing drops the name but leaves wl_entry as it was. As the stored name is then empty, setting
// the same script again does not count as unchanged and reaches the map without force.
TEST_F(CurrentScript, FreeKeepsEntryAndNextSetLooksUp)
{
    qorv_set_cur_php_fname("/a/b.php", &map, 0);
    qorv_free_cur_php_fname();
    EXPECT_STREQ(qorv_get_cur_php_fname(), "");
    EXPECT_EQ(qorv_cur_php_file.fname_len, 0u);
    EXPECT_EQ(qorv_cur_php_file.fname_raw, nullptr);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_a);

    repoint();
    qorv_set_cur_php_fname("/a/b.php", &map, 0);
    EXPECT_TRUE(looked_up());
    EXPECT_STREQ(qorv_get_cur_php_fname(), "/a/b.php");
}

TEST_F(CurrentScript, OverlongNameIsCutTo4095Bytes)
{
    // 4095 bytes fit whole, while 4096 is the first length to lose a byte. fname_raw still points
    // at the uncut string.
    for (size_t len : {4095u, 4096u, 5000u}) {
        std::string name(len, 'n');
        qorv_set_cur_php_fname(name.c_str(), &map, 1);
        EXPECT_EQ(qorv_cur_php_file.fname_len, 4095u) << len;
        EXPECT_EQ(std::string(qorv_get_cur_php_fname()), name.substr(0, 4095)) << len;
        EXPECT_EQ(qorv_cur_php_file.fname_raw, name.c_str());
    }
}

TEST_F(CurrentScript, NullMapUsesLoadedRootOrNothing)
{
    // No database loaded: the name is taken, there is no entry.
    qorv_cur_php_file.wl_entry = &entry_a;
    // The entry planted just above makes the null below proof that the set overwrote it, not a
    // leftover from SetUp.
    qorv_set_cur_php_fname("/a/b.php", nullptr, 0);
    EXPECT_STREQ(qorv_get_cur_php_fname(), "/a/b.php");
    EXPECT_EQ(qorv_cur_php_file.wl_entry, nullptr);

    root.rules_whitelist.staged = &entry_a;
    ASSERT_EQ(map_set_(&root.rules_whitelist.table, "/a/b.php", &root.rules_whitelist.staged,
                       sizeof(void *)),
              0);
    qorv_loaded_root.global_data = &root;
    // Force is needed here: the name is the one already recorded, so an unforced call would be
    // skipped and keep the null entry.
    qorv_set_cur_php_fname("/a/b.php", nullptr, 1);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_a);
    EXPECT_EQ(static_cast<void *>(root.rules_whitelist.found),
              map_get_(&root.rules_whitelist.table, "/a/b.php"))
        << "the database's map keeps its lookup's result too";
}

// A restored region places its root record at any address.
TEST_F(CurrentScript, LoadedRootAtAnUnalignedAddress)
{
    // The 8 spare bytes leave room to start the record at offset 3 of an 8-aligned buffer, where
    // its pointers cannot be aligned.
    alignas(8) static unsigned char bytes[sizeof(qorv_global_data) + 8];
    std::memset(bytes, 0, sizeof bytes);
    unsigned char *at = bytes + 3;
    // A shallow copy: it shares the table's storage with map, which remains the owner and is the
    // one released in TearDown.
    std::memcpy(at + offsetof(qorv_global_data, rules_whitelist), &map, sizeof map);
    qorv_loaded_root.global_data = reinterpret_cast<qorv_global_data *>(at);
    qorv_set_cur_php_fname("/a/b.php(3) : eval()'d code", nullptr, 0);
    EXPECT_EQ(qorv_cur_php_file.wl_entry, &entry_a);
    qorv_loaded_root.global_data = nullptr;
}

class CheckNullFileSize : public ::testing::Test {
protected:
    qorv_test::temp_dir tmp{"qorv_null_size"};
    const std::string dir = tmp.root(); // resolved, free of symbolic links
    void TearDown() override { qorv_set_cur_php_fname(nullptr, nullptr, 1); }
    void write(const std::string &name, const char *content)
    {
        std::FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(content, f);
        std::fclose(f);
    }
};

// The answer is 1 when there is nothing to read (null, empty or missing path, zero length) and 0
// otherwise, the directory "." included.
TEST_F(CheckNullFileSize, MissingEmptyOrFilled)
{
    write("empty.txt", "");
    write("full.txt", "data");
    std::string script = dir + "/index.php";
    // Relative rows depend on this script: "full.txt" is found as full.txt in dir, though the
    // working directory is elsewhere.
    qorv_set_cur_php_fname(script.c_str(), nullptr, 1);
    const std::string abs_full = dir + "/full.txt";
    const struct {
        const char *name;
        const char *path;
        int result;
    } rows[] = {
        {"null path", nullptr, 1},
        {"empty path", "", 1},
        {"empty file beside the script", "empty.txt", 1},
        {"file with content beside the script", "full.txt", 0},
        {"absolute path", abs_full.c_str(), 0},
        {"missing file", "none.txt", 1},
        {"directory of the script", ".", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qorv_check_null_file_size(r.path), r.result) << r.name;

    std::string huge(QORV_PATH_SIZE + 1, 'h');
    EXPECT_EQ(qorv_check_null_file_size(huge.c_str()), 1) << "over-long path";
}

TEST_F(CheckNullFileSize, FailedTranslationFallsBackToWorkingDirectory)
{
    write("rel.txt", "content");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working directory belongs to the whole process. The checks up to the chdir back are
    // EXPECTs, so a failed one still restores it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // This directory does not exist, so "rel.txt" cannot be resolved beside the script; it is
    // found because the working directory is now dir.
    qorv_set_cur_php_fname("/no/such/dir/s.php", nullptr, 1);
    EXPECT_EQ(qorv_check_null_file_size("rel.txt"), 0) << "decided on the name itself";
    // A script name without a directory keeps relative names relative.
    qorv_set_cur_php_fname("s.php", nullptr, 1);
    EXPECT_EQ(qorv_check_null_file_size("rel.txt"), 0);
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    EXPECT_EQ(qorv_check_null_file_size("rel.txt"), 0) << "no current script";
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(CheckNullFileSize, ScriptInTheRootDirectory)
{
    // A script directly under "/" resolves relative names under "/", not
    // under the working directory (which holds no etc/passwd here).
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    qorv_set_cur_php_fname("/index.php", nullptr, 1);
    // Resolved as "/etc/passwd", which the host must have with some content. Taken from the
    // working directory it would be missing and give 1.
    EXPECT_EQ(qorv_check_null_file_size("etc/passwd"), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
