// Reading side of the gzip backend: gzip data (one or more members) is inflated, anything that
// does not start like gzip is passed through unchanged, so plain and gzip FASTQ read alike.
//
// zlib's gz reader stops silently at bytes after a member that do not start another member and
// takes them as the end of the data; a damaged header of a later member would then drop every
// read after it without a word. This reader refuses such bytes instead (zero padding after the
// last member is accepted: it holds no data).

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "stream/stream_internal.h"

namespace {

constexpr size_t INPUT_CHUNK = size_t{1} << 17;

struct GzipInput {
    int descriptor;
    bool compressed;     // the file starts with the gzip magic
    bool inflate_ready;  // inflateInit2 has been called
    bool ended;          // the last member ended and only zero padding (or nothing) followed
    z_stream z;
    uint8_t input[INPUT_CHUNK];
};

GzipInput* input_of(const Stream* stream) { return reinterpret_cast<GzipInput*>(stream->handle); }

// Moves the unread input to the front and reads more after it; returns false at the end of the
// file (nothing more could be read).
bool refill(Stream* stream, GzipInput* in) {
    size_t kept = in->z.avail_in;
    if (kept > 0 && in->z.next_in != in->input) std::memmove(in->input, in->z.next_in, kept);
    in->z.next_in = in->input;
    for (;;) {
        ssize_t got = read(in->descriptor, in->input + kept, INPUT_CHUNK - kept);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("Cannot read %s: %s\n", stream->path, std::strerror(errno));
        }
        in->z.avail_in = static_cast<uInt>(kept + static_cast<size_t>(got));
        return got > 0;
    }
}

// Starts reading the file from its first byte.
void start(Stream* stream, GzipInput* in) {
    in->z.next_in = in->input;
    in->z.avail_in = 0;
    in->ended = false;
    while (in->z.avail_in < 2 && refill(stream, in)) {
    }
    in->compressed = in->z.avail_in >= 2 && in->input[0] == 0x1f && in->input[1] == 0x8b;
    if (!in->compressed) return;
    // 15 + 16: a gzip wrapper with the largest window.
    int result = in->inflate_ready ? inflateReset2(&in->z, 15 + 16) : inflateInit2(&in->z, 15 + 16);
    if (result != Z_OK) fatal("Cannot read %s: %s\n", stream->path, zError(result));
    in->inflate_ready = true;
}

// After a member's end: another member follows, or only zero bytes up to the end of the file.
void after_member(Stream* stream, GzipInput* in) {
    for (;;) {
        while (in->z.avail_in < 2 && refill(stream, in)) {
        }
        if (in->z.avail_in == 0) {
            in->ended = true;
            return;
        }
        if (in->z.avail_in >= 2 && in->z.next_in[0] == 0x1f && in->z.next_in[1] == 0x8b) {
            int result = inflateReset(&in->z);
            if (result != Z_OK) fatal("Cannot read %s: %s\n", stream->path, zError(result));
            return;
        }
        for (uInt i = 0; i < in->z.avail_in; i++)
            if (in->z.next_in[i] != 0)
                fatal("Cannot read %s: damaged data after the end of a gzip member\n",
                      stream->path);
        in->z.next_in += in->z.avail_in;
        in->z.avail_in = 0;
    }
}

}  // namespace

intptr_t gzip_input_open(Stream* stream) {
    int descriptor = open(stream->path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    GzipInput* in = new (std::nothrow) GzipInput();
    if (in == nullptr) {
        close(descriptor);
        fatal("Cannot allocate the gzip reader of %s\n", stream->path);
    }
    in->descriptor = descriptor;
    start(stream, in);
    return reinterpret_cast<intptr_t>(in);
}

int64_t gzip_input_read(Stream* stream, uint8_t* buffer, int64_t n) {
    GzipInput* in = input_of(stream);
    int64_t done = 0;
    if (!in->compressed) {
        // Plain data: the bytes read while looking for the magic come first.
        while (done < n) {
            if (in->z.avail_in == 0 && !refill(stream, in)) break;
            size_t take = in->z.avail_in;
            if (static_cast<int64_t>(take) > n - done) take = static_cast<size_t>(n - done);
            std::memcpy(buffer + done, in->z.next_in, take);
            in->z.next_in += take;
            in->z.avail_in -= static_cast<uInt>(take);
            done += static_cast<int64_t>(take);
        }
        return done;
    }
    while (done < n && !in->ended) {
        int64_t room = n - done;
        in->z.next_out = buffer + done;
        in->z.avail_out =
            static_cast<uInt>(room < LIBRARY_PIECE_LIMIT ? room : LIBRARY_PIECE_LIMIT);
        uInt before = in->z.avail_out;
        int result = inflate(&in->z, Z_NO_FLUSH);
        done += before - in->z.avail_out;
        if (result == Z_STREAM_END) {
            after_member(stream, in);
        } else if (result == Z_BUF_ERROR || (result == Z_OK && in->z.avail_in == 0)) {
            // Inflate wants more input: the file must still have some.
            if (in->z.avail_in == 0 && !refill(stream, in))
                fatal("Cannot read %s: damaged or truncated data\n", stream->path);
        } else if (result != Z_OK) {
            fatal("Cannot read %s: damaged or truncated data\n", stream->path);
        }
    }
    return done;
}

void gzip_input_close(Stream* stream) {
    GzipInput* in = input_of(stream);
    if (in->inflate_ready) inflateEnd(&in->z);
    close(in->descriptor);
    delete in;
}

int64_t gzip_input_seek(Stream* stream, int64_t offset) {
    GzipInput* in = input_of(stream);
    if (lseek(in->descriptor, 0, SEEK_SET) != 0) return -1;
    start(stream, in);
    // Offsets count uncompressed bytes: read forward from the start up to the offset.
    uint8_t discard[4096];
    int64_t reached = 0;
    while (reached < offset) {
        int64_t want = offset - reached < 4096 ? offset - reached : 4096;
        int64_t got = gzip_input_read(stream, discard, want);
        if (got == 0) break;
        reached += got;
    }
    return reached;
}
