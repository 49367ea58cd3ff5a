// Checks against the compiled pattern database: one call with a flow scan,
// parameter scans and a confirmation, and a call that nothing matches.
#include "builder/pd_writer.h"
#include "qorv/check.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "shared-storage/in_place.h"
#include "util/install_layout.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace qorv::builder;

// Writes a database with one watched function into a temporary installation
// directory and maps it; the directory is removed at exit.
const qorv_pd_func *setup()
{
    static const qorv_pd_func *entry = [] {
        char tmpl[] = "/tmp/qorv-pd-bench-XXXXXX";
        std::string root = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/" + qorv::layout::versioned_dir);
        qorv_set_install_dir(root.c_str());
        pd_database db;
        db.cond_words = 2;
        db.first_confirm_id = 100;
        db.init_cond = {0x2, 0};
        db.scan_dbs = {{{{"e\\|v\\|", 40, 0}, {"x\\|", 41, 0}, {"b\\|e\\|", 100, 0}}},
                       {{{"base64_decode", 42, 0}, {"\\.\\./", 43, 0}, {"/etc/passwd", 44, 0}}}};
        db.confirms = {{100, 70, "b\\|e\\|(?:v\\|)+", false, 0, 0}};
        pd_func f;
        f.name = "system";
        f.code = 'e';
        f.flags = QORV_PD_F_FLOW | QORV_PD_F_PARAMS;
        f.flow_db = 0;
        f.params_db = 1;
        for (int i = 0; i < 20; ++i)
            f.rules.push_back(
                {1000 + i, 0, 0, pd_group{0, 1}, std::nullopt, {uint64_t{1} << (45 + i % 10), 0}});
        f.rules.push_back({2000,
                           0,
                           0,
                           pd_group{0, 1},
                           std::nullopt,
                           {(uint64_t{1} << 40) | (uint64_t{1} << 44), 0}});
        db.funcs = {f};
        db.listed_funcs = {0};
        write_pd_database(db, root + "/" + qorv::layout::compiled_file);
        if (qorv_pd_database_init() != 1)
            std::abort();
        static std::string keep = root;
        std::atexit([] { std::filesystem::remove_all(keep); });
        const auto off = qorv::in_place::load<uint64_t>(qorv_pd_database_map(),
                                                        offsetof(qorv_pd_header, func_offs));
        return reinterpret_cast<const qorv_pd_func *>(qorv_pd_database_map() + off);
    }();
    return entry;
}

void set_params(const char *a, const char *b)
{
    qorv_free_func_params_new();
    qorv_add_func_param_new(a, std::strlen(a));
    qorv_add_func_param_new(b, std::strlen(b));
}

// Times the check of the watched function on `flow` with the parameters a
// and b; returns the verdict of the last iteration.
qorv_check_result time_check(benchmark::State &state, const char *a, const char *b,
                             std::string flow)
{
    const qorv_pd_func *entry = setup();
    set_params(a, b);
    qorv_check_result res{};
    for (auto _ : state) {
        qorv_pd_database_check(&res, entry, flow.data(), flow.size(), 0, 0, 0);
        benchmark::DoNotOptimize(res);
    }
    return res;
}

void BM_PdCheckHit(benchmark::State &state)
{
    if (time_check(state, "cat /etc/passwd", "2>&1", "e|v|v|x|e|b|").chain_id != 2000)
        state.SkipWithError("expected rule 2000");
}
BENCHMARK(BM_PdCheckHit);

void BM_PdCheckMiss(benchmark::State &state)
{
    time_check(state, "ls -l /var/www/html/uploads", "quiet", "a|b|c|d|e|f|g|h|");
}
BENCHMARK(BM_PdCheckMiss);

} // namespace
