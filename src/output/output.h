// Output file writer (the merged set cut into parts of bases, qualities and names files) and the
// decompressor that turns one part back into FASTQ.
#pragma once

#include <cstdint>

// Writes all parts and ends from merged set `set_number`, removes the set, and returns the total
// on-disk size of the files written. max_reads must be positive, unless the run has no records,
// in which case one empty part per end is written.
int64_t write_output_parts(int32_t set_number, const char* prefix, int64_t max_reads,
                           int64_t quality_offset);

// A whole decompression run of the part that `path` belongs to.
void decompress_run(const char* path, const char* prefix);

// Writes `letter` into the character right after the first ".dorvik" of path; no marker, no change.
void set_kind_letter(char* path, char letter);
