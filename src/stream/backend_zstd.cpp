// zstd backend: the stream's bytes as zstd frames in a file, through libzstd's streaming API.
#include "stream/backend_zstd.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "stream/stream_internal.h"

namespace {

// How one kind of output file is compressed. Reads of one core stand together and the same
// genome region comes back under other cores, so the bases repeat over the whole file: they get
// a window as large as a file part and long-distance matching, with larger match-finder tables
// and a shorter search than the level's own, which finds nearly all that the slowest levels find
// at a tenth of their time. The run-length qualities gain little from any level above 7 (they
// are closer to noise than to text), so speed wins there. Names get a large window and
// long-distance matching too, cut into jobs that the library's workers take in parallel.
// Measured on 987,780 simulated 100 bp reads (one part, 40x coverage), bytes after the level
// chosen here, at level 19 with long-distance matching, and through gzip level 6:
//   bases      24.7 MB ->  12.7 MB  (12.6 MB at level 19, ten times slower; gzip 15.8 MB)
//   qualities  49.6 MB ->  23.2 MB  (21.3 MB at level 19, ninety times slower; gzip 23.8 MB)
//   names      21.2 MB ->   3.5 MB  ( 3.1 MB at level 19, twenty times slower; gzip 4.1 MB)
struct KindSettings {
    int level;
    bool long_matching;
    int window_log;   // 0: the level's own
    int hash_log;     // 0: the level's own
    int chain_log;    // 0: the level's own
    int search_log;   // 0: the level's own
    int job_size;     // bytes per worker job; 0: the library's choice
    int overlap_log;  // how much earlier data a job sees, 9 = a whole window; 0: default
};

// Every window used when writing must be accepted when reading: the decoder refuses frames
// that ask for more (which also bounds the memory a damaged header can claim).
constexpr int WINDOW_LOG_MAX = 27;

constexpr KindSettings BASES_SETTINGS = {12, true, 27, 25, 25, 4, 0, 0};
constexpr KindSettings QUALITIES_SETTINGS = {7, false, 0, 0, 0, 0, 0, 0};
constexpr KindSettings NAMES_SETTINGS = {9, true, 27, 0, 0, 0, 4 << 20, 9};
constexpr KindSettings OTHER_SETTINGS = {9, false, 0, 0, 0, 0, 0, 0};
static_assert(BASES_SETTINGS.window_log <= WINDOW_LOG_MAX &&
                  NAMES_SETTINGS.window_log <= WINDOW_LOG_MAX,
              "files written must be readable");

const KindSettings& settings_for_kind(char kind) {
    switch (kind) {
        case KIND_BASES:
            return BASES_SETTINGS;
        case KIND_QUALITIES:
            return QUALITIES_SETTINGS;
        case KIND_NAMES:
            return NAMES_SETTINGS;
        default:
            return OTHER_SETTINGS;
    }
}

// One open file. Writing: `data` holds compressed bytes on their way to the descriptor.
// Reading: `data` holds compressed bytes read from the file, [position, fill) not yet decoded.
struct ZstdFile {
    int descriptor = -1;
    ZSTD_CCtx* compressor = nullptr;
    ZSTD_DCtx* decompressor = nullptr;
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t position = 0;
    size_t fill = 0;
    bool file_ended = false;  // reading: the descriptor reported the end of the file
    bool in_frame = false;    // reading: a frame has begun and not yet ended
    bool saw_frame = false;   // reading: at least one frame has begun
    bool started = false;     // writing: the compressor has been handed data
};

ZstdFile* file_of(const Stream* stream) { return reinterpret_cast<ZstdFile*>(stream->handle); }

void release(ZstdFile* file) {
    ZSTD_freeCCtx(file->compressor);
    ZSTD_freeDCtx(file->decompressor);
    delete[] file->data;
    delete file;
}

void write_all(Stream* stream, const uint8_t* bytes, size_t n) {
    descriptor_write_or_die(file_of(stream)->descriptor, bytes, static_cast<int64_t>(n),
                            stream->path);
}

void check_parameter(size_t result, const char* path) {
    if (ZSTD_isError(result))
        fatal("Cannot set up zstd compression of %s: %s\n", path, ZSTD_getErrorName(result));
}

ZSTD_CCtx* make_compressor(const char* path, char file_kind) {
    const KindSettings& kind = settings_for_kind(file_kind);
    ZSTD_CCtx* compressor = ZSTD_createCCtx();
    if (compressor == nullptr) fatal("Cannot set up zstd compression of %s: out of memory\n", path);
    check_parameter(ZSTD_CCtx_setParameter(compressor, ZSTD_c_compressionLevel, kind.level), path);
    check_parameter(ZSTD_CCtx_setParameter(compressor, ZSTD_c_checksumFlag, 1), path);
    if (kind.long_matching)
        check_parameter(ZSTD_CCtx_setParameter(compressor, ZSTD_c_enableLongDistanceMatching, 1),
                        path);
    const struct {
        ZSTD_cParameter parameter;
        int value;
    } tuned[] = {
        {ZSTD_c_windowLog, kind.window_log},
        {ZSTD_c_hashLog, kind.hash_log},
        {ZSTD_c_chainLog, kind.chain_log},
        {ZSTD_c_searchLog, kind.search_log},
    };
    for (const auto& t : tuned)
        if (t.value > 0)
            check_parameter(ZSTD_CCtx_setParameter(compressor, t.parameter, t.value), path);
    // A library built without thread support refuses workers; it then compresses on the
    // calling thread, which gives the same frames more slowly.
    if (settings.threads > 1 &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(compressor, ZSTD_c_nbWorkers,
                                             static_cast<int>(settings.threads)))) {
        if (kind.job_size > 0)
            check_parameter(ZSTD_CCtx_setParameter(compressor, ZSTD_c_jobSize, kind.job_size),
                            path);
        if (kind.overlap_log > 0)
            check_parameter(ZSTD_CCtx_setParameter(compressor, ZSTD_c_overlapLog, kind.overlap_log),
                            path);
    }
    return compressor;
}

intptr_t zstd_open(const char* path, int write_flag, Stream* stream) {
    int descriptor = open_backend_file(stream, path, write_flag, stream_write_suffix(stream));
    if (descriptor < 0) return 0;

    ZstdFile* file = new (std::nothrow) ZstdFile;
    size_t capacity = write_flag ? ZSTD_CStreamOutSize() : ZSTD_DStreamInSize();
    uint8_t* data = file == nullptr ? nullptr : new (std::nothrow) uint8_t[capacity];
    if (data == nullptr) fatal("Cannot open %s: out of memory\n", stream->path);
    file->descriptor = descriptor;
    file->data = data;
    file->capacity = capacity;
    if (write_flag) {
        file->compressor = make_compressor(stream->path, stream->file_kind);
    } else {
        file->decompressor = ZSTD_createDCtx();
        if (file->decompressor == nullptr ||
            ZSTD_isError(
                ZSTD_DCtx_setParameter(file->decompressor, ZSTD_d_windowLogMax, WINDOW_LOG_MAX)))
            fatal("Cannot open %s: cannot set up zstd decompression\n", stream->path);
    }
    return reinterpret_cast<intptr_t>(file);
}

// Compresses with `directive` until the library has taken all input and, for ZSTD_e_end, has
// written the whole frame.
void compress(Stream* stream, const uint8_t* bytes, size_t n, ZSTD_EndDirective directive) {
    ZstdFile* file = file_of(stream);
    ZSTD_inBuffer in = {bytes, n, 0};
    for (;;) {
        ZSTD_outBuffer out = {file->data, file->capacity, 0};
        size_t remaining = ZSTD_compressStream2(file->compressor, &out, &in, directive);
        if (ZSTD_isError(remaining))
            fatal(ZSTD_getErrorCode(remaining) == ZSTD_error_memory_allocation
                      ? "out of memory while writing %s (zstd: %s)\n"
                      : "Cannot write %s: zstd: %s\n",
                  stream->path, ZSTD_getErrorName(remaining));
        write_all(stream, file->data, out.pos);
        bool done = directive == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
        if (done) return;
    }
}

// The stream hands its buffer to the backend only when the buffer is full, until the last
// piece: a first piece shorter than the buffer (or none at all) is all the file holds. Such a
// file is compressed on the calling thread. The library's workers would reserve buffers sized
// for jobs of a large window (gigabytes with a few workers) for a few bytes, and their frames
// differ from one thread's, so this way a file that fits in one buffer comes out the same
// at every worker count.
void start_compression(Stream* stream, int64_t n) {
    ZstdFile* file = file_of(stream);
    if (file->started) return;
    file->started = true;
    if (n < stream->buffer_capacity)
        check_parameter(ZSTD_CCtx_setParameter(file->compressor, ZSTD_c_nbWorkers, 0),
                        stream->path);
}

int64_t zstd_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    if (n <= 0) return n;
    start_compression(stream, n);
    compress(stream, buffer, static_cast<size_t>(n), ZSTD_e_continue);
    return n;
}

[[noreturn]] void damaged(const Stream* stream) {
    fatal("Cannot read %s: damaged or truncated data\n", stream->path);
}

int64_t zstd_read(Stream* stream, uint8_t* buffer, int64_t n) {
    ZstdFile* file = file_of(stream);
    ZSTD_outBuffer out = {buffer, static_cast<size_t>(n > 0 ? n : 0), 0};
    while (out.pos < out.size) {
        if (file->position == file->fill) {
            if (file->file_ended) break;
            const int64_t got = descriptor_read(file->descriptor, file->data,
                                                static_cast<int64_t>(file->capacity), stream->path);
            file->position = 0;
            file->fill = static_cast<size_t>(got);
            if (got == 0) {
                file->file_ended = true;
                break;
            }
        }
        ZSTD_inBuffer in = {file->data, file->fill, file->position};
        size_t hint = ZSTD_decompressStream(file->decompressor, &out, &in);
        if (ZSTD_isError(hint)) {
            // Memory that ran out says nothing about the file.
            if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation)
                fatal("out of memory while reading %s\n", stream->path);
            damaged(stream);
        }
        if (in.pos > file->position) file->saw_frame = true;
        file->position = in.pos;
        // 0: a frame has ended and all its data has been handed out.
        file->in_frame = hint != 0;
    }
    // The file must end at the end of a frame, and an empty file holds no frame at all.
    if (file->file_ended && (file->in_frame || !file->saw_frame)) damaged(stream);
    return static_cast<int64_t>(out.pos);
}

void zstd_close(Stream* stream) {
    ZstdFile* file = file_of(stream);
    if (stream->write_mode) {
        start_compression(stream, 0);
        compress(stream, nullptr, 0, ZSTD_e_end);
    }
    int descriptor = file->descriptor;
    release(file);
    descriptor_close(descriptor, stream->write_mode != 0, stream->path);
}

int64_t zstd_seek(Stream* stream, int64_t) {
    fatal("Cannot seek in %s: zstd files are read and written from the start only\n", stream->path);
}

}  // namespace

StreamBackend zstd_stream_backend() {
    return {zstd_read, zstd_write, zstd_open, zstd_close, zstd_seek};
}
