// The run description: one small text file, PREFIX.dorvik, written beside the data files of a
// compression run, last of all, that lists every file of the run with its size and checksum and
// tells what the run holds. Decompression, --test and --list read it. The layout is in
// doc/format.md ("Run description").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The newest layout version this program reads and writes; readers refuse a later one. A run
// writes version 2 only when it has a `text-bytes` line to write (compressed input); every other
// run writes version 1, as before that line existed.
constexpr int RUN_DESCRIPTION_VERSION = 2;

// The name ending of a run description: PREFIX + ".dorvik".
constexpr const char RUN_DESCRIPTION_ENDING[] = ".dorvik";

struct RunFileEntry {
    char kind = 'r';    // 'r' bases, 'q' qualities, 'n' names, 'x' what an exact run adds
    std::string name;   // the file's name without a directory (it lives beside the description)
    int64_t size = 0;   // bytes on disk
    uint64_t hash = 0;  // XXH3-64 of the bytes on disk
};

struct RunPartEnd {
    int64_t reads = 0;
    int32_t read_length = 0;
    std::vector<RunFileEntry> files;  // bases, qualities, names (and 'x'), in that order
};

struct RunInput {
    std::string name;  // as given on the command line
    int64_t size = 0;  // bytes read from it
};

struct RunDescription {
    int version = 1;
    std::string id;                 // 32 hex digits, random per run
    std::string mode;               // no, gz, pigz, bz, zstd, max
    bool exact = false;             // -x
    std::string layout = "single";  // single, paired (-r), interleaved (-i)
    int ends = 1;                   // 1 or 2
    bool names_kept = true;         // false with -n
    std::string library;            // -n's library name
    int64_t quality_offset = 33;    // 33 or 64
    int64_t reads = 0;              // records of the run (pairs count once)
    int32_t read_length[2] = {0, 0};
    int64_t part_reads = 0;  // -S, 0 when not given
    int32_t lossy = 0;       // -p
    int64_t unbucketed = 0;
    int64_t original_bytes = 0;  // input bytes read
    int64_t text_bytes = -1;     // of compressed input: the FASTQ text it held; -1 when not given
    int64_t stored_bytes = 0;    // sum of the data files' sizes
    std::vector<RunInput> inputs;
    std::vector<std::vector<RunPartEnd>> parts;  // [part][end]
    std::vector<std::string> digests;            // of -x runs: "<name> <hex>" each
};

// XXH3-64 and size of a whole file; false when it cannot be opened or read.
bool hash_file(const char* path, int64_t* size, uint64_t* hash);

// 16 random bytes (getrandom, else /dev/urandom) as 32 lower-case hex digits; fatal when no
// randomness can be had.
std::string random_run_id();

// The size of the FASTQ text the run read: the uncompressed size for compressed input.
inline int64_t run_text_bytes(const RunDescription& d) {
    return d.text_bytes >= 0 ? d.text_bytes : d.original_bytes;
}

// The description's text, with its closing check line.
std::string format_run_description(const RunDescription& description);

// `body` (whole lines) followed by the check line that covers it.
std::string with_check_line(const std::string& body);

// Parses the text of `path`. On a fault returns false and puts a message (without the path) in
// *problem.
bool parse_run_description(const std::string& text, RunDescription* description,
                           std::string* problem);

// Reads and parses `path`; any fault is fatal, naming the file. The files it lists are found
// beside it under its own prefix (place_files_beside).
RunDescription load_run_description(const char* path);

// A run moves like files: after `mv A.* C.*` the description C.dorvik still lists A.00_1.dorvikr.gz
// and the rest, and the files are read under the prefix of the description's own name
// (C.00_1.dorvikr.gz). The listed names are rewritten so when they all share one prefix that
// differs from the description's, unless the description alone was renamed (its first file is
// there under the recorded name and not under the new one). The checksums and sizes still hold
// every file to the run.
void place_files_beside(const std::string& path, RunDescription* description);

// Writes the description of a finished run under a working name beside `path`, begun with
// output_begin_first: output_commit_all gives it its name before the data files get theirs, so
// that from then on it refuses every file of an earlier run that is still in place.
void write_run_description(const char* path, const RunDescription& description);

// Where a file of a run sits in it, read from its name: PREFIX.PP_E.dorvikK[ending] for a data
// file, PREFIX.dorvik for the description.
struct RunFileName {
    std::string prefix;  // with the directory
    bool is_description = false;
    int part = -1;  // data files only
    int end = -1;   // 1 or 2
    char kind = 0;  // r, q, n or x
};

// False when the name is of neither form.
bool parse_run_file_name(const char* path, RunFileName* name);

// PREFIX + ".dorvik".
std::string description_path(const std::string& prefix);

// The directory part of a path with its closing '/', or "" for a bare name.
std::string directory_of(const std::string& path);

// Files beside the description whose names make them files of this prefix's run but that the
// description does not list: parts left by an earlier run into the same prefix, say. Sorted.
std::vector<std::string> unlisted_run_files(const std::string& prefix,
                                            const RunDescription& description);
