// Request-context operations on the check path: whitelist test, parameter
// slots, the parameter check and setting an unchanged current script.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <pcre.h>

#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/rules_layout.h"
#include "qorv/whitelist.h"

namespace {

// A full API 3 entry (32 ids, descending) for the current script and a global one.
void BM_WhitelistTestApi3(benchmark::State &state)
{
    // Static because globals point at them during the run. The entry descends from 200000 to
    // 200000 - 31 * 1000 = 169000, so the hit argument is its last id, while 5 lies below them
    // all.
    static uint32_t entry[32], global[32];
    for (uint32_t i = 0; i < 32; ++i)
        entry[i] = 200000 - 1000 * i;
    // The other 31 slots stay zero, so the miss id 5 isn't here either.
    global[0] = 7;
    qorv_rules_wl.api_ver = 3;
    qorv_cur_php_file.wl_entry = entry;
    qorv_rules_wl.global_entry = global;
    uint32_t id = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_is_file_white_listed(id));
    // Both pointers are cleared so that later benchmarks don't test against these lists.
    qorv_cur_php_file.wl_entry = nullptr;
    qorv_rules_wl.global_entry = nullptr;
}
BENCHMARK(BM_WhitelistTestApi3)->Arg(169000)->Arg(5); // hit in the entry, miss everywhere

void BM_AddTenParams(benchmark::State &state)
{
    std::string value(static_cast<size_t>(state.range(0)), 'v');
    for (auto _ : state) {
        // Emptying the slots first makes each iteration add the same ten parameters from a clean
        // start; the release is timed along with the adds.
        qorv_free_func_params_new();
        for (int i = 0; i < 10; ++i)
            benchmark::DoNotOptimize(qorv_add_func_param_new(value.c_str(), value.size()));
    }
}
BENCHMARK(BM_AddTenParams)->Arg(16)->Arg(1024)->Arg(4000);

void BM_ParamCheckMiss(benchmark::State &state)
{
    static qorv_global_data root{};
    static qorv_param_pattern patterns[4]{};
    const char *res[] = {"php://input", "data:[^,]*;base64", "\\s*<\\?php", "expect://"};
    for (int i = 0; i < 4; ++i) {
        const char *err;
        int off;
        patterns[i].re = pcre_compile(res[i], 0, &err, &off, nullptr);
        patterns[i].re_size = 1;
        // Chains the four patterns in array order, with null after the last.
        patterns[i].next = i < 3 ? &patterns[i + 1] : nullptr;
    }
    root.param_patterns = &patterns[0];
    qorv_loaded_root.global_data = &root;
    qorv_loaded_root_cache_members();
    qorv_free_func_params_new();
    // None of these values matches any of the four expressions, so the check finds nothing.
    const char *params[] = {"/var/www/html/uploads/image.png", "rb", "some ordinary text value"};
    for (const char *p : params)
        qorv_add_func_param_new(p, std::strlen(p));
    for (auto _ : state) {
        // Set afresh each time because the check gets its address and may change it.
        char code = 'f';
        qorv_param_check(&code, nullptr, 6);
        benchmark::DoNotOptimize(code);
    }
    // The root is withdrawn before the expressions are freed, so the published data never leads to
    // a freed pattern.
    qorv_loaded_root_clear();
    for (auto &p : patterns)
        pcre_free(p.re);
}
BENCHMARK(BM_ParamCheckMiss);

void BM_SetUnchangedScript(benchmark::State &state)
{
    map_ptr_t map{};
    const char *name = "/var/www/html/wp-content/plugins/some-plugin/includes/class-loader.php";
    // Makes the script current outside the timing; the loop then passes the same name and map with
    // a last argument of 0.
    qorv_set_cur_php_fname(name, &map, 1);
    for (auto _ : state)
        qorv_set_cur_php_fname(name, &map, 0);
    // Resets the current script while the local map still exists.
    qorv_set_cur_php_fname(nullptr, nullptr, 0);
}
BENCHMARK(BM_SetUnchangedScript);

} // namespace
