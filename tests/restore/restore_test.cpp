// Decompressor: hand-made archives in the exact header layout, decoded in a child process.
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <cstring>

#include "run/run_files.h"
#include "stream/stream.h"
#include "support.h"

namespace {

// One stored record: name, bases and the stored quality values (' ' where the base is N).
struct Rec {
    std::string name;
    std::string bases;
    std::string quals;
};

Bytes pack(const std::string& bases) {
    Bytes out((bases.size() + 3) / 4, 0);
    for (size_t k = 0; k < bases.size(); ++k) {
        int code = std::string("ACGT").find(bases[k]);
        if (code < 0) code = 0;
        out[k / 4] |= static_cast<uint8_t>(code << (6 - 2 * (k % 4)));
    }
    return out;
}

struct EndFiles {
    Bytes bases, quals, names;
};

// Qualities are stored without runs: every value a plain byte, which is a valid encoding.
EndFiles make_end(const std::vector<Rec>& recs, int32_t length, int64_t offset = 33) {
    EndFiles f;
    add_le32(f.bases, length);
    add_le64(f.bases, static_cast<int64_t>(recs.size()));
    add_le64(f.quals, offset);
    f.names.push_back(1);
    for (const Rec& r : recs) {
        Bytes packed = pack(r.bases);
        f.bases.insert(f.bases.end(), packed.begin(), packed.end());
        add_text(f.quals, r.quals);
        f.names.push_back(static_cast<uint8_t>(r.name.size()));
        add_text(f.names, r.name);
    }
    return f;
}

Bytes library_names(int64_t first, const std::string& library) {
    Bytes names{0};
    add_le64(names, first);
    add_text(names, library);
    return names;
}

// Writes <dir>/<stem>.dorvikr, .dorvikq and .dorvikn.
void write_end(const ScratchDir& dir, const std::string& stem, const EndFiles& f) {
    write_file(dir / (stem + ".dorvikr"), f.bases);
    write_file(dir / (stem + ".dorvikq"), f.quals);
    write_file(dir / (stem + ".dorvikn"), f.names);
}

std::string fastq(const std::string& name, const std::string& bases, const std::string& quals) {
    return "@" + name + "\n" + bases + "\n+\n" + quals + "\n";
}

// Runs a decompression of `given` with prefix <dir>/out after `configure` adjusted the settings.
ChildResult decompress(
    const ScratchDir& dir, const std::string& given, const std::function<void()>& configure = [] {},
    const std::string& prefix = "out") {
    ChildResult result = run_in_child([&] {
        reset_settings();
        configure();
        std::string path = dir / given;
        std::string out = prefix == "-" ? "-" : dir / prefix;
        decompress_run(path.c_str(), out.c_str());
    });
    // These archives are made without a run description: each decompression begins with the
    // one warning line that says so, which the cases below need not repeat.
    const std::string warning = "Warning: " + dir / given +
                                " has no run description beside it: nothing ties the files of "
                                "this archive together\n";
    EXPECT_EQ(result.err.compare(0, warning.size(), warning), 0) << result.err;
    if (result.err.compare(0, warning.size(), warning) == 0) result.err.erase(0, warning.size());
    // Plain files keep no checksum: a second line then says that nothing verifies them.
    const std::string unverified = "Warning: " + dir / given +
                                   " is stored without compression (-c no), which keeps no "
                                   "checksum: nothing verifies the reads it gives back\n";
    if (result.err.compare(0, unverified.size(), unverified) == 0)
        result.err.erase(0, unverified.size());
    return result;
}

// Three reads: a quality run 'I' 132, an N with a run '#' 130, and an empty name.
EndFiles literal_archive() {
    EndFiles f;
    f.bases = {5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x1B, 0x00, 0x00, 0x40, 0xFF, 0x80};
    f.quals = {33, 0, 0, 0, 0, 0, 0, 0, 'I', 132, 'I', ' ', '#', 130, 'A', 'B', 'C', 'D', 'E'};
    f.names = {1, 2, 'r', '1', 1, 'x', 0};
    return f;
}

const std::string LITERAL_FASTQ =
    "@r1\nACGTA\n+\nIIIII\n"
    "@x\nANAAC\n+\nI!###\n"
    "@\nTTTTG\n+\nABCDE\n";

}  // namespace

TEST(SetKindLetter, ReplacesTheKindOfTheLastMarkerAndLeavesOtherNamesAlone) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"x.00_1.dorvikr.gz", "x.00_1.dorvikq.gz"},
        {"a.dorvikn.00_1.dorvikn", "a.dorvikn.00_1.dorvikq"},
        {"a.dorvik_dir/run.00_1.dorvikr.zst", "a.dorvik_dir/run.00_1.dorvikq.zst"},
        {"x.00_1.dorvikr.dorvik", "x.00_1.dorvikq.dorvik"},  // the last marker has no kind
        {"plain_name", "plain_name"},
        {"ends.dorvik", "ends.dorvik"},  // no kind letter to replace: the terminator stays
        {"a.dorvik_x", "a.dorvik_x"},
    };
    for (const Case& c : cases) {
        char path[TEXT_SIZE];
        std::strcpy(path, c.in);
        set_kind_letter(path, 'q');
        EXPECT_STREQ(path, c.out) << c.in;
    }
}

TEST(Decompress, LiteralArchiveFromAnyOfItsThreeFiles) {
    ScratchDir dir;
    write_end(dir, "a.00_1", literal_archive());
    for (const char* given : {"a.00_1.dorvikr", "a.00_1.dorvikq", "a.00_1.dorvikn"}) {
        ChildResult r = decompress(dir, given);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "out_1.fastq"), LITERAL_FASTQ) << given;
        EXPECT_EQ(r.err.substr(0, r.err.find("Time elapsed")),
                  "Paired-end 0, file format detected: plain\n"
                  "Created part 0 as " +
                      dir / "out_1.fastq" + " with 3 reads\n");
        size_t time = r.err.find("Time elapsed: ");
        ASSERT_NE(time, std::string::npos);
        EXPECT_EQ(r.err.size() - time, std::string("Time elapsed: 00:00:00\n").size()) << r.err;
    }
}

TEST(Decompress, GzipAndBzip2ArchivesAreDetectedFromTheirFirstBytes) {
    struct Case {
        int32_t mode;
        const char* ending;
        const char* word;
    } cases[] = {{MODE_GZIP, ".gz", "gzip"}, {MODE_BZIP2, ".bz2", "bzip"}};
    for (const Case& c : cases) {
        ScratchDir dir;
        EndFiles f = literal_archive();
        ChildResult made = run_in_child([&] {
            reset_settings();
            Stream s;
            stream_init(&s, c.mode);
            const std::pair<const char*, Bytes*> files[] = {
                {"r", &f.bases}, {"q", &f.quals}, {"n", &f.names}};
            for (auto& [kind, bytes] : files) {
                std::string path = dir / (std::string("a.00_1.dorvik") + kind);
                stream_open(&s, path.c_str(), 1);
                stream_write(&s, bytes->data(), static_cast<int64_t>(bytes->size()));
                stream_close(&s);
            }
            stream_free(&s);
        });
        ASSERT_EQ(made.status, 0) << made.err;
        ChildResult r = decompress(dir, std::string("a.00_1.dorvikq") + c.ending);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            r.err.rfind(std::string("Paired-end 0, file format detected: ") + c.word + "\n", 0), 0u)
            << r.err;
        EXPECT_EQ(read_file(dir / "out_1.fastq"), LITERAL_FASTQ);
    }
}

TEST(Decompress, NameRulesForInterleavedAndPairedOutput) {
    ScratchDir dir;
    std::vector<Rec> recs = {
        {"read7", "ACGT", "IIII"}, {"x/3", "CCCC", "JJJJ"}, {"", "GGGG", "KKKK"}};
    write_end(dir, "p.00_1", make_end(recs, 4));
    std::vector<Rec> second = {
        {"read7", "TTTT", "AAAA"}, {"x/3", "GGGA", "BBBB"}, {"", "CCAT", "CCCC"}};
    write_end(dir, "p.00_2", make_end(second, 4));

    ChildResult r = decompress(dir, "p.00_1.dorvikr", [] { settings.interleaved = true; });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out_1.fastq"),
              fastq("read7/1", "ACGT", "IIII") + fastq("read7/2", "TTTT", "AAAA") +
                  fastq("x/1", "CCCC", "JJJJ") + fastq("x/2", "GGGA", "BBBB") +
                  fastq("", "GGGG", "KKKK") + fastq("", "CCAT", "CCCC"));
    EXPECT_NE(r.err.find("Paired-end 1, file format detected: plain\n"), std::string::npos);
    EXPECT_FALSE(file_exists(dir / "out_2.fastq"));

    // Paired files: two outputs, names as stored, one message per output.
    r = decompress(dir, "p.00_1.dorvikn", [] { settings.paired = true; });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        read_file(dir / "out_1.fastq"),
        fastq("read7", "ACGT", "IIII") + fastq("x/3", "CCCC", "JJJJ") + fastq("", "GGGG", "KKKK"));
    EXPECT_EQ(
        read_file(dir / "out_2.fastq"),
        fastq("read7", "TTTT", "AAAA") + fastq("x/3", "GGGA", "BBBB") + fastq("", "CCAT", "CCCC"));
    EXPECT_NE(r.err.find("Created part 0 as " + dir / "out_2.fastq" + " with 3 reads\n"),
              std::string::npos);
}

TEST(Decompress, MadeUpNamesCountFromTheStoredFirstReadNumber) {
    ScratchDir dir;
    std::vector<Rec> recs = {{"", "AC", "II"}, {"", "GT", "II"}};
    EndFiles first = make_end(recs, 2);
    EndFiles second = make_end(recs, 2);
    first.names = second.names = library_names(5, "lib");
    write_end(dir, "s.01_1", first);
    write_end(dir, "s.01_2", second);

    ChildResult r = decompress(dir, "s.01_1.dorvikr", [] { settings.interleaved = true; });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out_1.fastq"),
              fastq("lib.5/1", "AC", "II") + fastq("lib.5/2", "AC", "II") +
                  fastq("lib.6/1", "GT", "II") + fastq("lib.6/2", "GT", "II"));
    EXPECT_EQ(r.err.find("Using library name"), std::string::npos);

    // -n on decompression: names counted from 0 under the given name, names files not needed.
    unlink((dir / "s.01_1.dorvikn").c_str());
    r = decompress(dir, "s.01_1.dorvikq", [] {
        settings.keep_names = false;
        std::strcpy(settings.library_name, "mylib");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out_1.fastq"),
              fastq("mylib.0", "AC", "II") + fastq("mylib.1", "GT", "II"));
    EXPECT_NE(r.err.find("Using library name mylib\n"), std::string::npos);
}

TEST(Decompress, LongestReadAndNameFitTheBuffers) {
    ScratchDir dir;
    std::string bases(2499, 'G');
    bases[0] = 'N';
    std::string quals(2499, 'F');
    quals[0] = ' ';
    std::string name(255, 'n');
    name[253] = '/';
    EndFiles f = make_end({{name, bases, quals}}, 2499, 64);
    write_end(dir, "l.00_1", f);
    write_end(dir, "l.00_2", f);
    ChildResult r = decompress(dir, "l.00_1.dorvikr", [] { settings.interleaved = true; });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected_bases = "N" + bases.substr(1);
    std::string expected_quals = "@" + quals.substr(1);
    std::string n1 = name, n2 = name;
    n1[254] = '1';
    n2[254] = '2';
    EXPECT_EQ(read_file(dir / "out_1.fastq"), fastq(n1, expected_bases, expected_quals) +
                                                  fastq(n2, expected_bases, expected_quals));
}

TEST(Decompress, SplitOutputPartsAndTheirMessages) {
    struct Case {
        int records;
        bool paired;
        std::vector<int> part_sizes;
    } cases[] = {{10, false, {4, 4, 2}}, {8, false, {4, 4}}, {5, true, {4, 1}}, {0, false, {0}}};
    for (const Case& c : cases) {
        ScratchDir dir;
        std::vector<Rec> recs;
        for (int i = 0; i < c.records; ++i) recs.push_back({"r" + std::to_string(i), "ACG", "III"});
        write_end(dir, "x.00_1", make_end(recs, 3));
        if (c.paired) write_end(dir, "x.00_2", make_end(recs, 3));
        ChildResult r = decompress(dir, "x.00_1.dorvikr", [&] {
            settings.split_reads = 4;
            settings.paired = c.paired;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected_messages;
        int read = 0;
        for (size_t p = 0; p < c.part_sizes.size(); ++p) {
            for (int end = 1; end <= (c.paired ? 2 : 1); ++end) {
                char name[64];
                std::snprintf(name, sizeof name, "out_%d.part%02zu.fastq", end, p);
                expected_messages += "Created part " + std::to_string(p + 1) + " as " + dir / name +
                                     " with " + std::to_string(c.part_sizes[p]) + " reads\n";
                std::string expected;
                for (int i = 0; i < c.part_sizes[p]; ++i)
                    expected += fastq("r" + std::to_string(read + i), "ACG", "III");
                EXPECT_EQ(read_file(dir / name), expected) << c.records << " part " << p;
            }
            read += c.part_sizes[p];
        }
        char extra[64];
        std::snprintf(extra, sizeof extra, "out_1.part%02zu.fastq", c.part_sizes.size());
        EXPECT_FALSE(file_exists(dir / extra)) << c.records;
        EXPECT_NE(r.err.find(expected_messages), std::string::npos) << r.err;
    }
}

TEST(Decompress, InterleavedToStandardOutput) {
    ScratchDir dir;
    write_end(dir, "i.00_1", make_end({{"q", "AC", "II"}}, 2));
    write_end(dir, "i.00_2", make_end({{"q", "GT", "JJ"}}, 2));
    ChildResult r = decompress(
        dir, "i.00_1.dorvikr", [] { settings.interleaved = true; }, "-");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fastq("q/1", "AC", "II") + fastq("q/2", "GT", "JJ"));
    EXPECT_NE(r.err.find("Created part 0 as - with 1 reads\n"), std::string::npos);
}

TEST(Decompress, MissingFilesAndUnequalEnds) {
    ScratchDir dir;
    write_end(dir, "m.00_1", make_end({{"a", "AC", "II"}}, 2));
    write_end(dir, "m.00_2", make_end({{"a", "AC", "II"}, {"b", "AC", "II"}}, 2));
    ChildResult r = decompress(dir, "m.00_1.dorvikr", [] { settings.paired = true; });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(ERROR) Paired-ends do not have the same number of reads.\n"),
              std::string::npos);

    // The second end is there: a file missing from the first is named before anything is read.
    auto missing = [&dir](const char* given, const char* removed) {
        return "(ERROR) " + dir / given +
               " has no run description beside it, and its part has two ends, but " +
               dir / removed + " is missing: the part cannot be given back whole\n";
    };
    struct Case {
        const char* removed;
        std::string message;
    } cases[] = {
        {"m.00_1.dorvikr", missing("m.00_1.dorvikq", "m.00_1.dorvikr")},
        {"m.00_1.dorvikq", missing("m.00_1.dorvikr", "m.00_1.dorvikq")},
        {"m.00_1.dorvikn", missing("m.00_1.dorvikr", "m.00_1.dorvikn")},
    };
    for (const Case& c : cases) {
        write_end(dir, "m.00_1", make_end({{"a", "AC", "II"}}, 2));
        unlink((dir / c.removed).c_str());
        r = decompress(
            dir, std::string(c.removed) == "m.00_1.dorvikr" ? "m.00_1.dorvikq" : "m.00_1.dorvikr");
        EXPECT_EQ(r.status, 1) << c.removed;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir / "out_1.fastq"));
    }
}

// Damaged or mixed archives: refused with a message naming the file, status 1, no output left.
TEST(Decompress, DamagedArchivesAreRefused) {
    auto good = [] { return make_end({{"a", "ACGTA", "IIIII"}, {"bb", "CCCCC", "JJJJJ"}}, 5); };
    struct Case {
        const char* what;
        std::function<void(EndFiles&)> damage;
        const char* file;  // kind letter of the file the message names
        const char* message;
    } cases[] = {
        {"negative read length", [](EndFiles& f) { f.bases[3] = 0xFF; }, "r", "read length"},
        {"read length 2500",
         [](EndFiles& f) {
             f.bases[0] = 0xC4;
             f.bases[1] = 0x09;
         },
         "r", "read length"},
        {"negative count", [](EndFiles& f) { f.bases[11] = 0x80; }, "r", "read count"},
        {"count too high", [](EndFiles& f) { f.bases[4] = 3; }, "n", "file ends"},
        {"count too low", [](EndFiles& f) { f.bases[4] = 1; }, "r", "more data"},
        {"huge count", [](EndFiles& f) { f.bases[10] = 0x7F; }, "n", "file ends"},
        {"offset 0", [](EndFiles& f) { f.quals[0] = 0; }, "q", "quality offset"},
        {"names flag 2", [](EndFiles& f) { f.names[0] = 2; }, "n", "names flag"},
        {"run byte first", [](EndFiles& f) { f.quals[8] = 131; }, "q", "run byte"},
        {"run past the read",
         [](EndFiles& f) {
             f.quals.erase(f.quals.begin() + 9, f.quals.begin() + 13);
             f.quals.insert(f.quals.begin() + 9, 133);
         },
         "q", "run past"},
        {"control value", [](EndFiles& f) { f.quals[9] = '\n'; }, "q", "quality value"},
        {"trailing bases", [](EndFiles& f) { f.bases.push_back(0); }, "r", "more data"},
        {"trailing quality", [](EndFiles& f) { f.quals.push_back('I'); }, "q", "more data"},
        {"trailing name", [](EndFiles& f) { f.names.push_back(0); }, "n", "more data"},
        {"name past the end", [](EndFiles& f) { f.names[3] = 200; }, "n", "file ends"},
        {"line feed in a name", [](EndFiles& f) { f.names[2] = '\n'; }, "n", "line feed"},
        {"negative first read", [](EndFiles& f) { f.names = library_names(-1, "x"); }, "n",
         "first read"},
        {"library name too long",
         [](EndFiles& f) { f.names = library_names(0, std::string(2500, 'a')); }, "n",
         "library name"},
        {"mixed archives: qualities of a three-read part",
         [](EndFiles& f) {
             f.quals = make_end({{"", "A", "I"}, {"", "A", "I"}, {"", "A", "I"}}, 1).quals;
         },
         "q", ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        EndFiles f = good();
        c.damage(f);
        write_end(dir, "d.00_1", f);
        ChildResult r = decompress(dir, "d.00_1.dorvikr");
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("Paired-end 0", 0), 0u) << c.what;
        std::string named = "(ERROR) " + dir / (std::string("d.00_1.dorvik") + c.file) + ": ";
        EXPECT_NE(r.err.find(named), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("Created part"), std::string::npos) << c.what;
        EXPECT_FALSE(file_exists(dir / "out_1.fastq")) << c.what;
    }
}

TEST(Decompress, EveryTruncationOfEveryFileIsRefused) {
    EndFiles first = make_end({{"a", "ACGTA", "II%%I"}, {"bb", "CNCCC", "J JJJ"}}, 5);
    first.quals = {33, 0, 0, 0, 0, 0, 0, 0, 'I', 'I', '%', '%', 'I', 'J', ' ', 'J', 130};
    for (int kind = 0; kind < 3; ++kind) {
        Bytes* file = kind == 0 ? &first.bases : kind == 1 ? &first.quals : &first.names;
        for (size_t keep = 0; keep < file->size(); ++keep) {
            ScratchDir dir;
            EndFiles cut = first;
            Bytes* target = kind == 0 ? &cut.bases : kind == 1 ? &cut.quals : &cut.names;
            target->resize(keep);
            write_end(dir, "t.00_1", cut);
            ChildResult r = decompress(dir, "t.00_1.dorvikr");
            std::string name = dir / (std::string("t.00_1.dorvik") + "rqn"[kind]);
            EXPECT_EQ(r.status, 1) << name << " cut to " << keep << ": " << r.err;
            EXPECT_NE(r.err.find("(ERROR) " + name + ": "), std::string::npos)
                << name << " cut to " << keep << ": " << r.err;
            EXPECT_FALSE(file_exists(dir / "out_1.fastq"));
        }
    }
}
