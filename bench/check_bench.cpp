// Costs of whole checks: a chain check over a rule-record database of a few
// hundred rules built in memory, and a check against a compiled pattern
// database mapped from a file, both made with the project's writer.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/rules_layout.h"
#include "qorv/whitelist.h"

#include <hs/hs.h>
#include <pcre.h>

namespace {

namespace qb = qorv::builder;

// An empty installation directory for the run, so that the script rules
// fallback finds no files; removed at exit.
const std::string &install_root()
{
    // Never destroyed, so that the exit handler can still read it.
    static const std::string *root = [] {
        char tmpl[] = "/tmp/qorv-bench-XXXXXX";
        auto *r = new std::string(::mkdtemp(tmpl) != nullptr ? tmpl : "");
        if (!r->empty())
            qorv_set_install_dir(r->c_str());
        return r;
    }();
    static const bool removal_registered = std::atexit([] {
                                               std::error_code ec;
                                               if (!install_root().empty())
                                                   std::filesystem::remove_all(install_root(), ec);
                                           }) == 0;
    (void)removal_registered;
    return *root;
}

char letter(size_t i)
{
    return static_cast<char>('a' + i % 13);
} // a..m
char late_letter(size_t i)
{
    return static_cast<char>('n' + i % 13);
} // n..z

// `n` rules in three kinds (anchored expression, literal prefix, first
// character), all missing the flow "a|b|c|d|e|f|g|h|" after some work, and
// a last rule with the prefix "Z|Q|". One group serves every call; a second,
// for function id 7, holds every fourth rule.
qb::database chain_database(size_t n)
{
    qb::database db;
    for (size_t i = 0; i + 1 < n; ++i) {
        qb::rule r;
        r.id = 1000 + i;
        r.level = 100;
        switch (i % 3) {
        case 0:
            r.flow_kind = 0;
            r.flow.re = qb::regex{std::string(1, letter(i)) + "\\|(?:[a-z]\\|){0,8}" +
                                      late_letter(i / 3) + "\\|",
                                  0, (i % 2) == 0};
            break;
        case 1:
            r.flow_kind = 1;
            r.prefix = std::string(1, letter(i)) + "|" + late_letter(i) + "|";
            break;
        default:
            r.flow_kind = 2;
            r.first_char = late_letter(i);
            break;
        }
        db.rules.push_back(r);
    }
    qb::rule last;
    last.id = 1000 + n - 1;
    last.level = 100;
    last.flow_kind = 1;
    last.prefix = "Z|Q|";
    db.rules.push_back(last);

    qb::group all;
    all.name = "all";
    all.is_group = 1;
    qb::group func;
    func.name = "eval";
    func.func_id = 7;
    for (size_t i = 0; i < n; ++i) {
        all.rules.push_back(i);
        if (i % 4 == 0)
            func.rules.push_back(i);
    }
    db.groups = {all, func};
    return db;
}

// A database built in memory and published as a load does.
class published_db {
public:
    explicit published_db(size_t n) : region_(qb::build_rules_database(chain_database(n)))
    {
        install_root();
        qorv_loaded_root.global_data = region_.database_root();
        qorv_loaded_root_cache_members();
        qorv_set_cur_php_fname("/var/www/index.php", nullptr, 1);
    }
    ~published_db()
    {
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
        qorv_free_rules_whitelist(&region_.database_root()->rules_whitelist);
        qorv_loaded_root_clear();
    }

private:
    qb::built_region region_;
};

void run_chain(benchmark::State &state, const std::string &flow_text, int32_t func_id,
               int32_t want_chain)
{
    auto n = static_cast<size_t>(state.range(0));
    published_db db(n);
    std::string flow = flow_text;
    qorv_check_result res;
    qorv_check_chain(nullptr, &res, 0, "eval", flow.data(), flow.size(), 0, func_id);
    int32_t want = want_chain < 0 ? static_cast<int32_t>(1000 + n - 1) : want_chain;
    if (res.chain_id != want) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    for (auto _ : state) {
        flow = flow_text;
        qorv_check_chain(nullptr, &res, 0, "eval", flow.data(), flow.size(), 0, func_id);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of a walk: pcre_exec of the same anchored expressions over the
// flow, with nothing else around it.
void BM_bare_pcre_loop(benchmark::State &state)
{
    const qb::database db = chain_database(static_cast<size_t>(state.range(0)));
    std::vector<pcre *> res;
    for (const qb::rule &r : db.rules) {
        if (r.flow_kind != 0 || !r.flow.re)
            continue;
        const char *err = nullptr;
        int at = 0;
        if (pcre *re = pcre_compile(r.flow.re->source.c_str(), r.flow.re->options | PCRE_ANCHORED,
                                    &err, &at, nullptr))
            res.push_back(re);
    }
    const std::string flow = "a|b|c|d|e|f|g|h|";
    int ov[30];
    for (auto _ : state)
        for (pcre *re : res)
            benchmark::DoNotOptimize(pcre_exec(
                re, nullptr, flow.data(), static_cast<int>(flow.size()), 0, PCRE_ANCHORED, ov, 30));
    for (pcre *re : res)
        pcre_free(re);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_pcre_loop)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Every rule is tried and none matches: the whole walk.
void BM_check_chain_miss(benchmark::State &state)
{
    run_chain(state, "a|b|c|d|e|f|g|h|", 0, 0);
}
BENCHMARK(BM_check_chain_miss)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000);

// The last rule matches.
void BM_check_chain_hit_last(benchmark::State &state)
{
    run_chain(state, "Z|Q|a|b|c|", 0, -1);
}
BENCHMARK(BM_check_chain_hit_last)->Arg(100)->Arg(300)->Arg(1000);

// A call with a function id: its own group, then the group for every call.
void BM_check_chain_func_group_miss(benchmark::State &state)
{
    run_chain(state, "a|b|c|d|e|f|g|h|", 7, 0);
}
BENCHMARK(BM_check_chain_func_group_miss)->Arg(300);

// A compiled pattern database with one function that scans the flow with
// `patterns` expressions (at least 32 for a hit); rule j needs the bits of two
// of them, and a last rule those of expressions 4 and 21, which "e|v|a|l|"
// hits. No expression's second letter is past 'j', so the long flow of
// letters from 'q' on hits none.
qb::pd_database pd_database(size_t patterns)
{
    qb::pd_database db;
    db.cond_words = static_cast<int32_t>((16 + patterns + 63) / 64);
    db.init_cond.assign(static_cast<size_t>(db.cond_words), 0);
    qb::pd_scan_db scan;
    for (size_t i = 0; i < patterns; ++i) {
        std::string e = std::string(1, static_cast<char>('a' + i % 26)) + "\\|(?:[a-z]\\|){0,4}" +
                        static_cast<char>('a' + (i / 26) % 10) + "\\|";
        scan.patterns.push_back({e, static_cast<unsigned>(16 + i), HS_FLAG_SINGLEMATCH});
    }
    db.scan_dbs = {scan};
    qb::pd_func f;
    f.name = "eval";
    f.code = 'e';
    f.flags = QORV_PD_F_LISTED | QORV_PD_F_FLOW;
    f.flow_db = 0;
    for (size_t j = 0; j < patterns; ++j) {
        std::vector<uint64_t> mask(static_cast<size_t>(db.cond_words), 0);
        for (size_t bit : {16 + j, 16 + (j * 7 + 3) % patterns})
            mask[bit / 64] |= uint64_t{1} << (bit % 64);
        f.rules.push_back(
            {static_cast<int32_t>(5000 + j), 0, 0, qb::pd_group{0, 1}, std::nullopt, mask});
    }
    std::vector<uint64_t> last(static_cast<size_t>(db.cond_words), 0);
    last[0] = (uint64_t{1} << 20) | (uint64_t{1} << 37);
    f.rules.push_back({5999, 0, 0, qb::pd_group{0, 1}, std::nullopt, last});
    db.funcs = {f};
    db.listed_funcs = {0};
    return db;
}

const qorv_pd_func *pd_entry = nullptr;

void BM_pd_database_check(benchmark::State &state)
{
    if (install_root().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    static const std::string path = install_root() + "/.rules.v2";
    static const std::string missing = install_root() + "/missing.rules.v2";
    qb::write_pd_database(pd_database(static_cast<size_t>(state.range(0))), path);
    qorv_pd_set_v2_database_paths(path.c_str(), missing.c_str());
    if (qorv_pd_database_init() != 1 || qorv_pd_database_scratch() == nullptr) {
        state.SkipWithError("database not mapped");
        return;
    }
    pd_entry = nullptr;
    qorv_pd_database_func_foreach(
        [](const char *, const char *, int, int, const qorv_pd_func *e) { pd_entry = e; });
    const bool hit = state.range(1) == 0;
    const std::string flow =
        hit ? "e|v|a|l|" : "e|q|r|s|t|u|w|x|y|z|q|r|s|t|u|w|x|y|z|q|r|s|t|u|w|x|";
    qorv_check_result res;
    qorv_pd_database_check(&res, pd_entry, flow.data(), flow.size(), 0, 0, 0);
    if (res.chain_id != (hit ? 5999 : 0)) {
        state.SkipWithError("unexpected verdict");
        qorv_pd_database_deinit();
        return;
    }
    for (auto _ : state) {
        qorv_pd_database_check(&res, pd_entry, flow.data(), flow.size(), 0, 0, 0);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
    qorv_pd_database_deinit();
}
// Arguments: expressions (and rules) in the database; a short flow that the
// last rule matches (0) or a long flow that no expression hits (1).
BENCHMARK(BM_pd_database_check)
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({256, 1})
    ->Args({1000, 1})
    ->Args({10000, 1});

// Load of a compiled pattern database that names one entry of 1000 rules
// `state.range(0)` times: the load check costs the entry once, so the time
// grows with the namings only by the walk of their offsets.
void BM_pd_load_entry_named(benchmark::State &state)
{
    if (install_root().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    qb::pd_database db;
    db.cond_words = 2;
    db.init_cond = {0, 0};
    qb::pd_func f;
    f.name = "eval";
    f.flags = QORV_PD_F_LISTED;
    for (int32_t j = 0; j < 1000; ++j)
        f.rules.push_back(
            {j, 0, 0, qb::pd_group{0, 1}, std::nullopt, {0, uint64_t{1} << (j % 64)}});
    db.funcs = {f};
    db.listed_funcs.assign(static_cast<size_t>(state.range(0)), 0);
    static const std::string path = install_root() + "/named.rules.v2";
    static const std::string missing = install_root() + "/missing.rules.v2";
    qb::write_pd_database(db, path);
    qorv_pd_set_v2_database_paths(path.c_str(), missing.c_str());
    for (auto _ : state)
        if (qorv_pd_database_init() != 1) {
            state.SkipWithError("database not mapped");
            break;
        }
    qorv_pd_database_deinit();
}
BENCHMARK(BM_pd_load_entry_named)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The floor of a compiled check's miss: one hs_scan of the same expressions
// (compiled for the same generic platform as the writer's) over the same flow.
void BM_bare_hs_scan(benchmark::State &state)
{
    const qb::pd_database db = pd_database(static_cast<size_t>(state.range(0)));
    std::vector<const char *> exprs;
    std::vector<unsigned int> flags, ids;
    for (const qb::pd_pattern &p : db.scan_dbs[0].patterns) {
        exprs.push_back(p.expression.c_str());
        flags.push_back(p.flags);
        ids.push_back(p.id);
    }
    hs_platform_info_t generic{};
    generic.tune = HS_TUNE_FAMILY_GENERIC;
    hs_database_t *hdb = nullptr;
    hs_compile_error_t *err = nullptr;
    hs_scratch_t *scratch = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, &generic, &hdb,
                         &err) != HS_SUCCESS ||
        hs_alloc_scratch(hdb, &scratch) != HS_SUCCESS) {
        hs_free_compile_error(err);
        state.SkipWithError("compile failed");
        return;
    }
    const std::string flow = "e|q|r|s|t|u|w|x|y|z|q|r|s|t|u|w|x|y|z|q|r|s|t|u|w|x|";
    auto none = [](unsigned, unsigned long long, unsigned long long, unsigned, void *) {
        return 0;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(hs_scan(hdb, flow.data(), static_cast<unsigned>(flow.size()), 0,
                                         scratch, none, nullptr));
    hs_free_scratch(scratch);
    hs_free_database(hdb);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_hs_scan)->Arg(10)->Arg(100)->Arg(256)->Arg(1000)->Arg(10000);

} // namespace
