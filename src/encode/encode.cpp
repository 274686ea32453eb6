#include "encode/encode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/settings.h"
#include "core/core.h"
#include "encode/encode_internal.h"
#include "encode/exact.h"

namespace {

// The part of a name line that a name block stores: after the first character (the '@' marker),
// up to the first NUL, line feed or space, without a trailing "/1" or "/2" when the input is
// interleaved (both ends carry the same name apart from that suffix).
int stored_name(const char* name_line, const char** start) {
    if (name_line[0] == '\0') {
        *start = name_line;
        return 0;
    }
    const char* name = name_line + 1;
    int length = 0;
    while (name[length] != '\0' && name[length] != '\n' && name[length] != ' ') length++;
    if (settings.interleaved && length >= 2 && name[length - 2] == '/' &&
        (name[length - 1] == '1' || name[length - 1] == '2')) {
        length -= 2;
    }
    *start = name;
    return length;
}

// Counts the characters of one quality line into the histogram, after dropping one trailing
// carriage return (Windows line ends). Bytes of 128 and above are not counted: they have no
// histogram entry, and the main pass refuses the record. Returns the line's length, or 0 when
// the line is empty once the carriage return is gone.
int count_quality_line(char* line, int32_t histogram[128]) {
    int length = static_cast<int>(std::strlen(line));
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    for (int i = 0; i < length; i++) {
        unsigned char code = static_cast<unsigned char>(line[i]);
        if (code < 128) histogram[code]++;
    }
    return length;
}

// Length of a line with a trailing carriage return dropped; a blank line gives 0.
int64_t trimmed_length(char* line, int64_t length) {
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    return length;
}

// Reads the four lines of one record into `line`, leaving its quality line there. Blank lines
// where a record would start are skipped, as the main pass skips them, so that they do not shift
// the scan onto the wrong lines. Returns false at the end of the data and for a record that is
// cut short, lacks its '@' or '+' or holds an overlong line: the scan stops there, and the main
// pass reports the fault.
bool scan_record(Stream* stream, char* line) {
    int64_t length;
    do {
        length = stream_getline(stream, line, TEXT_SIZE);
        if (length < 0) return false;
    } while (trimmed_length(line, length) == 0);
    if (line[0] != '@') return false;
    for (int i = 0; i < 3; i++) {
        if (stream_getline(stream, line, TEXT_SIZE) < 0) return false;
        if (i == 1 && line[0] != '+') return false;
    }
    return true;
}

// Exact mode's scan of one line of any length: its first TEXT_SIZE - 1 characters stay in
// `line`, and with `histogram` every character of it (a trailing carriage return dropped) is
// counted there. Returns the length without that carriage return, -1 at the end of the data.
int64_t scan_exact_line(Stream* stream, char* line, int32_t histogram[128]) {
    bool line_feed = false;
    int64_t length = stream_getline_end(stream, line, TEXT_SIZE, &line_feed);
    if (length == -1) return -1;
    bool carriage_return = false;
    auto count = [&](const char* piece, int64_t n) {
        if (n == 0) return;
        if (histogram != nullptr) {
            for (int64_t i = 0; i < n; i++) {
                const unsigned char code = static_cast<unsigned char>(piece[i]);
                if (code < 128) histogram[code]++;
            }
        }
        carriage_return = piece[n - 1] == '\r';
    };
    if (length >= 0) {
        count(line, length);
    } else {
        length = TEXT_SIZE - 1;
        count(line, length);
        char piece[1 << 14];
        for (bool ended = false; !ended;) {
            const int64_t n = stream_line_piece(stream, piece, sizeof piece, &ended, &line_feed);
            count(piece, n);
            length += n;
        }
    }
    if (carriage_return) {
        if (histogram != nullptr) histogram['\r']--;
        length--;
        if (length < TEXT_SIZE - 1) line[length] = '\0';
    }
    return length;
}

// scan_record for exact mode, whose records may have lines of any length: the quality line's
// characters are counted into `histogram` and its length is stored in *length.
bool scan_exact_record(Stream* stream, char* line, int32_t histogram[128], int64_t* length) {
    int64_t got;
    do {
        got = scan_exact_line(stream, line, nullptr);
        if (got < 0) return false;
    } while (got == 0);
    if (line[0] != '@') return false;
    if (scan_exact_line(stream, line, nullptr) < 0) return false;
    if (scan_exact_line(stream, line, nullptr) < 0 || line[0] != '+') return false;
    *length = scan_exact_line(stream, line, histogram);
    return *length >= 0;
}

// Phred 0..5 (error above 30%) carries almost no information: every such code is stored as
// Phred 0 and marked as grouped.
void collapse_unreliable_codes(uint8_t marked[128], QualityProfile* profile) {
    const int offset = profile->offset;
    for (int x = offset; x < 128 && 100.0 * phred_error(x, offset) > 30.0; x++) {
        profile->table[x] = offset;
        marked[x] = 1;
    }
}

struct RankedCode {
    uint8_t code;
    int32_t count;
};

// Codes by count, most frequent first; equal counts by code, smallest first.
void rank_codes(const int32_t histogram[128], RankedCode ranking[128]) {
    for (int i = 0; i < 128; i++) ranking[i] = {static_cast<uint8_t>(i), histogram[i]};
    std::sort(ranking, ranking + 128, [](const RankedCode& a, const RankedCode& b) {
        return a.count != b.count ? a.count > b.count : a.code < b.code;
    });
}

// A representative's group grows on one side while the group's average error stays within the
// bound of its own error; a marked code ends it. The two sides below return the group's lowest
// and highest code for representative c, with its error error_c and the lossy fraction p.

// Downward, while the average error stays at most (1 + p) times error_c. Running past code 0
// drops the whole left side.
int group_low_end(int c, double error_c, double p, int offset, const uint8_t marked[128]) {
    double sum = error_c;
    int n = 2;
    for (int x = c - 1;; x--, n++) {
        if (x < 0) return c;
        if (marked[x]) return x + 1;
        sum += phred_error(x, offset);
        if (sum / n > error_c + p * error_c) return x + 1;
    }
}

// Upward, while the average error stays at least (1 - p) times error_c. Running past code 127
// drops the whole right side.
int group_high_end(int c, double error_c, double p, int offset, const uint8_t marked[128]) {
    if (c == 127) return c;
    double sum = error_c;
    int n = 2;
    for (int x = c + 1;; n++) {
        if (marked[x]) return x - 1;
        sum += phred_error(x, offset);
        if (error_c - p * error_c > sum / n) return x - 1;
        if (++x == 128) return c;
    }
}

// The lossy table: the unreliable codes collapse to Phred 0; then, most frequent first, every
// code that is a local peak of the histogram and in no group yet becomes the representative of
// the codes around it whose errors stay close enough to its own.
void build_lossy_table(const int32_t histogram[128], int percentage, QualityProfile* profile) {
    const int offset = profile->offset;
    uint8_t marked[128] = {};
    collapse_unreliable_codes(marked, profile);
    RankedCode ranking[128];
    rank_codes(histogram, ranking);

    const double p = percentage / 100.0;
    for (const RankedCode& entry : ranking) {
        if (entry.count == 0) break;  // codes never seen are never representatives
        const int c = entry.code;
        if (marked[c]) continue;
        const int32_t below = c > 0 ? histogram[c - 1] : 0;
        const int32_t above = c < 127 ? histogram[c + 1] : 0;
        if (histogram[c] < below || histogram[c] < above) continue;

        const double error_c = phred_error(c, offset);
        const int low = group_low_end(c, error_c, p, offset, marked);
        const int high = group_high_end(c, error_c, p, offset, marked);
        for (int w = low; w <= high; w++) {
            profile->table[w] = c;
            marked[w] = 1;
        }
    }
}

}  // namespace

double phred_error(int code, int offset) { return std::pow(10.0, (offset - code) / 10.0); }

void quality_profile_from_histogram(const int32_t histogram[128], int percentage,
                                    QualityProfile* profile) {
    profile->offset = 64;
    for (int code = '!'; code <= '?'; code++) {
        if (histogram[code] != 0) {
            profile->offset = 33;
            break;
        }
    }
    for (int i = 0; i < 128; i++) profile->table[i] = i;
    if (percentage > 0) build_lossy_table(histogram, percentage, profile);
}

namespace {

// Exact mode stops the scan after this many bytes of long reads' qualities: a few thousand long
// reads give the quality offset, and the kept input would otherwise grow with the sample.
constexpr int64_t SCAN_LONG_BYTES = int64_t{64} << 20;

// Exact mode's scan of one end: every read at most EXACT_SHORT_READ_MAX long is stored at the
// longest length among those of the sample (at least 1), padded or cut; the side records keep the
// true lengths and the cut tails. Longer reads go whole to the long section.
void quality_scan_exact(int32_t histogram[128], Stream* stream, int mode, int32_t* read_length_out,
                        QualityProfile* sample) {
    char line[TEXT_SIZE];
    int64_t long_bytes = 0;
    *read_length_out = 0;
    for (int32_t record = 0; record < settings.sample_size && long_bytes < SCAN_LONG_BYTES;
         record++) {
        int64_t length = 0;
        if (mode == SCAN_SECOND_END && !scan_exact_record(stream, line, nullptr, &length)) break;
        if (!scan_exact_record(stream, line, histogram, &length)) break;
        sample->sampled++;
        if (length > EXACT_SHORT_READ_MAX) {
            sample->sampled_long++;
            sample->longest_long = std::max(sample->longest_long, length);
            long_bytes += length;
        } else if (length > *read_length_out) {
            *read_length_out = static_cast<int32_t>(length);
        }
        if (mode == SCAN_FIRST_END && !scan_exact_record(stream, line, nullptr, &length)) break;
    }
}

}  // namespace

void quality_scan(QualityProfile* profile, Stream* stream, int mode, int32_t* read_length_out) {
    int32_t histogram[128] = {};
    if (settings.exact) {
        profile->sampled = profile->sampled_long = profile->longest_long = 0;
        quality_scan_exact(histogram, stream, mode, read_length_out, profile);
        quality_profile_from_histogram(histogram, settings.lossy_percentage, profile);
        return;
    }
    char line[TEXT_SIZE];
    for (int32_t record = 0; record < settings.sample_size; record++) {
        if (mode == SCAN_SECOND_END && !scan_record(stream, line)) break;
        if (!scan_record(stream, line)) break;
        int length = count_quality_line(line, histogram);
        if (length == 0) break;  // an empty quality line: the main pass refuses the record
        // The first record fixes the read length of the end, so that the main pass names the
        // first read of another length rather than blaming the first read.
        if (record == 0) *read_length_out = length;
        if (mode == SCAN_FIRST_END && !scan_record(stream, line)) break;
    }
    quality_profile_from_histogram(histogram, settings.lossy_percentage, profile);
}

// Both ends of interleaved input in one reading: the odd records feed the first profile, the
// even ones the second. Each end stops where a scan of that end alone would stop.
void quality_scan_interleaved(QualityProfile profiles[2], Stream* stream) {
    int32_t histogram[2][128] = {};
    char line[2][TEXT_SIZE];
    bool counting[2] = {true, true};
    if (settings.exact) {
        // The first short read of each end fixes its length; long reads are counted apart.
        int64_t long_bytes = 0;
        for (int end = 0; end < 2; end++)
            profiles[end].sampled = profiles[end].sampled_long = profiles[end].longest_long = 0;
        for (int32_t record = 0; record < settings.sample_size && long_bytes < SCAN_LONG_BYTES;
             record++) {
            for (int end = 0; end < 2; end++) {
                int64_t length = 0;
                if (!scan_exact_record(stream, line[end], histogram[end], &length)) goto done;
                QualityProfile* sample = &profiles[end];
                if (length > EXACT_SHORT_READ_MAX) {
                    sample->sampled_long++;
                    sample->longest_long = std::max(sample->longest_long, length);
                    long_bytes += length;
                } else if (sample->sampled == sample->sampled_long) {
                    sample->read_length = static_cast<int32_t>(length);
                }
                sample->sampled++;
            }
        }
        goto done;
    }
    for (int32_t record = 0; record < settings.sample_size; record++) {
        if (!counting[0] && !counting[1]) break;
        for (int end = 0; end < 2; end++) {
            if (!scan_record(stream, line[end])) goto done;
            if (!counting[end]) continue;
            int length = count_quality_line(line[end], histogram[end]);
            if (length == 0)
                counting[end] = false;
            else if (record == 0)
                profiles[end].read_length = length;
        }
    }
done:
    for (int end = 0; end < 2; end++)
        quality_profile_from_histogram(histogram[end], settings.lossy_percentage, &profiles[end]);
}

void quality_preprocess(Stream* first, Stream* second, const char* path,
                        QualityProfile profiles[2]) {
    // Every input is read once: what the scan reads is kept and read again by the main pass.
    auto open_kept = [](Stream* stream, const char* name) {
        stream_open(stream, name, 0);
        if (!stream_is_open(stream)) fatal("Cannot open file %s: %s\n", name, std::strerror(errno));
        stream_keep_read(stream);
    };
    open_kept(first, path);
    for (int end = 0; end < 2; end++) profiles[end].read_length = 0;

    int ends = 1;
    if (settings.interleaved) {
        ends = 2;
        quality_scan_interleaved(profiles, first);
    } else if (settings.paired) {
        ends = 2;
        // The two files are scanned side by side.
        std::thread first_scan(
            [&] { quality_scan(&profiles[0], first, SCAN_PLAIN, &profiles[0].read_length); });
        struct Joiner {
            std::thread* thread;
            ~Joiner() {
                if (thread->joinable()) thread->join();
            }
        } joiner{&first_scan};
        const char* partner_name = second_end_file(path);
        if (partner_name == nullptr) {
            fatal(
                "Cannot get file name for paired end for file %s. File should contain "
                "character 1.\n",
                path);
        }
        char partner[TEXT_SIZE];
        std::snprintf(partner, sizeof partner, "%s", partner_name);
        open_kept(second, partner);
        quality_scan(&profiles[1], second, SCAN_PLAIN, &profiles[1].read_length);
        first_scan.join();
        stream_rewind(second);
    } else {
        quality_scan(&profiles[0], first, SCAN_PLAIN, &profiles[0].read_length);
    }
    stream_rewind(first);
    if (settings.exact) {
        for (int end = 0; end < ends; end++)
            profiles[end].read_length = std::max(profiles[end].read_length, 1);
    }

    for (int end = 0; end < ends; end++) {
        std::fprintf(stderr,
                     "\tPaired end #%d, quality offset: %d\n\t               read length: %d\n",
                     end + 1, profiles[end].offset, profiles[end].read_length);
        const QualityProfile& sample = profiles[end];
        if (settings.exact && sample.sampled_long > 0)
            std::fprintf(stderr,
                         "\t               long reads (over %d bases): %lld of the %lld sampled, "
                         "up to %lld bases; the read length is the short reads'\n",
                         EXACT_SHORT_READ_MAX, static_cast<long long>(sample.sampled_long),
                         static_cast<long long>(sample.sampled),
                         static_cast<long long>(sample.longest_long));
    }
}

int check_record_end(const char* name_line, const char* bases_line, const char* quality_line,
                     int32_t expected_length) {
    int bases = 0;
    for (; bases_line[bases] != '\0'; bases++) {
        switch (bases_line[bases]) {
            case 'A':
            case 'C':
            case 'G':
            case 'T':
            case 'N':
                break;
            default:
                return FAULT_BASE_CHARACTER;
        }
    }
    int qualities = 0;
    for (; quality_line[qualities] != '\0'; qualities++) {
        unsigned char code = static_cast<unsigned char>(quality_line[qualities]);
        if (code < '!' || code > '~') return FAULT_QUALITY_CHARACTER;
    }
    if (qualities != bases) return FAULT_QUALITY_LENGTH;
    if (bases != expected_length) return FAULT_READ_LENGTH;
    if (names_in_records()) {
        const char* name;
        if (stored_name(name_line, &name) > NAME_BLOCK_MAX) return FAULT_NAME_LENGTH;
    }
    return RECORD_OK;
}

const char* record_fault_text(int fault) {
    switch (fault) {
        case RECORD_OK:
            return "the record is sound";
        case FAULT_BASE_CHARACTER:
            return "a base is not A, C, G, T or N (-x stores it)";
        case FAULT_QUALITY_CHARACTER:
            return "a quality character is outside '!' to '~'";
        case FAULT_QUALITY_LENGTH:
            return "the quality line is not as long as the bases";
        case FAULT_READ_LENGTH:
            return "the read length differs from the first reads of this end (-x stores it)";
        case FAULT_NAME_LENGTH:
            return "the name is longer than 255 characters (-x stores it)";
        default:
            return "the record cannot be stored";
    }
}

int encode_name(const char* name_line, uint8_t* out) {
    if (!names_in_records()) return 0;
    const char* name;
    int length = stored_name(name_line, &name);
    // check_record_end refuses longer names before encoding; the bound keeps the block
    // parseable even for a caller that skipped the check.
    length = std::min(length, NAME_BLOCK_MAX);
    out[0] = static_cast<uint8_t>(length);
    std::memcpy(out + 1, name, static_cast<size_t>(length));
    return length + 1;
}

int pack_bases(const char* bases_line, uint8_t* out) {
    int bytes = 0;
    int i = 0;
    while (bases_line[i] != '\0') {
        // First base of a group in bits 7-6, the fourth in bits 1-0; missing bases pack as 0.
        uint8_t packed = 0;
        for (int slot = 0; slot < 4; slot++) {
            int code = 0;
            if (bases_line[i] != '\0') code = base_code(bases_line[i++]);
            packed = static_cast<uint8_t>(packed | (code << packed_base_shift(slot)));
        }
        out[bytes++] = packed;
    }
    return bytes;
}

int encode_qualities(char* quality_line, const char* bases_line, const QualityProfile* profile,
                     uint8_t* out, RecordChanges* changes) {
    // Map in place: an 'N' base gets its marker; every other quality goes through the table.
    // Codes of 128 and above are refused by check_record_end; the mask only keeps the lookup in
    // bounds.
    int length = 0;
    bool bases_left = true;
    int64_t lossy = 0;
    int64_t n_changed = 0;
    for (; quality_line[length] != '\0'; length++) {
        if (bases_left && bases_line[length] == '\0') bases_left = false;
        if (bases_left && bases_line[length] == 'N') {
            n_changed += quality_line[length] != static_cast<char>(profile->offset);
            quality_line[length] = static_cast<char>(QUALITY_N_MARK);
        } else {
            unsigned char code = static_cast<unsigned char>(quality_line[length]) & 0x7F;
            const int32_t mapped = profile->table[code];
            lossy += mapped != code;
            quality_line[length] = static_cast<char>(mapped & 0xFF);
        }
    }
    if (changes != nullptr) {
        changes->lossy_qualities += lossy;
        changes->n_qualities += n_changed;
    }
    return static_cast<int>(
        quality_runs_encode(reinterpret_cast<const uint8_t*>(quality_line), length, out));
}

void encode_record(RecordLines* lines, const QualityProfile profiles[2], EncodedRecord* record,
                   RecordChanges* changes) {
    uint8_t* out = record->data;
    int size = encode_name(lines->line[0][LINE_NAME], out);
    if (changes != nullptr && names_in_records()) {
        const char* name;
        const int length = stored_name(lines->line[0][LINE_NAME], &name);
        changes->names_cut += name[length] == ' ';
    }
    size += pack_bases(lines->line[0][LINE_BASES], out + size);
    size += encode_qualities(lines->line[0][LINE_QUALITY], lines->line[0][LINE_BASES], &profiles[0],
                             out + size, changes);
    record->first_size = size;
    if (settings.paired || settings.interleaved) {
        size += pack_bases(lines->line[1][LINE_BASES], out + size);
        size += encode_qualities(lines->line[1][LINE_QUALITY], lines->line[1][LINE_BASES],
                                 &profiles[1], out + size, changes);
    }
    record->size = size;
}

namespace {

// The first word of a name line without its '@' and a closing "/1" or "/2": its start and length.
int mate_name(const char* line, const char** start) {
    const char* name = line[0] == '@' ? line + 1 : line;
    int length = 0;
    while (name[length] != '\0' && name[length] != '\n' && name[length] != ' ' &&
           name[length] != '\t')
        length++;
    if (length >= 2 && name[length - 2] == '/' &&
        (name[length - 1] == '1' || name[length - 1] == '2'))
        length -= 2;
    *start = name;
    return length;
}

}  // namespace

bool mate_names_agree(const char* first_line, const char* second_line) {
    const char* first;
    const char* second;
    const int length = mate_name(first_line, &first);
    return mate_name(second_line, &second) == length &&
           std::memcmp(first, second, static_cast<size_t>(length)) == 0;
}
