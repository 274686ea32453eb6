// Fuzz target: the decompressor over the three files of one part (and the second end's three).
//
// Input layout:
//   byte 0      options: bits 0-1 ends (1 -r, 2 -i, else one end), bit 2 -n, bit 3 the second
//               end's files are copies of the first end's, bits 4-5 which file is named on the
//               command line (bases, qualities, names), bits 6-7 -S (0 none, else 1 to 3)
//   byte 1      bits 0-2 stream buffer size, 16 << value bytes; bit 3 an exact part: the last
//               piece is the first end's exact file (.dorvikx) instead, copied for the second end,
//               whose names file is then the exact runs' flag alone
//   bytes 2-11  five 16-bit little-endian lengths: first end's bases, qualities and names files,
//               second end's bases and qualities files; the second end's names file is the rest
//   then        the files' bytes, each length cut to what is left
// A refusal is a normal outcome. Output that the decompressor accepts must be well-formed FASTQ
// with the same number of records per end and full parts before the last.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "fuzz_support.h"
#include "max/max_codec.h"
#include "restore/restore.h"

namespace {

constexpr size_t HEADER_SIZE = 12;
const char* const KINDS = "rqn";

std::string end_file(int end, int kind) {
    return fuzz_dir() + "/X.00_" + std::to_string(end + 1) + ".dorvik" + KINDS[kind];
}

// The plain header's read count of a bases file, or -1 when the file is compressed (gzip, bzip2,
// zstd or the strongest mode's container) or short.
int64_t plain_read_count(const std::string& bases) {
    if (bases.size() < 12) return -1;
    const unsigned char a = bases[0], b = bases[1];
    if ((a == 0x1f && b == 0x8b) || (a == 'B' && b == 'Z')) return -1;
    if (bases.compare(0, 4, "\x28\xb5\x2f\xfd") == 0 || bases.compare(0, 4, "DVMX") == 0) return -1;
    uint64_t count = 0;
    for (int i = 11; i >= 4; --i) count = (count << 8) | static_cast<unsigned char>(bases[i]);
    return static_cast<int64_t>(count);
}

// Reads and checks the outputs of an accepted run; returns the records per output.
void check_outputs(int outputs, int64_t split, bool names_made_up, bool interleaved,
                   int64_t expected_records) {
    std::vector<size_t> totals(outputs, 0);
    for (int o = 0; o < outputs; ++o) {
        std::vector<std::string> files;
        if (split > 0) {
            for (int part = 0;; ++part) {
                char name[64];
                std::snprintf(name, sizeof name, "/out_%d.part%02d.fastq", o + 1, part);
                if (access((fuzz_dir() + name).c_str(), F_OK) != 0) break;
                files.push_back(fuzz_dir() + name);
            }
        } else {
            files.push_back(fuzz_dir() + "/out_" + std::to_string(o + 1) + ".fastq");
        }
        if (files.empty()) fuzz_fail("accepted run wrote no output for end %d\n", o + 1);
        int64_t counter = 0;
        for (size_t f = 0; f < files.size(); ++f) {
            std::string text;
            if (!fuzz_read_file(files[f], &text))
                fuzz_fail("accepted run left no file %s\n", files[f].c_str());
            std::vector<FastqRecord> records;
            std::string reason;
            if (!parse_decoded_fastq(text, &records, &reason))
                fuzz_fail("accepted run wrote bad FASTQ to %s: %s\n", files[f].c_str(),
                          reason.c_str());
            const size_t per_part = static_cast<size_t>(split) * (interleaved ? 2 : 1);
            if (split > 0 && f + 1 < files.size() && records.size() != per_part)
                fuzz_fail("part %zu of %s holds %zu records, not %zu\n", f, files[f].c_str(),
                          records.size(), per_part);
            if (split > 0 && records.empty() && files.size() > 1)
                fuzz_fail("an empty part %s was written\n", files[f].c_str());
            if (names_made_up) {
                for (size_t r = 0; r < records.size(); ++r) {
                    std::string expected = "@lib." + std::to_string(counter);
                    if (interleaved) expected += r % 2 == 0 ? "/1" : "/2";
                    if (records[r].name != expected)
                        fuzz_fail("record %zu of %s is named %s, not %s\n", r, files[f].c_str(),
                                  records[r].name.c_str(), expected.c_str());
                    if (!interleaved || r % 2 == 1) ++counter;
                }
            }
            totals[o] += records.size();
        }
    }
    if (outputs == 2 && totals[0] != totals[1])
        fuzz_fail("the two outputs hold %zu and %zu records\n", totals[0], totals[1]);
    if (interleaved && totals[0] % 2 != 0)
        fuzz_fail("interleaved output holds an odd number of records, %zu\n", totals[0]);
    const int64_t pairs = static_cast<int64_t>(interleaved ? totals[0] / 2 : totals[0]);
    if (expected_records >= 0 && pairs != expected_records)
        fuzz_fail("output holds %lld records, the header %lld\n", static_cast<long long>(pairs),
                  static_cast<long long>(expected_records));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    max_register_backend();
    fuzz_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER_SIZE) return 0;
    const int options = data[0];
    const int ends_mode = options & 3;
    const bool paired = ends_mode == 1;
    const bool interleaved = ends_mode == 2;
    const bool two_ends = paired || interleaved;
    const bool names_made_up = (options & 4) != 0;
    const bool mirror = (options & 8) != 0;
    const int named_kind = ((options >> 4) & 3) % 3;
    const int64_t split = (options >> 6) & 3;

    std::string files[2][3];
    size_t at = HEADER_SIZE;
    for (int i = 0; i < 6; ++i) {
        size_t length = size - at;
        if (i < 5) {
            size_t wanted = data[2 + 2 * i] | (static_cast<size_t>(data[3 + 2 * i]) << 8);
            if (wanted < length) length = wanted;
        }
        files[i / 3][i % 3].assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    if (mirror)
        for (int kind = 0; kind < 3; ++kind) files[1][kind] = files[0][kind];
    const bool exact = (data[1] & 8) != 0;
    std::string exact_file;
    if (exact) {
        exact_file = files[1][2];
        files[1][2] = "\x02";
    }
    for (int end = 0; end < (two_ends ? 2 : 1); ++end) {
        for (int kind = 0; kind < 3; ++kind)
            fuzz_write_file(end_file(end, kind), files[end][kind].data(), files[end][kind].size());
        if (exact) {
            std::string path = end_file(end, 0);
            path.back() = 'x';
            fuzz_write_file(path, exact_file.data(), exact_file.size());
        }
    }

    fuzz_reset_settings(int64_t{16} << (data[1] & 7));
    settings.paired = paired;
    settings.interleaved = interleaved;
    settings.split_reads = static_cast<int32_t>(split);
    if (names_made_up) {
        settings.keep_names = false;
        std::snprintf(settings.library_name, sizeof settings.library_name, "lib");
    }
    const std::string prefix = fuzz_dir() + "/out";

    bool accepted = true;
    try {
        decompress_run(end_file(0, named_kind).c_str(), prefix.c_str());
    } catch (const FuzzRefusal&) {
        accepted = false;
        fuzz_release_streams();
    }
    if (fuzz_live_streams() != 0)
        fuzz_fail("a finished run left %zu streams set up\n", fuzz_live_streams());
    // An exact part gives back whatever text its exact file describes: only a crash or a leak
    // is a fault there.
    if (accepted && !exact) {
        // Made-up names number records across parts, so they are checked per output file.
        int64_t expected = plain_read_count(files[0][0]);
        check_outputs(paired ? 2 : 1, split, names_made_up, interleaved, expected);
    }
    fuzz_empty_dir(fuzz_dir());
    return 0;
}
