// The archive writer: the merged set cut into parts of bases, qualities and names files (or, in
// exact mode, the exact parts with their order sections), listed in the run description.
#pragma once

#include <cstdint>

#include "bucket/bucket.h"
#include "run/run_description.h"

// Writes all parts and ends of the pass's reads from its merged set (its last set), removes the
// set, and returns the total on-disk size of the files written. The files stay under their
// working names: the caller writes the run description and then gives every file its final name
// (output_commit_all). max_reads must be positive, unless the run has no records, in which case
// one empty part per end is written. Every part and end, with its files' names, sizes and
// checksums, is listed in description->parts when a description is given.
int64_t write_output_parts(const PassResult& pass, const char* prefix, int64_t max_reads,
                           int64_t quality_offset, RunDescription* description = nullptr);

// Exact mode: writes every part of the pass from its merged set and its side files, removes them,
// lists the files in description->parts, and returns the total on-disk size of the files written
// (under their working names, as above).
int64_t write_exact_parts(const PassResult& pass, const char* prefix, int64_t quality_offset,
                          RunDescription* description);
