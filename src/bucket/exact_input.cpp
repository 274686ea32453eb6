// Exact mode in the main pass: the blank lines noted while the input is read, the side records
// made by the workers that encode the records, and, one region at a time in input order, the name
// blocks, side records and digested text of every record and the bucket of every record once it
// is placed. Everything goes to temporary files per part as it comes; only per-part figures stay
// in memory.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

// Buffers of the side files: they take a few bytes per read.
constexpr int64_t SIDE_BUFFER = 4 << 20;

struct TextState {
    DigestPipe digest;  // of the whole text and of each part, on threads of their own
    BlankRuns pending;  // the reader's: blank lines read since the last record end of this text
};

struct ReaderState {
    TextState texts[2];
    int text_count = 1;
    // The writer's (whichever thread writes a region): the part whose side files are open, the
    // records written so far.
    int32_t part = -1;
    int64_t records = 0;
    Stream names;             // first-end name blocks of the open part
    Stream side[2];           // side records of each end of the open part
    Stream longs[2];          // long sections of each end of the open part
    int32_t label_part = -1;  // part whose label file is open
    Stream labels;
    bool ready = false;
};

ReaderState* state = nullptr;
ExactRun run;

void open_side(Stream* stream, int32_t part, char letter) {
    char path[TEXT_SIZE];
    exact_part_path(path, part, letter);
    stream_open(stream, path, 1);
    if (!stream_is_open(stream))
        fatal("Cannot create temporary file %s: %s\n", path, std::strerror(errno));
}

void write_side(Stream* stream, const void* data, int64_t size) {
    if (size > 0 && stream_write(stream, data, size) != size)
        fatal("Cannot write temporary file %s: %s\n", stream->path, std::strerror(errno));
}

void hash_line(DigestPipe* digest, const char* text, int64_t length, uint8_t end_class) {
    static const char* const ENDINGS[4] = {"\n", "\r\n", "", "\r"};
    static const size_t ENDING_SIZES[4] = {1, 2, 0, 1};
    digest->append(text, static_cast<size_t>(length));
    digest->append(ENDINGS[end_class & 3], ENDING_SIZES[end_class & 3]);
}

void hash_blanks(DigestPipe* digest, const std::pair<uint8_t, uint64_t>* runs, size_t count) {
    for (size_t r = 0; r < count; r++) {
        for (uint64_t i = 0; i < runs[r].second; i++) hash_line(digest, "", 0, runs[r].first);
    }
}

// The text of one end of a record as it was read: blank lines, then its four lines.
void hash_end(DigestPipe* digest, const ReadBatch* batch, const RawRecord* raw, int end) {
    const char* text = batch->text;
    const uint8_t ends = raw->ends[end];
    hash_blanks(digest, batch->blank_runs + raw->blank_first[end], raw->blank_count[end]);
    hash_line(digest, text + raw->line[end][LINE_NAME], raw->length[end][LINE_NAME], ends & 3);
    hash_line(digest, text + raw->line[end][LINE_BASES], raw->length[end][LINE_BASES],
              ends >> 2 & 3);
    hash_line(digest, text + raw->plus[end], raw->plus_length[end], ends >> 4 & 3);
    hash_line(digest, text + raw->line[end][LINE_QUALITY], raw->length[end][LINE_QUALITY],
              ends >> 6 & 3);
}

// Closes the reader's part: the text of its digests is complete.
void close_reader_part() {
    if (state->part < 0) return;
    for (int t = 0; t < state->text_count; t++) state->texts[t].digest.end_part();
    stream_close(&state->names);
    for (Stream& side : state->side) stream_close(&side);
    for (Stream& longs : state->longs) stream_close(&longs);
}

void open_reader_part(int32_t part) {
    close_reader_part();
    state->part = part;
    if (run.parts.size() <= static_cast<size_t>(part)) run.parts.resize(part + 1);
    open_side(&state->names, part, 'n');
    open_side(&state->side[0], part, '1');
    open_side(&state->longs[0], part, 'a');
    if (bucket_two_ends()) {
        open_side(&state->side[1], part, '2');
        open_side(&state->longs[1], part, 'b');
    }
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
    for (Stream& longs : state->longs) stream_init_sized(&longs, MODE_PLAIN, SIDE_BUFFER);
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

void exact_attach_blanks(int end, ReadBatch* batch, RawRecord* raw) {
    const int t = state->text_count == 2 ? end : 0;
    BlankRuns* pending = &state->texts[t].pending;
    raw->blank_first[end] = batch->blank_used;
    raw->blank_count[end] = static_cast<uint32_t>(pending->size());
    if (pending->empty()) return;
    if (batch->blank_capacity - batch->blank_used < pending->size()) {
        uint32_t capacity = std::max<uint32_t>(2 * batch->blank_capacity, 64);
        while (capacity - batch->blank_used < pending->size()) capacity *= 2;
        auto* grown = static_cast<std::pair<uint8_t, uint64_t>*>(
            std::malloc(capacity * sizeof *batch->blank_runs));
        if (grown == nullptr) fatal("out of memory: cannot allocate the blank lines of a batch\n");
        std::uninitialized_copy(batch->blank_runs, batch->blank_runs + batch->blank_used, grown);
        std::free(batch->blank_runs);
        batch->blank_runs = grown;
        batch->blank_capacity = capacity;
    }
    std::uninitialized_copy(pending->begin(), pending->end(),
                            batch->blank_runs + batch->blank_used);
    batch->blank_used += static_cast<uint32_t>(pending->size());
    pending->clear();
}

namespace {

// The lines of end e of a record of the batch.
ExactLines lines_of(const ReadBatch* batch, const RawRecord* raw, int e) {
    const char* text = batch->text;
    ExactLines lines;
    lines.name = text + raw->line[e][LINE_NAME] + 1;
    lines.name_length = static_cast<int32_t>(raw->length[e][LINE_NAME]) - 1;
    lines.bases = text + raw->line[e][LINE_BASES];
    lines.length = static_cast<int32_t>(raw->length[e][LINE_BASES]);
    lines.plus = text + raw->plus[e] + 1;
    lines.plus_length = static_cast<int32_t>(raw->plus_length[e]) - 1;
    lines.quality = text + raw->line[e][LINE_QUALITY];
    for (int k = 0; k < 4; k++) lines.ends[k] = raw->ends[e] >> (2 * k) & 3;
    lines.blanks = batch->blank_runs + raw->blank_first[e];
    lines.blank_count = raw->blank_count[e];
    lines.first_name = nullptr;
    lines.first_name_length = 0;
    if (e == 1) {
        lines.first_name = text + raw->line[0][LINE_NAME] + 1;
        lines.first_name_length = static_cast<int32_t>(raw->length[0][LINE_NAME]) - 1;
    }
    return lines;
}

}  // namespace

void exact_encode_side(const ReadBatch* batch, RawRecord* raw, CandidatePool* pool,
                       const QualityProfile profiles[2]) {
    // The record's bytes are made here, then copied to the pool, whose buffer may move.
    thread_local std::vector<uint8_t> bytes;
    const int ends = bucket_two_ends() ? 2 : 1;
    bytes.clear();
    for (int e = 0; e < ends; e++) {
        const size_t before = bytes.size();
        const ExactLines lines = lines_of(batch, raw, e);
        exact_record_encode(lines, raw->long_read ? 0 : profiles[e].read_length, &bytes);
        raw->side_size[e] = static_cast<uint32_t>(bytes.size() - before);
    }
    if (pool->side_capacity - pool->side_used < bytes.size()) {
        size_t capacity = std::max<size_t>(2 * pool->side_capacity, 256 * 1024);
        while (capacity - pool->side_used < bytes.size()) capacity *= 2;
        void* grown = std::realloc(pool->side, capacity);
        if (grown == nullptr) fatal("out of memory: cannot allocate the side records of a batch\n");
        pool->side = static_cast<uint8_t*>(grown);
        pool->side_capacity = capacity;
    }
    raw->side_offset = pool->side_used;
    std::memcpy(pool->side + pool->side_used, bytes.data(), bytes.size());
    pool->side_used += bytes.size();
}

void exact_write_region(const ReadBatch* batch, int32_t begin, int32_t end, int32_t pool,
                        int64_t first) {
    const int64_t per_part = settings.split_reads > 0 ? settings.split_reads : 0;
    const int ends = bucket_two_ends() ? 2 : 1;
    for (int32_t s = begin; s < end; s++) {
        const RawRecord* raw = &batch->records[s];
        const int64_t record = first + (s - begin);
        const int32_t part = per_part > 0 ? static_cast<int32_t>(record / per_part) : 0;
        if (part != state->part) open_reader_part(part);
        ExactPart& counts = run.parts[static_cast<size_t>(part)];
        counts.reads++;
        if (!raw->long_read) counts.stored++;
        state->records++;

        const uint8_t* side =
            pass_storage.workers[raw->candidate_worker].pools[pool].side + raw->side_offset;
        for (int e = 0; e < ends; e++) {
            const int t = state->text_count == 2 ? e : 0;
            hash_end(&state->texts[t].digest, batch, raw, e);
            write_side(&state->side[e], side, raw->side_size[e]);
            side += raw->side_size[e];
            if (raw->long_read) {
                thread_local std::vector<uint8_t> bytes;
                bytes.clear();
                exact_long_encode(lines_of(batch, raw, e), &bytes);
                write_side(&state->longs[e], bytes.data(), static_cast<int64_t>(bytes.size()));
            }
        }
        const char* name = batch->text + raw->line[0][LINE_NAME] + 1;
        const int32_t block =
            std::min(static_cast<int32_t>(raw->length[0][LINE_NAME]) - 1, EXACT_BLOCK_NAME);
        const uint8_t length = static_cast<uint8_t>(block);
        write_side(&state->names, &length, 1);
        write_side(&state->names, name, block);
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
        hash_blanks(&text->digest, text->pending.data(), text->pending.size());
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
        for (Stream& longs : state->longs) stream_free(&longs);
        stream_free(&state->labels);
    }
    delete state;
    state = nullptr;
}
