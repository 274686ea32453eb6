// Core automaton stages: the build and teardown of the automaton from the built-in table, and
// the core choice on random 100-base reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

void BM_CoreAutomatonBuildFree(benchmark::State& state) {
    for (auto _ : state) {
        CoreNode* root = core_automaton_build();
        benchmark::DoNotOptimize(root);
        core_automaton_free(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(core_table_size()));
    state.counters["nodes"] = core_node_count;
}
BENCHMARK(BM_CoreAutomatonBuildFree)->Unit(benchmark::kMillisecond)->Iterations(3);

// Random reads of 100 bases (uniform A, C, G, T), each ended by NUL, with hits counted as the
// main pass counts them, so that the choice rule sees growing counts as in a real run.
void BM_CoreFind(benchmark::State& state) {
    constexpr int READ_LENGTH = 100;
    constexpr int READS = 1 << 16;
    std::mt19937_64 random(42);
    std::vector<std::string> reads(READS);
    for (std::string& read : reads) {
        read.resize(READ_LENGTH);
        for (char& base : read) base = "ACGT"[random() & 3];
    }
    CoreNode* root = core_automaton_build();
    size_t next = 0;
    for (auto _ : state) {
        CoreNode* node = core_find(reads[next].c_str(), root);
        core_hits(root, node).fetch_add(1, std::memory_order_relaxed);
        next = next + 1 == reads.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * READ_LENGTH);
    state.counters["bases/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * READ_LENGTH, benchmark::Counter::kIsRate);
    core_automaton_free(root);
}
BENCHMARK(BM_CoreFind);

}  // namespace

BENCHMARK_MAIN();
