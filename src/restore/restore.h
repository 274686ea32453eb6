// Restoring archives: decompression of a part or of a whole run back into FASTQ, plain or exact,
// and the test of a run that writes nothing.
#pragma once

#include <string>
#include <vector>

#include "run/run_description.h"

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
// output ("-") and existing character devices and named pipes of the user's own or the system's
// (/dev/null, a terminal, a named pipe); anything else that is not a regular file or a folder
// (a block device, another user's pipe or link) is refused (output_written_in_place).
bool output_used_as_is(const char* prefix);
