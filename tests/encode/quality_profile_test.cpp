// Quality offset, read length and quality table: built from histograms, and scanned from files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "encode/encode.h"
#include "encode/encode_internal.h"
#include "stream/stream.h"
#include "support.h"

namespace {

// Restores the run-wide settings a test changes.
class SettingsGuard {
  public:
    SettingsGuard() : saved_(settings) {}
    ~SettingsGuard() { settings = saved_; }

  private:
    Settings saved_;
};

struct Remap {
    int first, last, value;  // codes first..last map to value
};

struct LossyCase {
    const char* label;
    std::vector<std::pair<int, int>> counts;  // (code, count); all others 0
    int percentage;
    int offset;
    std::vector<Remap> remaps;  // every code not listed maps to itself
};

// Expected tables worked out by hand and cross-checked with a separate short script that
// follows the construction step by step (collapse, ranking, local maximum, growth).
const LossyCase LOSSY_CASES[] = {
    {"lossless keeps Phred 0-5", {{40, 5}, {73, 100}}, 0, 33, {}},
    // At 1% every group is just its representative; only the collapse of Phred 0-5 shows.
    {"one percent", {{40, 5}, {73, 100}}, 1, 33, {{34, 38, 33}}},
    // 73 first (larger count): left takes 72 (average 1.13 e), 71 would give 1.28 e > 1.2 e;
    // right takes 74 and 75, 76 would drop the average below 0.8 e. Then 40: left stops at
    // the collapsed 38, right takes 41 and 42.
    {"twenty percent, offset 33",
     {{40, 5}, {73, 100}},
     20,
     33,
     {{34, 38, 33}, {39, 42, 40}, {72, 75, 73}}},
    // At 100% the right growth never stops on the average: 73 grows past 127 and loses its
    // right side, 40 grows up to the code below 73's group.
    {"hundred percent, offset 33",
     {{40, 5}, {73, 100}},
     100,
     33,
     {{34, 38, 33}, {39, 67, 40}, {68, 73, 73}}},
    {"one percent, offset 64", {{70, 50}, {80, 200}, {104, 10}}, 1, 64, {{65, 69, 64}}},
    {"twenty percent, offset 64",
     {{70, 50}, {80, 200}, {104, 10}},
     20,
     64,
     {{65, 69, 64}, {79, 82, 80}, {71, 72, 70}, {103, 106, 104}}},
    {"hundred percent, offset 64",
     {{70, 50}, {80, 200}, {104, 10}},
     100,
     64,
     {{65, 69, 64}, {75, 80, 80}, {71, 74, 70}, {99, 104, 104}}},
    // Equal counts: 50 goes first and takes 51 and 52; 53 then stops at the marked 52. In the
    // other order 52 would have joined 53.
    {"tie ranks the smaller code first",
     {{50, 10}, {53, 10}},
     20,
     33,
     {{34, 38, 33}, {49, 52, 50}, {53, 55, 53}}},
    // 39 has a more frequent neighbour (38, already collapsed), so it is no representative and
    // 40, 41 stay themselves.
    {"next to a more frequent collapsed code",
     {{38, 50}, {39, 10}, {73, 5}},
     20,
     33,
     {{34, 38, 33}, {72, 75, 73}}},
    // 83 sits next to 82, which 80's group has taken; 82's raw count (60) still beats 83's.
    {"next to a more frequent grouped code",
     {{80, 100}, {82, 60}, {83, 50}},
     20,
     64,
     {{65, 69, 64}, {79, 82, 80}}},
    // 127 has no right side; 126 joins it from the left.
    {"representative at the top code",
     {{127, 3}, {70, 1}},
     20,
     64,
     {{65, 69, 64}, {71, 72, 70}, {126, 127, 127}}},
    {"no records", {}, 20, 64, {{65, 69, 64}}},
};

TEST(QualityProfile, LossyTableCases) {
    for (const LossyCase& lossy : LOSSY_CASES) {
        SCOPED_TRACE(lossy.label);
        int32_t histogram[128] = {};
        for (const auto& count : lossy.counts) histogram[count.first] = count.second;
        QualityProfile profile;
        quality_profile_from_histogram(histogram, lossy.percentage, &profile);
        EXPECT_EQ(profile.offset, lossy.offset);
        int expected[128];
        for (int i = 0; i < 128; i++) expected[i] = i;
        for (const Remap& remap : lossy.remaps) {
            for (int code = remap.first; code <= remap.last; code++) expected[code] = remap.value;
        }
        for (int code = 0; code < 128; code++)
            EXPECT_EQ(profile.table[code], expected[code]) << code;
    }
}

TEST(QualityProfile, PhredError) {
    EXPECT_DOUBLE_EQ(phred_error(33, 33), 1.0);
    EXPECT_DOUBLE_EQ(phred_error(63, 33), 0.001);
    EXPECT_DOUBLE_EQ(phred_error(74, 64), 0.1);
    // Phred 6 lies just below the 30% collapse bound, Phred 5 above it.
    EXPECT_NEAR(phred_error(39, 33), 0.2512, 1e-4);
    EXPECT_NEAR(phred_error(38, 33), 0.3162, 1e-4);
}

std::string record(const std::string& name, const std::string& quality, const char* eol = "\n") {
    std::string bases(quality.size(), 'A');
    return "@" + name + eol + bases + eol + "+" + eol + quality + eol;
}

class QualityScan : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.buffer_size = 1 << 16;
        std::snprintf(settings.temp_dir, TEXT_SIZE, "%s", dir_.path().c_str());
        stream_init(&stream_, MODE_GZIP);
        stream_init(&partner_, MODE_GZIP);
    }
    void TearDown() override {
        stream_free(&stream_);
        stream_free(&partner_);
    }

    // Everything the stream still gives.
    static std::string rest_of(Stream* stream) {
        std::string text;
        char piece[4096];
        for (int64_t got; (got = stream_read(stream, piece, sizeof piece)) > 0;)
            text.append(piece, static_cast<size_t>(got));
        return text;
    }

    // Scans the file in the given mode; returns the profile and sets length.
    QualityProfile scan(const std::string& path, int mode, int32_t* length) {
        QualityProfile profile;
        stream_open(&stream_, path.c_str(), 0);
        EXPECT_TRUE(stream_is_open(&stream_));
        quality_scan(&profile, &stream_, mode, length);
        stream_close(&stream_);
        return profile;
    }

    // Runs quality_preprocess and returns what it wrote to standard error. The scan must leave
    // the input (and a partner) open at the first byte, every byte of the file still to come.
    std::string preprocess(const std::string& path, const std::string& partner = "") {
        ::testing::internal::CaptureStderr();
        quality_preprocess(&stream_, &partner_, path.c_str(), profiles_);
        std::string report = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(stream_is_open(&stream_));
        EXPECT_EQ(rest_of(&stream_), read_file(path));
        stream_close(&stream_);
        EXPECT_EQ(stream_is_open(&partner_), !partner.empty());
        if (!partner.empty()) {
            EXPECT_EQ(rest_of(&partner_), read_file(partner));
        }
        stream_close(&partner_);
        return report;
    }

    SettingsGuard guard_;
    ScratchDir dir_;
    Stream stream_;
    Stream partner_;
    QualityProfile profiles_[2];
};

TEST_F(QualityScan, OffsetRuleAndReadLength) {
    // Only codes from '@' up: offset 64. One '?' in the second record switches to 33, but only
    // when the scan reaches it. The read length is the first record's, which the main pass then
    // holds every other read to.
    std::string path = dir_.write("a.fq", record("r1", "@@hhhh") + record("r2", "h?h"));
    int32_t length = 0;
    EXPECT_EQ(scan(path, SCAN_PLAIN, &length).offset, 33);
    EXPECT_EQ(length, 6);

    settings.sample_size = 1;
    EXPECT_EQ(scan(path, SCAN_PLAIN, &length).offset, 64);
    EXPECT_EQ(length, 6);

    // No records examined: offset 64, identity table, read length untouched.
    settings.sample_size = 0;
    length = 17;
    QualityProfile none = scan(path, SCAN_PLAIN, &length);
    EXPECT_EQ(none.offset, 64);
    EXPECT_EQ(length, 17);
    for (int code = 0; code < 128; code++) EXPECT_EQ(none.table[code], code);
}

TEST_F(QualityScan, BlankLinesBetweenRecordsDoNotShiftTheScan) {
    // The main pass skips blank lines where a record would start; the scan must read the same
    // quality lines, or a name line would be taken for qualities (length 2, offset 33 from '1').
    std::string path = dir_.write(
        "blank.fq", "\n" + record("r1", "hhhh") + "\n\r\n" + record("r2", "hhhh", "\r\n") + "\n");
    int32_t length = 0;
    EXPECT_EQ(scan(path, SCAN_PLAIN, &length).offset, 64);
    EXPECT_EQ(length, 4);

    // A record without its '+' line stops the scan before it.
    path = dir_.write("noplus.fq", record("r1", "hhhh") + "@r2\nAAAA\nIIII\n@r3\nA\n+\n!\n");
    EXPECT_EQ(scan(path, SCAN_PLAIN, &length).offset, 64);
}

TEST_F(QualityScan, EmptyFileAndCutRecord) {
    int32_t length = 0;
    EXPECT_EQ(scan(dir_.write("empty.fq", ""), SCAN_PLAIN, &length).offset, 64);
    EXPECT_EQ(length, 0);

    // The second record ends before its quality line: the scan stops there.
    std::string cut = dir_.write("cut.fq", record("r1", "hhhhh") + "@r2\nAAA\n+\n");
    EXPECT_EQ(scan(cut, SCAN_PLAIN, &length).offset, 64);
    EXPECT_EQ(length, 5);
}

TEST_F(QualityScan, CarriageReturnsAndHighBytesStayOutOfTheProfile) {
    // A '\r' (code 13) in the histogram would become a representative and pull code 12 into
    // its group; a byte of 200 has no histogram entry at all.
    settings.lossy_percentage = 20;
    std::string path =
        dir_.write("crlf.fq", record("r1", "hhhh", "\r\n") + record("r2", "h\xC8hhhhh", "\r\n"));
    int32_t length = 0;
    QualityProfile profile = scan(path, SCAN_PLAIN, &length);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(profile.offset, 64);
    EXPECT_EQ(profile.table[12], 12);
    EXPECT_EQ(profile.table[13], 13);
    EXPECT_EQ(profile.table['h'], 'h');
    EXPECT_EQ(profile.table['g'], 'h');
}

TEST_F(QualityScan, SingleEndReport) {
    std::string path = dir_.write("single.fq", record("r1", "IIIIIIII") + record("r2", "#IIIIIII"));
    EXPECT_EQ(preprocess(path),
              "\tPaired end #1, quality offset: 33\n\t               read length: 8\n");
    EXPECT_EQ(profiles_[0].read_length, 8);
    EXPECT_EQ(profiles_[1].read_length, 0);
}

TEST_F(QualityScan, InterleavedEndsAreScannedApart) {
    // Three pairs, fewer than the sample size: end 1 has length 6 and codes from 'h', end 2
    // length 4 with a '#' in its third record.
    settings.paired = true;
    settings.interleaved = true;
    std::string text;
    for (int pair = 1; pair <= 3; pair++) {
        text += record("p" + std::to_string(pair) + "/1", "hhhhhh");
        text += record("p" + std::to_string(pair) + "/2", pair == 3 ? "hh#h" : "hhhh");
    }
    std::string path = dir_.write("inter.fq", text);
    EXPECT_EQ(preprocess(path),
              "\tPaired end #1, quality offset: 64\n\t               read length: 6\n"
              "\tPaired end #2, quality offset: 33\n\t               read length: 4\n");
    EXPECT_EQ(profiles_[0].offset, 64);
    EXPECT_EQ(profiles_[1].offset, 33);
    EXPECT_EQ(profiles_[0].read_length, 6);
    EXPECT_EQ(profiles_[1].read_length, 4);

    // With a sample of two pairs both passes stop before the third pair.
    settings.sample_size = 2;
    preprocess(path);
    EXPECT_EQ(profiles_[1].offset, 64);
}

TEST_F(QualityScan, PairedFilesReportTheirOwnLengths) {
    settings.paired = true;
    std::string first = dir_.write("x_1.fq", record("r/1", std::string(99, 'I') + "5"));
    dir_.write("x_2.fq", record("r/2", std::string(90, 'h')));
    EXPECT_EQ(preprocess(first, dir_.path() + "/x_2.fq"),
              "\tPaired end #1, quality offset: 33\n\t               read length: 100\n"
              "\tPaired end #2, quality offset: 64\n\t               read length: 90\n");
}

TEST_F(QualityScan, ScanLongerThanTheBufferIsReadAgainWhole) {
    // The scan reads many buffers: the ones that left memory are kept in an unlinked file of
    // the temporary directory and given back first. A sample that stops inside the file, one
    // that reaches its end, and interleaved ends read in the one reading.
    settings.buffer_size = 4096;
    std::string text;
    for (int r = 0; r < 3000; r++) text += record("r" + std::to_string(r), r == 2999 ? "I#" : "II");
    std::string path = dir_.write("long.fq", text);
    for (int32_t sample : {1000, 100000}) {
        settings.sample_size = sample;
        preprocess(path);
        EXPECT_EQ(profiles_[0].offset, sample > 3000 ? 33 : 64) << sample;
    }
    settings.paired = settings.interleaved = true;
    preprocess(path);
    EXPECT_EQ(profiles_[0].offset, 64);
    EXPECT_EQ(profiles_[1].offset, 33);
    // Nothing but the input is left in the temporary directory.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename(), "long.fq");
        entries++;
    }
    EXPECT_EQ(entries, 1u);
}

using QualityScanDeathTest = QualityScan;

TEST_F(QualityScanDeathTest, UnopenableFilesAreFatal) {
    std::string missing = dir_.path() + "/missing_1.fq";
    EXPECT_EXIT(
        quality_preprocess(&stream_, &partner_, missing.c_str(), profiles_),
        ::testing::ExitedWithCode(1),
        ::testing::Eq("(ERROR) Cannot open file " + missing + ": No such file or directory\n"));

    settings.paired = true;
    std::string first = dir_.write("y_1.fq", record("r", "IIII"));
    std::string partner = dir_.path() + "/y_2.fq";
    EXPECT_EXIT(
        quality_preprocess(&stream_, &partner_, first.c_str(), profiles_),
        ::testing::ExitedWithCode(1),
        ::testing::Eq("(ERROR) Cannot open file " + partner + ": No such file or directory\n"));
}

}  // namespace
