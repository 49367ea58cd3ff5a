// Long runs: many checks and many load/release cycles leave the process's
// heap, descriptors and mappings where they were after the first round.
// The counts here are small enough for the suite; scripts/long-runs runs
// the full counts (QORV_LONG_RUN_CHECKS, QORV_LONG_RUN_CYCLES).
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "tests/support/install_tree.h"
#include "tests/driver/sample_tree.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using qorv_test::install_tree;

long count_from_env(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 ? n : fallback;
}

// What the process holds: open descriptors, mappings, heap bytes in use.
struct usage {
    long fds = 0;
    long maps = 0;
    long heap = 0;
};

usage current_usage()
{
    usage u;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++u.fds;
        closedir(d);
    }
    // The sanitizer's allocator maps and keeps memory of its own as it goes
    // (and leaks are its own check): there only descriptors are compared.
#if !defined(__SANITIZE_ADDRESS__)
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++u.maps;
    u.heap = static_cast<long>(mallinfo2().uordblks);
#endif
    return u;
}

void expect_flat(const usage &before, const usage &after, const std::string &label)
{
    EXPECT_EQ(after.fds, before.fds) << label << ": descriptors";
    EXPECT_EQ(after.maps, before.maps) << label << ": mappings";
    // A little slack for the C library's own bookkeeping; a leak of one
    // database or buffer per round is far larger than this.
    EXPECT_LE(after.heap, before.heap + 16 * 1024) << label << ": heap bytes in use";
}

// The compiled database's entry for eval, found once per load as the tool
// finds it.
const qorv_pd_func *eval_entry;

void find_eval(const char *name, const char *, int, int, const qorv_pd_func *entry)
{
    if (eval_entry == nullptr && name != nullptr && entry != nullptr &&
        std::strcmp(name, "eval") == 0)
        eval_entry = entry;
}

// One check of eval over `flow`, through the compiled database's entry when
// one is mapped, else the chain check; returns the verdict's chain id.
int check_once(const char *flow)
{
    qorv_check_result res;
    std::memset(&res, 0, sizeof res);
    // The check may mark the flow in place: it runs on a copy.
    char copy[64];
    std::snprintf(copy, sizeof copy, "%s", flow);
    if (eval_entry != nullptr)
        qorv_pd_database_check(&res, eval_entry, copy, std::strlen(copy), 0, 0, 0);
    else
        qorv_check_chain(0, &res, 0, "eval", copy, std::strlen(copy), 0, 0);
    return res.chain_id;
}

int load()
{
    int status = qorv_make_global_copy(nullptr);
    eval_entry = nullptr;
    qorv_pd_database_func_foreach(find_eval);
    qorv_set_cur_php_fname("/var/www/other.php", nullptr, 0);
    return status;
}

// Each form of the database: the plain dump, the mapped dump, the compiled
// pattern database (mapped, with a descriptor and a scratch space).
struct form {
    const char *name;
    void (*install)(const install_tree &);
};

const form forms[] = {
    {"plain dump", [](const install_tree &t) { qorv_test::install_rules(t, false, false); }},
    {"mapped dump", [](const install_tree &t) { qorv_test::install_rules(t, false, true); }},
    {"compiled database",
     [](const install_tree &t) {
         qorv_test::install_rules(t, false, false);
         qorv_test::install_compiled(t);
     }},
};

TEST(LongRun, LoadReleaseCyclesStayFlat)
{
    const long cycles = count_from_env("QORV_LONG_RUN_CYCLES", 1000);
    for (const form &f : forms) {
        install_tree tree;
        f.install(tree);
        auto cycle = [&] {
            ASSERT_EQ(load(), QORV_LOAD_OK) << f.name;
            EXPECT_NE(check_once("e|b|x|"), 0) << f.name;
            qorv_free_queue();
            qorv_free_global_copy();
        };
        for (int i = 0; i < 3; ++i)
            cycle();
        const usage before = current_usage();
        for (long i = 0; i < cycles && !::testing::Test::HasFatalFailure(); ++i)
            cycle();
        expect_flat(before, current_usage(), f.name);
    }
}

TEST(LongRun, ManyChecksStayFlat)
{
    const long checks = count_from_env("QORV_LONG_RUN_CHECKS", 100000);
    for (const form &f : forms) {
        install_tree tree;
        f.install(tree);
        ASSERT_EQ(load(), QORV_LOAD_OK) << f.name;
        const char *flows[] = {"e|b|x|", "x|y|", "a|", "s|u|"};
        for (const char *flow : flows)
            check_once(flow);
        const usage before = current_usage();
        long hits = 0;
        for (long i = 0; i < checks; ++i)
            hits += check_once(flows[i % 4]) != 0;
        EXPECT_GT(hits, 0) << f.name;
        expect_flat(before, current_usage(), f.name);
        qorv_free_queue();
        qorv_free_global_copy();
    }
}

} // namespace
