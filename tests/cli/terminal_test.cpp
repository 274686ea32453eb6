// What a person at a terminal sees: the live progress line when standard error is a terminal (a
// pseudo-terminal here), the same lines as elsewhere once it is taken out, and -q.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/progress.h"
#include "support.h"

namespace {

// `count` single-end reads of 100 random bases with random qualities: enough work that a run
// with one worker takes well over a fifth of a second.
std::string random_fastq(int count) {
    std::string text;
    uint64_t state = 12345;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(state >> 33);
    };
    for (int i = 0; i < count; ++i) {
        text += "@read" + std::to_string(i) + "\n";
        for (int k = 0; k < 100; ++k) text += "ACGT"[next() % 4];
        text += "\n+\n";
        for (int k = 0; k < 100; ++k) text += static_cast<char>('#' + next() % 40);
        text += "\n";
    }
    return text;
}

struct TerminalRun {
    int status = -1;
    std::string terminal;  // everything written to the terminal (standard error)
    double seconds = 0;
};

// Runs dorvik in `cwd` with standard error on a pseudo-terminal of 100 columns and standard
// output on /dev/null.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
    TerminalRun result;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    winsize size = {};
    size.ws_col = 100;
    size.ws_row = 30;
    const std::string slave_name = ptsname(master);
    const auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        ioctl(slave, TIOCSWINSZ, &size);
        termios modes;
        tcgetattr(slave, &modes);
        cfmakeraw(&modes);  // bytes as they are written: no line feed turned into CR LF
        tcsetattr(slave, TCSANOW, &modes);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        std::vector<char*> argv = {const_cast<char*>("dorvik")};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(DORVIK_BINARY, argv.data());
        _exit(127);
    }
    char chunk[4096];
    for (;;) {
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got > 0) {
            result.terminal.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EIO once the child and its descendants have closed the terminal
    }
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    close(master);
    return result;
}

// The drawn lines ("\r" text "\033[K") taken out of the terminal's text; each clearing
// ("\r\033[K") too. `lines` receives the drawn texts.
std::string without_progress(const std::string& terminal, std::vector<std::string>* lines) {
    std::string rest;
    size_t at = 0;
    while (at < terminal.size()) {
        if (terminal[at] != '\r') {
            rest += terminal[at++];
            continue;
        }
        size_t end = terminal.find("\033[K", at);
        if (end == std::string::npos) {
            rest += terminal[at++];
            continue;
        }
        if (end > at + 1) lines->push_back(terminal.substr(at + 1, end - at - 1));
        at = end + 3;
    }
    return rest;
}

// The lines of a run's messages, less those that give times.
std::vector<std::string> steady_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find("Time elapsed") == std::string::npos &&
            line.find("Compression time") == std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

TEST(Terminal, ProgressLineIsDrawnLimitedAndClearedAndTheMessagesStayTheSame) {
    ScratchDir dir;
    dir.write("in.fq", random_fastq(60000));
    const struct {
        std::vector<std::string> args;
        const char* label;  // what the lines of the long phase begin with
    } cases[] = {
        {{"-T", "1", "-c", "bz", "-o", "out", "in.fq"}, "Writing out, end 1"},
        {{"-d", "-z", "-T", "1", "-o", "back", "out.00_1.dorvikr.bz2"},
         "Decompressing out.00_1.dorvikr.bz2: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TerminalRun tty = run_on_terminal(c.args, dir.path());
        ASSERT_EQ(tty.status, 0) << tty.terminal;
        std::vector<std::string> drawn;
        const std::string rest = without_progress(tty.terminal, &drawn);

        // The same run with standard error in a file writes exactly the other lines.
        RunResult plain = run_dorvik(c.args, dir.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(steady_lines(rest), steady_lines(plain.err));

        ASSERT_FALSE(drawn.empty()) << tty.terminal;
        bool label_seen = false;
        for (const std::string& line : drawn) {
            EXPECT_LE(line.size(), 99u) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            label_seen = label_seen || line.rfind(c.label, 0) == 0;
            EXPECT_NE(line.find("elapsed "), std::string::npos) << line;
        }
        EXPECT_TRUE(label_seen) << tty.terminal;
        // Five draws a second at most (one more for the rounding of the run's length).
        EXPECT_LE(static_cast<double>(drawn.size()), 5 * tty.seconds + 1) << tty.seconds;
        // Every drawn line is cleared before any other message: no message starts mid-line.
        size_t position = 0;
        while ((position = tty.terminal.find("\033[K", position)) != std::string::npos) {
            const bool cleared = position > 0 && tty.terminal[position - 1] == '\r';
            position += 3;
            if (!cleared && position < tty.terminal.size() && tty.terminal[position] != '\r')
                ADD_FAILURE() << "text after a drawn line: " << tty.terminal.substr(position, 40);
        }
        const std::string tail = "\r\033[K";
        EXPECT_NE(tty.terminal.rfind(tail), std::string::npos);
        EXPECT_EQ(tty.terminal.substr(tty.terminal.size() - 6), "Done!\n");
    }
}

TEST(Terminal, StepsWithoutAMeasureShowWhatIsBeingDone) {
    // The strongest mode codes its files as they are closed and decodes a file's first blocks
    // before the first read: on 100,000 reads each takes about a second, and its line says so.
    ScratchDir dir;
    dir.write("in.fq", random_fastq(100000));
    const struct {
        std::vector<std::string> args;
        const char* label;
    } cases[] = {
        {{"-T", "2", "-c", "max", "-o", "max", "in.fq"}, "Writing max: compressing the last files"},
        {{"-d", "-T", "1", "-o", "max_back", "max.dorvik"},
         "Decompressing max.00_1.dorvikr.max: decoding the first blocks"},
        {{"-x", "-T", "2", "-c", "max", "-o", "exact", "in.fq"},
         "Writing exact: compressing the last files"},
        {{"-d", "-T", "1", "-o", "exact_back", "exact.dorvik"},
         "Decompressing exact.00_1.dorvikr.max"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TerminalRun tty = run_on_terminal(c.args, dir.path());
        ASSERT_EQ(tty.status, 0) << tty.terminal;
        std::vector<std::string> drawn;
        without_progress(tty.terminal, &drawn);
        bool label_seen = false;
        for (const std::string& line : drawn)
            label_seen = label_seen || line.rfind(c.label, 0) == 0;
        EXPECT_TRUE(label_seen) << tty.terminal;
        EXPECT_EQ(tty.terminal.substr(tty.terminal.size() - 6), "Done!\n");
    }
}

TEST(Terminal, QuietWritesOnlyErrors) {
    ScratchDir dir;
    dir.write("in.fq", random_fastq(20));
    TerminalRun tty = run_on_terminal({"-q", "-T", "1", "-o", "out", "in.fq"}, dir.path());
    EXPECT_EQ(tty.status, 0);
    EXPECT_EQ(tty.terminal, "");
    RunResult run = run_dorvik({"--quiet", "-d", "-o", "-", "out.00_1.dorvikr.gz"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The reads come back in the order the compressor chose: 20 records.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 80);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } failures[] = {
        {{"-q", "-o", "out", "missing.fq"},
         "(ERROR) File missing.fq does not exist or it is not accessible.\n"},
        {{"-d", "-o", "x", "in.fq", "--quiet"},
         "(ERROR) in.fq: not a dorvik archive (archive files are named like "
         "NAME.00_1.dorvikr.gz)\n"},
    };
    for (const auto& f : failures) {
        RunResult failed = run_dorvik(f.args, dir.path());
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, f.err);
    }
}

TEST(Terminal, ProgressTextGivesAmountsRateAndTimes) {
    const struct {
        ProgressUnit unit;
        int64_t done, total, reads;
        double elapsed;
        int width;
        const char* line;
    } cases[] = {
        {PROGRESS_BYTES, 25000000, 100000000, 50000, 10, 99,
         "Reading: 25.0/100.0 MB (25%), 5k reads/s, elapsed 0:00:10, left 0:00:30"},
        {PROGRESS_BYTES, 0, 2000000000, 0, 0.1, 99,
         "Reading: 0.0/2.0 GB (0%), 0 reads/s, elapsed 0:00:00, left ?"},
        {PROGRESS_BYTES, 512, 0, 3, 3725, 99, "Reading: 512 B, 0 reads/s, elapsed 1:02:05"},
        {PROGRESS_READS, 1500000, 6000000, 1500000, 60, 99,
         "Reading: 1.5/6.0 M reads (25%), 25k reads/s, elapsed 0:01:00, left 0:03:00"},
        {PROGRESS_READS, 1500000, 6000000, 1500000, 60, 20, "Reading: 1.5/6.0 M r"},
        {PROGRESS_TIME, 0, 0, 0, 61, 99, "Reading, elapsed 0:01:01"},
    };
    for (const auto& c : cases) {
        char line[600];
        progress_format(line, c.width, "Reading", c.unit, c.done, c.total, c.reads, c.elapsed);
        EXPECT_STREQ(line, c.line);
    }
}

}  // namespace
