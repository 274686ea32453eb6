// The main pass: FASTQ records read on the main thread, encoded by a team of workers, assigned
// to the buckets of their cores in record order, and dumped as temporary sets whenever the
// buckets hold the bucket-set size.
//
// The archive must not depend on the number of workers or on their timing. A record's core is
// the candidate with most hits, and the hits count the records placed before it, so the choice
// is made on the main thread in record order once the team has encoded a region and found every
// record's candidates (the automaton walk, the costly part). The buckets take their entries in
// that order too, and the accounted bytes are compared with the set size after every record, as
// one record at a time would do. Records are read ahead in batches of BATCH_RECORDS_PER_WORKER
// per worker, and the main thread reads the next batch while the team encodes the current one.
// A record's accounted bytes are bounded by its line lengths, so before a region starts the main
// thread knows the first record at which the bytes could reach the set size; the region stops
// there and the comparison is made. Every dump therefore follows exactly the records it would
// follow with one record per region.
#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "base/progress.h"
#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

// Memory accounted to one appended record besides its encoded bytes: its BucketEntry.
constexpr uint64_t ENTRY_OVERHEAD = 24;

// ---- Entry arenas -------------------------------------------------------------------------

// Blocks of the entry arenas. The first BLOCK_HEADER bytes link the block into one of the two
// lists; the rest is handed out. Plain pointers only: a fatal exit from any thread must find
// nothing to tear down under the workers.
constexpr size_t ARENA_BLOCK_SIZE = 256 * 1024;
constexpr size_t BLOCK_HEADER = 16;
struct ArenaBlock {
    ArenaBlock* next;
};
ArenaBlock* blocks_in_use = nullptr;
ArenaBlock* blocks_free = nullptr;

// A block for a worker's arena: from the pool, else from the system.
uint8_t* block_take() {
    ArenaBlock* block;
#pragma omp critical
    {
        block = blocks_free;
        if (block != nullptr) blocks_free = block->next;
    }
    if (block == nullptr) {
        block = static_cast<ArenaBlock*>(std::malloc(ARENA_BLOCK_SIZE));
        if (block == nullptr)
            fatal("out of memory: cannot allocate %zu bytes for bucket entries\n",
                  ARENA_BLOCK_SIZE);
    }
#pragma omp critical
    {
        block->next = blocks_in_use;
        blocks_in_use = block;
    }
    return reinterpret_cast<uint8_t*>(block) + BLOCK_HEADER;
}

uint8_t* arena_data(EntryArena* arena, size_t size) {
    // An empty record still gets a distinct byte, so that its data pointer is never null.
    if (size == 0) size = 1;
    if (static_cast<size_t>(arena->data_end - arena->data_next) < size) {
        arena->data_next = block_take();
        arena->data_end = arena->data_next + (ARENA_BLOCK_SIZE - BLOCK_HEADER);
    }
    uint8_t* data = arena->data_next;
    arena->data_next += size;
    return data;
}

BucketEntry* arena_entry(EntryArena* arena) {
    if (arena->entry_next == arena->entry_end) {
        arena->entry_next = reinterpret_cast<BucketEntry*>(block_take());
        arena->entry_end =
            arena->entry_next + (ARENA_BLOCK_SIZE - BLOCK_HEADER) / sizeof(BucketEntry);
    }
    return arena->entry_next++;
}

// ---- Reading ------------------------------------------------------------------------------

// What the whole pass works with and finds: the automaton, the scan's profiles, the memory its
// buckets hold since the last dump, and the result it hands back.
struct PassState {
    CoreNode* root;
    const QualityProfile* profiles;  // two: first end, second end (with their read lengths)
    std::atomic<uint64_t> bucket_bytes{0};
    PassResult result;
};

// The file (and partner) being read, and how far.
struct InputReader {
    const PassState* pass;
    Stream* first;
    Stream* second;
    const char* path;
    const char* partner;
    bool interleaved;
    bool paired_files;
    int64_t next_record;   // records of the file read so far (pairs count once)
    int64_t bytes_before;  // on-disk bytes of the input files done before this one
};

// Tells the progress line how far the pass has read.
void report_progress(const InputReader* reader) {
    int64_t done = reader->bytes_before + stream_source_offset(reader->first);
    if (reader->paired_files) done += stream_source_offset(reader->second);
    progress_update(done, reader->pass->result.reads);
}

// Stores the message of a malformed input in the batch; it is reported once the records read
// before it are stored.
void fail_batch(ReadBatch* batch, const char* format, ...) {
    if (batch->failed) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(batch->error, sizeof batch->error, format, args);
    va_end(args);
    batch->failed = true;
}

// What both line readers do with a line read whole into buf: a NUL byte refused (the checks and
// encoders after this read C strings, which it would silently cut), a trailing carriage return
// dropped, and the line's ending noted in end_class when asked. Returns the line's length, or -2
// with the message stored in the batch.
int64_t finish_line(char* buf, int64_t length, bool line_feed, const char* path, long long record,
                    ReadBatch* batch, uint8_t* end_class) {
    if (std::memchr(buf, '\0', static_cast<size_t>(length)) != nullptr) {
        fail_batch(batch, "File %s, record %lld: a line holds a NUL byte\n", path, record);
        return -2;
    }
    bool carriage_return = false;
    if (length > 0 && buf[length - 1] == '\r') {
        buf[--length] = '\0';
        carriage_return = true;
    }
    if (end_class != nullptr)
        *end_class = line_feed ? (carriage_return ? END_CRLF : END_LF)
                               : (carriage_return ? END_CR_NONE : END_NONE);
    return length;
}

// One line into buf (TEXT_SIZE bytes of room) with a trailing carriage return dropped. Returns
// its length (0 for an empty line), -1 at the end of the data, -2 for a line too long for the
// record buffers or holding a NUL byte (its message stored in the batch).
int64_t read_line(Stream* stream, char* buf, const char* path, long long record, ReadBatch* batch,
                  uint8_t* end_class = nullptr) {
    bool line_feed = false;
    int64_t length = stream_getline_end(stream, buf, TEXT_SIZE, &line_feed);
    if (length == -2) {
        fail_batch(batch,
                   "File %s, record %lld: a line is longer than %d characters (-x stores it)\n",
                   path, record, TEXT_SIZE - 2);
        return -2;
    }
    if (length < 0) return -1;
    return finish_line(buf, length, line_feed, path, record, batch, end_class);
}

// Makes room for `need` more bytes after the batch's text. Exact mode only: the batch's records
// hold offsets into the text, never pointers, so it may move.
void grow_text(ReadBatch* batch, size_t need) {
    if (batch->text_capacity - batch->text_used >= need) return;
    const size_t capacity = std::max(2 * batch->text_capacity, batch->text_used + need);
    void* grown = std::realloc(batch->text, capacity);
    if (grown == nullptr)
        fatal("out of memory: cannot allocate %zu bytes for the records of a batch\n", capacity);
    batch->text = static_cast<char*>(grown);
    batch->text_capacity = capacity;
}

// Exact mode's read_line: one line of any length up to EXACT_LINE_MAX at the end of the batch's
// text (which grows for it), with the same results.
int64_t read_exact_line(Stream* stream, const char* path, long long record, ReadBatch* batch,
                        uint8_t* end_class) {
    grow_text(batch, TEXT_SIZE + 1);
    char* buf = batch->text + batch->text_used;
    bool line_feed = false;
    int64_t length = stream_getline_end(stream, buf, TEXT_SIZE, &line_feed);
    if (length == -1) return -1;
    if (length == -2) {
        // The buffer holds the line's first TEXT_SIZE - 1 characters; the rest follows.
        length = TEXT_SIZE - 1;
        for (bool ended = false; !ended;) {
            if (length >= EXACT_LINE_MAX) {
                fail_batch(batch, "File %s, record %lld: a line is longer than %lld characters\n",
                           path, record, static_cast<long long>(EXACT_LINE_MAX));
                return -2;
            }
            grow_text(batch, static_cast<size_t>(length) + (size_t{1} << 20));
            buf = batch->text + batch->text_used;
            const int64_t room =
                static_cast<int64_t>(batch->text_capacity - batch->text_used) - length - 1;
            length += stream_line_piece(stream, buf + length, room, &ended, &line_feed);
        }
        buf[length] = '\0';
    }
    return finish_line(buf, length, line_feed, path, record, batch, end_class);
}

// Reads the four lines of one end of a record into the batch's text and notes them in
// raw->line[end]; the separator line is read where the quality line then goes. Blank lines
// before the name line are skipped. Returns 1 for a record, 0 when the data ends before a name
// line, -1 for any other irregularity (an end of data inside the record included), whose
// message is then stored in the batch.
int read_record_end(Stream* stream, const char* path, long long record, ReadBatch* batch,
                    RawRecord* raw, int end) {
    const bool exact = settings.exact;
    // The line read last, at the end of the batch's text (exact mode's text may move).
    auto next_line = [&](uint8_t* end_class) {
        return exact ? read_exact_line(stream, path, record, batch, end_class)
                     : read_line(stream, batch->text + batch->text_used, path, record, batch,
                                 end_class);
    };
    uint8_t ends[4] = {END_LF, END_LF, END_LF, END_LF};
    int64_t length;
    for (;;) {
        length = next_line(&ends[0]);
        if (length != 0) break;
        // A line of nothing but its line end: in exact mode "\r" at the very end counts too.
        if (exact) exact_blank_line(end, ends[0]);
    }
    if (length == -2) return -1;
    if (length < 0) return 0;
    char* at = batch->text + batch->text_used;
    if (at[0] != '@') {
        fail_batch(batch,
                   "File %s, record %lld: not a FASTQ record (the name line must start with "
                   "'@')\n",
                   path, record);
        return -1;
    }
    raw->line[end][LINE_NAME] = static_cast<uint32_t>(batch->text_used);
    raw->length[end][LINE_NAME] = static_cast<uint32_t>(length);
    batch->text_used += static_cast<size_t>(length) + 1;
    if (exact) exact_attach_blanks(end, batch, raw);
    // A line that the short-read path cannot hold makes the record long.
    bool long_line = length > TEXT_SIZE - 2;

    const int rest[3] = {LINE_BASES, LINE_QUALITY, LINE_QUALITY};
    for (int i = 0; i < 3; i++) {
        length = next_line(&ends[i + 1]);
        if (length == -2) return -1;
        if (length < 0) {
            fail_batch(batch, "File %s, record %lld: the file ends inside a record\n", path,
                       record);
            return -1;
        }
        at = batch->text + batch->text_used;
        if (length > TEXT_SIZE - 2) long_line = true;
        if (i == 1) {
            if (at[0] != '+') {
                fail_batch(batch,
                           "File %s, record %lld: not a FASTQ record (the third line must start "
                           "with '+')\n",
                           path, record);
                return -1;
            }
            if (exact) {
                // Kept for the side record and the digest.
                raw->plus[end] = static_cast<uint32_t>(batch->text_used);
                raw->plus_length[end] = static_cast<uint32_t>(length);
                batch->text_used += static_cast<size_t>(length) + 1;
            }
            continue;  // else the quality line overwrites the separator
        }
        // Exact mode stores reads of length 0 too.
        if (length == 0 && !exact) {
            fail_batch(batch, "File %s, record %lld: an empty line inside the record%s\n", path,
                       record, i == 0 ? " (-x stores reads of length 0)" : "");
            return -1;
        }
        raw->line[end][rest[i]] = static_cast<uint32_t>(batch->text_used);
        raw->length[end][rest[i]] = static_cast<uint32_t>(length);
        batch->text_used += static_cast<size_t>(length) + 1;
    }
    if (exact) {
        raw->ends[end] = static_cast<uint8_t>(ends[0] | ends[1] << 2 | ends[2] << 4 | ends[3] << 6);
        if (long_line || raw->length[end][LINE_BASES] > static_cast<uint32_t>(EXACT_SHORT_READ_MAX))
            raw->long_read = 1;
    }
    return 1;
}

// Most bytes the record can be accounted with: the name block, ceil(bases / 4) packed bytes and
// at most one run-length byte per quality of each end, and the entry.
uint32_t accounted_bound(const RawRecord* raw, int ends, const QualityProfile* profiles) {
    // A long record takes no bucket.
    if (raw->long_read) return 0;
    uint64_t bound = ENTRY_OVERHEAD;
    if (names_in_records())
        bound += 1 + std::min<uint32_t>(raw->length[0][LINE_NAME], NAME_BLOCK_MAX);
    for (int e = 0; e < ends; e++) {
        // Exact mode stores every read of an end at its stored length.
        if (settings.exact)
            bound += static_cast<uint32_t>(packed_bases_size(profiles[e].read_length)) +
                     static_cast<uint32_t>(profiles[e].read_length);
        else
            bound += packed_bases_size(raw->length[e][LINE_BASES]) + raw->length[e][LINE_QUALITY];
    }
    return static_cast<uint32_t>(bound);
}

// With paired files, once the first file has ended its partner must end too.
void check_partner_end(InputReader* reader, ReadBatch* batch) {
    char* buf = batch->text + batch->text_used;
    int64_t length;
    uint8_t end_class;
    for (;;) {
        length = settings.exact ? read_exact_line(reader->second, reader->partner,
                                                  reader->next_record + 1, batch, &end_class)
                                : read_line(reader->second, buf, reader->partner,
                                            reader->next_record + 1, batch, &end_class);
        if (length != 0) break;
        if (settings.exact) exact_blank_line(1, end_class);
    }
    if (length > 0)
        fail_batch(batch, "File %s has more records than %s\n", reader->partner, reader->path);
}

// Fills the batch with the next records of the file, until it is full, the file ends or a
// record is malformed. A malformed record ends the reading of the file; its message waits in
// the batch until the records before it are stored.
void fill_batch(InputReader* reader, ReadBatch* batch) {
    batch->count = 0;
    batch->done = 0;
    batch->text_used = 0;
    batch->first_record = reader->next_record;
    batch->input_ended = false;
    batch->failed = false;
    batch->blank_used = 0;
    const int ends = bucket_two_ends() ? 2 : 1;
    const size_t room = settings.exact ? EXACT_RECORD_TEXT_ROOM : RECORD_TEXT_ROOM;

    // Exact mode's text grows for long records, but a batch takes no more text than its budget.
    while (batch->count < batch->capacity && batch->text_used + room <= batch->text_budget) {
        RawRecord* raw = &batch->records[batch->count];
        raw->long_read = 0;
        const long long pair = reader->next_record;
        const long long record = reader->interleaved ? 2 * pair + 1 : pair + 1;
        int got = read_record_end(reader->first, reader->path, record, batch, raw, 0);
        if (got == 0) {
            batch->input_ended = true;
            if (reader->paired_files) check_partner_end(reader, batch);
            break;
        }
        if (got > 0 && reader->interleaved) {
            got = read_record_end(reader->first, reader->path, 2 * pair + 2, batch, raw, 1);
            if (got == 0)
                fail_batch(batch,
                           "File %s, record %lld: the file ends before the second end of the "
                           "pair\n",
                           reader->path, 2 * pair + 2);
        } else if (got > 0 && reader->paired_files) {
            got = read_record_end(reader->second, reader->partner, pair + 1, batch, raw, 1);
            if (got == 0)
                fail_batch(batch, "File %s ends before %s\n", reader->partner, reader->path);
        }
        if (got <= 0) break;
        raw->bound = accounted_bound(raw, ends, reader->pass->profiles);
        raw->fault = RECORD_OK;
        raw->names_differ = false;
        batch->count++;
        reader->next_record++;
    }

    if (batch->failed) batch->input_ended = true;
}

// ---- Encoding -----------------------------------------------------------------------------

// The hit counts and buckets of the nodes are committed page by page when first written. The
// core choice and the appends write them on one thread each, so the workers, which meet the
// candidates first, have the pages made (once per page) where the write would otherwise wait
// for the system.
constexpr int64_t PAGE_BYTES = 4096;

void prepare_pages(const CoreRunState* state, int64_t position) {
    for (int kind = 0; kind < 2; kind++) {
        const uintptr_t start =
            reinterpret_cast<uintptr_t>(kind == 0 ? static_cast<const void*>(state->hits)
                                                  : static_cast<const void*>(state->buckets));
        const uintptr_t at =
            start + static_cast<uintptr_t>(position) *
                        (kind == 0 ? sizeof(std::atomic<uint64_t>) : sizeof(Bucket));
        const int64_t page = static_cast<int64_t>((at - (start & ~(PAGE_BYTES - 1))) / PAGE_BYTES);
        if (page >= pass_storage.made_pages[kind]) continue;
        std::atomic<uint8_t>& made = pass_storage.page_made[kind][page];
        if (made.load(std::memory_order_relaxed) != 0) continue;
        made.store(1, std::memory_order_relaxed);
        // Only a hint: a system without it commits the page at the first write, as before.
        madvise(reinterpret_cast<void*>(at & ~static_cast<uintptr_t>(PAGE_BYTES - 1)), PAGE_BYTES,
                MADV_POPULATE_WRITE);
    }
}

// Finds the core candidates of the bases and stores them, with the hits the worker sees, in the
// worker's pool of the region.
void note_candidates(const BatchJob* job, int32_t worker_index, RawRecord* raw, const char* bases) {
    WorkerState* worker = &pass_storage.workers[worker_index];
    // At most one candidate per base of the first end.
    CandidatePool* pool = &worker->pools[job->pool];
    const size_t room = raw->length[0][LINE_BASES];
    if (pool->capacity - pool->used < room) {
        size_t capacity = std::max<size_t>(2 * pool->capacity, 64 * 1024);
        while (capacity - pool->used < room) capacity *= 2;
        void* grown = std::realloc(pool->items, capacity * sizeof(CoreCandidate));
        if (grown == nullptr)
            fatal("out of memory: cannot allocate the core candidates of a batch\n");
        pool->items = static_cast<CoreCandidate*>(grown);
        grown = std::realloc(pool->seen, capacity * sizeof(uint64_t));
        if (grown == nullptr)
            fatal("out of memory: cannot allocate the core candidates of a batch\n");
        pool->seen = static_cast<uint64_t*>(grown);
        pool->capacity = capacity;
    }
    raw->candidate_worker = worker_index;
    raw->candidate_offset = pool->used;
    raw->candidate_count = core_candidates(bases, job->root, pool->items + pool->used);
    // The hits as they are now: exact for every node whose count the choice running beside
    // this region does not change (see choose_cores).
    const CoreRunState* state = core_run_state(job->root);
    raw->likely = 0;
    uint64_t most = 0;
    for (int32_t c = 0; c < raw->candidate_count; c++) {
        const int64_t position = pool->items[pool->used + c].position;
        // The page is made before the count is read: a read of a page never written would map
        // the shared zero page, and making it writable afterwards costs every processor that
        // runs the program a flush of its address translations.
        prepare_pages(state, position);
        const uint64_t count = state->hits[position].load(std::memory_order_relaxed);
        pool->seen[pool->used + c] = count;
        if (c == 0 || count > most) {
            raw->likely = position;
            most = count;
        }
    }
    pool->used += static_cast<size_t>(raw->candidate_count);
}

// Exact mode: what the stored files hold of one end (every letter other than A, C, G, T as N,
// the read padded or cut to the end's stored length) into the worker's lines. Returns the fault
// of a record that even exact mode cannot take, RECORD_OK otherwise.
int prepare_exact_end(const char* bases, uint32_t length, const char* quality,
                      uint32_t quality_length, int end, const QualityProfile& profile,
                      RecordLines* lines) {
    const int32_t offset = profile.offset;
    for (uint32_t i = 0; i < quality_length; i++) {
        unsigned char code = static_cast<unsigned char>(quality[i]);
        if (code < '!' || code > '~') return FAULT_QUALITY_CHARACTER;
    }
    if (quality_length != length) return FAULT_QUALITY_LENGTH;
    const uint32_t stored = static_cast<uint32_t>(profile.read_length);
    char* b = lines->line[end][LINE_BASES];
    char* q = lines->line[end][LINE_QUALITY];
    for (uint32_t i = 0; i < length; i++) b[i] = exact_stored_letter(bases[i]);
    b[length] = '\0';
    if (length >= stored) {
        std::memcpy(q, quality, stored);
    } else {
        std::memcpy(q, quality, length);
        // Padding: base A, and the last quality repeated so that it costs one run.
        const char fill = length > 0 ? quality[length - 1] : static_cast<char>(offset);
        std::memset(q + length, fill, stored - length);
    }
    q[stored] = '\0';
    return RECORD_OK;
}

// Copies an encoded record into the worker's arena and gives it a bucket entry; returns its
// accounted bytes.
uint64_t keep_record(WorkerState* worker, const EncodedRecord* record, RawRecord* raw) {
    const size_t size = static_cast<size_t>(record->size);
    uint8_t* data = arena_data(&worker->arena, size);
    std::memcpy(data, record->data, size);
    BucketEntry* entry = arena_entry(&worker->arena);
    entry->data = data;
    entry->size = record->size;
    entry->first_size = record->first_size;
    entry->next = nullptr;
    raw->entry = entry;
    return static_cast<uint64_t>(record->size) + ENTRY_OVERHEAD;
}

// Exact mode: checks a long record and makes its side records; it takes no bucket, so it has no
// entry and no core candidates.
uint64_t store_long_record(const BatchJob* job, int32_t worker_index, RawRecord* raw) {
    const char* text = job->batch->text;
    const int ends = bucket_two_ends() ? 2 : 1;
    raw->entry = nullptr;
    raw->candidate_worker = worker_index;
    raw->candidate_count = 0;
    raw->candidate_offset = 0;
    for (int e = 0; e < ends; e++) {
        const uint32_t length = raw->length[e][LINE_QUALITY];
        const char* quality = text + raw->line[e][LINE_QUALITY];
        int fault = length != raw->length[e][LINE_BASES] ? FAULT_QUALITY_LENGTH : RECORD_OK;
        for (uint32_t i = 0; i < length && fault == RECORD_OK; i++) {
            const unsigned char code = static_cast<unsigned char>(quality[i]);
            if (code < '!' || code > '~') fault = FAULT_QUALITY_CHARACTER;
        }
        if (fault != RECORD_OK) {
            raw->fault = fault;
            raw->fault_end = e;
            return 0;
        }
    }
    exact_encode_side(job->batch, raw, &pass_storage.workers[worker_index].pools[job->pool],
                      job->profiles);
    return 0;
}

// Exact mode: checks, encodes and assigns one record like store_record; the core is found in the
// read's own bases, before padding. The entry is left for the main thread to link.
uint64_t store_exact_record(const BatchJob* job, int32_t worker_index, RawRecord* raw) {
    WorkerState* worker = &pass_storage.workers[worker_index];
    const char* text = job->batch->text;
    const int ends = bucket_two_ends() ? 2 : 1;
    if (raw->long_read) return store_long_record(job, worker_index, raw);
    for (int e = 0; e < ends; e++) {
        int fault =
            prepare_exact_end(text + raw->line[e][LINE_BASES], raw->length[e][LINE_BASES],
                              text + raw->line[e][LINE_QUALITY], raw->length[e][LINE_QUALITY], e,
                              job->profiles[e], &worker->lines);
        if (fault != RECORD_OK) {
            raw->fault = fault;
            raw->fault_end = e;
            raw->entry = nullptr;
            return 0;
        }
    }
    note_candidates(job, worker_index, raw, worker->lines.line[0][LINE_BASES]);
    exact_encode_side(job->batch, raw, &worker->pools[job->pool], job->profiles);
    for (int e = 0; e < ends; e++) {
        char* b = worker->lines.line[e][LINE_BASES];
        const uint32_t length = raw->length[e][LINE_BASES];
        const uint32_t stored = static_cast<uint32_t>(job->profiles[e].read_length);
        for (uint32_t i = length; i < stored; i++) b[i] = 'A';
        b[stored] = '\0';
    }
    worker->lines.line[0][LINE_NAME][0] = '\0';

    EncodedRecord* record = &worker->record;
    encode_record(&worker->lines, job->profiles, record);
    return keep_record(worker, record, raw);
}

// Checks and encodes one record, makes its entry and stores its core candidates; returns its
// accounted bytes, 0 when it failed the check.
uint64_t store_record(const BatchJob* job, int32_t worker_index, RawRecord* raw) {
    if (settings.exact) return store_exact_record(job, worker_index, raw);
    WorkerState* worker = &pass_storage.workers[worker_index];
    const char* text = job->batch->text;
    const int ends = bucket_two_ends() ? 2 : 1;
    // The check comes first: encoding rewrites the quality lines, and a record that the set
    // layout cannot carry must never reach a bucket.
    for (int e = 0; e < ends; e++) {
        // Only the first end's name is stored, so only its length matters.
        const char* name = e == 0 ? text + raw->line[0][LINE_NAME] : "@";
        int fault =
            check_record_end(name, text + raw->line[e][LINE_BASES],
                             text + raw->line[e][LINE_QUALITY], job->profiles[e].read_length);
        if (fault != RECORD_OK) {
            raw->fault = fault;
            raw->fault_end = e;
            return 0;
        }
    }
    std::memcpy(worker->lines.line[0][LINE_NAME], text + raw->line[0][LINE_NAME],
                raw->length[0][LINE_NAME] + 1);
    for (int e = 0; e < ends; e++) {
        for (int k : {LINE_BASES, LINE_QUALITY})
            std::memcpy(worker->lines.line[e][k], text + raw->line[e][k], raw->length[e][k] + 1);
    }

    // Only the first end's name is stored: mates whose names disagree are told once, at the end.
    raw->names_differ = ends == 2 && !mate_names_agree(worker->lines.line[0][LINE_NAME],
                                                       text + raw->line[1][LINE_NAME]);

    EncodedRecord* record = &worker->record;
    encode_record(&worker->lines, job->profiles, record, &worker->changes);

    note_candidates(job, worker_index, raw, worker->lines.line[0][LINE_BASES]);

    return keep_record(worker, record, raw);
}

// Records ahead of the one being placed whose hit counts, buckets and bucket ends are fetched
// into the cache: the placement is a walk over memory that no cache holds.
constexpr int32_t PREFETCH_RECORDS = 8;

const CandidatePool* pool_of(const RawRecord* raw, int32_t pool) {
    return &pass_storage.workers[raw->candidate_worker].pools[pool];
}

// The two marks of arena position p in `counted`: bit 2 (p % 32) for pool 0, the next for pool 1.
// A node beyond the marks (an automaton whose arena holds more than its nodes) counts as marked.
inline uint64_t counted_marks(int64_t position) {
    if (position / 32 >= pass_storage.counted_words) return 3;
    return pass_storage.counted[position / 32] >> (2 * (position % 32)) & 3;
}

inline void set_counted(int64_t position, uint64_t mark) {
    if (position / 32 < pass_storage.counted_words)
        pass_storage.counted[position / 32] |= mark << (2 * (position % 32));
}

// Fetches the marks of a record's candidates and the count of the node it most likely chooses.
void prefetch_marks(const ReadBatch* batch, int32_t s, int32_t pool,
                    const std::atomic<uint64_t>* hits) {
    const RawRecord* raw = &batch->records[s];
    if (raw->fault != RECORD_OK || raw->long_read) return;
    const CoreCandidate* candidates = pool_of(raw, pool)->items + raw->candidate_offset;
    for (int32_t c = 0; c < raw->candidate_count; c++)
        __builtin_prefetch(&pass_storage.counted[candidates[c].position / 32]);
    __builtin_prefetch(&hits[raw->likely], 1);
}

// Chooses the cores of records [begin, end) of the batch in record order, each after the hits
// of all earlier records were counted, and lists the chosen nodes and entries in that order.
//
// The workers read every candidate's hits while they encoded the region, and the only counts
// that can have changed since are those this choice counts: the ones of the region before
// (whose choice ran beside the encoding) and of the records before in this region. Those nodes
// are marked, and only for them is the count read again; every other candidate's count is the
// one the worker saw. The result is the choice of one record at a time.
void choose_cores(CoreNode* root, const ReadBatch* batch, int32_t begin, int32_t end, int32_t pool,
                  PlacedList* list) {
    std::atomic<uint64_t>* hits = core_run_state(root)->hits;
    const uint64_t own_mark = uint64_t{1} << pool;
    for (int32_t s = begin; s < std::min(end, begin + PREFETCH_RECORDS); s++)
        prefetch_marks(batch, s, pool, hits);
    list->count = 0;
    for (int32_t s = begin; s < end; s++) {
        if (s + PREFETCH_RECORDS < end) prefetch_marks(batch, s + PREFETCH_RECORDS, pool, hits);
        const RawRecord* raw = &batch->records[s];
        if (raw->fault != RECORD_OK || raw->long_read) continue;
        const CandidatePool* candidates = pool_of(raw, pool);
        const CoreCandidate* items = candidates->items + raw->candidate_offset;
        const uint64_t* seen = candidates->seen + raw->candidate_offset;
        // The rule of core_choose: more hits, then the longer core, then the first.
        int64_t position = 0;
        uint64_t best_hits = 0;
        uint32_t best_depth = 0;
        for (int32_t c = 0; c < raw->candidate_count; c++) {
            const int64_t at = items[c].position;
            const uint64_t count =
                counted_marks(at) != 0 ? hits[at].load(std::memory_order_relaxed) : seen[c];
            if (position == 0 || best_hits < count ||
                (best_hits == count && best_depth < items[c].depth)) {
                position = at;
                best_hits = count;
                best_depth = items[c].depth;
            }
        }
        // Only this thread writes the counts.
        hits[position].store(hits[position].load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        set_counted(position, own_mark);
        list->positions[list->count] = static_cast<uint32_t>(position);
        list->entries[list->count] = raw->entry;
        list->count++;
    }
}

// Takes away the marks of the nodes that the choice of a list counted with pool `pool`.
void clear_marks(const PlacedList* list, int32_t pool) {
    const uint64_t own_mark = uint64_t{1} << pool;
    for (int32_t i = 0; i < list->count; i++) {
        const int64_t position = list->positions[i];
        if (position / 32 < pass_storage.counted_words)
            pass_storage.counted[position / 32] &= ~(own_mark << (2 * (position % 32)));
    }
}

// Appends the listed entries to the buckets of their nodes, in list order.
void append_chosen(CoreNode* root, const PlacedList* list) {
    Bucket* buckets = core_run_state(root)->buckets;
    for (int32_t i = 0; i < list->count; i++) {
        if (i + 2 * PREFETCH_RECORDS < list->count)
            __builtin_prefetch(&buckets[list->positions[i + 2 * PREFETCH_RECORDS]]);
        if (i + PREFETCH_RECORDS < list->count) {
            const Bucket* later = &buckets[list->positions[i + PREFETCH_RECORDS]];
            if (later->count != 0) __builtin_prefetch(later->last);
        }
        const int64_t position = list->positions[i];
        BucketEntry* entry = list->entries[i];
        Bucket* bucket = &buckets[position];
        if (bucket->count == 0) {
            bucket->first = entry;
            if (position / 64 < pass_storage.touched_words)
                pass_storage.touched[position / 64] |= uint64_t{1} << (position % 64);
            else
                pass_storage.touched_overflow = true;
        } else {
            bucket->last->next = entry;
        }
        bucket->last = entry;
        bucket->count++;
    }
}

// Exact mode: writes the bucket ids of the short records of a placed region (records [begin, end)
// of the batch), in input order; `first` is the run's record number of records[begin].
void label_in_order(const CoreNode* root, const PlacedList* list, const ReadBatch* batch,
                    int32_t begin, int32_t end, int64_t first) {
    int32_t i = 0;
    for (int32_t s = begin; s < end; s++) {
        if (batch->records[s].long_read) continue;
        const CoreNode* node = root + list->positions[i++];
        // The root's bucket (reads without a core) is written under its own id.
        exact_label(first + (s - begin), node == root ? ROOT_BUCKET_ID : node->id);
    }
    if (i != list->count) fatal("The placed records of a region do not match its records\n");
}

// Regions are placed in two steps behind the encoding, each on a thread of its own while the team
// encodes the next region: the cores of the region before are chosen, and the entries of the one
// before that are appended. Both steps keep record order, so the result is the same as one
// record at a time. In exact mode the choice also writes the buckets of the region's records in
// input order, and a third thread writes their name blocks, side records and text digests.
struct Placement {
    // The region to choose for: its batch, records and candidate pool.
    const ReadBatch* batch;
    int32_t begin;
    int32_t end;
    int32_t pool;
    bool choose_waiting;
    bool append_waiting;  // placed[append_list] waits to be appended
    int32_t append_list;
    int64_t first;  // the run's record number of records[begin]
};

void choose_waiting(CoreNode* root, Placement* placement) {
    if (!placement->choose_waiting) return;
    // The list of the pool still holds the choice of two regions ago, whose counts are no
    // longer changing.
    clear_marks(&pass_storage.placed[placement->pool], placement->pool);
    choose_cores(root, placement->batch, placement->begin, placement->end, placement->pool,
                 &pass_storage.placed[placement->pool]);
    if (settings.exact)
        label_in_order(root, &pass_storage.placed[placement->pool], placement->batch,
                       placement->begin, placement->end, placement->first);
}

// Exact mode: the side files and digests of the region waiting for its choice.
void write_waiting(const Placement* placement) {
    if (settings.exact && placement->choose_waiting)
        exact_write_region(placement->batch, placement->begin, placement->end, placement->pool,
                           placement->first);
}

void append_waiting(CoreNode* root, Placement* placement) {
    if (placement->append_waiting)
        append_chosen(root, &pass_storage.placed[placement->append_list]);
}

// After a region: what was chosen now waits to be appended, and the region waits for its
// choice.
void advance(Placement* placement, const ReadBatch* batch, int32_t begin, int32_t end, int32_t pool,
             int64_t first) {
    placement->append_waiting = placement->choose_waiting;
    placement->append_list = placement->pool;
    *placement = {batch, begin, end, pool, true, placement->append_waiting, placement->append_list,
                  first};
}

// Places everything that waits, on the calling thread.
void place_all(CoreNode* root, Placement* placement) {
    append_waiting(root, placement);
    placement->append_waiting = false;
    write_waiting(placement);
    choose_waiting(root, placement);
    if (placement->choose_waiting) append_chosen(root, &pass_storage.placed[placement->pool]);
    placement->choose_waiting = false;
}

// ---- The pass -----------------------------------------------------------------------------

// The size of a regular file; for a pipe or standard input, the bytes read from it.
void add_file_size(const Stream* stream, PassResult* result) {
    struct stat info;
    if (std::strcmp(stream->path, "-") != 0 && stat(stream->path, &info) == 0 &&
        S_ISREG(info.st_mode))
        result->input_bytes += static_cast<int64_t>(info.st_size);
    else
        result->input_bytes += stream->file_bytes;
}

// The data of a file read to its end; a file whose bytes are not its data was compressed.
void add_data_size(const Stream* stream, PassResult* result) {
    result->input_data_bytes += stream->delivered;
    if (stream->delivered != stream->file_bytes) result->input_compressed = true;
}

int64_t size_on_disk(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// End of the next region: just after the first record at which the bytes could reach the set
// size, else the end of the batch.
int32_t plan_stop(const ReadBatch* batch, uint64_t bytes, uint64_t limit) {
    for (int32_t i = batch->done; i < batch->count; i++) {
        bytes += batch->records[i].bound;
        if (bytes >= limit) return i + 1;
    }
    return batch->count;
}

void dump_set(PassState* pass) {
    // The marks cover every position of the automaton's nodes, so no bucket can lie beyond them.
    if (pass_storage.touched_overflow)
        fatal("A bucket beyond the marks of the automaton took a record\n");
    PassResult& result = pass->result;
    result.unbucketed_reads += core_bucket(pass->root, pass->root)->count;
    temp_set_write_touched(result.set_count, pass->root, pass_storage.touched,
                           pass_storage.touched_words, result.read_length);
    result.set_count++;
    pass->bucket_bytes = 0;
    std::memset(pass_storage.touched, 0,
                static_cast<size_t>(pass_storage.touched_words) * sizeof(uint64_t));
    pass_storage.touched_overflow = false;
    entry_arenas_reset(false);
}

// Encodes records [begin, end) of the batch on the team, with candidate pool `pool`. Before
// joining the claims, the main thread (worker 0) fills read_ahead (when given) with the next
// records of the file, worker 1 chooses the cores of the region before, worker 2 appends the
// one before that and, in exact mode, worker 3 writes the side files of the region before (fewer
// workers take more of these steps).
void run_region(PassState* pass, ReadBatch* batch, int32_t begin, int32_t end, InputReader* reader,
                ReadBatch* read_ahead, Placement* waiting, int32_t pool) {
    BatchJob job;
    job.root = pass->root;
    job.pool = pool;
    job.batch = batch;
    job.profiles = pass->profiles;
    job.begin = begin;
    job.end = end;
    job.next_claim.store(begin);
    job.bucket_bytes = &pass->bucket_bytes;
    const int32_t workers = pass_storage.worker_count;
    if (workers == 1) {
        place_all(pass->root, waiting);
        encode_batch(&job);
        if (read_ahead != nullptr) fill_batch(reader, read_ahead);
        return;
    }
    // The team's end orders its work before what the main thread does next, through the OpenMP
    // runtime, which the thread checker of the sanitizer builds cannot see; this count states the
    // same order in a way it sees, also for a step whose early accesses it no longer remembers.
    std::atomic<int32_t> finished{0};
#pragma omp parallel num_threads(workers)
    {
        const int thread = omp_get_thread_num();
        if (thread == 0 && read_ahead != nullptr) fill_batch(reader, read_ahead);
        if (thread == std::min(2, workers - 1)) append_waiting(pass->root, waiting);
        if (thread == 1) choose_waiting(pass->root, waiting);
        if (thread == std::min(3, workers - 1)) write_waiting(waiting);
        encode_batch(&job);
        finished.fetch_add(1, std::memory_order_release);
    }
    finished.load(std::memory_order_acquire);
}

// Exact mode with -S: the run's record number at which the next part begins, -1 for none.
int64_t next_part_start(int64_t reads) {
    if (!settings.exact || settings.split_reads <= 0) return -1;
    return (reads / settings.split_reads + 1) * settings.split_reads;
}

[[noreturn]] void report_fault(const RawRecord* raw, int64_t index, const InputReader* reader) {
    const char* file = reader->path;
    long long record = reader->interleaved ? 2 * index + 1 : index + 1;
    if (raw->fault_end == 1) {
        if (reader->interleaved) record = 2 * index + 2;
        if (reader->paired_files) file = reader->partner;
    }
    fatal("File %s, record %lld: %s\n", file, record, record_fault_text(raw->fault));
}

// Counts a pair whose mates' names disagree and keeps where the first one is.
void note_mate_mismatch(int64_t index, const InputReader* reader, PassResult* result) {
    if (result->mate_name_mismatches++ > 0) return;
    char where[3 * TEXT_SIZE];
    if (reader->interleaved)
        std::snprintf(where, sizeof where, "records %lld and %lld of %s",
                      static_cast<long long>(2 * index + 1), static_cast<long long>(2 * index + 2),
                      reader->path);
    else
        std::snprintf(where, sizeof where, "record %lld of %s and %s",
                      static_cast<long long>(index + 1), reader->path, reader->partner);
    result->first_mate_mismatch = where;
}

// The records of one input file (and its partner). Returns the records stored.
long long bucket_file(PassState* pass, InputReader* reader) {
    const uint64_t limit = settings.bucket_set_size;
    int64_t& reads = pass->result.reads;
    long long file_records = 0;

    int32_t current = 0;
    ReadBatch* batch = &pass_storage.batches[0];
    ReadBatch* spare = &pass_storage.batches[1];
    Placement waiting = {nullptr, 0, 0, 0, false, false, 0, 0};
    int32_t pool = 0;
    fill_batch(reader, batch);
    for (;;) {
        bool spare_filled = false;
        while (batch->done < batch->count) {
            const int32_t begin = batch->done;
            int32_t stop = plan_stop(batch, pass->bucket_bytes.load(), limit);
            // A part of an exact run ends with a set of its own.
            const int64_t part_start = next_part_start(reads);
            if (part_start >= 0 && stop - begin > part_start - reads)
                stop = begin + static_cast<int32_t>(part_start - reads);
            ReadBatch* read_ahead = !spare_filled && !batch->input_ended ? spare : nullptr;
            run_region(pass, batch, begin, stop, reader, read_ahead, &waiting, pool);
            if (read_ahead != nullptr) spare_filled = true;

            // The first faulty record of the region is reported once the region is encoded.
            for (int32_t s = begin; s < stop; s++) {
                if (batch->records[s].fault != RECORD_OK)
                    report_fault(&batch->records[s], batch->first_record + s, reader);
                if (batch->records[s].names_differ)
                    note_mate_mismatch(batch->first_record + s, reader, &pass->result);
            }
            advance(&waiting, batch, begin, stop, pool, reads);
            pool = (pool + 1) % CANDIDATE_POOLS;
            reads += stop - begin;
            file_records += stop - begin;
            batch->done = stop;
            // The bytes are compared after every record: before `stop` they cannot have reached
            // the set size. A set holds every record before its dump.
            if (pass->bucket_bytes.load() >= limit) {
                place_all(pass->root, &waiting);
                dump_set(pass);
            }
            if (part_start >= 0 && reads == part_start) {
                place_all(pass->root, &waiting);
                if (pass->bucket_bytes.load() != 0) dump_set(pass);
                exact_set_part_end(static_cast<int32_t>(part_start / settings.split_reads) - 1,
                                   pass->result.set_count);
            }
        }
        if (batch->failed) fatal("%s", batch->error);
        report_progress(reader);
        if (batch->input_ended) break;
        if (!spare_filled) fill_batch(reader, spare);
        // The batch after the spare is the one whose records may still wait for their choice:
        // three turn so that the read-ahead never overwrites them.
        current = (current + 1) % BATCH_COUNT;
        batch = spare;
        spare = &pass_storage.batches[(current + 1) % BATCH_COUNT];
    }
    place_all(pass->root, &waiting);
    return file_records;
}

}  // namespace

void encode_batch(BatchJob* job) {
    const int32_t worker_index = omp_get_thread_num();
    pass_storage.workers[worker_index].pools[job->pool].used = 0;
    pass_storage.workers[worker_index].pools[job->pool].side_used = 0;
    uint64_t local_bytes = 0;
    for (;;) {
        const int32_t start = job->next_claim.fetch_add(CLAIM_RECORDS, std::memory_order_relaxed);
        if (start >= job->end) break;
        const int32_t stop = std::min(start + CLAIM_RECORDS, job->end);
        for (int32_t s = start; s < stop; s++)
            local_bytes += store_record(job, worker_index, &job->batch->records[s]);
    }
    job->bucket_bytes->fetch_add(local_bytes);
}

void entry_arenas_reset(bool release_memory) {
    for (int32_t w = 0; w < pass_storage.worker_count; w++) pass_storage.workers[w].arena = {};
    while (blocks_in_use != nullptr) {
        ArenaBlock* block = blocks_in_use;
        blocks_in_use = block->next;
        block->next = blocks_free;
        blocks_free = block;
    }
    if (!release_memory) return;
    while (blocks_free != nullptr) {
        ArenaBlock* block = blocks_free;
        blocks_free = block->next;
        std::free(block);
    }
}

PassResult bucket_inputs(char** paths, int path_count, CoreNode* root,
                         const QualityProfile profiles[2]) {
    PassState pass;
    pass.root = root;
    pass.profiles = profiles;
    PassResult& result = pass.result;
    for (int e = 0; e < 2; e++) result.read_length[e] = profiles[e].read_length;
    // The dump and the held set find the touched buckets in id order by position alone, as the
    // table automaton places its nodes.
    if (!core_positions_are_ids(root))
        fatal("The core automaton's nodes are not placed in id order\n");
    std::free(pass_storage.touched);
    pass_storage.touched_words = (static_cast<int64_t>(core_node_count) + 1 + 63) / 64;
    pass_storage.touched = static_cast<uint64_t*>(
        std::calloc(static_cast<size_t>(pass_storage.touched_words), sizeof(uint64_t)));
    if (pass_storage.touched == nullptr)
        fatal("out of memory: cannot allocate the marks of the buckets\n");
    std::free(pass_storage.counted);
    pass_storage.counted_words = (static_cast<int64_t>(core_node_count) + 1 + 31) / 32;
    pass_storage.counted = static_cast<uint64_t*>(
        std::calloc(static_cast<size_t>(pass_storage.counted_words), sizeof(uint64_t)));
    if (pass_storage.counted == nullptr)
        fatal("out of memory: cannot allocate the marks of the buckets\n");
    for (PlacedList& list : pass_storage.placed) list.count = 0;
    for (int kind = 0; kind < 2; kind++) {
        const size_t item = kind == 0 ? sizeof(std::atomic<uint64_t>) : sizeof(Bucket);
        const int64_t pages =
            static_cast<int64_t>((static_cast<size_t>(core_node_count) + 1) * item / PAGE_BYTES) +
            2;
        delete[] pass_storage.page_made[kind];
        pass_storage.page_made[kind] = new (std::nothrow) std::atomic<uint8_t>[pages]();
        if (pass_storage.page_made[kind] == nullptr)
            fatal("out of memory: cannot allocate the marks of the buckets\n");
        pass_storage.made_pages[kind] = pages;
    }
    pass_storage.touched_overflow = false;

    InputReader reader;
    reader.pass = &pass;
    reader.first = &input_streams[0];
    reader.second = &input_streams[1];
    reader.interleaved = settings.interleaved;
    reader.paired_files = settings.paired && !settings.interleaved;
    reader.bytes_before = 0;

    int64_t all_bytes = 0;
    for (int f = 0; f < path_count; f++) {
        all_bytes += size_on_disk(paths[f]);
        const char* name = reader.paired_files ? second_end_file(paths[f]) : nullptr;
        if (name != nullptr) all_bytes += size_on_disk(name);
    }
    progress_start("Reading", all_bytes, PROGRESS_BYTES);
    if (settings.exact) exact_begin();

    for (int f = 0; f < path_count; f++) {
        const char* path = paths[f];
        char partner[TEXT_SIZE] = "";
        // The quality scan leaves the first input open at its first byte.
        const bool scanned = f == 0 && stream_is_open(reader.first);
        if (!scanned) stream_open(reader.first, path, 0);
        if (!stream_is_open(reader.first))
            fatal("Cannot read file %s: %s\n", path, std::strerror(errno));
        if (reader.paired_files) {
            const char* name = second_end_file(path);
            if (name == nullptr)
                fatal("Cannot name the second-end file of %s: its name holds no '1'\n", path);
            std::snprintf(partner, sizeof partner, "%s", name);
            if (!scanned || !stream_is_open(reader.second)) stream_open(reader.second, partner, 0);
            if (!stream_is_open(reader.second))
                fatal("Cannot read file %s: %s\n", partner, std::strerror(errno));
        }
        reader.path = path;
        reader.partner = partner;
        reader.next_record = 0;

        const long long file_records = bucket_file(&pass, &reader);

        add_file_size(reader.first, &result);
        add_data_size(reader.first, &result);
        reader.bytes_before += reader.first->file_bytes;
        stream_close(reader.first);
        if (reader.paired_files) {
            add_file_size(reader.second, &result);
            add_data_size(reader.second, &result);
            reader.bytes_before += reader.second->file_bytes;
            stream_close(reader.second);
        }
        progress_hide();
        std::fprintf(stderr, "\tDone with file %s, %lld reads found\n", path, file_records);
        if (reader.paired_files)
            std::fprintf(stderr, "\t     also file %s with %lld reads\n", partner, file_records);
    }

    progress_end();
    for (int32_t w = 0; w < pass_storage.worker_count; w++) {
        const RecordChanges& changes = pass_storage.workers[w].changes;
        result.changes.lossy_qualities += changes.lossy_qualities;
        result.changes.n_qualities += changes.n_qualities;
        result.changes.names_cut += changes.names_cut;
        pass_storage.workers[w].changes = {};
    }
    // A run whose buckets all fit in the set size keeps its only set in memory: the output is cut
    // from the buckets instead of a set written and read back.
    bool held = false;
    if (pass.bucket_bytes.load() != 0) {
        const int32_t root_reads = core_bucket(root, root)->count;
        held = !pass_storage.touched_overflow &&
               temp_set_hold(result.set_count, root, pass_storage.touched,
                             pass_storage.touched_words, result.read_length);
        if (held) {
            result.unbucketed_reads += root_reads;
            result.set_count++;
            pass.bucket_bytes = 0;
        } else {
            dump_set(&pass);
        }
    }
    if (!held) {
        entry_arenas_reset(true);
        std::free(pass_storage.touched);
    }
    if (settings.exact) {
        exact_finish_input();
        // The last part ends with the last set; a run whose records fill its last part exactly
        // has no part after it.
        const int64_t per_part = settings.split_reads > 0 ? settings.split_reads : 0;
        const int32_t parts = per_part > 0 && result.reads > 0
                                  ? static_cast<int32_t>((result.reads + per_part - 1) / per_part)
                                  : 1;
        exact_set_part_end(parts - 1, result.set_count);
        result.exact = exact_run();
        result.digests.count = result.exact.text_count;
        std::memcpy(result.digests.md5, result.exact.md5, sizeof result.digests.md5);
    }
    pass_storage.touched = nullptr;
    pass_storage.touched_words = 0;
    std::free(pass_storage.counted);
    pass_storage.counted = nullptr;
    pass_storage.counted_words = 0;
    for (int kind = 0; kind < 2; kind++) {
        delete[] pass_storage.page_made[kind];
        pass_storage.page_made[kind] = nullptr;
        pass_storage.made_pages[kind] = 0;
    }
    for (int e = 0; e < 2; e++) {
        if (input_stream_ready[e]) stream_free(&input_streams[e]);
        input_stream_ready[e] = false;
    }
    return result;
}
