// Shared helpers of the stream tests: a scratch directory, whole-file I/O, test data, and a
// runner for code that ends the process (fatal paths, pigz children, standard output).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/settings.h"
#include "stream/stream.h"

namespace stream_test {

// A fresh directory under /tmp, removed with its contents at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        char name[] = "/tmp/dorvik_stream_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int64_t file_size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

inline int file_permissions(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// FASTQ-like text of about `bytes` bytes, the same for the same seed.
inline std::string fastq_text(size_t bytes, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string text;
    for (int record = 0; text.size() < bytes; ++record) {
        text += "@read_" + std::to_string(record) + " length=100\n";
        for (int i = 0; i < 100; ++i) text += "ACGTN"[random() % 5];
        text += "\n+\n";
        for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + random() % 41);
        text += '\n';
    }
    text.resize(bytes);
    return text;
}

// Reads everything left in an open read stream, in requests of varying size.
inline std::string read_rest(Stream* stream, unsigned seed = 3) {
    std::mt19937 random(seed);
    std::string text;
    char chunk[9000];
    for (;;) {
        int64_t want = 1 + random() % sizeof chunk;
        int64_t got = stream_read(stream, chunk, want);
        text.append(chunk, static_cast<size_t>(got));
        if (got < want) return text;
    }
}

// Writes all of text in pieces of varying size (including empty ones); false on a short count.
inline bool write_in_chunks(Stream* stream, const std::string& text, unsigned seed = 5) {
    std::mt19937 random(seed);
    size_t done = 0;
    while (done < text.size()) {
        size_t count = std::min<size_t>(random() % 20000, text.size() - done);
        if (stream_write(stream, text.data() + done, static_cast<int64_t>(count)) !=
            static_cast<int64_t>(count))
            return false;
        done += count;
    }
    return true;
}

struct ChildResult {
    int exit_status;  // the exit status, or -1 when the child was ended by a signal
    std::string error_output;
};

// Drops the lines a sanitizer writes ("==pid==WARNING: ..."), which are not the program's output.
inline std::string without_sanitizer_lines(const std::string& text) {
    std::string kept;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(start, 2, "==") != 0) kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

// Runs body in a forked child whose standard error is captured; the child exits with status 0
// when body returns. The child leads its own process group, so that a watchdog alarm ending a
// child that hangs, and the kill of the group afterwards, also end any pigz it left behind.
template <typename Body>
ChildResult run_in_child(Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    char capture[] = "/tmp/dorvik_stream_stderr_XXXXXX";
    int capture_descriptor = mkstemp(capture);
    if (capture_descriptor < 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(capture_descriptor, STDERR_FILENO);
        close(capture_descriptor);
        alarm(60);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    close(capture_descriptor);
    int status = 0;
    waitpid(child, &status, 0);
    kill(-child, SIGKILL);
    ChildResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.error_output = without_sanitizer_lines(read_file(capture));
    unlink(capture);
    return result;
}

// Keeps settings.buffer_size for the test's duration and restores it.
class BufferSizeGuard {
  public:
    BufferSizeGuard() : saved_(settings.buffer_size) {}
    ~BufferSizeGuard() { settings.buffer_size = saved_; }

  private:
    int64_t saved_;
};

}  // namespace stream_test
