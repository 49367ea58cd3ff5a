// Tests of loading and reloading while the installation directory changes:
// reloads that follow each file, the forms a load reports, a fresh process
// that maps every mapped dump of a directory, and writers replacing the
// directory (by rename, or in place under the write lock) while readers
// load, reload and check in a loop.
#include "qorv/loader.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/debug_log.h"
#include "qorv/script_rules.h"
#include "rules/walk_index.h"
#include "tests/core/core_fixture.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace b = qorv::builder;
using core_test::first_char_rule;
using core_test::flow_rule;
using core_test::one_group_db;
using qorv_test::install_tree;

namespace {

constexpr char script[] = "/srv/s.php";

// The pieces of generation `k` of a directory. Its database has rules
// 1000k+1 and 1000k+2 on the flow "e|", its whitelist exempts the script
// from 1000k+1, its script rules give 1000k+3 on "x|". So "e|" answers
// 1000k+2 only when database and whitelist are of one generation, and "x|"
// names the generation of the script map.
b::database database_of(int k)
{
    b::database db =
        one_group_db({flow_rule(1000 * k + 1, "e\\|"), flow_rule(1000 * k + 2, "e\\|")});
    db.db_sig = k;
    return db;
}

std::vector<b::wl_record> whitelist_of(int k)
{
    return {{script, {static_cast<uint32_t>(1000 * k + 1)}}};
}

// How a writer replaces the files of a directory in use: every file by
// rename; the plain files in place (under the write lock, mapped dumps
// removed); or a compiled database by rename, which wins over the dumps.
enum class replace { by_rename, in_place, compiled_by_rename };

// Writes generation `k` into `root` the way `how` says, holding the write
// lock on the lock file while the directory changes. Script rule files get
// a name per generation and are never replaced.
void write_generation(const std::string &root, int k, replace how)
{
    const std::string rules = root + "/.rules", wl = root + "/rules_whitelist";
    const std::string sdir = root + "/" QORV_SCRIPT_RULES_DIR, map = sdir + "autorules.slist";
    const std::string base = "s" + std::to_string(k);
    std::filesystem::create_directories(sdir);
    const std::string compiled = root + "/.rules.v2";
    const bool mapped = how != replace::in_place;
    b::write_script_rules({first_char_rule(1000 * k + 3, 'x')}, sdir + base + ".srule",
                          mapped ? std::optional<std::string>(sdir + base + ".sruledump")
                                 : std::nullopt);
    if (mapped) {
        b::write_rules_database(database_of(k), rules + ".new", rules + "dump.new");
        b::write_whitelist_v4(wl + ".new", whitelist_of(k));
        b::write_script_map({{script, base}}, map + ".new", map + "dump.new");
    }
    if (how == replace::compiled_by_rename) {
        b::pd_database pd;
        pd.db_sig = k;
        b::write_pd_database(pd, compiled + ".new");
    }
    int fd = ::open((root + "/.qorv-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &fl), 0);
    if (how == replace::compiled_by_rename)
        ASSERT_EQ(std::rename((compiled + ".new").c_str(), compiled.c_str()), 0);
    else
        std::filesystem::remove(compiled);
    if (mapped) {
        for (const std::string &p : {rules, rules + "dump", wl, map, map + "dump"})
            ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0) << p;
    } else {
        // Mapped dumps go first: they must never be rewritten in place.
        std::filesystem::remove(rules + "dump");
        std::filesystem::remove(map + "dump");
        b::write_rules_database(database_of(k), rules);
        b::write_whitelist_v4(wl, whitelist_of(k));
        b::write_script_map({{script, base}}, map);
    }
    ::close(fd);
}

// Chain ids of the checks of "e|" and "x|" for the current script.
std::pair<int32_t, int32_t> verdicts()
{
    qorv_check_result res;
    char e[] = "e|", x[] = "x|";
    qorv_check_chain(nullptr, &res, 0, "f", e, 2, 0, 0);
    int32_t first = res.chain_id;
    qorv_check_chain(nullptr, &res, 0, "f", x, 2, 0, 0);
    return {first, res.chain_id};
}

// The generation of the set in use, or -1 when the verdicts are not those
// of one whole generation: the database's signature names it; a rules
// database answers 1000k+2 on "e|" (1000k+1 with a whitelist of another
// generation), a compiled one nothing; the script rules answer 1000k+3.
int whole_generation(std::pair<int32_t, int32_t> v)
{
    const int k = static_cast<int>(qorv_get_current_db_sig());
    const int32_t first = qorv_get_database_version() == 1 ? 0 : 1000 * k + 2;
    return k > 0 && v.first == first && v.second == 1000 * k + 3 ? k : -1;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Reload : public ::testing::Test {
protected:
    void TearDown() override
    {
        qorv_set_debug_log_path(nullptr);
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
        qorv_free_queue();
        qorv_free_global_copy();
    }
    const char *form(int part)
    {
        const char *path = nullptr;
        int f = qorv_loaded_form(part, &path);
        last_path = path;
        return f == QORV_FORM_MAPPED     ? "mapped"
               : f == QORV_FORM_COPY     ? "copy"
               : f == QORV_FORM_COMPILED ? "compiled"
                                         : "none";
    }
    install_tree tree;
    std::string last_path;
};

// Each watched file, changed alone, makes the next call load a new set;
// nothing changed costs nothing; a failed set leaves the old one in use and
// is not tried again until the files change again.
TEST_F(Reload, FollowsEachFileAndKeepsTheOldSetOnFailure)
{
    int status = -7;
    EXPECT_EQ(qorv_reload_if_changed(nullptr, &status), QORV_RELOAD_FAILED)
        << "nothing to load yet";
    EXPECT_EQ(status, QORV_LOAD_NO_DATABASE);
    status = -7;
    EXPECT_EQ(qorv_reload_if_changed(nullptr, &status), QORV_RELOAD_UNCHANGED);
    EXPECT_EQ(status, -7) << "nothing attempted";

    write_generation(tree.root(), 1, replace::by_rename);
    ASSERT_EQ(qorv_reload_if_changed(nullptr, &status), QORV_RELOAD_DONE);
    EXPECT_EQ(status, QORV_LOAD_OK);
    qorv_set_cur_php_fname(script, nullptr, 1);
    EXPECT_EQ(whole_generation(verdicts()), 1);
    EXPECT_STREQ(form(QORV_PART_RULES), "mapped");
    void *region = qorv_loaded_db.rules_region;
    EXPECT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_UNCHANGED);

    // The whitelist alone: the mapped database is kept, the script's entry
    // is looked up again.
    b::write_whitelist_v4(tree.path("rules_whitelist"), {{script, {1002}}});
    ASSERT_EQ(qorv_reload_if_changed(nullptr, &status), QORV_RELOAD_DONE);
    EXPECT_EQ(verdicts().first, 1001);
    EXPECT_STREQ(form(QORV_PART_RULES), "mapped");
    EXPECT_EQ(qorv_loaded_db.rules_region, region) << "the same mapping, taken over";
    EXPECT_STREQ(form(QORV_PART_SCRIPT_MAP), "mapped");

    // The script map alone.
    const std::string sdir = tree.path(QORV_SCRIPT_RULES_DIR);
    b::write_script_rules({first_char_rule(77, 'x')}, sdir + "other.srule");
    b::write_script_map({{script, "other"}}, sdir + "m.tmp", sdir + "autorules.slistdump");
    ASSERT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(verdicts().second, 77);

    write_generation(tree.root(), 2, replace::by_rename);
    ASSERT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(whole_generation(verdicts()), 2);
    EXPECT_STREQ(form(QORV_PART_RULES), "mapped");
    EXPECT_STREQ(form(QORV_PART_SCRIPT_MAP), "mapped");
    const std::string in_use = qorv_get_current_db_path();

    // A broken database: the old set stays, whole.
    for (const char *name : {".rules", ".rulesdump"}) {
        b::write_file(tree.path("broken"), "not a dump");
        ASSERT_EQ(std::rename(tree.path("broken").c_str(), tree.path(name).c_str()), 0);
    }
    EXPECT_EQ(qorv_reload_if_changed(nullptr, &status), QORV_RELOAD_FAILED);
    EXPECT_EQ(status, QORV_LOAD_NO_DATABASE);
    EXPECT_EQ(whole_generation(verdicts()), 2);
    ASSERT_NE(qorv::loaded_walk_index(), nullptr) << "the walk index comes back with the set kept";
    EXPECT_EQ(qorv::loaded_walk_index()->root, qorv_loaded_root.global_data);
    EXPECT_EQ(qorv_get_current_db_sig(), 2);
    EXPECT_EQ(qorv_get_current_db_path(), in_use);
    EXPECT_STREQ(form(QORV_PART_RULES), "mapped");
    EXPECT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_UNCHANGED) << "not tried again";

    write_generation(tree.root(), 3, replace::in_place);
    ASSERT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(whole_generation(verdicts()), 3);
    EXPECT_STREQ(form(QORV_PART_RULES), "copy");
    EXPECT_STREQ(form(QORV_PART_SCRIPT_MAP), "copy");

    write_generation(tree.root(), 4, replace::compiled_by_rename);
    ASSERT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(whole_generation(verdicts()), 4);
    EXPECT_STREQ(form(QORV_PART_RULES), "compiled");
    EXPECT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_UNCHANGED);
    write_generation(tree.root(), 5, replace::in_place);
    ASSERT_EQ(qorv_reload_if_changed(nullptr, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(whole_generation(verdicts()), 5);

    // Other arguments select other files: another whitelist.
    std::filesystem::create_directories(tree.path("applications"));
    b::write_whitelist_v4(tree.path("applications/shop_rules_whitelist"), {{script, {5002}}});
    qorv_global_copy_args app = {nullptr, "shop"};
    ASSERT_EQ(qorv_reload_if_changed(&app, nullptr), QORV_RELOAD_DONE);
    EXPECT_EQ(verdicts().first, 5001);
    EXPECT_EQ(qorv_reload_if_changed(&app, nullptr), QORV_RELOAD_UNCHANGED);
}

// A fresh process maps every mapped dump of a directory written by one
// process: the rules database, the script map and the script rule files.
// Each load names the form it used in the debug log.
TEST_F(Reload, FreshProcessMapsEveryMappedDumpOfADirectory)
{
    write_generation(tree.root(), 1, replace::by_rename);
    const std::string sdir = tree.path(QORV_SCRIPT_RULES_DIR);
    b::write_script_rules({first_char_rule(9, 'y')}, sdir + "all.srule", sdir + "all.sruledump");
    b::write_script_map({{script, "s1"}, {"*", "all"}}, sdir + "m.tmp",
                        sdir + "autorules.slistdump");
    const std::string log = tree.path("debug");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qorv_set_debug_log_path(log.c_str());
        bool ok = qorv_make_global_copy(nullptr) == QORV_LOAD_OK &&
                  qorv_loaded_form(QORV_PART_RULES, nullptr) == QORV_FORM_MAPPED &&
                  qorv_loaded_form(QORV_PART_SCRIPT_MAP, nullptr) == QORV_FORM_MAPPED;
        for (const char *key : {script, "*"}) {
            const qorv_script_rule_file *f = qorv_get_script_rules(key, key);
            ok = ok && f != nullptr && f->release == mmapdumpfile_free;
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string lines = read_text(log + "." + std::to_string(child));
    for (const std::string &want : {"rules database " + tree.path(".rulesdump") + ": mapped dump\n",
                                    "script map " + sdir + "autorules.slistdump: mapped dump\n",
                                    "script rules " + sdir + "s1.sruledump: mapped dump\n",
                                    "script rules " + sdir + "all.sruledump: mapped dump\n"})
        EXPECT_NE(lines.find(want), std::string::npos) << want << "in\n" << lines;

    // A fallback says why.
    qorv_test::set_mtime(tree.path(".rulesdump"), 100);
    b::write_file(tree.path(".rules.v2"), "not a compiled database");
    qorv_set_debug_log_path(log.c_str());
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    EXPECT_STREQ(form(QORV_PART_RULES), "copy");
    EXPECT_EQ(last_path, tree.path(".rules"));
    lines = read_text(log + "." + std::to_string(getpid()));
    for (const std::string &want :
         {"compiled pattern database " + tree.path(".rules.v2") + ": not usable\n",
          "rules database " + tree.path(".rules") +
              ": relocated copy (the mapped dump is older)\n"})
        EXPECT_NE(lines.find(want), std::string::npos) << want << "in\n" << lines;
    qorv_free_global_copy();
    EXPECT_STREQ(form(QORV_PART_RULES), "none");
}

// A writer replaces the directory in each of the three ways in turn, for a
// fixed number of generations.
pid_t start_writer(const std::string &root, int generations)
{
    pid_t writer = fork();
    if (writer == 0) {
        for (int k = 2; k < 2 + generations; ++k) {
            const replace how[] = {replace::by_rename, replace::in_place,
                                   replace::compiled_by_rename};
            write_generation(root, k, how[k % 3]);
            if (testing::Test::HasFailure())
                _exit(1);
            usleep(2000);
        }
        _exit(0);
    }
    return writer;
}

bool exited_cleanly(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Readers that load, check and release in a loop while the writer works:
// no load fails, and every pair of verdicts is of one whole generation.
TEST_F(Reload, LockProtocolUnderLoad)
{
    write_generation(tree.root(), 1, replace::by_rename);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t readers[3];
    for (pid_t &reader : readers) {
        reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            ::close(stop[1]);
            fcntl(stop[0], F_SETFL, O_NONBLOCK);
            long loads = 0;
            char c;
            // Loads go on until the parent closes the pipe (read returns 0).
            while (read(stop[0], &c, 1) != 0) {
                int st = qorv_make_global_copy(nullptr);
                if (st != QORV_LOAD_OK) {
                    std::fprintf(stderr, "load %ld failed with %d\n", loads, st);
                    _exit(1);
                }
                qorv_set_cur_php_fname(script, nullptr, 1);
                std::pair<int32_t, int32_t> v = verdicts();
                if (whole_generation(v) < 0) {
                    std::fprintf(stderr, "mixed verdicts %d, %d\n", v.first, v.second);
                    _exit(1);
                }
                qorv_free_queue();
                qorv_free_global_copy();
                ++loads;
            }
            _exit(loads > 0 ? 0 : 1);
        }
    }
    ::close(stop[0]);
    pid_t writer = start_writer(tree.root(), 24);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(exited_cleanly(writer));
    ::close(stop[1]);
    for (pid_t reader : readers)
        EXPECT_TRUE(exited_cleanly(reader));
}

// One process checks and reloads in a loop while the writer works: no check
// fails, every pair of verdicts is of one whole generation, and the last
// generation is the one in use at the end.
TEST_F(Reload, ChecksStayWholeWhileReloading)
{
    write_generation(tree.root(), 1, replace::by_rename);
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    qorv_set_cur_php_fname(script, nullptr, 1);
    const int generations = 30;
    pid_t writer = start_writer(tree.root(), generations);
    ASSERT_GE(writer, 0);
    int done = 0, failed = 0, mixed = 0, last = 1;
    auto step = [&] {
        int st = 0;
        int r = qorv_reload_if_changed(nullptr, &st);
        done += r == QORV_RELOAD_DONE;
        failed += r == QORV_RELOAD_FAILED;
        int k = whole_generation(verdicts());
        mixed += k < 0;
        if (k >= 0)
            last = k;
    };
    for (;;) {
        int status = 0;
        pid_t w = waitpid(writer, &status, WNOHANG);
        step();
        if (w == writer) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            break;
        }
    }
    step();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(done, 1);
    EXPECT_EQ(last, 1 + generations);
}

} // namespace
