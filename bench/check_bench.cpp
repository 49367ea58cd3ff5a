// Costs of whole checks over generated flow-rule databases of 10 to 10000
// rules: a chain check over the rule-record form built in memory, and a check
// against the compiled form mapped from a file, each beside its floor (the
// bare expression runs, the bare scan) over the same expressions and flow.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "builder/flow_rules_gen.h"
#include "builder/pd_translate.h"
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
#include "rules/walk_index.h"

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

// A generated call made current: its parameters and script.
void set_call(const qb::generated_call &c)
{
    qorv_free_func_params_new();
    for (const std::string &p : c.params)
        qorv_add_func_param_new(p.c_str(), p.size());
    qorv_set_cur_php_fname(c.script.c_str(), nullptr, 1);
}

// Flow length (codes) of the miss calls: the middle of the generated range.
constexpr size_t k_miss_codes = 110;

// A generated database of `n` rules built in memory and published as a load
// does.
class published_db {
public:
    explicit published_db(size_t n) : region_(qb::build_rules_database(qb::generate_flow_rules(n)))
    {
        install_root();
        qorv_loaded_root.global_data = region_.database_root();
        qorv_loaded_root_cache_members();
    }
    ~published_db()
    {
        qorv_free_func_params_new();
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
        qorv_free_rules_whitelist(&region_.database_root()->rules_whitelist);
        qorv_loaded_root_clear();
    }

private:
    qb::built_region region_;
};

void run_chain(benchmark::State &state, const qb::generated_call &call, bool want_hit)
{
    published_db db(static_cast<size_t>(state.range(0)));
    set_call(call);
    std::string flow = call.flow;
    qorv_check_result res;
    qorv_check_chain(nullptr, &res, 0, call.func.c_str(), flow.data(), flow.size(), 0, 0);
    if ((res.result != 0) != want_hit) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    for (auto _ : state) {
        flow = call.flow;
        qorv_check_chain(nullptr, &res, 0, call.func.c_str(), flow.data(), flow.size(), 0, 0);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of a walk: pcre_exec of the same anchored expressions, with
// their study data, over the same flow, with nothing else around it.
void BM_bare_pcre_loop(benchmark::State &state)
{
    struct compiled {
        pcre *re;
        pcre_extra *extra;
    };
    std::vector<compiled> res;
    for (const qb::regex &r :
         qb::flow_expressions(qb::generate_flow_rules(static_cast<size_t>(state.range(0))))) {
        const char *err = nullptr;
        int at = 0;
        if (pcre *re = pcre_compile(r.source.c_str(), r.options, &err, &at, nullptr))
            res.push_back({re, r.study ? pcre_study(re, 0, &err) : nullptr});
    }
    const std::string flow = qb::generated_miss_call(k_miss_codes).flow;
    int ov[30];
    for (auto _ : state)
        for (const compiled &c : res)
            benchmark::DoNotOptimize(pcre_exec(c.re, c.extra, flow.data(),
                                               static_cast<int>(flow.size()), 0,
                                               PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30));
    for (const compiled &c : res) {
        pcre_free_study(c.extra);
        pcre_free(c.re);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_pcre_loop)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Every rule is tried and none matches: the whole walk.
void BM_check_chain_miss(benchmark::State &state)
{
    run_chain(state, qb::generated_miss_call(k_miss_codes), false);
}
BENCHMARK(BM_check_chain_miss)->Arg(10)->Arg(100)->Arg(300)->Arg(1000)->Arg(10000);

// The same miss with every flow pattern run: the walk without its skip of
// patterns whose needs the flow does not meet.
void BM_check_chain_miss_full(benchmark::State &state)
{
    qorv::set_walk_skips(false);
    run_chain(state, qb::generated_miss_call(k_miss_codes), false);
    qorv::set_walk_skips(true);
}
BENCHMARK(BM_check_chain_miss_full)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// A call that the last rule matches (an earlier one may match it first).
void BM_check_chain_hit_last(benchmark::State &state)
{
    run_chain(state, qb::generated_hit_call(static_cast<size_t>(state.range(0)) - 1), true);
}
BENCHMARK(BM_check_chain_hit_last)->Arg(100)->Arg(300)->Arg(1000);

// The compiled form of the generated database of `n` rules, translated once
// per size and shared by the benchmarks of that size.
const qb::pd_database &compiled_db(size_t n)
{
    static std::map<size_t, qb::pd_database> cache;
    auto it = cache.find(n);
    if (it == cache.end())
        it = cache
                 .emplace(
                     n,
                     qb::translate_to_pd(qb::generate_flow_rules(n), qb::generated_pd_options()).db)
                 .first;
    return it->second;
}

// The file of compiled_db(n), written once per size (writing compiles its
// scanning images, which takes most of a minute at 10000 rules, and a
// benchmark function runs several times while its iteration count is found).
const std::string &compiled_file(size_t n)
{
    static std::map<size_t, std::string> files;
    auto it = files.find(n);
    if (it == files.end()) {
        std::string path = install_root();
        path.append("/generated-").append(std::to_string(n)).append(".rules.v2");
        qb::write_pd_database(compiled_db(n), path);
        it = files.emplace(n, path).first;
    }
    return it->second;
}

std::map<std::string, const qorv_pd_func *> pd_entries;

void BM_pd_database_check(benchmark::State &state)
{
    if (install_root().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const auto n = static_cast<size_t>(state.range(0));
    static const std::string missing = install_root() + "/missing.rules.v2";
    qorv_pd_set_v2_database_paths(compiled_file(n).c_str(), missing.c_str());
    if (qorv_pd_database_init() != 1 || qorv_pd_database_scratch() == nullptr) {
        state.SkipWithError("database not mapped");
        return;
    }
    pd_entries.clear();
    qorv_pd_database_func_foreach(
        [](const char *name, const char *, int, int, const qorv_pd_func *e) {
            if (name != nullptr && e != nullptr)
                pd_entries.emplace(name, e);
        });
    const bool hit = state.range(1) == 0;
    const qb::generated_call call =
        hit ? qb::generated_hit_call(n - 1) : qb::generated_miss_call(k_miss_codes);
    const auto entry = pd_entries.find(call.func);
    if (entry == pd_entries.end()) {
        state.SkipWithError("no entry for the call's function");
        qorv_pd_database_deinit();
        return;
    }
    set_call(call);
    qorv_check_result res;
    qorv_pd_database_check(&res, entry->second, call.flow.data(), call.flow.size(), 0, 0, 0);
    if ((res.result != 0) != hit) {
        state.SkipWithError("unexpected verdict");
        qorv_pd_database_deinit();
        return;
    }
    for (auto _ : state) {
        qorv_pd_database_check(&res, entry->second, call.flow.data(), call.flow.size(), 0, 0, 0);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations());
    qorv_free_func_params_new();
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_pd_database_deinit();
}
// Arguments: rules in the generated database; a call that the last rule
// matches (0) or the miss call of eval (1).
BENCHMARK(BM_pd_database_check)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kNanosecond);

// Open of the compiled form of `state.range(0)` generated rules, as a
// process opens it: map, check, index, scratch; then closed again.
void BM_pd_database_open(benchmark::State &state)
{
    if (install_root().empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    static const std::string missing = install_root() + "/missing.rules.v2";
    qorv_pd_set_v2_database_paths(compiled_file(static_cast<size_t>(state.range(0))).c_str(),
                                  missing.c_str());
    for (auto _ : state) {
        if (qorv_pd_database_init() != 1) {
            state.SkipWithError("database not mapped");
            break;
        }
        qorv_pd_database_deinit();
    }
}
BENCHMARK(BM_pd_database_open)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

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

// A scanning database and its scratch, compiled once per size and kept for
// the process (a benchmark function runs several times).
struct bare_scan {
    hs_database_t *db = nullptr;
    hs_scratch_t *scratch = nullptr;
};

const bare_scan *bare_scan_of(size_t n)
{
    static std::map<size_t, bare_scan> cache;
    if (auto it = cache.find(n); it != cache.end())
        return it->second.db != nullptr ? &it->second : nullptr;
    bare_scan &b = cache[n];
    const qb::pd_database &db = compiled_db(n);
    const qb::pd_scan_db *scan = nullptr;
    for (const qb::pd_func &f : db.funcs)
        if (f.name == "eval" && f.flow_db)
            scan = &db.scan_dbs[*f.flow_db];
    if (scan == nullptr)
        return nullptr;
    std::vector<const char *> exprs;
    std::vector<unsigned int> flags, ids;
    for (const qb::pd_pattern &p : scan->patterns) {
        exprs.push_back(p.expression.c_str());
        flags.push_back(p.flags);
        ids.push_back(p.id);
    }
    hs_platform_info_t generic{};
    generic.tune = HS_TUNE_FAMILY_GENERIC;
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK, &generic, &b.db,
                         &err) != HS_SUCCESS ||
        hs_alloc_scratch(b.db, &b.scratch) != HS_SUCCESS) {
        hs_free_compile_error(err);
        hs_free_database(b.db);
        b = bare_scan{};
        return nullptr;
    }
    return &b;
}

// The floor of a compiled check's miss: one hs_scan of the eval entry's flow
// patterns (compiled for the same generic platform as the writer's) over the
// same flow.
void BM_bare_hs_scan(benchmark::State &state)
{
    const bare_scan *b = bare_scan_of(static_cast<size_t>(state.range(0)));
    if (b == nullptr) {
        state.SkipWithError("no flow patterns for eval, or their compile failed");
        return;
    }
    const std::string flow = qb::generated_miss_call(k_miss_codes).flow;
    auto none = [](unsigned, unsigned long long, unsigned long long, unsigned, void *) {
        return 0;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(hs_scan(b->db, flow.data(), static_cast<unsigned>(flow.size()),
                                         0, b->scratch, none, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_hs_scan)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

} // namespace
