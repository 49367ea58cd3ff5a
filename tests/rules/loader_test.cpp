/*
 * Exercises the rules loader end to end: the builders write dumps, compiled databases and
 * whitelists into a temporary installation tree, qorv_make_global_copy loads them, and the tests
 * check its status and the process-wide qorv_loaded_root and qorv_loaded_db. Distinct signatures
 * show which file won, and file times set by hand steer the choice between locations and between
 * the plain and mapped forms. A plain dump is read only under a lock, so tests that need that read
 * create .qorv-lock first. The loaded state outlives a single load, so repeated loads free it in
 * between and the fixture frees it at the end. Lock tests fork, because fcntl locks never conflict
 * within one process.
 */
#include "qorv/loader.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/current_script.h"
#include "qorv/debug_log.h"
#include "qorv/script_rules.h"
#include "qorv/string_map.h"
#include "qorv/whitelist.h"
#include "rules/walk_index.h"
#include "tests/support/install_tree.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace b = qorv::builder;
using qorv_test::install_tree;
using qorv_test::set_mtime;

namespace {

// Smallest database the tests share: one rule in one group. "mail" is only in func_dict, "exec"
// only in extra_funcs and "eval" in both, which gives the enumeration test its three combinations;
// changing these lists changes its expected values.
b::database database_with_sig(int64_t sig)
{
    b::database db;
    db.db_sig = sig;
    // The explicit length 3 keeps the zero bytes after "e"; built from a bare C string, the value
    // would end after one character.
    db.func_dict = {{"mail", std::string("m\x01\x02", 3)}, {"eval", std::string("e\x00\x00", 3)}};
    db.extra_funcs = {"eval", "exec"};
    b::rule r;
    r.id = 7;
    r.flow.re = b::regex{"e\\|", 0, true};
    r.param_match = b::text_matcher::expression("^x", true);
    db.rules.push_back(r);
    b::group g;
    g.is_group = 1;
    g.name = "all";
    // The 0 is the rule's position in db.rules, not its id, which is 7.
    g.rules = {0};
    db.groups.push_back(g);
    return db;
}

// Writes the pair "<dir><name>" (plain) and "<dir><name>dump" (mapped).
void write_pair(const std::string &rules_path, int64_t sig, bool mapped = true)
{
    b::write_rules_database(database_with_sig(sig), rules_path,
                            mapped ? std::optional<std::string>(rules_path + "dump")
                                   : std::nullopt);
}

// Opens without O_TRUNC, so an existing file keeps its content. A failed ASSERT here returns from
// this helper only; the calling test goes on.
void touch(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Takes a write lock on the whole file at `path` without waiting. Returns the
// descriptor that holds it (closing it or exiting lets go), or -1 when the
// file cannot be opened or another process holds a lock on it.
int take_write_lock(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR);
    // The zeroed l_start and l_len mean "from the start to the end of the file, however long", so
    // even an empty lock file can be locked. F_WRLCK needs a descriptor open for writing, hence
    // O_RDWR above.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? fd : -1;
}

// Gives -1 when no root is published, so a test database must not use -1 as its signature.
// qorv_get_current_db_sig differs: it gives 0 when nothing is loaded.
int64_t loaded_sig()
{
    return qorv_loaded_root.global_data ? qorv_loaded_root.global_data->db_sig : -1;
}

// Tells the dump form from the release function the loader recorded. That record is also there
// after a load refused for an empty root, when rules_region is already null; UnusableDumps relies
// on this.
bool used_mapped_dump()
{
    return qorv_loaded_db.rules_region_free == mmapdumpfile_free;
}

class Loader : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the loaded copy is released while the
    // tree it came from still exists, and nothing stays loaded for the next test.
    void TearDown() override
    {
        qorv_free_queue();
        qorv_free_global_copy();
    }
    install_tree tree;
};

TEST_F(Loader, NothingToLoad)
{
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_NO_DATABASE);
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
    EXPECT_EQ(qorv_get_current_db_sig(), 0);
}

// Signature 1 marks the versioned location and 2 the top one, so the loaded signature names the
// winner. The later whole second wins: 1001 beats 1000, and when both files carry second 1000 the
// versioned one is taken.
TEST_F(Loader, ChoosesLocationByWholeSeconds)
{
    struct Case {
        const char *name;
        long versioned_sec, versioned_nsec, top_sec;
        bool have_versioned, have_top;
        int64_t expected;
    } cases[] = {
        {"equal seconds take the versioned one", 1000, 900000000, 1000, true, true, 1},
        {"top one second newer wins", 1000, 0, 1001, true, true, 2},
        {"versioned newer wins", 2000, 0, 1000, true, true, 1},
        {"only top", 0, 0, 1000, false, true, 2},
        {"only versioned", 1000, 0, 0, true, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case. Otherwise "only top" would still find the versioned file
        // of the case before it, dated 2000, which beats the top file's 1000 and gives signature 1
        // instead of 2.
        std::filesystem::remove(tree.versioned(".rules"));
        std::filesystem::remove(tree.path(".rules"));
        touch(tree.path(".qorv-lock"));
        if (c.have_versioned) {
            // Only the plain form is written, so the result depends on the location alone and not
            // on a mapped dump beside it.
            write_pair(tree.versioned(".rules"), 1, false);
            set_mtime(tree.versioned(".rules"), c.versioned_sec, c.versioned_nsec);
        }
        if (c.have_top) {
            write_pair(tree.path(".rules"), 2, false);
            set_mtime(tree.path(".rules"), c.top_sec);
        }
        ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
        EXPECT_EQ(loaded_sig(), c.expected);
        EXPECT_EQ(qorv_get_current_db_sig(), c.expected);
        // Version 0 goes with a rules dump; a compiled pattern database answers 1.
        EXPECT_EQ(qorv_get_database_version(), 0);
        std::string chosen = c.expected == 1 ? tree.versioned(".rules") : tree.path(".rules");
        EXPECT_EQ(std::string(qorv_get_current_db_path()), chosen);
        qorv_free_global_copy();
    }
}

TEST_F(Loader, MappedDumpWhenNotOlderThanItsPlainDump)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 5);
    // Only whole seconds count: the plain dump is nearly a second newer than the mapped one, yet
    // 5000 equals 5000 and the mapped dump is used. Comparing nanoseconds would pick the plain
    // dump and fail this test.
    set_mtime(tree.path(".rules"), 5000, 999999999);
    set_mtime(tree.path(".rulesdump"), 5000);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_TRUE(used_mapped_dump());
    EXPECT_EQ(loaded_sig(), 5);
    qorv_free_global_copy();

    // One whole second older is enough to rule the mapped dump out: 4999 is less than 5000.
    set_mtime(tree.path(".rulesdump"), 4999);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_FALSE(used_mapped_dump());
    EXPECT_EQ(loaded_sig(), 5);
}

TEST_F(Loader, UnusableMappedDumpFallsBackToPlainDump)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 6, false);
    b::write_file(tree.path(".rulesdump"), "not a dump at all, just some bytes");
    set_mtime(tree.path(".rules"), 100);
    // The mapped file is the newer one, 200 against 100, so its time makes it the first choice and
    // only its content sends the loader back to the plain dump.
    set_mtime(tree.path(".rulesdump"), 200);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_FALSE(used_mapped_dump());
    EXPECT_EQ(loaded_sig(), 6);
}

TEST_F(Loader, LockFileMissing)
{
    write_pair(tree.path(".rules"), 8);
    // A usable mapped dump needs no lock.
    set_mtime(tree.path(".rules"), 100);
    set_mtime(tree.path(".rulesdump"), 100);
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_TRUE(used_mapped_dump());
    qorv_free_global_copy();

    // The plain dump is read only under the lock.
    set_mtime(tree.path(".rulesdump"), 99);
    // At 99 against 100 the mapped dump is too old, which leaves the plain one, and that cannot be
    // read without the lock file. When the loader chose the file itself, this counts as having no
    // database.
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_NO_DATABASE);
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);

    std::string dump = tree.path(".rules");
    // The struct holds the raw pointer from c_str(), so the string must outlive the call. With an
    // explicit path the same missing lock file gets a status of its own.
    qorv_global_copy_args args = {dump.c_str(), nullptr};
    EXPECT_EQ(qorv_make_global_copy(&args), QORV_LOAD_NO_LOCK_FILE);
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
}

TEST_F(Loader, ExplicitDumpPath)
{
    touch(tree.path(".qorv-lock"));
    std::string dump = tree.path("elsewhere.rules");
    write_pair(dump, 11, false);
    // A compiled pattern database would otherwise win; the explicit dump skips it.
    b::pd_database pd;
    // Signature 99 would show up in loaded_sig or the version check if the compiled database were
    // taken after all.
    pd.db_sig = 99;
    b::write_pd_database(pd, tree.path(".rules.v2"));
    qorv_global_copy_args args = {dump.c_str(), nullptr};
    ASSERT_EQ(qorv_make_global_copy(&args), QORV_LOAD_OK);
    EXPECT_EQ(loaded_sig(), 11);
    EXPECT_EQ(qorv_get_database_version(), 0);
    qorv_free_global_copy();

    std::string missing = tree.path("missing.rules");
    // The compiled database is still in the tree, so this also shows that a missing explicit dump
    // ends the load instead of falling back to another database.
    args.dump_path = missing.c_str();
    EXPECT_EQ(qorv_make_global_copy(&args), QORV_LOAD_NO_DATABASE);
}

// A dump that restores but holds a null root gets its own status, distinct from having no
// database, and both the root and the region are null afterwards.
TEST_F(Loader, EmptyRootPointer)
{
    touch(tree.path(".qorv-lock"));
    b::database db = database_with_sig(3);
    db.empty_root_pointer = true;
    b::write_rules_database(db, tree.path(".rules"));
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_EMPTY_ROOT);
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
    // A failed load keeps the path it chose.
    EXPECT_EQ(std::string(qorv_get_current_db_path()), tree.path(".rules"));
}

// The debug log of this process under the base `base`, removed after reading.
std::string take_debug_log(const std::string &base)
{
    const std::string path = base + "." + std::to_string(getpid());
    // A log that was never written reads as empty text, because the failed stream yields no
    // characters. Removing the file after reading means the next call sees only what was logged
    // since.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return text;
}

// Dumps that cannot be restored, or whose root is empty, in either form; the
// debug log names each refused file and the reason.
TEST_F(Loader, UnusableDumps)
{
    struct Case {
        const char *name;
        bool empty_root; // else the plain dump is not a dump
        bool mapped;     // write a mapped dump of the same second too
        int status;
        std::vector<std::string> logged;
    } cases[] = {
        {"plain dump not restorable",
         false,
         false,
         QORV_LOAD_NO_DATABASE,
         {"refused plain dump " + tree.path(".rules") + ": not a restorable dump"}},
        {"neither dump restorable",
         false,
         true,
         QORV_LOAD_NO_DATABASE,
         {"refused mapped dump " + tree.path(".rulesdump") + ": not a mapped dump",
          "refused plain dump " + tree.path(".rules") + ": not a restorable dump"}},
        {"plain dump with empty root",
         true,
         false,
         QORV_LOAD_EMPTY_ROOT,
         {"refused rules database " + tree.path(".rules") + ": its root pointer is null"}},
        {"mapped dump with empty root",
         true,
         true,
         QORV_LOAD_EMPTY_ROOT,
         {"refused rules database " + tree.path(".rulesdump") + ": its root pointer is null"}},
    };
    const std::string log_base = tree.path("dbg");
    qorv_set_debug_log_path(log_base.c_str());
    touch(tree.path(".qorv-lock"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tree.path(".rules"));
        std::filesystem::remove(tree.path(".rulesdump"));
        if (c.empty_root) {
            b::database db = database_with_sig(4);
            db.empty_root_pointer = true;
            b::write_rules_database(db, tree.path(".rules"),
                                    c.mapped ? std::optional<std::string>(tree.path(".rulesdump"))
                                             : std::nullopt);
        } else {
            b::write_file(tree.path(".rules"), "not a dump");
            if (c.mapped)
                b::write_file(tree.path(".rulesdump"), "not a dump either");
        }
        // Giving both files the same second makes the mapped dump the first one tried whenever it
        // exists, which fixes the order of the logged refusals.
        set_mtime(tree.path(".rules"), 100);
        if (c.mapped)
            set_mtime(tree.path(".rulesdump"), 100);
        EXPECT_EQ(qorv_make_global_copy(nullptr), c.status);
        // The form is checked only for the empty-root cases, where a dump was really restored; in
        // the other cases none was.
        if (c.empty_root) {
            EXPECT_EQ(used_mapped_dump(), c.mapped);
        }
        EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
        EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
        const std::string log = take_debug_log(log_base);
        size_t at = 0;
        for (const std::string &line : c.logged) {
            // Each search starts where the previous line was found, so the lines must appear in
            // the given order: the mapped refusal, then the plain one. Once a line is missing,
            // `at` is npos and the lines after it are reported missing too.
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\nin the log:\n" << log;
        }
        qorv_free_global_copy();
    }

    // A sound load names no refused file.
    std::filesystem::remove(tree.path(".rulesdump"));
    write_pair(tree.path(".rules"), 5, false);
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_EQ(take_debug_log(log_base).find("refused"), std::string::npos);
    // The log path is process-wide; left set, it would still point into this test's tree when
    // later tests run.
    qorv_set_debug_log_path(nullptr);
}

// The compiled pattern database is read without the lock: no lock file here.
TEST_F(Loader, CompiledPatternDatabaseWins)
{
    write_pair(tree.path(".rules"), 1);
    // The rules dump is far newer, 9000 against 10, and still loses: file times are not weighed
    // between a rules dump and a compiled database.
    set_mtime(tree.path(".rules"), 9000);
    b::pd_database pd;
    pd.db_sig = -42;
    b::write_pd_database(pd, tree.versioned(".rules.v2"));
    set_mtime(tree.versioned(".rules.v2"), 10);
    b::write_whitelist_v4(tree.path("rules_whitelist"), {{"/var/www/a.php", {7}}});

    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_EQ(qorv_get_database_version(), 1);
    // With a compiled database the root points at a global data block embedded in qorv_loaded_db.
    // Code that reads global_data, such as the whitelist lookup, therefore still finds a valid
    // object, while the pointers to rule tables stay null and no region is held.
    EXPECT_EQ(qorv_loaded_root.global_data, &qorv_loaded_db.empty_global_data);
    EXPECT_EQ(qorv_loaded_root.func_dict_ptr, nullptr);
    EXPECT_EQ(qorv_loaded_root.targets_ptr, nullptr);
    EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
    EXPECT_EQ(qorv_get_current_db_sig(), -42);
    EXPECT_NE(map_get_(&qorv_loaded_db.empty_global_data.rules_whitelist.table, "/var/www/a.php"),
              nullptr);
    EXPECT_EQ(std::string(qorv_get_current_db_path()), tree.versioned(".rules.v2"));

    qorv_free_global_copy();
    EXPECT_EQ(qorv_get_current_db_sig(), 0);
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    // The release keeps the version and the path until the next load.
    EXPECT_EQ(qorv_get_database_version(), 1);
    EXPECT_EQ(std::string(qorv_get_current_db_path()), tree.versioned(".rules.v2"));
}

TEST_F(Loader, WhitelistOfTheApplication)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 1, false);
    std::filesystem::create_directories(tree.path("applications"));
    // Each file lists a different script, so the script found tells which file was read. The name
    // is "applications/", the application, then "_rules_whitelist"; an empty application therefore
    // reads "applications/_rules_whitelist" and not the default file.
    b::write_whitelist_v4(tree.path("rules_whitelist"), {{"default.php", {1}}});
    b::write_whitelist_v4(tree.path("applications/shop_rules_whitelist"), {{"shop.php", {1}}});
    b::write_whitelist_v4(tree.path("applications/_rules_whitelist"), {{"empty.php", {1}}});

    // Null and names that begin with "-1" select the default whitelist, so "-1xyz" behaves like
    // "-1".
    struct Case {
        const char *app;
        const char *present;
    } cases[] = {
        {nullptr, "default.php"}, {"-1", "default.php"}, {"-1xyz", "default.php"},
        {"shop", "shop.php"},     {"", "empty.php"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.app ? c.app : "(null)");
        qorv_global_copy_args args = {nullptr, c.app};
        ASSERT_EQ(qorv_make_global_copy(&args), QORV_LOAD_OK);
        map_table *wl = &qorv_loaded_root.global_data->rules_whitelist.table;
        EXPECT_NE(map_get_(wl, c.present), nullptr);
        // The scripts of the other two files must be absent, which shows that the application's
        // whitelist replaces the default one and is not merged with it.
        for (const char *other : {"default.php", "shop.php", "empty.php"}) {
            // Compared through std::string because == on two const char pointers would compare
            // addresses, not text.
            if (std::string(other) != c.present) {
                EXPECT_EQ(map_get_(wl, other), nullptr) << other;
            }
        }
        qorv_free_global_copy();
    }
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root is published with its member pointers, and patterns stored in the
// other byte order run after the load, in both dump forms; the fix is made in
// the private copy only, never in the mapped file.
TEST_F(Loader, PublishesRootAndFixesPatterns)
{
    touch(tree.path(".qorv-lock"));
    b::database db = database_with_sig(77);
    // Both pattern slots of the rule are stored swapped, the flow pattern and the parameter
    // pattern, so a fix that reaches only one of them fails below.
    db.rules[0].flow.re->foreign_byte_order = true;
    db.rules[0].param_match.pat.re->foreign_byte_order = true;
    b::write_rules_database(db, tree.path(".rules"), tree.path(".rulesdump"));
    const std::string mapped_before = file_bytes(tree.path(".rulesdump"));
    // The plain dump is dated 100 in both passes. A mapped time of 100 ties and selects the mapped
    // form; 99 is older and selects the plain one.
    struct Form {
        const char *name;
        long mapped_mtime;
        bool mapped;
    } forms[] = {{"mapped dump", 100, true}, {"plain dump", 99, false}};
    for (const Form &f : forms) {
        SCOPED_TRACE(f.name);
        set_mtime(tree.path(".rules"), 100);
        set_mtime(tree.path(".rulesdump"), f.mapped_mtime);
        ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
        EXPECT_EQ(used_mapped_dump(), f.mapped);
        qorv_global_data *root = qorv_loaded_root.global_data;
        ASSERT_NE(root, nullptr);
        // These pointers must be addresses of members inside the very root just published, so the
        // tests compare addresses and not contents.
        EXPECT_EQ(qorv_loaded_root.func_dict_ptr, &root->func_dict);
        EXPECT_EQ(qorv_loaded_root.extra_funcs_ptr, &root->extra_funcs);
        EXPECT_EQ(qorv_loaded_root.domain_black_list_ptr, &root->domain_black_list);
        EXPECT_EQ(qorv_loaded_root.default_fp_list_ptr, &root->default_fp_list);
        EXPECT_EQ(qorv_loaded_root.targets_ptr, &root->targets);
        const qorv_rule *r = root->all_rules;
        ASSERT_NE(r, nullptr);
        // PCRE wants the vector size to be a multiple of three and uses the last third as
        // workspace, so 30 ints leave room for ten offset pairs.
        int ov[30];
        // The pattern has no capture groups, so a match returns 1: "e|" matches at the start of
        // "e|x|". A pattern left in the wrong byte order would give a negative error code.
        EXPECT_GT(pcre_exec(r->flow.re, r->flow.re_extra, "e|x|", 4, 0, PCRE_ANCHORED, ov, 30), 0);
        EXPECT_GT(
            pcre_exec(r->param_match.pat.re, r->param_match.pat.re_extra, "xy", 2, 0, 0, ov, 30),
            0);
        qorv_free_global_copy();
        EXPECT_EQ(file_bytes(tree.path(".rulesdump")), mapped_before);
    }
}

// Collects what qorv_func_foreach reports.
std::map<std::string, std::string> seen;
// Packs one report into a short string: the first info byte or "-", the in_dict flag, the listed
// flag, and "E" if an entry was passed. For example, "mail" with info "m\x01\x02", in the
// dictionary and not listed, becomes "m10".
void collect(const char *name, const char *info, int in_dict, int listed, const qorv_pd_func *entry)
{
    seen[name] = std::string(info ? std::string(info, 1) : "-") + std::to_string(in_dict) +
                 std::to_string(listed) + (entry ? "E" : "");
}

TEST_F(Loader, FunctionEnumerationOverRuleRecords)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 1, false);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    seen.clear();
    EXPECT_EQ(qorv_func_foreach(collect), 0);
    // No value ends in "E": over rule records the entry argument is null, and the enumeration
    // returns 0 instead of 1.
    std::map<std::string, std::string> expected = {
        {"mail", "m10"}, {"eval", "e11"}, {"exec", "-01"}};
    EXPECT_EQ(seen, expected);
}

// Releasing must be harmless in every state tried here: before the first load, after a failed one,
// and twice in a row after a good one.
TEST_F(Loader, ReleaseTwiceAndAfterFailure)
{
    qorv_free_global_copy();
    qorv_free_global_copy();
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_NO_DATABASE);
    qorv_free_global_copy();
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 1);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    // The walk index is built by the load; its one group is the single group of database_with_sig.
    // This ASSERT also guards the dereference that follows.
    ASSERT_NE(qorv::loaded_walk_index(), nullptr);
    EXPECT_EQ(qorv::loaded_walk_index()->group_count, 1u);
    qorv_free_global_copy();
    qorv_free_global_copy();
    EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
    EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
    EXPECT_EQ(qorv::loaded_walk_index(), nullptr) << "freed with the database";
}

// A process holding a write lock on the lock file delays the reading of a
// plain dump until it lets go.
TEST_F(Loader, WaitsForTheWriteLock)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 12, false);

    // `ready` tells the parent that the lock is taken. `events` is non-blocking, so the parent can
    // ask whether the release has been announced without waiting for it.
    int ready[2], events[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe2(events, O_NONBLOCK), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = take_write_lock(tree.path(".qorv-lock"));
        if (fd < 0)
            _exit(1);
        (void)!write(ready[1], "L", 1);
        // Holds the lock for 0.3 seconds, which gives the parent time to start its load and block.
        usleep(300000);
        // Tell what happens next before it happens, so the parent can see
        // whether its load returned before or after the release.
        (void)!write(events[1], "R", 1);
        struct flock fl = {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &fl);
        // _exit ends the child without running exit handlers, flushing stdio buffers copied from
        // the parent, or returning into the test body.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    char before = 0;
    // An empty non-blocking pipe makes read return -1, which here means that the child has not
    // announced its release yet.
    EXPECT_EQ(read(events[0], &before, 1), -1) << "released before the load began";
    EXPECT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    char after = 0;
    // The child writes "R" before unlocking, so a load that waited finds the byte already there
    // and read returns 1. A load that returned early would get -1.
    EXPECT_EQ(read(events[0], &after, 1), 1) << "the load did not wait for the release";
    EXPECT_EQ(after, 'R');
    EXPECT_EQ(loaded_sig(), 12);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

namespace {

// Overwrites `len` bytes of `path` at `offset`.
void patch_file(const std::string &path, uint64_t offset, const void *bytes, size_t len)
{
    // Without O_TRUNC the other bytes survive. The write sets the file's modification time to now,
    // so a test that depends on file times must allow for that.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    ::close(fd);
}

// A mapped dump whose records point outside its region is not used: the
// plain dump of the pair is read instead.
TEST_F(Loader, MappedDumpWithStrayPointerFallsBackToPlainDump)
{
    touch(tree.path(".qorv-lock"));
    b::database db = database_with_sig(21);
    // The second rule gives the first one a non-null next pointer, which is the field to be
    // damaged. The last check finds it non-null after the plain dump has been read.
    db.rules.push_back(db.rules[0]);
    b::write_rules_database(db, tree.path(".rules"), tree.path(".rulesdump"));
    set_mtime(tree.path(".rules"), 100);
    set_mtime(tree.path(".rulesdump"), 100);

    // Find where the first rule's next pointer lies in the file.
    brp_release_fn release = nullptr;
    brp_region *region = brp_restore_mmap_dump(tree.path(".rulesdump").c_str(), &release);
    ASSERT_NE(region, nullptr);
    auto *root = static_cast<qorv_global_data *>(brp_get_pointer_with_number(region, 0));
    // Only the distance from the start of the region is kept. Both values are plain numbers, so
    // they stay usable after the region is released.
    uint64_t field =
        reinterpret_cast<uintptr_t>(&root->all_rules->next) - reinterpret_cast<uintptr_t>(region);
    // An address 4096 bytes beyond the end of the region as it is mapped here, so it cannot lie
    // within it.
    uint64_t stray = reinterpret_cast<uintptr_t>(region) + brp_get_region_size(region) + 4096;
    release(region);
    // In the file the region follows a header of BRP_MMAP_HEADER_SIZE bytes, so the field's offset
    // is shifted by that amount. The patch makes the mapped dump newer than the plain one, so it
    // is still tried first and must be refused for its content.
    patch_file(tree.path(".rulesdump"), BRP_MMAP_HEADER_SIZE + field, &stray, sizeof stray);

    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_FALSE(used_mapped_dump());
    EXPECT_EQ(loaded_sig(), 21);
    ASSERT_NE(qorv_loaded_root.global_data->all_rules, nullptr);
    EXPECT_NE(qorv_loaded_root.global_data->all_rules->next, nullptr);
}

} // namespace

namespace {

// A child process that holds a write lock on `lock_path` until the parent
// writes to its pipe, or for at most three seconds.
class lock_holder {
public:
    // Returns only after the child has reported that it holds the lock. held() stays false if a
    // pipe or the fork fails, so tests must check it before relying on the lock.
    explicit lock_holder(const std::string &lock_path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (take_write_lock(lock_path) < 0)
                _exit(1);
            (void)!write(ready[1], "L", 1);
            struct pollfd p = {release_[0], POLLIN, 0};
            // The limit keeps a failure from hanging the test. If the load were not interrupted,
            // the parent would stay blocked and never reach the destructor; after 3000 ms the
            // child exits, its lock goes, and the load returns with a status the test rejects.
            poll(&p, 1, 3000);
            _exit(0);
        }
        char c = 0;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'L';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Wakes the child and waits for its exit, so the lock is gone before another holder is built.
    // take_write_lock does not wait and would fail against a child that is still alive.
    ~lock_holder()
    {
        (void)!write(release_[1], "R", 1);
        // The check matters because waitpid with -1 would wait for any child of the process.
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        ::close(release_[0]);
        ::close(release_[1]);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

// The body is empty, but a handler must exist: an ignored SIGALRM would not interrupt a blocking
// call, and the default action would end the process.
void on_tick(int) {}

// While it lives, a timer interrupts every 20 ms whatever blocking call this
// process is waiting in (its handler is installed without SA_RESTART).
class interrupting_timer {
public:
    interrupting_timer()
    {
        struct sigaction sa = {};
        sa.sa_handler = on_tick;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        // 20000 microseconds is 20 ms, both for the first tick and for the interval. The timer
        // repeats because a single tick might arrive before the load has begun to wait.
        struct itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~interrupting_timer()
    {
        // The timer is stopped before the old handler returns; a tick in between would otherwise
        // meet the old action, which by default ends the process.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ = {};
};

// A lock request that fails (here: a wait cut short by a signal) ends the
// load: status 4 on the explicit dump path, 2 when the chosen plain dump needs
// the lock. Nothing stays loaded.
TEST_F(Loader, LockRequestThatFails)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 31, false);
    std::string dump = tree.path(".rules");
    qorv_global_copy_args explicit_dump = {dump.c_str(), nullptr};
    struct Case {
        const char *name;
        const qorv_global_copy_args *args;
        int status;
    } cases[] = {
        {"explicit dump", &explicit_dump, QORV_LOAD_LOCK_FAILED},
        {"chosen plain dump", nullptr, QORV_LOAD_NO_DATABASE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the timer starts, so the pipe read in its constructor is not interrupted.
        lock_holder writer(tree.path(".qorv-lock"));
        ASSERT_TRUE(writer.held());
        int status;
        {
            // The inner scope stops the ticks right after the load. Left running, they could
            // interrupt the waitpid in lock_holder's destructor as well.
            interrupting_timer timer;
            status = qorv_make_global_copy(c.args);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(qorv_loaded_root.global_data, nullptr);
        EXPECT_EQ(qorv_loaded_db.rules_region, nullptr);
        qorv_free_global_copy();
    }
}

// The read lock lasts only while the plain dump is read: once the load has
// returned, another process can take a write lock at once.
TEST_F(Loader, LockReleasedAfterThePlainRead)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 32, false);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    // Makes sure the plain form was read, since a mapped dump needs no lock and would prove
    // nothing here.
    ASSERT_FALSE(used_mapped_dump());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The attempt does not wait: a read lock still held by the parent makes it return -1, and
        // the child exits with 1. The check needs another process, as the parent's own locks would
        // not stand in its way.
        _exit(take_write_lock(tree.path(".qorv-lock")) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read lock is still held";
}

// Both whitelist file versions are read by the load and answer for the
// current script and for every script.
TEST_F(Loader, WhitelistOfBothFileVersions)
{
    touch(tree.path(".qorv-lock"));
    write_pair(tree.path(".rules"), 1, false);
    // The record with an empty path applies to every script, so rule 9 is listed for a.php and
    // b.php alike, while 7 and 3 belong to a.php only. Rule 8 is in neither record.
    const std::vector<b::wl_record> records = {{"/var/www/a.php", {7, 3}}, {"", {9}}};
    struct Case {
        const char *name;
        void (*write)(const std::string &, const std::vector<b::wl_record> &);
    } cases[] = {{"version 3", b::write_whitelist_v3}, {"version 4", b::write_whitelist_v4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.write(tree.path("rules_whitelist"), records);
        ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
        qorv_set_cur_php_fname("/var/www/a.php", nullptr, 1);
        EXPECT_EQ(qorv_is_file_white_listed(7), 1);
        EXPECT_EQ(qorv_is_file_white_listed(3), 1);
        EXPECT_EQ(qorv_is_file_white_listed(8), 0);
        EXPECT_EQ(qorv_is_file_white_listed(9), 1) << "the entry for every script";
        qorv_set_cur_php_fname("/var/www/b.php", nullptr, 1);
        EXPECT_EQ(qorv_is_file_white_listed(7), 0);
        EXPECT_EQ(qorv_is_file_white_listed(9), 1);
        qorv_free_global_copy();
        // The current script is process-wide and not part of the loaded copy, so it is reset
        // separately to keep it out of the next case and the next test.
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
    }
}

// A vector, unlike the map used for rule records, keeps the order and the repeats, and both matter
// for the compiled form.
std::vector<std::string> reported;
void report(const char *name, const char *info, int in_dict, int listed, const qorv_pd_func *entry)
{
    reported.push_back(std::string(name ? name : "(null)") + " " + (info ? "info" : "-") + " " +
                       std::to_string(in_dict) + std::to_string(listed) + (entry ? " entry" : ""));
}

// Over a compiled pattern database the enumeration hands out its entries,
// the fopen entry first, and answers 1.
TEST_F(Loader, FunctionEnumerationOverCompiledDatabase)
{
    b::pd_database pd;
    b::pd_func fopen_entry;
    fopen_entry.name = "fopen";
    fopen_entry.code = 'f';
    fopen_entry.flags = QORV_PD_F_LISTED | QORV_PD_F_OPEN_MODE;
    b::pd_func eval_entry;
    eval_entry.name = "eval";
    pd.funcs = {fopen_entry, eval_entry};
    // These numbers are positions in pd.funcs: 1 is eval and 0 is fopen. open_mode_func below uses
    // the same numbering.
    pd.listed_funcs = {1, 0};
    pd.open_mode_func = 0;
    b::write_pd_database(pd, tree.path(".rules.v2"));
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    ASSERT_EQ(qorv_get_database_version(), 1);
    reported.clear();
    EXPECT_EQ(qorv_func_foreach(report), 1);
    // fopen comes first as the open-mode entry, then the list {1, 0} gives eval and fopen again,
    // so fopen appears twice. eval was given no code and no flags and reports 00, although
    // listed_funcs names it.
    const std::vector<std::string> expected = {"fopen - 11 entry", "eval - 00 entry",
                                               "fopen - 11 entry"};
    EXPECT_EQ(reported, expected);
}

// The compiled-database paths follow the installation directory; a path set
// afterwards overrides them, and a refused directory changes nothing.
TEST_F(Loader, CompiledDatabasePathsAndTheInstallationDirectory)
{
    b::pd_database in_tree;
    in_tree.db_sig = 1;
    b::write_pd_database(in_tree, tree.path(".rules.v2"));
    qorv_test::temp_dir elsewhere("qorv-elsewhere");
    const std::string other = elsewhere.path("other.rules.v2");
    b::pd_database moved;
    moved.db_sig = 2;
    b::write_pd_database(moved, other);

    // The steps build on one another, so their order matters: the refused directory must leave the
    // override of the step before it in place, and the last step removes it. The lambdas capture
    // nothing, which lets them convert to plain function pointers; the paths therefore come in as
    // arguments.
    struct Step {
        const char *name;
        void (*act)(const std::string &tree_root, const std::string &other);
        int64_t sig;
    } steps[] = {
        {"derived from the directory", [](const std::string &, const std::string &) {}, 1},
        {"overridden afterwards",
         [](const std::string &, const std::string &o) {
             qorv_pd_set_v2_database_paths(nullptr, o.c_str());
         },
         2},
        {"refused directory changes nothing",
         [](const std::string &, const std::string &) {
             EXPECT_EQ(qorv_set_install_dir(""), -1);
             EXPECT_EQ(qorv_set_install_dir(nullptr), -1);
         },
         2},
        {"setting the directory resets them",
         [](const std::string &root, const std::string &) {
             // Going back to signature 1 shows that the directory's own path replaced the
             // override. It also leaves no path into the temporary directory `elsewhere` for later
             // tests.
             EXPECT_EQ(qorv_set_install_dir(root.c_str()), 0);
         },
         1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.act(tree.root(), other);
        ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
        EXPECT_EQ(qorv_get_database_version(), 1);
        EXPECT_EQ(qorv_get_current_db_sig(), s.sig);
        qorv_free_global_copy();
    }
}

} // namespace

namespace {

// A plain dump whose region was never initialised (no region magic): its
// root is asked for once, so the allocator's diagnostic appears once.
TEST_F(Loader, UninitialisedRegionIsReportedOnce)
{
    // An explicit plain dump is read under the lock too; without this file the load would end with
    // QORV_LOAD_NO_LOCK_FILE before it reached the region.
    touch(tree.path(".qorv-lock"));
    std::string plain(256, '\0');
    plain[200] = 1; // a CRC of 0 would be refused before the region is read
    const unsigned char key = BRP_DUMP_KEY;
    std::string scrambled(plain.size(), '\0');
    // Encodes the region as the dump reader expects it: each byte is XORed with the key and, from
    // the third on, with the two encoded bytes before it. Byte 2, for example, also takes in
    // encoded bytes 1 and 0. The casts to unsigned char prevent sign extension.
    for (size_t i = 0; i < plain.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(plain[i]) ^ key;
        if (i >= 2)
            c ^= static_cast<unsigned char>(scrambled[i - 1]) ^
                 static_cast<unsigned char>(scrambled[i - 2]);
        scrambled[i] = static_cast<char>(c);
    }
    // The header takes 21 bytes: the format at 0, the size at 1 to 8, the CRC at 9 to 12, and
    // zeros in the rest. memcpy is used because these offsets are not aligned for their types.
    std::string file(21, '\0');
    file[0] = BRP_DUMP_FORMAT;
    uint64_t size = plain.size();
    std::memcpy(&file[1], &size, 8);
    // The CRC covers the plain bytes, not the scrambled ones.
    uint32_t crc = brp_dump_crc32(0, plain.data(), plain.size());
    std::memcpy(&file[9], &crc, 4);
    b::write_file(tree.path("uninit.rules"), file + scrambled);

    std::string dump = tree.path("uninit.rules");
    qorv_global_copy_args args = {dump.c_str(), nullptr};
    // Capturing must start before the load. The whole of stderr is then compared, so a second copy
    // of the message, or any other output, fails the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qorv_make_global_copy(&args), QORV_LOAD_EMPTY_ROOT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "brp_get_pointer_with_number was used without init of array\n");
}

} // namespace
