// The program's own file formats, in one place that every module may include: it includes
// nothing of ours and holds no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Integers of the program's own files (temporary sets, output headers) are little-endian.
inline void put_le32(uint8_t* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* out, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t get_le32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}
inline int64_t get_le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<int64_t>(v);
}

// ---- Packed bases (bases files, temporary sets, the core table's reads): ceil(L / 4) bytes per
// read of L bases, two bits per base (A = 0, C = 1, G = 2, T = 3), the first base of each byte
// in bits 7-6; the pairs after the last base of a read are 0.
constexpr int64_t packed_bases_size(int64_t length) { return (length + 3) / 4; }
// Shift of the base in slot 0..3 of its byte.
constexpr int packed_base_shift(int slot) { return 6 - 2 * slot; }
// Code of base k of a packed read.
inline int packed_base(const uint8_t* packed, int64_t k) {
    return (packed[k >> 2] >> packed_base_shift(static_cast<int>(k & 3))) & 3;
}

// ---- Qualities (qualities files, temporary sets): per read, the stored values (below 128) in
// run-length code. A byte below 128 is one value; a byte b of 128 or more repeats the previous
// value of the read b - 128 times. The writer's canonical code keeps runs of 1 or 2 as plain
// values and writes a run of 3 to 127 as the value and 127 + run; a longer run is cut at 127.
constexpr int QUALITY_RUN_MAX = 127;
constexpr int QUALITY_RUN_BYTE = 128;
// The stored value of the quality of an 'N' base (the bases file holds A in its place).
constexpr uint8_t QUALITY_N_MARK = 32;

// Values that one byte of the code adds to its read.
constexpr int64_t quality_byte_values(uint8_t byte) {
    return byte < QUALITY_RUN_BYTE ? 1 : byte - QUALITY_RUN_BYTE;
}

// The fewest bytes that the canonical code of a read of `length` values takes (all its values
// alike): two per run of 127, and one or two for what remains.
constexpr int64_t quality_runs_least_bytes(int64_t length) {
    const int64_t rest = length % QUALITY_RUN_MAX;
    return length / QUALITY_RUN_MAX * 2 + (rest == 0 ? 0 : rest == 1 ? 1 : 2);
}

// The canonical code of one read's `length` values into out (at most `length` bytes); returns
// its size.
inline int64_t quality_runs_encode(const uint8_t* values, int64_t length, uint8_t* out) {
    int64_t bytes = 0;
    int64_t i = 0;
    while (i < length) {
        const uint8_t value = values[i];
        int64_t run = 1;
        while (i + run < length && run < QUALITY_RUN_MAX && values[i + run] == value) run++;
        out[bytes++] = value;
        if (run == 2) {
            out[bytes++] = value;
        } else if (run > 2) {
            out[bytes++] = static_cast<uint8_t>(run + QUALITY_RUN_MAX);
        }
        i += run;
    }
    return bytes;
}

// What decoding one read found.
enum QualityRunsResult {
    QUALITY_RUNS_OK = 0,
    QUALITY_RUNS_CUT,    // the bytes ended inside the read
    QUALITY_RUNS_VALUE,  // with QUALITY_TEXT_VALUES: a value below 32 or 127
    QUALITY_RUNS_FIRST,  // the read begins with a run byte
    QUALITY_RUNS_EMPTY,  // without QUALITY_EMPTY_RUNS: the run byte 128, which adds nothing
    QUALITY_RUNS_PAST,   // a run goes past the read's length
};
// Checks of quality_runs_decode beyond the grammar itself.
constexpr int QUALITY_TEXT_VALUES = 1;  // values must be printable: 32 to 126
constexpr int QUALITY_EMPTY_RUNS = 2;   // the run byte 128 is allowed

// Decodes one read of `length` values: next() gives the next byte of the code, or a negative
// number at its end. The values go to `values` when it is not null. On a fault *bad_byte holds
// the byte at fault.
template <typename NextByte>
QualityRunsResult quality_runs_decode(NextByte&& next, int64_t length, uint8_t* values, int checks,
                                      int* bad_byte) {
    int64_t count = 0;
    uint8_t last = 0;
    while (count < length) {
        const int byte = next();
        if (byte < 0) return QUALITY_RUNS_CUT;
        *bad_byte = byte;
        if (byte < QUALITY_RUN_BYTE) {
            if ((checks & QUALITY_TEXT_VALUES) && (byte < 32 || byte == 127))
                return QUALITY_RUNS_VALUE;
            last = static_cast<uint8_t>(byte);
            if (values != nullptr) values[count] = last;
            ++count;
            continue;
        }
        const int64_t run = byte - QUALITY_RUN_BYTE;
        if (count == 0) return QUALITY_RUNS_FIRST;
        if (run == 0 && !(checks & QUALITY_EMPTY_RUNS)) return QUALITY_RUNS_EMPTY;
        if (run > length - count) return QUALITY_RUNS_PAST;
        if (values != nullptr)
            for (int64_t k = 0; k < run; ++k) values[count + k] = last;
        count += run;
    }
    return QUALITY_RUNS_OK;
}

// ---- Name blocks (names files, temporary sets): per read, one length byte and that many bytes
// of the name.
constexpr int NAME_BLOCK_MAX = 255;

// ---- Temporary sets: files 0 to 5 of a set are the name blocks, the first end's bases and
// qualities, the index, the second end's bases and qualities (files 4 and 5 with two ends only).
constexpr int SET_NAMES = 0;
constexpr int SET_BASES_1 = 1;
constexpr int SET_QUALITIES_1 = 2;
constexpr int SET_INDEX = 3;
constexpr int SET_BASES_2 = 4;
constexpr int SET_QUALITIES_2 = 5;
// The data files in the order of their counts in an index entry.
constexpr int SET_DATA_FILES[5] = {SET_NAMES, SET_BASES_1, SET_QUALITIES_1, SET_BASES_2,
                                   SET_QUALITIES_2};
constexpr int set_data_file_count(bool two_ends) { return two_ends ? 5 : 3; }
constexpr int set_file_count(bool two_ends) { return two_ends ? 6 : 4; }
// Position of data file k's count in an index entry.
constexpr int set_count_position(int k) { return k < SET_INDEX ? k : k - 1; }

// One index entry per bucket: the 32-bit bucket id, then a 64-bit byte count per data file:
// 28 bytes with one end, 44 with two.
constexpr int SET_INDEX_ENTRY_MAX = 44;
constexpr int set_index_entry_size(bool two_ends) { return 4 + 8 * set_data_file_count(two_ends); }
// Writes the entry of bucket `id` with the counts in SET_DATA_FILES order; returns its size.
inline int set_index_entry_put(uint8_t* out, int32_t id, const int64_t counts[5], bool two_ends) {
    put_le32(out, id);
    for (int i = 0; i < set_data_file_count(two_ends); i++) put_le64(out + 4 + 8 * i, counts[i]);
    return set_index_entry_size(two_ends);
}
// The count of data file k in an entry.
inline int64_t set_index_entry_count(const uint8_t* entry, int k) {
    return get_le64(entry + 4 + 8 * set_count_position(k));
}

// ---- Output files: per part and end a bases, a qualities and a names file,
// "<prefix>.<part, 2 digits>_<end 1 or 2>.dorvik<kind letter>" and the mode's suffix.
constexpr char KIND_BASES = 'r';
constexpr char KIND_QUALITIES = 'q';
constexpr char KIND_NAMES = 'n';
// The exact file of a part and end in exact runs (-x); its layout is in doc/exact_format.md.
constexpr char KIND_EXACT = 'x';
// Exact file header: "DVXE", the format version, and the header's size in bytes; the input
// layout it records.
constexpr char EXACT_MAGIC[4] = {'D', 'V', 'X', 'E'};
// Version 2 adds the long section (records of any length, kept whole in input order) and the
// header's field of its size; a part without long records is written as version 1.
constexpr uint8_t EXACT_VERSION = 2;
constexpr uint8_t EXACT_VERSION_SHORT = 1;
constexpr int EXACT_HEADER_SIZE = 96;
constexpr int EXACT_HEADER_SIZE_SHORT = 88;
enum ExactLayout : uint8_t { LAYOUT_SINGLE = 0, LAYOUT_PAIRED = 1, LAYOUT_INTERLEAVED = 2 };
// Bases file header: the 32-bit read length and the 64-bit read count; then the packed reads.
constexpr int BASES_HEADER_SIZE = 12;
inline void bases_header_put(uint8_t* out, int32_t read_length, int64_t read_count) {
    put_le32(out, read_length);
    put_le64(out + 4, read_count);
}
// Qualities file header: the 64-bit quality offset (33 or 64); then the reads' run-length code.
constexpr int QUALITIES_HEADER_SIZE = 8;
// Names file header: a flag byte. NAMES_KEPT: name blocks follow. NAMES_REPLACED: the 64-bit
// number of the part's first read and the library name (to the end of the file) follow, and
// the reads are named library.number.
constexpr uint8_t NAMES_REPLACED = 0;
constexpr uint8_t NAMES_KEPT = 1;
// Exact runs (-x): the first end's names file holds one name block per read in input order (a
// longer name goes on in the exact file), the second end's file only the flag.
constexpr uint8_t NAMES_INPUT_ORDER = 2;

// Numbers of 7 bits a byte, low bits first, the top bit set on every byte but the last (the side
// records and parts of exact mode, the piece lengths of the strongest mode's references).
inline void varint_put(std::vector<uint8_t>* out, uint64_t value) {
    while (value >= 128) {
        out->push_back(static_cast<uint8_t>(value | 128));
        value >>= 7;
    }
    out->push_back(static_cast<uint8_t>(value));
}

// Reads a varint at data[*at..size); false when it runs past the end or past 64 bits.
inline bool varint_get(const uint8_t* data, size_t size, size_t* at, uint64_t* value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*at >= size) return false;
        const uint8_t byte = data[(*at)++];
        v |= static_cast<uint64_t>(byte & 127) << shift;
        if (byte < 128) {
            *value = v;
            return true;
        }
    }
    return false;
}
