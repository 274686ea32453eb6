// Reading side of the gzip backend, the reader of every FASTQ input: data that starts like gzip,
// bzip2, xz or zstd is decompressed through zlib, libbzip2, liblzma or libzstd (found by its
// magic bytes, whatever the file is called), anything else is passed through unchanged, so plain
// and compressed FASTQ read alike. "-" reads standard input; pipes and other files that cannot
// seek are read from the start to the end once.
//
// Concatenated members, streams and frames read as one text, as the command-line tools give
// them. zlib's gz reader stops silently at bytes after a member that do not start another member
// and takes them as the end of the data; a damaged header of a later member would then drop every
// read after it without a word. This reader refuses such bytes instead, for every format (zero
// padding after the last member is accepted: it holds no data), and refuses data that ends
// inside a member.

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "stream/stream_internal.h"

namespace {

constexpr size_t INPUT_CHUNK = size_t{1} << 17;
// Bytes that tell the formats apart.
constexpr uInt MAGIC_BYTES = 6;
// Largest zstd window accepted: what `zstd --long=31` writes. The frame header states the
// window, so only files that were written with it take that much memory.
constexpr int ZSTD_WINDOW_LOG_LIMIT = 31;

enum InputKind { KIND_PLAIN, KIND_GZIP, KIND_BZIP2, KIND_XZ, KIND_ZSTD };

const char* const KIND_MEMBER[] = {"", "a gzip member", "a bzip2 stream", "an xz stream",
                                   "a zstd frame"};

struct GzipInput {
    int descriptor;
    InputKind kind;
    bool decoder_ready;  // the kind's decoder has been set up
    bool file_ended;     // the descriptor reported the end of the file
    bool ended;          // the last member ended and only zero padding (or nothing) followed
    bool in_member;      // bzip2, zstd: a member has begun and not yet ended
    // The unread input is z.next_in / z.avail_in for every kind; the other decoders are handed
    // the same bytes and report back how many they took.
    z_stream z;
    bz_stream bz;
    lzma_stream xz;
    ZSTD_DCtx* zstd;
    uint8_t input[INPUT_CHUNK];
};

GzipInput* input_of(const Stream* stream) { return reinterpret_cast<GzipInput*>(stream->handle); }

[[noreturn]] void damaged(const Stream* stream) {
    fatal("Cannot read %s: damaged or truncated data\n", stream->path);
}

// Moves the unread input to the front and reads more after it; returns false at the end of the
// file (nothing more could be read).
bool refill(Stream* stream, GzipInput* in) {
    size_t kept = in->z.avail_in;
    if (kept > 0 && in->z.next_in != in->input) std::memmove(in->input, in->z.next_in, kept);
    in->z.next_in = in->input;
    if (in->file_ended) return false;
    const int64_t got = descriptor_read(in->descriptor, in->input + kept,
                                        static_cast<int64_t>(INPUT_CHUNK - kept), stream->path);
    in->z.avail_in = static_cast<uInt>(kept + static_cast<size_t>(got));
    stream->file_bytes += got;
    if (got == 0) in->file_ended = true;
    return got > 0;
}

// Reads until at least `want` unread bytes are held or the file ends; true when they are.
bool hold(Stream* stream, GzipInput* in, uInt want) {
    while (in->z.avail_in < want && refill(stream, in)) {
    }
    return in->z.avail_in >= want;
}

// The kind whose magic the unread input starts with; KIND_PLAIN for none.
InputKind kind_at(const uint8_t* at, uInt held) {
    auto starts = [&](const char* magic, uInt length) {
        return held >= length && std::memcmp(at, magic, length) == 0;
    };
    if (starts("\x1f\x8b", 2)) return KIND_GZIP;
    if (starts("BZh", 3) && held >= 4 && at[3] >= '1' && at[3] <= '9') return KIND_BZIP2;
    if (starts("\xfd"
               "7zXZ\0",
               6))
        return KIND_XZ;
    if (starts("\x28\xb5\x2f\xfd", 4)) return KIND_ZSTD;
    // Skippable zstd frames (0x184D2A50 to 0x184D2A5F, little-endian) may come first.
    if (held >= 4 && (at[0] & 0xf0) == 0x50 && at[1] == 0x2a && at[2] == 0x4d && at[3] == 0x18)
        return KIND_ZSTD;
    return KIND_PLAIN;
}

void end_decoder(GzipInput* in) {
    if (!in->decoder_ready) return;
    switch (in->kind) {
        case KIND_GZIP:
            inflateEnd(&in->z);
            break;
        case KIND_BZIP2:
            BZ2_bzDecompressEnd(&in->bz);
            break;
        case KIND_XZ:
            lzma_end(&in->xz);
            break;
        case KIND_ZSTD:
            ZSTD_freeDCtx(in->zstd);
            in->zstd = nullptr;
            break;
        case KIND_PLAIN:
            break;
    }
    in->decoder_ready = false;
}

// Sets up (or resets) the decoder of in->kind for a new member.
void start_member(Stream* stream, GzipInput* in) {
    bool ok = true;
    switch (in->kind) {
        case KIND_GZIP: {
            // 15 + 16: a gzip wrapper with the largest window.
            int result =
                in->decoder_ready ? inflateReset2(&in->z, 15 + 16) : inflateInit2(&in->z, 15 + 16);
            if (result != Z_OK) fatal("Cannot read %s: %s\n", stream->path, zError(result));
            break;
        }
        case KIND_BZIP2:
            if (in->decoder_ready) BZ2_bzDecompressEnd(&in->bz);
            in->bz = bz_stream();
            ok = BZ2_bzDecompressInit(&in->bz, 0, 0) == BZ_OK;
            break;
        case KIND_XZ:
            // One decoder reads concatenated streams and their padding to the end of the data.
            if (!in->decoder_ready) {
                in->xz = LZMA_STREAM_INIT;
                ok = lzma_stream_decoder(&in->xz, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
            }
            break;
        case KIND_ZSTD:
            if (!in->decoder_ready) {
                in->zstd = ZSTD_createDCtx();
                ok = in->zstd != nullptr &&
                     !ZSTD_isError(ZSTD_DCtx_setParameter(in->zstd, ZSTD_d_windowLogMax,
                                                          ZSTD_WINDOW_LOG_LIMIT));
            }
            break;
        case KIND_PLAIN:
            return;
    }
    if (!ok) fatal("Cannot read %s: out of memory for its decoder\n", stream->path);
    in->decoder_ready = true;
    in->in_member = false;
}

// Starts reading the file from its first byte.
void start(Stream* stream, GzipInput* in) {
    in->z.next_in = in->input;
    in->z.avail_in = 0;
    in->ended = false;
    in->file_ended = false;
    hold(stream, in, MAGIC_BYTES);
    InputKind kind = kind_at(in->z.next_in, in->z.avail_in);
    if (kind != in->kind) end_decoder(in);
    in->kind = kind;
    start_member(stream, in);
}

// After a member's end: another member of the same kind follows, or only zero bytes up to the
// end of the file.
void after_member(Stream* stream, GzipInput* in) {
    for (;;) {
        hold(stream, in, MAGIC_BYTES);
        if (in->z.avail_in == 0) {
            in->ended = true;
            return;
        }
        if (kind_at(in->z.next_in, in->z.avail_in) == in->kind) {
            start_member(stream, in);
            return;
        }
        for (uInt i = 0; i < in->z.avail_in; i++)
            if (in->z.next_in[i] != 0)
                fatal("Cannot read %s: damaged data after the end of %s\n", stream->path,
                      KIND_MEMBER[in->kind]);
        in->z.next_in += in->z.avail_in;
        in->z.avail_in = 0;
    }
}

int64_t read_plain(Stream* stream, GzipInput* in, uint8_t* buffer, int64_t n) {
    // The bytes read while looking for a magic come first.
    int64_t done = 0;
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

// Decodes into buffer[0, room) from the held input; returns the bytes written and sets
// *member_end when a member ended. Damaged data is fatal.
int64_t decode_some(Stream* stream, GzipInput* in, uint8_t* buffer, uInt room, bool* member_end) {
    *member_end = false;
    switch (in->kind) {
        case KIND_GZIP: {
            in->z.next_out = buffer;
            in->z.avail_out = room;
            int result = inflate(&in->z, Z_NO_FLUSH);
            if (result == Z_STREAM_END)
                *member_end = true;
            else if (result != Z_OK && result != Z_BUF_ERROR)
                damaged(stream);
            return room - in->z.avail_out;
        }
        case KIND_BZIP2: {
            in->bz.next_in = reinterpret_cast<char*>(in->z.next_in);
            in->bz.avail_in = in->z.avail_in;
            in->bz.next_out = reinterpret_cast<char*>(buffer);
            in->bz.avail_out = room;
            int result = BZ2_bzDecompress(&in->bz);
            in->z.next_in = reinterpret_cast<Bytef*>(in->bz.next_in);
            in->z.avail_in = in->bz.avail_in;
            if (result == BZ_STREAM_END)
                *member_end = true;
            else if (result != BZ_OK)
                damaged(stream);
            return room - in->bz.avail_out;
        }
        case KIND_XZ: {
            in->xz.next_in = in->z.next_in;
            in->xz.avail_in = in->z.avail_in;
            in->xz.next_out = buffer;
            in->xz.avail_out = room;
            // The concatenated decoder needs to be told where the data ends.
            lzma_ret result =
                lzma_code(&in->xz, in->file_ended && in->z.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
            in->z.next_in = const_cast<Bytef*>(in->xz.next_in);
            in->z.avail_in = static_cast<uInt>(in->xz.avail_in);
            if (result == LZMA_STREAM_END) {
                // Every stream and its padding up to the end of the file has been read.
                *member_end = true;
                in->ended = true;
            } else if (result == LZMA_MEM_ERROR) {
                fatal("Cannot read %s: out of memory for its decoder\n", stream->path);
            } else if (result != LZMA_OK && result != LZMA_BUF_ERROR) {
                damaged(stream);
            }
            return room - static_cast<int64_t>(in->xz.avail_out);
        }
        case KIND_ZSTD: {
            ZSTD_inBuffer source = {in->z.next_in, in->z.avail_in, 0};
            ZSTD_outBuffer target = {buffer, room, 0};
            size_t hint = ZSTD_decompressStream(in->zstd, &target, &source);
            if (ZSTD_isError(hint)) {
                if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation)
                    fatal("Cannot read %s: out of memory for its decoder\n", stream->path);
                damaged(stream);
            }
            if (source.pos > 0) in->in_member = true;
            in->z.next_in += source.pos;
            in->z.avail_in -= static_cast<uInt>(source.pos);
            // 0: a frame has ended and all its data has been handed out.
            if (hint == 0 && in->in_member) {
                *member_end = true;
                in->in_member = false;
            }
            return static_cast<int64_t>(target.pos);
        }
        case KIND_PLAIN:
            break;
    }
    return 0;
}

}  // namespace

intptr_t gzip_input_open(Stream* stream) {
    int descriptor;
    if (std::strcmp(stream->path, "-") == 0) {
        // Standard input stays open for the rest of the process; the reader closes its copy.
        descriptor = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        do {
            descriptor = open(stream->path, O_RDONLY | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
    }
    if (descriptor < 0) return 0;
    GzipInput* in = new (std::nothrow) GzipInput();
    if (in == nullptr) {
        close(descriptor);
        fatal("Cannot allocate the reader of %s\n", stream->path);
    }
    in->descriptor = descriptor;
    in->kind = KIND_PLAIN;
    start(stream, in);
    return reinterpret_cast<intptr_t>(in);
}

int64_t gzip_input_read(Stream* stream, uint8_t* buffer, int64_t n) {
    GzipInput* in = input_of(stream);
    if (in->kind == KIND_PLAIN) return read_plain(stream, in, buffer, n);
    int64_t done = 0;
    while (done < n && !in->ended) {
        int64_t room = n - done;
        if (room > LIBRARY_PIECE_LIMIT) room = LIBRARY_PIECE_LIMIT;
        bool member_end = false;
        int64_t got = decode_some(stream, in, buffer + done, static_cast<uInt>(room), &member_end);
        done += got;
        if (member_end) {
            if (!in->ended) after_member(stream, in);
        } else if (got == 0 || in->z.avail_in == 0) {
            // The decoder wants more input: the file must still have some.
            if (in->z.avail_in == 0 && !refill(stream, in)) {
                // xz learns of the end only now; one more call tells a complete stream from a
                // cut one.
                if (in->kind != KIND_XZ) damaged(stream);
                got = decode_some(stream, in, buffer + done, static_cast<uInt>(room), &member_end);
                done += got;
                if (!member_end && got == 0) damaged(stream);
            }
        }
    }
    return done;
}

void gzip_input_close(Stream* stream) {
    GzipInput* in = input_of(stream);
    end_decoder(in);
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
