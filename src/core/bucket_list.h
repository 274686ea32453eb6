// Encoded records and the per-core bucket lists that link them.
#pragma once

#include <cstdint>

// One encoded record (layout in the encoder): name block, packed bases and run-length coded
// qualities of the first end, then bases and qualities of the second end.
struct EncodedRecord {
    uint8_t* data;       // the encoded bytes
    int32_t size;        // bytes in data, both ends
    int32_t first_size;  // bytes of the name block and the first end
};

// The entries and their bytes live in the main pass's entry arenas, which own them: a bucket only
// links them.
struct BucketEntry {
    uint8_t* data;  // exactly `size` bytes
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
