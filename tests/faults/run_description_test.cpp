// The run description through the real binary: what it lists, files of another run swapped in,
// stale parts of an earlier run, a paired run decompressed without -r, bit flips in every file of
// every mode, --test, -l, -d -a, and archives that have no description.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "fault_util.h"

namespace {

using namespace faults;

const char KIND_LETTERS[] = {'r', 'q', 'n'};

std::string ending_of(const std::string& mode) {
    if (mode == "gz" || mode == "pigz") return ".gz";
    if (mode == "bz") return ".bz2";
    if (mode == "zstd") return ".zst";
    if (mode == "max") return ".max";
    return "";
}

std::string data_file(const std::string& prefix, int part, int end, char kind,
                      const std::string& ending) {
    char name[64];
    std::snprintf(name, sizeof name, ".%02d_%d.dorvik%c", part, end, kind);
    return prefix + name + ending;
}

RunResult run_in(const std::string& dir, std::vector<std::string> args) {
    Command command(std::move(args), dir);
    command.timeout_seconds = 60;
    return run_program(command);
}

// Compresses `first` (and `second`, with -r) into prefix `prefix` of `dir` with `options`.
RunResult compress(const std::string& dir, const std::string& prefix, const std::string& mode,
                   const std::vector<Record>& first, const std::vector<Record>& second = {},
                   std::vector<std::string> options = {}) {
    const bool paired = !second.empty();
    write_file(dir + "/" + prefix + "_in_1.fq", to_fastq(first));
    if (paired) write_file(dir + "/" + prefix + "_in_2.fq", to_fastq(second));
    std::vector<std::string> args = {"-T", "2",   "-b", "1M", "-c", mode, "-t", prefix + "_work",
                                     "-o", prefix};
    args.insert(args.end(), options.begin(), options.end());
    if (paired) args.push_back("-r");
    args.push_back(prefix + "_in_1.fq");
    return run_in(dir, args);
}

std::vector<Record> restored(const std::vector<Record>& records) {
    std::vector<Record> out;
    for (const Record& r : records) out.push_back(as_restored(r));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Record> fastq_records(const std::string& path) {
    std::vector<Record> records;
    EXPECT_TRUE(parse_fastq(read_file(path), &records)) << path;
    std::sort(records.begin(), records.end());
    return records;
}

// A clean refusal that names `file` in its message and leaves no output beginning with "dec".
std::string refusal_problem(const RunResult& o, const std::string& dir, const std::string& file) {
    if (!o.refused()) return "not a clean refusal: " + o.describe();
    if (o.err.find(file) == std::string::npos) return "does not name " + file + ": " + o.err;
    const std::vector<std::string> left = files_with_prefix(dir, "dec");
    if (!left.empty()) return "left " + joined(left);
    return "";
}

std::string line_of(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

}  // namespace

// What the description holds, checked against the files on disk; no temporary name is left.
TEST(RunDescription, ListsTheRunAndEveryFileWithItsSize) {
    ScratchDir dir;
    const std::vector<Record> first = make_reads(1, 5, 12), second = make_reads(2, 5, 9);
    RunResult made = compress(dir.path(), "x", "gz", first, second, {"-S", "2"});
    ASSERT_EQ(made.status, 0) << made.describe();
    const std::string text = read_file(dir / "x.dorvik");
    EXPECT_EQ(text.compare(0, 13, "dorvik-run 1\n"), 0) << text;
    for (const char* line : {"mode pigz", "exact no", "layout paired", "ends 2", "names kept",
                             "reads 5", "read-length 12 9", "part-reads 2", "parts 3",
                             "part 0 1 2 12", "part 0 2 2 9", "part 2 1 1 12", "part 2 2 1 9"})
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    EXPECT_EQ(line_of(text, "input").substr(0, 6 + std::to_string(to_fastq(first).size()).size()),
              "input " + std::to_string(to_fastq(first).size()));
    EXPECT_EQ(line_of(text, "id").size(), 35u);
    for (int part = 0; part < 3; ++part) {
        for (int end = 1; end <= 2; ++end) {
            for (char kind : KIND_LETTERS) {
                const std::string name = data_file("x", part, end, kind, ".gz");
                const std::string size = std::to_string(read_file(dir / name).size());
                const std::string head = "file " + std::to_string(part) + " " +
                                         std::to_string(end) + " " + kind + " " + size + " ";
                const size_t at = text.find("\n" + head);
                ASSERT_NE(at, std::string::npos) << head;
                EXPECT_EQ(text.substr(at + 1 + head.size() + 17, name.size() + 1), name + "\n");
            }
        }
    }
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1, 6), "check ");
    // Two runs never share an identity.
    RunResult again = compress(dir.path(), "y", "gz", first, second);
    ASSERT_EQ(again.status, 0) << again.describe();
    EXPECT_NE(line_of(read_file(dir / "y.dorvik"), "id"), line_of(text, "id"));
    EXPECT_EQ(joined(files_with_prefix(dir.path(), "x.dorvik")), "x.dorvik");

    // The description has the permissions of the data files: bzip2 files are 0666 before the
    // umask, and whoever may read them may read the description that decompression needs.
    const mode_t saved = umask(022);
    RunResult shared = compress(dir.path(), "b", "bz", first);
    umask(saved);
    ASSERT_EQ(shared.status, 0) << shared.describe();
    struct stat data, description;
    ASSERT_EQ(stat((dir / "b.00_1.dorvikr.bz2").c_str(), &data), 0);
    ASSERT_EQ(stat((dir / "b.dorvik").c_str(), &description), 0);
    EXPECT_EQ(data.st_mode & 0777, 0644u);
    EXPECT_EQ(description.st_mode & 0777, 0644u);
}

// The second-end files of another run with the same read count and length are refused, by -d
// and by --test, naming the file.
TEST(RunDescription, SecondEndOfAnotherRunIsRefused) {
    ScratchDir dir;
    ASSERT_EQ(compress(dir.path(), "x", "no", make_reads(3, 6, 10), make_reads(4, 6, 10)).status,
              0);
    ASSERT_EQ(compress(dir.path(), "z", "no", make_reads(5, 6, 10), make_reads(6, 6, 10)).status,
              0);
    for (char kind : KIND_LETTERS)
        write_file(dir / data_file("x", 0, 2, kind, ""),
                   read_file(dir / data_file("z", 0, 2, kind, "")));
    const std::string swapped = data_file("x", 0, 2, 'r', "");
    EXPECT_EQ(refusal_problem(
                  run_in(dir.path(), {"-d", "-r", "-o", "dec", data_file("x", 0, 1, 'q', "")}),
                  dir.path(), swapped),
              "");
    RunResult test = run_in(dir.path(), {"--test", "x.dorvik", "z.00_1.dorvikn"});
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out,
              "x.dorvik: FAILED: " + swapped +
                  ": checksum differs from the one that the run description x.dorvik lists (the "
                  "file is damaged or belongs to another run)\n"
                  "z.dorvik: OK\n");
}

// -S 4 and then -S 8 into one prefix: parts 02 and 03 of the first run go at the switch. Put back
// (as a run stopped between the switch and their removal leaves them), they are refused as files
// of this run, and the whole run gives back exactly the second run's reads.
TEST(RunDescription, StalePartsOfAnEarlierRunGoOrAreRefused) {
    ScratchDir dir;
    const std::vector<Record> reads = make_reads(7, 16, 10);
    ASSERT_EQ(compress(dir.path(), "x", "gz", reads, {}, {"-S", "4"}).status, 0);
    const std::string stale = data_file("x", 2, 1, 'r', ".gz");
    const std::string stale_quality = data_file("x", 3, 1, 'q', ".gz");
    const std::string kept = read_file(dir / stale), kept_quality = read_file(dir / stale_quality);
    RunResult second = compress(dir.path(), "x", "gz", reads, {}, {"-S", "8"});
    ASSERT_EQ(second.status, 0) << second.describe();
    EXPECT_NE(second.err.find("Removed 6 files of the earlier run into x, x.02_1.dorvikn.gz to "
                              "x.03_1.dorvikr.gz\n"),
              std::string::npos)
        << second.err;
    EXPECT_FALSE(exists(dir / stale));
    EXPECT_FALSE(exists(dir / data_file("x", 3, 1, 'n', ".gz")));
    write_file(dir / stale, kept);
    write_file(dir / stale_quality, kept_quality);
    RunResult dec = run_in(dir.path(), {"-d", "-o", "dec", stale});
    EXPECT_EQ(refusal_problem(dec, dir.path(), stale), "");
    EXPECT_NE(dec.err.find("it lists parts 00 to 01"), std::string::npos) << dec.err;
    RunResult test = run_in(dir.path(), {"--test", data_file("x", 3, 1, 'q', ".gz")});
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out.compare(0, 18, "x.dorvik: FAILED: "), 0) << test.out;
    // Several files of the run on one command line are one run, each checked by its own name,
    // as a shell pattern over the prefix gives them; a stale one among them still fails it.
    RunResult several = run_in(dir.path(), {"--test", data_file("x", 0, 1, 'q', ".gz"),
                                            data_file("x", 1, 1, 'r', ".gz"), "x.dorvik"});
    EXPECT_EQ(several.status, 0) << several.describe();
    EXPECT_EQ(several.out, "x.dorvik: OK\n");
    several = run_in(dir.path(), {"--test", "x.dorvik", data_file("x", 1, 1, 'n', ".gz"), stale});
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.out, "x.dorvik: FAILED: " + stale +
                               " is not a file of the run that x.dorvik describes: it lists parts "
                               "00 to 01 (a file left by an earlier run?)\n");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-d", "-o", "dec", "x.dorvik"},
          std::vector<std::string>{"-d", "-a", "-o", "dec", data_file("x", 1, 1, 'n', ".gz")}}) {
        RunResult whole = run_in(dir.path(), args);
        ASSERT_EQ(whole.status, 0) << whole.describe();
        EXPECT_EQ(fastq_records(dir / "dec_1.fastq"), restored(reads)) << args[args.size() - 1];
    }
    // One part alone gives that part's reads only.
    ASSERT_EQ(run_in(dir.path(), {"-d", "-o", "one", data_file("x", 1, 1, 'r', ".gz")}).status, 0);
    EXPECT_EQ(fastq_records(dir / "one_1.fastq").size(), 8u);
}

// Without -r a paired run still gives both ends, as -r would, and an interleaved run gives its
// interleaved file; -r on a single-end run is refused.
TEST(RunDescription, LayoutFollowsTheRun) {
    ScratchDir dir;
    const std::vector<Record> first = make_reads(8, 5, 10), second = make_reads(9, 5, 11);
    ASSERT_EQ(compress(dir.path(), "p", "zstd", first, second).status, 0);
    ASSERT_EQ(run_in(dir.path(), {"-d", "-r", "-o", "withr", "p.00_1.dorvikr.zst"}).status, 0);
    RunResult plain = run_in(dir.path(), {"-d", "-o", "without", "p.00_1.dorvikr.zst"});
    ASSERT_EQ(plain.status, 0) << plain.describe();
    EXPECT_NE(plain.err.find("The run holds two ends: writing both (as -r)\n"), std::string::npos);
    for (const char* end : {"_1.fastq", "_2.fastq"})
        EXPECT_EQ(read_file(dir / (std::string("without") + end)),
                  read_file(dir / (std::string("withr") + end)))
            << end;
    EXPECT_EQ(fastq_records(dir / "without_2.fastq").size(), 5u);

    std::string interleaved;
    for (size_t i = 0; i < first.size(); ++i)
        interleaved += to_fastq({first[i]}) + to_fastq({second[i]});
    write_file(dir / "inter.fq", interleaved);
    ASSERT_EQ(
        run_in(dir.path(), {"-T", "2", "-c", "no", "-t", "w", "-i", "-o", "i", "inter.fq"}).status,
        0);
    ASSERT_EQ(run_in(dir.path(), {"-d", "-i", "-o", "withi", "i.00_1.dorvikq"}).status, 0);
    ASSERT_EQ(run_in(dir.path(), {"-d", "-o", "noi", "i.00_1.dorvikq"}).status, 0);
    EXPECT_EQ(read_file(dir / "noi_1.fastq"), read_file(dir / "withi_1.fastq"));
    EXPECT_FALSE(exists(dir / "noi_2.fastq"));

    ASSERT_EQ(compress(dir.path(), "s", "no", first).status, 0);
    EXPECT_EQ(refusal_problem(run_in(dir.path(), {"-d", "-r", "-o", "dec", "s.00_1.dorvikr"}),
                              dir.path(), "s.00_1.dorvikr"),
              "");
}

// Bit flips at seeded positions of every file of a run (the description too), in every mode:
// --test reports each one as a failed run, and -d of the damaged part refuses each one.
TEST(RunDescription, EveryBitFlipIsFoundByTestAndRefusedByDecompression) {
    struct Made {
        std::string mode, label;
        bool paired;
        std::map<std::string, std::string> files;  // name -> bytes, the description included
    };
    std::vector<Made> runs = {{"no", "no", false, {}},      {"gz", "gz", false, {}},
                              {"pigz", "pigz", false, {}},  {"bz", "bz", false, {}},
                              {"zstd", "zstd", false, {}},  {"max", "max", false, {}},
                              {"no", "no paired", true, {}}};
    for (Made& made : runs) {
        ScratchDir dir;
        RunResult o = made.paired ? compress(dir.path(), "x", made.mode, make_reads(10, 6, 20),
                                             make_reads(11, 6, 20), {"-S", "4"})
                                  : compress(dir.path(), "x", made.mode, make_reads(10, 6, 20));
        ASSERT_EQ(o.status, 0) << made.label << ": " << o.describe();
        for (const std::string& name : files_with_prefix(dir.path(), "x."))
            made.files[name] = read_file(dir / name);
    }
    struct Flip {
        const Made* run;
        std::string file;
        size_t bit;
    };
    std::vector<Flip> flips;
    std::mt19937 rng(2026);
    for (const Made& made : runs)
        for (const auto& file : made.files)
            for (int k = 0; k < 4; ++k)
                flips.push_back({&made, file.first, rng() % (8 * file.second.size())});

    const std::vector<std::string> problems =
        run_parallel<std::string>(flips.size(), cpu_parallel(), [&](size_t i) -> std::string {
            const Flip& flip = flips[i];
            ScratchDir dir;
            for (const auto& file : flip.run->files) {
                std::string bytes = file.second;
                if (file.first == flip.file)
                    bytes[flip.bit / 8] ^= static_cast<char>(1 << (flip.bit % 8));
                write_file(dir / file.first, bytes);
            }
            const std::string label =
                flip.run->label + ", " + flip.file + " bit " + std::to_string(flip.bit) + ": ";
            RunResult test = run_in(dir.path(), {"--test", "x.dorvik"});
            if (test.status != 1 || test.out.compare(0, 18, "x.dorvik: FAILED: ") != 0 ||
                std::count(test.out.begin(), test.out.end(), '\n') != 1)
                return label + "--test: " + test.out + test.describe();
            // -d is given the damaged file itself (its part is what it reads), or a file of
            // part 00 when the description is damaged.
            const std::string given = flip.file == "x.dorvik"
                                          ? data_file("x", 0, 1, 'r', ending_of(flip.run->mode))
                                          : flip.file;
            RunResult dec = run_in(dir.path(), {"-d", "-o", "dec", given});
            if (!dec.refused()) return label + "-d: " + dec.describe();
            const std::vector<std::string> left = files_with_prefix(dir.path(), "dec");
            if (!left.empty()) return label + "-d left " + joined(left);
            return "";
        });
    size_t failures = 0;
    for (const std::string& p : problems)
        if (!p.empty() && ++failures <= 10) ADD_FAILURE() << p;
    EXPECT_EQ(failures, 0u) << "of " << flips.size() << " flips";
}

// A flip inside part 01 is found by -d -a and by --test given part 00, but decompressing part 00
// alone checks only its own files.
TEST(RunDescription, DamageIsFoundInThePartsThatAreRead) {
    ScratchDir dir;
    const std::vector<Record> reads = make_reads(12, 8, 10);
    ASSERT_EQ(compress(dir.path(), "x", "bz", reads, {}, {"-S", "4"}).status, 0);
    const std::string damaged = data_file("x", 1, 1, 'q', ".bz2");
    std::string bytes = read_file(dir / damaged);
    bytes[bytes.size() / 2] ^= 0x10;
    write_file(dir / damaged, bytes);
    EXPECT_EQ(refusal_problem(run_in(dir.path(), {"-d", "-a", "-o", "dec", "x.00_1.dorvikr.bz2"}),
                              dir.path(), damaged),
              "");
    RunResult test = run_in(dir.path(), {"--test", "x.00_1.dorvikr.bz2"});
    EXPECT_EQ(test.status, 1);
    EXPECT_NE(test.out.find(damaged), std::string::npos) << test.out;
    RunResult first_part = run_in(dir.path(), {"-d", "-o", "part0", "x.00_1.dorvikr.bz2"});
    EXPECT_EQ(first_part.status, 0) << first_part.describe();
}

// -l shows what the run holds; -l --json gives the same as one JSON object. The run is a plain
// one of three known reads, so every size is known: 12 + 3 × 2 bases bytes, 8 + 2 + 5 + 6
// quality bytes, 1 + 3 × 3 name bytes, 78 input bytes; reads of 8 bases hold no core.
TEST(RunDescription, ListShowsTheRun) {
    ScratchDir dir;
    const std::vector<Record> reads = {{"r1", "ACGTACGT", "IIIIIIII"},
                                       {"r2", "ACGTTCGT", "II#IIIII"},
                                       {"r3 extra", "TTTNACGT", "IIII5III"}};
    ASSERT_EQ(compress(dir.path(), "x", "no", reads).status, 0);
    const std::string description = read_file(dir / "x.dorvik");
    const std::string id = line_of(description, "id").substr(3);
    RunResult table = run_in(dir.path(), {"-l", "x.00_1.dorvikq"});
    ASSERT_EQ(table.status, 0) << table.describe();
    EXPECT_EQ(table.out,
              "run             x.dorvik\n"
              "format version  1\n"
              "run identity    " +
                  id +
                  "\n"
                  "mode            no\n"
                  "exact           no\n"
                  "ends            1 (single-end)\n"
                  "names           kept\n"
                  "reads           3\n"
                  "read length     8\n"
                  "parts           1\n"
                  "lossy           0%\n"
                  "original        78 bytes\n"
                  "  input         x_in_1.fq, 78 bytes\n"
                  "stored          49 bytes\n"
                  "ratio           1.59\n"
                  "digests         none\n"
                  "\n"
                  "part  end  reads       length  stored bytes\n"
                  "00    1    3           8       49\n");

    RunResult json = run_in(dir.path(), {"-l", "--json", "x.dorvik", "x.00_1.dorvikr"});
    ASSERT_EQ(json.status, 0) << json.describe();
    auto hash = [&](char kind) {
        const std::string line = line_of(description, std::string("file 0 1 ") + kind);
        return line.substr(line.size() - 16 - 15, 16);
    };
    EXPECT_EQ(json.out,
              "{\"runs\":[{\"description\":\"x.dorvik\",\"format_version\":1,\"run_id\":\"" + id +
                  "\",\"mode\":\"no\",\"exact\":false,\"layout\":\"single\",\"ends\":1,"
                  "\"names_kept\":true,\"library\":null,\"quality_offset\":33,\"reads\":3,"
                  "\"read_length\":[8],\"part_reads\":0,\"lossy_percentage\":0,"
                  "\"unbucketed_reads\":3,\"original_bytes\":78,\"stored_bytes\":49,"
                  "\"ratio\":1.5918,\"inputs\":[{\"name\":\"x_in_1.fq\",\"bytes\":78}],"
                  "\"parts\":[{\"part\":0,\"ends\":[{\"end\":1,\"reads\":3,\"read_length\":8,"
                  "\"files\":[{\"kind\":\"r\",\"name\":\"x.00_1.dorvikr\",\"bytes\":18,"
                  "\"xxh3_64\":\"" +
                  hash('r') +
                  "\"},{\"kind\":\"q\",\"name\":\"x.00_1.dorvikq\",\"bytes\":21,\"xxh3_64\":\"" +
                  hash('q') +
                  "\"},{\"kind\":\"n\",\"name\":\"x.00_1.dorvikn\",\"bytes\":10,\"xxh3_64\":\"" +
                  hash('n') + "\"}]}]}],\"digests\":[]}]}\n");
}

// For gzip input the original size -l shows, and the ratio, are those of the FASTQ text; the size
// of the file as given is beside it.
TEST(RunDescription, ListGivesTheUncompressedSizeOfCompressedInput) {
    ScratchDir dir;
    const std::vector<Record> reads = {{"r1", "ACGTACGT", "IIIIIIII"},
                                       {"r2", "ACGTTCGT", "II#IIIII"},
                                       {"r3 extra", "TTTNACGT", "IIII5III"}};
    const std::string gz = gzip_bytes(to_fastq(reads));
    write_file(dir / "in.fq.gz", gz);
    RunResult run = run_in(dir.path(), {"-T", "1", "-c", "no", "-o", "x", "in.fq.gz"});
    ASSERT_EQ(run.status, 0) << run.describe();
    const std::string description = read_file(dir / "x.dorvik");
    EXPECT_EQ(description.compare(0, 13, "dorvik-run 2\n"), 0) << description;
    EXPECT_NE(description.find("\noriginal-bytes " + std::to_string(gz.size()) +
                               "\ntext-bytes 78\nstored-bytes 49\n"),
              std::string::npos)
        << description;

    RunResult table = run_in(dir.path(), {"-l", "x.dorvik"});
    ASSERT_EQ(table.status, 0) << table.describe();
    EXPECT_NE(table.out.find("format version  2\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("original        78 bytes\n"
                             "  compressed    " +
                             std::to_string(gz.size()) +
                             " bytes, as given\n"
                             "  input         in.fq.gz, " +
                             std::to_string(gz.size()) +
                             " bytes\n"
                             "stored          49 bytes\n"
                             "ratio           1.59\n"),
              std::string::npos)
        << table.out;
    RunResult json = run_in(dir.path(), {"-l", "--json", "x.dorvik"});
    ASSERT_EQ(json.status, 0) << json.describe();
    EXPECT_NE(json.out.find("\"original_bytes\":78,\"compressed_input_bytes\":" +
                            std::to_string(gz.size()) + ",\"stored_bytes\":49,\"ratio\":1.5918,"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(run_in(dir.path(), {"--test", "x.dorvik"}).out, "x.dorvik: OK\n");
}

// Archives without a description decompress as before after one warning line; --test checks
// what their codecs can; -a needs a description; -l shows what the part's headers say.
TEST(RunDescription, ArchivesWithoutADescription) {
    ScratchDir dir;
    const std::vector<Record> first = make_reads(13, 5, 10), second = make_reads(14, 5, 10);
    ASSERT_EQ(compress(dir.path(), "x", "gz", first, second).status, 0);
    ASSERT_EQ(std::remove((dir / "x.dorvik").c_str()), 0);
    const std::string warning =
        "Warning: x.00_1.dorvikr.gz has no run description beside it: nothing ties the files of "
        "this archive together\n";
    RunResult dec = run_in(dir.path(), {"-d", "-r", "-o", "dec", "x.00_1.dorvikr.gz"});
    ASSERT_EQ(dec.status, 0) << dec.describe();
    EXPECT_EQ(dec.err.find(warning), dec.err.find('\n') + 1) << dec.err;
    EXPECT_EQ(fastq_records(dir / "dec_2.fastq"), restored(second));

    RunResult test = run_in(dir.path(), {"--test", "x.00_1.dorvikr.gz"});
    EXPECT_EQ(test.status, 0) << test.describe();
    EXPECT_EQ(test.out, "x.00_1.dorvikr.gz: OK\n");
    EXPECT_NE(test.err.find(warning), std::string::npos);
    // A cut second end is found: --test checks both ends of the part.
    const std::string second_bases = read_file(dir / "x.00_2.dorvikr.gz");
    write_file(dir / "x.00_2.dorvikr.gz", second_bases.substr(0, second_bases.size() - 5));
    test = run_in(dir.path(), {"--test", "x.00_1.dorvikq.gz"});
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out.compare(0, 27, "x.00_1.dorvikq.gz: FAILED: "), 0) << test.out;

    RunResult all = run_in(dir.path(), {"-d", "-a", "-o", "dec2", "x.00_1.dorvikr.gz"});
    EXPECT_TRUE(all.refused()) << all.describe();
    EXPECT_NE(all.err.find("(ERROR) x.00_1.dorvikr.gz has no run description beside it, so its "
                           "other parts are not known\n"),
              std::string::npos)
        << all.err;

    // -l tells what the headers of the part say, and that there is no description.
    write_file(dir / "x.00_2.dorvikr.gz", second_bases);
    RunResult list = run_in(dir.path(), {"-l", "x.00_1.dorvikn.gz"});
    ASSERT_EQ(list.status, 0) << list.describe();
    const std::string stored = std::to_string(read_file(dir / "x.00_1.dorvikr.gz").size() +
                                              read_file(dir / "x.00_1.dorvikq.gz").size() +
                                              read_file(dir / "x.00_1.dorvikn.gz").size());
    for (const std::string& line :
         {std::string("run             x.00_1.dorvikn.gz\n"),
          std::string("format version  none: no run description, this part from its headers\n"),
          std::string("ends            2 (from two files or interleaved: not known without a "
                      "description)\n"),
          std::string("reads           5\n"), std::string("original        unknown\n"),
          "00    1    5           10      " + stored + "\n"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << list.out;
}

// A description that does not match its check line, or is not one, is refused.
TEST(RunDescription, DamagedDescriptionIsRefused) {
    ScratchDir dir;
    ASSERT_EQ(compress(dir.path(), "x", "no", make_reads(15, 4, 10)).status, 0);
    const std::string text = read_file(dir / "x.dorvik");
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    std::string reads_changed = text;
    reads_changed.replace(reads_changed.find("\nreads 4\n"), 9, "\nreads 5\n");
    const std::vector<Case> cases = {
        {"a changed count", reads_changed, "its checksum does not match its contents"},
        {"cut", text.substr(0, text.size() / 2), "it is damaged"},
        {"empty", "", "it is not a dorvik run description"},
    };
    for (const Case& c : cases) {
        write_file(dir / "x.dorvik", c.text);
        RunResult dec = run_in(dir.path(), {"-d", "-o", "dec", "x.00_1.dorvikr"});
        EXPECT_TRUE(dec.refused()) << c.what << ": " << dec.describe();
        EXPECT_NE(dec.err.find("(ERROR) x.dorvik: run description refused: "), std::string::npos)
            << c.what << ": " << dec.err;
        EXPECT_NE(dec.err.find(c.message), std::string::npos) << c.what << ": " << dec.err;
        RunResult test = run_in(dir.path(), {"--test", "x.dorvik"});
        EXPECT_EQ(test.status, 1) << c.what;
    }
}

// The new options refuse combinations that mean nothing, before reading any file.
TEST(RunDescription, OptionsThatDoNotGoTogetherAreRefused) {
    ScratchDir dir;
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--test", "-d", "-o", "x", "x.dorvik"}, "(ERROR) Give only one of -d, --test and -l.\n"},
        {{"-l", "--test", "x.dorvik"}, "(ERROR) Give only one of -d, --test and -l.\n"},
        {{"--json", "--test", "x.dorvik"}, "(ERROR) --json goes with -l only.\n"},
        {{"-a", "-o", "x", "in.fq"}, "(ERROR) -a goes with -d only.\n"},
        {{"--test"}, "(ERROR) No input file specified.\n"},
        {{"-l", "--json"}, "(ERROR) No input file specified.\n"},
    };
    for (const auto& c : cases) {
        RunResult o = run_in(dir.path(), c.args);
        EXPECT_TRUE(o.refused()) << c.args[0] << ": " << o.describe();
        EXPECT_EQ(o.err.substr(o.err.find('\n') + 1), c.error) << c.args[0];
        EXPECT_EQ(o.out, "");
    }
}
