// Helpers shared by the output writer, the decompressor and their tests: little-endian fields
// and byte-wise stream reading.
#pragma once

#include <cstdint>

#include "stream/stream.h"

// Little-endian fields of the program's own files.
inline void put_le32(uint8_t* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* out, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t get_le32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return static_cast<int32_t>(v);
}
inline int64_t get_le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return static_cast<int64_t>(v);
}

// The next byte of a reading stream, or -1 at the end of its data. Takes the byte straight from
// the stream's buffer when one is there, so scanning a file byte by byte costs no call per byte.
inline int stream_next_byte(Stream* stream) {
    if (stream->position < stream->fill) return stream->buffer[stream->position++];
    uint8_t byte;
    return stream_read(stream, &byte, 1) == 1 ? byte : -1;
}

// Writes n bytes or ends the run naming the file.
void output_write(Stream* stream, const void* data, int64_t n);
