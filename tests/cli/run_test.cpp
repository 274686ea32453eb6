// Whole runs started from the command line: the choice of gzip backend by worker count, the
// hand-over to the compressor and decompressor, and the end of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Eight interleaved pairs of 12 bp reads.
std::string interleaved_fastq() {
    std::string text;
    const char* bases[] = {"ACGTACGTTGCA", "TTGCAACGGTCA", "GGGTTTAAACCC", "CATGCATGCATG"};
    for (int i = 0; i < 8; ++i)
        for (int end = 1; end <= 2; ++end)
            text += "@p" + std::to_string(i) + "/" + std::to_string(end) + "\n" +
                    bases[(i + end) % 4] + "\n+\nIIIIHHHHGGGG\n";
    return text;
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Run, WorkerCountDecidesHowGzipOutputIsWritten) {
    const long processors = available_processors();
    const struct {
        std::vector<std::string> options;
        const char* compression;  // the output writer's report of the backend
        const char* suffix;
    } cases[] = {
        {{"-T", "1"}, "gzip", ".gz"},
        {{"-T", "0"}, processors >= 2 ? "pigz" : "gzip", ".gz"},  // one worker per processor
        {{"-c", "gz", "-T", "4"}, "pigz", ".gz"},
        {{"-T", "4", "-c", "pigz"}, "pigz", ".gz"},
        {{"-c", "pigz", "-T", "1"}, "pigz", ".gz"},
        {{"-c", "bz", "-T", "4"}, "bzip", ".bz2"},
        {{"-c", "zstd", "-T", "1"}, "zstd", ".zst"},
        {{"-T", "3", "-c", "zstd"}, "zstd", ".zst"},
        {{"-c", "max", "-T", "2"}, "max", ".max"},
        {{"-c", "no", "-T", "3"}, "no compression", ""},
        {{}, processors >= 3 ? "pigz" : "gzip", ".gz"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        dir.write("in.fq", interleaved_fastq());
        std::vector<std::string> args = c.options;
        for (const char* arg : {"-i", "-b", "1M", "-o", "out", "in.fq"}) args.push_back(arg);
        RunResult run = run_dorvik(args, dir.path());
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.err.find(std::string("compression: ") + c.compression + "\n"),
                  std::string::npos);
        EXPECT_TRUE(ends_with(run.err, "\nDone!\n"));
        for (const char* kind : {"r", "q", "n"})
            for (const char* end : {"1", "2"})
                EXPECT_TRUE(
                    exists(dir / (std::string("out.00_") + end + ".dorvik" + kind + c.suffix)))
                    << kind << end;
        EXPECT_FALSE(exists(dir / "__temp__"));  // created by the run, removed at its end
    }
}

TEST(Run, DecompressionIsHandedTheFileNameWhereverItStood) {
    ScratchDir dir;
    dir.write("in.fq", interleaved_fastq());
    ASSERT_EQ(run_dorvik({"-i", "-T", "1", "-b", "1M", "-o", "out", "in.fq"}, dir.path()).status,
              0);

    // The file name comes first; option parsing moves it behind the options.
    RunResult run =
        run_dorvik({"out.00_1.dorvikq.gz", "-d", "-i", "-b", "1M", "-o", "-"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ends_with(run.err, "\nDone!\n")) << run.err;
    // Sixteen interleaved records, each name ending in /1 or /2.
    size_t lines = 0;
    for (char c : run.out) lines += c == '\n';
    EXPECT_EQ(lines, 64u);
    EXPECT_NE(run.out.find("/1\n"), std::string::npos);
    EXPECT_NE(run.out.find("/2\n"), std::string::npos);
}

TEST(Run, AnInputThatCannotBeReadIsNotReportedAsSuccess) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);  // passes the existence check
    RunResult run = run_dorvik({"-T", "1", "-b", "1M", "-o", "out", "folder"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("(ERROR) "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Done!"), std::string::npos) << run.err;
}

TEST(Run, APrefixInAFolderNamedLikeAnArchiveCompressesAndDecompresses) {
    for (const auto& [word, suffix] :
         {std::pair<std::string, std::string>{"zstd", ".zst"}, {"max", ".max"}, {"no", ""}}) {
        SCOPED_TRACE(word);
        ScratchDir dir;
        dir.write("in.fq", interleaved_fastq());
        ASSERT_EQ(mkdir((dir / "a.dorvik_dir").c_str(), 0755), 0);
        for (const char* prefix : {"run", "a.dorvik_dir/run"}) {
            RunResult run = run_dorvik(
                {"-i", "-c", word, "-T", "1", "-b", "1M", "-o", prefix, "in.fq"}, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
        }
        // The coder of each file follows its kind, not the folder's name.
        for (const char* kind : {"r", "q", "n"}) {
            const std::string file = std::string("run.00_1.dorvik") + kind + suffix;
            EXPECT_EQ(read_file(dir / file), read_file(dir / ("a.dorvik_dir/" + file))) << kind;
        }
        RunResult plain =
            run_dorvik({"-d", "-i", "-o", "-", "run.00_1.dorvikq" + suffix}, dir.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out.size(), interleaved_fastq().size());
        const std::string inside = "a.dorvik_dir/run.00_1.dorvikq" + suffix;
        RunResult described = run_dorvik({"-d", "-i", "-o", "-", inside}, dir.path());
        EXPECT_EQ(described.status, 0) << described.err;
        EXPECT_EQ(described.out, plain.out);
        // Without the run description the other files are found from the name given.
        ASSERT_EQ(unlink((dir / "a.dorvik_dir/run.dorvik").c_str()), 0);
        RunResult bare = run_dorvik({"-d", "-i", "-o", "-", inside}, dir.path());
        EXPECT_EQ(bare.status, 0) << bare.err;
        EXPECT_EQ(bare.out, plain.out);
    }
}

// The bases and quality lines of a FASTQ text, sorted: the second end comes back in stored order
// and under the first end's names.
std::vector<std::string> sorted_reads(const std::string& text) {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i + 3 < lines.size(); i += 4)
        reads.push_back(lines[i + 1] + " " + lines[i + 3]);
    std::sort(reads.begin(), reads.end());
    return reads;
}

std::string fastq_of(int seed) {
    std::string text;
    const char* letters = "ACGT";
    for (int i = 0; i < 6; ++i) {
        text += "@s" + std::to_string(i) + "\n";
        for (int k = 0; k < 12; ++k) text += letters[(seed * 7 + i * 3 + k * k) % 4];
        text += "\n+\n" + std::string(12, static_cast<char>('5' + seed)) + "\n";
    }
    return text;
}

TEST(Run, PairedInputFindsTheSecondEndByTheNamesInUse) {
    const struct {
        std::vector<std::string> first_end;  // files holding first-end reads
        std::vector<std::string> other;      // further files, none of them the second end
        std::string second_end;              // the file that must be stored as the second end
        std::vector<std::string> named;      // the file names given after -r
    } cases[] = {
        // Illumina names: the last '1' would name the next chunk of the same end.
        {{"S1_L001_R1_001.fastq"},
         {"S1_L001_R1_002.fastq"},
         "S1_L001_R2_001.fastq",
         {"S1_L001_R1_001.fastq"}},
        {{"lib_R1.fq"}, {}, "lib_R2.fq", {"lib_R1.fq"}},
        {{"run.1.fq"}, {"run.1.fq.2"}, "run.2.fq", {"run.1.fq"}},
        {{"x1_1.fq"}, {"x2_1.fq"}, "x1_2.fq", {"x1_1.fq"}},
        // No pattern: the last '1' of the name.
        {{"lane1reads.fq"}, {}, "lane2reads.fq", {"lane1reads.fq"}},
        // Both named: first end, then second end, whatever the names.
        {{"forward.fq"}, {}, "reverse.fq", {"forward.fq", "reverse.fq"}},
        {{"S1_L001_R1_001.fastq"},
         {"S1_L001_R2_001.fastq"},
         "other.fastq",
         {"S1_L001_R1_001.fastq", "other.fastq"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second_end);
        ScratchDir dir;
        dir.write(c.first_end[0], fastq_of(0));
        for (const std::string& name : c.other) dir.write(name, fastq_of(1));
        dir.write(c.second_end, fastq_of(2));
        std::vector<std::string> args = {"-T", "1", "-c", "no", "-r", "-o", "x"};
        args.insert(args.end(), c.named.begin(), c.named.end());
        RunResult run = run_dorvik(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        RunResult back = run_dorvik({"-d", "-r", "-o", "back", "x.00_1.dorvikr"}, dir.path());
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(sorted_reads(read_file(dir / "back_1.fastq")), sorted_reads(fastq_of(0)));
        EXPECT_EQ(sorted_reads(read_file(dir / "back_2.fastq")), sorted_reads(fastq_of(2)));
    }
}

}  // namespace

// A set size below a mebibyte counts as one: -B 0M writes a few sets, not one per read.
TEST(Run, ATemporarySetHoldsAtLeastAMebibyte) {
    ScratchDir dir;
    std::string text;
    for (int seed = 0; seed < 20; ++seed) text += fastq_of(seed);
    dir.write("in.fq", text);
    for (const char* size : {"0M", "1M"}) {
        RunResult run =
            run_dorvik({"-T", "2", "-B", size, "-c", "no", "-o", "x", "in.fq"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.describe();
        EXPECT_NE(run.err.find("bucket storage size: 1024K"), std::string::npos) << run.err;
        size_t sets = 0;
        for (size_t at = 0; (at = run.err.find("Created temp file", at)) != std::string::npos; ++at)
            ++sets;
        EXPECT_GE(sets, 1u);
        EXPECT_LE(sets, 1 + text.size() / (1 << 20)) << run.err;
        RunResult back = run_dorvik({"-d", "-o", "back", "x.dorvik"}, dir.path());
        ASSERT_EQ(back.status, 0) << back.describe();
        EXPECT_EQ(sorted_reads(read_file(dir / "back_1.fastq")), sorted_reads(text));
    }
}
