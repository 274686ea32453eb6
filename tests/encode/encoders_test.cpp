// Record encoders: literal bytes of each piece, the record checks, and a random round trip
// through a small decoder written here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "encode/encode.h"
#include "encode/encode_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the global settings on construction and puts them back when the scope ends, including
// when a failed ASSERT returns early. A test must create it before changing any setting, or the
// changed value would be saved and leak into later tests.
class SettingsGuard {
  public:
    SettingsGuard() : saved_(settings) {}
    ~SettingsGuard() { settings = saved_; }

  private:
    Settings saved_;
};

// Maps each of the 128 codes to itself, so expected bytes in the tests can be written as the input
// characters themselves.
QualityProfile identity_profile() {
    QualityProfile profile;
    profile.offset = 33;
    for (int i = 0; i < 128; i++) profile.table[i] = i;
    return profile;
}

// The vector takes its length from the return value of encode_name, so a call that writes nothing
// gives an empty vector, which differs from the single zero byte of an empty name.
Bytes name_block(const char* line) {
    uint8_t out[300];
    int n = encode_name(line, out);
    return Bytes(out, out + n);
}

Bytes packed(const char* bases) {
    uint8_t out[700];
    int n = pack_bases(bases, out);
    return Bytes(out, out + n);
}

Bytes qualities(const std::string& quality, const char* bases,
                const QualityProfile& profile = identity_profile()) {
    char line[TEXT_SIZE];
    std::snprintf(line, sizeof line, "%s", quality.c_str());
    uint8_t out[TEXT_SIZE];
    int n = encode_qualities(line, bases, &profile, out);
    return Bytes(out, out + n);
}

TEST(EncodeName, Blocks) {
    SettingsGuard guard;
    struct Case {
        bool interleaved;
        const char* line;
        Bytes expected;
    };
    // A block is one count byte followed by the name without its '@', cut at the first space or
    // line end. With interleaved input a closing /1 or /2 is dropped as well, but /3 stays, and so
    // does a bare "1" without a slash.
    const Case cases[] = {
        {false, "@r1 extra words", {2, 'r', '1'}},
        {false, "@r1\n", {2, 'r', '1'}},
        {false, "@a\tb c", {3, 'a', '\t', 'b'}},  // a tab does not end the name
        {false, "@read7/1", {7, 'r', 'e', 'a', 'd', '7', '/', '1'}},
        {false, "@ r", {0}},
        {false, "@", {0}},
        {false, "", {0}},
        {true, "@read7/2", {5, 'r', 'e', 'a', 'd', '7'}},
        {true, "@read7/1 more", {5, 'r', 'e', 'a', 'd', '7'}},
        {true, "@x/3", {3, 'x', '/', '3'}},
        {true, "@/1", {0}},
        {true, "@1", {1, '1'}},
    };
    for (const Case& c : cases) {
        settings.interleaved = c.interleaved;
        EXPECT_EQ(name_block(c.line), c.expected) << c.line;
    }
    // With names turned off not even the count byte is written, so the block is empty rather than
    // {0}.
    settings.keep_names = false;
    EXPECT_TRUE(name_block("@r1").empty());
}

// Each base takes two bits, A=0, C=1, G=2, T=3, with the first base in the highest bits: ACGT is
// 00 01 10 11, or 0x1B. A last byte that is not full is padded with zero bits, so ACG gives 0x18.
// N packs as zeros like A and is told apart by its quality marker.
TEST(PackBases, Bytes) {
    EXPECT_EQ(packed("ACGTA"), (Bytes{0x1B, 0x00}));
    EXPECT_EQ(packed("NNNN"), (Bytes{0x00}));
    EXPECT_EQ(packed("ACG"), (Bytes{0x18}));
    EXPECT_EQ(packed("TTTTG"), (Bytes{0xFF, 0x80}));
    EXPECT_EQ(packed("CATG"), (Bytes{0x4E}));
    EXPECT_TRUE(packed("").empty());
}

TEST(EncodeQualities, RunsAndMarkers) {
    const uint8_t v = 'v';
    struct Case {
        std::string quality;
        const char* bases;
        Bytes expected;
    };
    // A run is its value followed by 128 plus the number of further repeats, so five I's give 'I',
    // 132. Two equal values are written plainly, hence no 129. One run covers at most 127 values
    // (254 = 128 + 126); 200 splits into 127 and 73, giving 254 and then 128 + 72 = 200. A
    // position whose base is N becomes 32, just below '!', whatever its quality, and these markers
    // form runs too.
    const Case cases[] = {
        {"IIIII", "AAAAA", {'I', 132}},
        {"II", "AA", {'I', 'I'}},
        {"III", "AAA", {'I', 130}},
        {"I", "A", {'I'}},
        {"", "", {}},
        {std::string(127, 'v'), "", {v, 254}},
        {std::string(128, 'v'), "", {v, 254, v}},
        {std::string(129, 'v'), "", {v, 254, v, v}},
        {std::string(200, 'v'), "", {v, 254, v, 200}},
        {"III", "ANA", {'I', 32, 'I'}},
        {"#I", "NN", {32, 32}},
        {"IIII", "NNAN", {32, 32, 'I', 32}},
        // Only positions that have a base can be forced to the 'N' marker.
        {"III", "N", {32, 'I', 'I'}},
        {"IJIH", "AAAA", {'I', 'J', 'I', 'H'}},
    };
    for (const Case& c : cases) EXPECT_EQ(qualities(c.quality, c.bases), c.expected) << c.quality;

    // The table maps before runs are formed; only the entry's low byte is stored.
    QualityProfile merged = identity_profile();
    merged.table['J'] = 'I';
    // 0x300 + 'I' is 0x349, whose low byte 0x49 is 'I' again. All four characters therefore join
    // into one run, 'I' and 128 + 3; comparing the full entries would split off the last one.
    merged.table['H'] = 0x300 + 'I';
    EXPECT_EQ(qualities("IJIH", "AAAA", merged), (Bytes{'I', 131}));
}

// Both ends get the same name line, and the second end is empty unless given. Passing the text
// through "%s" keeps a '%' in a random name or quality from being read as a format.
RecordLines make_lines(const char* name1, const char* bases1, const char* quality1,
                       const char* bases2 = "", const char* quality2 = "") {
    RecordLines lines;
    std::snprintf(lines.line[0][LINE_NAME], TEXT_SIZE, "%s", name1);
    std::snprintf(lines.line[0][LINE_BASES], TEXT_SIZE, "%s", bases1);
    std::snprintf(lines.line[0][LINE_QUALITY], TEXT_SIZE, "%s", quality1);
    std::snprintf(lines.line[1][LINE_NAME], TEXT_SIZE, "%s", name1);
    std::snprintf(lines.line[1][LINE_BASES], TEXT_SIZE, "%s", bases2);
    std::snprintf(lines.line[1][LINE_QUALITY], TEXT_SIZE, "%s", quality2);
    return lines;
}

// first_size counts the bytes up to the end of the first end, name block included, so for a single
// end it equals the size of bytes.
struct Encoded {
    Bytes bytes;
    int first_size;
};

// Takes the lines by value, so encode_record works on a copy and a caller can encode the same
// record again. The buffer is thread_local because several threads call this at once, and its
// contents are copied out before the next call on that thread overwrites them.
Encoded encode(RecordLines lines, const QualityProfile profiles[2]) {
    static thread_local uint8_t buffer[RECORD_BUFFER_SIZE];
    // Both sizes start at -1, so a first_size left unset would not match any expected value.
    EncodedRecord record{buffer, -1, -1};
    encode_record(&lines, profiles, &record);
    return {Bytes(buffer, buffer + record.size), record.first_size};
}

TEST(EncodeRecord, PiecesInOrder) {
    SettingsGuard guard;
    QualityProfile profiles[2] = {identity_profile(), identity_profile()};
    RecordLines lines = make_lines("@r1 x", "ACGTA", "IIIII", "NNNN", "####");

    // Neither paired nor interleaved is set, so the second end in these lines is ignored. The 7
    // bytes are 3 for the name, 2 for the bases and 2 for the qualities.
    Encoded single = encode(lines, profiles);
    EXPECT_EQ(single.bytes, (Bytes{2, 'r', '1', 0x1B, 0x00, 'I', 132}));
    EXPECT_EQ(single.first_size, 7);

    settings.paired = true;
    // The second end follows directly with its own bases and qualities but no second name block:
    // NNNN packs to 0x00 and its four markers become 32, 131. first_size stays 7 because it stops
    // before them.
    Encoded pair = encode(lines, profiles);
    EXPECT_EQ(pair.bytes, (Bytes{2, 'r', '1', 0x1B, 0x00, 'I', 132, 0x00, 32, 131}));
    EXPECT_EQ(pair.first_size, 7);

    // Interleaved input alone also means two ends; the second end uses its own profile.
    settings.paired = false;
    settings.interleaved = true;
    settings.keep_names = false;
    // Changing the table of the second profile alone shows which one is used: '##' must come out
    // as '$', '$', while the first end keeps its 'I'.
    profiles[1].table['#'] = '$';
    lines = make_lines("@r1/1", "ACGTA", "IIIII", "AC", "##");
    Encoded nameless = encode(lines, profiles);
    EXPECT_EQ(nameless.bytes, (Bytes{0x1B, 0x00, 'I', 132, 0x10, '$', '$'}));
    EXPECT_EQ(nameless.first_size, 4);
}

// The last argument of check_record_end is the read length required of this end. The cases change
// one property at a time, then combine several faults to fix which one is reported.
TEST(CheckRecordEnd, Faults) {
    SettingsGuard guard;
    // One more than the largest value a name block's single count byte can hold; 255 is the
    // longest name accepted.
    const std::string long_name(256, 'x');
    const std::string max_name(255, 'x');
    struct Case {
        bool interleaved;
        bool keep_names;
        std::string name, bases, quality;
        int expected_length;
        int fault;
    };
    // The name limit applies to the name as it would be stored: text after a space does not count,
    // a /1 counts unless the input is interleaved, and with names turned off there is no limit. An
    // empty read passes when the expected length is 0.
    const Case cases[] = {
        {false, true, "@r", "ACGTN", "!I~#5", 5, RECORD_OK},
        {false, true, "@r", "", "", 0, RECORD_OK},
        {false, true, "@r", "ACgT", "IIII", 4, FAULT_BASE_CHARACTER},
        {false, true, "@r", "ACnT", "IIII", 4, FAULT_BASE_CHARACTER},
        {false, true, "@r", "ACRT", "IIII", 4, FAULT_BASE_CHARACTER},
        {false, true, "@r", "AC.T", "IIII", 4, FAULT_BASE_CHARACTER},
        {false, true, "@r", "AC-T", "IIII", 4, FAULT_BASE_CHARACTER},
        {false, true, "@r", "AC1T", "IIII", 4, FAULT_BASE_CHARACTER},
        // Line ends are the reader's to remove: a carriage return left in is refused.
        {false, true, "@r", "ACGT\r", "IIII\r", 5, FAULT_BASE_CHARACTER},
        {false, true, "@r", "ACGT", "II I", 4, FAULT_QUALITY_CHARACTER},
        {false, true, "@r", "ACGT", "II\x7fI", 4, FAULT_QUALITY_CHARACTER},
        {false, true, "@r", "ACGT", "II\xc8I", 4, FAULT_QUALITY_CHARACTER},
        {false, true, "@r", "ACGT", "III", 4, FAULT_QUALITY_LENGTH},
        {false, true, "@r", "ACGT", "IIIII", 4, FAULT_QUALITY_LENGTH},
        {false, true, "@r", "ACGT", "IIII", 5, FAULT_READ_LENGTH},
        {false, true, "@r", "ACGT", "IIII", 3, FAULT_READ_LENGTH},
        {false, true, "@" + max_name, "A", "I", 1, RECORD_OK},
        {false, true, "@" + long_name, "A", "I", 1, FAULT_NAME_LENGTH},
        {false, true, "@" + max_name + "/1", "A", "I", 1, FAULT_NAME_LENGTH},
        {true, true, "@" + max_name + "/1", "A", "I", 1, RECORD_OK},
        {false, true, "@r " + long_name, "A", "I", 1, RECORD_OK},
        {false, false, "@" + long_name, "A", "I", 1, RECORD_OK},
        // The first fault in the order bases, qualities, lengths, name is reported.
        {false, true, "@" + long_name, "ACGX", "II I", 9, FAULT_BASE_CHARACTER},
        {false, true, "@" + long_name, "ACGT", "II I", 9, FAULT_QUALITY_CHARACTER},
        {false, true, "@" + long_name, "ACGT", "III", 9, FAULT_QUALITY_LENGTH},
    };
    for (const Case& c : cases) {
        settings.interleaved = c.interleaved;
        settings.keep_names = c.keep_names;
        EXPECT_EQ(
            check_record_end(c.name.c_str(), c.bases.c_str(), c.quality.c_str(), c.expected_length),
            c.fault)
            << c.bases << " / " << c.quality << " / name of " << c.name.size();
    }
}

// The texts are compared in full, so any change of wording must be made here as well. Those for
// bases, read length and name mention -x; the two quality texts do not.
TEST(CheckRecordEnd, FaultTexts) {
    EXPECT_STREQ(record_fault_text(FAULT_BASE_CHARACTER),
                 "a base is not A, C, G, T or N (-x stores it)");
    EXPECT_STREQ(record_fault_text(FAULT_QUALITY_CHARACTER),
                 "a quality character is outside '!' to '~'");
    EXPECT_STREQ(record_fault_text(FAULT_QUALITY_LENGTH),
                 "the quality line is not as long as the bases");
    EXPECT_STREQ(record_fault_text(FAULT_READ_LENGTH),
                 "the read length differs from the first reads of this end (-x stores it)");
    EXPECT_STREQ(record_fault_text(FAULT_NAME_LENGTH),
                 "the name is longer than 255 characters (-x stores it)");
}

// ---- Random round trip ----

struct RandomEnd {
    std::string bases, quality;
};
// name_line is what the encoder is given, with '@' and possibly a suffix and comment; stored_name
// is what the name block must contain after those are removed.
struct RandomRecord {
    std::string name_line, stored_name;
    RandomEnd end[2];
};

// Bases and qualities are drawn independently but both cut at exactly the given length, which
// expected_quality relies on when it indexes them together. A length of 0 gives two empty strings.
RandomEnd random_end(std::mt19937& rng, int length) {
    RandomEnd end;
    const char letters[] = "ACGTN";
    while (static_cast<int>(end.bases.size()) < length) {
        // Runs of N as well as single ones.
        char base = letters[rng() % 5];
        int run = base == 'N' ? 1 + rng() % 8 : 1;
        for (int i = 0; i < run && static_cast<int>(end.bases.size()) < length; i++)
            end.bases += base;
    }
    while (static_cast<int>(end.quality.size()) < length) {
        // Long runs cross the 127 cut; short ones give plain bytes.
        char quality = static_cast<char>('!' + rng() % 94);
        // One draw in four makes a run of 1 to 300, the others 1 to 3. The loop below cuts a run
        // that would pass the end of the read.
        int run = rng() % 4 == 0 ? 1 + rng() % 300 : 1 + rng() % 3;
        for (int i = 0; i < run && static_cast<int>(end.quality.size()) < length; i++)
            end.quality += quality;
    }
    return end;
}

RandomRecord random_record(std::mt19937& rng, int length1, int length2) {
    RandomRecord record;
    int name_length = rng() % 40;
    for (int i = 0; i < name_length; i++) {
        record.stored_name += static_cast<char>('!' + rng() % 94);  // no spaces
    }
    record.name_line = "@" + record.stored_name;
    // The suffix is added only for interleaved input, where the encoder strips it; otherwise it
    // would be stored and no longer match stored_name. The settings must therefore be in place
    // before records are drawn.
    if (settings.interleaved && rng() % 2) record.name_line += rng() % 2 ? "/1" : "/2";
    if (rng() % 3 == 0) record.name_line += " comment 1:N:0";
    record.end[0] = random_end(rng, length1);
    record.end[1] = random_end(rng, length2);
    return record;
}

// Reads one end back: ceil(length / 4) packed bytes, then quality bytes until `length` values.
// Returns the position after the end, or -1 if the bytes do not parse.
int decode_end(const Bytes& bytes, int at, int length, RandomEnd* out) {
    const char letters[] = "ACGT";
    // Rounds up, so 5 bases take 2 bytes and an empty read takes none.
    int packed_bytes = (length + 3) / 4;
    if (at + packed_bytes > static_cast<int>(bytes.size())) return -1;
    for (int i = 0; i < length; i++) {
        // The shift goes 6, 4, 2, 0 within a byte, so the first base comes from the top two bits.
        // An N reads back as A here and is corrected once its marker is seen.
        out->bases += letters[(bytes[at + i / 4] >> (6 - 2 * (i % 4))) & 3];
    }
    at += packed_bytes;
    std::vector<int> values;
    // The quality bytes carry no length of their own; the read length alone tells where they end
    // and where the next end begins.
    while (static_cast<int>(values.size()) < length) {
        if (at >= static_cast<int>(bytes.size())) return -1;
        uint8_t byte = bytes[at++];
        if (byte >= 128) {
            // 128 and 129 would mean zero or one repeat, which the encoder does not write as a
            // run, and 255 is above its longest run. A repeat byte also needs a value before it.
            if (byte < 130 || byte > 254 || values.empty()) return -1;
            for (int i = 0; i < byte - 128; i++) values.push_back(values.back());
        } else {
            values.push_back(byte);
        }
    }
    // A run may overshoot: with length 4, the bytes 'I', 132 give five values, which means the
    // bytes do not belong to this length.
    if (static_cast<int>(values.size()) != length) return -1;
    for (int i = 0; i < length; i++) {
        if (values[i] == 32) {
            out->bases[i] = 'N';
            out->quality += '?';  // placeholder; the quality of an N is not kept
        } else {
            out->quality += static_cast<char>(values[i]);
        }
    }
    return at;
}

// The quality the decoder must see for one input character: the table's value, or the N
// placeholder.
std::string expected_quality(const RandomEnd& end, const QualityProfile& profile) {
    std::string quality;
    // Each quality needs a base at the same index and a code below 128 for the table; random_end
    // provides both. The cast to char keeps the low byte of the entry, as the encoder does.
    for (size_t i = 0; i < end.quality.size(); i++) {
        quality +=
            end.bases[i] == 'N' ? '?' : static_cast<char>(profile.table[(int)end.quality[i]]);
    }
    return quality;
}

TEST(EncodeRecord, RandomRoundTrip) {
    SettingsGuard guard;
    // A fixed seed gives the same draws on each run, so a round named in a failure message can be
    // reproduced.
    std::mt19937 rng(20240611);
    struct Layout {
        bool keep_names, paired, interleaved;
        int percentage;
    };
    // Together the layouts cover names on and off, one end, and two ends through paired alone and
    // paired with interleaved.
    const Layout layouts[] = {{true, false, false, 0},
                              {false, false, false, 20},
                              {true, true, false, 0},
                              {true, true, true, 100},
                              {false, true, true, 1}};
    for (const Layout& layout : layouts) {
        settings.keep_names = layout.keep_names;
        settings.paired = layout.paired;
        settings.interleaved = layout.interleaved;
        const bool two_ends = layout.paired || layout.interleaved;

        // A random but fixed histogram per layout gives a lossy table to map through.
        QualityProfile profiles[2];
        for (QualityProfile& profile : profiles) {
            int32_t histogram[128] = {};
            for (int code = 33; code < 127; code++) histogram[code] = rng() % 1000;
            quality_profile_from_histogram(histogram, layout.percentage, &profile);
        }

        for (int round = 0; round < 300; round++) {
            int length1 = rng() % 301;
            // The second length is drawn only when there are two ends; otherwise that end stays
            // empty and is not decoded.
            int length2 = two_ends ? rng() % 301 : 0;
            RandomRecord input = random_record(rng, length1, length2);
            RecordLines lines = make_lines(input.name_line.c_str(), input.end[0].bases.c_str(),
                                           input.end[0].quality.c_str(), input.end[1].bases.c_str(),
                                           input.end[1].quality.c_str());
            Encoded encoded = encode(lines, profiles);
            SCOPED_TRACE("round " + std::to_string(round) + ", lengths " + std::to_string(length1) +
                         "/" + std::to_string(length2));

            int at = 0;
            if (layout.keep_names) {
                // Even an empty name has its count byte, so with names kept the record cannot be
                // empty.
                ASSERT_FALSE(encoded.bytes.empty());
                int n = encoded.bytes[0];
                ASSERT_LE(1 + n, static_cast<int>(encoded.bytes.size()));
                EXPECT_EQ(std::string(encoded.bytes.begin() + 1, encoded.bytes.begin() + 1 + n),
                          input.stored_name);
                at = 1 + n;
            }
            // The position runs on from the name block through each end, so a wrong size in one
            // piece also upsets the decoding of what follows.
            for (int e = 0; e < (two_ends ? 2 : 1); e++) {
                RandomEnd decoded;
                at = decode_end(encoded.bytes, at, e == 0 ? length1 : length2, &decoded);
                // Stops the test on -1 before that value can be used as an index for the next end.
                ASSERT_GE(at, 0);
                EXPECT_EQ(decoded.bases, input.end[e].bases);
                EXPECT_EQ(decoded.quality, expected_quality(input.end[e], profiles[e]));
                if (e == 0) {
                    EXPECT_EQ(encoded.first_size, at);
                }
            }
            // The decoder must have used up every byte, so stray bytes after the last end are
            // caught too.
            EXPECT_EQ(static_cast<int>(encoded.bytes.size()), at);
        }
    }
}

// Encodes the same records on one thread and then on four at once, expecting equal results. The
// settings are written before the threads start and restored after they are joined, so the workers
// find them unchanged.
TEST(EncodeRecord, SameBytesOnManyThreads) {
    SettingsGuard guard;
    settings.paired = true;
    QualityProfile profiles[2] = {identity_profile(), identity_profile()};
    std::mt19937 rng(7);
    std::vector<RandomRecord> inputs;
    // All records are drawn before any encoding, so no thread touches the generator. The order in
    // which the two lengths are drawn is up to the compiler, which does not matter because the
    // reference and the workers share these inputs.
    for (int i = 0; i < 200; i++) inputs.push_back(random_record(rng, rng() % 301, rng() % 301));
    auto encode_all = [&](std::vector<Encoded>* out) {
        for (const RandomRecord& input : inputs) {
            out->push_back(
                encode(make_lines(input.name_line.c_str(), input.end[0].bases.c_str(),
                                  input.end[0].quality.c_str(), input.end[1].bases.c_str(),
                                  input.end[1].quality.c_str()),
                       profiles));
        }
    };
    std::vector<Encoded> reference;
    encode_all(&reference);
    // Sized before the threads start, because each worker holds a pointer to its own element and
    // growing the vector would move the elements. With one element per worker no lock is needed.
    std::vector<std::vector<Encoded>> results(4);
    std::vector<std::thread> workers;
    for (auto& result : results) workers.emplace_back(encode_all, &result);
    // The workers use inputs and profiles by reference, so they must finish before the results are
    // read and before these locals go away.
    for (std::thread& worker : workers) worker.join();
    for (const auto& result : results) {
        // A size mismatch ends the test here, before the loop indexes both vectors together.
        ASSERT_EQ(result.size(), reference.size());
        for (size_t i = 0; i < result.size(); i++) {
            EXPECT_EQ(result[i].bytes, reference[i].bytes);
            EXPECT_EQ(result[i].first_size, reference[i].first_size);
        }
    }
}

}  // namespace
