// Run-wide settings, the fatal-error helper, removal of partial outputs on failure, and
// paired_name. Every module links this; it depends on nothing.
#pragma once

#include <cstdint>

// Paths, names and text lines live in buffers of this size (at most 2499 characters).
constexpr int TEXT_SIZE = 2500;
// Encoded records and copy chunks use buffers of this size.
constexpr int RECORD_BUFFER_SIZE = 12500;

// One record per process, written only while options are parsed and validated, read-only
// afterwards (a compression run sets `paired` when `interleaved` is set). Worker threads read it
// without locking.
struct Settings {
    int32_t sample_size = 100000;     // -s: records per end examined by the quality scan
    bool keep_names = true;           // cleared by -n
    int64_t buffer_size = 134217728;  // -b: capacity of every Stream buffer, bytes
    uint64_t bucket_set_size =
        4294967296;  // -B: bucket bytes after which a temporary set is written
    char temp_dir[TEXT_SIZE] = "__temp__";  // -t
    char output_prefix[TEXT_SIZE] = "";     // -o; "-" means standard output
    char library_name[TEXT_SIZE] = "";      // -n
    int32_t compression_mode = 20;          // -c: a stream mode (MODE_GZIP = 20, see stream.h)
    int32_t threads = 1;  // -T: workers of the parallel steps (default: online processors - 1);
                          // at least 1 once the command line is read, so no user clamps it again
    int32_t lossy_percentage = 0;  // -p: 0 means lossless
    bool paired = false;           // -r (and set for -i by a compression run)
    int32_t split_reads = 0;       // -S: reads per output part, 0 = one part
    bool interleaved = false;      // -i
    bool exact = false;            // -x: every input text comes back byte for byte
    int32_t start_time = 0;        // seconds of the system clock at start-up
    bool quiet = false;            // -q: only error messages reach standard error
    bool gzip_output = false;      // -z: decompression writes gzip-compressed FASTQ
};

extern Settings settings;

// True when encoded records carry name blocks: names are kept (no -n) and not kept apart in input
// order, as exact mode keeps them.
inline bool names_in_records() { return settings.keep_names && !settings.exact; }

// Writes "(ERROR) " and the formatted text to standard error, removes the partial outputs
// registered below and in run_guard.h (with the run's temporary folder), and ends the process
// with status 1. Safe to call from any thread; the first
// caller wins and later callers block.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Also writes the text of every fatal message (without "(ERROR) ") to descriptor `fd`, for a
// parent process that reports it; -1 stops it. Main thread only.
void set_fatal_copy(int fd);

// Lets a caller that runs many inputs in one process (the fuzz targets) survive a refusal: when a
// hook is set, fatal() writes its message, removes and forgets the guarded outputs, unlocks, and
// calls the hook, which is expected to throw. Should the hook return, the process ends with
// status 1 as usual. Null removes the hook. Main thread only.
void set_fatal_hook(void (*hook)());

// From here on only fatal() writes to standard error: its messages go to a copy of the
// descriptor, and descriptor 2 is pointed at /dev/null (so that every other message, the
// libraries' and children's included, is dropped). For -q. Main thread only, called once.
void silence_messages();

// Output files of the current run that must not survive a failed run. fatal() unlinks every
// registered path; output_guard_clear() forgets them all, with the run's inputs and the files it
// replaces (run_guard.h has the renaming kind).
void output_guard_add(const char* path);
void output_guard_clear();

// Gives a finished file its final name in one step (rename(2) within one directory), so that the
// final name only ever shows a complete file; fatal, naming both, when the rename fails. The
// temporary name must be registered with output_guard_add by the caller while it is written.
void publish_file(const char* temp_path, const char* final_path);

// The second-end file name of a first-end file name: the last '1' of the path replaced by '2'.
// Returns null when the path holds no '1'. The result lives in one buffer that every call
// overwrites.
const char* paired_name(const char* path);

// The second-end file of a compression run's first-end file: the one the command line settled
// for it (second_end_set), else paired_name(first). Null when there is neither. Main thread only.
void second_end_set(const char* first, const char* second);
const char* second_end_file(const char* first);
