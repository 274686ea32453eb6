// Encoded records and the per-core bucket lists that hold copies of them.
#pragma once

#include <cstdint>

// One encoded record (layout in the encoder): name block, packed bases and run-length coded
// qualities of the first end, then bases and qualities of the second end.
struct EncodedRecord {
    uint8_t* data;       // the encoded bytes
    int32_t size;        // bytes in data, both ends
    int32_t first_size;  // bytes of the name block and the first end
};

struct BucketEntry {
    uint8_t* data;  // heap copy of exactly `size` bytes, owned by the entry
    int32_t size;
    int32_t first_size;
    BucketEntry* next;  // next newer entry, null at the end
};

// Singly linked list with a tail pointer, in append order.
struct Bucket {
    BucketEntry* first;  // oldest entry, null when empty
    BucketEntry* last;   // newest entry, where appends go
    int32_t count;       // entries in the list
};

// Copies the record into a new entry at the end of the bucket: exactly two allocations (the
// entry and an exact-size copy of the bytes), both made outside any lock; the link is made inside
// the program's one unnamed OpenMP critical section. Safe from many worker threads at once. The
// caller keeps its record buffer. Ends the process through fatal() when memory runs out.
void bucket_append(Bucket* bucket, const EncodedRecord* record);

// Frees every entry (not their data) and leaves the bucket empty. Main thread, no workers.
void bucket_release(Bucket* bucket);
