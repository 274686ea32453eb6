// How a run replaces what is there, with the real binary: the switch from an earlier run to a new
// one stopped by kill -9 at each of its renames or interrupted in the middle, two runs on one
// prefix, names planted or swapped by someone else, temporary folders others could take over, and
// the permissions of every file written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// `count` records of 60 random bases (seeded).
std::string reads_text(uint32_t seed, int count, const char* tag) {
    std::string text;
    uint32_t state = seed * 2654435761u + 7;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int i = 0; i < count; ++i) {
        text += "@" + std::string(tag) + std::to_string(i) + "\n";
        for (int k = 0; k < 60; ++k) text += "ACGT"[next() & 3];
        text += "\n+\n";
        for (int k = 0; k < 60; ++k) text += static_cast<char>('5' + next() % 10);
        text += "\n";
    }
    return text;
}

size_t working_files(const std::string& folder) {
    size_t count = 0;
    for (const std::string& name : entries(folder))
        count += name.find(".part-") != std::string::npos ? 1 : 0;
    return count;
}

bool strace_works() {
    return run_program([] {
               Command c({"-qq", "-o", "/dev/null", "true"}, "/");
               c.binary = "/usr/bin/strace";
               return c;
           }())
               .status == 0;
}

// The program run under strace with one fault injected into its renames (rename(2) is what every
// output's switch to its final name uses).
RunResult run_injected(const std::string& injection, const std::vector<std::string>& args,
                       const std::string& cwd) {
    std::vector<std::string> all = {
        "-f",         "-qq",          "-o", "/dev/null",
        "-e",         "trace=rename", "-e", "inject=rename:" + injection,
        DORVIK_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    Command command(all, cwd);
    command.binary = "/usr/bin/strace";
    // The leak checker of a sanitizer build cannot run under a tracer.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    command.env.push_back(std::string("ASAN_OPTIONS=") +
                          (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                          "detect_leaks=0");
    return run_program(command);
}

// What a prefix holds for decompression: the records that `-d` of its description gives back
// when --test calls it whole, or nothing when both refuse it by name.
struct Seen {
    bool whole = false;
    std::multiset<std::string> records;
};

Seen look_at(const ScratchDir& dir, const std::string& prefix, const std::string& any_file) {
    Seen seen;
    RunResult test = run_dorvik({"-q", "--test", prefix + ".dorvik"}, dir.path());
    RunResult dec = run_dorvik({"-q", "-d", "-o", "seen", any_file}, dir.path());
    if (test.status == 0) {
        EXPECT_EQ(dec.status, 0) << dec.err;
        seen.whole = true;
        seen.records = records_of(
            read_file(dir / "seen_1.fastq") +
            (file_exists(dir / "seen_2.fastq") ? read_file(dir / "seen_2.fastq") : std::string()));
    } else {
        EXPECT_NE(test.out.find(": FAILED: " + prefix), std::string::npos) << test.out;
        EXPECT_TRUE(dec.refused()) << dec.describe();
        EXPECT_NE(dec.err.find(prefix + "."), std::string::npos) << dec.err;
    }
    unlink((dir / "seen_1.fastq").c_str());
    unlink((dir / "seen_2.fastq").c_str());
    return seen;
}

// A paired run replaced by a paired one, and by a single-end one whose run has no second end:
// kill -9 at the k-th rename of the switch, for every k. The first rename is the new description:
// before it the earlier run is whole, after it every file of the earlier run still in place is
// refused, so no mix is ever read; the next run clears the working files left behind.
TEST(Switch, KillAtEachRenameLeavesTheEarlierRunOrARefusedSetNeverAMix) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (tools/packages.txt has it)";
    ScratchDir dir;
    dir.write("old_1.fq", reads_text(1, 300, "old"));
    dir.write("old_2.fq", reads_text(2, 300, "old"));
    dir.write("new_1.fq", reads_text(3, 200, "new"));
    dir.write("new_2.fq", reads_text(4, 200, "new"));
    const std::multiset<std::string> old_records = [&] {
        auto all = records_of(read_file(dir / "old_1.fq"));
        for (const auto& r : records_of(read_file(dir / "old_2.fq"))) all.insert(r);
        return all;
    }();
    for (const bool paired : {true, false}) {
        // Renames of the new run: its description, then three files per end.
        const int renames = 1 + 3 * (paired ? 2 : 1);
        for (int k = 1; k <= renames + 1; ++k) {
            SCOPED_TRACE((paired ? "paired, rename " : "single-end, rename ") + std::to_string(k));
            for (const std::string& name : entries(dir.path()))
                if (name.rfind("run", 0) == 0) unlink((dir / name).c_str());
            ASSERT_EQ(
                run_dorvik({"-q", "-r", "-T", "1", "-c", "no", "-o", "run", "old_1.fq"}, dir.path())
                    .status,
                0);
            std::vector<std::string> args = {"-q", "-T", "1", "-c", "no", "-o", "run", "new_1.fq"};
            if (paired) args.insert(args.begin(), "-r");
            RunResult run =
                run_injected("signal=SIGKILL:when=" + std::to_string(k), args, dir.path());
            const bool finished = k > renames;
            EXPECT_EQ(run.signal, finished ? 0 : SIGKILL) << run.describe();
            const Seen seen = look_at(dir, "run", "run.00_1.dorvikr");
            if (k == 1) {
                EXPECT_TRUE(seen.whole);
                EXPECT_TRUE(seen.records == old_records);
            } else if (!finished) {
                EXPECT_FALSE(seen.whole);
            } else {
                EXPECT_TRUE(seen.whole);
                auto expected = records_of(read_file(dir / "new_1.fq"));
                if (paired)
                    for (const auto& r : records_of(read_file(dir / "new_2.fq")))
                        expected.insert(r);
                EXPECT_TRUE(seen.records == expected);
                // Single-end: the earlier run's second end went at the switch.
                EXPECT_EQ(file_exists(dir / "run.00_2.dorvikr"), paired);
            }
            if (finished) continue;
            // The next run into the prefix removes what the killed one left and replaces it.
            EXPECT_GT(working_files(dir.path()), 0u);
            RunResult next = run_dorvik(args, dir.path());
            ASSERT_EQ(next.status, 0) << next.describe();
            EXPECT_EQ(working_files(dir.path()), 0u);
            EXPECT_TRUE(look_at(dir, "run", "run.00_1.dorvikr").whole);
        }
    }
}

// The next run says what it removed.
TEST(Switch, TheNextRunNamesTheWorkingFilesItRemoves) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (tools/packages.txt has it)";
    ScratchDir dir;
    dir.write("in.fq", reads_text(5, 100, "r"));
    const std::vector<std::string> args = {"-T", "1", "-c", "no", "-o", "run", "in.fq"};
    EXPECT_EQ(run_injected("signal=SIGKILL:when=2", args, dir.path()).signal, SIGKILL);
    // Another prefix's working file of a process that is gone: named, not removed.
    dir.write("other.00_1.dorvikr.part-999999999", "left");
    RunResult next = run_dorvik(args, dir.path());
    ASSERT_EQ(next.status, 0) << next.describe();
    EXPECT_NE(next.err.find("Removed 3 working file(s) of an earlier run into run that did not "
                            "finish"),
              std::string::npos)
        << next.err;
    EXPECT_NE(next.err.find("Warning: 1 working file(s) of runs that did not finish are in . "
                            "(other.00_1.dorvikr.part-999999999)"),
              std::string::npos)
        << next.err;
    EXPECT_TRUE(file_exists(dir / "other.00_1.dorvikr.part-999999999"));
}

// SIGINT while the renames go on (one of them held up for half a second): the switch is finished
// before the run ends, so the new run is whole.
TEST(Switch, ASignalDuringTheSwitchFinishesIt) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (tools/packages.txt has it)";
    ScratchDir dir;
    dir.write("old.fq", reads_text(6, 300, "old"));
    dir.write("new.fq", reads_text(7, 200, "new"));
    ASSERT_EQ(run_dorvik({"-q", "-T", "1", "-c", "no", "-o", "run", "old.fq"}, dir.path()).status,
              0);
    const std::string old_description = read_file(dir / "run.dorvik");
    std::atomic<bool> sent{false};
    std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The new description in place: the data files' renames are under way.
            const std::string lock = read_file(dir / "run.lock");
            const size_t at = lock.find("process ");
            if (at != std::string::npos && read_file(dir / "run.dorvik") != old_description) {
                kill(static_cast<pid_t>(std::stol(lock.substr(at + 8))), SIGINT);
                sent = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    RunResult run = run_injected("delay_enter=500000:when=3",
                                 {"-T", "1", "-c", "no", "-o", "run", "new.fq"}, dir.path());
    interrupter.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(run.status == 130 || run.status == 0) << run.describe();
    const Seen seen = look_at(dir, "run", "run.00_1.dorvikr");
    EXPECT_TRUE(seen.whole);
    EXPECT_TRUE(seen.records == records_of(read_file(dir / "new.fq")));
    EXPECT_EQ(working_files(dir.path()), 0u);
    EXPECT_FALSE(file_exists(dir / "run.lock"));
}

// Decompression into two ends: a run stopped between the renames leaves outputs missing, never a
// new first end beside an old second end.
TEST(Switch, RestoredEndsAreNeverOldAndNewSideBySide) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (tools/packages.txt has it)";
    ScratchDir dir;
    dir.write("in_1.fq", reads_text(8, 100, "p"));
    dir.write("in_2.fq", reads_text(9, 100, "p"));
    ASSERT_EQ(
        run_dorvik({"-q", "-r", "-T", "1", "-c", "no", "-o", "run", "in_1.fq"}, dir.path()).status,
        0);
    for (int k = 1; k <= 2; ++k) {
        dir.write("back_1.fastq", "old first end");
        dir.write("back_2.fastq", "old second end");
        RunResult run = run_injected("signal=SIGKILL:when=" + std::to_string(k),
                                     {"-q", "-d", "-o", "back", "run.dorvik"}, dir.path());
        EXPECT_EQ(run.signal, SIGKILL);
        EXPECT_EQ(file_exists(dir / "back_1.fastq"), k == 2);
        EXPECT_FALSE(file_exists(dir / "back_2.fastq"));
        if (k == 2) {
            EXPECT_NE(read_file(dir / "back_1.fastq"), "old first end");
        }
    }
}

// A decompression replaces what an earlier one left under its prefix as a whole: parts beyond
// its own and the plain or gzip form it does not write go at the switch.
TEST(Switch, ARestoreReplacesTheEarlierRestoreOfItsPrefixWhole) {
    ScratchDir dir;
    dir.write("in.fq", reads_text(19, 100, "r"));
    ASSERT_EQ(run_dorvik({"-q", "-T", "1", "-c", "no", "-o", "run", "in.fq"}, dir.path()).status,
              0);
    ASSERT_EQ(run_dorvik({"-q", "-d", "-S", "30", "-o", "back", "run.dorvik"}, dir.path()).status,
              0);
    EXPECT_TRUE(file_exists(dir / "back_1.part03.fastq"));
    dir.write("backup_1.fastq", "not of this prefix");
    ASSERT_EQ(run_dorvik({"-q", "-d", "-S", "60", "-o", "back", "run.dorvik"}, dir.path()).status,
              0);
    EXPECT_EQ(
        records_of(read_file(dir / "back_1.part00.fastq") + read_file(dir / "back_1.part01.fastq")),
        records_of(read_file(dir / "in.fq")));
    EXPECT_FALSE(file_exists(dir / "back_1.part02.fastq"));
    EXPECT_FALSE(file_exists(dir / "back_1.part03.fastq"));
    ASSERT_EQ(
        run_dorvik({"-q", "-d", "-z", "-T", "1", "-o", "back", "run.dorvik"}, dir.path()).status,
        0);
    EXPECT_TRUE(file_exists(dir / "back_1.fastq.gz"));
    EXPECT_FALSE(file_exists(dir / "back_1.part00.fastq"));
    EXPECT_EQ(read_file(dir / "backup_1.fastq"), "not of this prefix");
}

// A run started while another writes the same prefix is refused at once, naming the other; the
// lock goes with the run.
TEST(OnePrefix, ASecondRunIsRefusedNamingTheFirst) {
    ScratchDir dir;
    const std::string input = reads_text(10, 200, "r");
    ASSERT_EQ(mkfifo((dir / "slow.fq").c_str(), 0600), 0);
    dir.write("in.fq", input);
    std::thread first_run;
    RunResult first;
    first_run = std::thread([&] {
        first = run_dorvik({"-T", "1", "-c", "no", "-o", "run", "slow.fq"}, dir.path());
    });
    // The first run holds the lock once it waits on its input.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(dir / "run.lock").find("process") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string holder = read_file(dir / "run.lock");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-T", "1", "-c", "no", "-o", "run", "in.fq"},
          std::vector<std::string>{"-T", "1", "-c", "no", "-o", "./run", "in.fq"}}) {
        RunResult second = run_dorvik(args, dir.path());
        EXPECT_TRUE(second.refused()) << second.describe();
        EXPECT_NE(second.err.find("Another run is writing " + args[5] + " now (process "),
                  std::string::npos)
            << second.err;
        const size_t from = holder.find("process");
        EXPECT_NE(second.err.find(holder.substr(from, holder.find(" on ") - from)),
                  std::string::npos)
            << second.err;
    }
    const int writer = open((dir / "slow.fq").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(writer);
    first_run.join();
    EXPECT_EQ(first.status, 0) << first.describe();
    EXPECT_FALSE(file_exists(dir / "run.lock"));
    // Decompression takes the lock of its own prefix too.
    RunResult dec = run_dorvik({"-d", "-o", "run", "run.dorvik"}, dir.path());
    EXPECT_EQ(dec.status, 0) << dec.describe();
    EXPECT_EQ(records_of(read_file(dir / "run_1.fastq")).size(), 200u);
    EXPECT_FALSE(file_exists(dir / "run.lock"));
}

// Decompression without -o writes each input under its recorded name and locks each of those
// names: a second such run beside it (held up in its renames) is refused, naming the first.
TEST(OnePrefix, RestoresUnderRecordedNamesLockEachName) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (tools/packages.txt has it)";
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    dir.write("in/reads_1.fq", reads_text(17, 200, "p"));
    dir.write("in/reads_2.fq", reads_text(18, 200, "p"));
    ASSERT_EQ(run_dorvik({"-q", "-r", "-T", "1", "-o", "run", "reads_1.fq"}, dir / "in").status, 0);
    RunResult first;
    std::thread first_run([&] {
        first = run_injected("delay_enter=1500000:when=1", {"-d", "../in/run.dorvik"}, dir / "out");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!file_exists(dir / "out/reads_2.fq.lock") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RunResult second = run_dorvik({"-d", "../in/run.dorvik"}, dir / "out");
    first_run.join();
    EXPECT_TRUE(second.refused()) << second.describe();
    EXPECT_NE(second.err.find("Another run is writing reads_1.fq now (process "), std::string::npos)
        << second.err;
    EXPECT_EQ(first.status, 0) << first.describe();
    EXPECT_EQ(records_of(read_file(dir / "out/reads_1.fq")).size(), 200u);
    EXPECT_EQ(records_of(read_file(dir / "out/reads_2.fq")).size(), 200u);
    EXPECT_FALSE(file_exists(dir / "out/reads_1.fq.lock"));
}

// Names planted at the outputs and the working names, or swapped while the run writes: nothing
// is ever written through them, and what they lead to stays as it was.
TEST(SafeCreation, PlantedAndSwappedNamesAreNeverWrittenThrough) {
    ScratchDir dir;
    dir.write("in.fq", reads_text(11, 3000, "r"));
    dir.write("victim", "root's file");
    ASSERT_EQ(run_dorvik({"-q", "-T", "1", "-c", "no", "-o", "arch", "in.fq"}, dir.path()).status,
              0);
    const std::string victim = dir / "victim";

    // Final names that exist and are not regular files of the user's own: refused before any
    // work, a pipe without waiting on it.
    ASSERT_EQ(symlink(victim.c_str(), (dir / "a.00_1.dorvikq").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "b.dorvik").c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "c_1.fastq").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "d_1.fastq").c_str(), 0666), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"-c", "no", "-o", "a", "in.fq"},
         "Output file a.00_1.dorvikq exists and is a symbolic link"},
        {{"-c", "no", "-o", "b", "in.fq"}, "Output file b.dorvik exists and is a named pipe"},
        {{"-d", "-o", "c", "arch.dorvik"}, "Output file c_1.fastq exists and is a symbolic link"},
        {{"-d", "-o", "d", "arch.dorvik"}, "Output file d_1.fastq exists and is a named pipe"},
    };
    for (const auto& c : refused) {
        RunResult run = run_dorvik(c.args, dir.path());
        EXPECT_TRUE(run.refused()) << run.describe();
        EXPECT_NE(run.err.find("(ERROR) " + c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Preprocessing"), std::string::npos) << run.err;
    }
    // Another user's file under an output name is not replaced either.
    dir.write("e_1.fastq", "someone else's");
    ASSERT_EQ(chown((dir / "e_1.fastq").c_str(), 65534, 65534), 0);
    RunResult other = run_dorvik({"-d", "-o", "e", "arch.dorvik"}, dir.path());
    EXPECT_TRUE(other.refused()) << other.describe();
    EXPECT_NE(other.err.find("belongs to another user (uid 65534)"), std::string::npos)
        << other.err;
    EXPECT_EQ(read_file(dir / "e_1.fastq"), "someone else's");

    // Working names planted by someone who guessed the process id: the run takes other names.
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        const std::string pid = std::to_string(getpid());
        for (const char* name :
             {"f.00_1.dorvikr", "f.00_1.dorvikq", "f.00_1.dorvikn", "f.dorvik", "g_1.fastq"})
            if (symlink(victim.c_str(), (std::string(name) + ".part-" + pid).c_str()) != 0)
                _exit(125);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(DORVIK_BINARY, "dorvik", "-T", "1", "-c", "no", "-o", "f", "in.fq", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(victim), "root's file");
    EXPECT_TRUE(look_at(dir, "f", "f.dorvik").whole);

    // Working files swapped for links while the run writes (as in a folder where others may
    // rename entries): the run fails with a message, and the victim stays.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-T", "1", "-c", "no", "-o", "h", "in.fq"},
          std::vector<std::string>{"-T", "2", "-c", "pigz", "-o", "h", "in.fq"},
          std::vector<std::string>{"-d", "-o", "h", "arch.dorvik"}}) {
        std::atomic<bool> done{false};
        std::atomic<int> swapped{0};
        std::thread swapper([&] {
            while (!done) {
                for (const std::string& name : entries(dir.path())) {
                    if (name.find(".part-") == std::string::npos || name.rfind("h", 0) != 0)
                        continue;
                    struct stat info;
                    const std::string path = dir / name;
                    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
                    if (unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0)
                        ++swapped;
                }
            }
        });
        RunResult run = run_dorvik(args, dir.path());
        done = true;
        swapper.join();
        EXPECT_EQ(read_file(victim), "root's file");
        if (swapped > 0) {
            EXPECT_TRUE(run.refused(false)) << run.describe();
            // The message names the file whose name was taken, whichever step met it.
            const size_t message = run.err.find("(ERROR) ");
            ASSERT_NE(message, std::string::npos);
            const std::string text = run.err.substr(message);
            EXPECT_TRUE(text.find(" h.") != std::string::npos ||
                        text.find(" h_") != std::string::npos)
                << run.err;
        }
        for (const std::string& name : entries(dir.path())) {
            struct stat info;
            if (name.rfind("h", 0) == 0 && name.find(".part-") == std::string::npos &&
                lstat((dir / name).c_str(), &info) == 0) {
                EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
            }
        }
        for (const std::string& name : entries(dir.path()))
            if (name.rfind("h", 0) == 0) unlink((dir / name).c_str());
    }
}

// A temporary folder that another user owns, or that lies where any user may rename entries, is
// refused; a sticky one is fine, and one a run makes under umask 0 is made sticky.
TEST(TemporaryFolders, OnesOthersCouldTakeOverAreRefused) {
    ScratchDir dir;
    dir.write("in.fq", reads_text(12, 100, "r"));
    ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "open/mine").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
    dir.write("work/in.fq", reads_text(12, 100, "r"));
    ASSERT_EQ(chmod((dir / "work").c_str(), 0777), 0);
    const struct {
        std::string cwd;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {dir.path(),
         {"-t", "theirs", "-o", "x", "in.fq"},
         "Temporary directory theirs belongs to another user (uid 65534)"},
        {dir.path(),
         {"-t", "open/mine", "-o", "x", "in.fq"},
         "Temporary directory open/mine is in " + dir / "open" + ", which every user may write"},
        {dir.path(),
         {"-t", "open/new", "-o", "x", "in.fq"},
         "Temporary directory open/new is in " + dir / "open" + ", which every user may write"},
        {dir / "work",
         {"-o", "x", "in.fq"},
         "Temporary directory __temp__ is in " + dir / "work" + ", which every user may write"},
    };
    for (const auto& c : cases) {
        RunResult run = run_dorvik(c.args, c.cwd);
        EXPECT_TRUE(run.refused()) << run.describe();
        EXPECT_NE(run.err.find("(ERROR) " + c.message), std::string::npos) << run.err;
    }
    EXPECT_TRUE(entries(dir / "theirs").empty());
    EXPECT_FALSE(file_exists(dir / "open/new"));
    EXPECT_FALSE(file_exists(dir / "work/__temp__"));
    // Sticky, as /tmp is: nobody renames another's entries there.
    ASSERT_EQ(chmod((dir / "work").c_str(), 01777), 0);
    RunResult sticky = run_dorvik({"-q", "-c", "no", "-o", "x", "in.fq"}, dir / "work");
    EXPECT_EQ(sticky.status, 0) << sticky.describe();
    // A folder of a run that is gone: the user's own is removed, another user's named.
    for (const char* name : {"dorvik-AAAAAA", "dorvik-BBBBBB"}) {
        ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir((dir / ("tmp/" + std::string(name))).c_str(), 0700), 0);
        dir.write(std::string("tmp/") + name + "/.dorvik-run", "");
        dir.write(std::string("tmp/") + name + "/t_000_0.tmp", "left over");
    }
    ASSERT_EQ(chown((dir / "tmp/dorvik-BBBBBB").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((dir / "tmp/dorvik-BBBBBB/.dorvik-run").c_str(), 65534, 65534), 0);
    RunResult cleared = run_dorvik({"-t", "tmp", "-c", "no", "-o", "x", "in.fq"}, dir.path(), 0);
    EXPECT_EQ(cleared.status, 0) << cleared.describe();
    EXPECT_NE(cleared.err.find("Removed 1 temporary folder(s) of earlier runs that did not finish "
                               "from tmp"),
              std::string::npos)
        << cleared.err;
    EXPECT_NE(cleared.err.find("Warning: tmp holds 1 temporary folder(s) of other users' runs "
                               "that did not finish (dorvik-BBBBBB)"),
              std::string::npos)
        << cleared.err;
    EXPECT_EQ(entries(dir / "tmp"), (std::set<std::string>{"dorvik-BBBBBB"}));
    // Made by a run under umask 0: writable by all, so sticky.
    RunResult made =
        run_dorvik({"-t", "made", "-q", "-c", "no", "-o", "y", "in.fq"}, dir.path(), 0);
    EXPECT_EQ(made.status, 0) << made.describe();
}

// Every file a run writes, in every mode, has the permissions 0666 less the umask.
TEST(Permissions, EveryFileFollowsTheUmask) {
    ScratchDir dir;
    dir.write("in_1.fq", reads_text(13, 200, "p"));
    dir.write("in_2.fq", reads_text(14, 200, "p"));
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        for (const char* mode : {"no", "gz", "pigz", "bz", "zstd", "max"}) {
            SCOPED_TRACE(std::string(mode) + ", umask " + std::to_string(mask));
            const std::string threads = std::string(mode) == "gz" ? "1" : "2";
            for (const std::string& name : entries(dir.path()))
                if (name.rfind("in_", 0) != 0) unlink((dir / name).c_str());
            ASSERT_EQ(run_dorvik({"-q", "-r", "-T", threads, "-c", mode, "-o", "run", "in_1.fq"},
                                 dir.path(), mask)
                          .status,
                      0);
            ASSERT_EQ(run_dorvik({"-q", "-d", "-o", "back", "run.dorvik"}, dir.path(), mask).status,
                      0);
            ASSERT_EQ(run_dorvik({"-q", "-d", "-z", "-T", threads, "-o", "zipped", "run.dorvik"},
                                 dir.path(), mask)
                          .status,
                      0);
            size_t checked = 0;
            for (const std::string& name : entries(dir.path())) {
                if (name.rfind("in_", 0) == 0) continue;
                struct stat info;
                ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask) << name;
                ++checked;
            }
            EXPECT_EQ(checked, 6u + 1 + 2 + 2);
        }
    }
}

// A run copied without its description: a part of two ends is given back whole or refused by
// name, --test checks both ends, and plain files say that nothing verifies them.
TEST(WithoutDescription, APartOfTwoEndsIsNeverGivenBackByHalf) {
    ScratchDir dir;
    dir.write("in_1.fq", reads_text(15, 150, "p"));
    dir.write("in_2.fq", reads_text(16, 150, "p"));
    const auto both = [&] {
        auto all = records_of(read_file(dir / "in_1.fq"));
        for (const auto& r : records_of(read_file(dir / "in_2.fq"))) all.insert(r);
        return all;
    }();
    const struct {
        const char* label;
        std::vector<std::string> options;
        std::string ending;
    } runs[] = {
        {"paired, -c no", {"-r", "-c", "no"}, ""},
        {"paired, gz", {"-r", "-c", "gz", "-T", "1"}, ".gz"},
        {"exact paired, zstd", {"-x", "-r", "-c", "zstd"}, ".zst"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.label);
        for (const std::string& name : entries(dir.path()))
            if (name.rfind("in_", 0) != 0) unlink((dir / name).c_str());
        std::vector<std::string> args = r.options;
        for (const char* a : {"-q", "-o", "run", "in_1.fq"}) args.push_back(a);
        ASSERT_EQ(run_dorvik(args, dir.path()).status, 0);
        ASSERT_EQ(unlink((dir / "run.dorvik").c_str()), 0);
        // Either end's file gives back both ends, as two files.
        for (const char* given : {"run.00_1.dorvikq", "run.00_2.dorvikr"}) {
            RunResult dec = run_dorvik({"-d", "-o", "back", given + r.ending}, dir.path());
            ASSERT_EQ(dec.status, 0) << dec.describe();
            EXPECT_NE(dec.err.find("both ends are taken, as with -r"), std::string::npos)
                << dec.err;
            EXPECT_EQ(dec.err.find("is stored without compression") != std::string::npos,
                      r.ending.empty() && r.options[0] != "-x")
                << dec.err;
            EXPECT_TRUE(records_of(read_file(dir / "back_1.fastq") +
                                   read_file(dir / "back_2.fastq")) == both);
        }
        EXPECT_EQ(run_dorvik({"-q", "--test", "run.00_1.dorvikr" + r.ending}, dir.path()).status,
                  0);
        // A second end emptied fails --test; one missing file refuses -d, naming it.
        const std::string second = dir / ("run.00_2.dorvikq" + r.ending);
        const std::string kept = read_file(second);
        dir.write("run.00_2.dorvikq" + r.ending, "");
        RunResult test = run_dorvik({"--test", "run.00_1.dorvikr" + r.ending}, dir.path());
        EXPECT_EQ(test.status, 1) << test.describe();
        EXPECT_NE(test.out.find("FAILED"), std::string::npos) << test.out;
        unlink(second.c_str());
        unlink((dir / "back_1.fastq").c_str());
        RunResult dec = run_dorvik({"-d", "-o", "back", "run.00_1.dorvikr" + r.ending}, dir.path());
        EXPECT_TRUE(dec.refused()) << dec.describe();
        EXPECT_NE(
            dec.err.find("its part has two ends, but run.00_2.dorvikq" + r.ending + " is missing"),
            std::string::npos)
            << dec.err;
        EXPECT_FALSE(file_exists(dir / "back_1.fastq"));
        dir.write("run.00_2.dorvikq" + r.ending, kept);
    }
}

}  // namespace
