#include "bucket/bucket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bucket/bucket_internal.h"

Stream temp_streams[TEMP_STREAM_COUNT];
uint8_t copy_buffer[RECORD_BUFFER_SIZE];

PassStorage pass_storage = {};
Stream input_streams[2];
bool input_stream_ready[2] = {false, false};

namespace {
bool temp_streams_ready = false;
uint8_t* record_buffers = nullptr;

// Raw text held by one batch: about 640 bytes per record fits 100 bp pairs with long names, up to
// a cap that keeps the batches (BATCH_COUNT of them) small next to the bucket memory; a batch of
// longer reads, or of many workers, simply ends when its text is full.
constexpr size_t TEXT_PER_RECORD = 640;
constexpr size_t MAX_BATCH_TEXT = size_t{8} << 20;

// Also works on storage that is only partly built: pointers not yet filled are null, which free
// and delete[] accept. The reset at the end makes a repeated call harmless.
void release_pass_storage() {
    for (ReadBatch& batch : pass_storage.batches) {
        std::free(batch.text);
        std::free(batch.records);
        std::free(batch.blank_runs);
    }
    for (PlacedList& list : pass_storage.placed) {
        std::free(list.positions);
        std::free(list.entries);
    }
    // worker_count is stored before the workers array is allocated, so after a failed allocation
    // the count can be positive while the pointer is null.
    for (int32_t w = 0; w < pass_storage.worker_count && pass_storage.workers != nullptr; w++)
        for (CandidatePool& pool : pass_storage.workers[w].pools) {
            std::free(pool.items);
            std::free(pool.seen);
            std::free(pool.side);
        }
    std::free(pass_storage.workers);
    std::free(pass_storage.touched);
    std::free(pass_storage.counted);
    for (std::atomic<uint8_t>* flags : pass_storage.page_made) delete[] flags;
    std::free(record_buffers);
    pass_storage = PassStorage{};
    record_buffers = nullptr;
}
}  // namespace

bool bucket_two_ends() { return settings.paired || settings.interleaved; }

Stream* bucket_setup() {
    // The command line makes the thread count at least 1, so every batch has room.
    const int32_t workers = settings.threads;
    release_pass_storage();
    const int32_t capacity = workers * BATCH_RECORDS_PER_WORKER;
    for (ReadBatch& batch : pass_storage.batches) {
        batch.capacity = capacity;
        batch.text_capacity =
            std::min(static_cast<size_t>(capacity) * TEXT_PER_RECORD, MAX_BATCH_TEXT) +
            RECORD_TEXT_ROOM;
        batch.text_budget = batch.text_capacity;
        batch.text = static_cast<char*>(std::malloc(batch.text_capacity));
        batch.records = static_cast<RawRecord*>(std::calloc(capacity, sizeof(RawRecord)));
        if (batch.text == nullptr || batch.records == nullptr)
            fatal("out of memory: cannot allocate batches of %d records\n", capacity);
    }
    for (PlacedList& list : pass_storage.placed) {
        list.positions = static_cast<uint32_t*>(std::malloc(capacity * sizeof(uint32_t)));
        list.entries = static_cast<BucketEntry**>(std::malloc(capacity * sizeof(BucketEntry*)));
        if (list.positions == nullptr || list.entries == nullptr)
            fatal("out of memory: cannot allocate batches of %d records\n", capacity);
    }
    pass_storage.worker_count = workers;
    pass_storage.workers = static_cast<WorkerState*>(std::calloc(workers, sizeof(WorkerState)));
    record_buffers =
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(workers) * RECORD_BUFFER_SIZE));
    if (pass_storage.workers == nullptr || record_buffers == nullptr)
        fatal("out of memory: cannot allocate the state of %d workers\n", workers);
    for (int32_t w = 0; w < workers; w++)
        pass_storage.workers[w].record.data =
            record_buffers + static_cast<size_t>(w) * RECORD_BUFFER_SIZE;

    stream_init(&input_streams[0], MODE_GZIP);
    input_stream_ready[0] = true;
    if (settings.paired && !settings.interleaved) {
        stream_init(&input_streams[1], MODE_GZIP);
        input_stream_ready[1] = true;
    }
    for (Stream& stream : temp_streams) stream_init(&stream, MODE_PLAIN);
    temp_streams_ready = true;
    return &input_streams[0];
}

void bucket_teardown() {
    for (int e = 0; e < 2; e++) {
        // bucket_inputs may have freed the stream already; the flag prevents a second free.
        if (input_stream_ready[e]) stream_free(&input_streams[e]);
        input_stream_ready[e] = false;
    }
    if (temp_streams_ready) {
        for (Stream& stream : temp_streams) stream_free(&stream);
        temp_streams_ready = false;
    }
    // The held set's records live in the entry arenas, and its buckets must be empty before
    // entry_arenas_reset gives that memory back.
    temp_set_release_held();
    release_pass_storage();
    entry_arenas_reset(true);
    merged_index_release();
}

void temp_set_path(char* out, int32_t n, int k) {
    // Set 7, file 3 becomes t_007_3.tmp. snprintf returns the length the full name needs, so
    // TEXT_SIZE or more means that it was cut.
    int length = std::snprintf(out, TEXT_SIZE, "%s/t_%03d_%d.tmp", settings.temp_dir, n, k);
    // A cut name could point two files of a set at the same path.
    if (length < 0 || length >= TEXT_SIZE)
        fatal("Temporary directory name is too long: %s\n", settings.temp_dir);
}
