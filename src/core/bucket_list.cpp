/*
 * Copies each encoded record outside the lock, then links the copy at the bucket's tail inside a
 * critical section, so appending threads exclude each other just for a few pointer updates.
 */
#include "core/bucket_list.h"

#include <cstdlib>
#include <cstring>

#include "base/settings.h"

void bucket_append(Bucket* bucket, const EncodedRecord* record) {
    const int32_t size = record->size;
    if (size < 0) fatal("Encoded record with a negative size (%d bytes)\n", size);
    BucketEntry* entry = static_cast<BucketEntry*>(std::malloc(sizeof(BucketEntry)));
    // malloc(0) may return null; an empty record still gets a distinct (one-byte) buffer.
    uint8_t* data = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (entry == nullptr || data == nullptr) {
        fatal("Cannot allocate memory for a bucket entry of %d bytes\n", size);
    }
    if (size > 0) std::memcpy(data, record->data, size);
    entry->data = data;
    entry->size = size;
    entry->first_size = record->first_size;
    entry->next = nullptr;

#pragma omp critical
    {
        // The count alone decides whether the list is empty, so it must change together with both
        // pointers.
        if (bucket->count == 0) {
            bucket->first = entry;
        } else {
            bucket->last->next = entry;
        }
        bucket->last = entry;
        bucket->count++;
    }
}

void bucket_release(Bucket* bucket) {
    BucketEntry* entry = bucket->first;
    while (entry != nullptr) {
        // Read before the free, as the entry cannot be touched afterwards.
        BucketEntry* next = entry->next;
        std::free(entry);
        entry = next;
    }
    // With the count back at zero, a later append starts a new list.
    bucket->first = nullptr;
    bucket->last = nullptr;
    bucket->count = 0;
}
