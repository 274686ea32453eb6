// Runs the built dorvik program in a scratch directory and captures what it writes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"

struct RunResult {
    int status = -1;    // exit status, or -1 when the program did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
    long peak_kib = 0;  // the child's peak resident memory, KiB
};

// A fresh directory under /tmp, removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        char name[] = "/tmp/dorvik_cli_XXXXXX";
        char* made = mkdtemp(name);
        if (made != nullptr) path_ = made;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string file(const std::string& name) const { return *this / name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(*this / name, std::ios::binary) << text;
    }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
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

// Runs DORVIK_BINARY with `args` (argv[0] is "dorvik") in directory `cwd`, standard input from
// /dev/null. Standard output goes to `stdout_path` when given, else it is captured.
inline RunResult run_dorvik(const std::vector<std::string>& args, const std::string& cwd,
                            mode_t umask_value = 022, const std::string& stdout_path = "") {
    ScratchDir capture;
    std::string out_path = stdout_path.empty() ? capture / "stdout" : stdout_path;
    std::string err_path = capture / "stderr";
    // Everything the child needs is made before the fork: other threads of the test may hold
    // the allocator's locks, so the child allocates nothing.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("dorvik"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        umask(umask_value);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(DORVIK_BINARY, argv.data());
        _exit(127);
    }
    RunResult result;
    int wait_status = 0;
    struct rusage usage = {};
    if (child > 0 && wait4(child, &wait_status, 0, &usage) == child && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    result.peak_kib = usage.ru_maxrss;
    if (stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// The first line of every invocation.
inline std::string banner() {
    return "DORVIK 1.3 [OpenMP; available cores=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           "]\n";
}
