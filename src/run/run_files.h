// Helpers that the archive writers and the restorers share: byte-wise stream reading, checked
// writes, the names of compression modes, the names of run files and their kind letters, and
// tasks on threads.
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

// Names one archive file of the run: "PREFIX.PP_E.dorvikK" (part, end 0 or 1 written as 1 or 2,
// kind letter) with the ending of the run's compression mode, and has output_begin make its
// working name, under which the file is written until output_commit_all, into open_name
// (TEXT_SIZE bytes). Returns the final name; a name too long for a path is fatal.
std::string begin_archive_file(const char* prefix, int part, int end, char kind, char* open_name);

// Reads the first bytes of a part's bases file: its compression mode, and a word naming it.
int output_detect_mode(const char* path, const char** word);

// The last ".dorvik" of path followed by a kind letter (r, q, n or x), which sits at marker + 7;
// null when there is none.
const char* kind_marker(const char* path);
// Writes `letter` over the kind letter (r, q or n) after the last ".dorvik" of path that has one;
// no such marker, no change.
void set_kind_letter(char* path, char letter);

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
