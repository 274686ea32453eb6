// Exact mode in the main pass: the side records, names and digests written while the input is
// read, and the bucket of every record written in input order once it is encoded. Everything
// goes to temporary files per part as it comes; only per-part figures stay in memory.
#include <cstdio>
#include <cstring>
#include <memory>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

// Buffers of the side files: they take a few bytes per read.
constexpr int64_t SIDE_BUFFER = 4 << 20;

struct TextState {
    DigestPipe digest;  // of the whole text and of each part, on threads of their own
    BlankRuns pending;  // blank lines read since the last record of this text
};

struct ReaderState {
    TextState texts[2];
    int text_count = 1;
    int32_t part = -1;        // part whose side files are open for the reader
    int64_t records = 0;      // records (pairs count once) taken so far
    Stream names;             // first-end name blocks of the open part
    Stream side[2];           // side records of each end of the open part
    int32_t label_part = -1;  // part whose label file is open
    Stream labels;
    std::vector<uint8_t> bytes;
    char first_name[TEXT_SIZE];
    int32_t first_name_length = 0;
    bool ready = false;
};

ReaderState* state = nullptr;
ExactRun run;

void open_side(Stream* stream, int32_t part, char letter) {
    char path[TEXT_SIZE];
    exact_part_path(path, part, letter);
    stream_open(stream, path, 1);
    if (!stream_is_open(stream)) fatal("Cannot create temporary file %s\n", path);
}

void write_side(Stream* stream, const void* data, int64_t size) {
    if (size > 0 && stream_write(stream, data, size) != size)
        fatal("Cannot write temporary file %s\n", stream->path);
}

void hash_line(DigestPipe* digest, const char* text, int64_t length, uint8_t end_class) {
    static const char* const ENDINGS[4] = {"\n", "\r\n", "", "\r"};
    static const size_t ENDING_SIZES[4] = {1, 2, 0, 1};
    digest->append(text, static_cast<size_t>(length));
    digest->append(ENDINGS[end_class & 3], ENDING_SIZES[end_class & 3]);
}

void hash_blanks(TextState* text) {
    for (const auto& run_of : text->pending) {
        for (uint64_t i = 0; i < run_of.second; i++) hash_line(&text->digest, "", 0, run_of.first);
    }
}

// Closes the reader's part: the text of its digests is complete.
void close_reader_part() {
    if (state->part < 0) return;
    for (int t = 0; t < state->text_count; t++) state->texts[t].digest.end_part();
    stream_close(&state->names);
    for (Stream& side : state->side) stream_close(&side);
}

void open_reader_part(int32_t part) {
    close_reader_part();
    state->part = part;
    if (run.parts.size() <= static_cast<size_t>(part)) run.parts.resize(part + 1);
    open_side(&state->names, part, 'n');
    open_side(&state->side[0], part, '1');
    if (bucket_two_ends()) open_side(&state->side[1], part, '2');
}

}  // namespace

const ExactRun& exact_run() { return run; }

void exact_part_path(char* out, int32_t part, char letter) {
    int length = std::snprintf(out, TEXT_SIZE, "%s/x_%03d_%c.tmp", settings.temp_dir, part, letter);
    if (length < 0 || length >= TEXT_SIZE)
        fatal("Temporary directory name is too long: %s\n", settings.temp_dir);
}

void exact_begin() {
    exact_end_release();
    state = new ReaderState();
    state->text_count = settings.paired && !settings.interleaved ? 2 : 1;
    stream_init_sized(&state->names, MODE_PLAIN, SIDE_BUFFER);
    for (Stream& side : state->side) stream_init_sized(&side, MODE_PLAIN, SIDE_BUFFER);
    stream_init_sized(&state->labels, MODE_PLAIN, SIDE_BUFFER);
    // Several parts need the digest of each beside the whole text's.
    for (int t = 0; t < state->text_count; t++)
        state->texts[t].digest.start(settings.split_reads > 0);
    state->ready = true;
    run = ExactRun{};
    run.text_count = state->text_count;
}

void exact_blank_line(int end, uint8_t end_class) {
    const int t = state->text_count == 2 ? end : 0;
    blank_runs_add(&state->texts[t].pending, end_class);
}

void exact_take_end(int end, const ExactLines& given) {
    const int t = state->text_count == 2 ? end : 0;
    TextState* text = &state->texts[t];
    if (end == 0) {
        const int64_t per_part = settings.split_reads > 0 ? settings.split_reads : 0;
        const int32_t part = per_part > 0 ? static_cast<int32_t>(state->records / per_part) : 0;
        if (part != state->part) open_reader_part(part);
        run.parts[static_cast<size_t>(part)].reads++;
        state->records++;
    }

    hash_blanks(text);
    DigestPipe* digest = &text->digest;
    hash_line(digest, "@", 1, END_NONE);
    hash_line(digest, given.name, given.name_length, given.ends[0]);
    hash_line(digest, given.bases, given.length, given.ends[1]);
    hash_line(digest, "+", 1, END_NONE);
    hash_line(digest, given.plus, given.plus_length, given.ends[2]);
    hash_line(digest, given.quality, given.length, given.ends[3]);

    ExactLines lines = given;
    lines.blanks = &text->pending;
    lines.first_name = nullptr;
    if (end == 1) {
        lines.first_name = state->first_name;
        lines.first_name_length = state->first_name_length;
    }
    state->bytes.clear();
    exact_record_encode(lines, read_length[end], &state->bytes);
    write_side(&state->side[end], state->bytes.data(), static_cast<int64_t>(state->bytes.size()));
    text->pending.clear();

    if (end == 0) {
        const int32_t block = std::min(given.name_length, EXACT_BLOCK_NAME);
        uint8_t length = static_cast<uint8_t>(block);
        write_side(&state->names, &length, 1);
        write_side(&state->names, given.name, block);
        std::memcpy(state->first_name, given.name, static_cast<size_t>(given.name_length));
        state->first_name_length = given.name_length;
    }
}

void exact_label(int64_t record, int32_t bucket_id) {
    const int64_t per_part = settings.split_reads > 0 ? settings.split_reads : 0;
    const int32_t part = per_part > 0 ? static_cast<int32_t>(record / per_part) : 0;
    if (part != state->label_part) {
        stream_close(&state->labels);
        open_side(&state->labels, part, 'l');
        state->label_part = part;
    }
    uint8_t bytes[4];
    put_le32(bytes, bucket_id);
    write_side(&state->labels, bytes, 4);
}

void exact_finish_input() {
    // Blank lines after the last record belong to the last part; an input without records
    // still has its one (empty) part.
    if (state->part < 0) open_reader_part(0);
    for (int t = 0; t < state->text_count; t++) {
        TextState* text = &state->texts[t];
        hash_blanks(text);
        run.trailer[t] = text->pending;
        text->pending.clear();
    }
    close_reader_part();
    for (int t = 0; t < state->text_count; t++) {
        DigestPipe* digest = &state->texts[t].digest;
        for (size_t p = 0; p < run.parts.size(); p++) digest->part_digest(p, run.parts[p].md5[t]);
        digest->finish(run.md5[t]);
    }
    stream_close(&state->labels);
    ExactDigests digests;
    digests.count = state->text_count;
    std::memcpy(digests.md5, run.md5, sizeof digests.md5);
    exact_set_run_digests(digests);
}

void exact_set_part_end(int32_t part, int32_t end_set) {
    if (run.parts.size() <= static_cast<size_t>(part)) run.parts.resize(part + 1);
    run.parts[static_cast<size_t>(part)].end_set = end_set;
}

void exact_end_release() {
    if (state == nullptr) return;
    if (state->ready) {
        stream_free(&state->names);
        for (Stream& side : state->side) stream_free(&side);
        stream_free(&state->labels);
    }
    delete state;
    state = nullptr;
}
