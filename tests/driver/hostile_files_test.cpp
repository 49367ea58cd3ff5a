// The tool against installation directories that a careless administrator or
// an attacker left behind: special files at every path the tool opens, and
// every file kind cut short. Each run must end by itself with a verdict or
// the load-failure status, never hang or die of a signal.
#include "tests/driver/sample_tree.h"
#include "tests/support/install_tree.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qorv_test::install_tree;
using qorv_test::verdict;

// A hang shows as a run killed here; a normal run takes milliseconds.
constexpr int deadline_ms = 10000;

const std::string answered = verdict(4, 1001, 1);
const std::string load_failed = "Can't read .rules file\n";

// Checks that one run ended by itself, either with the sample verdict (or
// `also`) or, unless `must_answer`, with the load-failure status.
void expect_sound_run(const install_tree &tree, bool must_answer, const std::string &label,
                      const std::string &also = answered)
{
    qorv_test::tool_result r = qorv_test::run_program("qorv_flow_check", {"eval", "e|b|x|"},
                                                      tree.root().c_str(), deadline_ms);
    ASSERT_FALSE(r.timed_out) << label << ": hung";
    ASSERT_EQ(r.signal, 0) << label << ": killed by a signal";
    if (r.status == 0) {
        EXPECT_TRUE(r.out == answered || r.out == also) << label << ": " << r.out;
        EXPECT_EQ(r.err, "") << label;
    } else {
        EXPECT_FALSE(must_answer) << label << ": the load should have fallen back";
        EXPECT_EQ(r.status, 252) << label;
        EXPECT_EQ(r.err, load_failed) << label;
    }
}

// Replaces `path` with a special file of the named kind.
void plant(const std::string &path, const std::string &kind)
{
    fs::remove_all(path);
    if (kind == "FIFO") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (kind == "directory") {
        fs::create_directory(path);
    } else if (kind == "link loop") {
        fs::create_symlink(fs::path(path).filename(), path);
    } else if (kind == "link to /dev/zero") {
        fs::create_symlink("/dev/zero", path);
    } else if (kind == "large sparse file") {
        {
            std::ofstream(path) << "";
        }
        ASSERT_EQ(truncate(path.c_str(), off_t(4) << 30), 0);
    } else if (kind == "unreadable file") {
        {
            std::ofstream(path) << "x";
        }
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
}

// Every path the tool opens, in an installation directory with the sample
// database as top plain and mapped dumps, a whitelist and script rules. A
// path whose file only adds to the database (or has a fallback) must leave
// the verdict intact.
TEST(HostileFiles, SpecialFilesAtEveryPath)
{
    struct Path {
        const char *relative;
        bool must_answer;
    } paths[] = {
        {".rules.v2", true},
        {"sigs/PA_RULES_VERSION/.rules.v2", true},
        {"sigs/PA_RULES_VERSION/.rules", false},
        {"sigs/PA_RULES_VERSION/.rulesdump", false},
        {".rulesdump", true},
        {".rules", false},
        {".qorv-lock", true},
        {"rules_whitelist", true},
        {"velmora.compiled.rules/autorules.slist", true},
        {"velmora.compiled.rules/autorules.slistdump", true},
        {"velmora.compiled.rules/every.srule", true},
        {"velmora.compiled.rules/every.sruledump", true},
    };
    const char *kinds[] = {
        "FIFO",           "directory", "link loop", "link to /dev/zero", "large sparse file",
        "unreadable file"};
    for (const Path &p : paths) {
        for (const char *kind : kinds) {
            install_tree tree;
            qorv_test::install_rules(tree, false, true);
            plant(tree.path(p.relative), kind);
            expect_sound_run(tree, p.must_answer, std::string(p.relative) + ", " + kind);
        }
    }
}

// The lock file alone is needed only for the plain dump: without a mapped
// dump a special file there fails the load cleanly.
TEST(HostileFiles, SpecialLockFileWithPlainDump)
{
    for (const char *kind : {"FIFO", "directory", "link loop", "link to /dev/zero"}) {
        install_tree tree;
        qorv_test::install_rules(tree, false, false);
        plant(tree.path(".qorv-lock"), kind);
        expect_sound_run(tree, false, kind);
    }
}

// Lengths to cut a file of `size` bytes at: every length up to 80 (the
// headers), then about 60 more spread over the rest, and the whole file.
std::vector<size_t> cut_lengths(size_t size)
{
    std::set<size_t> out;
    for (size_t n = 0; n <= 80 && n < size; ++n)
        out.insert(n);
    for (size_t i = 1; i < 60; ++i)
        out.insert(size * i / 60);
    for (size_t n : {size - 1, size - 8, size - 16})
        if (n < size)
            out.insert(n);
    out.insert(size);
    return {out.begin(), out.end()};
}

struct file_kind {
    const char *name;
    const char *relative;
    std::function<void(const install_tree &)> install;
    bool must_answer; // a cut file of this kind has a fallback
    std::string whole_verdict = answered;
};

void PrintTo(const file_kind &k, std::ostream *os)
{
    *os << k.name;
}

class CutFiles : public ::testing::TestWithParam<file_kind> {};

// The file cut at each length replaces the whole one in an otherwise sound
// installation directory; the whole file must give the verdict.
TEST_P(CutFiles, RefusedOrFallenBack)
{
    const file_kind &k = GetParam();
    install_tree tree;
    k.install(tree);
    const std::string path = tree.path(k.relative);
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(whole.empty()) << path;
    for (size_t len : cut_lengths(whole.size())) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(whole.data(), static_cast<std::streamsize>(len));
        }
        // The mapped dump is used only when it is not older than the plain one.
        if (std::string(k.relative) == ".rules")
            qorv_test::set_mtime(path, 1000);
        expect_sound_run(tree, k.must_answer || len == whole.size(),
                         std::string(k.name) + " cut at " + std::to_string(len), k.whole_verdict);
    }
}

void sample_plain(const install_tree &t)
{
    qorv_test::install_rules(t, false, false);
}
void sample_mapped(const install_tree &t)
{
    qorv_test::install_rules(t, false, true);
}
void sample_compiled(const install_tree &t)
{
    qorv_test::install_rules(t, false, false);
    qorv_test::install_compiled(t);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, CutFiles,
    ::testing::Values(
        file_kind{"plain_dump", ".rules", sample_plain, false},
        file_kind{"mapped_dump", ".rulesdump", sample_mapped, true},
        file_kind{"compiled_database", ".rules.v2", sample_compiled, true, verdict(4, 1005, 1)},
        file_kind{"whitelist", "rules_whitelist", sample_plain, true},
        file_kind{"script_map", "velmora.compiled.rules/autorules.slist", sample_plain, true},
        file_kind{"script_rule_file", "velmora.compiled.rules/every.srule", sample_plain, true}),
    [](const ::testing::TestParamInfo<file_kind> &i) { return std::string(i.param.name); });

} // namespace
