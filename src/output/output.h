// Output file writer (the merged set cut into parts of bases, qualities and names files) and the
// decompressor that turns one part back into FASTQ.
#pragma once

#include <cstdint>

#include "output/run_description.h"

// Writes all parts and ends from merged set `set_number`, removes the set, and returns the total
// on-disk size of the files written. The files get their final names only once all are
// complete (output_commit_all). max_reads must be positive, unless the run has no records,
// in which case one empty part per end is written. Every part and end, with its files' names,
// sizes and checksums, is listed in description->parts when a description is given.
int64_t write_output_parts(int32_t set_number, const char* prefix, int64_t max_reads,
                           int64_t quality_offset, RunDescription* description = nullptr);

#include <string>
#include <vector>

// Exact mode: writes every part of the run from its merged set and its side files, removes them,
// lists the files in description->parts, and returns the total on-disk size of the files written.
int64_t write_exact_parts(const char* prefix, int64_t quality_offset, RunDescription* description);

// A whole decompression run of the part that `path` belongs to, or of every part of its run
// (all_parts, or `path` is the run description). With a run description beside the files, every
// file is first checked against it. The FASTQ files are written under temporary names and
// renamed once all are complete.
void decompress_run(const char* path, const char* prefix, bool all_parts = false);

// Checks the run that the files (all of one run, see run_key) belong to without writing
// anything: each of them listed by the run, every listed file present with its size and checksum,
// every record decodable, the counts as listed. A run without a description gets what its codecs
// can check, for the part of the first file. Returns when all is well; any fault is fatal, naming
// the file.
void test_run(const std::vector<std::string>& files);

// The run description of the run `path` belongs to, when there is one; otherwise `path` itself.
// Files of one run give one key.
std::string run_key(const char* path);

// What the headers of the part of `path` tell, for a run without a description: one part, its
// ends, mode, names, reads and read lengths, and its files with their sizes and checksums;
// version 0, no identity, no original size. Damage found in the headers is fatal.
void describe_from_headers(const char* path, RunDescription* description);

// True when `path` has the name of a run file and its run's description is there.
bool run_has_description(const char* path);

// True when decompression writes `prefix` itself instead of files named after it: standard
// output ("-") and existing files that are neither regular files nor directories (/dev/null, a
// named pipe, a terminal).
bool output_used_as_is(const char* prefix);

// Writes `letter` over the kind letter (r, q or n) after the last ".dorvik" of path that has one;
// no such marker, no change.
void set_kind_letter(char* path, char letter);
