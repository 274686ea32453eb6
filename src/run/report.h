// The report lines shared by the compression run and the decompressor: durations and the
// statistics block of a compression run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encode/encode.h"
#include "encode/exact.h"

// "%02d:%02d:%02d" of a whole number of seconds; the hours are not limited to two digits.
void format_duration(char* out, size_t size, int64_t seconds);

// What the statistics block of a compression run reports.
struct RunFigures {
    int64_t total_reads;
    int32_t read_length[2];
    bool paired;
    int32_t unbucketed_reads;
    int32_t lossy_percentage;
    int64_t elapsed_seconds;      // since process start
    int64_t compression_seconds;  // since the end of the merge
    int64_t input_bytes;
    int64_t output_bytes;
    // Set when an input was compressed (gzip, bzip2, xz, zstd): the size of its data is then
    // reported on lines of its own after the others.
    bool input_compressed = false;
    int64_t input_data_bytes = 0;
};

// Writes the statistics block ("Statistics:" and its indented lines) to `out`. A run without
// reads reports a bucketed percentage of 0.00, a run without output bytes a factor of 0.00.
// With compressed input two more lines give the uncompressed size and the factor against it.
void write_statistics(FILE* out, const RunFigures& figures);

// The last lines of an exact run's statistics block: the digests of the input texts.
void write_exact_digests(FILE* out, const ExactDigests& digests, bool interleaved);

// What a run without -x changed or did not keep.
struct RunLosses {
    bool keep_names = true;        // false with -n
    bool paired = false;           // two ends: only the first end's names are stored
    int32_t lossy_percentage = 0;  // -p
    int64_t quality_values = 0;    // every quality value of the run, both ends
    RecordChanges changes;
};

// The last lines of the statistics of a run without -x: with -p above 0 how many quality values
// the lossy table changed, then one line naming what the run did not keep and that -x keeps it.
void write_losses(FILE* out, const RunLosses& losses);
