// Helpers of the stream backends that tests reach directly.
#pragma once

#include <cstdint>

#include "stream/backend.h"
#include "stream/stream.h"

// zlib takes counts as unsigned int and refuses those above INT_MAX; libbzip2 takes int. Every
// library call therefore moves at most this many bytes, so that a buffer of any size works.
constexpr int64_t LIBRARY_PIECE_LIMIT = int64_t{1} << 30;

// Reads up to n bytes into buffer through read_piece(piece_buffer, count), called with counts of
// at most `limit`. read_piece returns the bytes it delivered; fewer than asked means the data has
// ended, so no further piece is requested. Returns the total delivered.
template <typename ReadPiece>
int64_t read_in_pieces(uint8_t* buffer, int64_t n, int64_t limit, ReadPiece read_piece) {
    int64_t done = 0;
    while (done < n) {
        int64_t count = n - done < limit ? n - done : limit;
        int64_t got = read_piece(buffer + done, count);
        done += got;
        if (got < count) break;
    }
    return done;
}

// Writes n bytes through write_piece(piece_buffer, count), called with counts of at most `limit`;
// write_piece ends the process itself when a piece fails.
template <typename WritePiece>
void write_in_pieces(const uint8_t* buffer, int64_t n, int64_t limit, WritePiece write_piece) {
    for (int64_t done = 0; done < n;) {
        int64_t count = n - done < limit ? n - done : limit;
        write_piece(buffer + done, count);
        done += count;
    }
}

// The reading side of the gzip backend (gzip_input.cpp): inflates one or more gzip members, passes
// data without the gzip magic through, and refuses damaged or cut data and bytes after the last
// member other than zero padding. The handle is the reader's own state; stream->path is set.
intptr_t gzip_input_open(Stream* stream);
int64_t gzip_input_read(Stream* stream, uint8_t* buffer, int64_t n);
void gzip_input_close(Stream* stream);
int64_t gzip_input_seek(Stream* stream, int64_t offset);
