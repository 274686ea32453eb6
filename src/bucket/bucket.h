// The main pass (parallel batch encoding into buckets), temporary bucket sets, and their merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"
#include "encode/encode.h"
#include "encode/exact.h"
#include "stream/stream.h"

constexpr int TEMP_STREAM_COUNT = 20;
constexpr int MERGE_GROUP_SIZE = 8;

// The run's plain streams for every temporary file (sets, merge, output writer's sources).
extern Stream temp_streams[TEMP_STREAM_COUNT];
// RECORD_BUFFER_SIZE bytes through which the merge and the output writer copy temporary bytes.
extern uint8_t copy_buffer[RECORD_BUFFER_SIZE];

// Exact mode (-x): a part is a run of whole records of the input (all of it without -S), and the
// sets of part p are those from the end set of part p - 1 (0 for the first) to its own end set.
struct ExactPart {
    int64_t reads = 0;        // records (pairs count once)
    int64_t stored = 0;       // those of them that are short reads, stored in the sets
    int32_t end_set = 0;      // one past the last temporary set of the part
    uint8_t md5[2][16] = {};  // of the part's text, per text (see ExactDigests)
};
struct ExactRun {
    std::vector<ExactPart> parts;
    BlankRuns trailer[2];  // blank lines after the last record, per text
    uint8_t md5[2][16] = {};
    int text_count = 1;
};
// What the main pass found: handed to the merge, the archive writers, the report and the run
// description.
struct PassResult {
    ExactRun exact;                 // exact mode (-x): the parts and digests of the run
    ExactDigests digests;           // exact mode: the digests of the input texts, for the report
    int64_t reads = 0;              // records (reads or pairs) encoded
    int32_t read_length[2] = {};    // of each end, from the quality scan (0 for a missing end)
    int32_t set_count = 0;          // temporary sets written (the last may be held in memory)
    int32_t unbucketed_reads = 0;   // reads written in the root's bucket, over all sets
    int64_t input_bytes = 0;        // on-disk size of every input file opened by the main pass
    int64_t input_data_bytes = 0;   // the same files' data, uncompressed
    bool input_compressed = false;  // at least one of them is gzip-compressed
    // What the records of the run lost (not in exact mode), summed over the workers.
    RecordChanges changes;
    // Pairs whose mates' names disagree (two ends, not in exact mode), and where the first of
    // them is: "record N of FILE and PARTNER", or "records N and N+1 of FILE" for interleaved
    // input.
    int64_t mate_name_mismatches = 0;
    std::string first_mate_mismatch;
};

// Sets up the batch slots, the input stream(s) (MODE_GZIP; a second one only for -r) and the 20
// temp_streams. Returns the two input streams (the second set up only for -r), which the quality
// scan uses.
Stream* bucket_setup();
// The main pass over all inputs, with the profiles (and read lengths) of the quality scan. The
// first input (and its partner) is read on from the streams the quality scan left open, when it
// did; every other file is opened here. Frees the input streams.
PassResult bucket_inputs(char** paths, int path_count, CoreNode* root,
                         const QualityProfile profiles[2]);
// Merges sets 0..set_count-1 in groups into set set_count-1. Returns at once for 0 or 1 sets.
void merge_temp_sets(int32_t set_count, int group_size);
// Merges sets first..first+count-1 in groups into set first+count-1.
void merge_temp_set_range(int32_t first, int32_t count, int group_size);

// "%s/x_%03d_%c.tmp" of the temporary directory, part and letter: 'n' first-end name blocks,
// '1' and '2' side records of each end, 'a' and 'b' long sections of each end, 'l' bucket ids in
// input order.
void exact_part_path(char* out, int32_t part, char letter);
// Releases the temp_streams, the merge's buffers and a held set.
void bucket_teardown();

// Keeps set n in memory instead of writing it, when it is the run's first and only set: the
// records stay in the entry arenas, the buckets of the automaton are emptied (so it can be
// freed) and the held set takes their lists, found through `touched` (the marks of the buckets
// holding records, in position = id order, allocated with malloc; freed here). Prints the set's
// progress line as a written set would. Returns false, holding nothing, when n is not 0.
bool temp_set_hold(int32_t n, CoreNode* root, uint64_t* touched, int64_t touched_words,
                   const int32_t read_length[2]);
// True while a set is held in memory.
bool temp_set_held();
// Opens temp_streams[0..source_count-1] for reading set n: on its files, or, when the set is
// held, on its buckets (the same bytes).
void temp_set_open_sources(int32_t n, int source_count);
// Closes them and removes set n's files, or releases the held set.
void temp_set_close_sources(int32_t n, int source_count);
// Empties the buckets of a held set and gives its memory back; nothing when none is held.
void temp_set_release_held();

// "%s/t_%03d_%d.tmp" of the temporary directory, set n and file k, into a TEXT_SIZE buffer.
void temp_set_path(char* out, int32_t n, int k);
