// What a run leaves when it is interrupted, fails, or runs beside others: termination signals,
// a closed standard output, outputs that are inputs, files that were there before, and three
// runs at once in one folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

// `count` records of 100 random bases (seeded), qualities varied enough to make real work.
std::string random_fastq(uint32_t seed, int count) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * 230);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int i = 0; i < count; ++i) {
        text += "@read" + std::to_string(i) + "\n";
        for (int k = 0; k < 100; ++k) text += "ACGT"[next() & 3];
        text += "\n+\n";
        for (int k = 0; k < 100; ++k) text += static_cast<char>('5' + next() % 10);
        text += "\n";
    }
    return text;
}

#if defined(DORVIK_SANITIZED)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr int WAIT_SECONDS = SANITIZED ? 600 : 60;

// The program started in the background, its standard error read through a pipe.
class Started {
  public:
    Started(const std::vector<std::string>& args, const std::string& cwd) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(126);
            umask(022);
            int in = open("/dev/null", O_RDONLY);
            int out = open("/dev/null", O_WRONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(pipe_ends[1], 2);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
            std::vector<char*> argv{const_cast<char*>("dorvik")};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(DORVIK_BINARY, argv.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        err_fd_ = pipe_ends[0];
    }
    ~Started() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) close(err_fd_);
    }

    // Reads standard error until it holds `text`; false at its end or after 60 seconds (ten
    // minutes in a sanitizer build, whose runs are many times slower).
    bool wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
        while (err_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd waiting{err_fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(err_fd_, chunk, sizeof chunk);
            if (got <= 0) return false;
            err_.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    // Waits for the end; the exit status, or 1000 + the signal that ended it.
    int finish() {
        char chunk[4096];
        ssize_t got;
        while ((got = read(err_fd_, chunk, sizeof chunk)) > 0)
            err_.append(chunk, static_cast<size_t>(got));
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    void signal(int number) const { kill(pid_, number); }
    const std::string& err() const { return err_; }

  private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    std::string err_;
};

TEST(Signals, EndTheRunWithTheirStatusAndLeaveWhatWasThere) {
    ScratchDir dir;
    dir.write("in.fq", random_fastq(1, 300000));
    // An archive to decompress, made once.
    ASSERT_EQ(
        run_dorvik({"-T", "2", "-c", "no", "-t", "made", "-o", "arch", "in.fq"}, dir.path()).status,
        0);
    ASSERT_EQ(
        run_dorvik({"-T", "2", "-x", "-c", "no", "-t", "made", "-o", "xarch", "in.fq"}, dir.path())
            .status,
        0);
    // Files of an earlier run under the names this run writes, its description among them: it
    // stays until the new files replace the old ones.
    dir.write("out.00_1.dorvikr.gz", "earlier bases");
    dir.write("out.00_1.dorvikx.gz", "earlier exact");
    dir.write("out.dorvik", "earlier description");
    dir.write("dec_1.fastq", "earlier reads");
    const std::set<std::string> before = entries(dir.path());

    const std::vector<std::string> compress = {"-T",  "2",  "-c",  "pigz", "-B",
                                               "16M", "-o", "out", "in.fq"};
    std::vector<std::string> exact = compress;
    exact.insert(exact.begin(), "-x");
    const std::vector<std::string> decompress = {"-d", "-o", "dec", "arch.00_1.dorvikr"};
    const std::vector<std::string> exact_decompress = {"-d", "-o", "dec", "xarch.dorvik"};
    const struct {
        const char* label;
        std::vector<std::string> args;
        const char* line;  // the signal is sent once standard error holds this
        int signal;
    } cases[] = {
        {"main pass, SIGINT", compress, "Preprocessing FASTQ files", SIGINT},
        {"main pass, SIGTERM", compress, "Preprocessing FASTQ files", SIGTERM},
        {"merge, SIGHUP", compress, "Merging results", SIGHUP},
        {"pigz output, SIGTERM", compress, "compression: pigz", SIGTERM},
        {"pigz output, SIGINT", compress, "compression: pigz", SIGINT},
        {"decompression, SIGINT", decompress, "file format detected", SIGINT},
        {"decompression, SIGHUP", decompress, "file format detected", SIGHUP},
        {"exact main pass, SIGTERM", exact, "Preprocessing FASTQ files", SIGTERM},
        {"exact output, SIGINT", exact, "of exact parts", SIGINT},
        {"exact decompression, SIGTERM", exact_decompress, "file format detected", SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Started run(c.args, dir.path());
        ASSERT_TRUE(run.wait_for(c.line)) << run.err();
        if (c.args[0] != "-d") {
            // The run created the temporary directory (0777 before the umask), marked it as made
            // by a run, and works in a folder of its own inside it.
            struct stat info;
            ASSERT_EQ(stat((dir / "__temp__").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0755u);
            const std::set<std::string> inside = entries(dir / "__temp__");
            ASSERT_EQ(inside.size(), 2u);
            EXPECT_EQ(*inside.begin(), ".dorvik-made");
            EXPECT_EQ(inside.rbegin()->rfind("dorvik-", 0), 0u) << *inside.rbegin();
        }
        run.signal(c.signal);
        EXPECT_EQ(run.finish(), 128 + c.signal) << run.err();
        EXPECT_EQ(run.err().find("Done!"), std::string::npos) << run.err();
        EXPECT_EQ(entries(dir.path()), before);
        EXPECT_EQ(read_file(dir / "out.00_1.dorvikr.gz"), "earlier bases");
        EXPECT_EQ(read_file(dir / "out.00_1.dorvikx.gz"), "earlier exact");
        EXPECT_EQ(read_file(dir / "out.dorvik"), "earlier description");
        EXPECT_EQ(read_file(dir / "dec_1.fastq"), "earlier reads");
    }
}

TEST(Signals, AClosedStandardOutputEndsTheRunQuietly) {
    ScratchDir dir;
    std::string pairs = random_fastq(2, 20000);
    dir.write("in.fq", pairs);
    ASSERT_EQ(run_dorvik({"-T", "1", "-i", "-c", "no", "-o", "x", "in.fq"}, dir.path()).status, 0);
    // A reader that has gone before the first byte: every write meets a closed pipe, plain or
    // gzip (through zlib at one thread, through pigz at two).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-i", "-o", "-", "x.00_1.dorvikr"},
          std::vector<std::string>{"-d", "-z", "-T", "1", "-i", "-o", "-", "x.00_1.dorvikr"},
          std::vector<std::string>{"-d", "-z", "-T", "2", "-i", "-o", "-", "x.00_1.dorvikr"}}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        RunResult run = run_dorvik(args, dir.path(), 022, "/dev/fd/" + std::to_string(ends[1]));
        close(ends[1]);
        EXPECT_EQ(run.status, 141) << args[1];
        EXPECT_EQ(run.err.find("(ERROR)"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Done!"), std::string::npos) << run.err;
    }
}

TEST(ConcurrentRuns, ThreeRunsInOneFolderAllSucceedWithEveryRecord) {
    ScratchDir dir;
    const std::string input = random_fastq(3, 40000);
    dir.write("in.fq", input);
    // A small set size makes each run write and merge several temporary sets meanwhile.
    std::vector<std::unique_ptr<Started>> runs;
    for (const char* prefix : {"a", "b", "c"})
        runs.push_back(std::make_unique<Started>(
            std::vector<std::string>{"-T", "2", "-c", "no", "-B", "1M", "-o", prefix, "in.fq"},
            dir.path()));
    for (auto& run : runs) EXPECT_EQ(run->finish(), 0) << run->err();
    const std::multiset<std::string> expected = records_of(input);
    for (const char* prefix : {"a", "b", "c"}) {
        SCOPED_TRACE(prefix);
        const std::string archive = std::string(prefix) + ".00_1.dorvikr";
        RunResult single = run_dorvik({"-d", "-o", std::string(prefix) + "d", archive}, dir.path());
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_TRUE(records_of(read_file(dir / (std::string(prefix) + "d_1.fastq"))) == expected);
    }
    // No run's temporary folder is left, and the directory a run made goes with the last run.
    EXPECT_FALSE(file_exists(dir / "__temp__"));
}

// The run that made the temporary directory ends first, while another still works in it: the
// one that leaves last removes it. One that was there before the runs stays.
TEST(ConcurrentRuns, TheLastRunToLeaveRemovesTheTemporaryDirectoryARunMade) {
    ScratchDir dir;
    const std::string input = random_fastq(5, 200);
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "made before the runs" : "made by the first run");
        if (made_before) {
            ASSERT_EQ(mkdir((dir / "__temp__").c_str(), 0755), 0);
        }
        // Each run waits on its own named pipe, with its folder made, until the test writes.
        ASSERT_EQ(mkfifo((dir / "first.fq").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((dir / "second.fq").c_str(), 0600), 0);
        Started first({"-T", "1", "-c", "no", "-o", "a", "first.fq"}, dir.path());
        ASSERT_TRUE(first.wait_for("Preprocessing FASTQ files")) << first.err();
        Started second({"-T", "1", "-c", "no", "-o", "b", "second.fq"}, dir.path());
        ASSERT_TRUE(second.wait_for("Preprocessing FASTQ files")) << second.err();
        for (Started* run : {&first, &second}) {
            const std::string fifo = dir / (run == &first ? "first.fq" : "second.fq");
            int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, input.data(), input.size()),
                      static_cast<ssize_t>(input.size()));
            close(writer);
            EXPECT_EQ(run->finish(), 0) << run->err();
            if (run == &first) {
                // Only the second run's folder is left in it (and the mark of a run-made one).
                std::set<std::string> left = entries(dir / "__temp__");
                left.erase(".dorvik-made");
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left.begin()->rfind("dorvik-", 0), 0u) << *left.begin();
            }
        }
        EXPECT_EQ(file_exists(dir / "__temp__"), made_before);
        if (made_before) {
            EXPECT_TRUE(entries(dir / "__temp__").empty());
        }
        unlink((dir / "first.fq").c_str());
        unlink((dir / "second.fq").c_str());
    }
}

TEST(Outputs, AreNeverOneOfTheInputsAndNeverReplaceAFileOnFailure) {
    ScratchDir dir;
    const std::string fastq = random_fastq(4, 50);
    dir.write("x.00_1.dorvikr", fastq);  // a FASTQ named like the run's own bases file
    dir.write("in.fq", fastq);

    // Compression into the input's own name.
    RunResult same = run_dorvik({"-T", "1", "-c", "no", "-o", "x", "x.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err.substr(same.err.find("(ERROR)")),
              "(ERROR) Output file x.00_1.dorvikr is one of the input files.\n");
    EXPECT_EQ(read_file(dir / "x.00_1.dorvikr"), fastq);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.fq", "x.00_1.dorvikr"}));

    // Decompression into a hard link of the archive's bases file.
    ASSERT_EQ(run_dorvik({"-T", "1", "-c", "no", "-o", "y", "in.fq"}, dir.path()).status, 0);
    const std::string bases = read_file(dir / "y.00_1.dorvikr");
    ASSERT_EQ(link((dir / "y.00_1.dorvikr").c_str(), (dir / "linked_1.fastq").c_str()), 0);
    RunResult linked = run_dorvik({"-d", "-o", "linked", "y.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find("(ERROR) Output file linked_1.fastq is one of the input files.\n"),
              std::string::npos)
        << linked.err;
    EXPECT_EQ(read_file(dir / "y.00_1.dorvikr"), bases);

    // A damaged archive: the FASTQ that was there before stays as it was, and nothing else.
    dir.write("cut.00_1.dorvikr", bases.substr(0, bases.size() - 7));
    dir.write("cut.00_1.dorvikq", read_file(dir / "y.00_1.dorvikq"));
    dir.write("cut.00_1.dorvikn", read_file(dir / "y.00_1.dorvikn"));
    dir.write("restored_1.fastq", "the only copy");
    const std::set<std::string> before = entries(dir.path());
    RunResult damaged = run_dorvik({"-d", "-o", "restored", "cut.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(read_file(dir / "restored_1.fastq"), "the only copy");
    EXPECT_EQ(entries(dir.path()), before);

    // Success replaces it; a device is written as it is only when named directly: an output name
    // made from the prefix that is a symbolic link (even to /dev/null) is neither replaced nor
    // written through.
    RunResult good = run_dorvik({"-d", "-o", "restored", "y.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(records_of(read_file(dir / "restored_1.fastq")) == records_of(fastq));
    ASSERT_EQ(symlink("/dev/null", (dir / "null_1.fastq").c_str()), 0);
    RunResult to_null = run_dorvik({"-d", "-o", "null", "y.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(to_null.status, 1);
    EXPECT_NE(to_null.err.find("(ERROR) Output file null_1.fastq exists and is a symbolic link"),
              std::string::npos)
        << to_null.err;
    struct stat info;
    ASSERT_EQ(lstat((dir / "null_1.fastq").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    to_null = run_dorvik({"-d", "-o", "/dev/null", "y.00_1.dorvikr"}, dir.path());
    EXPECT_EQ(to_null.status, 0) << to_null.err;
    for (const std::string& name : entries(dir.path()))
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

// Runs the program with its address space limited to `megabytes`; returns status and stderr.
RunResult run_limited(const std::vector<std::string>& args, const std::string& cwd,
                      long megabytes) {
    ScratchDir capture;
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {static_cast<rlim_t>(megabytes) << 20, static_cast<rlim_t>(megabytes)
                                                                         << 20};
        setrlimit(RLIMIT_AS, &limit);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int out = open("/dev/null", O_WRONLY);
        int err = open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>("dorvik")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(DORVIK_BINARY, argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    result.err = read_file(capture / "stderr");
    return result;
}

TEST(Memory, RunningOutIsNamedAndLeavesNothing) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    ScratchDir dir;
    dir.write("in.fq", random_fastq(5, 20000));
    ASSERT_EQ(run_dorvik({"-T", "2", "-c", "max", "-o", "arch", "in.fq"}, dir.path()).status, 0);
    const std::set<std::string> before = entries(dir.path());
    int refused = 0;
    for (long megabytes : {64L, 160L, 256L, 400L, 700L, 1200L, 2000L}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-T", "2", "-b", "16M", "-c", "max", "-o", "m", "in.fq"},
              std::vector<std::string>{"-T", "2", "-b", "16M", "-c", "zstd", "-o", "z", "in.fq"},
              std::vector<std::string>{"-d", "-T", "2", "-b", "16M", "-o", "d",
                                       "arch.00_1.dorvikr.max"}}) {
            SCOPED_TRACE(std::to_string(megabytes) + " MiB, " + args[4]);
            RunResult run = run_limited(args, dir.path(), megabytes);
            if (run.status == 0) {
                // Enough memory: a whole run. Its files go, for the next limit.
                for (const std::string& name : entries(dir.path()))
                    if (before.count(name) == 0) std::remove((dir / name).c_str());
                continue;
            }
            ++refused;
            EXPECT_EQ(run.status, 1) << run.err;
            const size_t error = run.err.find("(ERROR) ");
            ASSERT_NE(error, std::string::npos) << run.err;
            EXPECT_EQ(run.err.compare(error, 21, "(ERROR) out of memory"), 0) << run.err;
            EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
            EXPECT_EQ(entries(dir.path()), before);
        }
    }
    EXPECT_GT(refused, 0);
}

// Clusters limit virtual memory. A run reserves little more address space than it uses: given
// twice its resident peak (measured without the limit, at the default -b and eight threads)
// beside a fixed allowance for what every run maps whatever its input (program, libraries,
// thread stacks, allocator arenas, the automaton's tables), it works in every mode, compressing
// and decompressing. (zstd decompression is left out: the library reserves the whole window a
// frame declares.) On 2 x 122 MB of paired reads the whole run fits in twice its peak alone.
TEST(Memory, ARunWorksWithinTwiceItsResidentPeakOfAddressSpace) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    constexpr long FIXED_MIB = 512;
    ScratchDir dir;
    dir.write("in_1.fq", random_fastq(6, 30000));
    dir.write("in_2.fq", random_fastq(7, 30000));
    for (const char* mode : {"pigz", "zstd", "max", "bz"}) {
        for (const bool exact : {false, true}) {
            std::vector<std::string> compress = {"-T", "8",  "-r",  "-c",
                                                 mode, "-o", "run", "in_1.fq"};
            if (exact) compress.insert(compress.begin(), "-x");
            const std::vector<std::string> decompress = {"-T", "8",    "-d",
                                                         "-o", "back", "run.dorvik"};
            for (const auto& args : {compress, decompress}) {
                if (std::string(mode) == "zstd" && args == decompress) continue;
                SCOPED_TRACE(std::string(mode) + (exact ? " -x " : " ") + args[2]);
                RunResult free_run = run_dorvik(args, dir.path());
                ASSERT_EQ(free_run.status, 0) << free_run.describe();
                const long megabytes = 2 * free_run.peak_kib / 1024 + FIXED_MIB;
                RunResult limited = run_limited(args, dir.path(), megabytes);
                EXPECT_EQ(limited.status, 0) << megabytes << " MiB: " << limited.err;
            }
        }
    }
}

}  // namespace
