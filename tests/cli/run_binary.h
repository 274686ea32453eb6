// Runs the built dorvik program in a scratch directory and captures what it writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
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

// Runs DORVIK_BINARY with `args` (argv[0] is "dorvik") in directory `cwd`, standard input from
// /dev/null. Standard output goes to `stdout_path` when given, else it is captured.
inline RunResult run_dorvik(const std::vector<std::string>& args, const std::string& cwd,
                            mode_t umask_value = 022, const std::string& stdout_path = "") {
    ScratchDir capture;
    std::string out_path = stdout_path.empty() ? capture / "stdout" : stdout_path;
    std::string err_path = capture / "stderr";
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
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("dorvik"));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(DORVIK_BINARY, argv.data());
        _exit(127);
    }
    RunResult result;
    int wait_status = 0;
    if (child > 0 && waitpid(child, &wait_status, 0) == child && WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    if (stdout_path.empty()) result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// The first line of every invocation.
inline std::string banner() {
    return "DORVIK 1.3 [OpenMP; available cores=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           "]\n";
}
