// Faulty and unusual FASTQ input through the real binary. Every case states its behaviour: a
// refusal (status 1, the exact "(ERROR) " line last on standard error, no "Done!", no output file
// left under the prefix) or faithful keeping (status 0, "Done!", and decompression gives back
// exactly the records that must be kept).
#include <gtest/gtest.h>

#include <map>

#include "fault_util.h"

namespace {

using namespace faults;

// One row of the table that run_input_case works through. An empty `error` marks input that must
// be accepted and compared with `kept`; a non-empty one marks a refusal, and `kept` is then not
// read.
struct InputCase {
    // The last two parameters have defaults, so an exact refusal can stop after its error line,
    // while an accepted row has to spell out "" and false to reach `kept`.
    InputCase(std::string label_, std::map<std::string, std::string> files_,
              std::vector<std::string> args_, std::string error_, bool error_anywhere_ = false,
              std::string kept_ = "")
        : label(std::move(label_)),
          files(std::move(files_)),
          args(std::move(args_)),
          error(std::move(error_)),
          error_anywhere(error_anywhere_),
          kept(std::move(kept_)) {}
    std::string label;
    std::map<std::string, std::string> files;  // input files made in the scratch directory
    std::vector<std::string> args;             // options and input files, besides -o and -t
    // In the exact mode this includes the closing line feed, so anything printed after the error
    // line fails the case.
    std::string error;            // refusals: the error line stderr ends with (or holds, see below)
    bool error_anywhere = false;  // the error line may be any "(ERROR) " line holding `error`
    // Plain FASTQ with bare '+' lines, whatever form the input had, because parse_fastq reads it.
    // Empty in an accepted row means that no records may come back.
    std::string kept;             // accepted single-end input: the records that must come back
};

const std::vector<std::string> BASE_OPTIONS = {"-T", "1", "-c", "no", "-b", "1M"};

// The fixed seed gives the same six reads of 50 bases on every call, so the record numbers written
// into the expected errors stay right.
std::vector<Record> base_reads() { return make_reads(11, 6, 50); }

// `records` is taken by value, so `change` edits a copy and the caller's reads stay intact for the
// next case.
std::string fastq_of(std::vector<Record> records,
                     const std::function<void(std::vector<Record>&)>& change = nullptr) {
    if (change) change(records);
    return to_fastq(records);
}

// The FASTQ text with the line `line` (counted from 0) replaced, or removed when `with` is null.
std::string with_line(const std::string& text, size_t line, const char* with) {
    // Lines are split and joined again with a line feed, so a last line without one would gain it.
    // A `line` past the end leaves the lines as they are.
    std::istringstream in(text);
    std::string out, current;
    for (size_t i = 0; std::getline(in, current); ++i) {
        if (i == line) {
            // Skipping the append still advances `i`, so removing one line does not make a later
            // line match.
            if (with == nullptr) continue;
            current = with;
        }
        out += current + "\n";
    }
    return out;
}

// The text cut `back` bytes before the start of the line `line` (counted from 0).
std::string cut_before_line(const std::string& text, size_t line, size_t back) {
    // After the loop `at` is the offset where the line starts; a line number equal to the count of
    // line feeds gives the end of the text. Going beyond that would make find return npos, and
    // npos + 1 restarts at 0. `back` must not exceed `at`, or the subtraction wraps and nothing is
    // cut.
    size_t at = 0;
    for (size_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
    return text.substr(0, at - back);
}

// Expects text with bare line feeds; a '\r' already there would be doubled.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

std::vector<InputCase> input_cases() {
    const std::vector<Record> reads = base_reads();
    const std::string text = to_fastq(reads);
    // Line numbers of record r (from 1): name 4(r-1), bases +1, '+' +2, qualities +3.
    auto line_of = [](int record, int which) {
        return static_cast<size_t>(4 * (record - 1) + which);
    };
    auto bad_base = [&](int record, char base) {
        return fastq_of(reads, [&](std::vector<Record>& r) { r[record - 1].bases[17] = base; });
    };
    auto bad_quality = [&](int record, char quality) {
        return fastq_of(reads, [&](std::vector<Record>& r) { r[record - 1].quals[3] = quality; });
    };
    std::vector<Record> long_read = make_reads(12, 3, 2498);
    std::vector<Record> pairs_1 = make_reads(13, 6, 40, "/1");
    std::vector<Record> pairs_2 = make_reads(14, 6, 40, "/2");
    std::vector<Record> interleaved;
    for (size_t i = 0; i < 5; ++i) {
        interleaved.push_back(pairs_1[i]);
        interleaved.push_back(pairs_2[i]);
    }
    interleaved.pop_back();  // 9 records: the last pair has no second end

    const std::string big = to_fastq(make_reads(15, 400, 100));
    std::string damaged_gzip = gzip_bytes(big);
    for (size_t k = damaged_gzip.size() / 2; k < damaged_gzip.size() / 2 + 8; ++k)
        damaged_gzip[k] = static_cast<char>(damaged_gzip[k] ^ 0x5a);
    const std::string whole_gzip = gzip_bytes(big);
    const std::string binary = random_bytes(16, 5000);

    const std::string whole_bzip2 = bzip2_bytes(big), whole_xz = xz_bytes(big),
                      whole_zstd = zstd_bytes(big);
    auto cut = [](const std::string& bytes) { return bytes.substr(0, bytes.size() * 2 / 3); };
    auto damaged_cases = [&](const char* kind, const std::string& whole, const char* member) {
        const std::string file = std::string("in.") + kind;
        return std::vector<InputCase>{
            {std::string(kind) + " input cut short",
             {{file, cut(whole)}},
             {file},
             "(ERROR) Cannot read " + file + ": damaged or truncated data\n"},
            {std::string(kind) + " input with text after its end",
             {{file, whole + "@more reads\n"}},
             {file},
             member == nullptr ? "(ERROR) Cannot read " + file + ": damaged or truncated data\n"
                               : "(ERROR) Cannot read " + file +
                                     ": damaged data after the end of " + member + "\n"},
        };
    };

    std::vector<InputCase> cases = {
        // Refused: the record structure is broken.
        {"truncated last record (no '+' and quality lines)",
         {{"in.fq", cut_before_line(text, line_of(6, 2), 0)}},
         {"in.fq"},
         "(ERROR) File in.fq, record 6: the file ends inside a record\n"},
        {"record cut inside its bases line",
         {{"in.fq", cut_before_line(text, line_of(6, 2), 20)}},
         {"in.fq"},
         "(ERROR) File in.fq, record 6: the file ends inside a record\n"},
        {"record cut inside its quality line",
         {{"in.fq", cut_before_line(text, line_of(7, 0), 10)}},
         {"in.fq"},
         "(ERROR) File in.fq, record 6: the quality line is not as long as the bases\n"},
        {"missing '+' line",
         {{"in.fq", with_line(text, line_of(3, 2), nullptr)}},
         {"in.fq"},
         "(ERROR) File in.fq, record 3: not a FASTQ record (the third line must start with "
         "'+')\n"},
        {"missing '@'",
         {{"in.fq", with_line(text, line_of(2, 0), reads[1].name.c_str())}},
         {"in.fq"},
         "(ERROR) File in.fq, record 2: not a FASTQ record (the name line must start with "
         "'@')\n"},
        {"empty bases and quality lines",
         {{"in.fq", with_line(with_line(text, line_of(4, 1), ""), line_of(4, 3), "")}},
         {"in.fq"},
         "(ERROR) File in.fq, record 4: an empty line inside the record (-x stores reads of "
         "length 0)\n"},

        // Refused: the record cannot be stored faithfully.
        {"variable read lengths (a shorter read in the middle)",
         {{"in.fq", fastq_of(reads,
                             [](std::vector<Record>& r) {
                                 r[3].bases.pop_back();
                                 r[3].quals.pop_back();
                             })}},
         {"in.fq"},
         "(ERROR) File in.fq, record 4: the read length differs from the first reads of this "
         "end (-x stores it)\n"},
        {"variable read lengths (a longer last read)",
         {{"in.fq", fastq_of(reads,
                             [](std::vector<Record>& r) {
                                 r[5].bases += "ACGT";
                                 r[5].quals += "FFFF";
                             })}},
         {"in.fq"},
         "(ERROR) File in.fq, record 6: the read length differs from the first reads of this "
         "end (-x stores it)\n"},
        {"lower-case base",
         {{"in.fq", bad_base(5, 'a')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 5: a base is not A, C, G, T or N (-x stores it)\n"},
        {"IUPAC base R",
         {{"in.fq", bad_base(1, 'R')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 1: a base is not A, C, G, T or N (-x stores it)\n"},
        {"base '.'",
         {{"in.fq", bad_base(2, '.')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 2: a base is not A, C, G, T or N (-x stores it)\n"},
        {"base '-'",
         {{"in.fq", bad_base(6, '-')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 6: a base is not A, C, G, T or N (-x stores it)\n"},
        {"quality byte 128",
         {{"in.fq", bad_quality(3, '\x80')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 3: a quality character is outside '!' to '~'\n"},
        {"quality byte 255",
         {{"in.fq", bad_quality(1, '\xff')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 1: a quality character is outside '!' to '~'\n"},
        {"quality byte ' '",
         {{"in.fq", bad_quality(4, ' ')}},
         {"in.fq"},
         "(ERROR) File in.fq, record 4: a quality character is outside '!' to '~'\n"},
        {"quality line longer than the bases",
         {{"in.fq", fastq_of(reads, [](std::vector<Record>& r) { r[2].quals += "F"; })}},
         {"in.fq"},
         "(ERROR) File in.fq, record 3: the quality line is not as long as the bases\n"},
        {"quality line shorter than the bases",
         {{"in.fq", fastq_of(reads, [](std::vector<Record>& r) { r[4].quals.pop_back(); })}},
         {"in.fq"},
         "(ERROR) File in.fq, record 5: the quality line is not as long as the bases\n"},
        {"a NUL byte inside the bases and qualities",
         {{"in.fq", fastq_of(reads,
                             [](std::vector<Record>& r) {
                                 r[1].bases[20] = '\0';
                                 r[1].quals[20] = '\0';
                             })}},
         {"in.fq"},
         "(ERROR) File in.fq, record 2: a line holds a NUL byte\n"},
        {"line over 2,498 characters",
         {{"in.fq", with_line(text, line_of(2, 0), ("@" + std::string(2498, 'x')).c_str())}},
         {"in.fq"},
         "(ERROR) File in.fq, record 2: a line is longer than 2498 characters (-x stores it)\n"},
        {"name over 255 characters",
         {{"in.fq", with_line(text, line_of(3, 0), ("@" + std::string(256, 'x')).c_str())}},
         {"in.fq"},
         "(ERROR) File in.fq, record 3: the name is longer than 255 characters (-x stores it)\n"},

        {"a sample size of 0",
         {{"in.fq", text}},
         {"-s", "0", "in.fq"},
         "(ERROR) Sample size must be positive.\n"},

        // Refused: the two ends do not pair up.
        {"partner file shorter",
         {{"in_1.fq", to_fastq(pairs_1)},
          {"in_2.fq", to_fastq(std::vector<Record>(pairs_2.begin(), pairs_2.end() - 1))}},
         {"-r", "in_1.fq"},
         "(ERROR) File in_2.fq ends before in_1.fq\n"},
        {"partner file longer",
         {{"in_1.fq", to_fastq(std::vector<Record>(pairs_1.begin(), pairs_1.end() - 1))},
          {"in_2.fq", to_fastq(pairs_2)}},
         {"-r", "in_1.fq"},
         "(ERROR) File in_2.fq has more records than in_1.fq\n"},
        {"interleaved file with an odd number of records",
         {{"in.fq", to_fastq(interleaved)}},
         {"-i", "in.fq"},
         "(ERROR) File in.fq, record 10: the file ends before the second end of the pair\n"},

        // Refused: not FASTQ at all, or a damaged gzip file.
        {"plain text",
         {{"in.fq", "Reads of the run are in the other folder.\nSee the sheet.\n"}},
         {"in.fq"},
         "(ERROR) File in.fq, record 1: not a FASTQ record (the name line must start with "
         "'@')\n"},
        {"binary file", {{"in.fq", binary}}, {"in.fq"}, "(ERROR) File in.fq", true},
        {"binary file that starts with '@'",
         {{"in.fq", "@" + binary}},
         {"in.fq"},
         "(ERROR) File in.fq",
         true},
        {"gzip input damaged in the middle",
         {{"in.fq.gz", damaged_gzip}},
         {"in.fq.gz"},
         "in.fq.gz",
         true},
        {"gzip input cut short",
         {{"in.fq.gz", whole_gzip.substr(0, whole_gzip.size() * 2 / 3)}},
         {"in.fq.gz"},
         "in.fq.gz",
         true},
        {"gzip input without its trailer",
         {{"in.fq.gz", whole_gzip.substr(0, whole_gzip.size() - 8)}},
         {"in.fq.gz"},
         "in.fq.gz",
         true},
    };

    // Kept faithfully.
    std::string blank_lines = "\n" + to_fastq({reads[0], reads[1]}) + "\n\n" +
                              to_fastq({reads[2], reads[3], reads[4]}) + "\n" +
                              to_fastq({reads[5]}) + "\n\n";
    std::string repeated_names;
    for (const Record& r : reads)
        repeated_names += "@" + r.name + "\n" + r.bases + "\n+" + r.name + "\n" + r.quals + "\n";
    std::vector<InputCase> kept = {
        {"blank lines between records", {{"in.fq", blank_lines}}, {"in.fq"}, "", false, text},
        {"Windows line ends", {{"in.fq", crlf(text)}}, {"in.fq"}, "", false, text},
        {"Windows line ends, gzip input",
         {{"in.fq.gz", gzip_bytes(crlf(text))}},
         {"in.fq.gz"},
         "",
         false,
         text},
        {"no line feed after the last record",
         {{"in.fq", text.substr(0, text.size() - 1)}},
         {"in.fq"},
         "",
         false,
         text},
        {"'+' line repeating the name", {{"in.fq", repeated_names}}, {"in.fq"}, "", false, text},
        {"reads of 2,498 bases",
         {{"in.fq", to_fastq(long_read)}},
         {"in.fq"},
         "",
         false,
         to_fastq(long_read)},
        {"gzip input of two members",
         {{"in.fq.gz", gzip_bytes(to_fastq({reads[0], reads[1], reads[2]})) +
                           gzip_bytes(to_fastq({reads[3], reads[4], reads[5]}))}},
         {"in.fq.gz"},
         "",
         false,
         text},
        {"empty input", {{"in.fq", ""}}, {"in.fq"}, "", false, ""},
        // Compressed input is known by its first bytes, whatever the file is called.
        {"bzip2 input of two streams",
         {{"in.fq.bz2", bzip2_bytes(to_fastq({reads[0], reads[1]})) +
                            bzip2_bytes(to_fastq({reads[2], reads[3], reads[4], reads[5]}))}},
         {"in.fq.bz2"},
         "",
         false,
         text},
        {"xz input of two streams",
         {{"in.xz", xz_bytes(big.substr(0, 7000)) + xz_bytes(big.substr(7000))}},
         {"in.xz"},
         "",
         false,
         big},
        {"zstd input of two frames, named .fq",
         {{"in.fq", zstd_bytes(big.substr(0, 9000)) + zstd_bytes(big.substr(9000))}},
         {"in.fq"},
         "",
         false,
         big},
    };
    cases.insert(cases.end(), kept.begin(), kept.end());
    for (const auto& more :
         {damaged_cases("bz2", whole_bzip2, "a bzip2 stream"),
          damaged_cases("xz", whole_xz, nullptr), damaged_cases("zst", whole_zstd, "a zstd frame")})
        cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// Runs one case in its own directory; returns what went wrong, empty when all is well.
std::string run_input_case(const InputCase& c) {
    // A directory per case lets parallel runs share the names in.fq, work and out without touching
    // each other's files.
    ScratchDir dir;
    for (const auto& file : c.files) write_file(dir / file.first, file.second);
    Command compress(BASE_OPTIONS, dir.path());
    // The case's own arguments go last, so its options follow the base ones and the input file
    // ends the command line.
    compress.args.insert(compress.args.end(), {"-t", "work", "-o", "out"});
    compress.args.insert(compress.args.end(), c.args.begin(), c.args.end());
    RunResult comp = run_program(compress);
    // Listed before decompression, and by the prefix "out", so neither "work" nor the later "dec"
    // files count as outputs.
    const std::vector<std::string> outputs = files_with_prefix(dir.path(), "out");

    if (!c.error.empty()) {
        if (!comp.refused()) return "not refused: " + comp.describe();
        const std::string& err = comp.err;
        // The loose mode searches from the first "(ERROR) " onward, so a file name printed earlier
        // does not count, while an expected text that itself begins with "(ERROR) " can still
        // match there. The exact mode compares the tail of stderr, and tests the size first
        // because the subtraction would wrap on a shorter text.
        bool matched =
            c.error_anywhere
                ? err.find("(ERROR) ") != std::string::npos &&
                      err.find(c.error, err.find("(ERROR) ")) != std::string::npos
                : err.size() >= c.error.size() &&
                      err.compare(err.size() - c.error.size(), c.error.size(), c.error) == 0;
        if (!matched) return "expected '" + c.error + "', got: " + comp.describe();
        if (!outputs.empty()) return "outputs left after a refusal: " + joined(outputs);
        return "";
    }

    if (comp.status != 0 || !comp.ended_with_done()) return "not accepted: " + comp.describe();
    // Must stay in byte order, because files_with_prefix sorts its result and the vectors are
    // compared element by element: '0' sorts before 'd', so "out.dorvik" comes last.
    const std::vector<std::string> expected = {"out.00_1.dorvikn", "out.00_1.dorvikq",
                                               "out.00_1.dorvikr", "out.dorvik"};
    if (outputs != expected) return "outputs are " + joined(outputs);
    RunResult dec = run_program(Command({"-d", "-o", "dec", "out.00_1.dorvikr"}, dir.path()));
    if (dec.status != 0 || !dec.ended_with_done()) return "decompression: " + dec.describe();

    std::vector<Record> want, got;
    // Separates a mistake in the table from a fault of the program.
    if (!parse_fastq(c.kept, &want)) return "the case's own records do not parse";
    const std::string restored = read_file(dir / "dec_1.fastq");
    if (!parse_fastq(restored, &got)) return "decompressed text is not FASTQ:\n" + restored;
    // Brings the expected records to the form that decompression yields: "M0:9:FC:1:1101:0
    // 1:N:0:ACGT" becomes "M0:9:FC:1:1101:0", and the quality under an N becomes '!'.
    for (Record& r : want) r = as_restored(r);
    // Sorting both sides makes the order of records irrelevant, while a lost or doubled record
    // still shows.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    // Has to come before the loop, which indexes `got` by the size of `want`.
    if (want.size() != got.size())
        return std::to_string(got.size()) + " records came back instead of " +
               std::to_string(want.size());
    // Reports the first difference in sorted order. One changed name can shift its neighbours, so
    // the two records shown need not be the same read.
    for (size_t i = 0; i < want.size(); ++i)
        if (!(want[i] == got[i]))
            return "record differs: @" + got[i].name + " " + got[i].bases + " " + got[i].quals +
                   " instead of @" + want[i].name + " " + want[i].bases + " " + want[i].quals;
    return "";
}

}  // namespace

TEST(InputFaults, EachCaseIsRefusedOrKeptFaithfully) {
    // The worker threads read this vector by reference; run_parallel joins them before it returns,
    // so it outlives them.
    const std::vector<InputCase> cases = input_cases();
    // Every compression builds the core automaton (about a second and 600 MB): a few at a time.
    const std::vector<std::string> results = run_parallel<std::string>(
        cases.size(), cpu_parallel(4), [&](size_t i) { return run_input_case(cases[i]); });
    // Checked after the threads have finished, and with EXPECT, so one failing case does not hide
    // the others. Results keep the order of the cases, so index i finds the right label.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].label;
}

// Two ends in two files with Windows line ends and blank lines: every pair comes back together.
TEST(InputFaults, PairedInputWithWindowsLineEndsKeepsEveryPair) {
    ScratchDir dir;
    // The ends have different lengths, 60 and 45, so read length must be handled per end. The
    // names differ only after the space, which as_restored cuts off.
    const std::vector<Record> first = make_reads(21, 8, 60, " 1:N:0:1");
    const std::vector<Record> second = make_reads(22, 8, 45, " 2:N:0:1");
    write_file(dir / "in_1.fq", crlf(to_fastq(first)));
    // Only the second file has blank lines, so its records sit one line lower than their partners.
    // Pairing by line number would fail here; it has to go by record.
    write_file(dir / "in_2.fq", "\r\n" + crlf(to_fastq(second)) + "\r\n");
    Command compress(BASE_OPTIONS, dir.path());
    // Only the first file is named; with -r the program takes in_2.fq as its partner.
    compress.args.insert(compress.args.end(), {"-t", "work", "-o", "out", "-r", "in_1.fq"});
    RunResult comp = run_program(compress);
    // ASSERT stops the test here, since without a successful compression there is nothing to
    // decompress.
    ASSERT_EQ(comp.status, 0) << comp.describe();
    // The helper joins both ends of a pair into one string before sorting, so a read that came
    // back with the wrong partner is caught even when every single read is present.
    expect_pairs_back(dir, "out.00_1.dorvikq", first, second, true);
}
