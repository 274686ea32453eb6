// Helpers shared by the output writer, the decompressor and their tests:
// byte-wise stream reading.
#pragma once

#include <cstdint>

#include "stream/stream.h"

// The next byte of a reading stream, or -1 at the end of its data. Takes the byte straight from
// the stream's buffer when one is there, so scanning a file byte by byte costs no call per byte.
inline int stream_next_byte(Stream* stream) {
    if (stream->position < stream->fill) return stream->buffer[stream->position++];
    uint8_t byte;
    return stream_read(stream, &byte, 1) == 1 ? byte : -1;
}

// Writes n bytes or ends the run naming the file.
void output_write(Stream* stream, const void* data, int64_t n);
