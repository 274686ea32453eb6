#include "bucket/bucket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bucket/bucket_internal.h"

Stream temp_streams[TEMP_STREAM_COUNT];
uint8_t copy_buffer[RECORD_BUFFER_SIZE];

int64_t total_reads = 0;
int64_t input_bytes = 0;
int32_t set_count = 0;
int32_t unbucketed_reads = 0;
std::atomic<uint64_t> bucket_bytes{0};

ReadBatch read_batch = {nullptr, 0};
Stream input_streams[2];
bool input_stream_ready[2] = {false, false};

namespace {
bool temp_streams_ready = false;
uint8_t* record_buffers = nullptr;
}  // namespace

bool bucket_two_ends() { return settings.paired || settings.interleaved; }

Stream* bucket_setup() {
    total_reads = 0;
    input_bytes = 0;
    set_count = 0;
    unbucketed_reads = 0;
    bucket_bytes = 0;

    // A thread count below 1 would never fill a batch; settings validation refuses it, and one
    // slot is the safe reading of anything else that slips through.
    int32_t slots = settings.threads < 1 ? 1 : settings.threads;
    read_batch.slot_count = slots;
    read_batch.slots = static_cast<BatchSlot*>(std::calloc(slots, sizeof(BatchSlot)));
    record_buffers =
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(slots) * RECORD_BUFFER_SIZE));
    if (read_batch.slots == nullptr || record_buffers == nullptr)
        fatal("Cannot allocate %d batch slots\n", slots);
    for (int32_t s = 0; s < slots; s++)
        read_batch.slots[s].record.data =
            record_buffers + static_cast<size_t>(s) * RECORD_BUFFER_SIZE;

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
        if (input_stream_ready[e]) stream_free(&input_streams[e]);
        input_stream_ready[e] = false;
    }
    if (temp_streams_ready) {
        for (Stream& stream : temp_streams) stream_free(&stream);
        temp_streams_ready = false;
    }
    std::free(read_batch.slots);
    std::free(record_buffers);
    read_batch = {nullptr, 0};
    record_buffers = nullptr;
    merged_index_release();
}

void temp_set_path(char* out, int32_t n, int k) {
    int length = std::snprintf(out, TEXT_SIZE, "%s/t_%03d_%d.tmp", settings.temp_dir, n, k);
    // A cut name could point two files of a set at the same path.
    if (length < 0 || length >= TEXT_SIZE)
        fatal("Temporary directory name is too long: %s\n", settings.temp_dir);
}
