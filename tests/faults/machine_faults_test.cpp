// Faults of the machine through the real binary: a full file system under the output or the
// temporary directory in every compression mode, missing or read-only folders, a missing or dying
// pigz, and a full standard output. Each must end in status 1 with an "(ERROR) " line that names
// what failed, never "Done!", and no output file left under the prefix.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fault_util.h"

namespace {

using namespace faults;

// A tmpfs mounted on a fresh directory for the lifetime of the object (root only).
class Tmpfs {
  public:
    explicit Tmpfs(const std::string& options, unsigned long flags = 0) {
        path_ = dir_ / "mnt";
        mkdir(path_.c_str(), 0755);
        if (geteuid() != 0) {
            problem_ = "not running as root";
        } else if (mount("tmpfs", path_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            problem_ = std::string("mount failed: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~Tmpfs() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& problem() const { return problem_; }
    const std::string& path() const { return path_; }

  private:
    ScratchDir dir_;
    std::string path_;
    std::string problem_;
    bool mounted_ = false;
};

#define REQUIRE_TMPFS(fs)                                                           \
    if (!(fs).mounted()) GTEST_SKIP() << "needs a tmpfs mount: " << (fs).problem(); \
    static_assert(true, "")

// The last "(ERROR) " line of standard error, empty when there is none.
std::string error_line(const RunResult& o) {
    size_t at = o.err.rfind("(ERROR) ");
    if (at == std::string::npos) return "";
    return o.err.substr(at, o.err.find('\n', at) - at);
}

// A clean failure that names `names_this` in its error line, with nothing left under `prefix`
// in `dir`. Returns what went wrong, empty when all is well.
std::string failed_cleanly(const RunResult& o, const std::string& names_this,
                           const std::string& dir, const std::string& prefix,
                           bool one_message = true) {
    if (!o.refused(one_message)) return "not a clean failure: " + o.describe();
    const std::string line = error_line(o);
    if (line.find(names_this) == std::string::npos)
        return "error line does not name " + names_this + ": " + line;
    const std::vector<std::string> left = files_with_prefix(dir, prefix);
    if (!left.empty()) return "outputs left behind: " + joined(left);
    return "";
}

// One worker each: runs share the machine with the rest of the suite, and a team of workers
// that wait for each other's batches slows down badly when the cores are all busy.
const std::vector<std::vector<std::string>> MODES = {
    {"-c", "no", "-T", "1"},
    {"-c", "gz", "-T", "1"},
    {"-c", "pigz", "-T", "1"},
    {"-c", "bz", "-T", "1"},
};

std::string mode_label(const std::vector<std::string>& mode) { return mode[1] + " -T " + mode[3]; }

// A directory holding a program named pigz made of `script`.
std::string fake_pigz(const ScratchDir& dir, const std::string& script) {
    const std::string bin = dir / "fakebin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/pigz", "#!/bin/sh\n" + script);
    chmod((bin + "/pigz").c_str(), 0755);
    return bin;
}

}  // namespace

// Output and temporary files on a 512 KiB file system that the run fills, in every mode.
TEST(MachineFaults, FullFileSystemInEveryMode) {
    {
        Tmpfs probe("size=512k");
        REQUIRE_TMPFS(probe);
    }
    ScratchDir input;
    // About 3.4 MB of reads that no mode compresses below 1 MiB.
    write_file(input / "in.fq", incompressible_fastq(41, 15000, 100));

    struct Case {
        std::string label;
        std::vector<std::string> mode;
        bool temp_on_full;  // the temporary directory (else the output prefix) is on the tmpfs
    };
    std::vector<Case> cases;
    for (const auto& mode : MODES) {
        cases.push_back({"output on a full disk, " + mode_label(mode), mode, false});
        cases.push_back({"temporary files on a full disk, " + mode_label(mode), mode, true});
    }
    const std::vector<std::string> results =
        run_parallel<std::string>(cases.size(), cpu_parallel(4), [&](size_t i) -> std::string {
            const Case& c = cases[i];
            Tmpfs full("size=512k");
            if (!full.mounted()) return "mount failed: " + full.problem();
            ScratchDir work;
            const std::string out_dir = c.temp_on_full ? work.path() : full.path();
            const std::string temp_dir = c.temp_on_full ? full.path() + "/tmp" : work / "tmp";
            Command compress(c.mode, work.path());
            compress.args.insert(compress.args.end(), {"-b", "1M", "-t", temp_dir, "-o",
                                                       out_dir + "/out", input / "in.fq"});
            // A run whose buckets fit in the set size writes no temporary file: a small set
            // size makes it write several.
            if (c.temp_on_full) compress.args.insert(compress.args.begin(), {"-B", "1M"});
            RunResult o = run_program(compress);
            return failed_cleanly(o, full.path(), out_dir, "out");
        });
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
}

// A run whose buckets all fit in the set size cuts its output from memory: with its temporary
// folder on a file system too small for one set it still succeeds, and its files are those of
// a run that writes and merges many sets.
TEST(MachineFaults, RunThatFitsTheSetSizeNeedsNoTemporarySpace) {
    {
        Tmpfs probe("size=512k");
        REQUIRE_TMPFS(probe);
    }
    ScratchDir input;
    write_file(input / "in_1.fq", incompressible_fastq(46, 15000, 100));
    write_file(input / "in_2.fq", incompressible_fastq(47, 15000, 90));
    for (const std::vector<std::string>& mode : MODES) {
        SCOPED_TRACE(mode_label(mode));
        Tmpfs small("size=512k");
        ASSERT_TRUE(small.mounted()) << small.problem();
        ScratchDir held;
        ScratchDir written;
        Command in_memory(mode, held.path());
        // A short quality scan keeps only a little of the input's start in the folder.
        in_memory.args.insert(in_memory.args.end(), {"-r", "-s", "100", "-t", small.path() + "/tmp",
                                                     "-o", held / "out", input / "in_1.fq"});
        RunResult o = run_program(in_memory);
        ASSERT_EQ(o.status, 0) << o.describe();
        EXPECT_NE(o.err.find("\tCreated temp file 0\nMerging results ...\nGenerating 1 dorvik "
                             "file(s) from temp #0 using paired files, "),
                  std::string::npos)
            << o.err;
        Command with_sets(mode, written.path());
        with_sets.args.insert(with_sets.args.end(),
                              {"-r", "-s", "100", "-B", "1M", "-t", written / "tmp", "-o",
                               written / "out", input / "in_1.fq"});
        RunResult w = run_program(with_sets);
        ASSERT_EQ(w.status, 0) << w.describe();
        ASSERT_NE(w.err.find("\tCreated temp file 3\n"), std::string::npos) << w.err;
        const std::vector<std::string> names = files_with_prefix(held.path(), "out.00_");
        EXPECT_EQ(names, files_with_prefix(written.path(), "out.00_")) << joined(names);
        EXPECT_EQ(names.size(), 6u) << joined(names);
        for (const std::string& name : names) {
            std::string mine = read_file(held / name);
            std::string theirs = read_file(written / name);
            // gzip headers carry the time of compression.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0 &&
                mine.size() > 8 && theirs.size() > 8) {
                mine.replace(4, 4, "    ");
                theirs.replace(4, 4, "    ");
            }
            EXPECT_TRUE(mine == theirs) << name;
        }
    }
}

// Folders that cannot take the outputs: one that does not exist, one on a read-only file system
// (permission bits do not stop root), and a temporary directory that cannot be made.
TEST(MachineFaults, OutputFoldersThatCannotBeWritten) {
    ScratchDir dir;
    write_file(dir / "in.fq", to_fastq(make_reads(42, 50, 60)));
    Tmpfs read_only("size=1m", MS_RDONLY);

    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::string names_this;
        std::string out_dir;
    };
    std::vector<Case> cases = {
        {"output folder missing", {"-o", "missing/out"}, "missing/out", dir / "missing"},
        {"output folder missing, decompression",
         {"-d", "-o", "missing/dec", "x.00_1.dorvikr"},
         "missing/dec",
         dir / "missing"},
    };
    if (read_only.mounted()) {
        cases.push_back({"output folder read-only",
                         {"-o", read_only.path() + "/out"},
                         read_only.path(),
                         read_only.path()});
        cases.push_back({"temporary folder read-only",
                         {"-t", read_only.path() + "/tmp", "-o", "out"},
                         read_only.path() + "/tmp",
                         dir.path()});
    }
    // A small archive to decompress.
    RunResult made = run_program(
        Command({"-T", "1", "-c", "no", "-b", "1M", "-t", "work", "-o", "x", "in.fq"}, dir.path()));
    ASSERT_EQ(made.status, 0) << made.describe();

    const std::vector<std::string> results =
        run_parallel<std::string>(cases.size(), cpu_parallel(4), [&](size_t i) {
            const Case& c = cases[i];
            Command command({"-T", "1", "-c", "no", "-b", "1M"}, dir.path());
            if (c.args[0] != "-d")
                command.args.insert(command.args.end(), {"-t", "work" + std::to_string(i)});
            command.args.insert(command.args.end(), c.args.begin(), c.args.end());
            if (c.args[0] != "-d") command.args.push_back("in.fq");
            RunResult o = run_program(command);
            std::string prefix = c.args[0] == "-d" ? "dec" : "out";
            return failed_cleanly(o, c.names_this, c.out_dir, prefix);
        });
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
    if (!read_only.mounted())
        GTEST_SKIP() << "read-only cases need a tmpfs mount: " << read_only.problem();
}

// pigz absent, or a pigz that dies or fails after reading part of its input.
TEST(MachineFaults, PigzMissingOrDying) {
    ScratchDir dir;
    // Every output file is larger than what the dying programs read before they die.
    write_file(dir / "in.fq", incompressible_fastq(43, 3000, 100));
    struct Case {
        std::string label;
        std::string script;  // empty: no pigz on the search path at all
    };
    const std::vector<Case> cases = {
        {"pigz missing from PATH", ""},
        {"pigz killed after 4 KiB", "/usr/bin/head -c 4096 >/dev/null\nkill -9 $$\n"},
        {"pigz compresses 20 kB, then is killed",
         "/usr/bin/head -c 20000 | /usr/bin/pigz -c\nkill -9 $$\n"},
        {"pigz exits 1 after reading everything", "/bin/cat >/dev/null\nexit 1\n"},
        {"pigz killed by SIGTERM after 4 KiB", "/usr/bin/head -c 4096 >/dev/null\nkill -TERM $$\n"},
    };
    // The search path holds only the fake (or an empty folder): nothing else is needed. The
    // scripts are written before any run starts: a script still open for writing in one thread
    // while another thread forks cannot be executed (ETXTBSY).
    std::vector<std::unique_ptr<ScratchDir>> works;
    std::vector<std::string> bins;
    for (const Case& c : cases) {
        works.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& work = *works.back();
        bins.push_back(c.script.empty() ? work / "empty" : fake_pigz(work, c.script));
        mkdir(bins.back().c_str(), 0755);
    }
    const std::vector<std::string> results =
        run_parallel<std::string>(cases.size(), cpu_parallel(4), [&](size_t i) {
            const Case& c = cases[i];
            const ScratchDir& work = *works[i];
            const std::string& bin = bins[i];
            Command command({"-c", "pigz", "-T", "1", "-b", "1M", "-t", work / "tmp", "-o",
                             work / "out", dir / "in.fq"},
                            work.path());
            command.env = {"PATH=" + bin};
            command.timeout_seconds = 60;
            RunResult o = run_program(command);
            if (c.script.empty()) {
                // Found before the main pass, with nothing written and the temporary folder
                // gone.
                const std::string line =
                    "(ERROR) Cannot start pigz (needed for -c pigz and for -c gz with more than "
                    "one thread): No such file or directory";
                if (error_line(o) != line) return "expected '" + line + "', got: " + o.describe();
                struct stat info;
                if (stat((work / "tmp").c_str(), &info) == 0)
                    return std::string("temporary folder left");
                return failed_cleanly(o, "pigz", work.path(), "out");
            }
            return failed_cleanly(o, work / "out", work.path(), "out");
        });
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
}

// The program's OpenMP workers sleep while they wait unless the user chose a wait policy; its
// pigz children inherit the setting, which shows what the program ran with.
TEST(MachineFaults, WorkersSleepUnlessTheUserChoseAWaitPolicy) {
    ScratchDir dir;
    write_file(dir / "in.fq", incompressible_fastq(48, 20, 100));
    const std::string bin = fake_pigz(dir, "echo \"policy=${OMP_WAIT_POLICY-unset}\" >> " +
                                               dir / "seen" + "\n/bin/cat >/dev/null\n");
    const std::string path = std::string("PATH=") + bin + ":/usr/bin:/bin";
    struct Case {
        std::vector<std::string> env;
        const char* seen;
    };
    const Case cases[] = {
        {{path}, "policy=passive\n"},
        {{path, "OMP_WAIT_POLICY=active"}, "policy=active\n"},
    };
    for (const Case& c : cases) {
        std::remove((dir / "seen").c_str());
        Command command(
            {"-c", "pigz", "-T", "1", "-t", dir / "tmp", "-o", dir / "out", dir / "in.fq"},
            dir.path());
        command.env = c.env;
        command.replace_env = true;
        RunResult o = run_program(command);
        EXPECT_EQ(o.status, 0) << o.describe();
        // One line for the check that pigz starts, made before the main pass, and one per output
        // file.
        std::string expected;
        for (int i = 0; i < 4; i++) expected += c.seen;
        EXPECT_EQ(read_file(dir / "seen"), expected);
    }
}

// Decompressed FASTQ that cannot be written: standard output on /dev/full, and a full disk.
TEST(MachineFaults, DecompressionOutputThatCannotBeWritten) {
    ScratchDir dir;
    std::string interleaved;
    const std::vector<Record> one = make_reads(44, 3000, 100, "/1");
    const std::vector<Record> two = make_reads(45, 3000, 100, "/2");
    for (size_t i = 0; i < one.size(); ++i) interleaved += to_fastq({one[i], two[i]});
    write_file(dir / "in.fq", interleaved);
    RunResult made = run_program(Command(
        {"-T", "1", "-c", "no", "-b", "1M", "-t", "work", "-i", "-o", "x", "in.fq"}, dir.path()));
    ASSERT_EQ(made.status, 0) << made.describe();

    for (const char* buffer : {"1M", "128M"}) {
        Command to_full({"-d", "-i", "-b", buffer, "-o", "-", "x.00_1.dorvikr"}, dir.path());
        to_full.stdout_path = "/dev/full";
        RunResult o = run_program(to_full);
        EXPECT_TRUE(o.refused()) << buffer << ": " << o.describe();
        EXPECT_EQ(error_line(o).rfind("(ERROR) Cannot write -: ", 0), 0u) << error_line(o);
    }

    Tmpfs full("size=256k");
    REQUIRE_TMPFS(full);
    RunResult o = run_program(Command(
        {"-d", "-r", "-b", "1M", "-o", full.path() + "/dec", "x.00_1.dorvikr"}, dir.path()));
    EXPECT_EQ(failed_cleanly(o, full.path(), full.path(), "dec"), "");
}
