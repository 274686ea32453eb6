// Decompression into pipelines and devices, gzip FASTQ output, archives that are not archives,
// and the figures of a run on gzip input, through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// With a one-letter name the bases start at offset 3 and the qualities at offset 14 (3 + 8 bases +
// the 3 characters around '+'). The substr calls below rely on this, so a longer name or another
// read length in FIRST or SECOND would break them.
std::string record(const std::string& name, const std::string& bases, const std::string& quals) {
    return "@" + name + "\n" + bases + "\n+\n" + quals + "\n";
}

// Three pairs of 8 bp reads; the names of the second end equal the first end's.
const std::vector<std::string> FIRST = {
    record("a", "ACGTACGT", "IIIIHHHH"),
    record("b", "TTGCAACG", "HHHHGGGG"),
    record("c", "GGGTTTAA", "II##GG55"),
};
const std::vector<std::string> SECOND = {
    record("a", "CCCCGGGG", "FFFFIIII"),
    record("b", "ATATATAT", "GGGGHHHH"),
    record("c", "CATGCATG", "IIIIIIII"),
};

std::string joined(const std::vector<std::string>& records) {
    std::string text;
    for (const std::string& r : records) text += r;
    return text;
}

// Decoding ends with the first gzip member, so a comparison with the whole text holds only if that
// member carries all of it. Empty, cut or foreign input makes inflate return something other than
// Z_OK and yields the marker text, which equals no expected FASTQ.
std::string gunzip(const std::string& data) {
    z_stream z{};
    // Adding 32 to the window bits makes zlib detect a gzip or zlib header by itself.
    inflateInit2(&z, 15 + 32);
    std::string out;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        // The unused rest of the chunk is subtracted, and the append comes before the loop test so
        // that the bytes delivered together with Z_STREAM_END are kept.
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? out : "(not gzip data)";
}

std::string gzip(const std::string& data) {
    // deflate is called just once with Z_FINISH, so the buffer must hold the whole result.
    // compressBound reckons with the smaller zlib wrapper; the 64 extra bytes leave room for the
    // gzip header and trailer.
    std::vector<Bytef> out(compressBound(static_cast<uLong>(data.size())) + 64);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    std::string result(reinterpret_cast<char*>(out.data()), z.total_out);
    deflateEnd(&z);
    return result;
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Archives of the pairs: "pair" with -r from two files, "mixed" with -i from one interleaved
// file, "single" from the first ends alone.
class Pipeline : public ::testing::Test {
  protected:
    // Runs before each test, so each one gets its own inputs and freshly made archives. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        dir.write("in_1.fq", joined(FIRST));
        dir.write("in_2.fq", joined(SECOND));
        std::string interleaved;
        for (size_t i = 0; i < FIRST.size(); ++i) {
            // The same reads are written again under the names a/1, a/2, b/1 and so on, taking
            // bases and qualities out of the finished records by offset.
            interleaved += record(std::string(1, 'a' + i) + "/1", FIRST[i].substr(3, 8),
                                  FIRST[i].substr(14, 8));
            interleaved += record(std::string(1, 'a' + i) + "/2", SECOND[i].substr(3, 8),
                                  SECOND[i].substr(14, 8));
        }
        dir.write("mixed.fq", interleaved);
        for (const auto& args :
             std::vector<std::vector<std::string>>{{"-r", "-o", "pair", "in_1.fq"},
                                                   {"-i", "-o", "mixed", "mixed.fq"},
                                                   {"-o", "single", "in_1.fq"}}) {
            // No -c is given, and the archives come out with names ending in .gz, which the tests
            // below open.
            std::vector<std::string> all = {"-T", "1", "-b", "1M", "-t", "tmp"};
            all.insert(all.end(), args.begin(), args.end());
            RunResult run = run_dorvik(all, dir.path());
            ASSERT_EQ(run.status, 0) << run.err;
        }
    }
    ScratchDir dir;
};

// Records of the two files of a pair, alternating: what an aligner reads from one stream.
std::string alternating() {
    std::string text;
    for (size_t i = 0; i < FIRST.size(); ++i) text += FIRST[i] + SECOND[i];
    return text;
}

TEST_F(Pipeline, StandardOutputTakesEveryKindOfArchive) {
    // Rebuilds the text of mixed.fq, since an interleaved archive must give back its input, names
    // with /1 and /2 included.
    std::string mixed;
    for (size_t i = 0; i < FIRST.size(); ++i) {
        mixed +=
            record(std::string(1, 'a' + i) + "/1", FIRST[i].substr(3, 8), FIRST[i].substr(14, 8));
        mixed +=
            record(std::string(1, 'a' + i) + "/2", SECOND[i].substr(3, 8), SECOND[i].substr(14, 8));
    }
    // The archive is named through its dorvikr, dorvikq or dorvikn file in different rows, and any
    // of them must do. The paired gzip row is repeated with one and three threads, as the decoded
    // text may not depend on their number.
    const struct {
        std::vector<std::string> args;
        std::string out;
        bool gzip;
    } cases[] = {
        {{"-d", "-o", "-", "single.00_1.dorvikr.gz"}, joined(FIRST), false},
        {{"-d", "-r", "-o", "-", "pair.00_1.dorvikq.gz"}, alternating(), false},
        {{"-d", "-i", "-o", "-", "mixed.00_1.dorvikn.gz"}, mixed, false},
        {{"-d", "-r", "-z", "-T", "1", "-o", "-", "pair.00_1.dorvikr.gz"}, alternating(), true},
        {{"-d", "-r", "-z", "-T", "3", "-o", "-", "pair.00_1.dorvikr.gz"}, alternating(), true},
        {{"-d", "-z", "-T", "2", "-o", "-", "single.00_1.dorvikr.gz"}, joined(FIRST), true},
    };
    for (const auto& c : cases) {
        RunResult run = run_dorvik(c.args, dir.path());
        SCOPED_TRACE(c.args[c.args.size() - 1] + (c.gzip ? " -z" : ""));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(c.gzip ? gunzip(run.out) : run.out, c.out);
        // Reports go to standard error because standard output carries the reads. A pair counts as
        // 3 reads although 6 records are written.
        EXPECT_NE(run.err.find("Created part 0 as - with 3 reads\n"), std::string::npos) << run.err;
        // One stream must be reported once: a second Created line directly after the first would
        // mean that the ends of a pair were treated as two outputs.
        EXPECT_EQ(run.err.find("Created part 0 as - with 3 reads\nCreated"), std::string::npos);
    }
}

TEST_F(Pipeline, GzipFilesAreNamedWithTheirEnding) {
    for (const char* threads : {"1", "4"}) {
        RunResult run = run_dorvik(
            {"-d", "-r", "-z", "-T", threads, "-o", "back", "pair.00_1.dorvikr.gz"}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Created part 0 as back_1.fastq.gz with 3 reads\n"
                               "Created part 0 as back_2.fastq.gz with 3 reads\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(gunzip(read_file(dir / "back_1.fastq.gz")), joined(FIRST));
        EXPECT_EQ(gunzip(read_file(dir / "back_2.fastq.gz")), joined(SECOND));
        // The plain name must not appear beside the compressed one.
        EXPECT_FALSE(exists(dir / "back_1.fastq"));
    }
    // Parts keep their numbers before the ending.
    RunResult run =
        run_dorvik({"-d", "-z", "-S", "2", "-o", "part", "single.00_1.dorvikr.gz"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // -S 2 puts two reads in a part, so three reads give part00 with a and b, and part01 with c
    // alone.
    EXPECT_EQ(gunzip(read_file(dir / "part_1.part00.fastq.gz")), FIRST[0] + FIRST[1]);
    EXPECT_EQ(gunzip(read_file(dir / "part_1.part01.fastq.gz")), FIRST[2]);
}

TEST_F(Pipeline, DevicesAreWrittenAsTheyAre) {
    for (const char* archive : {"single.00_1.dorvikr.gz", "pair.00_1.dorvikr.gz"}) {
        for (bool gzip : {false, true}) {
            std::vector<std::string> args = {"-d", "-o", "/dev/null", archive};
            // rfind with position 0 is a prefix test; the paired archive needs -r to be
            // decompressed as a pair.
            if (std::string(archive).rfind("pair", 0) == 0) args.insert(args.begin(), "-r");
            if (gzip) args.insert(args.begin(), "-z");
            RunResult run = run_dorvik(args, dir.path());
            SCOPED_TRACE(std::string(archive) + (gzip ? " -z" : ""));
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("Created part 0 as /dev/null with 3 reads\n"), std::string::npos)
                << run.err;
            // Neither the _1.fastq ending of ordinary outputs nor .gz may be added to a device
            // path.
            EXPECT_FALSE(exists("/dev/null_1.fastq"));
            EXPECT_FALSE(exists("/dev/null.gz"));
            struct stat info;
            ASSERT_EQ(stat("/dev/null", &info), 0);
            // Still a character device, so the output was written into it and not replaced by a
            // regular file.
            EXPECT_TRUE(S_ISCHR(info.st_mode));
        }
    }
    // A named pipe gets the whole stream, read by another process.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a named pipe blocks until the other end is opened too, and run_dorvik returns only
    // after the program ends. The reader therefore has to be a separate process started first.
    pid_t reader = fork();
    if (reader == 0) {
        std::string text = read_file(dir / "fifo");
        // The temporary stream is closed at the end of this statement, which writes its buffer
        // out; _exit would not do that.
        std::ofstream(dir / "from_fifo", std::ios::binary) << text;
        // _exit skips destructors, so the child does not remove the scratch directory that the
        // parent still uses.
        _exit(0);
    }
    RunResult run = run_dorvik({"-d", "-r", "-o", "fifo", "pair.00_1.dorvikr.gz"}, dir.path());
    int status = 0;
    // from_fifo is complete only once the reader has ended, so this wait must come before the file
    // is read.
    waitpid(reader, &status, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "from_fifo"), alternating());
    EXPECT_FALSE(exists(dir / "fifo_1.fastq"));
}

TEST_F(Pipeline, WhatIsNotAnArchiveIsCalledThat) {
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        // A FASTQ file given by mistake, under its own name and under an archive's name.
        {"in_1.fq",
         "(ERROR) in_1.fq: not a dorvik archive (archive files are named like "
         "NAME.00_1.dorvikr.gz)\n"},
        {"x.00_1.dorvikr",
         "(ERROR) x.00_1.dorvikr: not a dorvik archive (read length 1091199296 "
         "in the header is outside 0 to 2499)\n"},
    };
    // The length in the expected message is the start of this text taken as a little-endian 32-bit
    // number: '@', 'a', newline, 'A' are the bytes 40 61 0A 41, giving 0x410A6140 = 1091199296.
    // Changing the first record changes the message.
    dir.write("x.00_1.dorvikr", joined(FIRST));
    dir.write("x.00_1.dorvikq", joined(FIRST));
    dir.write("x.00_1.dorvikn", joined(FIRST));
    for (const auto& c : cases) {
        RunResult run = run_dorvik({"-d", "-o", "out", c.file}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(exists(dir / "out_1.fastq"));
    }
}

TEST(Figures, GzipInputIsMeasuredUncompressedToo) {
    ScratchDir dir;
    dir.write("in_1.fq", joined(FIRST));
    dir.write("in_2.fq", joined(SECOND));
    dir.write("gz_1.fq.gz", gzip(joined(FIRST)));
    dir.write("gz_2.fq.gz", joined(SECOND));  // plain text under a gzip name: read as it is
    RunResult plain = run_dorvik({"-r", "-T", "1", "-c", "no", "-o", "p", "in_1.fq"}, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("uncompressed"), std::string::npos) << plain.err;

    RunResult packed =
        run_dorvik({"-r", "-T", "1", "-c", "no", "-o", "g", "gz_1.fq.gz"}, dir.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    // The text of both files against the six files of the archive.
    const double data = static_cast<double>(joined(FIRST).size() + joined(SECOND).size());
    const long long output = static_cast<long long>(
        read_file(dir / "g.00_1.dorvikr").size() + read_file(dir / "g.00_1.dorvikq").size() +
        read_file(dir / "g.00_1.dorvikn").size() + read_file(dir / "g.00_2.dorvikr").size() +
        read_file(dir / "g.00_2.dorvikq").size() + read_file(dir / "g.00_2.dorvikn").size());
    char factor[32];
    std::snprintf(factor, sizeof factor, "%.2f", data / static_cast<double>(output));
    const std::string tail = std::string("\tInput is compressed; uncompressed size: 0.00M\n") +
                             "\tCompression factor against the uncompressed size: " + factor +
                             "\n\tNot kept: ";
    EXPECT_NE(packed.err.find(tail), std::string::npos) << packed.err;
    // The lines before stay as they are.
    EXPECT_NE(packed.err.find("\tOriginal size: 0.00M, new size: 0.00M, compression factor: "),
              std::string::npos);
}

}  // namespace
