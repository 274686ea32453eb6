// The dump of all non-empty buckets to one numbered temporary set: name blocks, bases and
// qualities to separate files, bucket after bucket in increasing id order, and one index entry
// per bucket.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/progress.h"
#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

// A record cut into its pieces, in SET_DATA_FILES order: names, first-end bases and qualities,
// second-end bases and qualities (the last two with two ends only).
struct RecordPieces {
    const uint8_t* start[5];
    int32_t size[5];
    int count;  // 3 with one end, 5 with two
};

// Offsets come from the record layout; the checks of the main pass guarantee that every record
// has exactly the bases piece its end's read length gives.
RecordPieces split_record(const BucketEntry* entry, const SetLayout& layout) {
    const uint8_t* data = entry->data;
    const int32_t name_size = names_in_records() ? 1 + data[0] : 0;
    const int32_t bases1 = layout.bases[0];
    const int32_t bases2 = layout.bases[1];
    RecordPieces pieces;
    pieces.count = set_data_file_count(layout.two_ends);
    pieces.start[0] = data;
    pieces.size[0] = name_size;
    pieces.start[1] = data + name_size;
    pieces.size[1] = bases1;
    pieces.start[2] = data + name_size + bases1;
    pieces.size[2] = entry->first_size - name_size - bases1;
    pieces.start[3] = data + entry->first_size;
    pieces.size[3] = bases2;
    pieces.start[4] = data + entry->first_size + bases2;
    pieces.size[4] = entry->size - entry->first_size - bases2;
    return pieces;
}

// The one walk over a bucket's records: cuts each into its pieces, adds their sizes to totals
// (SET_DATA_FILES order) and hands the record and its pieces to visit.
template <typename Visit>
void walk_records(const BucketEntry* first, const SetLayout& layout, int64_t totals[5],
                  Visit&& visit) {
    for (const BucketEntry* entry = first; entry != nullptr; entry = entry->next) {
        const RecordPieces pieces = split_record(entry, layout);
        for (int p = 0; p < pieces.count; p++) totals[p] += pieces.size[p];
        visit(entry, pieces);
    }
}

// A bucket's records and then its index entry through put(file, bytes, size); empties the
// bucket (its entries stay in the entry arenas).
template <typename Put>
void emit_bucket(Bucket* bucket, int32_t id, const SetLayout& layout, Put&& put) {
    int64_t totals[5] = {0, 0, 0, 0, 0};
    walk_records(bucket->first, layout, totals,
                 [&put](const BucketEntry*, const RecordPieces& pieces) {
                     for (int p = 0; p < pieces.count; p++)
                         put(SET_DATA_FILES[p], pieces.start[p], pieces.size[p]);
                 });
    *bucket = Bucket{};
    uint8_t index_entry[SET_INDEX_ENTRY_MAX];
    put(SET_INDEX, index_entry, set_index_entry_put(index_entry, id, totals, layout.two_ends));
}

}  // namespace

SetLayout set_layout(const int32_t read_length[2]) {
    SetLayout layout;
    for (int e = 0; e < 2; e++)
        layout.bases[e] = static_cast<int32_t>(packed_bases_size(read_length[e]));
    layout.two_ends = bucket_two_ends();
    return layout;
}

void bucket_write(Bucket* bucket, Stream* streams, int32_t id, const SetLayout& layout) {
    emit_bucket(bucket, id, layout, [streams](int k, const uint8_t* bytes, int32_t size) {
        stream_write(&streams[k], bytes, size);
    });
}

namespace {

int set_files() { return set_file_count(bucket_two_ends()); }

void open_set(int32_t n) {
    char path[TEXT_SIZE];
    for (int k = 0; k < set_files(); k++) {
        temp_set_path(path, n, k);
        stream_open(&temp_streams[k], path, 1);
        if (!stream_is_open(&temp_streams[k]))
            fatal("Cannot create temporary file %s: %s\n", path, std::strerror(errno));
    }
}

// The root's bucket (reads without a core) goes last, then the set's files are closed.
void finish_set(int32_t n, CoreNode* root, const SetLayout& layout) {
    Bucket* bucket = core_bucket(root, root);
    if (bucket->count != 0) bucket_write(bucket, temp_streams, ROOT_BUCKET_ID, layout);
    for (int k = 0; k < set_files(); k++) stream_close(&temp_streams[k]);
    progress_hide();
    std::fprintf(stderr, "\tCreated temp file %d\n", n);
}

// The bytes of a run of buckets, file by file (index entries in file 3), gathered by one worker
// so that the main thread can hand them to the streams in order.
struct GatheredBytes {
    uint8_t* bytes[6];
    size_t size[6];
    size_t capacity[6];
};

void gather_put(GatheredBytes* out, int k, const uint8_t* src, size_t n) {
    if (n == 0) return;
    if (out->size[k] + n > out->capacity[k]) {
        size_t capacity = std::max(out->capacity[k] * 2, out->size[k] + n + 4096);
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(out->bytes[k], capacity));
        if (grown == nullptr)
            fatal("Cannot allocate %zu bytes to write a temporary set\n", capacity);
        out->bytes[k] = grown;
        out->capacity[k] = capacity;
    }
    std::memcpy(out->bytes[k] + out->size[k], src, n);
    out->size[k] += n;
}

// The same bytes as bucket_write, into `out`; empties the bucket.
void gather_bucket(GatheredBytes* out, Bucket* bucket, int32_t id, const SetLayout& layout) {
    emit_bucket(bucket, id, layout, [out](int k, const uint8_t* bytes, int32_t size) {
        gather_put(out, k, bytes, static_cast<size_t>(size));
    });
}

// Bitmap words per gathered run (4096 node positions), and runs gathered per worker before the
// main thread writes them: the bytes held besides the buckets stay a small share of the set.
constexpr int64_t GATHER_WORDS = 64;
constexpr int64_t GATHER_RUNS_PER_WORKER = 2;

// Below this many touched buckets a set is written by the main thread alone: waking the team
// for each window would cost more than the copying.
constexpr int64_t SERIAL_DUMP_BUCKETS = 4096;

// Writes the touched buckets in position (= id) order: the workers gather windows of runs of
// buckets into memory, and the main thread hands each window to the set's streams in run order.
// Runs without a touched bucket are skipped.
void write_touched_in_parallel(CoreNode* root, const uint64_t* touched, int64_t touched_words,
                               const SetLayout& layout) {
    const int workers = pass_storage.worker_count;
    const int64_t runs = (touched_words + GATHER_WORDS - 1) / GATHER_WORDS;
    std::vector<int64_t> busy;  // runs that hold a touched bucket
    int64_t marked = 0;
    for (int64_t r = 0; r < runs; r++) {
        int64_t bits = 0;
        const int64_t end = std::min(touched_words, (r + 1) * GATHER_WORDS);
        for (int64_t w = r * GATHER_WORDS; w < end; w++) bits += __builtin_popcountll(touched[w]);
        if (bits != 0) busy.push_back(r);
        marked += bits;
    }
    auto each_bucket = [&](int64_t run, auto&& write) {
        const int64_t end = std::min(touched_words, (run + 1) * GATHER_WORDS);
        for (int64_t w = run * GATHER_WORDS; w < end; w++) {
            for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1) {
                CoreNode* node = root + (w * 64 + __builtin_ctzll(bits));
                Bucket* bucket = core_bucket(root, node);
                if (node != root && bucket->count != 0) write(bucket, node->id);
            }
        }
    };
    if (workers == 1 || marked <= SERIAL_DUMP_BUCKETS) {
        for (int64_t run : busy) {
            each_bucket(run, [&layout](Bucket* bucket, int32_t id) {
                bucket_write(bucket, temp_streams, id, layout);
            });
        }
        return;
    }

    const int64_t window = GATHER_RUNS_PER_WORKER * workers;
    const int64_t busy_count = static_cast<int64_t>(busy.size());
    std::vector<GatheredBytes> gathered(static_cast<size_t>(window), GatheredBytes{});
    const int file_count = set_files();
    for (int64_t first = 0; first < busy_count; first += window) {
        const int64_t count = std::min(window, busy_count - first);
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1)
        for (int64_t r = 0; r < count; r++) {
            GatheredBytes* out = &gathered[static_cast<size_t>(r)];
            for (size_t& size : out->size) size = 0;
            each_bucket(busy[static_cast<size_t>(first + r)],
                        [out, &layout](Bucket* bucket, int32_t id) {
                            gather_bucket(out, bucket, id, layout);
                        });
        }
        for (int64_t r = 0; r < count; r++) {
            const GatheredBytes& out = gathered[static_cast<size_t>(r)];
            for (int k = 0; k < file_count; k++) {
                if (out.size[k] > 0)
                    stream_write(&temp_streams[k], out.bytes[k], static_cast<int64_t>(out.size[k]));
            }
        }
    }
    for (GatheredBytes& out : gathered) {
        for (uint8_t* bytes : out.bytes) std::free(bytes);
    }
}

}  // namespace

void temp_set_write_touched(int32_t n, CoreNode* root, const uint64_t* touched,
                            int64_t touched_words, const int32_t read_length[2]) {
    const SetLayout layout = set_layout(read_length);
    open_set(n);
    write_touched_in_parallel(root, touched, touched_words, layout);
    finish_set(n, root, layout);
}

// ---- A set held in memory ------------------------------------------------------------------
//
// When the buckets of the whole run fit in the set size, the run's only set is not written:
// its buckets stay where they are, and the set's files are read straight from them through
// streams whose backend walks the buckets in the order a dump would have written them.

namespace {

// One bucket of a held set: its id and its records, which belong to the entry arenas.
struct HeldBucket {
    int32_t id;
    int32_t count;         // records in the bucket
    int64_t first_record;  // its first record's place in HeldSet::records
    BucketEntry* first;
    int64_t totals[5];  // bytes of its records in each data file, in SET_DATA_FILES order
};

struct HeldSet {
    bool held;
    SetLayout layout;
    std::vector<HeldBucket> buckets;  // in set order: increasing id, the root's bucket last
    // Every record in set order. Reading a file of the set is then a walk along this array,
    // which can fetch the records ahead of their use instead of following each list link.
    std::vector<const BucketEntry*> records;
};
HeldSet held_set;

// Bytes one reading stream of a held set takes from the buckets at a time: the buckets already
// hold the data, so a small buffer suffices.
constexpr int64_t HELD_BUFFER_BYTES = int64_t{1} << 20;

// Where the reading of file k of the held set stands.
struct HeldCursor {
    size_t next_bucket;        // held_set.buckets index of the next bucket to read (index file)
    const HeldBucket* bucket;  // bucket being read, null before the first
    int64_t next_record;       // held_set.records index of the next record (data files)
    uint8_t index_entry[SET_INDEX_ENTRY_MAX];  // index file: the current bucket's index entry
    int32_t piece_size;  // bytes of the current piece (record piece or index entry)
    int32_t piece_done;  // bytes of it handed out
    const uint8_t* piece;
};
HeldCursor held_cursors[6];
StreamBackend saved_backends[6];
int64_t saved_capacities[6];

void cursor_reset(HeldCursor* cursor) { *cursor = HeldCursor{}; }

// Moves to the next bucket of the set; false after the last.
bool next_bucket(HeldCursor* cursor) {
    if (cursor->next_bucket == held_set.buckets.size()) return false;
    cursor->bucket = &held_set.buckets[cursor->next_bucket++];
    return true;
}

// Records fetched ahead of the one being cut: far enough for the memory loads to overlap.
constexpr int64_t FETCH_AHEAD = 16;

RecordPieces record_pieces(int64_t i) {
    const int64_t count = static_cast<int64_t>(held_set.records.size());
    if (i + 2 * FETCH_AHEAD < count) __builtin_prefetch(held_set.records[i + 2 * FETCH_AHEAD]);
    if (i + FETCH_AHEAD < count) __builtin_prefetch(held_set.records[i + FETCH_AHEAD]->data);
    return split_record(held_set.records[i], held_set.layout);
}

// The next piece of file k: a record's piece for a data file, a bucket's entry for the index.
// False at the end of the file.
bool next_piece(HeldCursor* cursor, int k) {
    if (k == SET_INDEX) {
        if (!next_bucket(cursor)) return false;
        cursor->piece_size = set_index_entry_put(cursor->index_entry, cursor->bucket->id,
                                                 cursor->bucket->totals, held_set.layout.two_ends);
        cursor->piece = cursor->index_entry;
        cursor->piece_done = 0;
        return true;
    }
    const int p = set_count_position(k);
    const int64_t count = static_cast<int64_t>(held_set.records.size());
    while (cursor->next_record < count) {
        const RecordPieces pieces = record_pieces(cursor->next_record++);
        cursor->piece = pieces.start[p];
        cursor->piece_size = pieces.size[p];
        cursor->piece_done = 0;
        if (cursor->piece_size > 0) return true;
    }
    return false;
}

// The stream's file number, from its place among temp_streams.
int held_file(const Stream* stream) { return static_cast<int>(stream - temp_streams); }

intptr_t held_open(const char* path, int, Stream* stream) {
    std::snprintf(stream->path, TEXT_SIZE, "%s", path);
    cursor_reset(&held_cursors[held_file(stream)]);
    return 1;
}

int64_t held_read(Stream* stream, uint8_t* buffer, int64_t n) {
    const int k = held_file(stream);
    HeldCursor* cursor = &held_cursors[k];
    int64_t done = 0;
    while (done < n) {
        if (cursor->piece_done == cursor->piece_size && !next_piece(cursor, k)) break;
        const int64_t take = std::min<int64_t>(n - done, cursor->piece_size - cursor->piece_done);
        std::memcpy(buffer + done, cursor->piece + cursor->piece_done, static_cast<size_t>(take));
        cursor->piece_done += static_cast<int32_t>(take);
        done += take;
    }
    return done;
}

int64_t held_write(Stream* stream, const uint8_t*, int64_t) {
    fatal("Cannot write %s: the set is held in memory\n", stream->path);
}

void held_close(Stream*) {}

// Only a return to the start is needed (the second end reads the names and index again).
int64_t held_seek(Stream* stream, int64_t offset) {
    if (offset != 0) return -1;
    cursor_reset(&held_cursors[held_file(stream)]);
    return 0;
}

}  // namespace

bool temp_set_hold(int32_t n, CoreNode* root, uint64_t* touched, int64_t touched_words,
                   const int32_t read_length[2]) {
    if (n != 0) return false;
    // The records stay in the entry arenas; the buckets give their lists to the held set, so
    // that the automaton can be freed before the output is written.
    held_set.held = true;
    held_set.layout = set_layout(read_length);
    held_set.buckets.clear();
    for (int64_t w = 0; w < touched_words; w++) {
        for (uint64_t bits = touched[w]; bits != 0; bits &= bits - 1) {
            CoreNode* node = root + (w * 64 + __builtin_ctzll(bits));
            Bucket* bucket = core_bucket(root, node);
            if (node == root || bucket->count == 0) continue;
            held_set.buckets.push_back({node->id, bucket->count, 0, bucket->first, {}});
            *bucket = Bucket{};
        }
    }
    std::free(touched);
    Bucket* bucket = core_bucket(root, root);
    if (bucket->count != 0)
        held_set.buckets.push_back({ROOT_BUCKET_ID, bucket->count, 0, bucket->first, {}});
    *bucket = Bucket{};

    int64_t records = 0;
    for (HeldBucket& held : held_set.buckets) {
        held.first_record = records;
        records += held.count;
    }
    held_set.records.resize(static_cast<size_t>(records));
    const int64_t bucket_count = static_cast<int64_t>(held_set.buckets.size());
    const int workers = pass_storage.worker_count > 0 ? pass_storage.worker_count : 1;
    // The records in set order, and each bucket's byte counts for its index entry, so that
    // reading the index later costs no walk over the records.
#pragma omp parallel for num_threads(workers) schedule(dynamic, 1024)
    for (int64_t b = 0; b < bucket_count; b++) {
        HeldBucket& held = held_set.buckets[static_cast<size_t>(b)];
        const BucketEntry** record = &held_set.records[static_cast<size_t>(held.first_record)];
        walk_records(
            held.first, held_set.layout, held.totals,
            [&record](const BucketEntry* entry, const RecordPieces&) { *record++ = entry; });
    }
    std::fprintf(stderr, "\tCreated temp file %d\n", n);
    return true;
}

bool temp_set_held() { return held_set.held; }

void temp_set_open_sources(int32_t n, int source_count) {
    for (int k = 0; k < source_count; ++k) {
        char path[TEXT_SIZE];
        temp_set_path(path, n, k);
        Stream* stream = &temp_streams[k];
        if (held_set.held) {
            saved_backends[k] = stream->backend;
            saved_capacities[k] = stream->buffer_capacity;
            stream->backend = {held_read, held_write, held_open, held_close, held_seek};
            stream->buffer_capacity = std::min(stream->buffer_capacity, HELD_BUFFER_BYTES);
        }
        stream_open(stream, path, 0);
        if (!stream_is_open(stream))
            fatal("Cannot open temporary file %s: %s\n", path, std::strerror(errno));
    }
}

void temp_set_close_sources(int32_t n, int source_count) {
    for (int k = 0; k < source_count; ++k) {
        Stream* stream = &temp_streams[k];
        stream_close(stream);
        if (held_set.held) {
            stream->backend = saved_backends[k];
            stream->buffer_capacity = saved_capacities[k];
        } else {
            char path[TEXT_SIZE];
            temp_set_path(path, n, k);
            std::remove(path);
        }
    }
    temp_set_release_held();
}

void temp_set_release_held() {
    if (!held_set.held) return;
    std::vector<HeldBucket>().swap(held_set.buckets);
    std::vector<const BucketEntry*>().swap(held_set.records);
    held_set.held = false;
    entry_arenas_reset(true);
}
