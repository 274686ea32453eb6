// Record encoding stages on Illumina-like records (150 bases, a few N's, quality runs of real
// shape): the record check and the full record encoder, one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/settings.h"
#include "encode/encode.h"

namespace {

constexpr int READ_LENGTH = 150;
constexpr int RECORD_COUNT = 1024;

std::vector<RecordLines> make_records() {
    std::vector<RecordLines> records(RECORD_COUNT);
    std::mt19937 rng(42);
    const char bases[] = "ACGT";
    // Binned qualities of current instruments: mostly 'F', some ':' and ',', rare '#'.
    const char qualities[] = "FFFFFFFFFFFF:::,#";
    for (int r = 0; r < RECORD_COUNT; r++) {
        for (int end = 0; end < 2; end++) {
            char(*line)[TEXT_SIZE] = records[r].line[end];
            std::snprintf(
                line[LINE_NAME], TEXT_SIZE, "@A00123:8:H5KJ7DSXX:2:1101:%d:%d %d:N:0:ACGT",
                static_cast<int>(rng() % 30000), static_cast<int>(rng() % 30000), end + 1);
            for (int i = 0; i < READ_LENGTH; i++) {
                line[LINE_BASES][i] = rng() % 200 == 0 ? 'N' : bases[rng() % 4];
                line[LINE_QUALITY][i] = qualities[rng() % (sizeof qualities - 1)];
            }
            line[LINE_BASES][READ_LENGTH] = '\0';
            line[LINE_QUALITY][READ_LENGTH] = '\0';
        }
    }
    return records;
}

void identity_profiles(QualityProfile profiles[2]) {
    for (int end = 0; end < 2; end++) {
        profiles[end].offset = 33;
        for (int i = 0; i < 128; i++) profiles[end].table[i] = i;
    }
}

void BM_check_record_end(benchmark::State& state) {
    const std::vector<RecordLines> records = make_records();
    size_t r = 0;
    for (auto _ : state) {
        const RecordLines& record = records[r++ % RECORD_COUNT];
        benchmark::DoNotOptimize(check_record_end(record.line[0][LINE_NAME],
                                                  record.line[0][LINE_BASES],
                                                  record.line[0][LINE_QUALITY], READ_LENGTH));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * READ_LENGTH);
}
BENCHMARK(BM_check_record_end);

void BM_encode_record_paired(benchmark::State& state) {
    settings.paired = true;
    // The encoder maps quality lines in place; with the identity table that mapping leaves the
    // lines as they were (an N's quality becomes 32, which maps to 32), so records can be reused.
    std::vector<RecordLines> records = make_records();
    QualityProfile profiles[2];
    identity_profiles(profiles);
    static uint8_t buffer[RECORD_BUFFER_SIZE];
    EncodedRecord encoded{buffer, 0, 0};
    size_t r = 0;
    for (auto _ : state) {
        encode_record(&records[r++ % RECORD_COUNT], profiles, &encoded);
        benchmark::DoNotOptimize(encoded.size);
    }
    // Bytes of FASTQ text the two ends stand for: name, bases and qualities.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * (2 * READ_LENGTH + 40));
    settings.paired = false;
}
BENCHMARK(BM_encode_record_paired);

}  // namespace

BENCHMARK_MAIN();
