// The run description's text: what a reader accepts and refuses, and reading a run file's name.
#include "run/run_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A paired run of two parts, with a library name and input names that need escaping.
RunDescription two_part_run() {
    RunDescription d;
    d.id = "0123456789abcdef0123456789abcdef";
    d.mode = "zstd";
    d.layout = "paired";
    d.ends = 2;
    d.names_kept = false;
    d.library = "lib 50% done";
    d.quality_offset = 64;
    d.reads = 5;
    d.read_length[0] = 100;
    d.read_length[1] = 90;
    d.part_reads = 3;
    d.original_bytes = 1000;
    d.stored_bytes = 100;
    d.inputs = {{"in\n_1.fq", 500}, {"in _2.fq", 500}};
    for (int64_t reads : {3, 2}) {
        std::vector<RunPartEnd> part(2);
        for (int e = 0; e < 2; ++e) {
            part[e].reads = reads;
            part[e].read_length = e == 0 ? 100 : 90;
            for (char kind : {'r', 'q', 'n'})
                part[e].files.push_back({kind, std::string("x.") + kind, 10, 0x1234abcdULL});
        }
        d.parts.push_back(part);
    }
    return d;
}

std::string parse_problem(const std::string& text) {
    RunDescription d;
    std::string problem;
    return parse_run_description(text, &d, &problem) ? "" : problem;
}

// The text without its check line, for edits that are signed again.
std::string body_of(const std::string& text) {
    return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(RunDescriptionText, WhatIsWrittenReadsBackTheSame) {
    const RunDescription written = two_part_run();
    const std::string text = format_run_description(written);
    EXPECT_NE(text.find("\nnames library lib 50%25 done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ninput 500 in%0A_1.fq\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nfile 1 2 n 10 000000001234abcd x.n\n"), std::string::npos) << text;
    RunDescription read;
    std::string problem;
    ASSERT_TRUE(parse_run_description(text, &read, &problem)) << problem;
    EXPECT_EQ(format_run_description(read), text);
    EXPECT_EQ(read.library, "lib 50% done");
    EXPECT_EQ(read.inputs[0].name, "in\n_1.fq");
    ASSERT_EQ(read.parts.size(), 2u);
    EXPECT_EQ(read.parts[1][1].files[2].hash, 0x1234abcdULL);
    EXPECT_EQ(read.text_bytes, -1);
    EXPECT_EQ(text.compare(0, 13, "dorvik-run 1\n"), 0);
}

// Compressed input: version 2, with the size of the uncompressed text after the bytes read.
TEST(RunDescriptionText, CompressedInputRecordsItsTextSize) {
    RunDescription written = two_part_run();
    written.version = 2;
    written.text_bytes = 4321;
    const std::string text = format_run_description(written);
    EXPECT_EQ(text.compare(0, 13, "dorvik-run 2\n"), 0);
    EXPECT_NE(text.find("\noriginal-bytes 1000\ntext-bytes 4321\nstored-bytes 100\n"),
              std::string::npos)
        << text;
    RunDescription read;
    std::string problem;
    ASSERT_TRUE(parse_run_description(text, &read, &problem)) << problem;
    EXPECT_EQ(read.version, 2);
    EXPECT_EQ(read.text_bytes, 4321);
    EXPECT_EQ(read.original_bytes, 1000);
    EXPECT_EQ(format_run_description(read), text);
}

// Texts that are signed correctly but say something impossible or unknown, and texts whose
// check line does not fit.
TEST(RunDescriptionText, ImpossibleOrDamagedTextIsRefused) {
    const std::string text = format_run_description(two_part_run());
    const std::string body = body_of(text);
    const struct {
        const char* what;
        std::string text;
        std::string problem;
    } cases[] = {
        {"a flipped bit", replaced(text, "reads 5", "reads 4"),
         "it is damaged (its checksum does not match its contents)"},
        {"no check line", body, "it is damaged (its last line is not a check line)"},
        {"not one", "hello\n", "it is not a dorvik run description"},
        {"newer layout", with_check_line(replaced(body, "dorvik-run 1", "dorvik-run 3")),
         "its layout version 3 is newer than this program reads (2)"},
        {"a text size in version 1",
         with_check_line(replaced(body, "stored-bytes", "text-bytes 5000\nstored-bytes")),
         "line 15: unknown line 'text-bytes'"},
        {"version 2 without its text size",
         with_check_line(replaced(body, "dorvik-run 1", "dorvik-run 2")),
         "a required line is missing"},
        {"parts that do not add up", with_check_line(replaced(body, "reads 5\n", "reads 6\n")),
         "its parts do not add up to its read count"},
        {"ends and layout", with_check_line(replaced(body, "layout paired", "layout single")),
         "its layout and ends disagree"},
        {"ends of a part differ", with_check_line(replaced(body, "part 1 2 2 90", "part 1 2 1 90")),
         "the ends of a part differ in reads"},
        {"a missing file",
         with_check_line(replaced(body, "file 1 2 n 10 000000001234abcd x.n\n", "")),
         "a part lacks a file"},
        {"kinds out of order", with_check_line(replaced(body, "file 0 1 r 10", "file 0 1 q 10")),
         "line 20: file kinds out of order"},
        {"a file in a directory", with_check_line(replaced(body, " x.r\n", " ../x.r\n")),
         "line 20: bad file name"},
        {"an unknown line", with_check_line(body + "colour blue\n"),
         "line 35: unknown line 'colour'"},
        {"a line given twice", with_check_line(body + "mode gz\n"), "line 35: mode given twice"},
        {"a missing line", with_check_line(replaced(body, "exact no\n", "")),
         "a required line is missing"},
        {"a bad escape", with_check_line(replaced(body, "lib 50%25 done", "lib 50%2 done")),
         "line 7: bad names line"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_problem(c.text), c.problem) << c.what;
}

TEST(RunDescriptionText, RunFileNames) {
    const struct {
        const char* path;
        bool ok;
        const char* prefix;
        bool description;
        int part, end;
        char kind;
    } cases[] = {
        {"x.00_1.dorvikr", true, "x", false, 0, 1, 'r'},
        {"dir/run.12_2.dorvikq.gz", true, "dir/run", false, 12, 2, 'q'},
        {"a.dorvik.103_1.dorvikn.bz2", true, "a.dorvik", false, 103, 1, 'n'},
        {"x.00_1.dorvikx.zst", true, "x", false, 0, 1, 'x'},
        {"d.dorvik/run.dorvik", true, "d.dorvik/run", true, -1, -1, 0},
        {"x.0_1.dorvikr", false, "", false, 0, 0, 0},
        {"x.00_3.dorvikr", false, "", false, 0, 0, 0},
        {"x.00_1.dorvikr.txt", false, "", false, 0, 0, 0},
        {"x.00_1.dorvikz", false, "", false, 0, 0, 0},
        {"dir/.dorvik", false, "", false, 0, 0, 0},
        {"reads.fq", false, "", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RunFileName name;
        ASSERT_EQ(parse_run_file_name(c.path, &name), c.ok) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(name.prefix, c.prefix) << c.path;
        EXPECT_EQ(name.is_description, c.description) << c.path;
        if (c.description) continue;
        EXPECT_EQ(name.part, c.part) << c.path;
        EXPECT_EQ(name.end, c.end) << c.path;
        EXPECT_EQ(name.kind, c.kind) << c.path;
    }
}
