// Pieces of the bucket module that only the module itself and its tests reach: the batch slots,
// the per-batch job, the one-bucket writer and the k-way merge of one file number.
#pragma once

#include <atomic>
#include <cstdint>

#include "bucket/bucket.h"

// Head id of a merge member whose index is used up: larger than every bucket id.
constexpr int32_t BUCKET_ID_END = 0x40000000;
// Bytes of the merged index buffer: room for one 44-byte entry per node of the built-in
// automaton plus the root's bucket.
constexpr int64_t MERGED_INDEX_SIZE = 200LL * 1024 * 1024;

// One batch slot: the raw lines of one record, its encoded bytes, the chosen node, and the
// fault the worker found instead of encoding it.
struct BatchSlot {
    RecordLines lines;
    EncodedRecord record;  // record.data points at a RECORD_BUFFER_SIZE buffer of the slot
    CoreNode* node;
    int32_t fault;      // RECORD_OK, or the check_record_end result of the faulty end
    int32_t fault_end;  // 0 or 1: the end that failed the check
};

// settings.threads slots, allocated once by bucket_setup and reused by every batch.
struct ReadBatch {
    BatchSlot* slots;
    int32_t slot_count;
};

// What every worker of one batch shares. Only *bucket_bytes is written by the workers.
struct BatchJob {
    CoreNode* root;
    ReadBatch* batch;
    const QualityProfile* profiles;  // two: first end, second end
    int32_t record_count;            // k, the records in slots 0..k-1
    std::atomic<uint64_t>* bucket_bytes;
};

extern ReadBatch read_batch;
// The input streams (MODE_GZIP): the first always, the second only for paired files. A stream
// that is set up has its `ready` flag set until bucket_inputs frees it.
extern Stream input_streams[2];
extern bool input_stream_ready[2];

// True when records carry two ends (paired files or interleaved input).
bool bucket_two_ends();

// Body of one worker of a batch (call inside the parallel region): checks, encodes, assigns and
// appends the records of this worker's share of the slots, then adds their accounted bytes to
// *job->bucket_bytes with one atomic addition. A record that fails the check is left out and its
// fault stored in its slot for the main thread to report.
void encode_batch(BatchJob* job);

// Writes one bucket's records to the open set streams (streams[K] for file K), frees their data,
// releases the entries and appends the bucket's index entry (id and byte counts) to streams[3].
void bucket_write(Bucket* bucket, Stream* streams, int32_t id);

// Merges file k (0, 1, 2, 4 or 5) of the member sets group[0..member_count-1] into the work file
// of k, writes ids and file-k counts into the merged index, removes the members' files k and
// returns the merged index length in bytes. At least two members.
int64_t merge_temp_stream(const int32_t* group, int member_count, int k);

// The merged index buffer, or null until the first merge of the run allocates it.
uint8_t* merged_index_buffer();
// Frees the merged index buffer (bucket_teardown).
void merged_index_release();

// Little-endian integers of the temporary files.
inline void put_le32(uint8_t* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* out, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t get_le32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}
inline int64_t get_le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<int64_t>(v);
}
