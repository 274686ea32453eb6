// Decompressor of exact parts: the stored reads of the part are held in memory, the order code
// gives each input record its stored read, and the side records give back every byte around and
// inside the reads. The text written is checked against the MD5 digest stored at compression;
// a difference ends the run and removes what it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/run_guard.h"
#include "base/settings.h"
#include "encode/exact.h"
#include "output/order_code.h"
#include "output/output.h"
#include "output/output_internal.h"
#include "output/report.h"
#include "stream/stream.h"

namespace {

constexpr int32_t MAX_READ_LENGTH = TEXT_SIZE - 1;
constexpr int32_t MAX_LINE = TEXT_SIZE - 2;
const char BASE_LETTERS[4] = {'A', 'C', 'G', 'T'};
const char* const LINE_ENDS[4] = {"\n", "\r\n", "", "\r"};

struct ExactEnd {
    char file[4][TEXT_SIZE];  // bases, qualities, names, exact
    int32_t length = 0;       // stored read length L
    int64_t reads = 0;
    int64_t quality_offset = 0;
    std::vector<uint8_t> bases;      // packed, ceil(L / 4) bytes per read
    std::vector<uint8_t> qualities;  // L values per read
    std::vector<uint8_t> names;      // the names file after its flag
    std::vector<uint8_t> x;          // the whole exact file
    size_t side_at = 0;              // next side record
    size_t side_end = 0;
    size_t trailer_at = 0;
    size_t trailer_end = 0;
    size_t order_at = 0;  // the order section runs to the end of x
    uint8_t layout = 0;
    int32_t part = 0;
    int32_t parts = 0;
    uint8_t part_md5[16];
    uint8_t whole_md5[16];
};

[[noreturn]] void damaged(const char* path) { fatal("%s: damaged exact data\n", path); }

std::vector<uint8_t> read_whole(const char* path, int mode, const char* what) {
    // One stream per mode for the whole process: a refusal in the middle of a file leaves
    // nothing behind that the next open does not close.
    static Stream streams[8];
    static bool ready[8] = {};
    const int slot = (mode / 10) & 7;
    Stream& stream = streams[slot];
    if (!ready[slot]) {
        stream_init_sized(&stream, mode, 16 << 20);
        ready[slot] = true;
    }
    stream_open(&stream, path, 0);
    if (!stream_is_open(&stream)) fatal("Cannot find %s file %s!\n", what, path);
    std::vector<uint8_t> data;
    uint8_t chunk[1 << 16];
    for (;;) {
        const int64_t got = stream_read(&stream, chunk, sizeof chunk);
        if (got <= 0) break;
        data.insert(data.end(), chunk, chunk + got);
    }
    stream_close(&stream);
    return data;
}

// Reads the four files of one end and checks every header field and size.
void load_end(ExactEnd* in, const char* base, int end) {
    for (int kind = 0; kind < 4; ++kind) {
        std::snprintf(in->file[kind], TEXT_SIZE, "%s", base);
        set_kind_letter(in->file[kind], "rqnx"[kind]);
    }
    const char* word;
    const int mode = output_detect_mode(in->file[0], &word);
    std::fprintf(stderr, "Paired-end %d, file format detected: %s (exact)\n", end, word);

    std::vector<uint8_t> bases = read_whole(in->file[0], mode, "read");
    if (bases.size() < 12) fatal("%s: file ends inside its header\n", in->file[0]);
    in->length = get_le32(bases.data());
    in->reads = get_le64(bases.data() + 4);
    if (in->length < 1 || in->length > MAX_READ_LENGTH)
        fatal("%s: read length %d in the header is outside 1 to %d\n", in->file[0], in->length,
              MAX_READ_LENGTH);
    if (in->reads < 0)
        fatal("%s: read count %lld in the header is negative\n", in->file[0],
              static_cast<long long>(in->reads));
    const uint64_t per_read = (static_cast<uint64_t>(in->length) + 3) / 4;
    if ((bases.size() - 12) / per_read != static_cast<uint64_t>(in->reads) ||
        (bases.size() - 12) % per_read != 0)
        fatal("%s: file does not hold the %lld reads its header announces\n", in->file[0],
              static_cast<long long>(in->reads));
    in->bases.assign(bases.begin() + 12, bases.end());

    std::vector<uint8_t> qualities = read_whole(in->file[1], mode, "quality");
    if (qualities.size() < 8) fatal("%s: file ends inside its header\n", in->file[1]);
    in->quality_offset = get_le64(qualities.data());
    if (in->quality_offset != 33 && in->quality_offset != 64)
        fatal("%s: quality offset %lld in the header is neither 33 nor 64\n", in->file[1],
              static_cast<long long>(in->quality_offset));
    in->qualities.resize(static_cast<size_t>(in->reads) * static_cast<size_t>(in->length));
    size_t at = 8;
    uint8_t* value = in->qualities.data();
    for (int64_t r = 0; r < in->reads; r++) {
        int32_t values = 0;
        while (values < in->length) {
            if (at >= qualities.size())
                fatal("%s: file ends before read %lld of the %lld its part holds\n", in->file[1],
                      static_cast<long long>(r + 1), static_cast<long long>(in->reads));
            const int byte = qualities[at++];
            if (byte < 128) {
                if (byte < 32 || byte == 127)
                    fatal("%s: quality value %d of read %lld is not a quality character\n",
                          in->file[1], byte, static_cast<long long>(r + 1));
                value[values++] = static_cast<uint8_t>(byte);
                continue;
            }
            const int run = byte - 128;
            if (values == 0)
                fatal("%s: read %lld begins with a run byte\n", in->file[1],
                      static_cast<long long>(r + 1));
            if (run > in->length - values)
                fatal("%s: qualities of read %lld run past its length %d\n", in->file[1],
                      static_cast<long long>(r + 1), in->length);
            std::memset(value + values, value[values - 1], static_cast<size_t>(run));
            values += run;
        }
        value += in->length;
    }
    if (at != qualities.size())
        fatal("%s: file holds more data than the reads its part announces\n", in->file[1]);

    std::vector<uint8_t> names = read_whole(in->file[2], mode, "name");
    if (names.empty()) fatal("%s: file ends inside its header\n", in->file[2]);
    if (names[0] != 2)
        fatal("%s: names flag %d of an exact part is not 2\n", in->file[2], names[0]);
    in->names.assign(names.begin() + 1, names.end());
    if (end == 2 && !in->names.empty())
        fatal("%s: file holds more data than the reads its part announces\n", in->file[2]);

    in->x = read_whole(in->file[3], mode, "exact");
    const std::vector<uint8_t>& x = in->x;
    if (x.size() < static_cast<size_t>(EXACT_HEADER_SIZE) ||
        std::memcmp(x.data(), EXACT_MAGIC, 4) != 0)
        fatal("%s: not an exact file\n", in->file[3]);
    if (x[4] > EXACT_VERSION)
        fatal("%s was written by a newer dorvik (format version %d)\n", in->file[3], x[4]);
    if (x[4] == 0 || x[5] != end || x[6] > LAYOUT_INTERLEAVED || x[7] != 0) damaged(in->file[3]);
    in->layout = x[6];
    if (get_le64(x.data() + 8) != in->reads || get_le32(x.data() + 16) != in->length)
        fatal("%s: the exact file does not belong to the reads of %s\n", in->file[3], in->file[0]);
    in->part = get_le32(x.data() + 20);
    in->parts = get_le32(x.data() + 24);
    if (in->part < 0 || in->parts <= in->part) damaged(in->file[3]);
    std::memcpy(in->part_md5, x.data() + 40, 16);
    std::memcpy(in->whole_md5, x.data() + 56, 16);
    const uint64_t side = static_cast<uint64_t>(get_le64(x.data() + 72));
    const uint64_t trailer = static_cast<uint64_t>(get_le64(x.data() + 80));
    const uint64_t room = x.size() - EXACT_HEADER_SIZE;
    if (side > room || trailer > room - side) damaged(in->file[3]);
    in->side_at = EXACT_HEADER_SIZE;
    in->side_end = in->side_at + side;
    in->trailer_at = in->side_end;
    in->trailer_end = in->trailer_at + trailer;
    in->order_at = in->trailer_end;
    if (end == 2 && in->order_at != x.size()) damaged(in->file[3]);
}

struct Cursor {
    const uint8_t* data;
    size_t at;
    size_t end;
    const char* path;

    uint8_t byte() {
        if (at >= end) damaged(path);
        return data[at++];
    }
    uint64_t varint(uint64_t limit) {
        uint64_t value;
        if (!varint_get(data, end, &at, &value) || value > limit) damaged(path);
        return value;
    }
    const char* bytes(uint64_t n) {
        if (n > end - at) damaged(path);
        const char* start = reinterpret_cast<const char*>(data + at);
        at += n;
        return start;
    }
};

void append_blank_runs(Cursor* c, std::string* text) {
    const uint64_t runs = c->varint(UINT32_MAX);
    for (uint64_t i = 0; i < runs; i++) {
        const uint8_t end_class = c->byte();
        if (end_class > END_CR_NONE || end_class == END_NONE) damaged(c->path);
        const uint64_t count = c->varint(UINT32_MAX);
        for (uint64_t k = 0; k < count; k++) text->append(LINE_ENDS[end_class]);
    }
}

struct Restorer {
    ExactEnd* in[2];
    int end_count;
    Cursor side[2];
    Cursor names;
    std::string first_name;
    std::string name;
    std::string text;
    std::vector<int32_t> letter_at;
    std::string letters;
};

// Appends the FASTQ text of end e of the record whose stored read is `read`.
void restore_end(Restorer* r, int e, int64_t read, std::string* text) {
    ExactEnd* in = r->in[e];
    Cursor* c = &r->side[e];
    const uint8_t ends = c->byte();
    const uint8_t flags = c->byte();
    if (flags & 128) damaged(c->path);
    if (flags & EXACT_BLANKS) append_blank_runs(c, text);
    const char* plus = nullptr;
    uint64_t plus_length = 0;
    if ((flags & EXACT_PLUS_NAME) && !(flags & EXACT_PLUS_TEXT)) damaged(c->path);
    if ((flags & EXACT_PLUS_TEXT) && !(flags & EXACT_PLUS_NAME)) {
        plus_length = c->varint(MAX_LINE - 1);
        plus = c->bytes(plus_length);
    }
    const int32_t length =
        flags & EXACT_LENGTH ? static_cast<int32_t>(c->varint(MAX_LINE)) : in->length;
    const int32_t stored = std::min(length, in->length);
    r->letter_at.clear();
    r->letters.clear();
    if (flags & EXACT_LETTERS) {
        const uint64_t count = c->varint(static_cast<uint64_t>(stored));
        int64_t position = -1;
        for (uint64_t i = 0; i < count; i++) {
            position += 1 + static_cast<int64_t>(c->varint(MAX_LINE));
            if (position >= stored) damaged(c->path);
            r->letter_at.push_back(static_cast<int32_t>(position));
            r->letters.push_back(static_cast<char>(c->byte()));
        }
    }
    std::string& name = r->name;
    if (e == 0) {
        const uint64_t block = r->names.byte();
        name.assign(r->names.bytes(block), block);
        if (flags & EXACT_NAME_REST) {
            if (block != EXACT_BLOCK_NAME) damaged(c->path);
            const uint64_t rest = c->varint(MAX_LINE);
            name.append(c->bytes(rest), rest);
        }
        if (name.size() + 1 > static_cast<size_t>(MAX_LINE)) damaged(c->path);
        r->first_name = name;
    } else if (flags & EXACT_NAME_FULL) {
        const uint64_t n = c->varint(MAX_LINE - 1);
        name.assign(c->bytes(n), n);
    } else {
        name = r->first_name;
        if (flags & EXACT_NAME_EDITS) {
            const uint64_t count = c->varint(name.size());
            int64_t position = -1;
            for (uint64_t i = 0; i < count; i++) {
                position += 1 + static_cast<int64_t>(c->varint(MAX_LINE));
                if (position >= static_cast<int64_t>(name.size())) damaged(c->path);
                name[static_cast<size_t>(position)] = static_cast<char>(c->byte());
            }
        }
    }

    text->push_back('@');
    text->append(name);
    text->append(LINE_ENDS[ends & 3]);
    const size_t bases_start = text->size();
    const uint8_t* packed = in->bases.data() + static_cast<size_t>(read) * ((in->length + 3) / 4);
    const uint8_t* values = in->qualities.data() + static_cast<size_t>(read) * in->length;
    text->resize(bases_start + static_cast<size_t>(stored));
    char* letters = &(*text)[bases_start];
    for (int32_t k = 0; k < stored; ++k)
        letters[k] = values[k] == 32 ? 'N' : BASE_LETTERS[(packed[k / 4] >> (6 - 2 * (k % 4))) & 3];

    for (size_t i = 0; i < r->letter_at.size(); i++) {
        char& letter = (*text)[bases_start + static_cast<size_t>(r->letter_at[i])];
        if (exact_stored_letter(r->letters[i]) != letter) damaged(c->path);
        letter = r->letters[i];
    }
    std::string quality(reinterpret_cast<const char*>(values), static_cast<size_t>(stored));
    for (int32_t k = 0; k < stored; ++k) {
        if (quality[k] == ' ') quality[k] = static_cast<char>(c->byte());
    }
    if (length > in->length) {
        const size_t tail = static_cast<size_t>(length - in->length);
        text->append(c->bytes(tail), tail);
        quality.append(c->bytes(tail), tail);
    }
    text->append(LINE_ENDS[(ends >> 2) & 3]);
    text->push_back('+');
    if (flags & EXACT_PLUS_NAME)
        text->append(name);
    else
        text->append(plus == nullptr ? "" : plus, plus_length);
    text->append(LINE_ENDS[(ends >> 4) & 3]);
    text->append(quality);
    text->append(LINE_ENDS[(ends >> 6) & 3]);
}

}  // namespace

namespace {

// The FASTQ outputs of a decompression run, kept open from part to part.
struct ExactOutputs {
    const char* prefix;  // null: nothing is written
    bool as_is = false;  // standard output or a device: one output for every end
    int count = 0;
    Stream streams[2];
    std::string names[2];  // the final names of the files being written
    Md5 whole[2];
    int64_t split = 0;
    int file_part = 0;
    int64_t records_left = 0;
};

void check_digest(const uint8_t restored[16], const uint8_t stored[16], const char* file,
                  const char* what) {
    if (std::memcmp(restored, stored, 16) == 0) return;
    char stored_hex[33];
    char restored_hex[33];
    md5_hex(stored, stored_hex);
    md5_hex(restored, restored_hex);
    fatal("%s: the restored %s has MD5 %s, not the %s stored at compression\n", file, what,
          restored_hex, stored_hex);
}

// Decodes one part into the outputs; `index` is its place in the list being decoded.
void decode_exact_part(const char* path, ExactOutputs* out, size_t index, bool* whole_run) {
    const bool two_ends = settings.paired || settings.interleaved;
    const int end_count = two_ends ? 2 : 1;
    static ExactEnd inputs[2];
    for (ExactEnd& in : inputs) in = ExactEnd{};
    load_end(&inputs[0], path, 1);
    if (two_ends) {
        char second[TEXT_SIZE];
        second_end_archive_name(path, second);
        load_end(&inputs[1], second, 2);
        if (inputs[1].reads != inputs[0].reads)
            fatal("Paired-ends do not have the same number of reads.\n");
        if (inputs[1].layout != inputs[0].layout || inputs[1].part != inputs[0].part ||
            inputs[1].parts != inputs[0].parts)
            fatal("%s and %s are not the exact files of one part\n", inputs[0].file[3],
                  inputs[1].file[3]);
    }
    const uint8_t layout = inputs[0].layout;
    if (layout == LAYOUT_INTERLEAVED && !settings.interleaved)
        fatal("%s: the part holds interleaved input; decompress it with -i\n", inputs[0].file[3]);
    if (layout != LAYOUT_INTERLEAVED && settings.interleaved)
        fatal("%s: the part does not hold interleaved input; decompress it without -i\n",
              inputs[0].file[3]);
    if (layout == LAYOUT_SINGLE && settings.paired)
        fatal("%s: the part holds single-end input; decompress it without -r\n", inputs[0].file[3]);
    // The whole run's digests can be checked when its parts are decoded in order, all of them.
    if (inputs[0].part != static_cast<int32_t>(index)) *whole_run = false;
    const bool last_part = inputs[0].part == inputs[0].parts - 1;
    const int64_t count = inputs[0].reads;

    // The order section: the buckets' read counts, then the code.
    ExactEnd* first = &inputs[0];
    Cursor order{first->x.data(), first->order_at, first->x.size(), first->file[3]};
    const uint64_t buckets = order.varint(static_cast<uint64_t>(count));
    std::vector<uint64_t> bucket_reads(buckets);
    std::vector<int64_t> next_read(buckets);
    uint64_t sum = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        bucket_reads[b] = order.varint(static_cast<uint64_t>(count));
        if (bucket_reads[b] == 0) damaged(first->file[3]);
        next_read[b] = static_cast<int64_t>(sum);
        sum += bucket_reads[b];
    }
    if (sum != static_cast<uint64_t>(count)) damaged(first->file[3]);
    OrderDecoder decoder(bucket_reads, first->x.data() + order.at, first->x.size() - order.at);

    Restorer r;
    for (int e = 0; e < end_count; e++) {
        r.in[e] = &inputs[e];
        r.side[e] =
            Cursor{inputs[e].x.data(), inputs[e].side_at, inputs[e].side_end, inputs[e].file[3]};
    }
    r.end_count = end_count;
    r.names = Cursor{first->names.data(), 0, first->names.size(), first->file[2]};

    // One text per output: the first end's (or the interleaved one) and, with -r, the second's.
    const int texts = settings.paired ? 2 : 1;
    Md5 digest[2];
    // The stored read of every record in input order, decoded first: the reads are then taken
    // from memory in that order with their bytes fetched a few records ahead.
    std::vector<int64_t> stored_read(static_cast<size_t>(count));
    for (int64_t record = 0; record < count; ++record) {
        uint32_t bucket;
        if (!decoder.decode(&bucket)) damaged(first->file[3]);
        stored_read[static_cast<size_t>(record)] = next_read[bucket]++;
    }
    constexpr int64_t FETCH_AHEAD = 16;
    std::string& text = r.text;
    for (int64_t record = 0; record < count; ++record) {
        if (record + FETCH_AHEAD < count) {
            const int64_t ahead = stored_read[static_cast<size_t>(record + FETCH_AHEAD)];
            for (int e = 0; e < end_count; e++) {
                const ExactEnd* in = &inputs[e];
                __builtin_prefetch(in->bases.data() +
                                   static_cast<size_t>(ahead) * ((in->length + 3) / 4));
                const uint8_t* values =
                    in->qualities.data() + static_cast<size_t>(ahead) * in->length;
                for (int32_t k = 0; k < in->length; k += 64) __builtin_prefetch(values + k);
            }
        }
        if (out->prefix != nullptr && out->split > 0 && out->records_left == 0) {
            for (int o = 0; o < out->count; ++o) {
                stream_close(&out->streams[o]);
                std::fprintf(stderr, "Created part %d as %s with %d reads\n", out->file_part - 1,
                             out->names[o].c_str(), static_cast<int>(out->split));
            }
            for (int o = 0; o < out->count; ++o)
                out->names[o] = open_fastq_output(&out->streams[o], out->prefix, o, out->file_part,
                                                  true, false);
            ++out->file_part;
            out->records_left = out->split;
        }
        const int64_t read = stored_read[static_cast<size_t>(record)];
        for (int e = 0; e < end_count; e++) {
            const int o = texts == 2 ? e : 0;
            text.clear();
            restore_end(&r, e, read, &text);
            digest[o].update(text.data(), text.size());
            out->whole[o].update(text.data(), text.size());
            if (out->prefix != nullptr)
                output_write(&out->streams[out->as_is ? 0 : o], text.data(),
                             static_cast<int64_t>(text.size()));
        }
        --out->records_left;
    }
    for (int o = 0; o < texts; ++o) {
        ExactEnd* in = &inputs[o];
        Cursor trailer{in->x.data(), in->trailer_at, in->trailer_end, in->file[3]};
        if (trailer.at < trailer.end) {
            if (!last_part) damaged(in->file[3]);
            text.clear();
            append_blank_runs(&trailer, &text);
            if (trailer.at != trailer.end) damaged(in->file[3]);
            digest[o].update(text.data(), text.size());
            out->whole[o].update(text.data(), text.size());
            if (out->prefix != nullptr)
                output_write(&out->streams[out->as_is ? 0 : o], text.data(),
                             static_cast<int64_t>(text.size()));
        }
    }
    for (int e = 0; e < end_count; e++)
        if (r.side[e].at != r.side[e].end) damaged(inputs[e].file[3]);
    if (r.names.at != r.names.end)
        fatal("%s: file holds more data than the reads its part announces\n", first->file[2]);
    if (count > 0 && !decoder.exhausted()) damaged(first->file[3]);
    if (count == 0 && order.at != first->x.size()) damaged(first->file[3]);

    for (int o = 0; o < texts; ++o) {
        uint8_t restored[16];
        digest[o].final(restored);
        check_digest(restored, inputs[o].part_md5, inputs[o].file[3], "text");
        char hex[33];
        md5_hex(restored, hex);
        std::fprintf(stderr, "Part %d: MD5 of the restored text checked: %s\n", inputs[o].part,
                     hex);
    }
    if (last_part && *whole_run) {
        for (int o = 0; o < texts; ++o) {
            uint8_t restored[16];
            out->whole[o].final(restored);
            check_digest(restored, inputs[o].whole_md5, inputs[o].file[3], "input of the run");
            char hex[33];
            md5_hex(restored, hex);
            std::fprintf(stderr, "MD5 of the whole restored input checked: %s\n", hex);
        }
    }
}

}  // namespace

void decompress_exact_parts(const std::vector<std::string>& parts, const char* prefix) {
    static ExactOutputs out;
    out.prefix = prefix;
    for (Md5& whole : out.whole) whole.reset();
    out.as_is = prefix != nullptr && output_used_as_is(prefix);
    out.count = prefix != nullptr ? (settings.paired && !out.as_is ? 2 : 1) : 0;
    out.split = prefix != nullptr && settings.split_reads > 0 ? settings.split_reads : 0;
    out.file_part = 0;
    out.records_left = out.split;
    // gzip FASTQ is written through pigz when there is more than one worker.
    const int32_t output_mode = !settings.gzip_output  ? MODE_PLAIN
                                : settings.threads > 1 ? MODE_PIGZ
                                                       : MODE_GZIP;
    for (int o = 0; o < out.count; ++o) {
        stream_init(&out.streams[o], output_mode);
        out.names[o] =
            open_fastq_output(&out.streams[o], prefix, o, out.file_part, out.split > 0, out.as_is);
    }
    if (out.split > 0) ++out.file_part;
    int64_t written = 0;
    bool whole_run = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        const int64_t before = out.records_left;
        decode_exact_part(parts[i].c_str(), &out, i, &whole_run);
        written += before - out.records_left;
    }
    for (int o = 0; o < out.count; ++o) {
        stream_close(&out.streams[o]);
        const int64_t in_file = out.split > 0 ? out.split - out.records_left : -out.records_left;
        std::fprintf(stderr, "Created part %d as %s with %d reads\n",
                     out.split > 0 ? out.file_part - 1 : 0, out.names[o].c_str(),
                     static_cast<int>(in_file));
        stream_free(&out.streams[o]);
    }
    output_commit_all();
    (void)written;
}

bool exact_archive_digests(const char* path, ExactDigests* out) {
    char x_path[TEXT_SIZE];
    std::snprintf(x_path, sizeof x_path, "%s", path);
    set_kind_letter(x_path, 'x');
    struct stat info;
    if (std::strstr(path, ".dorvik") == nullptr || stat(x_path, &info) != 0) return false;
    const char* word;
    const int mode = output_detect_mode(x_path, &word);
    std::vector<uint8_t> x = read_whole(x_path, mode, "exact");
    if (x.size() < static_cast<size_t>(EXACT_HEADER_SIZE) ||
        std::memcmp(x.data(), EXACT_MAGIC, 4) != 0 || x[4] == 0 || x[4] > EXACT_VERSION)
        return false;
    *out = ExactDigests{};
    out->count = 1;
    std::memcpy(out->md5[0], x.data() + 56, 16);
    if (x[6] != LAYOUT_PAIRED) return true;
    const char* partner = paired_name(x_path);
    if (partner == nullptr || stat(partner, &info) != 0) return true;
    std::vector<uint8_t> second = read_whole(partner, mode, "exact");
    if (second.size() < static_cast<size_t>(EXACT_HEADER_SIZE) ||
        std::memcmp(second.data(), EXACT_MAGIC, 4) != 0)
        return true;
    out->count = 2;
    std::memcpy(out->md5[1], second.data() + 56, 16);
    return true;
}
