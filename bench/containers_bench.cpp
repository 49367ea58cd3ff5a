// Costs of the container lookups on the check path and of the flow queue.
#include "qorv/queue_buffer.h"
#include "qorv/rev_ordered_set.h"
#include "qorv/string_map.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds keys as prefix plus i * 7919, so "fn_" gives fn_0, fn_7919, fn_15838 and so on, all
// distinct. The product is an int: at the largest size used here, 65536, it peaks at 518971665,
// but counts above about 271000 would overflow.
std::vector<std::string> names(int n, const char *prefix)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back(prefix + std::to_string(i * 7919));
    return v;
}

void BM_map_get(benchmark::State &state)
{
    map_ptr_t m{};
    auto keys = names(static_cast<int>(state.range(0)), "fn_");
    for (const auto &k : keys) {
        // The stored value is a null pointer for each key, as only finding the key matters here.
        m.staged = nullptr;
        map_set_(&m.table, k.c_str(), &m.staged, sizeof m.staged);
    }
    // No key starts with "nh_", so each of these 64 names misses at any map size.
    auto misses = names(64, "nh_");
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map_get_(&m.table, keys[i % keys.size()].c_str()));
        benchmark::DoNotOptimize(map_get_(&m.table, misses[i % misses.size()].c_str()));
        ++i;
    }
    // One hit and one miss run per iteration, so the reported rate is per lookup.
    state.SetItemsProcessed(2 * state.iterations());
    map_deinit_(&m.table);
}
BENCHMARK(BM_map_get)->Arg(16)->Arg(1024)->Arg(65536);

void BM_find_partial(benchmark::State &state)
{
    qorv_rev_ordered_set s;
    auto n = static_cast<uint32_t>(state.range(0));
    qorv_initialize_rev_ordered_set(&s, n, nullptr);
    for (const auto &m : names(static_cast<int>(n), "/config_"))
        qorv_rev_ordered_set_insert(&s, (m + ".php").c_str(), static_cast<uint32_t>(m.size() + 4));
    // Ends in "/config_7919.php", the entry made for i = 1, so it is present at each size used.
    // The miss path shares ".php" with the entries but has a letter where they have a digit, the
    // fifth character from the end.
    const std::string hit = "/var/www/site/config_7919.php";
    const std::string miss = "/var/www/site/wp-content/uploads/2024/image_file.php";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            qorv_rev_ordered_find_partial(&s, hit.data(), static_cast<uint32_t>(hit.size())));
        benchmark::DoNotOptimize(
            qorv_rev_ordered_find_partial(&s, miss.data(), static_cast<uint32_t>(miss.size())));
    }
    state.SetItemsProcessed(2 * state.iterations());
    qorv_deallocated_rev_ordered_set(&s);
}
BENCHMARK(BM_find_partial)->Arg(16)->Arg(1024)->Arg(65536);

void BM_queue_add(benchmark::State &state)
{
    qorv_queue_buffer_init(0);
    int i = 0;
    for (auto _ : state) {
        qorv_queue_buffer_add('a' + (i++ % 26));
        // Reading the string after each add puts the cost of producing it in the timing.
        benchmark::DoNotOptimize(qorv_queue_buffer_string());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_queue_add);

// The padding-proof add on a full flow (its worst case: every add removes a
// code): padding of one code (Arg 1) or 26 in turn.
void BM_queue_add_keep_ends(benchmark::State &state)
{
    const int kinds = static_cast<int>(state.range(0));
    qorv_queue_buffer_init(0);
    // These adds run before the timing, so that the loop doesn't average in cheaper adds to a
    // short flow. With 26 kinds the last one adds 'b' (599 % 26 = 1), and the timed loop starts
    // again at 'a'.
    for (int i = 0; i < 600; ++i)
        qorv_queue_buffer_add_keep_ends('a' + (i % kinds));
    int i = 0;
    for (auto _ : state) {
        qorv_queue_buffer_add_keep_ends('a' + (i++ % kinds));
        benchmark::DoNotOptimize(qorv_queue_buffer_string());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_queue_add_keep_ends)->Arg(1)->Arg(26);

} // namespace
