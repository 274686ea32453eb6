// Exact mode with the real binary: every input comes back byte for byte (compared with the input,
// or the concatenation of the inputs of one end), the stored digest refuses a changed byte, and
// the options that contradict exact mode are refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Records of every kind exact mode must keep: names with comments and without, '+' lines with
// the name again or other text, lower-case and IUPAC letters, '.', '-', N under any quality,
// lengths from 0 to past the stored length, names past 255 characters, CR LF on some lines,
// blank lines between records.
std::vector<std::string> varied_records(unsigned seed, int records, bool windows_ends, int end) {
    std::mt19937 random(seed);
    const std::string odd = "acgtnRYKMSWBDHV.-N";
    std::vector<std::string> texts;
    for (int r = 0; r < records; ++r) {
        std::string text;
        const char* eol = windows_ends || random() % 5 == 0 ? "\r\n" : "\n";
        if (random() % 9 == 0) text += random() % 2 ? "\n" : "\r\n";
        std::string name = "SIM:1:FCX:1:" + std::to_string(1101 + r / 50) + ":" +
                           std::to_string(random() % 30000) + ":" + std::to_string(1000 + r);
        if (random() % 3 != 0) name += " " + std::to_string(end) + ":N:0:ACGTAC";
        if (random() % 40 == 0) name += " " + std::string(300, 'z');
        const int lengths[] = {0, 1, 7, 60, 100, 100, 100, 100, 140};
        const int length = lengths[random() % 9];
        std::string bases, quals;
        for (int i = 0; i < length; ++i) {
            bases += random() % 50 == 0 ? odd[random() % odd.size()] : "ACGT"[random() % 4];
            quals += static_cast<char>('!' + random() % 41);
        }
        std::string plus = random() % 3 == 0 ? name : random() % 5 == 0 ? "other text" : "";
        text += "@" + name + eol + bases + eol + "+" + plus + eol + quals + eol;
        texts.push_back(text);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

std::string varied_fastq(unsigned seed, int records, bool windows_ends, int end) {
    return joined(varied_records(seed, records, windows_ends, end));
}

// Reads of one length with few oddities, enough of them to fill several temporary sets.
std::string plain_fastq(unsigned seed, int records) {
    std::mt19937 random(seed);
    std::string genome;
    for (int i = 0; i < 20000; ++i) genome += "ACGT"[random() % 4];
    std::string text;
    for (int r = 0; r < records; ++r) {
        const size_t at = random() % (genome.size() - 100);
        std::string quals;
        for (int i = 0; i < 100; ++i) quals += static_cast<char>('5' + random() % 10);
        text += "@r" + std::to_string(r) + "\n" + genome.substr(at, 100) + "\n+\n" + quals + "\n";
    }
    return text;
}

void write_gzip(const std::string& path, const std::string& text) {
    gzFile file = gzopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
}

struct ExactCase {
    const char* label;
    std::vector<std::string> first;   // first-end input files (or the interleaved file)
    std::vector<std::string> second;  // second-end files for -r, else empty
    std::vector<std::string> options;
    bool gzip_input = false;
    // Options of the decompression and of --test: "-B 0M" makes the decoder take the stored
    // reads in the smallest chunks it allows, through its temporary file.
    std::vector<std::string> restore_options = {};
};

std::string compress_and_restore(const ExactCase& c, const ScratchDir& dir) {
    std::vector<std::string> args = {"-x", "-T", "3", "-t", "work", "-o", "run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const bool paired = !c.second.empty();
    if (paired) args.push_back("-r");
    for (size_t i = 0; i < c.first.size(); ++i) {
        const std::string name = "in" + std::to_string(i) + "_1.fq" + (c.gzip_input ? ".gz" : "");
        if (c.gzip_input)
            write_gzip(dir / name, c.first[i]);
        else
            dir.write(name, c.first[i]);
        if (paired) dir.write("in" + std::to_string(i) + "_2.fq", c.second[i]);
        args.push_back(name);
    }
    RunResult comp = run_dorvik(args, dir.path());
    if (comp.status != 0) return "compression failed: " + comp.err;
    // The run description names every part: one decompression gives the whole input back.
    std::vector<std::string> restore = {"-d", "-o", "back", "-t", "restore_work"};
    restore.insert(restore.end(), c.restore_options.begin(), c.restore_options.end());
    restore.push_back("run.dorvik");
    RunResult dec = run_dorvik(restore, dir.path());
    if (dec.status != 0) return "decompression failed: " + dec.err;
    std::string problems;
    if (read_file(dir / "back_1.fastq") != joined(c.first)) problems += "first end differs; ";
    if (paired && read_file(dir / "back_2.fastq") != joined(c.second))
        problems += "second end differs; ";
    std::vector<std::string> test_args = {"--test", "-t", "restore_work"};
    test_args.insert(test_args.end(), c.restore_options.begin(), c.restore_options.end());
    test_args.push_back("run.dorvik");
    RunResult test = run_dorvik(test_args, dir.path());
    if (test.status != 0) problems += "--test failed: " + test.err;
    // The decoder's temporary folder goes with the run.
    if (std::filesystem::exists(dir / "restore_work")) problems += "temporary folder left; ";
    return problems;
}

TEST(ExactMode, RoundTripsGiveBackEveryByte) {
    const std::string varied = varied_fastq(1, 400, false, 1);
    std::string interleaved;
    {
        const std::vector<std::string> a = varied_records(2, 150, false, 1);
        const std::vector<std::string> b = varied_records(3, 150, false, 2);
        for (size_t r = 0; r < a.size(); ++r) interleaved += a[r] + b[r];
    }
    std::string no_final_feed = varied_fastq(4, 50, false, 1);
    no_final_feed.pop_back();
    if (no_final_feed.back() == '\r') no_final_feed.pop_back();
    const std::vector<ExactCase> cases = {
        {"varied records, -c no", {varied}, {}, {"-c", "no"}},
        {"varied records, -c gz", {varied}, {}, {"-c", "gz"}},
        {"varied records, -c pigz", {varied}, {}, {"-c", "pigz"}},
        {"varied records, -c bz", {varied}, {}, {"-c", "bz"}},
        {"varied records, -c zstd", {varied}, {}, {"-c", "zstd"}},
        {"varied records, -c max", {varied}, {}, {"-c", "max"}},
        {"CR LF everywhere", {varied_fastq(5, 200, true, 1)}, {}, {"-c", "no"}},
        {"gzip input", {varied}, {}, {"-c", "no"}, true},
        {"no final line feed", {no_final_feed}, {}, {"-c", "no"}},
        {"empty input", {""}, {}, {"-c", "no"}},
        {"blank lines only", {"\n\r\n\n"}, {}, {"-c", "no"}},
        {"one read of length 0", {"@empty\n\n+\n\n"}, {}, {"-c", "gz"}},
        {"two files of one end, the first without a final line feed",
         {no_final_feed, varied},
         {},
         {"-c", "no"}},
        {"paired files",
         {varied_fastq(6, 300, false, 1)},
         {varied_fastq(7, 300, false, 2)},
         {"-c", "max"}},
        {"interleaved", {interleaved}, {}, {"-i", "-c", "zstd"}},
        {"parts of 70 records", {varied}, {}, {"-S", "70", "-c", "gz"}},
        {"paired parts of 64 records",
         {varied_fastq(8, 300, false, 1)},
         {varied_fastq(9, 300, false, 2)},
         {"-S", "64", "-c", "no"}},
        {"several temporary sets", {plain_fastq(10, 24000)}, {}, {"-B", "1M", "-c", "no"}},
        {"several temporary sets and parts",
         {plain_fastq(11, 24000)},
         {},
         {"-B", "1M", "-S", "9000", "-c", "zstd"}},
        // The decoder's chunked path: reads of every length, letters, blank lines and names of
        // every kind through the runs of its temporary file.
        {"varied records restored in chunks", {varied}, {}, {"-c", "gz"}, false, {"-B", "0M"}},
        {"paired files restored in chunks",
         {varied_fastq(13, 300, false, 1)},
         {varied_fastq(14, 300, false, 2)},
         {"-c", "zstd"},
         false,
         {"-B", "0M"}},
        {"interleaved restored in chunks",
         {interleaved},
         {},
         {"-i", "-c", "bz"},
         false,
         {"-B", "0M"}},
        {"gzip input in parts of 70, restored in chunks",
         {varied},
         {},
         {"-S", "70", "-c", "no"},
         true,
         {"-B", "0M"}},
        {"paired parts restored in chunks",
         {varied_fastq(15, 300, false, 1)},
         {varied_fastq(16, 300, false, 2)},
         {"-S", "128", "-c", "max"},
         false,
         {"-B", "0M"}},
        {"several temporary sets restored in chunks of 1M",
         {plain_fastq(17, 24000)},
         {},
         {"-B", "1M", "-c", "no"},
         false,
         {"-B", "1M"}},
    };
    for (const ExactCase& c : cases) {
        ScratchDir dir;
        EXPECT_EQ(compress_and_restore(c, dir), "") << c.label;
    }
}

// Records of short and long reads mixed: the lengths around the limit of the short-read path
// (1024 bases) and past a line of the stored format (2498 characters), long reads with every
// oddity of varied_records (letters, CR LF, blank lines, '+' text, long names), and reads of
// length 0. `long_share` of 100 records are long.
std::vector<std::string> mixed_records(unsigned seed, int records, int long_share, int end) {
    std::mt19937 random(seed);
    std::vector<std::string> texts = varied_records(seed, records, false, end);
    const int long_lengths[] = {1025, 1500, 2497, 2498, 2499, 7000, 30000};
    for (std::string& text : texts) {
        if (static_cast<int>(random() % 100) >= long_share) continue;
        const int length = long_lengths[random() % 7];
        std::string bases, quals;
        for (int i = 0; i < length; ++i) {
            bases += random() % 500 == 0 ? "nNRY."[random() % 5] : "ACGT"[random() % 4];
            quals += static_cast<char>('!' + random() % 60);
        }
        // The record's lines after its name line, whatever their ends, become the long read's.
        const size_t name_end = text.find('\n', text.find('@'));
        const char* eol = random() % 4 == 0 ? "\r\n" : "\n";
        const std::string plus = random() % 3 == 0 ? "+" + std::string(3000, 'p') : "+";
        text = text.substr(0, name_end + 1) + bases + eol + plus + eol + quals + eol;
    }
    return texts;
}

std::string mixed_fastq(unsigned seed, int records, int long_share, int end) {
    return joined(mixed_records(seed, records, long_share, end));
}

// Long records take no bucket: they are kept whole in input order beside the reordered short
// reads, in every mode and layout, through parts, temporary sets and the decoder's chunks.
TEST(ExactMode, RecordsOfAnyLengthComeBackByteForByte) {
    std::string interleaved;
    {
        // A pair is long when either end is.
        const std::vector<std::string> a = mixed_records(31, 120, 20, 1);
        const std::vector<std::string> b = mixed_records(32, 120, 20, 2);
        for (size_t r = 0; r < a.size(); ++r) interleaved += a[r] + b[r];
    }
    const std::string mixed = mixed_fastq(33, 300, 15, 1);
    const std::string all_long = mixed_fastq(34, 60, 100, 1);
    // A long read first: the short reads' stored length comes from the short reads.
    const std::string long_first = mixed_fastq(35, 3, 100, 1) + varied_fastq(36, 200, false, 1);
    std::string huge =
        "@huge read\n" + std::string(10000000, 'A') + "\n+\n" + std::string(10000000, '5') + "\n";
    for (size_t i = 0; i < 10000000; i += 997) huge[11 + i] = "CGTN"[i % 4];
    const std::vector<ExactCase> cases = {
        {"mixed, -c no", {mixed}, {}, {"-c", "no"}},
        {"mixed, -c gz", {mixed}, {}, {"-c", "gz"}},
        {"mixed, -c bz", {mixed}, {}, {"-c", "bz"}},
        {"mixed, -c zstd", {mixed}, {}, {"-c", "zstd"}},
        {"mixed, -c max", {mixed}, {}, {"-c", "max"}},
        {"long reads only, -c max", {all_long}, {}, {"-c", "max"}},
        {"long reads only, restored in chunks", {all_long}, {}, {"-c", "gz"}, false, {"-B", "0M"}},
        {"a long read first", {long_first}, {}, {"-c", "max"}},
        {"gzip input in parts of 40", {mixed}, {}, {"-S", "40", "-c", "zstd"}, true},
        {"parts of long reads alone and of short reads alone",
         {all_long + varied_fastq(37, 100, false, 1)},
         {},
         {"-S", "60", "-c", "no"}},
        {"several temporary sets", {mixed + plain_fastq(38, 24000)}, {}, {"-B", "1M", "-c", "no"}},
        {"mixed, restored in chunks", {mixed}, {}, {"-c", "no"}, false, {"-B", "0M"}},
        {"paired files",
         {mixed_fastq(39, 200, 10, 1)},
         {mixed_fastq(40, 200, 10, 2)},
         {"-c", "max"}},
        {"paired files in parts, restored in chunks",
         {mixed_fastq(41, 200, 10, 1)},
         {mixed_fastq(42, 200, 10, 2)},
         {"-S", "64", "-c", "gz"},
         false,
         {"-B", "0M"}},
        {"paired files, long reads in one end only",
         {all_long},
         {varied_fastq(43, 60, false, 2)},
         {"-c", "zstd"}},
        {"interleaved", {interleaved}, {}, {"-i", "-c", "max"}},
        {"interleaved, restored in chunks",
         {interleaved},
         {},
         {"-i", "-c", "no"},
         false,
         {"-B", "0M"}},
        {"a read of 10 Mb", {varied_fastq(44, 20, false, 1) + huge}, {}, {"-c", "gz"}},
    };
    for (const ExactCase& c : cases) {
        ScratchDir dir;
        EXPECT_EQ(compress_and_restore(c, dir), "") << c.label;
    }
}

// The reader hands long records to the regions of the main pass like any other: the archive
// does not depend on the thread count either.
TEST(ExactMode, ArchiveOfLongReadsIsTheSameAtEveryThreadCount) {
    ScratchDir dir;
    dir.write("in.fq", mixed_fastq(45, 3000, 10, 1));
    std::string first;
    for (const char* threads : {"1", "3", "5"}) {
        const std::string out = std::string("t") + threads;
        std::filesystem::create_directory(dir / out);
        RunResult run = run_dorvik({"-x", "-c", "no", "-S", "1000", "-T", threads, "-t", "work",
                                    "-o", out + "/run", "in.fq"},
                                   dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        std::string all;
        for (const char* file : {"00_1.dorvikx", "01_1.dorvikx", "02_1.dorvikx", "00_1.dorvikr",
                                 "00_1.dorvikq", "00_1.dorvikn"})
            all += read_file(dir / (out + "/run." + file));
        if (first.empty())
            first = all;
        else
            EXPECT_TRUE(all == first) << "-T " << threads << " differs from -T 1";
    }
}

// The quality scan reads long lines too: the banner's offset and read length come from the
// sample, and it tells how many of the sampled reads are long.
TEST(ExactMode, BannerDescribesASampleThatStartsWithLongReads) {
    ScratchDir dir;
    std::string text;
    for (int r = 0; r < 4; ++r)
        text += "@long" + std::to_string(r) + "\n" + std::string(5000 + r, 'C') + "\n+\n" +
                std::string(5000 + r, '#') + "\n";
    text += "@short\nACGTACGT\n+\n########\n";
    dir.write("in.fq", text);
    RunResult run = run_dorvik({"-x", "-c", "no", "-t", "work", "-o", "run", "in.fq"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("quality offset: 33\n\t               read length: 8\n"
                           "\t               long reads (over 1024 bases): 4 of the 5 sampled, "
                           "up to 5003 bases"),
              std::string::npos)
        << run.err;
    // Without -x the stored format keeps its limit, and the refusal says what stores it.
    dir.write("over.fq", "@a\n" + std::string(2499, 'A') + "\n+\n" + std::string(2499, 'I') + "\n");
    RunResult refused = run_dorvik({"-t", "work", "-o", "plain", "over.fq"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("(ERROR) File over.fq, record 1: a line is longer than 2498 "
                               "characters (-x stores it)\n"),
              std::string::npos)
        << refused.err;
}

// Standard output takes both ends of paired files as they come, record by record, in either
// path of the decoder.
// The side records, name blocks, digests and buckets are written by whichever threads the run
// has; the archive must not depend on how many. Enough records for several batches and regions
// at each count, parts that end inside batches, and records of every kind.
TEST(ExactMode, ArchiveIsTheSameAtEveryThreadCount) {
    ScratchDir dir;
    dir.write("in_1.fq", varied_fastq(21, 12000, false, 1));
    dir.write("in_2.fq", varied_fastq(22, 12000, false, 2));
    std::vector<std::pair<std::string, std::string>> first;  // file name, bytes at -T 1
    for (const char* threads : {"1", "2", "3", "4", "6"}) {
        const std::string out = std::string("t") + threads;
        std::filesystem::create_directory(dir / out);
        RunResult run = run_dorvik({"-x", "-r", "-c", "no", "-S", "5000", "-T", threads, "-t",
                                    "work", "-o", out + "/run", "in_1.fq", "in_2.fq"},
                                   dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir / out)) {
            const std::string name = entry.path().filename().string();
            // The run description holds a random id; every other file must match.
            if (name != "run.dorvik") files.emplace_back(name, read_file(entry.path().string()));
        }
        std::sort(files.begin(), files.end());
        // Three parts of two ends, four files each.
        ASSERT_EQ(files.size(), 24u) << threads;
        if (first.empty())
            first = files;
        else
            EXPECT_TRUE(files == first) << "-T " << threads << " differs from -T 1";
    }
}

TEST(ExactMode, PairedFilesToStandardOutputComeInRecordOrder) {
    const std::vector<std::string> a = varied_records(18, 200, false, 1);
    const std::vector<std::string> b = varied_records(19, 200, false, 2);
    std::string expected;
    for (size_t r = 0; r < a.size(); ++r) expected += a[r] + b[r];
    ScratchDir dir;
    dir.write("in_1.fq", joined(a));
    dir.write("in_2.fq", joined(b));
    RunResult comp = run_dorvik(
        {"-x", "-r", "-c", "no", "-t", "work", "-o", "run", "in_1.fq", "in_2.fq"}, dir.path());
    ASSERT_EQ(comp.status, 0) << comp.err;
    for (const char* budget : {"4G", "0M"}) {
        RunResult dec = run_dorvik(
            {"-d", "-r", "-B", budget, "-t", "work", "-o", "-", "run.00_1.dorvikr"}, dir.path());
        ASSERT_EQ(dec.status, 0) << budget << ": " << dec.err;
        EXPECT_TRUE(dec.out == expected) << budget;
    }
}

// True when the two files hold the same bytes, read a piece at a time.
bool same_files(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> u(1 << 16), v(1 << 16);
    while (x && y) {
        x.read(u.data(), static_cast<std::streamsize>(u.size()));
        y.read(v.data(), static_cast<std::streamsize>(v.size()));
        if (x.gcount() != y.gcount() || !std::equal(u.begin(), u.begin() + x.gcount(), v.begin()))
            return false;
    }
    return x.eof() && y.eof();
}

// The stored reads of a part are what the decoder must hold to reorder them; with a small -B it
// holds a chunk of them instead. Measured against the same decoding with room for all of them:
// 25 MB of stored reads (200,000 reads of 100 bases at 1.25 bytes per base). The test holds no
// large buffer while the decoder runs, since a child's peak counts the pages it starts with.
TEST(ExactMode, DecompressionMemoryIsBoundedByTheSetSize) {
#if defined(DORVIK_SANITIZED)
    // The sanitizers' shadow memory and quarantine of freed blocks make the peak theirs.
    GTEST_SKIP() << "peak memory is not the program's under a sanitizer";
#endif
    ScratchDir dir;
    dir.write("in.fq", plain_fastq(20, 200000));
    RunResult comp =
        run_dorvik({"-x", "-c", "no", "-T", "2", "-t", "work", "-o", "run", "in.fq"}, dir.path());
    ASSERT_EQ(comp.status, 0) << comp.err;
    long peak[2] = {0, 0};
    const char* budgets[2] = {"4G", "1M"};
    for (int i = 0; i < 2; ++i) {
        RunResult dec = run_dorvik(
            {"-d", "-b", "1M", "-B", budgets[i], "-t", "work", "-o", "back", "run.dorvik"},
            dir.path());
        ASSERT_EQ(dec.status, 0) << dec.err;
        ASSERT_TRUE(same_files(dir / "back_1.fastq", dir / "in.fq")) << budgets[i];
        peak[i] = dec.peak_kib;
    }
    EXPECT_LT(peak[1], peak[0] - 15 * 1024)
        << "peak KiB with -B 4G: " << peak[0] << ", with -B 1M: " << peak[1];
}

TEST(ExactMode, StatisticsShowTheInputDigest) {
    ScratchDir dir;
    dir.write("in.fq", "@read1 comment\nACGTN\n+\nIIII#\n");
    RunResult comp = run_dorvik({"-x", "-c", "no", "-t", "work", "-o", "run", "in.fq"}, dir.path());
    ASSERT_EQ(comp.status, 0) << comp.err;
    // The value md5sum prints for in.fq.
    EXPECT_NE(comp.err.find("\tMD5 of the input: 2a70fd7632a1686a7d6317396b07d406\n"),
              std::string::npos)
        << comp.err;
    EXPECT_NE(
        read_file(dir / "run.dorvik").find("digest input md5 2a70fd7632a1686a7d6317396b07d406"),
        std::string::npos);
}

// A plain archive carries no checksum of its own: the digest is what refuses a changed byte,
// and the output that would pass for the input is removed.
TEST(ExactMode, DigestRefusesAChangedByteOfAPlainArchive) {
    struct Change {
        const char* label;
        char kind;
        int from_end;  // offset counted from the end of the file
        int end;       // 2: of the second end of paired files, restored on a thread of its own
    };
    const std::vector<Change> changes = {
        {"a quality value", 'q', 30, 1},
        {"packed bases", 'r', 20, 1},
        {"a name", 'n', 3, 1},
        {"a quality value of the second end", 'q', 30, 2},
        {"packed bases of the second end", 'r', 20, 2},
    };
    for (const Change& change : changes) {
        ScratchDir dir;
        dir.write("in_1.fq", plain_fastq(12, 200));
        std::vector<std::string> compress = {"-x", "-c",   "no", "-T", "2",
                                             "-t", "work", "-o", "run"};
        if (change.end == 2) {
            dir.write("in_2.fq", plain_fastq(13, 200));
            compress.insert(compress.end(), {"-r", "in_1.fq", "in_2.fq"});
        } else {
            compress.push_back("in_1.fq");
        }
        RunResult comp = run_dorvik(compress, dir.path());
        ASSERT_EQ(comp.status, 0) << comp.err;
        // Without the run description (whose checksums would refuse first) only the digest
        // stands between the changed archive and the output.
        std::remove((dir / "run.dorvik").c_str());
        const std::string file = "run.00_" + std::to_string(change.end) + ".dorvik";
        const std::string path = dir / (file + change.kind);
        std::string bytes = read_file(path);
        ASSERT_GT(bytes.size(), static_cast<size_t>(change.from_end));
        // A byte that stands for one letter (not a run byte, nor the value before one), changed
        // into another letter of its kind: a quality or name character, or other bases.
        size_t at = bytes.size() - change.from_end;
        auto plain = [&](size_t k) { return static_cast<unsigned char>(bytes[k]) < 128; };
        while (change.kind == 'q' && !(plain(at) && plain(at + 1) && bytes[at] != ' ')) --at;
        char& byte = bytes[at];
        byte = static_cast<char>(change.kind == 'r' ? byte ^ 0x1b : byte == '6' ? '7' : '6');
        dir.write(file + change.kind, bytes);
        std::vector<std::string> restore = {"-d", "-T", "2", "-o", "back", "run.00_1.dorvikr"};
        if (change.end == 2) restore.insert(restore.begin() + 1, "-r");
        RunResult dec = run_dorvik(restore, dir.path());
        EXPECT_EQ(dec.status, 1) << change.label;
        EXPECT_NE(dec.err.find("(ERROR) " + file + "x: the restored text has MD5 "),
                  std::string::npos)
            << change.label << ": " << dec.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "back_1.fastq")) << change.label;
        EXPECT_FALSE(std::filesystem::exists(dir / "back_2.fastq")) << change.label;
    }
}

TEST(ExactMode, OptionsThatContradictItAreRefused) {
    struct Refusal {
        std::vector<std::string> options;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {{"-x", "-n", "lib"},
         "(ERROR) Exact mode (-x) keeps every name; it cannot be combined with -n.\n"},
        {{"--exact", "-p", "10"},
         "(ERROR) Exact mode (-x) keeps every quality; it cannot be combined with -p.\n"},
    };
    for (const Refusal& r : refusals) {
        ScratchDir dir;
        dir.write("in.fq", "@a\nACGT\n+\nIIII\n");
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-t", "work", "-o", "run", "in.fq"});
        RunResult run = run_dorvik(args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "run.00_1.dorvikx"));
    }
}

}  // namespace
