// Archives move like files: a run renamed to a new prefix (and moved to another folder) still
// decodes and tests, and -d without -o gives each input back under its own name, never over an
// existing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

std::string reads(unsigned seed, int count, int end) {
    std::mt19937 random(seed);
    std::string text;
    for (int r = 0; r < count; ++r) {
        std::string bases, quality;
        for (int i = 0; i < 50; ++i) {
            bases += "ACGT"[random() % 4];
            quality += static_cast<char>('#' + random() % 38);
        }
        text += "@read" + std::to_string(r) + " " + std::to_string(end) + ":N:0:1\n" + bases +
                "\n+\n" + quality + "\n";
    }
    return text;
}

// The file of `folder` whose name begins with `start` (the compression's ending follows).
std::string file_of(const std::string& folder, const std::string& start) {
    for (const std::string& name : entries(folder))
        if (name.rfind(start, 0) == 0) return name;
    return start + " (missing)";
}

TEST(Moving, ARunRenamedToAnotherPrefixDecodesAndTestsAsBefore) {
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "gz"}, {"-c", "max"}, {"-x", "-c", "no"}, {"-x", "-c", "zstd"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.back() + (mode[0] == "-x" ? " exact" : ""));
        ScratchDir dir;
        dir.write("in_1.fq", reads(1, 300, 1));
        dir.write("in_2.fq", reads(2, 300, 2));
        std::vector<std::string> args = {"-T", "2", "-r", "-S", "100", "-o", "A", "in_1.fq"};
        args.insert(args.begin(), mode.begin(), mode.end());
        ASSERT_TRUE(run_dorvik(args, dir.path()).ended_with_done());
        RunResult before = run_dorvik({"-d", "-o", "before", "A.dorvik"}, dir.path());
        ASSERT_TRUE(before.ended_with_done()) << before.describe();

        // mv A.* moved/C.*, the description with them.
        std::filesystem::create_directory(dir / "moved");
        for (const std::string& name : entries(dir.path()))
            if (name.rfind("A.", 0) == 0)
                std::filesystem::rename(dir / name, dir / ("moved/C" + name.substr(1)));
        RunResult test = run_dorvik(
            {"--test", "moved/C.dorvik", "moved/" + file_of(dir / "moved", "C.01_2.dorvikq")},
            dir.path());
        EXPECT_EQ(test.status, 0) << test.describe();
        EXPECT_EQ(test.out, "moved/C.dorvik: OK\n");
        RunResult after = run_dorvik({"-d", "-o", "after", "moved/C.dorvik"}, dir.path());
        ASSERT_TRUE(after.ended_with_done()) << after.describe();
        for (const char* end : {"_1.fastq", "_2.fastq"})
            EXPECT_EQ(read_file(dir / ("after" + std::string(end))),
                      read_file(dir / ("before" + std::string(end))));
        // One part, named by a data file; -l names the files as they are now.
        RunResult part = run_dorvik(
            {"-d", "-o", "part", "moved/" + file_of(dir / "moved", "C.02_1.dorvikr")}, dir.path());
        EXPECT_TRUE(part.ended_with_done()) << part.describe();
        RunResult list = run_dorvik({"-l", "--json", "moved/C.dorvik"}, dir.path());
        EXPECT_NE(list.out.find("\"name\":\"C.00_1.dorvikr"), std::string::npos) << list.out;
        EXPECT_EQ(list.out.find("\"name\":\"A."), std::string::npos) << list.out;

        // The files still answer to their checksums: one of another run in a renamed slot is
        // refused.
        std::filesystem::copy_file(dir / ("moved/" + file_of(dir / "moved", "C.00_1.dorvikq")),
                                   dir / ("moved/" + file_of(dir / "moved", "C.01_1.dorvikq")),
                                   std::filesystem::copy_options::overwrite_existing);
        RunResult mixed = run_dorvik({"--test", "moved/C.dorvik"}, dir.path());
        EXPECT_EQ(mixed.status, 1);
        EXPECT_NE(mixed.out.find("C.01_1.dorvikq"), std::string::npos) << mixed.out;
    }
}

TEST(Moving, ADescriptionRenamedAloneStillFindsItsFiles) {
    ScratchDir dir;
    dir.write("in.fq", reads(3, 200, 1));
    ASSERT_TRUE(run_dorvik({"-T", "1", "-o", "A", "in.fq"}, dir.path()).ended_with_done());
    std::filesystem::rename(dir / "A.dorvik", dir / "B.dorvik");
    RunResult test = run_dorvik({"--test", "B.dorvik"}, dir.path());
    EXPECT_EQ(test.out, "B.dorvik: OK\n") << test.describe();
}

TEST(Moving, DecompressionWithoutOutputRestoresEachInputUnderItsOwnName) {
    ScratchDir dir;
    const std::string first = reads(4, 250, 1);
    const std::string second = reads(5, 250, 2);
    dir.write("S1_R1_001.fastq.gz", gzip_bytes(first));
    dir.write("S1_R2_001.fastq.gz", gzip_bytes(second));
    std::filesystem::create_directory(dir / "store");
    ASSERT_TRUE(run_dorvik({"-x", "-c", "max", "-r", "-S", "100", "-o", "store/run",
                            "S1_R1_001.fastq.gz", "S1_R2_001.fastq.gz"},
                           dir.path())
                    .ended_with_done());
    std::filesystem::create_directory(dir / "back");
    // Any file of the run gives the whole run; compressed inputs come back as their text.
    RunResult back = run_dorvik({"-d", "../store/run.01_2.dorvikn.max"}, dir / "back");
    ASSERT_TRUE(back.ended_with_done()) << back.describe();
    EXPECT_EQ(entries(dir / "back"), (std::set<std::string>{"S1_R1_001.fastq", "S1_R2_001.fastq"}));
    EXPECT_EQ(read_file(dir / "back/S1_R1_001.fastq"), first);
    EXPECT_EQ(read_file(dir / "back/S1_R2_001.fastq"), second);

    // An existing file is never replaced, and nothing else is written.
    std::filesystem::remove(dir / "back/S1_R1_001.fastq");
    write_file(dir / "back/S1_R2_001.fastq", std::string("mine\n"));
    RunResult again = run_dorvik({"-d", "../store/run.dorvik"}, dir / "back");
    EXPECT_TRUE(again.refused()) << again.describe();
    EXPECT_NE(again.err.find("S1_R2_001.fastq exists"), std::string::npos) << again.err;
    EXPECT_EQ(entries(dir / "back"), std::set<std::string>{"S1_R2_001.fastq"});
    EXPECT_EQ(read_file(dir / "back/S1_R2_001.fastq"), "mine\n");

    // -z writes gzip, named so; -o keeps naming after the prefix.
    std::filesystem::remove(dir / "back/S1_R2_001.fastq");
    RunResult zipped = run_dorvik({"-d", "-z", "../store/run.dorvik"}, dir / "back");
    ASSERT_TRUE(zipped.ended_with_done()) << zipped.describe();
    EXPECT_EQ(entries(dir / "back"),
              (std::set<std::string>{"S1_R1_001.fastq.gz", "S1_R2_001.fastq.gz"}));
    RunResult prefixed = run_dorvik({"-d", "-o", "p", "../store/run.dorvik"}, dir / "back");
    ASSERT_TRUE(prefixed.ended_with_done()) << prefixed.describe();
    EXPECT_EQ(read_file(dir / "back/p_1.fastq"), first);
}

TEST(Moving, InputsWithoutANameToRestoreUnderAskForAnOutput) {
    ScratchDir dir;
    dir.write("a.fq", reads(6, 50, 1));
    dir.write("b.fq", reads(7, 50, 1));
    dir.write("x_1.fq", reads(8, 50, 1));
    dir.write("x_2.fq", reads(9, 50, 2));
    ASSERT_TRUE(run_dorvik({"-T", "1", "-c", "no", "-o", "two", "a.fq", "b.fq"}, dir.path())
                    .ended_with_done());
    ASSERT_TRUE(run_dorvik({"-T", "1", "-c", "no", "-r", "-o", "pair", "x_1.fq"}, dir.path())
                    .ended_with_done());
    ASSERT_TRUE(
        run_dorvik({"-T", "1", "-c", "no", "-o", "alone", "a.fq"}, dir.path()).ended_with_done());
    // Standard input (here empty) has no name.
    ASSERT_TRUE(run_dorvik({"-T", "1", "-o", "piped", "-"}, dir.path()).ended_with_done());
    std::filesystem::remove(dir / "alone.dorvik");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"-d", "two.dorvik"}, "made from 2 input files, which come back as 1"},
        {{"-d", "-i", "pair.dorvik"}, "to write it interleaved (-i), give -o PREFIX"},
        {{"-d", "-S", "10", "pair.dorvik"}, "give -o PREFIX with it"},
        {{"-d", "alone.00_1.dorvikr"}, "no run description beside it"},
        {{"-d", "piped.dorvik"}, "read from standard input"},
    };
    std::filesystem::create_directory(dir / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = c.args;
        args.back() = "../" + args.back();
        RunResult run = run_dorvik(args, dir / "out");
        EXPECT_TRUE(run.refused()) << run.describe();
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(entries(dir / "out").empty());
    }
}

}  // namespace
