// Costs of the path resolution on the check path: lexical normalisation and
// joining a relative name onto the script's directory.
#include <benchmark/benchmark.h>

#include <string>

#include "qorv/paths.h"

namespace {

void BM_resolve_path(benchmark::State &state)
{
    static const char *const inputs[] = {
        "/var/www/html/index.php",
        "/var/www//html/./wp-content/../wp-includes/./load.php",
    };
    std::string deep;
    while (deep.size() < 3000)
        deep += "/dir/./sub/../x";
    const std::string path = state.range(0) < 2 ? inputs[state.range(0)] : deep;
    char out[QORV_PATH_SIZE];
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_resolve_path(path.c_str(), out));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}
// Arguments: clean path, path with dot components, 3000-byte path.
BENCHMARK(BM_resolve_path)->Arg(0)->Arg(1)->Arg(2);

void BM_realpath_local(benchmark::State &state)
{
    const char *base = "/var/www/html/wp-content/plugins/form";
    const char *rel = state.range(0) == 0 ? "includes/upload.php" : "../../../wp-config.php";
    char out[QORV_PATH_SIZE];
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_realpath_local(rel, base, out, sizeof out));
    state.SetItemsProcessed(state.iterations());
}
// Arguments: relative name below the base, name climbing out of it.
BENCHMARK(BM_realpath_local)->Arg(0)->Arg(1);

} // namespace
