// Input that can be read only once, through the real binary started by a shell: standard input
// as "-" and as /dev/stdin, process substitution, a named pipe, and compressed data through a
// pipe. Every record must come back, whatever the buffer size and however the records fall on
// the buffer's edges.
#include <gtest/gtest.h>

#include "fault_util.h"

namespace {

using namespace faults;

// Runs `script` with bash in `dir`; "$D" in it is the dorvik binary.
RunResult run_shell(const std::string& dir, const std::string& script) {
    Command command({"-c", "D=\"$0\"; " + script, DORVIK_BINARY}, dir);
    command.binary = "/bin/bash";
    command.timeout_seconds = 300;
    return run_program(command);
}

// Decompresses prefix `out` in `dir` and compares its records with `input`, as multisets.
std::string compare_back(const std::string& dir, const std::string& input) {
    RunResult dec = run_program(Command({"-d", "-o", "dec", "out.00_1.dorvikr"}, dir));
    if (dec.status != 0 || !dec.ended_with_done()) return "decompression: " + dec.describe();
    std::vector<Record> want, got;
    if (!parse_fastq(input, &want)) return "the input does not parse";
    if (!parse_fastq(read_file(dir + "/dec_1.fastq"), &got)) return "the output does not parse";
    for (Record& r : want) r = as_restored(r);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (got.size() != want.size())
        return std::to_string(got.size()) + " records came back instead of " +
               std::to_string(want.size());
    if (!(got == want)) return "the records that came back differ from the input";
    return "";
}

// Records of exactly 256 bytes: a 1 MiB buffer ends at a record's end every 4096 records.
std::string aligned_fastq(int count) {
    std::vector<Record> reads = make_reads(31, count, 100, "");
    std::string text;
    for (Record& r : reads) {
        r.name.resize(50, 'x');
        text += to_fastq({r});
    }
    return text;
}

struct PipeCase {
    std::string label;
    std::string script;  // reads in.fq (or in.fq.gz, aligned.fq) and writes prefix out
    std::string input;   // which of them the records come from
};

}  // namespace

TEST(PipeInput, InputsReadOnceKeepEveryRecord) {
    const std::string text = to_fastq(make_reads(30, 9000, 100));
    const std::string aligned = aligned_fastq(3 * 4096);
    // -b 1M: the quality scan reads several buffers before the main pass starts.
    const std::string options = "-T 3 -c no -t work -o out -b 1M ";
    const std::vector<PipeCase> cases = {
        {"standard input as -", "cat in.fq | \"$D\" " + options + "-", "in.fq"},
        {"standard input as /dev/stdin", "cat in.fq | \"$D\" " + options + "/dev/stdin", "in.fq"},
        {"process substitution", "\"$D\" " + options + "<(cat in.fq)", "in.fq"},
        {"named pipe", "mkfifo fifo && { cat in.fq > fifo & } && \"$D\" " + options + "fifo",
         "in.fq"},
        {"gzip input through a pipe", "cat in.fq.gz | \"$D\" " + options + "-", "in.fq"},
        {"a sample that fits the buffer", "cat in.fq | \"$D\" -T 3 -c no -t work -o out -",
         "in.fq"},
        {"a sample of one record", "cat in.fq | \"$D\" " + options + "-s 1 -", "in.fq"},
        {"records on the buffer's edges", "cat aligned.fq | \"$D\" " + options + "-", "aligned.fq"},
        {"records on the buffer's edges, sample of whole buffers",
         "cat aligned.fq | \"$D\" " + options + "-s 8192 -", "aligned.fq"},
    };
    const std::vector<std::string> results =
        run_parallel<std::string>(cases.size(), cpu_parallel(4), [&](size_t i) -> std::string {
            ScratchDir dir;
            write_file(dir / "in.fq", text);
            write_file(dir / "in.fq.gz", gzip_bytes(text));
            write_file(dir / "aligned.fq", aligned);
            RunResult comp = run_shell(dir.path(), cases[i].script);
            if (comp.status != 0 || !comp.ended_with_done())
                return "compression: " + comp.describe();
            if (exists(dir / "work")) return "the temporary directory was left";
            return compare_back(dir.path(), cases[i].input == "in.fq" ? text : aligned);
        });
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
}

TEST(PipeInput, TensOfMegabytesThroughAPipe) {
    // Larger than the buffer several times over, with the scan's sample spanning buffers.
    ScratchDir dir;
    const std::string text = incompressible_fastq(32, 150000, 100);
    ASSERT_GT(text.size(), 30u << 20);
    write_file(dir / "in.fq", text);
    RunResult comp = run_shell(dir.path(), "cat in.fq | \"$D\" -T 4 -c no -b 8M -o out -");
    ASSERT_EQ(comp.status, 0) << comp.describe();
    EXPECT_NE(comp.err.find("\tDone with file -, 150000 reads found\n"), std::string::npos)
        << comp.err;
    EXPECT_EQ(compare_back(dir.path(), text), "");
}

TEST(PipeInput, StandardInputThatCannotServeIsRefused) {
    ScratchDir dir;
    write_file(dir / "in_1.fq", to_fastq(make_reads(33, 10, 50)));
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"cat in_1.fq | \"$D\" -o out - -",
         "(ERROR) Standard input (-) can be given only once: it is read only once.\n"},
        {"cat in_1.fq | \"$D\" -r -o out -",
         "(ERROR) Standard input (-) cannot be an end of paired files (-r): name both files, for "
         "pipes as <(command).\n"},
    };
    for (const auto& c : cases) {
        RunResult comp = run_shell(dir.path(), c.script);
        EXPECT_TRUE(comp.refused()) << c.script << ": " << comp.describe();
        EXPECT_NE(comp.err.find(c.error), std::string::npos) << comp.err;
        EXPECT_EQ(files_with_prefix(dir.path(), "out"), std::vector<std::string>{}) << c.script;
    }
}

TEST(PipeInput, PairedEndsFromTwoPipes) {
    // Each end is scanned through its own pipe and read on from what the scan kept.
    ScratchDir dir;
    const std::vector<Record> first = make_reads(34, 6000, 100, "/1");
    const std::vector<Record> second = make_reads(35, 6000, 80, "/2");
    write_file(dir / "in_1.fq", to_fastq(first));
    write_file(dir / "in_2.fq", to_fastq(second));
    RunResult comp = run_shell(
        dir.path(), "\"$D\" -T 3 -c no -b 1M -t work -r -o out <(cat in_1.fq) <(cat in_2.fq)");
    ASSERT_EQ(comp.status, 0) << comp.describe();
    expect_pairs_back(dir, "out.00_1.dorvikr", first, second, false);
}
