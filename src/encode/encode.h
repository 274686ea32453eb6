// Quality profile (offset, read length and quality table per end) and the record encoders.
#pragma once

#include <cstdint>

#include "core/bucket_list.h"
#include "stream/stream.h"

struct QualityProfile {
    int32_t offset;      // 33 or 64: the character of Phred quality 0
    int32_t table[128];  // quality character to store for each code 0..127
    // The read length of the end: every read of it has this length (exact mode pads or cuts
    // its reads to it). 0 for an end that the input does not have.
    int32_t read_length = 0;
    // Exact mode's scan: records of the end it sampled, how many of them were long reads (see
    // EXACT_SHORT_READ_MAX, which read_length leaves out) and the longest of those.
    int64_t sampled = 0;
    int64_t sampled_long = 0;
    int64_t longest_long = 0;
};

enum QualityScanMode { SCAN_PLAIN = 0, SCAN_FIRST_END = 1, SCAN_SECOND_END = 2 };

double phred_error(int code, int offset);
// Examines up to settings.sample_size records from the stream's position.
void quality_scan(QualityProfile* profile, Stream* stream, int mode, int32_t* read_length_out);
// Fills both profiles (with their read lengths) from the first input `path` (read through `first`)
// and, for paired files, its partner (through `second`), and prints the report lines. The streams
// are left open at their first byte, with what the scan read kept (stream_keep_read), so that the
// main pass reads each input once: pipes and process substitution work.
void quality_preprocess(Stream* first, Stream* second, const char* path,
                        QualityProfile profiles[2]);

// The raw lines of one record (one or two ends), as the main pass reads them.
constexpr int LINE_NAME = 0;
constexpr int LINE_BASES = 1;
constexpr int LINE_QUALITY = 2;
struct RecordLines {
    char line[2][3][TEXT_SIZE];  // [end][LINE_NAME / LINE_BASES / LINE_QUALITY]
};

// Why a record cannot be stored faithfully; RECORD_OK when it can.
enum RecordFault {
    RECORD_OK = 0,
    FAULT_BASE_CHARACTER,     // a base other than A, C, G, T, N
    FAULT_QUALITY_CHARACTER,  // a quality byte outside '!'..'~'
    FAULT_QUALITY_LENGTH,     // quality line length differs from the base line's
    FAULT_READ_LENGTH,        // base line length differs from the end's read length
    FAULT_NAME_LENGTH,        // stored name longer than 255 characters
};
// Checks one end of a record against what the format can carry. Thread-safe, allocates nothing.
int check_record_end(const char* name_line, const char* bases_line, const char* quality_line,
                     int32_t expected_length);
// A short English text for a fault, e.g. "a base is not A, C, G, T or N" (no line end).
const char* record_fault_text(int fault);

// What encoding left out of the records or changed in them, summed over records, for the line of
// the statistics that says what a run did not keep.
struct RecordChanges {
    int64_t lossy_qualities = 0;  // quality values the lossy table (-p) changed
    int64_t n_qualities = 0;      // qualities of N bases that were not the lowest value already
    int64_t names_cut = 0;        // stored names whose line went on after the first space
};

// The encoders keep no state, allocate nothing and write only into `out`; safe on all workers.
int encode_name(const char* name_line, uint8_t* out);
int pack_bases(const char* bases_line, uint8_t* out);
// Adds what the mapping changed to *changes when it is given.
int encode_qualities(char* quality_line, const char* bases_line, const QualityProfile* profile,
                     uint8_t* out, RecordChanges* changes = nullptr);
// Builds the whole record into record->data (a RECORD_BUFFER_SIZE buffer the caller provides);
// sets size and first_size. Two ends when settings.paired or settings.interleaved is set. Adds
// what the record loses to *changes when it is given.
void encode_record(RecordLines* lines, const QualityProfile profiles[2], EncodedRecord* record,
                   RecordChanges* changes = nullptr);
// Whether the two name lines of a pair name one fragment: their first words agree once a closing
// "/1" and "/2" are set aside.
bool mate_names_agree(const char* first_line, const char* second_line);
