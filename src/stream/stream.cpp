#include "stream/stream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/run_guard.h"
#include "stream/backend_zstd.h"
#include "stream/stream_internal.h"

namespace {

// libbzip2 settings of the writer: 900 k blocks, no messages, the default work factor.
constexpr int BZIP2_BLOCK_SIZE_100K = 9;
constexpr int BZIP2_WORK_FACTOR = 30;

// ---- Shared helpers

// Stores path + suffix as the stream's path; false when the name does not fit in TEXT_SIZE, in
// which case the backend refuses the open rather than create a file under a cut-off name.
// Standard output ("-") gets no suffix.
bool store_path(Stream* stream, const char* path, const char* suffix) {
    if (std::strcmp(path, "-") == 0) suffix = "";
    int length = std::snprintf(stream->path, TEXT_SIZE, "%s%s", path, suffix);
    return length >= 0 && length < TEXT_SIZE;
}

// Descriptors are kept as descriptor + 1 so that descriptor 0 is not mistaken for "closed".
int descriptor_of(const Stream* stream) { return static_cast<int>(stream->handle - 1); }
intptr_t handle_of_descriptor(int descriptor) { return static_cast<intptr_t>(descriptor) + 1; }

int64_t read_descriptor(Stream* stream, uint8_t* buffer, int64_t n) {
    return descriptor_read(descriptor_of(stream), buffer, n, stream->path);
}

// ---- Plain backend: file descriptors; "-" is standard output.

intptr_t plain_open(const char* path, int write_flag, Stream* stream) {
    bool fits = store_path(stream, path, "");
    if (std::strcmp(path, "-") == 0) return handle_of_descriptor(STDOUT_FILENO);
    if (!fits) return 0;
    int descriptor = open_backend_file(stream, path, write_flag, "");
    return descriptor < 0 ? 0 : handle_of_descriptor(descriptor);
}

int64_t plain_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    descriptor_write_or_die(descriptor_of(stream), buffer, n, stream->path);
    return n;
}

void plain_close(Stream* stream) {
    descriptor_close(descriptor_of(stream), stream->write_mode != 0, stream->path);
}

int64_t plain_seek(Stream* stream, int64_t offset) {
    return lseek(descriptor_of(stream), offset, SEEK_SET);
}

// ---- Compressing writers of the gzip and bzip2 backends: the library compresses into the
// writer's buffer, and each full buffer goes to the file through the descriptor helpers, so that
// short writes, interrupted calls and a full disk are met as every other backend meets them.

// Compressed bytes held before they are written.
constexpr size_t COMPRESSED_BUFFER_BYTES = size_t{1} << 17;

struct CompressingWriter {
    int descriptor;
    z_stream zlib;  // gzip
    bz_stream bz;   // bzip2
    uint8_t out[COMPRESSED_BUFFER_BYTES];
};

CompressingWriter* writer_of(const Stream* stream) {
    return reinterpret_cast<CompressingWriter*>(stream->handle);
}

// Opens stream->path for a compressing writer (output_file_open: created 0666 before the umask,
// never through a link), close-on-exec so that pigz children do not inherit it. Standard output
// ("-", when allowed) is written through a copy of its descriptor, which the close releases.
int open_compressed_file(const Stream* stream, bool dash_is_standard_output) {
    if (dash_is_standard_output && std::strcmp(stream->path, "-") == 0)
        return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    return output_file_open(stream->path);
}

CompressingWriter* writer_new(int descriptor, const Stream* stream) {
    CompressingWriter* writer = new (std::nothrow) CompressingWriter;
    if (writer == nullptr) fatal("Cannot write %s: not enough memory\n", stream->path);
    writer->descriptor = descriptor;
    writer->zlib = z_stream{};
    writer->bz = bz_stream{};
    return writer;
}

// Hands the compressed bytes of the buffer to the file and empties it.
void writer_flush(CompressingWriter* writer, size_t bytes, const Stream* stream) {
    descriptor_write_or_die(writer->descriptor, writer->out, static_cast<int64_t>(bytes),
                            stream->path);
}

// Closes the writer's file (a failure reported by close is fatal) and frees the writer.
void writer_close(Stream* stream) {
    CompressingWriter* writer = writer_of(stream);
    descriptor_close(writer->descriptor, true, stream->path);
    delete writer;
}

// ---- gzip backend: a gzip member written with zlib's deflate at level 6; reading passes data
// that is not gzip through unchanged.

// zlib's deflate until it has taken all its input (Z_NO_FLUSH) or ended the member (Z_FINISH).
void gzip_deflate(Stream* stream, int flush) {
    CompressingWriter* writer = writer_of(stream);
    z_stream* zlib = &writer->zlib;
    for (;;) {
        zlib->next_out = writer->out;
        zlib->avail_out = static_cast<uInt>(COMPRESSED_BUFFER_BYTES);
        const int result = deflate(zlib, flush);
        if (result == Z_STREAM_ERROR) fatal("Cannot write %s: %s\n", stream->path, zError(result));
        writer_flush(writer, COMPRESSED_BUFFER_BYTES - zlib->avail_out, stream);
        if (flush == Z_FINISH ? result == Z_STREAM_END : zlib->avail_out != 0) return;
    }
}

intptr_t gzip_open(const char* path, int write_flag, Stream* stream) {
    if (!store_path(stream, path, write_flag ? stream_write_suffix(stream) : "")) return 0;
    if (!write_flag) return gzip_input_open(stream);
    const int descriptor = open_compressed_file(stream, true);
    if (descriptor < 0) return 0;
    CompressingWriter* writer = writer_new(descriptor, stream);
    // A gzip wrapper (15 + 16) with no name and no time: the header zlib's own files get.
    if (deflateInit2(&writer->zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        fatal("Cannot write %s: not enough memory\n", stream->path);
    return reinterpret_cast<intptr_t>(writer);
}

int64_t gzip_read(Stream* stream, uint8_t* buffer, int64_t n) {
    return gzip_input_read(stream, buffer, n);
}

int64_t gzip_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    write_in_pieces(buffer, n, LIBRARY_PIECE_LIMIT, [&](const uint8_t* piece, int64_t count) {
        z_stream* zlib = &writer_of(stream)->zlib;
        zlib->next_in = const_cast<Bytef*>(piece);
        zlib->avail_in = static_cast<uInt>(count);
        gzip_deflate(stream, Z_NO_FLUSH);
    });
    return n;
}

void gzip_close(Stream* stream) {
    if (!stream->write_mode) {
        gzip_input_close(stream);
        return;
    }
    // Closing a written file compresses and writes the rest and the trailer.
    gzip_deflate(stream, Z_FINISH);
    deflateEnd(&writer_of(stream)->zlib);
    writer_close(stream);
}

// Only the reader moves: a member being written cannot.
int64_t gzip_seek(Stream* stream, int64_t offset) {
    if (!stream->write_mode) return gzip_input_seek(stream, offset);
    return -1;
}

// ---- bzip2 backend: libbzip2 streams of 900 k blocks. Reading goes through the library's own
// file reader.

BZFILE* bzip2_file(const Stream* stream) { return reinterpret_cast<BZFILE*>(stream->handle); }

// libbzip2's compressor until it has taken all its input (BZ_RUN) or ended the stream
// (BZ_FINISH).
void bzip2_compress(Stream* stream, int action) {
    CompressingWriter* writer = writer_of(stream);
    bz_stream* bz = &writer->bz;
    for (;;) {
        bz->next_out = reinterpret_cast<char*>(writer->out);
        bz->avail_out = static_cast<unsigned>(COMPRESSED_BUFFER_BYTES);
        const int result = BZ2_bzCompress(bz, action);
        if (result != BZ_RUN_OK && result != BZ_FINISH_OK && result != BZ_STREAM_END)
            fatal("Cannot write %s: bzip2 library error\n", stream->path);
        writer_flush(writer, COMPRESSED_BUFFER_BYTES - bz->avail_out, stream);
        if (action == BZ_FINISH ? result == BZ_STREAM_END : bz->avail_in == 0) return;
    }
}

intptr_t bzip2_open(const char* path, int write_flag, Stream* stream) {
    stream->data_ended = 0;
    if (!write_flag) {
        if (!store_path(stream, path, "")) return 0;
        return reinterpret_cast<intptr_t>(BZ2_bzopen(stream->path, "rb"));
    }
    if (!store_path(stream, path, stream_write_suffix(stream))) return 0;
    const int descriptor = open_compressed_file(stream, false);
    if (descriptor < 0) return 0;
    CompressingWriter* writer = writer_new(descriptor, stream);
    const int error = BZ2_bzCompressInit(&writer->bz, BZIP2_BLOCK_SIZE_100K, 0, BZIP2_WORK_FACTOR);
    if (error != BZ_OK)
        fatal("Cannot write %s: %s\n", stream->path,
              error == BZ_MEM_ERROR ? "not enough memory" : "bzip2 library error");
    return reinterpret_cast<intptr_t>(writer);
}

int64_t bzip2_read(Stream* stream, uint8_t* buffer, int64_t n) {
    // After the end of the compressed stream the library answers further reads with an error.
    if (stream->data_ended) return 0;
    BZFILE* handle = bzip2_file(stream);
    return read_in_pieces(buffer, n, LIBRARY_PIECE_LIMIT, [&](uint8_t* piece, int64_t count) {
        int got = BZ2_bzread(handle, piece, static_cast<int>(count));
        if (got < 0) {
            int error = BZ_OK;
            BZ2_bzerror(handle, &error);
            if (error == BZ_IO_ERROR)
                fatal("Cannot read %s: %s\n", stream->path, std::strerror(errno));
            fatal("Cannot read %s: damaged or truncated data\n", stream->path);
        }
        if (got < count) stream->data_ended = 1;
        return static_cast<int64_t>(got);
    });
}

int64_t bzip2_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    write_in_pieces(buffer, n, LIBRARY_PIECE_LIMIT, [&](const uint8_t* piece, int64_t count) {
        bz_stream* bz = &writer_of(stream)->bz;
        bz->next_in = const_cast<char*>(reinterpret_cast<const char*>(piece));
        bz->avail_in = static_cast<unsigned>(count);
        bzip2_compress(stream, BZ_RUN);
    });
    return n;
}

void bzip2_close(Stream* stream) {
    if (!stream->write_mode) {
        BZ2_bzclose(bzip2_file(stream));
        return;
    }
    bzip2_compress(stream, BZ_FINISH);
    BZ2_bzCompressEnd(&writer_of(stream)->bz);
    writer_close(stream);
}

int64_t bzip2_seek(Stream*, int64_t) { fatal("Seek not supported with bzlib"); }

// ---- pigz backend: a pipe into a child "pigz -c" that writes the output file ("-": standard
// output); writing only.

bool broken_pipe_ignored = false;

// What the pipe into a pigz child is asked to hold (the usual limit for an unprivileged process).
constexpr int PIGZ_PIPE_SIZE = 1 << 20;

// Runs in the forked child: only async-signal-safe calls, the messages prepared by the parent.
// A failure before pigz runs is told to the parent by one byte on `ready`, which is closed
// without a byte when pigz starts (close-on-exec).
[[noreturn]] void run_pigz_child(int read_end, int ready, int output_descriptor,
                                 const char* create_message, size_t create_message_length,
                                 char* threads) {
    const char failed = 1;
    // Both descriptors move above 2 first, so that neither dup2 below overwrites the other when
    // the program had its standard input or output closed.
    int input = fcntl(read_end, F_DUPFD_CLOEXEC, 3);
    int output_copy = output_descriptor < 0 ? -1 : fcntl(output_descriptor, F_DUPFD_CLOEXEC, 3);
    if (output_copy < 0 || input < 0 || dup2(output_copy, STDOUT_FILENO) < 0 ||
        dup2(input, STDIN_FILENO) < 0) {
        ssize_t ignored = write(STDERR_FILENO, create_message, create_message_length);
        ignored = write(ready, &failed, 1);
        (void)ignored;
        _exit(1);
    }
    // The program ignores SIGPIPE and blocks the termination signals; pigz gets the defaults
    // back. Its own process group keeps a Ctrl-C in the terminal from reaching it: the program
    // stops it itself after removing its outputs.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    char program[] = "pigz";
    char to_stdout[] = "-c";
    // No time stamp in the header: the same data gives the same file at any time.
    char no_name[] = "-n";
    // The run's worker count, not every processor of the machine, which pigz would take by
    // itself: under taskset, a cpuset or a quota the machine's count oversubscribes what the
    // run was given. The bytes pigz writes are the same at every thread count.
    char threads_option[] = "-p";
    char* arguments[] = {program, to_stdout, no_name, threads_option, threads, nullptr};
    execvp(program, arguments);
    static const char exec_failed[] = "(ERROR) pigz exec failed";
    ssize_t ignored = write(STDERR_FILENO, exec_failed, sizeof exec_failed - 1);
    ignored = write(ready, &failed, 1);
    (void)ignored;
    _exit(127);
}

// Waits for the child; true when it exited with status 0. A child that wrote standard output
// and was ended by SIGPIPE found its reader gone (`dorvik -d -z -o - | head`): the run ends
// quietly with that status, as with plain output.
bool reap_pigz_child(Stream* stream) {
    if (stream->child == 0) return false;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(static_cast<pid_t>(stream->child), &status, 0);
    } while (result < 0 && errno == EINTR);
    child_forget(static_cast<int>(stream->child));
    stream->child = 0;
    if (result > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE &&
        std::strcmp(stream->path, "-") == 0)
        run_guard_quiet_exit(128 + SIGPIPE);
    return result > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

intptr_t pigz_open(const char* path, int write_flag, Stream* stream) {
    if (!write_flag) fatal("Parallel support available only in write-mode");
    if (!store_path(stream, path, stream_write_suffix(stream))) return 0;
    // A child that dies turns later writes into EPIPE failures instead of a signal that would
    // end the program without a message.
    if (!broken_pipe_ignored) {
        signal(SIGPIPE, SIG_IGN);
        broken_pipe_ignored = true;
    }
    // The file is created here, by the program, where its name is checked; the child writes the
    // descriptor it is given.
    const bool to_standard_output = std::strcmp(stream->path, "-") == 0;
    const int output = to_standard_output ? STDOUT_FILENO : output_file_open(stream->path);
    if (output < 0) fatal("Cannot create file %s: %s\n", stream->path, std::strerror(errno));
    char create_message[TEXT_SIZE + 64];
    int length = std::snprintf(create_message, sizeof create_message,
                               "(ERROR) Cannot hand %s to pigz\n", stream->path);
    size_t create_message_length =
        length < 0 ? 0 : std::strlen(create_message);  // snprintf may have cut it
    char threads[16];
    std::snprintf(threads, sizeof threads, "%d", settings.threads > 0 ? settings.threads : 1);
    // Close-on-exec keeps this pipe out of later children, which would otherwise hold its
    // write end open and keep this child waiting for the end of its input.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fatal("Cannot make a pipe to pigz: %s\n", std::strerror(errno));
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fatal("Cannot make a pipe to pigz: %s\n", std::strerror(errno));
    child_fork_begin();
    pid_t child = fork();
    if (child != 0) child_fork_end(child);
    if (child < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        close(ready[0]);
        close(ready[1]);
        fatal("Cannot start pigz: %s\n", std::strerror(error));
    }
    if (child == 0)
        run_pigz_child(ends[0], ready[1], output, create_message, create_message_length, threads);
    if (!to_standard_output) close(output);
    close(ends[0]);
    close(ready[1]);
    // A larger pipe lets the writer hand over a whole buffer with one call and keeps the child
    // supplied while the writer works on its other files. Only a hint: the default size works.
    fcntl(ends[1], F_SETPIPE_SZ, PIGZ_PIPE_SIZE);
    stream->child = child;
    // Wait until the child has created the output file and started pigz, or failed to: a file
    // that the child created only after a failed run had removed its outputs would be left
    // behind, and a failure found here is reported once, before any data is written.
    char failed = 0;
    ssize_t got;
    do {
        got = read(ready[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got == 1) {
        close(ends[1]);
        reap_pigz_child(stream);
        fatal("pigz failed while writing %s\n", stream->path);
    }
    return handle_of_descriptor(ends[1]);
}

int64_t pigz_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    int error = descriptor_write_all(descriptor_of(stream), buffer, n);
    if (error == 0) return n;
    // Reap the child first so that its own message comes before ours.
    close(descriptor_of(stream));
    stream->handle = 0;
    reap_pigz_child(stream);
    if (error == EPIPE) fatal("pigz failed while writing %s\n", stream->path);
    fatal("Cannot write %s: %s\n", stream->path, std::strerror(error));
}

void pigz_close(Stream* stream) {
    // The end of its input lets pigz finish the file; waiting makes the file complete on return.
    close(descriptor_of(stream));
    if (!reap_pigz_child(stream)) fatal("pigz failed while writing %s\n", stream->path);
}

int64_t pigz_seek(Stream*, int64_t) { fatal("Seek not ssupported with pigz"); }

// ---- The modes

const StreamMode MODES[] = {
    {MODE_PLAIN, "no", "", "no compression", "plain", {0, 0, 0, 0}, 0},
    {MODE_GZIP, "gz", ".gz", "gzip", "gzip", {0x1f, 0x8b, 0, 0}, 2},
    {MODE_BZIP2, "bz", ".bz2", "bzip", "bzip", {'B', 'Z', 0, 0}, 2},
    {MODE_PIGZ, "pigz", ".gz", "pigz", "gzip", {0, 0, 0, 0}, 0},
    {MODE_ZSTD, "zstd", ".zst", "zstd", "zstd", {0x28, 0xb5, 0x2f, 0xfd}, 4},
    {MODE_MAX,
     "max",
     ".max",
     "max",
     "max",
     {'D', 'V', 'M', 'X'},  // MAX_MAGIC of max/max_container.h, which a test compares
     4},
};
constexpr int MODE_COUNT = sizeof MODES / sizeof MODES[0];

// The backend of each mode, in MODES order; a mode whose coder lives above this module has none
// until the program installs it.
StreamBackend mode_backends[MODE_COUNT];
bool mode_backends_ready = false;

int mode_index(int32_t value) {
    for (int i = 0; i < MODE_COUNT; ++i)
        if (MODES[i].value == value) return i;
    return -1;
}

// ---- Buffering

// ---- Keeping what was read, for stream_rewind

void spool_append(Stream* stream, const uint8_t* bytes, int64_t n) {
    if (stream->spool < 0) {
        char name[TEXT_SIZE];
        int length = std::snprintf(name, sizeof name, "%s/input_XXXXXX", settings.temp_dir);
        if (length < 0 || length >= TEXT_SIZE)
            fatal("Cannot keep the start of %s: the temporary directory name is too long\n",
                  stream->path);
        stream->spool = mkostemp(name, O_CLOEXEC);
        if (stream->spool < 0)
            fatal("Cannot keep the start of %s: cannot create a file in %s: %s\n", stream->path,
                  settings.temp_dir, std::strerror(errno));
        // Nameless from the start: nothing is left behind however the run ends.
        unlink(name);
    }
    int error = descriptor_write_all(stream->spool, bytes, n);
    if (error != 0)
        fatal("Cannot keep the start of %s in %s: %s\n", stream->path, settings.temp_dir,
              std::strerror(error));
    stream->spool_size += n;
}

void spool_release(Stream* stream) {
    if (stream->spool >= 0) close(stream->spool);
    stream->spool = -1;
    stream->spool_size = 0;
    stream->spool_next = 0;
    stream->keeping = false;
    stream->replaying = false;
}

// The first room a stream's buffer gets; it doubles as the data needs, up to its capacity.
constexpr int64_t FIRST_BUFFER_BYTES = int64_t{1} << 20;

// The bytes of the buffer that may be used now: its room, within the capacity (which the
// temporary sets lower for a while).
int64_t usable_room(const Stream* stream) {
    return std::min(stream->buffer_allocated, stream->buffer_capacity);
}

// Gives the buffer room for at least `need` bytes (doubling, up to the capacity); `keep` copies
// what it holds.
void grow_buffer(Stream* stream, int64_t need, bool keep) {
    if (need <= stream->buffer_allocated) return;
    const int64_t size =
        std::min(stream->buffer_capacity, std::max(need, 2 * stream->buffer_allocated));
    if (size <= stream->buffer_allocated) return;
    uint8_t* larger;
    if (keep) {
        larger = static_cast<uint8_t*>(std::realloc(stream->buffer, static_cast<size_t>(size)));
    } else {
        std::free(stream->buffer);
        stream->buffer = nullptr;
        larger = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    }
    if (larger == nullptr)
        fatal("out of memory: cannot allocate a file buffer of %lld bytes (-b)\n",
              static_cast<long long>(size));
    stream->buffer = larger;
    stream->buffer_allocated = size;
}

// Fills the buffer from the kept bytes; false once they are all handed out (the spool is then
// gone and the backend takes over).
bool replay_refill(Stream* stream) {
    int64_t want = stream->spool_size - stream->spool_next;
    if (want > stream->buffer_allocated) grow_buffer(stream, want, false);
    if (want > usable_room(stream)) want = usable_room(stream);
    if (want == 0) {
        spool_release(stream);
        return false;
    }
    int64_t got = 0;
    while (got < want) {
        ssize_t n = pread(stream->spool, stream->buffer + got, static_cast<size_t>(want - got),
                          stream->spool_next + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fatal("Cannot read back the start of %s from %s: %s\n", stream->path, settings.temp_dir,
                  n < 0 ? std::strerror(errno) : "the file is cut short");
        got += n;
    }
    stream->spool_next += got;
    stream->fill = got;
    stream->position = 0;
    return true;
}

void refill(Stream* stream) {
    if (stream->replaying && replay_refill(stream)) return;
    if (stream->keeping && stream->fill > 0) spool_append(stream, stream->buffer, stream->fill);
    // A file that filled the buffer gets a larger one (what it held is handed out already).
    if (stream->fill >= stream->buffer_allocated)
        grow_buffer(stream, 2 * stream->buffer_allocated, false);
    stream->fill = stream->backend.backend_read(stream, stream->buffer, usable_room(stream));
    stream->delivered += stream->fill;
    stream->position = 0;
}

void require_reading(const Stream* stream) {
    if (stream->handle == 0 || stream->write_mode)
        fatal("Invalid file handle (closed or opened in write mode)");
}

enum LineEnd { LINE_FEED, DATA_END, PIECE_FULL };

// Copies the current line into buf until its line feed (consumed, not stored), the end of the
// data, or `limit` bytes (the rest of the line stays in the stream). Stores the count copied in
// *length. Like stream_read, it refills as soon as the buffer's last byte is taken.
LineEnd take_line(Stream* stream, char* buf, int64_t limit, int64_t* length) {
    int64_t count = 0;
    for (;;) {
        int64_t left = stream->fill - stream->position;
        if (left == 0) {
            refill(stream);
            if (stream->fill == 0) {
                *length = count;
                return DATA_END;
            }
            continue;
        }
        int64_t window = left < limit - count ? left : limit - count;
        const uint8_t* start = stream->buffer + stream->position;
        const void* line_feed = std::memchr(start, '\n', static_cast<size_t>(window));
        int64_t piece = line_feed ? static_cast<const uint8_t*>(line_feed) - start : window;
        std::memcpy(buf + count, start, static_cast<size_t>(piece));
        count += piece;
        stream->position += piece + (line_feed ? 1 : 0);
        if (stream->position == stream->fill) refill(stream);
        if (line_feed) {
            *length = count;
            return LINE_FEED;
        }
        if (count == limit) {
            *length = count;
            return PIECE_FULL;
        }
    }
}

}  // namespace

namespace {

void set_up_backends() {
    if (mode_backends_ready) return;
    mode_backends_ready = true;
    mode_backends[mode_index(MODE_PLAIN)] = {read_descriptor, plain_write, plain_open, plain_close,
                                             plain_seek};
    mode_backends[mode_index(MODE_GZIP)] = {gzip_read, gzip_write, gzip_open, gzip_close,
                                            gzip_seek};
    mode_backends[mode_index(MODE_BZIP2)] = {bzip2_read, bzip2_write, bzip2_open, bzip2_close,
                                             bzip2_seek};
    mode_backends[mode_index(MODE_PIGZ)] = {read_descriptor, pigz_write, pigz_open, pigz_close,
                                            pigz_seek};
    mode_backends[mode_index(MODE_ZSTD)] = zstd_stream_backend();
}

}  // namespace

const StreamMode* stream_mode(int32_t value) {
    const int index = mode_index(value);
    return index < 0 ? nullptr : &MODES[index];
}

const StreamMode* stream_mode_by_word(const char* word) {
    for (const StreamMode& mode : MODES)
        if (std::strcmp(mode.word, word) == 0) return &mode;
    return nullptr;
}

bool stream_mode_suffix(const char* suffix) {
    for (const StreamMode& mode : MODES)
        if (std::strcmp(mode.suffix, suffix) == 0) return true;
    return false;
}

const StreamMode* stream_mode_detect(const uint8_t* bytes, int64_t size) {
    for (const StreamMode& mode : MODES) {
        if (mode.magic_size > 0 && size >= mode.magic_size &&
            std::memcmp(bytes, mode.magic, static_cast<size_t>(mode.magic_size)) == 0)
            return &mode;
    }
    return &MODES[mode_index(MODE_PLAIN)];
}

void stream_register_backend(int32_t mode, StreamBackend backend) {
    set_up_backends();
    const int index = mode_index(mode);
    if (index < 0) fatal("Unknown compression mode");
    mode_backends[index] = backend;
}

void stream_init(Stream* stream, int32_t mode) {
    stream_init_sized(stream, mode, settings.buffer_size);
}

void stream_init_sized(Stream* stream, int32_t mode, int64_t buffer_size) {
    stream->buffer_capacity = buffer_size;
    stream->buffer_allocated = std::min(buffer_size, FIRST_BUFFER_BYTES);
    stream->buffer = stream->buffer_allocated > 0
                         ? static_cast<uint8_t*>(std::malloc(stream->buffer_allocated))
                         : nullptr;
    if (stream->buffer == nullptr)
        fatal("out of memory: cannot allocate a file buffer of %lld bytes (-b)\n",
              static_cast<long long>(stream->buffer_allocated));
    stream->path[0] = '\0';
    stream->handle = 0;
    stream->fill = 0;
    stream->position = 0;
    stream->write_mode = 0;
    stream->mode = mode;
    stream->child = 0;
    stream->data_ended = 0;
    stream->record_length = 0;
    stream->file_bytes = 0;
    stream->keeping = false;
    stream->replaying = false;
    stream->spool = -1;
    stream->spool_size = 0;
    stream->spool_next = 0;
    stream->delivered = 0;
    stream->file_kind = 0;
    stream->open_from = 0;
    stream->from_taken = false;
    stream->read_until = -1;
    set_up_backends();
    const int index = mode_index(mode);
    if (index < 0 || mode_backends[index].backend_open == nullptr)
        fatal("Unknown compression mode");
    stream->backend = mode_backends[index];
}

void stream_open(Stream* stream, const char* path, int write_flag) {
    if (stream_is_open(stream)) stream_close(stream);
    stream->write_mode = write_flag;
    stream->file_bytes = 0;
    stream->delivered = 0;
    stream->read_until = -1;
    stream->handle = stream->backend.backend_open(path, write_flag, stream);
    stream->position = 0;
    // Reading starts from an empty buffer, which the first refill does not enlarge.
    stream->fill = write_flag ? stream->buffer_capacity : 0;
    if (!write_flag && stream->handle != 0) refill(stream);
}

bool stream_open_from(Stream* stream, const char* path, int64_t from) {
    stream->open_from = from;
    stream->from_taken = false;
    stream_open(stream, path, 0);
    stream->open_from = 0;
    if (!stream_is_open(stream)) return false;
    if (stream->from_taken) return true;
    std::vector<uint8_t> scratch(1 << 16);
    while (from > 0) {
        const int64_t want = std::min<int64_t>(from, static_cast<int64_t>(scratch.size()));
        if (stream_read(stream, scratch.data(), want) != want) return false;
        from -= want;
    }
    return true;
}

bool stream_is_open(const Stream* stream) { return stream->handle != 0; }

int64_t stream_read(Stream* stream, void* dst, int64_t n) {
    require_reading(stream);
    if (n < 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(dst);
    int64_t done = 0;
    for (;;) {
        int64_t left = stream->fill - stream->position;
        if (n - done < left) {
            std::memcpy(out + done, stream->buffer + stream->position,
                        static_cast<size_t>(n - done));
            stream->position += n - done;
            return n;
        }
        if (left > 0) std::memcpy(out + done, stream->buffer + stream->position, left);
        done += left;
        refill(stream);
        if (stream->fill == 0) return done;
    }
}

char* stream_gets(Stream* stream, char* buf, int64_t size) {
    int64_t limit = size - 1;
    if (limit <= 0) return nullptr;
    require_reading(stream);
    int64_t length = 0;
    take_line(stream, buf, limit, &length);
    if (length == 0) return nullptr;  // an empty line reads like the end of the data
    buf[length] = '\0';
    return buf;
}

int64_t stream_getline(Stream* stream, char* buf, int64_t size) {
    bool line_feed;
    return stream_getline_end(stream, buf, size, &line_feed);
}

int64_t stream_getline_end(Stream* stream, char* buf, int64_t size, bool* line_feed) {
    *line_feed = false;
    if (size < 2) return -2;
    require_reading(stream);
    int64_t length = 0;
    // Taking up to size - 1 bytes tells a line of size - 2 characters (which fits) from a longer
    // one without looking further ahead.
    LineEnd end = take_line(stream, buf, size - 1, &length);
    if (end == PIECE_FULL) return -2;
    if (end == DATA_END && length == 0) return -1;
    buf[length] = '\0';
    *line_feed = end == LINE_FEED;
    return length;
}

int64_t stream_line_piece(Stream* stream, char* buf, int64_t room, bool* ended, bool* line_feed) {
    require_reading(stream);
    int64_t length = 0;
    const LineEnd end = take_line(stream, buf, room, &length);
    *ended = end != PIECE_FULL;
    *line_feed = end == LINE_FEED;
    return length;
}

int64_t stream_write(Stream* stream, const void* src, int64_t n) {
    if (stream->handle == 0 || !stream->write_mode)
        fatal("Invalid file handle (closed or opened in read mode)");
    if (n < 0) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    int64_t taken = 0;
    // A buffer that becomes full goes to the backend at once, always as a whole buffer.
    while (n - taken >= stream->buffer_capacity - stream->position) {
        grow_buffer(stream, stream->buffer_capacity, true);
        int64_t room = stream->buffer_capacity - stream->position;
        std::memcpy(stream->buffer + stream->position, in + taken, static_cast<size_t>(room));
        taken += room;
        if (stream->backend.backend_write(stream, stream->buffer, stream->buffer_capacity) !=
            stream->buffer_capacity)
            return taken;
        stream->position = 0;
    }
    if (n > taken) {
        grow_buffer(stream, stream->position + (n - taken), true);
        std::memcpy(stream->buffer + stream->position, in + taken, static_cast<size_t>(n - taken));
    }
    stream->position += n - taken;
    return n;
}

void stream_seek(Stream* stream, int64_t offset) {
    if (stream->handle == 0) fatal("Invalid file handle (probably closed)");
    if (stream->write_mode && stream->position > 0)
        stream->backend.backend_write(stream, stream->buffer, stream->position);
    int64_t reached = stream->backend.backend_seek(stream, offset);
    // lseek reports a failure as -1, which would match a (meaningless) request for offset -1.
    if (reached != offset || reached < 0)
        fatal("Seek failed! %lld, got %lld", static_cast<long long>(offset),
              static_cast<long long>(reached));
    stream->position = 0;
    stream->fill = stream->write_mode ? stream->buffer_capacity : 0;
    if (!stream->write_mode) refill(stream);
}

// Gives the whole pages of data[0, size) back to the system; they read as zeros afterwards. A
// file's last bytes, once handed to its backend, need no memory while the backend finishes
// (the strongest mode codes a whole file then, while the buffer holds the same bytes).
void release_pages(uint8_t* data, int64_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size)) & ~(page - 1);
    if (end > start && end - start >= (uintptr_t{1} << 20))
        madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void stream_close(Stream* stream) {
    if (stream->handle == 0) return;
    if (stream->write_mode && stream->position > 0) {
        stream->backend.backend_write(stream, stream->buffer, stream->position);
        release_pages(stream->buffer, stream->position);
    }
    stream->backend.backend_close(stream);
    stream->handle = 0;
    spool_release(stream);
}

void stream_free(Stream* stream) {
    stream_close(stream);
    std::free(stream->buffer);
    stream->buffer = nullptr;
    stream->buffer_allocated = 0;
}

void stream_keep_read(Stream* stream) {
    require_reading(stream);
    if (stream->position != 0 || stream->keeping || stream->replaying)
        fatal("Cannot keep %s: reading has begun\n", stream->path);
    stream->keeping = true;
}

void stream_rewind(Stream* stream) {
    require_reading(stream);
    if (!stream->keeping) fatal("Cannot read %s again: its bytes were not kept\n", stream->path);
    stream->keeping = false;
    // Nothing left the buffer: it still holds every byte from the first.
    if (stream->spool < 0) {
        stream->position = 0;
        return;
    }
    // The buffer's bytes follow the spooled ones.
    if (stream->fill > 0) spool_append(stream, stream->buffer, stream->fill);
    stream->replaying = true;
    stream->spool_next = 0;
    stream->fill = 0;
    refill(stream);
}

int open_backend_file(Stream* stream, const char* path, int write_flag, const char* write_suffix) {
    int length =
        std::snprintf(stream->path, TEXT_SIZE, "%s%s", path, write_flag ? write_suffix : "");
    if (length < 0 || length >= TEXT_SIZE) return -1;  // never a file under a cut-off name
    if (write_flag) return output_file_open(stream->path);
    int descriptor;
    do {
        descriptor = open(stream->path, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

const char* stream_write_suffix(const Stream* stream) {
    const StreamMode* mode = stream_mode(stream->mode);
    return mode == nullptr ? "" : mode->suffix;
}

int64_t stream_source_offset(const Stream* stream) {
    if (stream->write_mode || stream->handle == 0 || stream->delivered <= 0) return 0;
    // The bytes of the buffer not yet taken stand for their share of what the file gave.
    int64_t taken = stream->delivered - (stream->fill - stream->position);
    if (taken < 0) taken = 0;
    return static_cast<int64_t>(static_cast<double>(stream->file_bytes) *
                                static_cast<double>(taken) /
                                static_cast<double>(stream->delivered));
}

DescriptorCalls descriptor_calls = {write, read, close};

int descriptor_write_all(int descriptor, const uint8_t* buffer, int64_t n) {
    while (n > 0) {
        ssize_t written = descriptor_calls.write(descriptor, buffer, static_cast<size_t>(n));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buffer += written;
        n -= written;
    }
    return 0;
}

void descriptor_write_or_die(int descriptor, const uint8_t* buffer, int64_t n, const char* path) {
    int error = descriptor_write_all(descriptor, buffer, n);
    // The reader of standard output has gone (`dorvik ... -o - | head`): end quietly with the
    // status of a process ended by SIGPIPE, as other filters in a pipeline do.
    // The gzip writer writes standard output through a copy of its descriptor, named "-".
    if (error == EPIPE && (descriptor == STDOUT_FILENO || std::strcmp(path, "-") == 0))
        run_guard_quiet_exit(128 + SIGPIPE);
    if (error != 0) fatal("Cannot write %s: %s\n", path, std::strerror(error));
}

int64_t descriptor_read(int descriptor, uint8_t* buffer, int64_t n, const char* path) {
    for (;;) {
        ssize_t got = descriptor_calls.read(descriptor, buffer, static_cast<size_t>(n));
        if (got >= 0) return got;
        if (errno != EINTR) fatal("Cannot read %s: %s\n", path, std::strerror(errno));
    }
}

void descriptor_close(int descriptor, bool written, const char* path) {
    if (descriptor_calls.close(descriptor) != 0 && errno != EINTR && written)
        fatal("Cannot write %s: %s\n", path, std::strerror(errno));
}
