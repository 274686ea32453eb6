// Bucket lists: append order, copies, release and reuse, and appends from many threads at once.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bucket_list.h"

namespace {

// An entry of size 0 gives an empty range, so its data pointer is never read and the result
// compares equal to an empty record.
std::vector<uint8_t> entry_bytes(const BucketEntry* entry) {
    return std::vector<uint8_t>(entry->data, entry->data + entry->size);
}

// Frees the payloads with std::free before the release, because bucket_release sets first to null
// and the entries could no longer be reached through the bucket.
void free_data_and_release(Bucket* bucket) {
    for (BucketEntry* entry = bucket->first; entry != nullptr; entry = entry->next) {
        std::free(entry->data);
    }
    bucket_release(bucket);
}

TEST(BucketList, AppendsInOrderKeepsCopiesAndCanBeReusedAfterRelease) {
    Bucket bucket{};
    uint8_t buffer[8];
    EncodedRecord record{buffer, 0, 0};
    const std::vector<std::vector<uint8_t>> records = {{1, 2, 3}, {}, {4, 5, 6, 7, 8}};
    // The second round appends to the bucket just released, with no new initialization, so release
    // has to leave it usable.
    for (int round = 0; round < 2; round++) {
        for (const std::vector<uint8_t>& bytes : records) {
            // The data() of an empty vector may be null, which memcpy must not be given even for
            // zero bytes.
            if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
            record.size = static_cast<int32_t>(bytes.size());
            // Half the size, rounded down: sizes 3, 0 and 5 give 1, 0 and 2, so swapping the two
            // fields would show up for the non-empty records.
            record.first_size = record.size / 2;
            bucket_append(&bucket, &record);
            std::memset(buffer, 0xEE, sizeof buffer);  // the caller reuses its buffer
        }
        ASSERT_EQ(bucket.count, 3);
        const BucketEntry* entry = bucket.first;
        for (const std::vector<uint8_t>& bytes : records) {
            ASSERT_NE(entry, nullptr);
            EXPECT_NE(entry->data, buffer);
            EXPECT_EQ(entry_bytes(entry), bytes);
            EXPECT_EQ(entry->first_size, static_cast<int32_t>(bytes.size()) / 2);
            if (entry->next == nullptr) {
                EXPECT_EQ(entry, bucket.last);
            }
            entry = entry->next;
        }
        EXPECT_EQ(entry, nullptr);

        free_data_and_release(&bucket);
        EXPECT_EQ(bucket.first, nullptr);
        EXPECT_EQ(bucket.last, nullptr);
        EXPECT_EQ(bucket.count, 0);
    }
    bucket_release(&bucket);  // releasing an empty bucket changes nothing
    EXPECT_EQ(bucket.count, 0);
}

TEST(BucketList, ConcurrentAppendsKeepEveryRecordAndEachThreadsOrder) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 4000;
    constexpr int BUCKETS = 3;
    Bucket buckets[BUCKETS] = {};
#pragma omp parallel num_threads(THREADS)
    {
        const int thread = omp_get_thread_num();
        uint8_t buffer[16];
        for (int sequence = 0; sequence < PER_THREAD; sequence++) {
            // Bytes: thread, sequence (4 bytes), then `thread` filler bytes.
            buffer[0] = static_cast<uint8_t>(thread);
            std::memcpy(buffer + 1, &sequence, 4);
            // Thread 0 adds no filler and thread 7 adds seven bytes, so the longest record takes
            // 12 of the 16 bytes.
            std::memset(buffer + 5, 0xA0 + thread, thread);
            EncodedRecord record{buffer, 5 + thread, 1};
            bucket_append(&buckets[sequence % BUCKETS], &record);
        }
    }
    for (int b = 0; b < BUCKETS; b++) {
        SCOPED_TRACE("bucket " + std::to_string(b));
        // Starting at -1 lets sequence 0 pass the strict comparison below.
        std::vector<int> last_sequence(THREADS, -1);
        int count = 0;
        const BucketEntry* last = nullptr;
        for (const BucketEntry* entry = buckets[b].first; entry != nullptr; entry = entry->next) {
            const int thread = entry->data[0];
            // Must stop the test on failure, since thread indexes last_sequence next.
            ASSERT_LT(thread, THREADS);
            int sequence;
            std::memcpy(&sequence, entry->data + 1, 4);
            EXPECT_EQ(sequence % BUCKETS, b);
            // Threads may interleave freely, but within one thread a repeated or reordered record
            // fails here.
            EXPECT_GT(sequence, last_sequence[thread]);
            last_sequence[thread] = sequence;
            ASSERT_EQ(entry->size, 5 + thread);
            for (int k = 0; k < thread; k++) EXPECT_EQ(entry->data[5 + k], 0xA0 + thread);
            count++;
            last = entry;
        }
        EXPECT_EQ(buckets[b].last, last);
        // Sequences b, b + 3, ... below PER_THREAD, from every thread.
        const int expected_per_thread = (PER_THREAD - b + BUCKETS - 1) / BUCKETS;
        // With 4000 per thread, buckets 0, 1 and 2 expect 1334, 1333 and 1333 records from each
        // thread. The total holds only if OpenMP really starts all THREADS threads.
        EXPECT_EQ(count, THREADS * expected_per_thread);
        EXPECT_EQ(buckets[b].count, count);
        for (int thread = 0; thread < THREADS; thread++) {
            // The final sequences are 3999, 3997 and 3998 for buckets 0, 1 and 2. Together with
            // the strict order and the total count, this leaves no room for a lost record.
            EXPECT_EQ(last_sequence[thread], b + (expected_per_thread - 1) * BUCKETS);
        }
        free_data_and_release(&buckets[b]);
    }
}

}  // namespace
