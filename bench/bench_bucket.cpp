// Main-pass stage: records per second through bucket_inputs (reading, parallel encoding, core
// choice, bucket appends and the dump of the one temporary set) for several worker counts, on
// 100-base reads sampled from a random 5 Mb genome with 1% substitutions, so that cores repeat as
// in real sequencing. The reads file and the sets live in a scratch directory under /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bucket/bucket.h"
#include "core/core.h"
#include "encode/encode.h"

namespace {

constexpr int READ_LENGTH = 100;
constexpr int READS = 400000;

struct PassInput {
    CoreNode* root;
    std::string dir;
    std::string reads_path;
    QualityProfile profiles[2];
};

// The initialiser of the static runs on the first call only, so every worker count measures the
// same reads and automaton, and their making stays outside the timed loop. The object is never
// deleted; main frees the automaton and removes the directory.
PassInput* pass_input() {
    static PassInput* input = [] {
        auto* made = new PassInput;
        char pattern[] = "/tmp/dorvik_bench_bucket_XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and
        // is copied to dir only afterwards.
        if (mkdtemp(pattern) == nullptr) std::abort();
        made->dir = pattern;
        made->reads_path = made->dir + "/reads.fq";
        std::mt19937_64 random(20240601);
        std::string genome(5000000, 'A');
        for (char& base : genome) base = "ACGT"[random() & 3];
        std::ofstream out(made->reads_path);
        std::string read, quality(READ_LENGTH, 'G');
        for (int n = 0; n < READS; n++) {
            // The start is at most 4,999,899, so a full read of 100 bases always fits in the
            // genome.
            const size_t start = random() % (genome.size() - READ_LENGTH);
            read.assign(genome, start, READ_LENGTH);
            if (random() % 2 == 0) read[random() % READ_LENGTH] = "ACGT"[random() & 3];
            // '#' is 35: the first 90 values fall in 63 to 70 ('?' to 'F'), the last ten in 35 to
            // 54 ('#' to '6'), like a read whose quality drops at its end.
            for (int i = 0; i < READ_LENGTH; i++)
                quality[i] =
                    static_cast<char>('#' + (i < 90 ? 35 - (random() % 8) : random() % 20));
            out << "@sim." << n << ' ' << start << '\n' << read << "\n+\n" << quality << '\n';
        }
        for (QualityProfile& profile : made->profiles) {
            profile.offset = 33;
            for (int i = 0; i < 128; i++) profile.table[i] = i;
        }
        made->root = core_automaton_build();
        return made;
    }();
    return input;
}

void BM_MainPass(benchmark::State& state) {
    PassInput* input = pass_input();
    settings.threads = static_cast<int32_t>(state.range(0));
    settings.keep_names = true;
    settings.bucket_set_size = uint64_t{4} << 30;
    settings.buffer_size = 16 << 20;
    std::snprintf(settings.temp_dir, TEXT_SIZE, "%s", input->dir.c_str());
    input->profiles[0].read_length = READ_LENGTH;
    for (auto _ : state) {
        bucket_setup();
        char* path = input->reads_path.data();
        benchmark::DoNotOptimize(bucket_inputs(&path, 1, input->root, input->profiles));
        bucket_teardown();
        for (int k = 0; k < 4; k++) {
            char set_path[TEXT_SIZE];
            temp_set_path(set_path, 0, k);
            std::remove(set_path);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * READS);
}
BENCHMARK(BM_MainPass)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(14)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter skipped the benchmark, this call makes the input just to release it.
    PassInput* input = pass_input();
    core_automaton_free(input->root);
    std::filesystem::remove_all(input->dir);
    return 0;
}
