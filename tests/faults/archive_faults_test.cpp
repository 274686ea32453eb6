// Damaged archives through the real binary: random bytes, extreme header fields, every cut, every
// bit flip of the compressed files, run bytes where a read starts, and files of different runs.
// A run passes when it either refuses cleanly (status 1, an "(ERROR) " line, no "Done!", no output
// file left) or, where the damage is in a place no one checks, ends with status 0 and exactly the
// original FASTQ. A crash, a hang, any other status or altered output fails.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "fault_util.h"

namespace {

using namespace faults;

const char KINDS[] = {'r', 'q', 'n'};

// The three files of one part and end, and the FASTQ they decompress to.
struct Archive {
    std::map<char, std::string> files;   // kind letter -> bytes
    std::string ending;                  // "", ".gz" or ".bz2"
    std::string restored;                // "-d" output of the undamaged files
    std::map<char, std::string> second;  // second-end files of a paired archive
};

std::string file_name(const std::string& prefix, int end, char kind, const std::string& ending) {
    return prefix + ".00_" + std::to_string(end) + ".dorvik" + kind + ending;
}

// Small archives made once by the real binary: 3 reads of 8 bases (A) in every mode, 4 reads of 8
// (B) and 3 reads of 12 (C) plain, and two paired archives of 3 and 4 pairs (P, Q) plain.
class Archives {
  public:
    static const Archives& get() {
        static Archives archives;
        return archives;
    }
    const Archive& operator[](const std::string& name) const { return made_.at(name); }
    std::string error;  // what went wrong while making them

  private:
    struct ArchiveRecipe {
        std::string name, mode;
        std::vector<Record> first, second;
    };

    Archives() {
        const std::vector<Record> a = {{"r1", "ACGTACGT", "IIIIIIII"},
                                       {"r2", "ACGTTCGT", "II#IIIII"},
                                       {"r3 extra", "TTTNACGT", "IIII5III"}};
        const std::vector<ArchiveRecipe> recipes = {
            {"A", "no", a, {}},
            {"A.gz", "gz", a, {}},
            {"A.bz", "bz", a, {}},
            {"B", "no", make_reads(31, 4, 8), {}},
            {"C", "no", make_reads(32, 3, 12), {}},
            {"P", "no", make_reads(33, 3, 8), make_reads(34, 3, 8)},
            {"Q", "no", make_reads(35, 4, 8), make_reads(36, 4, 8)},
        };
        std::vector<std::string> problems = run_parallel<std::string>(
            recipes.size(), cpu_parallel(4), [&](size_t i) { return make(recipes[i]); });
        for (const std::string& p : problems) error += p;
    }

    std::string make(const ArchiveRecipe& recipe) {
        ScratchDir dir;
        const bool paired = !recipe.second.empty();
        write_file(dir / (paired ? "in_1.fq" : "in.fq"), to_fastq(recipe.first));
        if (paired) write_file(dir / "in_2.fq", to_fastq(recipe.second));
        Command compress({"-T", "1", "-b", "1M", "-c", recipe.mode, "-t", "work", "-o", "x"},
                         dir.path());
        if (paired)
            compress.args.insert(compress.args.end(), {"-r", "in_1.fq"});
        else
            compress.args.push_back("in.fq");
        RunResult comp = run_program(compress);
        if (comp.status != 0) return recipe.name + ": " + comp.describe();

        Archive archive;
        archive.ending = recipe.mode == "no" ? "" : recipe.mode == "gz" ? ".gz" : ".bz2";
        for (char kind : KINDS) {
            archive.files[kind] = read_file(dir / file_name("x", 1, kind, archive.ending));
            if (paired)
                archive.second[kind] = read_file(dir / file_name("x", 2, kind, archive.ending));
        }
        RunResult dec = run_program(
            Command({"-d", "-o", "dec", file_name("x", 1, 'r', archive.ending)}, dir.path()));
        if (dec.status != 0) return recipe.name + " decompression: " + dec.describe();
        archive.restored = read_file(dir / "dec_1.fastq");
        std::lock_guard<std::mutex> hold(lock_);
        made_[recipe.name] = archive;
        return "";
    }

    std::mutex lock_;
    std::map<std::string, Archive> made_;
};

// One damaged part: the files to write, the options of the decompression and what may happen.
struct Damaged {
    std::string label;
    std::map<char, std::string> files;   // first end, by kind letter
    std::map<char, std::string> second;  // second end (-r), empty for single-end
    std::string ending;
    std::vector<std::string> options;  // besides -d -o dec FILE
    bool must_refuse = true;           // false: status 0 with `restored` output is also fine
    std::string restored;              // the output an accepted run must give
    std::string error;                 // when set, a refusal must say this
};

// Decompresses one damaged part in its own directory; returns what went wrong, empty if fine.
std::string judge(const Damaged& d) {
    ScratchDir dir;
    for (const auto& f : d.files) write_file(dir / file_name("x", 1, f.first, d.ending), f.second);
    for (const auto& f : d.second) write_file(dir / file_name("x", 2, f.first, d.ending), f.second);
    Command decompress({"-d"}, dir.path());
    decompress.args.insert(decompress.args.end(), d.options.begin(), d.options.end());
    decompress.args.insert(decompress.args.end(), {"-o", "dec", file_name("x", 1, 'r', d.ending)});
    decompress.timeout_seconds = 30;
    // An endless decoder must not fill the disk before the time-out notices it.
    decompress.max_file_bytes = 16 << 20;
    RunResult o = run_program(decompress);
    const std::vector<std::string> outputs = files_with_prefix(dir.path(), "dec");
    if (o.status == 1) {
        if (!o.refused()) return "status 1 without a clean error: " + o.describe();
        if (!d.error.empty() && o.err.find(d.error) == std::string::npos)
            return "refused without '" + d.error + "': " + o.describe();
        if (!outputs.empty()) return "output left after a refusal: " + joined(outputs);
        return "";
    }
    if (o.status == 0 && !d.must_refuse) {
        if (!o.ended_with_done()) return "status 0 without Done!: " + o.describe();
        if (read_file(dir / "dec_1.fastq") != d.restored) return "accepted with altered output";
        return "";
    }
    return (o.status == 0 ? "accepted: " : "not a clean refusal: ") + o.describe();
}

void expect_all(const std::vector<Damaged>& cases) {
    const std::vector<std::string> results = run_parallel<std::string>(
        cases.size(), cpu_parallel(), [&](size_t i) { return judge(cases[i]); });
    size_t failures = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (results[i].empty()) continue;
        // Bit-flip tables hold thousands of cases: show the first few failures in full.
        if (++failures <= 20) ADD_FAILURE() << cases[i].label << ": " << results[i];
    }
    EXPECT_EQ(failures, 0u) << "of " << cases.size() << " cases";
}

Damaged from(const std::string& label, const Archive& a) {
    Damaged d;
    d.label = label;
    d.files = a.files;
    d.ending = a.ending;
    d.restored = a.restored;
    return d;
}

std::string patched(std::string bytes, size_t offset, const std::string& with) {
    if (bytes.size() < offset + with.size()) bytes.resize(offset + with.size());
    bytes.replace(offset, with.size(), with);
    return bytes;
}

// Offsets in a plain qualities file where each read's bytes begin: a byte below 128 is one value,
// a byte b above 128 adds b - 128, and a read ends when it holds `length` values.
std::vector<size_t> read_starts(const std::string& qualities, int length) {
    std::vector<size_t> starts;
    int values = length;
    for (size_t k = 8; k < qualities.size(); ++k) {
        if (values >= length) {
            starts.push_back(k);
            values = 0;
        }
        unsigned char b = static_cast<unsigned char>(qualities[k]);
        values += b < 128 ? 1 : b - 128;
    }
    return starts;
}

class ArchiveFaults : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Archives::get().error, ""); }
    const Archive& archive(const std::string& name) { return Archives::get()[name]; }
};

}  // namespace

// The fixtures are what the tests below assume: undamaged parts decompress to their reads.
TEST_F(ArchiveFaults, UndamagedArchivesDecompress) {
    EXPECT_EQ(
        archive("A").restored,
        "@r1\nACGTACGT\n+\nIIIIIIII\n@r2\nACGTTCGT\n+\nII#IIIII\n@r3\nTTTNACGT\n+\nIII!5III\n");
    EXPECT_EQ(archive("A.gz").restored, archive("A").restored);
    EXPECT_EQ(archive("A.bz").restored, archive("A").restored);
    for (const char* mode : {"A", "A.gz", "A.bz"}) {
        Damaged d = from(std::string("undamaged ") + mode, archive(mode));
        d.must_refuse = false;
        EXPECT_EQ(judge(d), "") << mode;
    }
}

TEST_F(ArchiveFaults, RandomBytesAsEachFileAreRefused) {
    std::vector<Damaged> cases;
    const std::vector<std::pair<std::string, std::string>> leads = {
        {"plain", ""}, {"gzip magic", "\x1f\x8b"}, {"bzip2 magic", "BZh9"}};
    for (const char* name : {"A", "A.gz", "A.bz"}) {
        for (char kind : KINDS) {
            for (const auto& lead : leads) {
                for (size_t size : {1, 12, 200, 5000}) {
                    for (unsigned seed = 0; seed < 3; ++seed) {
                        Damaged d =
                            from(std::string(name) + " " + kind + " = " + lead.first + " random " +
                                     std::to_string(size) + "/" + std::to_string(seed),
                                 archive(name));
                        d.files[kind] = lead.second + random_bytes(seed * 7919 + size, size);
                        cases.push_back(d);
                    }
                }
            }
        }
    }
    expect_all(cases);
}

// Every header field at the edges of its range, with names read and with names made up (-n),
// which reads no names file and so must still find the end of the other files.
TEST_F(ArchiveFaults, ExtremeHeaderFieldsAreRefused) {
    struct Field {
        const char* what;
        char kind;
        size_t offset;
        std::string bytes;
    };
    const std::vector<Field> fields = {
        {"read length -1", 'r', 0, le_bytes(-1, 4)},
        {"read length 0", 'r', 0, le_bytes(0, 4)},
        {"read length 7", 'r', 0, le_bytes(7, 4)},
        {"read length 9", 'r', 0, le_bytes(9, 4)},
        {"read length 2500", 'r', 0, le_bytes(2500, 4)},
        {"read length 2^31-1", 'r', 0, le_bytes(INT32_MAX, 4)},
        {"read length -2^31", 'r', 0, le_bytes(INT32_MIN, 4)},
        {"read count -1", 'r', 4, le_bytes(-1, 8)},
        {"read count 0", 'r', 4, le_bytes(0, 8)},
        {"read count 2", 'r', 4, le_bytes(2, 8)},
        {"read count 4", 'r', 4, le_bytes(4, 8)},
        {"read count 2^32+3", 'r', 4, le_bytes((int64_t{1} << 32) + 3, 8)},
        {"read count 2^62", 'r', 4, le_bytes(int64_t{1} << 62, 8)},
        {"read count 2^63-1", 'r', 4, le_bytes(INT64_MAX, 8)},
        {"read count -2^63", 'r', 4, le_bytes(INT64_MIN, 8)},
        {"read length 0, count 2^62", 'r', 0, le_bytes(0, 4) + le_bytes(int64_t{1} << 62, 8)},
        {"quality offset 0", 'q', 0, le_bytes(0, 8)},
        {"quality offset 32", 'q', 0, le_bytes(32, 8)},
        {"quality offset 34", 'q', 0, le_bytes(34, 8)},
        {"quality offset 255", 'q', 0, le_bytes(255, 8)},
        {"quality offset 33 + 2^32", 'q', 0, le_bytes((int64_t{1} << 32) + 33, 8)},
        {"quality offset -1", 'q', 0, le_bytes(-1, 8)},
        // Made-up names count on from the first read number: the count must not overflow.
        {"first read number 2^63-1", 'n', 0, std::string(1, '\0') + le_bytes(INT64_MAX, 8) + "lib"},
        {"first read number 2^63-3", 'n', 0,
         std::string(1, '\0') + le_bytes(INT64_MAX - 2, 8) + "lib"},
        {"names flag 2", 'n', 0, "\x02"},
        {"names flag 255", 'n', 0, "\xff"},
        {"first name length 255", 'n', 1, "\xff"},
        {"first name length 0", 'n', 1, std::string(1, '\0')},
    };
    std::vector<Damaged> cases;
    for (const char* name : {"A", "A.gz", "A.bz"}) {
        for (const Field& f : fields) {
            // The damage sits under the compression: the codec has nothing to object to.
            Damaged d = from(std::string(name) + ": " + f.what, archive("A"));
            d.files[f.kind] = patched(d.files[f.kind], f.offset, f.bytes);
            d.ending = archive(name).ending;
            for (auto& file : d.files)
                file.second = d.ending == ".gz"    ? gzip_bytes(file.second)
                              : d.ending == ".bz2" ? bzip2_bytes(file.second)
                                                   : file.second;
            cases.push_back(d);
            if (f.kind != 'n') {
                d.label += ", -n lib";
                d.options = {"-n", "lib"};
                cases.push_back(d);
            }
        }
    }
    expect_all(cases);
}

TEST_F(ArchiveFaults, EveryCutOfEachFileIsRefused) {
    std::vector<Damaged> cases;
    for (const char* name : {"A", "A.gz", "A.bz"}) {
        for (char kind : KINDS) {
            const std::string whole = archive(name).files.at(kind);
            for (size_t length = 0; length < whole.size(); ++length) {
                Damaged d = from(std::string(name) + " " + kind + " cut to " +
                                     std::to_string(length) + " of " + std::to_string(whole.size()),
                                 archive(name));
                d.files[kind] = whole.substr(0, length);
                cases.push_back(d);
            }
        }
    }
    expect_all(cases);
}

// Every single-bit flip of every compressed file. The codecs' checks catch flips in the data;
// flips in fields no one checks (a gzip time stamp, a bzip2 block size that still fits) decode
// to the original.
TEST_F(ArchiveFaults, EveryBitFlipOfCompressedFilesIsRefusedOrHarmless) {
    std::vector<Damaged> cases;
    for (const char* name : {"A.gz", "A.bz"}) {
        for (char kind : KINDS) {
            const std::string whole = archive(name).files.at(kind);
            for (size_t bit = 0; bit < 8 * whole.size(); ++bit) {
                Damaged d = from(std::string(name) + " " + kind + " bit " + std::to_string(bit),
                                 archive(name));
                d.files[kind][bit / 8] = static_cast<char>(whole[bit / 8] ^ (1 << (bit % 8)));
                d.must_refuse = false;
                cases.push_back(d);
            }
        }
    }
    expect_all(cases);
}

// Damage inside the qualities of a plain part, which only the decoder can notice.
TEST_F(ArchiveFaults, DamagedQualityBytesAreRefused) {
    const Archive& a = archive("A");
    const std::string q = a.files.at('q');
    const std::vector<size_t> starts = read_starts(q, 8);
    ASSERT_EQ(starts.size(), 3u);
    struct Patch {
        std::string what;
        size_t offset;
        std::string bytes;
        std::string error;
    };
    std::vector<Patch> patches;
    for (size_t r = 0; r < starts.size(); ++r) {
        const std::string read = "read " + std::to_string(r + 1);
        patches.push_back(
            {"run byte 0x81 at the start of " + read, starts[r], "\x81", "begins with a run byte"});
        patches.push_back(
            {"run byte 0xff at the start of " + read, starts[r], "\xff", "begins with a run byte"});
        patches.push_back(
            {"run past the length of " + read, starts[r] + 1, "\x88", "run past its length"});
        patches.push_back(
            {"line feed as a quality of " + read, starts[r], "\n", "is not a quality character"});
    }
    std::vector<Damaged> cases;
    for (const Patch& p : patches) {
        Damaged d = from(p.what, a);
        d.files['q'] = patched(q, p.offset, p.bytes);
        d.error = p.error;
        cases.push_back(d);
    }
    // A byte 128 adds no value, so a read can hold any number of them: harmless, not damage.
    Damaged empty_run = from("byte 128 inside a read", a);
    empty_run.files['q'] = q.substr(0, starts[1] + 1) + "\x80" + q.substr(starts[1] + 1);
    empty_run.must_refuse = false;
    cases.push_back(empty_run);
    expect_all(cases);
}

// Files of two different runs put together. Bases and qualities of runs whose reads differ in
// count or length are told apart; two runs of the same shape, or names files of two runs with the
// same number of reads, are not (the format holds no run identity).
TEST_F(ArchiveFaults, FilesOfDifferentArchivesAreRefused) {
    struct Mix {
        const char* what;
        const char* bases;
        const char* qualities;
        const char* names;
    };
    const std::vector<Mix> mixes = {
        {"qualities of more reads", "A", "B", "A"}, {"bases of more reads", "B", "A", "A"},
        {"names of more reads", "A", "A", "B"},     {"qualities of longer reads", "A", "C", "A"},
        {"bases of longer reads", "C", "A", "A"},   {"only the bases of another", "B", "C", "C"},
    };
    std::vector<Damaged> cases;
    for (const Mix& m : mixes) {
        Damaged d = from(m.what, archive("A"));
        d.files = {{'r', archive(m.bases).files.at('r')},
                   {'q', archive(m.qualities).files.at('q')},
                   {'n', archive(m.names).files.at('n')}};
        cases.push_back(d);
    }
    // Plain bases with gzip qualities: the format of the bases file decides, and gzip bytes are
    // no qualities. (The other way round, gzip reading passes plain data through unchanged.)
    Damaged kinds = from("plain bases, gzip qualities and names", archive("A"));
    kinds.files['q'] = archive("A.gz").files.at('q');
    kinds.files['n'] = archive("A.gz").files.at('n');
    cases.push_back(kinds);
    Damaged passed = from("gzip bases, plain qualities and names", archive("A.gz"));
    passed.files['q'] = archive("A").files.at('q');
    passed.files['n'] = archive("A").files.at('n');
    passed.must_refuse = false;
    cases.push_back(passed);

    // Two ends of different runs, -r: the read counts differ.
    Damaged pairs = from("second end of another paired run", archive("P"));
    pairs.second = archive("Q").second;
    pairs.options = {"-r"};
    pairs.error = "(ERROR) Paired-ends do not have the same number of reads.\n";
    cases.push_back(pairs);
    Damaged pairs_i = pairs;
    pairs_i.label += ", -i";
    pairs_i.options = {"-i"};
    cases.push_back(pairs_i);
    Damaged half = from("second end's qualities of another paired run", archive("P"));
    half.second = archive("P").second;
    half.second['q'] = archive("Q").second.at('q');
    half.options = {"-r"};
    cases.push_back(half);
    // With two outputs the second end is decoded on a thread of its own: its faults are refused
    // as well, and no output is left.
    for (char kind : KINDS) {
        Damaged cut = from(std::string("second end's ") + kind + " cut in half, -r", archive("P"));
        cut.second = archive("P").second;
        cut.second[kind].resize(cut.second[kind].size() / 2);
        cut.options = {"-r"};
        cases.push_back(cut);
    }
    expect_all(cases);
}
