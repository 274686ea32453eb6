// What every test program shares: a scratch directory, whole-file helpers, little-endian byte
// builders, a packed core table, a settings guard, a runner for code that ends the process (run
// in a forked child) and a runner of the built program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"

using Bytes = std::vector<uint8_t>;

// A fresh directory under /tmp, removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        char name[] = "/tmp/dorvik_test_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string file(const std::string& name) const { return *this / name; }
    // Writes a file of the directory and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(*this / name, std::ios::binary) << text;
        return *this / name;
    }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline Bytes read_bytes(const std::string& path) {
    const std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const std::string& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}
// The size of a file, -1 when there is none.
inline int64_t file_size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}
// The permission bits of a file, -1 when there is none.
inline int file_permissions(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The names of a folder's entries, sorted; none for a folder that is not there.
inline std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// The records of a FASTQ text of four-line records, as a multiset: runs give reads back in
// an order of their own.
inline std::multiset<std::string> records_of(const std::string& text) {
    std::multiset<std::string> records;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        for (int line = 0; line < 4 && end != std::string::npos; ++line) {
            end = text.find('\n', end);
            if (end != std::string::npos) ++end;
        }
        if (end == std::string::npos) end = text.size();
        records.insert(text.substr(at, end - at));
        at = end;
    }
    return records;
}

// The `size` low bytes of value, least significant first: the integer fields of the program's
// own files, built independently of its helpers.
inline std::string le_bytes(uint64_t value, int size) {
    std::string out(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; i++) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}
inline std::string le32(int32_t value) { return le_bytes(static_cast<uint32_t>(value), 4); }
inline std::string le64(int64_t value) { return le_bytes(static_cast<uint64_t>(value), 8); }
// The same fields and text appended to a byte vector.
inline void add_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}
inline void add_le32(Bytes& out, int64_t value) {
    add_text(out, le_bytes(static_cast<uint32_t>(value), 4));
}
inline void add_le64(Bytes& out, int64_t value) {
    add_text(out, le_bytes(static_cast<uint64_t>(value), 8));
}

// The bytes of a gzip member holding `data` (level 6).
inline std::string gzip_bytes(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A packed core table of the given cores (letters ACGT), one group per length in the order given,
// so groups need not be sorted and a core may come twice: 16-bit length, 32-bit count, then each
// core's letters two bits each, the first letter highest, in ceil(length / 4) little-endian bytes.
inline std::vector<uint8_t> packed_core_table(const std::vector<std::string>& cores) {
    std::map<size_t, std::vector<std::string>> by_length;
    for (const std::string& core : cores) by_length[core.size()].push_back(core);
    std::vector<uint8_t> table;
    for (const auto& [length, strings] : by_length) {
        const std::string head = le_bytes(length, 2) + le_bytes(strings.size(), 4);
        table.insert(table.end(), head.begin(), head.end());
        for (const std::string& core : strings) {
            uint64_t value = 0;
            for (char letter : core)
                value = value << 2 | static_cast<uint64_t>(std::string("ACGT").find(letter));
            for (size_t k = 0; k < (length + 3) / 4; k++)
                table.push_back(static_cast<uint8_t>(value >> (8 * k)));
        }
    }
    return table;
}

// Gives the settings back as they were when it was made.
class SettingsGuard {
  public:
    SettingsGuard() : saved_(settings) {}
    ~SettingsGuard() { settings = saved_; }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

  private:
    Settings saved_;
};

// What a forked child did: its exit status (-1 when a signal ended it), standard output and
// standard error.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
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

// Settings as the tests of the output module expect them: defaults, a small stream buffer so that
// reads cross buffer boundaries, and plain output.
inline void reset_settings() {
    settings = Settings{};
    settings.buffer_size = 7;
    settings.compression_mode = 10;
    settings.threads = 1;
    settings.start_time = static_cast<int32_t>(std::time(nullptr));
}

// Runs body in a forked child whose standard output and standard error are captured; the child
// exits with status 0 when body returns (code that fails ends the process through fatal). The
// child leads its own process group, so that a watchdog alarm ending a child that hangs, and the
// kill of the group afterwards, also end any process it started.
template <typename Body>
ChildResult run_in_child(Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    char out_name[] = "/tmp/dorvik_child_out_XXXXXX";
    char err_name[] = "/tmp/dorvik_child_err_XXXXXX";
    const int out = mkstemp(out_name);
    const int err = mkstemp(err_name);
    if (out < 0 || err < 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out);
        close(err);
        alarm(60);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(out);
    close(err);
    int status = 0;
    waitpid(child, &status, 0);
    kill(-child, SIGKILL);
    ChildResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_name);
    result.err = without_sanitizer_lines(read_file(err_name));
    unlink(out_name);
    unlink(err_name);
    return result;
}

#ifdef DORVIK_BINARY  // the test programs, not the fuzz targets
// What a run of the program did.
struct RunResult {
    int status = -1;         // exit status; -1 when the program did not exit normally
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed by the harness after the time limit
    std::string out;         // standard output (empty when it went to a given path)
    std::string err;         // standard error
    long peak_kib = 0;       // the program's peak resident memory, KiB

    bool ended_with_done() const {
        return err.size() >= 6 && err.compare(err.size() - 6, 6, "Done!\n") == 0 &&
               !sanitizer_report();
    }
    // A clean refusal: status 1, one "(ERROR) " message (or several, when a child process adds
    // its own), and no claim of success.
    bool refused(bool one_message = true) const {
        const size_t first = err.find("(ERROR) ");
        return status == 1 && first != std::string::npos &&
               (!one_message || err.find("(ERROR) ", first + 1) == std::string::npos) &&
               err.find("Done!") == std::string::npos && !sanitizer_report();
    }
    // A sanitizer's report (those builds end with status 1 too).
    bool sanitizer_report() const {
        return err.find("Sanitizer") != std::string::npos ||
               err.find("runtime error:") != std::string::npos;
    }
    // Everything known about the run, for failure messages.
    std::string describe() const {
        std::string text = "status " + std::to_string(status);
        if (signal != 0) text += ", signal " + std::to_string(signal);
        if (timed_out) text += ", timed out";
        return text + ", stderr:\n" + err;
    }
};

struct Command {
    Command(std::vector<std::string> args_, std::string cwd_)
        : args(std::move(args_)), cwd(std::move(cwd_)) {}
    std::vector<std::string> args;  // without argv[0]
    std::string cwd;
    std::string stdout_path;             // empty: captured into RunResult::out
    std::vector<std::string> env;        // "NAME=value" entries; empty: the harness's environment
    bool replace_env = false;            // true: `env` is the whole environment
    std::string binary = DORVIK_BINARY;  // the program to run
    int timeout_seconds = 120;
    rlim_t max_file_bytes = 0;  // when set, the largest file the program may write (RLIMIT_FSIZE)
    mode_t umask_value = 022;
};

// Runs the command with standard input from /dev/null and waits for it, killing it (and
// reporting timed_out) after the time limit. Safe to call from several threads at once: the
// child only calls async-signal-safe functions between fork and exec.
inline RunResult run_program(const Command& command) {
    ScratchDir capture;
    const std::string out_path =
        command.stdout_path.empty() ? capture / "stdout" : command.stdout_path;
    const std::string err_path = capture / "stderr";

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("dorvik"));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    if (!command.replace_env)
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    for (const std::string& e : command.env) {
        const std::string key = e.substr(0, e.find('=') + 1);
        env_text.erase(std::remove_if(env_text.begin(), env_text.end(),
                                      [&](const std::string& have) {
                                          return have.compare(0, key.size(), key) == 0;
                                      }),
                       env_text.end());
        env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // Its own process group, so that a time-out also ends any children it started.
        setpgid(0, 0);
        if (command.max_file_bytes != 0) {
            struct rlimit limit = {command.max_file_bytes, command.max_file_bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(command.cwd.c_str()) != 0) _exit(126);
        umask(command.umask_value);
        // Close-on-exec: only the copies on 0, 1 and 2 reach the program.
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(command.binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    RunResult result;
    if (child < 0) return result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(command.timeout_seconds);
    int wait_status = 0;
    struct rusage usage = {};
    while (true) {
        pid_t done = wait4(child, &wait_status, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            wait4(child, &wait_status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    result.peak_kib = usage.ru_maxrss;
    if (command.stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Runs DORVIK_BINARY with `args` (argv[0] is "dorvik") in directory `cwd`, standard input from
// /dev/null. Standard output goes to `stdout_path` when given, else it is captured.
inline RunResult run_dorvik(const std::vector<std::string>& args, const std::string& cwd,
                            mode_t umask_value = 022, const std::string& stdout_path = "") {
    Command command(args, cwd);
    command.umask_value = umask_value;
    command.stdout_path = stdout_path;
    return run_program(command);
}

// The processors the program counts (affinity, cgroup quota): defined in the command-line
// module, which the test programs that run the binary link.
int32_t available_processors();

// The first line of every invocation.
inline std::string banner() {
    return "DORVIK 1.3 [OpenMP; available cores=" + std::to_string(available_processors()) + "]\n";
}
#endif
