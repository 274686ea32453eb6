// Shared pieces of the fault suite: running the real binary with a time limit, an optional
// environment and a chosen standard output; scratch directories; small FASTQ fixtures; gzip in
// memory; and the comparison of decompressed records with the records that must come back.
#pragma once

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <lzma.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"

namespace faults {

using ::le_bytes;
using ::read_file;
using ::ScratchDir;
using ::write_file;

inline bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Names of the entries of `dir` that begin with `prefix`, sorted.
inline std::vector<std::string> files_with_prefix(const std::string& dir,
                                                  const std::string& prefix) {
    std::vector<std::string> found;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return found;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
    }
    closedir(handle);
    std::sort(found.begin(), found.end());
    return found;
}

inline std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

struct Outcome {
    int status = -1;         // exit status; -1 when the program did not exit normally
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed by the harness after the time limit
    std::string out;         // standard output (empty when it went to a given path)
    std::string err;         // standard error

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
    std::string stdout_path;             // empty: captured into Outcome::out
    std::vector<std::string> env;        // "NAME=value" entries; empty: the harness's environment
    bool replace_env = false;            // true: `env` is the whole environment
    std::string binary = DORVIK_BINARY;  // the program to run
    int timeout_seconds = 120;
    rlim_t max_file_bytes = 0;  // when set, the largest file the program may write (RLIMIT_FSIZE)
};

// Runs the command with standard input from /dev/null and waits for it, killing it (and
// reporting timed_out) after the time limit. Safe to call from several threads at once: the
// child only calls async-signal-safe functions between fork and exec.
inline Outcome run_program(const Command& command) {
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
    Outcome result;
    if (child < 0) return result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(command.timeout_seconds);
    int wait_status = 0;
    while (true) {
        pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child) break;
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            waitpid(child, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    if (command.stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Runs f(0) .. f(count - 1) on up to `parallel` threads and returns the results in order.
template <typename Result>
std::vector<Result> run_parallel(size_t count, size_t parallel,
                                 const std::function<Result(size_t)>& f) {
    std::vector<Result> results(count);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(count, parallel); ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) results[i] = f(i);
        });
    for (std::thread& t : workers) t.join();
    return results;
}

// Processors this process may run on (fewer than online under an affinity mask).
inline size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Threads for a table of runs: at most `cap`, at most one per usable core, at least two.
inline size_t cpu_parallel(size_t cap = 8) {
    return std::max<size_t>(2, std::min(cap, usable_cores()));
}

struct Record {
    std::string name;  // the name line without '@'
    std::string bases;
    std::string quals;
    bool operator<(const Record& o) const {
        return std::tie(name, bases, quals) < std::tie(o.name, o.bases, o.quals);
    }
    bool operator==(const Record& o) const {
        return name == o.name && bases == o.bases && quals == o.quals;
    }
};

inline std::string to_fastq(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records)
        text += "@" + r.name + "\n" + r.bases + "\n+\n" + r.quals + "\n";
    return text;
}

// Strict parser of the decompressor's output: four lines per record, '@' and a bare '+'.
inline bool parse_fastq(const std::string& text, std::vector<Record>* records) {
    std::istringstream in(text);
    std::string name, bases, plus, quals;
    while (std::getline(in, name)) {
        if (!std::getline(in, bases) || !std::getline(in, plus) || !std::getline(in, quals) ||
            name.empty() || name[0] != '@' || plus != "+" || bases.size() != quals.size())
            return false;
        records->push_back({name.substr(1), bases, quals});
    }
    return true;
}

// A record as the decompressor gives it back: the name up to its first space, and the quality
// of every 'N' base at the lowest value of Phred+33.
inline Record as_restored(Record r) {
    r.name = r.name.substr(0, r.name.find(' '));
    for (size_t k = 0; k < r.bases.size(); ++k)
        if (r.bases[k] == 'N') r.quals[k] = '!';
    return r;
}

// Illumina-like reads of one length taken from a small random genome, binned qualities with
// runs, a few N bases, names with a comment after a space.
inline std::vector<Record> make_reads(unsigned seed, int count, int length,
                                      const std::string& name_tail = " 1:N:0:ACGT") {
    std::mt19937 rng(seed);
    std::string genome;
    for (int i = 0; i < 4000 + length; ++i) genome += "ACGT"[rng() % 4];
    static const char BINS[] = {'F', 'F', ':', ',', 'A', '#', '5'};
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
        Record r;
        r.name = "M0:9:FC:1:" + std::to_string(1101 + i % 3) + ":" + std::to_string(i) + name_tail;
        r.bases = genome.substr(rng() % 4000, length);
        if (rng() % 4 == 0) r.bases[rng() % length] = 'N';
        while (static_cast<int>(r.quals.size()) < length)
            r.quals.append(1 + rng() % 6, BINS[rng() % sizeof BINS]);
        r.quals.resize(length);
        records.push_back(r);
    }
    return records;
}

// Reads whose bases and qualities are random: they compress poorly, so a modest count fills a
// small file system.
inline std::string incompressible_fastq(unsigned seed, int count, int length) {
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "@R" + std::to_string(rng()) + ":" + std::to_string(i) + "\n";
        for (int k = 0; k < length; ++k) text += "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int k = 0; k < length; ++k) text += static_cast<char>('#' + rng() % 40);
        text += "\n";
    }
    return text;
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

// The bytes of a bzip2 stream holding `data` (block size 900k).
inline std::string bzip2_bytes(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                             static_cast<unsigned int>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

// The bytes of an xz stream holding `data` (preset 6).
inline std::string xz_bytes(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t size = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(&out[0]), &size, out.size());
    out.resize(size);
    return out;
}

// The bytes of a zstd frame holding `data` (level 3).
inline std::string zstd_bytes(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 3));
    return out;
}

inline std::string random_bytes(unsigned seed, size_t count) {
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

}  // namespace faults
