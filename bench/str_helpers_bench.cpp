// Costs of the string helpers that run on parameter values during checks.
#include "qorv/str_helpers.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A page inside the range already found mapped: answered without a system call.
void valid_ptr_cached(benchmark::State &state)
{
    std::vector<char> block(1 << 16);
    qorv_is_valid_ptr(reinterpret_cast<uint64_t>(block.data()));
    qorv_is_valid_ptr(reinterpret_cast<uint64_t>(block.data() + block.size() - 1));
    uint64_t addr = reinterpret_cast<uint64_t>(block.data() + block.size() / 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_is_valid_ptr(addr));
}
BENCHMARK(valid_ptr_cached);

// An address above the user address space: one mincore per call.
void valid_ptr_unmapped(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_is_valid_ptr(0xffff800000001000ull));
}
BENCHMARK(valid_ptr_unmapped);

void extract_domain(benchmark::State &state)
{
    const char *url = "https://www.example.com:8443/path/to/resource?query=1";
    char dst[256];
    for (auto _ : state) {
        std::memset(dst, 0, sizeof dst);
        qorv_extract_domain_name(url, dst);
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(extract_domain);

// A 4 KiB statement without markers: every marker is searched at every position.
void has_marker_clean(benchmark::State &state)
{
    std::string text(4096, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_sql_has_marker(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(has_marker_clean);

} // namespace
