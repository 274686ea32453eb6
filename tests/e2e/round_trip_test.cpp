// Whole-program round trips: seeded FASTQ in, the real binary compresses and decompresses, the
// records that come back are compared with the input as multisets (the stored order differs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "stream/stream.h"
#include "support.h"

namespace {

// A record without its line marks: parse_fastq strips the '@' and to_fastq puts it back. The '+'
// line has no field because parse_fastq accepts it only when it is bare.
struct Record {
    std::string name;  // the whole name line without '@'
    std::string bases;
    std::string quals;
};

// Takes four lines at a time and stops at the first group that is short or has a bad '@' or '+'
// line, returning the records before it. *problem is written only on failure, so one string can
// serve several calls and be checked once after them. Empty text gives no records and no problem.
std::vector<Record> parse_fastq(const std::string& text, std::string* problem) {
    std::vector<Record> records;
    std::istringstream in(text);
    std::string name, bases, plus, quals;
    while (std::getline(in, name)) {
        if (!std::getline(in, bases) || !std::getline(in, plus) || !std::getline(in, quals) ||
            name.empty() || name[0] != '@' || plus != "+") {
            *problem = "malformed FASTQ after " + std::to_string(records.size()) + " records";
            return records;
        }
        records.push_back({name.substr(1), bases, quals});
    }
    return records;
}

// Also called with a single record in braces, which is how run_case interleaves two ends. An empty
// list gives empty text, so the cases without reads get an empty input file.
std::string to_fastq(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records)
        text += "@" + r.name + "\n" + r.bases + "\n+\n" + r.quals + "\n";
    return text;
}

// Illumina-like reads sampled from a small random genome, so that many share cores: binned
// qualities with runs, a few N bases (quality '#'), names with a comment after a space.
struct Generator {
    // One engine feeds the genome, the bases and the qualities, so the data depends on the order
    // of calls as well as on the seed. An added draw changes everything generated after it.
    std::mt19937 rng;
    std::string genome;
    explicit Generator(unsigned seed) : rng(seed) {
        // At 20000 bases, 3000 reads of 100 cover each position about 15 times on average, which
        // is what makes reads overlap.
        for (int i = 0; i < 20000; ++i) genome += "ACGT"[rng() % 4];
    }
    // Cuts a read out of the genome and then disturbs single letters. The length must stay below
    // the genome's 20000, or the modulus for the start is zero or wraps.
    std::string bases(int length) {
        size_t start = rng() % (genome.size() - length);
        std::string b = genome.substr(start, length);
        for (char& c : b) {
            // Of 1000 rolls, 0 to 7 give an N (0.8%) and 8 to 19 a random letter (1.2%). That
            // letter is the old one a quarter of the time, so about 0.9% of the bases really
            // change.
            unsigned roll = rng() % 1000;
            if (roll < 8)
                c = 'N';
            else if (roll < 20)
                c = "ACGT"[rng() % 4];
        }
        return b;
    }
    // Appends runs of 1 to 12 equal values until the read is covered, then trims the overshoot to
    // the read's length. The N positions are overwritten last, so that no run can hide their '#';
    // the same '#' may also stand at other bases, since it is one of the bins.
    std::string quals(const std::string& b) {
        static const char BINS[] = {'F', 'F', 'F', ':', ',', '#', 'A', '@', '5'};
        std::string q;
        while (q.size() < b.size()) q.append(1 + rng() % 12, BINS[rng() % sizeof BINS]);
        q.resize(b.size());
        for (size_t k = 0; k < b.size(); ++k)
            if (b[k] == 'N') q[k] = '#';
        return q;
    }
    // The running number makes each name unique within one end, and two calls with the same count
    // give names that match up to the suffix. Record 7 is SIM:7:FC:1:1103:7 plus the suffix, since
    // 1101 + 7 % 5 is 1103.
    std::vector<Record> end(int count, int length, const std::string& suffix) {
        std::vector<Record> records;
        for (int i = 0; i < count; ++i) {
            // Kept in a variable because the record needs the bases twice: as they are, and to
            // find the N positions for the qualities.
            std::string b = bases(length);
            records.push_back(
                {"SIM:7:FC:1:" + std::to_string(1101 + i % 5) + ":" + std::to_string(i) + suffix, b,
                 quals(b)});
        }
        return records;
    }
};

// Writes path + ".gz" through the program's own gzip stream (one writer at a time: the stream
// takes its buffer size from the shared settings).
void write_gzip(const std::string& path, const std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    settings.buffer_size = 1 << 20;
    Stream s;
    stream_init(&s, MODE_GZIP);
    stream_open(&s, path.c_str(), 1);  // writes path + ".gz"
    stream_write(&s, text.data(), static_cast<int64_t>(text.size()));
    stream_close(&s);
    stream_free(&s);
}

// SINGLE runs get an empty second vector, PAIRED is two files with -r, and INTERLEAVED is one file
// with -i whose records alternate between the ends.
enum Layout { SINGLE, PAIRED, INTERLEAVED };

// The table fills this by position, so a new field belongs at the end with a default. A tail of
// false, 4, 3 means plain input, -S 4 and three parts.
struct Case {
    const char* label;
    Layout layout;
    int reads;
    std::vector<std::string> options;  // compression options besides -o and -t
    bool gzip_input = false;
    // Zero means that no -S is passed at all.
    int split = 0;  // -S value, parts decompressed one by one
    // Must agree with reads divided by split, rounded up: 10 reads by 4 give 3 parts, 8 reads by 4
    // give 2.
    int expected_parts = 1;
    int min_sets = 1;        // temporary sets the run must have written
    // Fits the layouts with one output only. With PAIRED, run_case would still look for the second
    // end in a file, under the prefix "-".
    bool to_stdout = false;  // decompress with -d -i -o -
};

// The record as it should come back: name cut at the first space, N qualities at the offset
// character. Lossy runs keep only the quality length.
Record expected(const Record& in, const std::string& name, bool lossy) {
    // The generator gives every N the quality '#', so expecting '!' here checks that the decoder
    // fills in its own value.
    Record r{name, in.bases, in.quals};
    for (size_t k = 0; k < r.bases.size(); ++k)
        if (r.bases[k] == 'N') r.quals[k] = '!';
    // Replaces the qualities by their count as text, so 100 values become "100". run_case folds
    // the restored qualities the same way, which leaves a changed length as the only quality
    // difference a lossy run can show.
    if (lossy) r.quals = std::to_string(r.quals.size());
    return r;
}

// Without a space, find returns npos and the whole name stays. That keeps the /1 and /2 of
// interleaved names, while " 1:N:0:ACGT" is dropped.
std::string cut_name(const std::string& name) { return name.substr(0, name.find(' ')); }

// Both ends go into one key, so a mate that moved to another pair shows up even when each end
// alone is complete. The fields come from single lines and hold no line feed, so different records
// cannot give the same key. b is null for single-end runs.
std::string record_key(const Record& a, const Record* b) {
    std::string key = a.name + "\n" + a.bases + "\n" + a.quals;
    if (b) key += "\n" + b->name + "\n" + b->bases + "\n" + b->quals;
    return key;
}

// Looks at flags and values alike, which is why asking for "bz" finds the value of -c. An option
// value that equals a flag or a mode word, such as a library named "no", would be mistaken for it.
bool has_option(const Case& c, const std::string& option) {
    return std::find(c.options.begin(), c.options.end(), option) != c.options.end();
}

// Formats the expected figures as text, so they are compared after rounding, as they appear in the
// program's messages. The format must take exactly three doubles.
std::string figure_line(const char* format, double a, double b, double c) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// One case from input to comparison; returns what went wrong, empty when all is well.
std::string run_case(const Case& c, const std::vector<Record>& first,
                     const std::vector<Record>& second) {
    // mkdtemp writes the unique ending into this array, so it cannot be a string literal. A folder
    // for each case lets cases run at the same time with the same file names.
    char name[] = "/tmp/dorvik_e2e_XXXXXX";
    const std::string dir = mkdtemp(name);
    // Removes the folder on each of the many early returns below. The error_code form is used
    // because an exception leaving a destructor would end the whole test program.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{dir};

    // Input files.
    std::string input = c.layout == PAIRED ? "in_1.fq" : "in.fq";
    std::string first_text, second_text;
    if (c.layout == INTERLEAVED) {
        // Walks both ends by one index, so second must hold at least as many records as first.
        for (size_t i = 0; i < first.size(); ++i)
            first_text += to_fastq({first[i]}) + to_fastq({second[i]});
    } else {
        first_text = to_fastq(first);
        second_text = to_fastq(second);
    }
    // Takes the name without ".gz", since write_gzip adds it; input gets the ending only after
    // both files are written. The plain branch uses a temporary stream, which is flushed and
    // closed at the end of its statement, before the program reads the file.
    auto put = [&](const std::string& file, const std::string& text) {
        if (c.gzip_input) {
            write_gzip(dir + "/" + file, text);
        } else {
            std::ofstream(dir + "/" + file, std::ios::binary) << text;
        }
    };
    put(input, first_text);
    // Only in_1.fq goes on the command line; with -r the run has to find this file by its name.
    if (c.layout == PAIRED) put("in_2.fq", second_text);
    const std::string gz = c.gzip_input ? ".gz" : "";
    input += gz;

    // Compression.
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-b", "4M", "-t", "work", "-o", "out"});
    if (c.layout == PAIRED) args.push_back("-r");
    if (c.layout == INTERLEAVED) args.push_back("-i");
    if (c.split) args.insert(args.end(), {"-S", std::to_string(c.split)});
    args.push_back(input);
    RunResult comp = run_dorvik(args, dir);
    if (comp.status != 0) return "compression failed: " + comp.err;
    // The length is checked first because size() - 6 would wrap on a shorter text. Requiring the
    // words at the very end also catches messages printed after them.
    if (comp.err.size() < 6 || comp.err.substr(comp.err.size() - 6) != "Done!\n")
        return "compression did not end with Done!: " + comp.err;
    if (file_exists(dir + "/work")) return "temporary directory left behind";
    // Sets are numbered from 0, so at least 9 sets means that number 8 was announced. The line
    // feed in the pattern keeps "file 1" from matching "file 10".
    std::string last_set = "\tCreated temp file " + std::to_string(c.min_sets - 1) + "\n";
    if (c.reads > 0 && comp.err.find(last_set) == std::string::npos)
        return "fewer temporary sets than " + std::to_string(c.min_sets) + ": " + comp.err;

    // Statistics, from the inputs and the files on disk.
    const bool two_ends = c.layout != SINGLE;
    const bool lossy = has_option(c, "-p");
    const bool named = !has_option(c, "-n");
    // A case without -c falls through to ".gz", so the table also checks that gzip is the default.
    // The words are found as values of -c.
    std::string ending = has_option(c, "no")     ? ""
                         : has_option(c, "bz")   ? ".bz2"
                         : has_option(c, "zstd") ? ".zst"
                         : has_option(c, "max")  ? ".max"
                                                 : ".gz";
    // Measured on the file as the program got it, so gzip input counts with its compressed size.
    double input_bytes = static_cast<double>(std::filesystem::file_size(dir + "/" + input));
    if (c.layout == PAIRED)
        input_bytes += static_cast<double>(std::filesystem::file_size(dir + "/in_2.fq" + gz));
    double output_bytes = 0;
    std::vector<std::string> part_files;
    // Goes one part past the expected count, and that extra part must have no files. For 8 reads
    // by 4, parts 00 and 01 must be there and 02 must not.
    for (int p = 0; p < c.expected_parts + 1; ++p) {
        for (int end = 1; end <= (two_ends ? 2 : 1); ++end) {
            for (char kind : {'r', 'q', 'n'}) {
                char file[64];
                std::snprintf(file, sizeof file, "out.%02d_%d.dorvik%c%s", p, end, kind,
                              ending.c_str());
                bool present = file_exists(dir + "/" + file);
                if (present != (p < c.expected_parts))
                    return std::string(file) + (present ? " should not exist" : " is missing");
                // Summed only from files that exist, to be checked against the size and factor the
                // program reports.
                if (present) output_bytes += std::filesystem::file_size(dir + "/" + file);
            }
        }
    }
    // The first record speaks for the read length because all reads of one end are generated
    // equally long. The count is that of one end, so a pair counts once. The factor falls back to
    // 0 when nothing was written, which avoids a division by zero.
    std::vector<std::string> lines = {
        "\tTotal number of reads: " + std::to_string(c.reads) + "\n",
        "\tRead length: first end " + std::to_string(first.empty() ? 0 : first[0].bases.size()) +
            "\n",
        figure_line("\tOriginal size: %.2lfM, new size: %.2lfM, compression factor: %.2lf\n",
                    input_bytes / 1048985.6, output_bytes / 1048576,
                    output_bytes > 0 ? input_bytes / output_bytes : 0),
    };
    if (two_ends && !second.empty())
        lines.push_back("\t             second end " + std::to_string(second[0].bases.size()) +
                        "\n");
    // The lossy cases of the table all use -p 20; a case with another percentage needs this line
    // to follow it.
    if (lossy) lines.push_back("\tLossy percentage: 20\n");
    for (const std::string& line : lines)
        if (comp.err.find(line) == std::string::npos)
            return "missing line '" + line + "' in " + comp.err;
    if (!two_ends && comp.err.find("second end") != std::string::npos)
        return "second-end line for single-end input";

    // Decompression, part by part.
    std::vector<Record> got[2];
    // Each part is decompressed by a run of its own, which shows that a part can be restored
    // without the others.
    for (int p = 0; p < c.expected_parts; ++p) {
        char file[64];
        // One file is enough to name a part. Here it is the first end's qualities; other tests
        // name the .dorvikr file.
        std::snprintf(file, sizeof file, "out.%02d_1.dorvikq%s", p, ending.c_str());
        std::string prefix = c.to_stdout ? "-" : "dec" + std::to_string(p);
        std::vector<std::string> dargs = {"-d", "-o", prefix};
        if (c.layout == PAIRED) dargs.push_back("-r");
        if (c.layout == INTERLEAVED) dargs.push_back("-i");
        dargs.push_back(file);
        RunResult dec = run_dorvik(dargs, dir);
        if (dec.status != 0) return "decompression of " + std::string(file) + " failed: " + dec.err;
        std::string problem;
        std::vector<Record> one = parse_fastq(
            c.to_stdout ? dec.out : read_file(dir + "/" + prefix + "_1.fastq"), &problem);
        std::vector<Record> two;
        if (c.layout == PAIRED)
            two = parse_fastq(read_file(dir + "/" + prefix + "_2.fastq"), &problem);
        if (c.layout == INTERLEAVED) {
            // The copy is needed because one is both the source and a target. Even positions are
            // first ends and odd ones second ends; an odd total leaves the two lists unequal, and
            // the count check below reports it.
            std::vector<Record> mixed = one;
            one.clear();
            for (size_t i = 0; i < mixed.size(); ++i) (i % 2 == 0 ? one : two).push_back(mixed[i]);
        }
        if (!problem.empty()) return problem;
        // Parts are appended in ascending order, so an index into got runs on across parts. The
        // check of made-up names relies on that.
        got[0].insert(got[0].end(), one.begin(), one.end());
        got[1].insert(got[1].end(), two.begin(), two.end());
    }

    // Comparison as multisets of records (pairs with two ends).
    if (got[0].size() != first.size() || got[1].size() != (two_ends ? second.size() : 0))
        return "record count " + std::to_string(got[0].size()) + "/" +
               std::to_string(got[1].size()) + " instead of " + std::to_string(first.size());
    std::vector<std::string> want_keys, got_keys;
    for (size_t i = 0; i < first.size(); ++i) {
        std::string name1 = cut_name(first[i].name);
        // Paired files store one name per pair: the second end comes back with the first's.
        std::string name2 = c.layout == PAIRED ? name1 : cut_name(two_ends ? second[i].name : "");
        // Replaced names cannot be traced back to an input record, so both sides are compared with
        // empty names.
        if (!named) name1 = name2 = "";
        Record a = expected(first[i], name1, lossy);
        Record b = two_ends ? expected(second[i], name2, lossy) : Record{};
        want_keys.push_back(record_key(a, two_ends ? &b : nullptr));

        // Record i of the output is not the partner of input record i, since the stored order
        // differs; the two only share a loop. The count check above keeps these indexes in range.
        Record ga = got[0][i];
        Record gb = two_ends ? got[1][i] : Record{};
        // Made-up names follow the output position, so they are checked here, before sorting loses
        // it. With 10 reads by 4, the third part must start at lib.8.
        if (!named) {
            // Made-up names count through all parts: lib.0, lib.1, ...
            std::string suffix = c.layout == INTERLEAVED ? "/1" : "";
            if (ga.name != "lib." + std::to_string(i) + suffix)
                return "made-up name " + ga.name + " at record " + std::to_string(i);
            ga.name = gb.name = "";
        }
        if (lossy) {
            ga.quals = std::to_string(ga.quals.size());
            gb.quals = std::to_string(gb.quals.size());
        }
        got_keys.push_back(record_key(ga, two_ends ? &gb : nullptr));
    }
    // Sorting both lists turns the comparison into one of multisets: a record that occurs twice
    // must come back twice. Both lists have the same length, as each turn of the loop adds one key
    // to each.
    std::sort(want_keys.begin(), want_keys.end());
    std::sort(got_keys.begin(), got_keys.end());
    for (size_t i = 0; i < want_keys.size(); ++i)
        if (want_keys[i] != got_keys[i])
            return "records differ; first difference:\n" + want_keys[i] + "\nvs\n" + got_keys[i];
    return "";
}

}  // namespace

// Generates all inputs first, runs the cases in small groups on threads of their own, and reports
// at the end, so one failing case does not keep the others from being checked. A tail of false, 0,
// 1, 9 reads as plain input, no split, one part and at least nine temporary sets.
TEST(RoundTrip, OptionTable) {
    const std::vector<Case> cases = {
        {"single, plain output", SINGLE, 3000, {"-c", "no", "-T", "1"}},
        {"single, gzip through zlib", SINGLE, 3000, {"-T", "1"}},
        {"single, pigz", SINGLE, 3000, {"-T", "2"}},
        {"single, bzip2", SINGLE, 3000, {"-c", "bz", "-T", "3"}},
        {"single, gzip input", SINGLE, 2000, {"-c", "no", "-T", "2"}, true},
        {"paired files, plain", PAIRED, 2000, {"-c", "no", "-T", "2"}},
        {"paired files, gzip input, pigz", PAIRED, 2000, {"-T", "4"}, true},
        {"paired files, bzip2", PAIRED, 1500, {"-c", "bz", "-T", "1"}},
        {"interleaved, plain", INTERLEAVED, 2000, {"-c", "no", "-T", "2"}},
        {"interleaved, gzip", INTERLEAVED, 2000, {"-c", "gz", "-T", "1"}},
        {"interleaved, pigz, gzip input", INTERLEAVED, 2000, {"-T", "3"}, true},
        {"interleaved, bzip2", INTERLEAVED, 1500, {"-c", "bz", "-T", "2"}},
        {"single, names replaced", SINGLE, 2000, {"-n", "lib", "-T", "2"}},
        {"interleaved, names replaced", INTERLEAVED, 1000, {"-n", "lib", "-c", "no"}},
        {"single, lossy", SINGLE, 3000, {"-p", "20", "-T", "2"}},
        {"paired files, lossy, bzip2", PAIRED, 1000, {"-p", "20", "-c", "bz"}},
        {"10 reads by 4", SINGLE, 10, {"-c", "no", "-T", "1"}, false, 4, 3},
        {"8 reads by 4", SINGLE, 8, {"-T", "2"}, false, 4, 2},
        {"paired, 10 reads by 4, names replaced",
         PAIRED,
         10,
         {"-n", "lib", "-c", "no"},
         false,
         4,
         3},
        {"interleaved, 1000 reads by 300", INTERLEAVED, 1000, {"-c", "bz"}, false, 300, 4},
        {"many temporary sets", SINGLE, 100000, {"-B", "1M", "-T", "4"}, false, 0, 1, 9},
        {"paired, many temporary sets",
         PAIRED,
         30000,
         {"-B", "1M", "-T", "2", "-c", "no"},
         false,
         0,
         1,
         4},
        {"interleaved to standard output", INTERLEAVED, 1000, {"-c", "no"}, false, 0, 1, 1, true},
        {"no reads", SINGLE, 0, {"-T", "1"}},
        {"no reads, paired", PAIRED, 0, {"-c", "no"}},
        {"single, zstd, gzip input", SINGLE, 3000, {"-c", "zstd", "-T", "4"}, true},
        {"paired files, zstd", PAIRED, 2000, {"-c", "zstd", "-T", "2"}},
        {"paired, zstd, names replaced, lossy",
         PAIRED,
         1000,
         {"-c", "zstd", "-n", "lib", "-p", "20"}},
        {"interleaved, zstd, 1000 reads by 300",
         INTERLEAVED,
         1000,
         {"-c", "zstd", "-T", "1"},
         false,
         300,
         4},
        {"zstd, many temporary sets",
         SINGLE,
         30000,
         {"-c", "zstd", "-B", "1M", "-T", "3"},
         false,
         0,
         1,
         3},
        {"interleaved zstd to standard output",
         INTERLEAVED,
         1000,
         {"-c", "zstd"},
         false,
         0,
         1,
         1,
         true},
        {"no reads, paired, zstd", PAIRED, 0, {"-c", "zstd"}},
        {"single, max, gzip input", SINGLE, 3000, {"-c", "max", "-T", "4"}, true},
        {"paired files, max", PAIRED, 2000, {"-c", "max", "-T", "2"}},
        {"paired, max, names replaced, lossy",
         PAIRED,
         1000,
         {"-c", "max", "-n", "lib", "-p", "20"}},
        {"interleaved, max, 1000 reads by 300",
         INTERLEAVED,
         1000,
         {"-c", "max", "-T", "1"},
         false,
         300,
         4},
        {"max, many temporary sets",
         SINGLE,
         30000,
         {"-c", "max", "-B", "1M", "-T", "3"},
         false,
         0,
         1,
         3},
        {"interleaved max to standard output",
         INTERLEAVED,
         1000,
         {"-c", "max"},
         false,
         0,
         1,
         1,
         true},
        {"no reads, paired, max", PAIRED, 0, {"-c", "max"}},
    };

    // Must be complete before the first case starts: the threads get references into these
    // vectors, and a later push_back could move the elements.
    std::vector<std::vector<Record>> firsts, seconds;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The seed comes from the position in the table, so a case inserted in the middle changes
        // the data of those after it.
        Generator gen(1000 + static_cast<unsigned>(i));
        const Case& c = cases[i];
        // The interleaved suffixes have no space and must survive, while the others are comments
        // that the program is expected to cut off.
        std::string suffix1 = c.layout == INTERLEAVED ? "/1" : " 1:N:0:ACGT";
        std::string suffix2 = c.layout == INTERLEAVED ? "/2" : " 2:N:0:ACGT";
        // The ends have different read lengths, 100 and 76, so mixing them up shows in the records
        // and in the reported lengths.
        firsts.push_back(gen.end(c.reads, 100, suffix1));
        seconds.push_back(c.layout == SINGLE ? std::vector<Record>{}
                                             : gen.end(c.reads, 76, suffix2));
    }

    // Each compression builds the whole automaton: run a few cases at a time.
    const size_t parallel = 4;
    std::vector<std::string> results(cases.size());
    for (size_t start = 0; start < cases.size(); start += parallel) {
        std::vector<std::future<std::string>> running;
        // The async policy forces a thread for each case; the default policy could put the work
        // off until get is called.
        for (size_t i = start; i < std::min(cases.size(), start + parallel); ++i)
            running.push_back(std::async(std::launch::async, run_case, std::cref(cases[i]),
                                         std::cref(firsts[i]), std::cref(seconds[i])));
        // Waits for the whole group before the next one starts, which keeps the number of running
        // cases at four or fewer.
        for (size_t i = start; i < std::min(cases.size(), start + parallel); ++i)
            results[i] = running[i - start].get();
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
}

// Works on its own copy, so the caller's saved bytes stay intact for the next damage. The
// exclusive or always changes the byte: 'A' (0x41) becomes 'E' (0x45). The position must lie
// inside the text.
static std::string flip_bit(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x04);
    return bytes;
}

// Damaged compressed parts and parts of two different runs are refused by the real binary: an
// error, status 1, no "Done!" and no output file left behind.
TEST(RoundTrip, DamagedAndMixedArchivesAreRefused) {
    char name[] = "/tmp/dorvik_e2e_XXXXXX";
    const std::string dir = mkdtemp(name);
    Generator gen(7);
    // Both runs use the same naming, so the 200 names of b are also the first 200 of a. What
    // differs is the number of reads, their bases and their qualities.
    std::ofstream(dir + "/a.fq") << to_fastq(gen.end(300, 100, ""));
    std::ofstream(dir + "/b.fq") << to_fastq(gen.end(200, 100, ""));
    for (const char* mode : {"gz", "bz", "zstd", "max"}) {
        const std::string word = mode;
        std::string ending = word == "gz"     ? ".gz"
                             : word == "bz"   ? ".bz2"
                             : word == "zstd" ? ".zst"
                                              : ".max";
        for (const char* run : {"a", "b"}) {
            RunResult comp = run_dorvik(
                {"-T", "1", "-c", mode, "-t", "work", "-o", run, std::string(run) + ".fq"}, dir);
            ASSERT_EQ(comp.status, 0) << comp.err;
        }
        const std::string q = dir + "/a.00_1.dorvikq" + ending;
        const std::string saved = read_file(q);
        // Each damage is built from the saved bytes before the first one is written, so damages do
        // not pile up. The foreign file is undamaged in itself and can only be refused because it
        // does not belong to this run.
        struct Damage {
            const char* what;
            std::string qualities;
        } damages[] = {
            {"cut in half", saved.substr(0, saved.size() / 2)},
            {"one bit flipped in the middle", flip_bit(saved, saved.size() / 2)},
            {"qualities of the other run", read_file(dir + "/b.00_1.dorvikq" + ending)},
        };
        for (const Damage& d : damages) {
            std::ofstream(q, std::ios::binary | std::ios::trunc) << d.qualities;
            // Names the reads file, so the damaged qualities are reached as another file of the
            // same part.
            RunResult dec = run_dorvik({"-d", "-o", "dec", "a.00_1.dorvikr" + ending}, dir);
            EXPECT_EQ(dec.status, 1) << mode << ", " << d.what << ": " << dec.err;
            EXPECT_NE(dec.err.find("(ERROR) "), std::string::npos) << mode << ", " << d.what;
            EXPECT_EQ(dec.err.find("Done!"), std::string::npos) << mode << ", " << d.what;
            EXPECT_FALSE(file_exists(dir + "/dec_1.fastq")) << mode << ", " << d.what;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Both ends' names files of a part hold the same names under the same header: the second end's
// file is the first end's bytes, part by part, in every mode but the strongest, and the run
// still checks and decodes whole.
TEST(RoundTrip, PairedNamesFilesOfEachPartAreTheSameBytes) {
    char name[] = "/tmp/dorvik_e2e_XXXXXX";
    const std::string dir = mkdtemp(name);
    Generator gen(21);
    // The input names end in /1 and /2, with no space before them, so they really differ between
    // the ends. Equal names files therefore show that the second end's own names are not what is
    // stored.
    std::ofstream(dir + "/a_1.fq") << to_fastq(gen.end(1000, 60, "/1"));
    std::ofstream(dir + "/a_2.fq") << to_fastq(gen.end(1000, 80, "/2"));
    struct Mode {
        std::vector<std::string> options;
        const char* ending;
    };
    // The position matters: the name check below treats index 5 as the mode with replaced names,
    // so a new entry before it has to move that number too.
    const std::vector<Mode> modes = {
        {{"-c", "no", "-T", "2"}, ""},
        {{"-c", "gz", "-T", "1"}, ".gz"},
        {{"-T", "3"}, ".gz"},
        {{"-c", "bz", "-T", "2"}, ".bz2"},
        {{"-c", "zstd", "-T", "2"}, ".zst"},
        {{"-n", "lib", "-T", "3"}, ".gz"},
        {{"-c", "no", "-B", "1M", "-T", "1"}, ""},
    };
    for (size_t m = 0; m < modes.size(); ++m) {
        const std::string prefix = "m" + std::to_string(m);
        std::vector<std::string> args = modes[m].options;
        // 1000 pairs by 300 give parts of 300, 300, 300 and 100, hence the four part numbers
        // below.
        args.insert(args.end(), {"-r", "-S", "300", "-t", "work", "-o", prefix, "a_1.fq"});
        RunResult comp = run_dorvik(args, dir);
        ASSERT_EQ(comp.status, 0) << m << comp.err;
        // Holds the names files of earlier parts. Without comparing against them, a run that wrote
        // the same names into every part would pass the equality check.
        std::vector<std::string> parts;
        for (const char* part : {"00", "01", "02", "03"}) {
            const std::string base = dir + "/" + prefix + "." + part;
            const std::string ending = std::string(".dorvikn") + modes[m].ending;
            const std::string names_1 = read_file(base + "_1" + ending);
            EXPECT_EQ(names_1, read_file(base + "_2" + ending)) << m << " part " << part;
            // Beyond the contents, the two files must agree in type and permissions, however the
            // second one came to be.
            struct stat one, two;
            ASSERT_EQ(stat((base + "_1" + ending).c_str(), &one), 0);
            ASSERT_EQ(stat((base + "_2" + ending).c_str(), &two), 0);
            EXPECT_EQ(one.st_mode, two.st_mode) << m << " part " << part;
            for (const std::string& earlier : parts)
                EXPECT_NE(earlier, names_1) << m << " part " << part;
            parts.push_back(names_1);
        }
        RunResult test = run_dorvik({"--test", prefix + ".dorvik"}, dir);
        EXPECT_EQ(test.status, 0) << m << test.out << test.err;
        // Part 02 is decoded alone and holds pairs 600 to 899, so its second end must have 300
        // records of four lines, 1200 line feeds.
        RunResult dec = run_dorvik(
            {"-d", "-r", "-o", prefix + "d", prefix + ".02_1.dorvikr" + modes[m].ending}, dir);
        ASSERT_EQ(dec.status, 0) << m << dec.err;
        const std::string second = read_file(dir + "/" + prefix + "d_2.fastq");
        EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 4 * 300) << m;
        const std::string first_name = second.substr(0, second.find('\n'));
        // rfind with position 0 tests for a prefix. Made-up names go on across parts, so part 02
        // starts at 2 * 300 = 600; for kept names only the common start is known, because the
        // stored order differs.
        EXPECT_EQ(first_name.rfind(m == 5 ? "@lib.600" : "@SIM:7:FC:1:", 0), 0u)
            << m << " " << first_name;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The second end's names repeat the first end's: the strongest mode stores them once, and the
// second end reads them from the first end's names file of its part.
TEST(RoundTrip, StrongestModeStoresPairNamesOnce) {
    char name[] = "/tmp/dorvik_e2e_XXXXXX";
    const std::string dir = mkdtemp(name);
    Generator gen(12);
    const std::vector<Record> first = gen.end(3000, 100, "/1");
    const std::vector<Record> second = gen.end(3000, 100, "/2");
    std::ofstream(dir + "/a_1.fq") << to_fastq(first);
    std::ofstream(dir + "/a_2.fq") << to_fastq(second);
    RunResult comp = run_dorvik(
        {"-T", "3", "-c", "max", "-r", "-S", "2000", "-t", "work", "-o", "a", "a_1.fq"}, dir);
    ASSERT_EQ(comp.status, 0) << comp.err;
    for (const char* part : {"00", "01"}) {
        const std::string names_1 = read_file(dir + "/a." + part + "_1.dorvikn.max");
        const std::string names_2 = read_file(dir + "/a." + part + "_2.dorvikn.max");
        // The lower bound shows that the first end really holds the names, so that the small
        // second file means sharing and not names lost from both.
        EXPECT_GT(names_1.size(), 1000u) << part;
        EXPECT_LT(names_2.size(), 200u) << part;  // headers and links
    }
    // The same reads as the plain mode gives them back, record for record.
    RunResult plain = run_dorvik(
        {"-T", "3", "-c", "no", "-r", "-S", "2000", "-t", "work", "-o", "p", "a_1.fq"}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Decompresses both parts of a run and returns the records of one end, sorted, as whole
    // four-line texts. Each call decodes afresh and writes the same output files again.
    auto records = [&dir](const std::string& prefix, int end) {
        std::vector<std::string> out;
        for (const char* part : {"00", "01"}) {
            const std::string tag = prefix + part;
            const std::string archive = prefix == "a" ? ".dorvikr.max" : ".dorvikr";
            RunResult dec =
                run_dorvik({"-d", "-o", tag, prefix + "." + part + "_1" + archive}, dir);
            // An ASSERT would not compile here, because it returns without a value and this
            // function has to return one.
            EXPECT_EQ(dec.status, 0) << dec.err;
            std::istringstream in(
                read_file(dir + "/" + tag + "_" + std::to_string(end) + ".fastq"));
            std::string record;
            int line_number = 0;
            for (std::string line; std::getline(in, line); ++line_number) {
                record += line + "\n";
                // Lines count from 0 within each part, so remainder 3 is the quality line that
                // completes a record. A cut-off last record is not added, which the count check
                // below then reveals.
                if (line_number % 4 == 3) {
                    out.push_back(record);
                    record.clear();
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int end : {1, 2}) {
        const std::vector<std::string> got = records("a", end);
        // Checked on its own because two runs that both lost records could still compare equal.
        EXPECT_EQ(3000u, got.size()) << end;
        EXPECT_EQ(records("p", end), got) << end;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Files of a later format version are refused with a message that says so, whichever of the
// part's files carries it. The run description goes first: with it, the changed byte is already
// refused as a checksum that differs.
TEST(RoundTrip, StrongestModeFilesOfANewerVersionAreRefused) {
    char name[] = "/tmp/dorvik_e2e_XXXXXX";
    const std::string dir = mkdtemp(name);
    Generator gen(11);
    std::ofstream(dir + "/a.fq") << to_fastq(gen.end(200, 100, ""));
    RunResult comp = run_dorvik({"-T", "2", "-c", "max", "-t", "work", "-o", "a", "a.fq"}, dir);
    ASSERT_EQ(comp.status, 0) << comp.err;
    ASSERT_EQ(std::remove((dir + "/a.dorvik").c_str()), 0);
    for (const char* kind : {"r", "q", "n"}) {
        const std::string file = dir + "/a.00_1.dorvik" + kind + ".max";
        const std::string saved = read_file(file);
        ASSERT_GT(saved.size(), 8u);
        ASSERT_EQ(saved.substr(0, 5), std::string("DVMX\x10", 5));
        std::string newer = saved;
        newer[4] = static_cast<char>(255);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << newer;
        RunResult dec = run_dorvik({"-d", "-o", "dec", "a.00_1.dorvikq.max"}, dir);
        EXPECT_EQ(dec.status, 1) << kind;
        EXPECT_NE(dec.err.find("(ERROR) " + file.substr(dir.size() + 1) +
                               " was written by a newer dorvik (format version 255)\n"),
                  std::string::npos)
            << kind << ": " << dec.err;
        EXPECT_FALSE(file_exists(dir + "/dec_1.fastq")) << kind;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
    }
    RunResult dec = run_dorvik({"-d", "-o", "dec", "a.00_1.dorvikq.max"}, dir);
    EXPECT_EQ(dec.status, 0) << dec.err;  // the restored files still decompress
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
