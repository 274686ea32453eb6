// Stream backend of the strongest mode: the container of max_codec.h over a file descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/settings.h"
#include "codec/max_codec.h"
#include "stream/stream_internal.h"

namespace {

struct MaxFile {
    int descriptor = -1;
    const char* path = nullptr;  // the stream's path, for messages
    std::unique_ptr<MaxWriter> writer;
    std::unique_ptr<MaxReader> reader;
};

MaxFile* max_file(const Stream* stream) { return reinterpret_cast<MaxFile*>(stream->handle); }

void write_to_file(void* context, const uint8_t* data, size_t size) {
    auto* file = static_cast<MaxFile*>(context);
    while (size > 0) {
        ssize_t written = write(file->descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fatal("Cannot write %s: %s\n", file->path, std::strerror(errno));
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

int64_t read_from_file(void* context, uint8_t* data, int64_t n) {
    auto* file = static_cast<MaxFile*>(context);
    for (;;) {
        ssize_t got = read(file->descriptor, data, static_cast<size_t>(n));
        if (got >= 0) return got;
        if (errno != EINTR) fatal("Cannot read %s: %s\n", file->path, std::strerror(errno));
    }
}

// The kind letter after the last ".dorvik" of the path; 0 (generic) without one.
char kind_of_path(const char* path) {
    const char* marker = nullptr;
    for (const char* at = std::strstr(path, ".dorvik"); at; at = std::strstr(at + 1, ".dorvik"))
        marker = at;
    if (marker == nullptr) return 0;
    char letter = marker[7];
    return letter == 'r' || letter == 'q' || letter == 'n' ? letter : 0;
}

intptr_t max_open(const char* path, int write_flag, Stream* stream) {
    int descriptor = open_backend_file(stream, path, write_flag, ".max");
    if (descriptor < 0) return 0;
    auto* file = new MaxFile;
    file->descriptor = descriptor;
    file->path = stream->path;
    const int threads = settings.threads > 0 ? settings.threads : 1;
    if (write_flag)
        file->writer = std::make_unique<MaxWriter>(kind_of_path(path), stream->record_length,
                                                   threads, 0, write_to_file, file);
    else
        file->reader = std::make_unique<MaxReader>(stream->path, threads, read_from_file, file);
    return reinterpret_cast<intptr_t>(file);
}

int64_t max_read(Stream* stream, uint8_t* buffer, int64_t n) {
    return max_file(stream)->reader->read(buffer, n);
}

int64_t max_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    max_file(stream)->writer->write(buffer, static_cast<size_t>(n));
    return n;
}

void max_close(Stream* stream) {
    std::unique_ptr<MaxFile> file(max_file(stream));
    if (file->writer) file->writer->finish();
    file->writer.reset();
    file->reader.reset();
    if (close(file->descriptor) != 0 && errno != EINTR && stream->write_mode)
        fatal("Cannot write %s: %s\n", stream->path, std::strerror(errno));
}

// Only a rewind of a file being read is possible: it starts the container again.
int64_t max_seek(Stream* stream, int64_t offset) {
    MaxFile* file = max_file(stream);
    if (stream->write_mode || offset != 0) fatal("Seek not supported with max compression\n");
    if (lseek(file->descriptor, 0, SEEK_SET) != 0)
        fatal("Cannot read %s: %s\n", stream->path, std::strerror(errno));
    const int threads = settings.threads > 0 ? settings.threads : 1;
    file->reader = std::make_unique<MaxReader>(stream->path, threads, read_from_file, file);
    return 0;
}

}  // namespace

StreamBackend max_stream_backend() { return {max_read, max_write, max_open, max_close, max_seek}; }

void max_register_backend() { stream_register_backend(MODE_MAX, max_stream_backend()); }
