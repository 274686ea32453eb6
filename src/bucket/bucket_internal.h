// Pieces of the bucket module that only the module itself and its tests reach: the read-ahead
// batches, the per-region job, the one-bucket writer and the k-way merge of one file number.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "bucket/bucket.h"

// Head id of a merge member whose index is used up: larger than every bucket id.
constexpr int32_t BUCKET_ID_END = 0x40000000;
// Bytes of the merged index buffer: room for one 44-byte entry per node of the built-in
// automaton plus the root's bucket.
constexpr int64_t MERGED_INDEX_SIZE = 200LL * 1024 * 1024;

// Records per worker in one read-ahead batch: enough work per parallel region that starting
// and joining the team, and waiting at its end for a worker that the system paused, cost little
// next to encoding.
constexpr int32_t BATCH_RECORDS_PER_WORKER = 4096;
// Records a worker claims at a time inside a region.
constexpr int32_t CLAIM_RECORDS = 16;
// Free text a batch must have before it takes one more record: six stored lines of at most
// TEXT_SIZE bytes each, and room to read a separator line.
constexpr size_t RECORD_TEXT_ROOM = 7 * static_cast<size_t>(TEXT_SIZE);
// Exact mode keeps the separator lines too: eight stored lines.
constexpr size_t EXACT_RECORD_TEXT_ROOM = 8 * static_cast<size_t>(TEXT_SIZE);

// Where the lines of one record sit in its batch's text (NUL-terminated, a trailing carriage
// return dropped), and what a worker found out about it.
struct RawRecord {
    uint32_t line[2][3];    // [end][LINE_NAME / LINE_BASES / LINE_QUALITY]: offsets in the text
    uint32_t length[2][3];  // their lengths in characters
    // Most bytes the record can be accounted with (encoded size + entry): from the line lengths,
    // so that the main thread knows, before encoding, whether a batch can reach the set size.
    uint32_t bound;
    int32_t fault;      // written by the worker: RECORD_OK or the check_record_end result
    int32_t fault_end;  // 0 or 1: the end that failed the check
    bool names_differ;  // written by the worker: the mates' names disagree (two ends, not -x)
    // Written by the worker for a record that passed the check: its entry, not yet in a bucket,
    // and its core candidates, in the region's candidate pool of worker `candidate_worker`.
    BucketEntry* entry;
    // The candidate the hits the worker saw would choose: most often the one chosen, so the
    // choice fetches its count ahead.
    int64_t likely;
    int32_t candidate_worker;
    int32_t candidate_count;
    size_t candidate_offset;
    // Exact mode, written by the reader: the separator line of each end (with its '+') in the
    // text, the line-end classes of the four lines of each end (two bits each, name line
    // lowest) and the blank lines before each end, blank_count[end] runs of the batch's
    // blank_runs from blank_first[end].
    uint32_t plus[2];
    uint32_t plus_length[2];
    uint32_t blank_first[2];
    uint32_t blank_count[2];
    uint8_t ends[2];
    // Exact mode, written by the reader: 1 for a long record (see EXACT_SHORT_READ_MAX), which
    // takes no bucket: its ends go whole to the long sections of the exact files.
    uint8_t long_read;
    // Exact mode, written by the worker: the side records of both ends, one after the other at
    // side_offset of the side bytes of the worker's candidate pool.
    uint32_t side_size[2];
    size_t side_offset;
};

// Raw records of one input file read ahead of the workers. Three of them are used in turn: the
// main thread fills one while the team encodes the next and the records of the one before may
// still wait for their core choice.
struct ReadBatch {
    char* text;
    size_t text_capacity;
    // Most text the batch takes records into (exact mode's long records grow text_capacity
    // beyond it; the batch then takes no more records).
    size_t text_budget;
    size_t text_used;
    RawRecord* records;
    int32_t capacity;      // most records
    int32_t count;         // records read into it
    int32_t done;          // records already encoded and stored (a prefix)
    int64_t first_record;  // number of records of the file before records[0]
    bool input_ended;      // the file has no records after these (or reading stopped)
    bool failed;           // reading stopped at a malformed record; error holds the message
    char error[2 * TEXT_SIZE + 64];
    // Exact mode: the blank-line runs before the records' ends (malloc'd, grown as needed).
    std::pair<uint8_t, uint64_t>* blank_runs;
    uint32_t blank_used;
    uint32_t blank_capacity;
};

// Bump allocation of bucket entries and record copies for one worker, from blocks of the run's
// pool: no allocation per record, and the memory of a whole set is given back at once after
// its dump.
struct EntryArena {
    uint8_t* data_next;
    uint8_t* data_end;
    BucketEntry* entry_next;
    BucketEntry* entry_end;
};

// Core candidates of the records one worker encoded in one region.
struct CandidatePool {
    CoreCandidate* items;  // malloc'd, grown as needed, freed with the pass storage
    uint64_t* seen;        // the hits of each candidate as the worker read them
    size_t used;           // emptied when the worker enters a region that uses the pool
    size_t capacity;
    // Exact mode: the side records of the region's records, emptied with the candidates.
    uint8_t* side;
    size_t side_used;
    size_t side_capacity;
};

// Regions use the candidate pools in turn: the main thread places the records of one region
// while the team encodes the next.
constexpr int CANDIDATE_POOLS = 2;

// One worker's private state for a run: the lines and encoded bytes of the record it works on,
// its arena, and the core candidates of the records it encoded in the last two regions.
struct WorkerState {
    RecordLines lines;
    EncodedRecord record;   // record.data points at a RECORD_BUFFER_SIZE buffer of its own
    RecordChanges changes;  // what the records this worker encoded lost, summed
    EntryArena arena;
    CandidatePool pools[CANDIDATE_POOLS];
};

constexpr int BATCH_COUNT = 3;

// Chosen cores and entries of one region, in record order.
struct PlacedList {
    uint32_t* positions;  // arena positions of the chosen nodes
    BucketEntry** entries;
    int32_t count;
};

// The storage of the main pass, set up by bucket_setup and released by bucket_teardown.
struct PassStorage {
    ReadBatch batches[BATCH_COUNT];
    // The records of a region whose cores are chosen, in record order, waiting to be appended
    // to their buckets; two, used by regions in turn. Each holds a batch's capacity.
    PlacedList placed[CANDIDATE_POOLS];
    // Two bits per arena position, one per candidate pool: set when the core choice of a region
    // that used the pool counted a hit for the node (malloc'd with the touched marks).
    uint64_t* counted;
    int64_t counted_words;
    // One flag per page of the hit counts [0] and of the buckets [1]: set once a worker has had
    // the page committed.
    std::atomic<uint8_t>* page_made[2];
    int64_t made_pages[2];
    WorkerState* workers;  // settings.threads of them
    int32_t worker_count;
    // One bit per arena position of the automaton's nodes: set when the node's bucket takes its
    // first entry since the last dump, so that a dump visits only the buckets that hold records.
    uint64_t* touched;
    int64_t touched_words;
    bool touched_overflow;  // a node beyond the bitmap took an entry (the dump refuses it)
};

// What every worker of one region shares: records [begin, end) of a batch. Only the claim
// counter, the records' fault fields, the buckets and *bucket_bytes are written by the workers.
struct BatchJob {
    CoreNode* root;
    int32_t pool;  // the candidate pool the region's records use
    ReadBatch* batch;
    const QualityProfile* profiles;  // two: first end, second end
    int32_t begin;
    int32_t end;
    std::atomic<int32_t> next_claim;
    std::atomic<uint64_t>* bucket_bytes;  // the pass's accounted bucket memory since its last dump
};

extern PassStorage pass_storage;
// The input streams (MODE_GZIP): the first always, the second only for paired files. A stream
// that is set up has its `ready` flag set until bucket_inputs frees it.
extern Stream input_streams[2];
extern bool input_stream_ready[2];

// True when records carry two ends (paired files or interleaved input).
bool bucket_two_ends();

// Body of one worker of a region (inside the parallel region, or alone on the main thread):
// claims records of the job in turn, checks and encodes them, makes their entries and finds
// their core candidates, then adds their accounted bytes to *job->bucket_bytes with one atomic
// addition. A record that fails the check is left out and its fault stored in its RawRecord for
// the main thread to report. The core choice and the bucket links are left to the main thread,
// which makes them in record order.
void encode_batch(BatchJob* job);

// Gives every block of the entry arenas back to the pool (all buckets must be empty), or, with
// release_memory, to the system.
void entry_arenas_reset(bool release_memory);

// How a run's records are cut into the files of a set: the packed bases bytes of each end (0 for
// a missing end) and whether records have two ends.
struct SetLayout {
    int32_t bases[2];
    bool two_ends;
};
SetLayout set_layout(const int32_t read_length[2]);

// Writes one bucket's records to the open set streams (streams[K] for file K), appends its index
// entry (id and byte counts) to streams[3] and makes the bucket empty; the entries stay in the
// entry arenas.
void bucket_write(Bucket* bucket, Stream* streams, int32_t id, const SetLayout& layout);

// Writes set n from the buckets of the nodes whose arena positions (node - root) are set in
// `touched` (bit p % 64 of word p / 64; every node other than the root whose bucket holds
// entries must be marked), then the root's bucket, and empties them. The marks are taken in
// position order, which is id order: the main pass only runs on an automaton whose nodes sit at
// the positions of their ids.
void temp_set_write_touched(int32_t n, CoreNode* root, const uint64_t* touched,
                            int64_t touched_words, const int32_t read_length[2]);

// Merges file k (0, 1, 2, 4 or 5) of the member sets group[0..member_count-1] into the work file
// of k, writes ids and file-k counts into the merged index, removes the members' files k and
// returns the merged index length in bytes. At least two members.
int64_t merge_temp_stream(const int32_t* group, int member_count, int k);

// Exact mode. exact_begin sets up the side files. The reader hands over each blank line as it
// reads it (exact_blank_line) and gives the runs read since the end before to each record end it
// finds (exact_attach_blanks). The worker that encodes a record makes the side records of its
// ends at the read lengths of the profiles (exact_encode_side). Then, in input order and one region
// at a time on one thread at a time: exact_write_region writes the name blocks and side records of
// a region's records and feeds their text to the digests, and exact_label gives the bucket of every
// record (record counted over the whole run). exact_finish_input closes the digests after the last
// input, on the main thread once everything is written; exact_set_part_end notes where a part's
// sets end.
void exact_begin();
void exact_blank_line(int end, uint8_t end_class);
void exact_attach_blanks(int end, ReadBatch* batch, RawRecord* raw);
void exact_encode_side(const ReadBatch* batch, RawRecord* raw, CandidatePool* pool,
                       const QualityProfile profiles[2]);
void exact_write_region(const ReadBatch* batch, int32_t begin, int32_t end, int32_t pool,
                        int64_t first);
void exact_label(int64_t record, int32_t bucket_id);
void exact_finish_input();
void exact_set_part_end(int32_t part, int32_t end_set);
void exact_end_release();

// What the main pass of an exact run found so far (bucket_inputs hands it over in its result).
const ExactRun& exact_run();

// The merged index buffer, or null until the first merge of the run allocates it.
uint8_t* merged_index_buffer();
// Frees the merged index buffer (bucket_teardown).
void merged_index_release();
