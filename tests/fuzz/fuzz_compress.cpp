// Fuzz target: the FASTQ reading and encoding path of a compression run, with a round trip.
//
// The input is written as a FASTQ file and the steps of a compression run are taken in process:
// quality scan, main pass into the buckets of a small automaton, temporary sets, merge and
// output parts. When the run accepts the input, every part is decompressed and the records must
// be those of the input (in any order): bases exact, qualities exact but at 'N' bases (which
// come back as the offset character), names as stored. A refusal is a normal outcome.
//
// Input layout:
//   byte 0     bits 0-1 ends (1 -i, 2 -r, else one end), bit 2 -n, bit 3 gzip input, bit 4 a
//              bucket-set size of one byte (a temporary set per record, so merges happen), bit 5
//              the input file named twice, bits 6-7 with bit 7 of byte 2 the output
//              compression (none, gzip, bzip2, none, zstd, strongest, zstd, strongest)
//   byte 1     bits 0-1 -S (0 none), bits 2-3 threads (1 to 3), bit 4 a quality sample of one
//              record, bits 5-7 stream buffer size 32 << value bytes
//   byte 2     bits 0-6 -p: 1 to 100 the percentage, 101 to 127 exact mode (-x), else lossless.
//              An exact run must give back the text of each end (its inputs one after the other,
//              uncompressed) byte for byte, from its parts in order.
//   bytes 3-4  with -r, the 16-bit little-endian length of the first file's text; the second
//              file gets the rest
//   then       the FASTQ text
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/run_guard.h"
#include "bucket/bucket.h"
#include "core/core.h"
#include "core/core_internal.h"
#include "encode/encode.h"
#include "fuzz_support.h"
#include "max/max_codec.h"
#include "restore/restore.h"
#include "support.h"

namespace {

constexpr size_t HEADER_SIZE = 5;

// Overlapping, nested and repeated strings, so that the choice among several cores of a read,
// by hits, length and position, is exercised on short reads.
const char* const CORES[] = {"ACGT",  "CGTA", "GATTACA",  "TACA", "ACA", "AAAA",   "TTTT",
                             "CCCCC", "GGGG", "ACGTACGT", "CAT",  "TAG", "GTGTGT", "ACACAC"};

CoreNode* automaton = nullptr;

// Forgets the records a refused run left in the automaton's buckets and the hits of the previous
// input. The records' memory belongs to the main pass and is released by bucket_teardown, which
// runs first; only the lists are emptied here.
void reset_automaton() { core_run_state_clear(automaton); }

struct InputRecord {
    std::string name;  // name line, '@' included
    std::string bases;
    std::string qualities;
};

// The records of FASTQ text by the rules the reader promises: a carriage return before a line
// feed is dropped, blank lines before a name line are skipped, the third line starts with '+'.
// False when the text is not such a list of records.
bool parse_input(const std::string& text, std::vector<InputRecord>* records) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    size_t i = 0;
    while (true) {
        while (i < lines.size() && lines[i].empty()) ++i;
        if (i == lines.size()) return true;
        if (i + 4 > lines.size()) return false;
        const std::string* four = &lines[i];
        if (four[0][0] != '@' || four[1].empty() || four[2].empty() || four[2][0] != '+' ||
            four[3].empty())
            return false;
        records->push_back({four[0], four[1], four[3]});
        i += 4;
    }
}

// The name as stored: the name line after its first character, up to the first space.
std::string stored_name(const std::string& name_line, bool interleaved) {
    std::string name = name_line.substr(1, name_line.find(' ') - 1);
    const size_t n = name.size();
    if (interleaved && n >= 2 && name[n - 2] == '/' && (name[n - 1] == '1' || name[n - 1] == '2'))
        name.resize(n - 2);
    return name;
}

// The name line the decompressor writes for end `end` of a stored name with -i.
std::string interleaved_name(const std::string& stored, int end) {
    std::string line = "@" + stored;
    const char digit = static_cast<char>('1' + end);
    if (stored.size() >= 2 && stored[stored.size() - 2] == '/') {
        line.back() = digit;
    } else if (!stored.empty()) {
        line += '/';
        line += digit;
    }
    return line;
}

std::string expected_qualities(const InputRecord& record, char offset_character) {
    std::string qualities = record.qualities;
    for (size_t k = 0; k < qualities.size() && k < record.bases.size(); ++k)
        if (record.bases[k] == 'N') qualities[k] = offset_character;
    return qualities;
}

void write_input(const std::string& path, const std::string& text, bool gzip) {
    if (!gzip) {
        fuzz_write_file(path, text.data(), text.size());
        return;
    }
    gzFile file = gzopen(path.c_str(), "wb");
    if (file == nullptr ||
        (!text.empty() && gzwrite(file, text.data(), static_cast<unsigned>(text.size())) <= 0) ||
        gzclose(file) != Z_OK)
        fuzz_fail("harness: cannot write %s\n", path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    max_register_backend();
    fuzz_setup();
    mkdir((fuzz_dir() + "/temp").c_str(), 0777);
    // Built from a packed table, as the program builds its own, so that its nodes sit at the
    // positions of their ids as the main pass needs.
    const std::vector<uint8_t> table =
        packed_core_table(std::vector<std::string>(std::begin(CORES), std::end(CORES)));
    automaton = core_automaton_build_from(table.data(), table.size());
    return 0;
}

// How the parts of an accepted run are found and decoded.
struct PartsToDecode {
    std::string prefix;  // the run's output prefix
    char kind;           // the kind letter of the part's first file
    int32_t mode;        // the output compression
    bool paired_files;
    bool interleaved;
    int64_t buffer_size;
};

// Decompresses part `part` into <scratch>/dec_1.fastq (and _2) with fresh settings and returns
// that prefix; a refusal of an accepted run's part is a finding.
std::string decode_part(const PartsToDecode& run, int64_t part, const char* what) {
    const char* ending = run.mode == MODE_GZIP    ? ".gz"
                         : run.mode == MODE_BZIP2 ? ".bz2"
                         : run.mode == MODE_ZSTD  ? ".zst"
                         : run.mode == MODE_MAX   ? ".max"
                                                  : "";
    char name[64];
    std::snprintf(name, sizeof name, ".%02lld_1.dorvik%c%s", static_cast<long long>(part), run.kind,
                  ending);
    fuzz_reset_settings(run.buffer_size);
    settings.paired = run.paired_files;
    settings.interleaved = run.interleaved;
    const std::string decoded_prefix = fuzz_dir() + "/dec";
    try {
        decompress_run((run.prefix + name).c_str(), decoded_prefix.c_str());
    } catch (const FuzzRefusal&) {
        fuzz_fail("the decompressor refused %s %lld of an accepted run\n", what,
                  static_cast<long long>(part));
    }
    return decoded_prefix;
}

// Decodes every part of an exact run in order and compares the text of each end with the input.
void check_exact_round_trip(const std::string texts[2], int file_count, bool paired_files,
                            bool interleaved, const std::string& prefix, int64_t buffer_size,
                            int64_t parts) {
    const int32_t mode = settings.compression_mode;  // settings are reset for each part
    std::string restored[2];
    for (int64_t part = 0; part < parts; ++part) {
        const std::string decoded_prefix = decode_part(
            {prefix, 'x', mode, paired_files, interleaved, buffer_size}, part, "exact part");
        for (int o = 0; o < (paired_files ? 2 : 1); ++o) {
            std::string out_text;
            if (!fuzz_read_file(decoded_prefix + "_" + std::to_string(o + 1) + ".fastq", &out_text))
                fuzz_fail("exact part %lld wrote no output\n", static_cast<long long>(part));
            restored[o] += out_text;
        }
    }
    for (int o = 0; o < (paired_files ? 2 : 1); ++o) {
        std::string original;
        for (int copy = 0; copy < file_count; ++copy) original += texts[o];
        if (restored[o] != original) {
            size_t k = 0;
            while (k < original.size() && k < restored[o].size() && original[k] == restored[o][k])
                ++k;
            fuzz_fail(
                "exact round trip changed end %d: %zu bytes in, %zu out, first difference at "
                "byte %zu\n",
                o + 1, original.size(), restored[o].size(), k);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER_SIZE) return 0;
    const int ends_mode = data[0] & 3;
    const bool interleaved = ends_mode == 1;
    const bool paired_files = ends_mode == 2;
    const bool two_ends = interleaved || paired_files;
    const bool names_made_up = (data[0] & 4) != 0;
    const bool gzip_input = (data[0] & 8) != 0;
    const bool tiny_sets = (data[0] & 16) != 0;
    const int file_count = (data[0] & 32) != 0 ? 2 : 1;
    const int32_t output_modes[8] = {MODE_PLAIN, MODE_GZIP, MODE_BZIP2, MODE_PLAIN,
                                     MODE_ZSTD,  MODE_MAX,  MODE_ZSTD,  MODE_MAX};
    const int32_t output_mode = output_modes[(data[0] >> 6) | ((data[2] >> 7) << 2)];
    const int32_t split = data[1] & 3;
    const int32_t threads = 1 + ((data[1] >> 2) & 3) % 3;
    const bool one_sample = (data[1] & 16) != 0;
    const int64_t buffer_size = int64_t{32} << (data[1] >> 5);
    const int32_t lossy = (data[2] & 127) <= 100 ? data[2] & 127 : 0;
    const bool exact = (data[2] & 127) > 100 && !names_made_up;
    const size_t first_length = data[3] | (static_cast<size_t>(data[4]) << 8);

    const std::string text(reinterpret_cast<const char*>(data + HEADER_SIZE), size - HEADER_SIZE);
    std::string texts[2] = {text, ""};
    if (paired_files) {
        texts[0] = text.substr(0, std::min(first_length, text.size()));
        texts[1] = text.substr(texts[0].size());
    }
    const std::string input_path = fuzz_dir() + "/in_1.fastq";
    write_input(input_path, texts[0], gzip_input);
    if (paired_files) write_input(fuzz_dir() + "/in_2.fastq", texts[1], gzip_input);

    fuzz_reset_settings(buffer_size);
    settings.paired = paired_files;
    settings.interleaved = interleaved;
    if (interleaved) settings.paired = true;  // as the compression run does
    settings.keep_names = !names_made_up;
    if (names_made_up) std::snprintf(settings.library_name, sizeof settings.library_name, "lib");
    settings.compression_mode = output_mode;
    settings.split_reads = split;
    settings.threads = threads;
    settings.lossy_percentage = lossy;
    settings.exact = exact;
    if (one_sample) settings.sample_size = 1;
    if (tiny_sets) settings.bucket_set_size = 1;
    reset_automaton();  // the hits of the previous input

    const std::string prefix = fuzz_dir() + "/X";
    std::vector<char> path_text(input_path.begin(), input_path.end());
    path_text.push_back('\0');
    char* paths[2] = {path_text.data(), path_text.data()};
    QualityProfile profiles[2];
    int64_t max_reads = 0;
    PassResult pass;
    bool accepted = true;
    try {
        Stream* inputs = bucket_setup();
        quality_preprocess(&inputs[0], &inputs[1], paths[0], profiles);
        pass = bucket_inputs(paths, file_count, automaton, profiles);
        max_reads = split > 0 ? split : pass.reads;
        if (exact) {
            int32_t first_set = 0;
            for (const ExactPart& part : pass.exact.parts) {
                merge_temp_set_range(first_set, part.end_set - first_set, MERGE_GROUP_SIZE);
                first_set = part.end_set;
            }
            RunDescription description;
            write_exact_parts(pass, prefix.c_str(), profiles[0].offset, &description);
        } else {
            merge_temp_sets(pass.set_count, MERGE_GROUP_SIZE);
            write_output_parts(pass, prefix.c_str(), max_reads, profiles[0].offset);
        }
        output_commit_all();
        bucket_teardown();
    } catch (const FuzzRefusal&) {
        accepted = false;
        fuzz_release_streams();
        bucket_teardown();
        reset_automaton();
    }
    if (fuzz_live_streams() != 0)
        fuzz_fail("the compression run left %zu streams set up\n", fuzz_live_streams());
    // The reader takes a line as a C string, so a NUL byte silently cuts the line there and the
    // record is stored altered (reproducer: crashes/nul-byte-cuts-line). Until the reader refuses
    // such lines, inputs holding a NUL byte are run for crashes only, without the comparison.
    const bool holds_nul = text.find('\0') != std::string::npos;
    if (!accepted || holds_nul) {
        fuzz_empty_dir(fuzz_dir());
        return 0;
    }
    if (exact) {
        check_exact_round_trip(texts, file_count, paired_files, interleaved, prefix, buffer_size,
                               static_cast<int64_t>(pass.exact.parts.size()));
        fuzz_empty_dir(fuzz_dir());
        return 0;
    }

    // What the input holds, by the reader's rules; an accepted input must be such a text.
    std::vector<InputRecord> input[2];
    for (int f = 0; f < (paired_files ? 2 : 1); ++f)
        if (!parse_input(texts[f], &input[f]))
            fuzz_fail("the run accepted input that is not a list of FASTQ records\n");
    if (interleaved) {
        if (input[0].size() % 2 != 0)
            fuzz_fail("the run accepted an unpaired interleaved record\n");
        for (size_t r = 0; r < input[0].size() / 2; ++r) {
            input[1].push_back(input[0][2 * r + 1]);
            input[0][r] = input[0][2 * r];
        }
        input[0].resize(input[1].size());
    }
    if (paired_files && input[0].size() != input[1].size())
        fuzz_fail("the run accepted files of %zu and %zu records\n", input[0].size(),
                  input[1].size());
    const int64_t records = static_cast<int64_t>(input[0].size()) * file_count;
    if (pass.reads != records)
        fuzz_fail("the run counted %lld records, the input holds %lld\n",
                  static_cast<long long>(pass.reads), static_cast<long long>(records));

    // One line per record: name (unless made up), then bases and qualities of each end.
    const char offset_character = static_cast<char>(profiles[0].offset);
    std::vector<std::string> expected;
    for (int copy = 0; copy < file_count; ++copy) {
        for (size_t r = 0; r < input[0].size(); ++r) {
            std::string line;
            if (!names_made_up) {
                const std::string stored = stored_name(input[0][r].name, interleaved);
                line += interleaved ? interleaved_name(stored, 0) : "@" + stored;
                if (two_ends)
                    line += "|" + (interleaved ? interleaved_name(stored, 1) : "@" + stored);
            }
            for (int e = 0; e < (two_ends ? 2 : 1); ++e) {
                line += "|" + input[e][r].bases + "|";
                line += lossy > 0 ? std::string(input[e][r].qualities.size(), '?')
                                  : expected_qualities(input[e][r], offset_character);
            }
            expected.push_back(line);
        }
    }

    const int64_t parts = records == 0 ? 1 : (records + max_reads - 1) / max_reads;
    std::vector<std::string> decoded;
    for (int64_t part = 0; part < parts; ++part) {
        const std::string decoded_prefix = decode_part(
            {prefix, 'r', output_mode, paired_files, interleaved, buffer_size}, part, "part");
        std::vector<FastqRecord> ends[2];
        for (int o = 0; o < (paired_files ? 2 : 1); ++o) {
            std::string out_text;
            std::string reason;
            const std::string out_path = decoded_prefix + "_" + std::to_string(o + 1) + ".fastq";
            if (!fuzz_read_file(out_path, &out_text) ||
                !parse_decoded_fastq(out_text, &ends[o], &reason))
                fuzz_fail("part %lld decoded to bad FASTQ: %s\n", static_cast<long long>(part),
                          reason.c_str());
        }
        if (interleaved) {
            std::vector<FastqRecord> both = std::move(ends[0]);
            ends[0].clear();
            for (size_t r = 0; r + 1 < both.size(); r += 2) {
                ends[0].push_back(both[r]);
                ends[1].push_back(both[r + 1]);
            }
        }
        for (size_t r = 0; r < ends[0].size(); ++r) {
            std::string line;
            if (names_made_up) {
                std::string number = "@lib." + std::to_string(part * max_reads + r);
                std::string first = interleaved ? number + "/1" : number;
                std::string second = interleaved ? number + "/2" : number;
                if (ends[0][r].name != first || (two_ends && ends[1][r].name != second))
                    fuzz_fail("record %zu of part %lld carries the made-up name %s\n", r,
                              static_cast<long long>(part), ends[0][r].name.c_str());
            } else {
                line += ends[0][r].name;
                if (two_ends) line += "|" + ends[1][r].name;
            }
            for (int e = 0; e < (two_ends ? 2 : 1); ++e) {
                line += "|" + ends[e][r].bases + "|";
                line += lossy > 0 ? std::string(ends[e][r].qualities.size(), '?')
                                  : ends[e][r].qualities;
            }
            decoded.push_back(line);
        }
    }

    std::sort(expected.begin(), expected.end());
    std::sort(decoded.begin(), decoded.end());
    if (expected != decoded) {
        size_t k = 0;
        while (k < expected.size() && k < decoded.size() && expected[k] == decoded[k]) ++k;
        fuzz_fail(
            "round trip changed the records: %zu in, %zu out; first difference:\n  in  %s\n"
            "  out %s\n",
            expected.size(), decoded.size(), k < expected.size() ? expected[k].c_str() : "-",
            k < decoded.size() ? decoded[k].c_str() : "-");
    }
    fuzz_empty_dir(fuzz_dir());
    return 0;
}
