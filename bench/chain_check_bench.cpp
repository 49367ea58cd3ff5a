// Chain checks against a rule-record database built in memory: a walk of
// many rules that fail their flow test, rules that reach the parameter and
// false-positive tests, and the request-start check; the walk also over a
// database whose records lie at odd addresses.
#include "builder/rules_writer.h"
#include "qorv/check.h"
#include "qorv/counters.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/rules_layout.h"

#include <benchmark/benchmark.h>

#include <pcre.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qorv::builder;

rule chain_rule(uint64_t id, const std::string &re)
{
    rule r;
    r.id = id;
    r.level = 10;
    r.flow.re = regex{re, 0, true};
    return r;
}

// Publishes a database of `n` rules whose flows never match the benchmark's
// flow, then a rule that reaches the parameter and false-positive tests and
// is rejected, then the one that matches; its records placed as `where` says.
const built_region &publish(int n, placement where = placement::aligned)
{
    struct entry {
        int n;
        placement where;
        built_region region;
    };
    static std::vector<entry> built;
    for (auto &b : built)
        if (b.n == n && b.where == where) {
            qorv_loaded_root.global_data = b.region.database_root();
            qorv_loaded_root_cache_members();
            return b.region;
        }
    database db;
    for (int i = 0; i < n; ++i)
        db.rules.push_back(chain_rule(1000 + i, "q\\|w" + std::to_string(i)));
    rule busy = chain_rule(50, "e\\|v");
    busy.param_match = text_matcher::expression("base64|eval");
    busy.param_suffix = ".php";
    busy.mark_mode = 2;
    rule fp;
    fp.flow.text = "x";
    fp.flow.re = regex{"E\\|v", 0, true};
    busy.fps.items = {{"index.php", {fp}}};
    db.rules.push_back(busy);
    db.rules.push_back(chain_rule(51, "[eE]\\|v\\|"));
    group g;
    g.name = "all";
    g.is_group = 1;
    for (size_t i = 0; i < db.rules.size(); ++i)
        g.rules.push_back(i);
    db.groups.push_back(g);
    built.push_back({n, where, build_rules_database(db, where)});
    return publish(n, where);
}

void setup_request()
{
    qorv_set_cur_php_fname("/srv/site/index.php", nullptr, 1);
    qorv_free_func_params_new();
    const std::string p0 = "eval_me.php", p1 = "other";
    qorv_add_func_param_new(p0.c_str(), p0.size());
    qorv_add_func_param_new(p1.c_str(), p1.size());
}

void chain_check(benchmark::State &state, placement where)
{
    publish(static_cast<int>(state.range(0)), where);
    setup_request();
    char flow[] = "e|v|b|";
    qorv_check_result first;
    qorv_check_chain(nullptr, &first, 0, "system", flow, sizeof flow - 1, 0, 0);
    if (first.chain_id != 51)
        state.SkipWithError("the last rule did not decide");
    for (auto _ : state) {
        flow[0] = 'e';
        qorv_check_result res;
        qorv_check_chain(nullptr, &res, 0, "system", flow, sizeof flow - 1, 0, 0);
        benchmark::DoNotOptimize(res);
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 2));
}

void BM_chain_check(benchmark::State &state)
{
    chain_check(state, placement::aligned);
}
BENCHMARK(BM_chain_check)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The same walk with rule timing on: two clock reads per tried rule.
void BM_chain_check_timed(benchmark::State &state)
{
    qorv_counter_saver_set_active(1, 1);
    chain_check(state, placement::aligned);
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_chain_check_timed)->Arg(1000);

// The floor of BM_chain_check: pcre_exec of the database's own flow
// expressions, with their stored study blocks and the options and output
// vector a walk runs them with, over the same flow, and nothing else.
void BM_chain_check_floor(benchmark::State &state)
{
    const built_region &region = publish(static_cast<int>(state.range(0)));
    std::vector<std::pair<const pcre *, const pcre_extra *>> runs;
    for (const qorv_rule *r = region.database_root()->all_rules; r != nullptr; r = r->next)
        if (r->flow_kind == QORV_FLOW_PATTERN && r->flow.re_size > 0)
            runs.emplace_back(r->flow.re, r->flow.re_extra);
    const char flow[] = "e|v|b|";
    int vector[30];
    for (auto _ : state)
        for (const auto &[re, extra] : runs)
            benchmark::DoNotOptimize(pcre_exec(re, extra, flow, sizeof flow - 1, 0,
                                               PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED, vector, 30));
    state.SetItemsProcessed(state.iterations() * (state.range(0) + 2));
}
BENCHMARK(BM_chain_check_floor)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// The same walk with every record at an odd address.
void BM_chain_check_unaligned(benchmark::State &state)
{
    chain_check(state, placement::unaligned);
}
BENCHMARK(BM_chain_check_unaligned)->Arg(100)->Arg(1000);

void BM_chain_check_rinit(benchmark::State &state)
{
    publish(static_cast<int>(state.range(0)));
    setup_request();
    for (auto _ : state) {
        qorv_check_result res;
        qorv_check_chain_rinit(&res, 0, 0, 0, "/srv/site/index.php");
        benchmark::DoNotOptimize(res);
    }
}
BENCHMARK(BM_chain_check_rinit)->Arg(100);

} // namespace
