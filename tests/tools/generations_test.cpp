// Rebuilding an installation directory in use: every load sees one whole
// rules set, old or new, whatever moment a build dies at, and the directory
// then holds exactly the set of the last build.
//
// Two sources A and B differ in every file a load reads: the database (rule
// 1001 or 1002 on eval), the whitelist (which of the two it lists for
// /app/wl.php) and the script rules (rule 3001 or 3002 in the rule file
// "shop"). Three calls tell which set a load saw; any other combination is a
// mixed set.
#include "driver/one_call.h"
#include "qorv/current_script.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qorv_test::temp_dir;

namespace {

const std::string tool = std::string(QORV_TEST_BIN_DIR) + "/qorv_rules_build";

std::string source_text(char set)
{
    const bool a = set == 'A';
    const std::string db_rule = a ? "1001" : "1002";
    const std::string script_rule = a ? "3001" : "3002";
    std::string s = "version: 1\n"
                    "functions:\n"
                    "  - {name: eval, code: e}\n"
                    "  - {name: exec, code: q}\n"
                    "rules:\n"
                    "  - {id: " +
                    db_rule +
                    ", first: e}\n"
                    "groups:\n"
                    "  - {name: all, all_calls: true, rules: [" +
                    db_rule +
                    "]}\n"
                    "script_rules:\n"
                    "  - file: shop\n"
                    "    scripts: [\"*\"]\n"
                    "    rules:\n"
                    "      - {id: " +
                    script_rule +
                    ", first: q}\n"
                    "whitelist:\n"
                    "  entries:\n"
                    "    - {script: /app/wl.php, rules: [" +
                    db_rule + "]}\n";
    if (!a)
        s += "exclude_list: \"^/tmp/\"\n";
    return s;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

struct sources {
    temp_dir dir{"qorv-gen-src"};
    std::string a = dir.path("a.yaml"), b = dir.path("b.yaml");
    sources()
    {
        write_file(a, source_text('A'));
        write_file(b, source_text('B'));
    }
};

int run_build(const std::vector<std::string> &args, const char *kill_at = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (kill_at != nullptr)
            setenv("QORV_RULES_BUILD_KILL_AT_RENAME", kill_at, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Which set the loaded databases are: 'A', 'B', or 'M' for a mix.
char loaded_set()
{
    auto check = [](const char *func, const char *flow_text, const char *script) {
        qorv_set_cur_php_fname(script, nullptr, 1);
        char flow[16];
        std::snprintf(flow, sizeof flow, "%s", flow_text);
        qorv_check_result r;
        qorv::driver::check_one_call(&r, func, flow, std::strlen(flow), 0, 0);
        return r.result ? r.chain_id : 0;
    };
    const int db = check("eval", "e|", "/app/x.php");
    const int listed = check("eval", "e|", "/app/wl.php");
    const int script = check("exec", "q|", "/app/x.php");
    if (db == 1001 && listed == 0 && script == 3001)
        return 'A';
    if (db == 1002 && listed == 0 && script == 3002)
        return 'B';
    return 'M';
}

// The set that a fresh process loads from `dir`: 'A', 'B', 'M', or 'F' when
// the load fails.
char set_of_fresh_load(const std::string &dir)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 'F';
    pid_t pid = fork();
    if (pid == 0) {
        qorv_set_install_dir(dir.c_str());
        char c = qorv_make_global_copy(nullptr) == QORV_LOAD_OK ? loaded_set() : 'F';
        if (write(fds[1], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    char c = 'F';
    if (read(fds[0], &c, 1) != 1)
        c = 'F';
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return c;
}

// Entries a killed build may leave: temporary generations and links.
std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.find("tmp-") != std::string::npos || n.find(".legacy-") != std::string::npos)
            out.push_back(e.path().string());
    }
    size_t generations = 0;
    for (const auto &e : fs::directory_iterator(dir + "/generations"))
        generations += e.path().filename().string()[0] != '.';
    if (generations > 2)
        out.push_back(std::to_string(generations) + " generations kept");
    return out;
}

// Every name at the top of the directory (links included, as they are) and
// every file of the set in use with its content: what a build leaves.
std::map<std::string, std::string> listing(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n == "generations")
            continue;
        std::string target = e.is_symlink() ? fs::read_symlink(e.path()).string() : "";
        if (n == "current") // generations/N: its number counts the builds
            target = target.substr(0, target.find_last_of('/') + 1);
        out[n] = e.is_symlink() ? "link " + target : "entry";
    }
    const std::string current = dir + "/current";
    if (fs::exists(current))
        for (const auto &e : fs::recursive_directory_iterator(current)) {
            std::string what = "directory";
            if (e.is_regular_file())
                what = "file of " + std::to_string(e.file_size()) + " bytes";
            out["current/" + fs::relative(e.path(), current).string()] = what;
        }
    return out;
}

} // namespace

TEST(Generations, FiveRebuildsAlternatingTwoSourcesKeepEveryVerdict)
{
    sources src;
    temp_dir out("qorv-gen");
    for (int i = 0; i < 5; ++i) {
        const bool a = i % 2 == 0;
        std::vector<std::string> args = {a ? src.a : src.b, "-o", out.root()};
        if (!a)
            args.insert(args.begin(), "--compiled");
        ASSERT_EQ(run_build(args), 0) << "build " << i + 1;
        EXPECT_EQ(set_of_fresh_load(out.root()), a ? 'A' : 'B') << "after build " << i + 1;
        EXPECT_TRUE(fs::exists(out.path("velmora.compiled.rules/shop.srule")))
            << "after build " << i + 1;
    }
}

TEST(Generations, KillAtEachRenameLeavesOneWholeSet)
{
    sources src;
    temp_dir out("qorv-gen");
    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
    // Rename k of a build from A to B, for every k until a build completes.
    int completed_at = 0;
    for (int k = 1; k <= 20 && completed_at == 0; ++k) {
        const std::string ks = std::to_string(k);
        const int st = run_build({src.b, "-o", out.root()}, ks.c_str());
        if (st == 0)
            completed_at = k;
        else
            EXPECT_EQ(st, -SIGKILL) << "rename " << k;
        const char seen = set_of_fresh_load(out.root());
        EXPECT_TRUE(seen == 'A' || seen == 'B') << "killed at rename " << k << ": " << seen;
        // Back to A for the next round, with whatever was left removed.
        ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
        EXPECT_EQ(set_of_fresh_load(out.root()), 'A');
        EXPECT_EQ(leftovers(out.root()), std::vector<std::string>()) << "after rename " << k;
    }
    EXPECT_GE(completed_at, 3) << "a build makes at least the generation's and the link's renames";
}

// Random kills of builds while three processes load and check in a loop.
TEST(Generations, RandomKillsWhileReadersLoad)
{
    sources src;
    temp_dir out("qorv-gen");
    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);

    struct tally {
        std::atomic<int> stop;
        std::atomic<long> loads, failed, mixed, a, b;
    };
    auto *t = static_cast<tally *>(
        mmap(nullptr, sizeof(tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(t, MAP_FAILED);
    new (t) tally{};
    std::vector<pid_t> readers;
    for (int r = 0; r < 3; ++r) {
        pid_t pid = fork();
        if (pid == 0) {
            qorv_set_install_dir(out.root().c_str());
            for (long i = 0; !t->stop.load(); ++i) {
                // Fresh loads and reloads in turn, as new and running workers do.
                int status = QORV_LOAD_OK;
                if (i % 2 == 0) {
                    qorv_free_queue();
                    qorv_free_global_copy();
                    status = qorv_make_global_copy(nullptr);
                } else if (qorv_reload_if_changed(nullptr, &status) != QORV_RELOAD_FAILED) {
                    status = QORV_LOAD_OK;
                }
                ++t->loads;
                if (status != QORV_LOAD_OK) {
                    ++t->failed;
                    continue;
                }
                switch (loaded_set()) {
                case 'A':
                    ++t->a;
                    break;
                case 'B':
                    ++t->b;
                    break;
                default:
                    ++t->mixed;
                }
            }
            _exit(0);
        }
        readers.push_back(pid);
    }

    // Kill moments spread over a whole build (the median of three).
    std::vector<long> times;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(run_build({i % 2 ? src.a : src.b, "-o", out.root()}), 0);
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
    }
    std::sort(times.begin(), times.end());
    const long build_us = times[1];
    std::mt19937 rng(19);
    std::uniform_int_distribution<long> when(0, build_us + build_us / 4);
    int killed = 0;
    for (int i = 0; i < 200; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            const std::string &s = i % 2 == 0 ? src.a : src.b;
            execl(tool.c_str(), tool.c_str(), s.c_str(), "-o", out.root().c_str(), nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        killed += WIFSIGNALED(status);
    }
    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t->stop = 1;
    for (pid_t pid : readers)
        waitpid(pid, nullptr, 0);

    EXPECT_EQ(t->mixed.load(), 0);
    EXPECT_EQ(t->failed.load(), 0);
    EXPECT_GT(t->a.load(), 0);
    EXPECT_GT(t->b.load(), 0);
    EXPECT_GT(killed, 50) << "most builds must die before they end";
    std::printf("%d of 200 builds killed; %ld loads (%ld of A, %ld of B)\n", killed,
                t->loads.load(), t->a.load(), t->b.load());
    EXPECT_EQ(leftovers(out.root()), std::vector<std::string>());
    EXPECT_EQ(set_of_fresh_load(out.root()), 'A');
    RecordProperty("loads", std::to_string(t->loads.load()));
    munmap(t, sizeof(tally));
}

// A build after another of a different form (compiled, then not; an exclude
// list, then none) leaves what a fresh build of the second source leaves.
TEST(Generations, SecondBuildLeavesWhatAFreshBuildLeaves)
{
    sources src;
    temp_dir twice("qorv-gen"), fresh("qorv-gen");
    ASSERT_EQ(run_build({"--compiled", src.b, "-o", twice.root()}), 0);
    ASSERT_EQ(run_build({src.a, "-o", twice.root()}), 0);
    ASSERT_EQ(run_build({src.a, "-o", fresh.root()}), 0);
    EXPECT_EQ(listing(twice.root()), listing(fresh.root()));
    EXPECT_EQ(set_of_fresh_load(twice.root()), 'A');
    for (const std::string &dir : {twice.root(), fresh.root()}) {
        qorv_test::tool_result r = qorv_test::run_program("qorv_rules_build", {"--describe", dir}, nullptr);
        EXPECT_NE(r.out.find("(rule records)"), std::string::npos) << dir << ":\n" << r.out;
    }
}

// A directory written before generations keeps working and is taken over.
TEST(Generations, FlatDirectoryIsTakenOver)
{
    sources src;
    temp_dir out("qorv-gen");
    ASSERT_EQ(run_build({src.b, "-o", out.root()}), 0);
    // Turn it into the flat layout of earlier builds: real files and directories.
    const std::string gen = fs::read_symlink(out.path("current")).string();
    for (const char *name : {"rules_whitelist", "sigs", "velmora.compiled.rules",
                             "pd-combined-compiled"}) {
        fs::remove(out.path(name));
        fs::rename(out.path(gen + "/" + name), out.path(name));
    }
    fs::remove(out.path("current"));
    fs::remove_all(out.path("generations"));
    write_file(out.path(".rules.v2"), "stale");
    EXPECT_EQ(set_of_fresh_load(out.root()), 'B');

    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
    EXPECT_EQ(set_of_fresh_load(out.root()), 'A');
    EXPECT_TRUE(fs::is_symlink(out.path("sigs")));
    EXPECT_FALSE(fs::exists(out.path(".rules.v2")));
    EXPECT_FALSE(fs::exists(out.path("pd-combined-compiled")));
    EXPECT_EQ(leftovers(out.root()), std::vector<std::string>());
}

// Database files made elsewhere are installed as a generation, checked by
// the loader first: a file it refuses changes nothing.
TEST(Generations, InstallOfFilesMadeElsewhere)
{
    sources src;
    temp_dir out("qorv-gen"), other("qorv-gen");
    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
    ASSERT_EQ(run_build({src.b, "-o", other.root()}), 0);
    const std::string g = other.path("current/");
    const std::vector<std::string> b_files = {
        g + "sigs/PA_RULES_VERSION/.rules",
        g + "sigs/PA_RULES_VERSION/.rulesdump",
        g + "rules_whitelist",
        g + "velmora.compiled.rules/shop.srule",
        g + "velmora.compiled.rules/shop.sruledump",
    };

    // A broken database and a file of no known name are refused.
    write_file(other.path(".rules"), "not a dump");
    std::vector<std::string> args = {"--install", other.path(".rules"), "-o", out.root()};
    EXPECT_EQ(run_build(args), 2);
    EXPECT_EQ(run_build({"--install", other.path("a.yaml"), "-o", out.root()}), 2);
    EXPECT_EQ(set_of_fresh_load(out.root()), 'A');
    EXPECT_EQ(leftovers(out.root()), std::vector<std::string>());

    // B's files, its script map kept from A's set: the same map names "shop".
    args = {"--install"};
    args.insert(args.end(), b_files.begin(), b_files.end());
    args.insert(args.end(), {"-o", out.root()});
    ASSERT_EQ(run_build(args), 0);
    EXPECT_EQ(set_of_fresh_load(out.root()), 'B');
    EXPECT_TRUE(fs::exists(out.path("velmora.compiled.rules/autorules.slist")));

    // B's exclude list stays beside A's files installed over it, unless A's
    // files are installed as the whole set.
    temp_dir a_dir("qorv-gen");
    ASSERT_EQ(run_build({src.a, "-o", a_dir.root()}), 0);
    std::vector<std::string> a_files;
    for (const auto &e : fs::recursive_directory_iterator(a_dir.path("current/")))
        if (e.is_regular_file())
            a_files.push_back(e.path().string());
    for (const bool whole : {false, true}) {
        ASSERT_EQ(run_build({src.b, "-o", out.root()}), 0);
        ASSERT_TRUE(fs::exists(out.path("pd-combined-compiled")));
        args = {"--install"};
        if (whole)
            args.push_back("--whole-set");
        args.insert(args.end(), a_files.begin(), a_files.end());
        args.insert(args.end(), {"-o", out.root()});
        ASSERT_EQ(run_build(args), 0);
        EXPECT_EQ(set_of_fresh_load(out.root()), 'A');
        EXPECT_EQ(fs::exists(out.path("pd-combined-compiled")), !whole) << "whole set: " << whole;
        EXPECT_EQ(leftovers(out.root()), std::vector<std::string>());
    }
    EXPECT_EQ(run_build({"--whole-set", a_files[0], "-o", out.root()}), 2);
}

// A process watches a set read from a generation through the link alone:
// a file of the generation is not looked at (it never changes), a new
// generation is taken at the next look.
TEST(Generations, ReloadLooksAtTheLinkOnly)
{
    sources src;
    temp_dir out("qorv-gen");
    ASSERT_EQ(run_build({src.a, "-o", out.root()}), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        auto say = [&](char c) {
            if (write(fds[1], &c, 1) != 1)
                _exit(1);
        };
        auto wait_go = [&] {
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(1);
        };
        qorv_set_install_dir(out.root().c_str());
        say(qorv_make_global_copy(nullptr) == QORV_LOAD_OK ? loaded_set() : 'F');
        say(qorv_reload_if_changed(nullptr, nullptr) == QORV_RELOAD_UNCHANGED ? 'u' : 'c');
        wait_go(); // a file of the generation was rewritten
        say(qorv_reload_if_changed(nullptr, nullptr) == QORV_RELOAD_UNCHANGED ? 'u' : 'c');
        wait_go(); // a new build
        say(qorv_reload_if_changed(nullptr, nullptr) == QORV_RELOAD_DONE ? loaded_set() : 'F');
        _exit(0);
    }
    auto hear = [&] {
        char c = '?';
        if (read(fds[0], &c, 1) != 1)
            c = '?';
        return c;
    };
    EXPECT_EQ(hear(), 'A');
    EXPECT_EQ(hear(), 'u');
    const std::string wl = out.path("current/rules_whitelist");
    std::string bytes;
    {
        std::ifstream in(wl, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(wl);
    write_file(wl, bytes);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(hear(), 'u');
    ASSERT_EQ(run_build({src.b, "-o", out.root()}), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(hear(), 'B');
    waitpid(pid, nullptr, 0);
}
