// Support shared by the fuzz targets: refusals turned into exceptions, the streams of a refused
// run released, a scratch directory per process, and a report channel that survives libFuzzer's
// -close_fd_mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.h"
#include "stream/stream.h"

// Thrown by the fatal hook: the run refused its input, which is a normal outcome here.
struct FuzzRefusal {};

// Sets the fatal hook, keeps a copy of standard error for fuzz_fail, limits the size of files
// written to 64 MiB, and creates the scratch directory under $TMPDIR or /tmp (removed at a normal
// exit). Call once, from LLVMFuzzerInitialize.
void fuzz_setup();
// The scratch directory, without a trailing slash.
const std::string& fuzz_dir();
// Removes every file below `dir` (not the directory itself); subdirectories are emptied too.
// Does nothing when FUZZ_KEEP_FILES is set (see fuzz_support.cpp).
void fuzz_empty_dir(const std::string& dir);
// Writes the whole byte string to `path`, or aborts (the harness itself failed).
void fuzz_write_file(const std::string& path, const void* data, size_t size);
// Reads a whole file; false when it cannot be opened.
bool fuzz_read_file(const std::string& path, std::string* data);

// Releases every stream that was set up and not freed: what a refused run leaves behind. Held
// output bytes are dropped rather than written. Call after catching FuzzRefusal.
void fuzz_release_streams();
// Number of streams set up and not yet freed.
size_t fuzz_live_streams();

// Settings of a fresh process, with small stream buffers so that inputs cross buffer borders.
void fuzz_reset_settings(int64_t buffer_size);

// A finding of the target's own checks: writes the text to the saved standard error and aborts,
// which libFuzzer records as a crash with its input.
[[noreturn]] void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One FASTQ record as text lines, without line ends.
struct FastqRecord {
    std::string name;  // whole name line, '@' included
    std::string bases;
    std::string qualities;
};

// Parses FASTQ text as written by the decompressor: exactly four lines per record, each ended by
// a line feed, '+' alone on the third. False (and a reason) on anything else.
bool parse_decoded_fastq(const std::string& text, std::vector<FastqRecord>* records,
                         std::string* reason);
