// The main pass: FASTQ records read on the main thread, encoded and assigned to the buckets of
// their cores by a team of workers, and dumped as temporary sets whenever the buckets hold the
// bucket-set size.
//
// The dump rule works on groups of `threads` records, counted from the start of each file:
// after each group the accounted bucket bytes are compared with the set size. The team does not
// meet once per group, though: records are read ahead in batches of BATCH_RECORDS_PER_WORKER
// per worker, and the main thread reads the next batch while the team encodes the current one.
// A record's accounted bytes are bounded by its line lengths, so before a region starts the main
// thread knows the first group end at which the bytes could reach the set size; the region
// stops there and the comparison is made. Every dump therefore follows exactly the records it
// would follow with one region per group, and with one worker the records reach their buckets
// in input order, each choosing its core after all earlier ones were counted.
#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
            fatal("Cannot allocate %zu bytes for bucket entries\n", ARENA_BLOCK_SIZE);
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

// The file (and partner) being read, and how far.
struct InputReader {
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
    progress_update(done, total_reads);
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

// One line into buf (TEXT_SIZE bytes of room) with a trailing carriage return dropped. Returns
// its length (0 for an empty line), -1 at the end of the data, -2 for a line too long for the
// record buffers or holding a NUL byte (its message stored in the batch).
int64_t read_line(Stream* stream, char* buf, const char* path, long long record, ReadBatch* batch,
                  uint8_t* end_class = nullptr) {
    bool line_feed = false;
    int64_t length = stream_getline_end(stream, buf, TEXT_SIZE, &line_feed);
    if (length == -2) {
        fail_batch(batch, "File %s, record %lld: a line is longer than %d characters\n", path,
                   record, TEXT_SIZE - 2);
        return -2;
    }
    if (length < 0) return -1;
    // The checks and encoders after this read C strings: a NUL byte would silently cut the line.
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

// Reads the four lines of one end of a record into the batch's text and notes them in
// raw->line[end]; the separator line is read where the quality line then goes. Blank lines
// before the name line are skipped. Returns 1 for a record, 0 when the data ends before a name
// line, -1 for any other irregularity (an end of data inside the record included), whose
// message is then stored in the batch.
int read_record_end(Stream* stream, const char* path, long long record, ReadBatch* batch,
                    RawRecord* raw, int end) {
    char* at = batch->text + batch->text_used;
    const bool exact = settings.exact;
    uint8_t ends[4] = {END_LF, END_LF, END_LF, END_LF};
    int64_t length;
    for (;;) {
        length = read_line(stream, at, path, record, batch, &ends[0]);
        if (length != 0) break;
        // A line of nothing but its line end: in exact mode "\r" at the very end counts too.
        if (exact) exact_blank_line(end, ends[0]);
    }
    if (length == -2) return -1;
    if (length < 0) return 0;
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

    static char plus_line[TEXT_SIZE];
    int64_t plus_length = 0;
    const int rest[3] = {LINE_BASES, LINE_QUALITY, LINE_QUALITY};
    for (int i = 0; i < 3; i++) {
        at = batch->text + batch->text_used;
        length = read_line(stream, at, path, record, batch, &ends[i + 1]);
        if (length == -2) return -1;
        if (length < 0) {
            fail_batch(batch, "File %s, record %lld: the file ends inside a record\n", path,
                       record);
            return -1;
        }
        if (i == 1) {
            if (at[0] != '+') {
                fail_batch(batch,
                           "File %s, record %lld: not a FASTQ record (the third line must start "
                           "with '+')\n",
                           path, record);
                return -1;
            }
            if (exact) {
                plus_length = length - 1;
                std::memcpy(plus_line, at + 1, static_cast<size_t>(length));
            }
            continue;  // the quality line overwrites the separator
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
        const char* text = batch->text;
        ExactLines lines;
        lines.name = text + raw->line[end][LINE_NAME] + 1;
        lines.name_length = static_cast<int32_t>(raw->length[end][LINE_NAME]) - 1;
        lines.bases = text + raw->line[end][LINE_BASES];
        lines.length = static_cast<int32_t>(raw->length[end][LINE_BASES]);
        lines.plus = plus_line;
        lines.plus_length = static_cast<int32_t>(plus_length);
        lines.quality = text + raw->line[end][LINE_QUALITY];
        // A quality line of another length is refused by the workers; until then the side
        // record must not read past either line.
        if (raw->length[end][LINE_QUALITY] < raw->length[end][LINE_BASES])
            lines.length = static_cast<int32_t>(raw->length[end][LINE_QUALITY]);
        std::memcpy(lines.ends, ends, sizeof ends);
        lines.blanks = nullptr;
        lines.first_name = nullptr;
        lines.first_name_length = 0;
        exact_take_end(end, lines);
    }
    return 1;
}

// Most bytes the record can be accounted with: the name block, ceil(bases / 4) packed bytes and
// at most one run-length byte per quality of each end, and the entry.
uint32_t accounted_bound(const RawRecord* raw, int ends) {
    uint64_t bound = ENTRY_OVERHEAD;
    if (names_in_records())
        bound += 1 + std::min<uint32_t>(raw->length[0][LINE_NAME], NAME_BLOCK_MAX);
    for (int e = 0; e < ends; e++) {
        // Exact mode stores every read of an end at its stored length.
        if (settings.exact)
            bound += static_cast<uint32_t>(packed_bases_size(read_length[e])) +
                     static_cast<uint32_t>(read_length[e]);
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
        length = read_line(reader->second, buf, reader->partner, reader->next_record + 1, batch,
                           &end_class);
        if (length != 0) break;
        if (settings.exact) exact_blank_line(1, end_class);
    }
    if (length > 0)
        fail_batch(batch, "File %s has more records than %s\n", reader->partner, reader->path);
}

// Fills the batch with the next records of the file, until it is full, the file ends or a
// record is malformed. A malformed record ends the reading of the file: the records of its group
// are dropped (its group never comes complete), and the message waits in the batch until the
// records before the group are stored.
void fill_batch(InputReader* reader, ReadBatch* batch, int32_t group) {
    batch->count = 0;
    batch->done = 0;
    batch->text_used = 0;
    batch->first_record = reader->next_record;
    batch->input_ended = false;
    batch->failed = false;
    const int ends = bucket_two_ends() ? 2 : 1;
    bool malformed = false;

    while (batch->count < batch->capacity &&
           batch->text_capacity - batch->text_used >= RECORD_TEXT_ROOM) {
        RawRecord* raw = &batch->records[batch->count];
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
        if (got <= 0) {
            malformed = true;
            break;
        }
        raw->bound = accounted_bound(raw, ends);
        raw->fault = RECORD_OK;
        batch->count++;
        reader->next_record++;
    }

    if (batch->failed) batch->input_ended = true;
    if (malformed) {
        const int64_t group_start = reader->next_record / group * group;
        batch->count =
            static_cast<int32_t>(std::max<int64_t>(0, group_start - batch->first_record));
    }
}

// ---- Encoding -----------------------------------------------------------------------------

// Links the worker's pending entries into their buckets with one entry into the critical
// section, and marks the buckets that take their first entry since the last dump.
void link_pending(WorkerState* worker, const CoreNode* root) {
    if (worker->pending_count == 0) return;
#pragma omp critical
    {
        for (int32_t i = 0; i < worker->pending_count; i++) {
            CoreNode* node = worker->pending_node[i];
            BucketEntry* entry = worker->pending_entry[i];
            Bucket* bucket = core_bucket(root, node);
            if (bucket->count == 0) {
                bucket->first = entry;
                const int64_t position = node - root;
                if (position >= 0 && position / 64 < pass_storage.touched_words)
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
    worker->pending_count = 0;
}

// Exact mode: what the stored files hold of one end (every letter other than A, C, G, T as N,
// the read padded or cut to the end's stored length) into the worker's lines. Returns the fault
// of a record that even exact mode cannot take, RECORD_OK otherwise.
int prepare_exact_end(const char* bases, uint32_t length, const char* quality,
                      uint32_t quality_length, int end, int32_t offset, RecordLines* lines) {
    for (uint32_t i = 0; i < quality_length; i++) {
        unsigned char code = static_cast<unsigned char>(quality[i]);
        if (code < '!' || code > '~') return FAULT_QUALITY_CHARACTER;
    }
    if (quality_length != length) return FAULT_QUALITY_LENGTH;
    const uint32_t stored = static_cast<uint32_t>(read_length[end]);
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

// Exact mode: checks, encodes and assigns one record like store_record; the core is found in the
// read's own bases, before padding. The entry is left for the main thread to link.
uint64_t store_exact_record(const BatchJob* job, WorkerState* worker, RawRecord* raw) {
    const char* text = job->batch->text;
    const int ends = bucket_two_ends() ? 2 : 1;
    for (int e = 0; e < ends; e++) {
        int fault =
            prepare_exact_end(text + raw->line[e][LINE_BASES], raw->length[e][LINE_BASES],
                              text + raw->line[e][LINE_QUALITY], raw->length[e][LINE_QUALITY], e,
                              job->profiles[e].offset, &worker->lines);
        if (fault != RECORD_OK) {
            raw->fault = fault;
            raw->fault_end = e;
            raw->entry = nullptr;
            return 0;
        }
    }
    CoreNode* node = core_find(worker->lines.line[0][LINE_BASES], job->root);
    core_hits(job->root, node).fetch_add(1, std::memory_order_relaxed);
    for (int e = 0; e < ends; e++) {
        char* b = worker->lines.line[e][LINE_BASES];
        const uint32_t length = raw->length[e][LINE_BASES];
        const uint32_t stored = static_cast<uint32_t>(read_length[e]);
        for (uint32_t i = length; i < stored; i++) b[i] = 'A';
        b[stored] = '\0';
    }
    worker->lines.line[0][LINE_NAME][0] = '\0';

    EncodedRecord* record = &worker->record;
    encode_record(&worker->lines, job->profiles, record);
    const size_t size = static_cast<size_t>(record->size);
    uint8_t* data = arena_data(&worker->arena, size);
    std::memcpy(data, record->data, size);
    BucketEntry* entry = arena_entry(&worker->arena);
    entry->data = data;
    entry->size = record->size;
    entry->first_size = record->first_size;
    entry->next = nullptr;
    raw->entry = entry;
    raw->node = node;
    return static_cast<uint64_t>(record->size) + ENTRY_OVERHEAD;
}

// Checks, encodes and assigns one record; returns its accounted bytes, 0 when it failed the
// check.
uint64_t store_record(const BatchJob* job, WorkerState* worker, RawRecord* raw) {
    if (settings.exact) return store_exact_record(job, worker, raw);
    const char* text = job->batch->text;
    const int ends = bucket_two_ends() ? 2 : 1;
    // The check comes first: encoding rewrites the quality lines, and a record that the set
    // layout cannot carry must never reach a bucket.
    for (int e = 0; e < ends; e++) {
        // Only the first end's name is stored, so only its length matters.
        const char* name = e == 0 ? text + raw->line[0][LINE_NAME] : "@";
        int fault = check_record_end(name, text + raw->line[e][LINE_BASES],
                                     text + raw->line[e][LINE_QUALITY], read_length[e]);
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

    EncodedRecord* record = &worker->record;
    encode_record(&worker->lines, job->profiles, record);
    CoreNode* node = core_find(worker->lines.line[0][LINE_BASES], job->root);
    // Counted at once, so that this worker's next read already sees it.
    core_hits(job->root, node).fetch_add(1, std::memory_order_relaxed);

    const size_t size = static_cast<size_t>(record->size);
    uint8_t* data = arena_data(&worker->arena, size);
    std::memcpy(data, record->data, size);
    BucketEntry* entry = arena_entry(&worker->arena);
    entry->data = data;
    entry->size = record->size;
    entry->first_size = record->first_size;
    entry->next = nullptr;
    worker->pending_entry[worker->pending_count] = entry;
    worker->pending_node[worker->pending_count] = node;
    worker->pending_count++;
    return static_cast<uint64_t>(record->size) + ENTRY_OVERHEAD;
}

// ---- The pass -----------------------------------------------------------------------------

// The size of a regular file; for a pipe or standard input, the bytes read from it.
void add_file_size(const Stream* stream) {
    struct stat info;
    if (std::strcmp(stream->path, "-") != 0 && stat(stream->path, &info) == 0 &&
        S_ISREG(info.st_mode))
        input_bytes += static_cast<int64_t>(info.st_size);
    else
        input_bytes += stream->file_bytes;
}

// The data of a file read to its end; a file whose bytes are not its data was compressed.
void add_data_size(const Stream* stream) {
    input_data_bytes += stream->delivered;
    if (stream->delivered != stream->file_bytes) input_compressed = true;
}

int64_t size_on_disk(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// True when the dump rule compares after records[i]: the end of a group of the file.
bool is_group_end(const ReadBatch* batch, int32_t i, int32_t group) {
    return (batch->first_record + i + 1) % group == 0 ||
           (batch->input_ended && i == batch->count - 1);
}

// End of the next region: the first group end at which the bytes could reach the set size,
// else the end of the batch.
int32_t plan_stop(const ReadBatch* batch, int32_t group, uint64_t bytes, uint64_t limit) {
    for (int32_t i = batch->done; i < batch->count; i++) {
        bytes += batch->records[i].bound;
        if (bytes >= limit && is_group_end(batch, i, group)) return i + 1;
    }
    return batch->count;
}

struct PassState {
    CoreNode* root;
    bool ordered;
};

void dump_set(const PassState* pass) {
    temp_set_write_touched(set_count, pass->root,
                           pass_storage.touched_overflow ? nullptr : pass_storage.touched,
                           pass_storage.touched_words, pass->ordered);
    set_count++;
    bucket_bytes = 0;
    std::memset(pass_storage.touched, 0,
                static_cast<size_t>(pass_storage.touched_words) * sizeof(uint64_t));
    pass_storage.touched_overflow = false;
    entry_arenas_reset(false);
}

// Encodes records [begin, end) of the batch on the team; the main thread, as worker 0, first
// fills read_ahead (when given) with the next records of the file.
void run_region(const PassState* pass, ReadBatch* batch, const QualityProfile* profiles,
                int32_t begin, int32_t end, InputReader* reader, ReadBatch* read_ahead,
                int32_t group) {
    BatchJob job;
    job.root = pass->root;
    job.batch = batch;
    job.profiles = profiles;
    job.begin = begin;
    job.end = end;
    job.next_claim.store(begin);
    job.bucket_bytes = &bucket_bytes;
    if (pass_storage.worker_count == 1) {
        encode_batch(&job);
        if (read_ahead != nullptr) fill_batch(reader, read_ahead, group);
        return;
    }
#pragma omp parallel num_threads(pass_storage.worker_count)
    {
        if (omp_get_thread_num() == 0 && read_ahead != nullptr)
            fill_batch(reader, read_ahead, group);
        encode_batch(&job);
    }
}

// Exact mode: links the records [begin, end) of the batch into their buckets in input order and
// writes their buckets' ids; `first` is the run's record number of records[begin].
void link_in_order(const PassState* pass, ReadBatch* batch, int32_t begin, int32_t end,
                   int64_t first) {
    for (int32_t s = begin; s < end; s++) {
        RawRecord* raw = &batch->records[s];
        if (raw->fault != RECORD_OK || raw->entry == nullptr) continue;
        Bucket* bucket = core_bucket(pass->root, raw->node);
        if (bucket->count == 0) {
            bucket->first = raw->entry;
            const int64_t position = raw->node - pass->root;
            if (position >= 0 && position / 64 < pass_storage.touched_words)
                pass_storage.touched[position / 64] |= uint64_t{1} << (position % 64);
            else
                pass_storage.touched_overflow = true;
        } else {
            bucket->last->next = raw->entry;
        }
        bucket->last = raw->entry;
        bucket->count++;
        // The root's bucket (reads without a core) is written under its own id.
        exact_label(first + (s - begin), raw->node == pass->root ? ROOT_BUCKET_ID : raw->node->id);
    }
}

// Exact mode with -S: the run's record number at which the next part begins, -1 for none.
int64_t next_part_start() {
    if (!settings.exact || settings.split_reads <= 0) return -1;
    return (total_reads / settings.split_reads + 1) * settings.split_reads;
}

// The earliest record of the file that failed the check and is not reported yet.
struct PendingFault {
    int64_t index;  // record of the file (pairs count once), -1 for none
    int32_t fault;
    int32_t end;
};

[[noreturn]] void report_fault(const PendingFault& pending, const InputReader* reader) {
    const char* file = reader->path;
    long long record = reader->interleaved ? 2 * pending.index + 1 : pending.index + 1;
    if (pending.end == 1) {
        if (reader->interleaved) record = 2 * pending.index + 2;
        if (reader->paired_files) file = reader->partner;
    }
    fatal("File %s, record %lld: %s\n", file, record, record_fault_text(pending.fault));
}

// The records of one input file (and its partner). Returns the records stored.
long long bucket_file(const PassState* pass, InputReader* reader, const QualityProfile* profiles) {
    const int32_t group = pass_storage.worker_count;
    const uint64_t limit = settings.bucket_set_size;
    long long file_records = 0;
    long long checked_at = 0;  // file_records at the last comparison with the set size
    PendingFault pending = {-1, RECORD_OK, 0};

    ReadBatch* batch = &pass_storage.batches[0];
    ReadBatch* spare = &pass_storage.batches[1];
    fill_batch(reader, batch, group);
    for (;;) {
        bool spare_filled = false;
        while (batch->done < batch->count) {
            const int32_t begin = batch->done;
            int32_t stop = plan_stop(batch, group, bucket_bytes.load(), limit);
            // A part of an exact run ends with a set of its own.
            const int64_t part_start = next_part_start();
            if (part_start >= 0 && stop - begin > part_start - total_reads)
                stop = begin + static_cast<int32_t>(part_start - total_reads);
            ReadBatch* read_ahead = !spare_filled && !batch->input_ended ? spare : nullptr;
            run_region(pass, batch, profiles, begin, stop, reader, read_ahead, group);
            if (read_ahead != nullptr) spare_filled = true;
            if (settings.exact) link_in_order(pass, batch, begin, stop, total_reads);

            for (int32_t s = begin; s < stop && pending.index < 0; s++) {
                const RawRecord* raw = &batch->records[s];
                if (raw->fault != RECORD_OK)
                    pending = {batch->first_record + s, raw->fault, raw->fault_end};
            }
            total_reads += stop - begin;
            file_records += stop - begin;
            batch->done = stop;

            // A faulty record is reported once its group is complete, as one region per group
            // would: a malformed record later in the same group is reported instead.
            const bool group_end = is_group_end(batch, stop - 1, group);
            const long long complete = group_end ? file_records : file_records / group * group;
            if (pending.index >= 0 && pending.index < complete) report_fault(pending, reader);
            if (group_end) {
                checked_at = file_records;
                if (bucket_bytes.load() >= limit) dump_set(pass);
            }
            if (part_start >= 0 && total_reads == part_start) {
                if (bucket_bytes.load() != 0) dump_set(pass);
                exact_set_part_end(static_cast<int32_t>(part_start / settings.split_reads) - 1,
                                   set_count);
            }
        }
        if (batch->failed) fatal("%s", batch->error);
        report_progress(reader);
        if (batch->input_ended) break;
        if (!spare_filled) fill_batch(reader, spare, group);
        std::swap(batch, spare);
    }

    // The file's last group ended where only an empty batch could tell.
    if (pending.index >= 0) report_fault(pending, reader);
    if (file_records > checked_at && bucket_bytes.load() >= limit) dump_set(pass);
    return file_records;
}

}  // namespace

void encode_batch(BatchJob* job) {
    WorkerState* worker = &pass_storage.workers[omp_get_thread_num()];
    worker->pending_count = 0;
    uint64_t local_bytes = 0;
    for (;;) {
        const int32_t start = job->next_claim.fetch_add(CLAIM_RECORDS, std::memory_order_relaxed);
        if (start >= job->end) break;
        const int32_t stop = std::min(start + CLAIM_RECORDS, job->end);
        for (int32_t s = start; s < stop; s++)
            local_bytes += store_record(job, worker, &job->batch->records[s]);
        link_pending(worker, job->root);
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

int32_t bucket_inputs(char** paths, int path_count, CoreNode* root,
                      const QualityProfile profiles[2]) {
    PassState pass;
    pass.root = root;
    // With the table automaton the dump finds the touched buckets in id order by position alone.
    pass.ordered = core_positions_are_ids(root);
    std::free(pass_storage.touched);
    pass_storage.touched_words = (static_cast<int64_t>(core_node_count) + 1 + 63) / 64;
    pass_storage.touched = static_cast<uint64_t*>(
        std::calloc(static_cast<size_t>(pass_storage.touched_words), sizeof(uint64_t)));
    if (pass_storage.touched == nullptr) fatal("Cannot allocate the marks of the buckets\n");
    pass_storage.touched_overflow = false;

    InputReader reader;
    reader.first = &input_streams[0];
    reader.second = &input_streams[1];
    reader.interleaved = settings.interleaved;
    reader.paired_files = settings.paired && !settings.interleaved;
    reader.bytes_before = 0;

    int64_t all_bytes = 0;
    for (int f = 0; f < path_count; f++) {
        all_bytes += size_on_disk(paths[f]);
        const char* name = reader.paired_files ? paired_name(paths[f]) : nullptr;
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
        if (!stream_is_open(reader.first)) fatal("Cannot read file %s\n", path);
        if (reader.paired_files) {
            const char* name = paired_name(path);
            if (name == nullptr)
                fatal("Cannot name the second-end file of %s: its name holds no '1'\n", path);
            std::snprintf(partner, sizeof partner, "%s", name);
            if (!scanned || !stream_is_open(reader.second)) stream_open(reader.second, partner, 0);
            if (!stream_is_open(reader.second)) fatal("Cannot read file %s\n", partner);
        }
        reader.path = path;
        reader.partner = partner;
        reader.next_record = 0;

        const long long file_records = bucket_file(&pass, &reader, profiles);

        add_file_size(reader.first);
        add_data_size(reader.first);
        reader.bytes_before += reader.first->file_bytes;
        stream_close(reader.first);
        if (reader.paired_files) {
            add_file_size(reader.second);
            add_data_size(reader.second);
            reader.bytes_before += reader.second->file_bytes;
            stream_close(reader.second);
        }
        progress_hide();
        std::fprintf(stderr, "\tDone with file %s, %lld reads found\n", path, file_records);
        if (reader.paired_files)
            std::fprintf(stderr, "\t     also file %s with %lld reads\n", partner, file_records);
    }

    progress_end();
    // A run whose buckets all fit in the set size keeps its only set in memory: the output is cut
    // from the buckets instead of a set written and read back.
    bool held = false;
    if (bucket_bytes.load() != 0) {
        held = pass.ordered && !pass_storage.touched_overflow &&
               temp_set_hold(set_count, root, pass_storage.touched, pass_storage.touched_words);
        if (held) {
            set_count++;
            bucket_bytes = 0;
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
        const int32_t parts = per_part > 0 && total_reads > 0
                                  ? static_cast<int32_t>((total_reads + per_part - 1) / per_part)
                                  : 1;
        exact_set_part_end(parts - 1, set_count);
    }
    pass_storage.touched = nullptr;
    pass_storage.touched_words = 0;
    for (int e = 0; e < 2; e++) {
        if (input_stream_ready[e]) stream_free(&input_streams[e]);
        input_stream_ready[e] = false;
    }
    return set_count;
}
