// Decompressor: turns the bases, qualities and names files of one part (one or two ends) back
// into FASTQ text. Every length and count read from the files is checked before it is used, so
// damaged or mixed archives end with a message naming the file instead of short or wrong output.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/settings.h"
#include "output/output.h"
#include "output/output_internal.h"
#include "output/report.h"
#include "stream/stream.h"

namespace {

constexpr int32_t MAX_READ_LENGTH = TEXT_SIZE - 1;
const char BASE_LETTERS[4] = {'A', 'C', 'G', 'T'};

struct EndInput {
    char file[3][TEXT_SIZE];  // bases, qualities, names
    Stream bases;
    Stream qualities;
    Stream names;
    int32_t read_length;
    int64_t read_count;
    int64_t quality_offset;
};

struct Decoder {
    EndInput input[2];
    Stream output[2];
    int end_count;
    int names_flag;
    char library_name[TEXT_SIZE];
    int64_t read_counter;
    int64_t record;  // the record being decoded, counted from 0, for messages
    char quality[TEXT_SIZE];
    uint8_t packed[TEXT_SIZE];
    // One FASTQ record: a name of at most 1 + 2499 + 1 + 20 + 2 characters, bases and qualities of
    // at most 2499 each, and four line feeds and the '+'.
    char text[3 * TEXT_SIZE + 64];
};

[[noreturn]] void cut_short(const Stream* stream, const Decoder* d, int64_t count) {
    fatal("%s: file ends before read %lld of the %lld its part holds\n", stream->path,
          static_cast<long long>(d->record + 1), static_cast<long long>(count));
}

// Reads the first bytes of the bases file and names its compression.
int detect_mode(const char* path, const char** word) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fatal("Cannot find read file %s!\n", path);
    unsigned char magic[4] = {0, 0, 0, 0};
    size_t got = std::fread(magic, 1, 4, file);
    std::fclose(file);
    // zstd frames begin with 28 B5 2F FD; the strongest mode's container with "DVMX" and a
    // version byte, which its backend checks.
    if (got == 4 && magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd) {
        *word = "zstd";
        return MODE_ZSTD;
    }
    if (got == 4 && std::memcmp(magic, "DVMX", 4) == 0) {
        *word = "max";
        return MODE_MAX;
    }
    if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        *word = "gzip";
        return MODE_GZIP;
    }
    if (got >= 2 && magic[0] == 'B' && magic[1] == 'Z') {
        *word = "bzip";
        return MODE_BZIP2;
    }
    *word = "plain";
    return MODE_PLAIN;
}

void read_header(Stream* stream, void* dst, int64_t n) {
    if (stream_read(stream, dst, n) != n) fatal("%s: file ends inside its header\n", stream->path);
}

// Steps 1 to 4 for one end: format detection, opening the three files, the two headers.
void open_end(EndInput* in, const char* base, int end) {
    for (int kind = 0; kind < 3; ++kind) {
        std::snprintf(in->file[kind], TEXT_SIZE, "%s", base);
        set_kind_letter(in->file[kind], "rqn"[kind]);
    }
    const char* word;
    int mode = detect_mode(in->file[0], &word);
    std::fprintf(stderr, "Paired-end %d, file format detected: %s\n", end, word);

    stream_init(&in->bases, mode);
    stream_init(&in->qualities, mode);
    stream_init(&in->names, mode);
    stream_open(&in->bases, in->file[0], 0);
    if (!stream_is_open(&in->bases)) fatal("Cannot find read file %s!\n", in->file[0]);
    stream_open(&in->qualities, in->file[1], 0);
    if (!stream_is_open(&in->qualities)) fatal("Cannot find quality file %s!\n", in->file[1]);
    if (settings.keep_names) {
        stream_open(&in->names, in->file[2], 0);
        if (!stream_is_open(&in->names))
            fatal(
                "Cannot find name file %s! Use -n parameter if you want to skip name file "
                "lookup.\n",
                in->file[2]);
    }

    uint8_t header[12];
    read_header(&in->bases, header, 12);
    in->read_length = get_le32(header);
    in->read_count = get_le64(header + 4);
    if (in->read_length < 0 || in->read_length > MAX_READ_LENGTH)
        fatal("%s: read length %d in the header is outside 0 to %d\n", in->file[0], in->read_length,
              MAX_READ_LENGTH);
    if (in->read_count < 0)
        fatal("%s: read count %lld in the header is negative\n", in->file[0],
              static_cast<long long>(in->read_count));
    // Reads of length 0 take no bytes from the files, so a damaged count would make the run
    // write records without end; no compression run stores such reads.
    if (in->read_length == 0 && in->read_count > 0)
        fatal("%s: the header announces %lld reads of length 0\n", in->file[0],
              static_cast<long long>(in->read_count));
    read_header(&in->qualities, header, 8);
    in->quality_offset = get_le64(header);
    if (in->quality_offset != 33 && in->quality_offset != 64)
        fatal("%s: quality offset %lld in the header is neither 33 nor 64\n", in->file[1],
              static_cast<long long>(in->quality_offset));
}

// The names header of one end: the flag and, for flag 0, first read number and library name.
void read_names_header(Decoder* d, int end) {
    Stream* names = &d->input[end].names;
    int flag = stream_next_byte(names);
    if (flag < 0) fatal("%s: file ends inside its header\n", names->path);
    if (flag > 1) fatal("%s: names flag %d is neither 0 nor 1\n", names->path, flag);
    if (end == 1 && flag != d->names_flag)
        fatal("%s: names flag %d differs from the first end's %d\n", names->path, flag,
              d->names_flag);
    d->names_flag = flag;
    if (flag == 1) return;

    uint8_t number[8];
    read_header(names, number, 8);
    d->read_counter = get_le64(number);
    if (d->read_counter < 0)
        fatal("%s: first read number %lld in the header is negative\n", names->path,
              static_cast<long long>(d->read_counter));
    // The counter grows by one per record of the part and must not pass the largest number.
    if (d->read_counter > INT64_MAX - d->input[0].read_count)
        fatal(
            "%s: first read number %lld in the header leaves no room for the %lld reads of "
            "the part\n",
            names->path, static_cast<long long>(d->read_counter),
            static_cast<long long>(d->input[0].read_count));
    int64_t length = stream_read(names, d->library_name, TEXT_SIZE - 1);
    d->library_name[length] = '\0';
    if (stream_next_byte(names) >= 0)
        fatal("%s: library name is longer than %d bytes\n", names->path, TEXT_SIZE - 1);
    for (int64_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(d->library_name[i]);
        if (c < 32 || c == 127)
            fatal("%s: library name holds the control character %d\n", names->path, c);
    }
}

// Opens the output(s) of part `part`: "%s_%d.part%02d.fastq" when output is split, "-" for
// interleaved standard output, else "%s_%d.fastq".
void open_outputs(Decoder* d, const char* prefix, int part, bool split) {
    const int outputs = settings.paired ? 2 : 1;
    for (int o = 0; o < outputs; ++o) {
        char name[TEXT_SIZE];
        int length;
        if (split)
            length = std::snprintf(name, sizeof name, "%s_%d.part%02d.fastq", prefix, o + 1, part);
        else if (settings.interleaved && std::strcmp(prefix, "-") == 0)
            length = std::snprintf(name, sizeof name, "-");
        else
            length = std::snprintf(name, sizeof name, "%s_%d.fastq", prefix, o + 1);
        if (length >= TEXT_SIZE) fatal("Output file name %s is too long\n", name);
        if (std::strcmp(name, "-") != 0) output_guard_add(name);
        stream_open(&d->output[o], name, 1);
        if (!stream_is_open(&d->output[o])) fatal("Cannot create output file %s\n", name);
    }
}

// Reads one record of `end` and writes its four FASTQ lines to `out`.
void decode_record(Decoder* d, int end, Stream* out) {
    EndInput* in = &d->input[end];
    char* text = d->text;
    int64_t len = 0;

    // Name line.
    text[len++] = '@';
    if (d->names_flag == 1) {
        int n = stream_next_byte(&in->names);
        if (n < 0) cut_short(&in->names, d, in->read_count);
        if (n > 0 && stream_read(&in->names, text + len, n) != n)
            cut_short(&in->names, d, in->read_count);
        if (std::memchr(text + len, '\n', n) != nullptr)
            fatal("%s: name of read %lld holds a line feed\n", in->names.path,
                  static_cast<long long>(d->record + 1));
        len += n;
        if (settings.interleaved) {
            if (n >= 2 && text[len - 2] == '/') {
                text[len - 1] = static_cast<char>('1' + end);
            } else if (n >= 1) {
                text[len++] = '/';
                text[len++] = static_cast<char>('1' + end);
            }
        }
    } else {
        len += std::snprintf(text + len, sizeof d->text - len, "%s.%lld", d->library_name,
                             static_cast<long long>(d->read_counter));
        if (settings.interleaved) len += std::snprintf(text + len, 8, "/%d", end + 1);
    }
    text[len++] = '\n';

    // Qualities: a byte below 128 is one value, a byte b above 128 repeats the previous value
    // b - 128 times, 128 adds nothing.
    const int32_t read_length = in->read_length;
    int32_t values = 0;
    while (values < read_length) {
        int byte = stream_next_byte(&in->qualities);
        if (byte < 0) cut_short(&in->qualities, d, in->read_count);
        if (byte < 128) {
            if (byte < 32 || byte == 127)
                fatal("%s: quality value %d of read %lld is not a quality character\n",
                      in->qualities.path, byte, static_cast<long long>(d->record + 1));
            d->quality[values++] = static_cast<char>(byte);
            continue;
        }
        int run = byte - 128;
        if (values == 0)
            fatal("%s: read %lld begins with a run byte\n", in->qualities.path,
                  static_cast<long long>(d->record + 1));
        if (run > read_length - values)
            fatal("%s: qualities of read %lld run past its length %d\n", in->qualities.path,
                  static_cast<long long>(d->record + 1), read_length);
        std::memset(d->quality + values, d->quality[values - 1], run);
        values += run;
    }

    // Bases: two bits each, the first base in the top bits; an 'N' is marked by quality ' '.
    const int64_t packed_bytes = (read_length + 3) / 4;
    if (stream_read(&in->bases, d->packed, packed_bytes) != packed_bytes)
        cut_short(&in->bases, d, in->read_count);
    for (int32_t k = 0; k < read_length; ++k) {
        if (d->quality[k] == ' ') {
            text[len++] = 'N';
            d->quality[k] = static_cast<char>(in->quality_offset);
        } else {
            text[len++] = BASE_LETTERS[(d->packed[k / 4] >> (6 - 2 * (k % 4))) & 3];
        }
    }
    text[len++] = '\n';
    text[len++] = '+';
    text[len++] = '\n';
    std::memcpy(text + len, d->quality, read_length);
    len += read_length;
    text[len++] = '\n';
    output_write(out, text, len);
}

// Bytes after the last record mean a damaged file or files of different archives.
void check_exhausted(Stream* stream) {
    if (stream_next_byte(stream) >= 0)
        fatal("%s: file holds more data than the reads its part announces\n", stream->path);
}

void report_part(const Decoder* d, int part, int64_t reads) {
    for (int o = 0; o < (settings.paired ? 2 : 1); ++o)
        std::fprintf(stderr, "Created part %d as %s with %d reads\n", part, d->output[o].path,
                     static_cast<int>(reads));
}

}  // namespace

void set_kind_letter(char* path, char letter) {
    char* marker = std::strstr(path, ".dorvik");
    // A marker at the very end has no kind letter to replace; its terminator must stay.
    if (marker != nullptr && marker[7] != '\0') marker[7] = letter;
}

void decompress_run(const char* path, const char* prefix) {
    static Decoder decoder;
    Decoder* d = &decoder;
    const bool two_ends = settings.paired || settings.interleaved;
    d->end_count = two_ends ? 2 : 1;

    char second_base[TEXT_SIZE];
    if (two_ends) {
        const char* partner = paired_name(path);
        if (partner == nullptr)
            fatal(
                "Cannot get file name for paired end for file %s. File should contain "
                "character 1.\n",
                path);
        std::snprintf(second_base, sizeof second_base, "%s", partner);
    }
    for (int end = 0; end < d->end_count; ++end)
        open_end(&d->input[end], end == 0 ? path : second_base, end);

    if (!settings.keep_names)
        std::fprintf(stderr, "Using library name %s\n", settings.library_name);
    const int64_t count = d->input[0].read_count;
    if (two_ends && d->input[1].read_count != count)
        fatal("Paired-ends do not have the same number of reads.\n");

    const int outputs = settings.paired ? 2 : 1;
    for (int o = 0; o < outputs; ++o) stream_init(&d->output[o], MODE_PLAIN);
    // A negative part size is treated like none: one output per end.
    const int64_t split = settings.split_reads > 0 ? settings.split_reads : 0;
    int part = 0;
    open_outputs(d, prefix, part, split > 0);
    if (split > 0) ++part;

    if (settings.keep_names) {
        d->names_flag = -1;
        d->read_counter = 0;
        for (int end = 0; end < d->end_count; ++end) read_names_header(d, end);
    } else {
        d->names_flag = 0;
        std::snprintf(d->library_name, sizeof d->library_name, "%s", settings.library_name);
        d->read_counter = 0;
    }

    int64_t records_left = split > 0 ? split : count;
    for (d->record = 0; d->record < count; ++d->record) {
        decode_record(d, 0, &d->output[0]);
        if (two_ends) decode_record(d, 1, &d->output[settings.paired ? 1 : 0]);
        ++d->read_counter;
        --records_left;
        if (records_left == 0 && split > 0 && d->record < count - 1) {
            for (int o = 0; o < outputs; ++o) stream_close(&d->output[o]);
            report_part(d, part, split);
            open_outputs(d, prefix, part, true);
            ++part;
            records_left = split;
        }
    }

    for (int end = 0; end < d->end_count; ++end) {
        check_exhausted(&d->input[end].bases);
        check_exhausted(&d->input[end].qualities);
        if (d->names_flag == 1) check_exhausted(&d->input[end].names);
    }
    for (int o = 0; o < outputs; ++o) stream_close(&d->output[o]);
    report_part(d, part, split > 0 ? split - records_left : count - records_left);

    for (int end = 0; end < d->end_count; ++end) {
        stream_free(&d->input[end].bases);
        stream_free(&d->input[end].qualities);
        stream_free(&d->input[end].names);
    }
    for (int o = 0; o < outputs; ++o) stream_free(&d->output[o]);

    char elapsed[64];
    format_duration(elapsed, sizeof elapsed,
                    static_cast<int64_t>(std::time(nullptr)) - settings.start_time);
    std::fprintf(stderr, "Time elapsed: %s\n", elapsed);
}
