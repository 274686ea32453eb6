// Helpers shared by the output writer, the decompressor and their tests:
// byte-wise stream reading.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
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

// Sets up an output stream with a buffer of buffer_size bytes. A stream that a run left set up,
// when a failure unwound past its stream_free (a test's refusal hook), gives its buffer back
// first, without writing what it held.
inline void output_stream_init(Stream* stream, int32_t mode, int64_t buffer_size) {
    if (stream->buffer != nullptr) {
        if (stream->write_mode) stream->position = 0;
        stream_free(stream);
    }
    stream_init_sized(stream, mode, buffer_size);
}

// The ending the compressed backends append to the names they open for writing (".gz", ...).
const char* output_mode_ending(int32_t mode);
// The word the run reports for a compression mode ("gzip", "no compression", ...).
const char* output_mode_word(int32_t mode);

// Reads the first bytes of a part's bases file: its compression mode, and a word naming it.
int output_detect_mode(const char* path, const char** word);
// Opens one decompressed FASTQ output into `stream`. Standard output or a device (as_is) is one
// output written as it is; otherwise output o is "%s_%d.fastq", or with -S "%s_%d.part%02d.fastq"
// (".gz" added with -z), written under a working name and renamed into place by
// output_commit_all once the whole run has been restored and checked. Returns the name the
// output has then.
std::string open_fastq_output(Stream* stream, const char* prefix, int o, int part, bool split,
                              bool as_is);
// The second end's archive file of a first-end archive file, into a TEXT_SIZE buffer; ends the
// run when the name holds no '1'.
void second_end_archive_name(const char* path, char* out);
// Decompresses the exact parts whose first-end bases files are given, in order, into one output
// per end (or one interleaved), continued from part to part; with a null prefix nothing is
// written and only the digests are checked.
void decompress_exact_parts(const std::vector<std::string>& parts, const char* prefix);

// A piece of the output written on a thread of its own, or at once on the calling thread when
// not `apart`. A failure inside it that does not end the process (a test's refusal hook) is
// passed on when it is joined.
class Task {
  public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (thread_.joinable()) thread_.join();
    }
    template <class Work>
    void start(Work work, bool apart) {
        if (!apart) {
            work();
            return;
        }
        thread_ = std::thread([this, work] {
            try {
                work();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }

  private:
    std::thread thread_;
    std::exception_ptr failure_;
};
