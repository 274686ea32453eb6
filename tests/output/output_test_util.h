// Shared fixtures of the output tests: a scratch directory, file helpers, little-endian byte
// builders, and a runner that executes a piece of the program in a child process (the program
// ends itself on every error) and collects its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/settings.h"

using Bytes = std::vector<uint8_t>;

inline void add_le32(Bytes& out, int32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(uint32_t(value) >> (8 * i)));
}
inline void add_le64(Bytes& out, int64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t(value) >> (8 * i)));
}
inline void add_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline Bytes read_bytes(const std::string& path) {
    std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}
inline bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A fresh directory under /tmp, removed with everything in it at the end of the test.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/dorvik_output_XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct ChildResult {
    int status;  // exit status, or -1 when the child did not exit normally (a crash)
    std::string out;
    std::string err;
};

// Runs `body` in a forked child with standard output and standard error sent to files; the child
// exits with status 0 when body returns.
inline ChildResult run_child(const ScratchDir& dir, const std::function<void()>& body) {
    const std::string out_path = dir / ".child_out";
    const std::string err_path = dir / ".child_err";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    ChildResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

// Settings as a test expects them: defaults, a small stream buffer so that reads cross buffer
// boundaries, and plain output.
inline void reset_settings() {
    settings = Settings{};
    settings.buffer_size = 7;
    settings.compression_mode = 10;
    settings.threads = 1;
    settings.start_time = static_cast<int32_t>(std::time(nullptr));
}
