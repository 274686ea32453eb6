// Output of an exact run: every part is one merged set, written whole as a bases, a qualities, a
// names and an exact file per end. The names file (flag 2) holds the first end's name blocks in
// input order; the exact file holds the side records, the blank lines after the last record and,
// for the first end, the buckets in input order (layouts in doc/exact_format.md).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "base/progress.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "bucket/bucket.h"
#include "encode/encode.h"
#include "encode/exact.h"
#include "run/order_code.h"
#include "run/run_files.h"
#include "stream/stream.h"

namespace {

constexpr int SET_BASES[2] = {SET_BASES_1, SET_BASES_2};
constexpr int SET_QUALITIES[2] = {SET_QUALITIES_1, SET_QUALITIES_2};

struct BucketCounts {
    std::vector<int32_t> ids;
    std::vector<uint64_t> reads;
    int64_t bytes[6] = {0, 0, 0, 0, 0, 0};  // per set file
};

// The index of the part's merged set: its buckets in stored order with their reads.
BucketCounts read_index(Stream* index, bool two_ends, int32_t read_length) {
    BucketCounts counts;
    const int64_t entry_size = two_ends ? 44 : 28;
    const int64_t bases_per_read = (static_cast<int64_t>(read_length) + 3) / 4;
    uint8_t entry[44];
    for (;;) {
        int64_t got = stream_read(index, entry, entry_size);
        if (got == 0) break;
        if (got != entry_size) fatal("Temporary index %s ends inside an entry\n", index->path);
        const int files[5] = {0, 1, 2, 4, 5};
        for (int i = 0; i < (two_ends ? 5 : 3); i++) {
            const int64_t n = get_le64(entry + 4 + 8 * i);
            if (n < 0) fatal("Temporary index %s holds an impossible byte count\n", index->path);
            counts.bytes[files[i]] += n;
        }
        const int64_t bases = get_le64(entry + 12);
        if (bases <= 0 || bases % bases_per_read != 0)
            fatal("Temporary index %s holds an impossible byte count\n", index->path);
        counts.ids.push_back(get_le32(entry));
        counts.reads.push_back(static_cast<uint64_t>(bases / bases_per_read));
    }
    return counts;
}

// Bytes a copy moves at a time; each copy has a buffer of its own, as copies run side by side.
constexpr int64_t COPY_CHUNK = int64_t{256} << 10;

// Bytes an output stream into a pigz child holds before it writes them to the child's pipe: the
// child compresses while the copies go on instead of receiving the whole file at its close. The
// child reads whole blocks whatever the pieces, so the files are the same.
constexpr int64_t PIGZ_FEED_SIZE = int64_t{1} << 20;

void copy_stream(Stream* from, Stream* to, int64_t n, uint8_t* buffer) {
    while (n > 0) {
        const int64_t chunk = std::min<int64_t>(n, COPY_CHUNK);
        if (stream_read(from, buffer, chunk) != chunk)
            fatal("Temporary file %s ends before its index says it should\n", from->path);
        output_write(to, buffer, chunk);
        n -= chunk;
    }
}

// Copies a whole temporary file and returns its size.
int64_t copy_file(const char* path, Stream* scratch, Stream* to, uint8_t* buffer) {
    stream_open(scratch, path, 0);
    if (!stream_is_open(scratch)) fatal("Cannot open temporary file %s\n", path);
    int64_t total = 0;
    for (;;) {
        const int64_t got = stream_read(scratch, buffer, COPY_CHUNK);
        if (got <= 0) break;
        output_write(to, buffer, got);
        total += got;
    }
    stream_close(scratch);
    return total;
}

int64_t file_size(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0)
        fatal("Cannot measure temporary file %s: %s\n", path, std::strerror(errno));
    return static_cast<int64_t>(info.st_size);
}

// Opens the output under its working name (renamed into place by output_commit_all once the
// whole run is written) and returns its final name.
std::string open_output(Stream* stream, const char* prefix, int part, int end, char letter,
                        int32_t record_length) {
    char open_name[TEXT_SIZE];
    const std::string on_disk = begin_archive_file(prefix, part, end, letter, open_name);
    stream->record_length = record_length;
    // The strongest mode codes the exact file's long section with its long-read coder.
    stream->file_kind = letter;
    stream_open(stream, open_name, 1);
    if (!stream_is_open(stream))
        fatal("Cannot create output file %s: %s\n", on_disk.c_str(), std::strerror(errno));
    return on_disk;
}

void put_varint_bytes(std::vector<uint8_t>* out, const BlankRuns& runs) {
    varint_put(out, runs.size());
    for (const auto& run : runs) {
        out->push_back(run.first);
        varint_put(out, run.second);
    }
}

// The order section: the buckets' read counts, then the code of each read's bucket in input
// order, from the part's bucket ids in input order. Runs on a thread of its own beside the
// copies of the stored files, so it reads the label file without a Stream.
std::vector<uint8_t> order_section(const BucketCounts& counts, int32_t part, int64_t reads) {
    std::vector<uint8_t> out;
    varint_put(&out, counts.ids.size());
    for (uint64_t n : counts.reads) varint_put(&out, n);
    if (reads == 0) return out;

    char path[TEXT_SIZE];
    exact_part_path(path, part, 'l');
    std::FILE* labels = std::fopen(path, "rb");
    if (labels == nullptr) fatal("Cannot open temporary file %s\n", path);
    std::vector<uint64_t> left = counts.reads;
    OrderEncoder encoder(counts.reads);
    // A table from bucket id to bucket replaces a search per read. The ids rise in stored order
    // and are the automaton's node numbers, bounded by its size, but for the bucket of reads
    // without a core, which comes last with an id of its own: the last bucket stays out of it.
    const size_t bucket_count = counts.ids.size();
    const int32_t last_id = bucket_count > 0 ? counts.ids.back() : -1;
    const int32_t largest = bucket_count > 1 ? counts.ids[bucket_count - 2] : -1;
    std::vector<uint32_t> bucket_of(static_cast<size_t>(largest + 1), UINT32_MAX);
    for (size_t b = 0; b + 1 < bucket_count; b++) {
        if (counts.ids[b] < 0 || counts.ids[b] >= counts.ids[b + 1])
            fatal("Temporary file %s does not match the buckets of its part\n", path);
        bucket_of[static_cast<size_t>(counts.ids[b])] = static_cast<uint32_t>(b);
    }
    // The table and the counts are larger than the caches and read in no order: each block of
    // ids is first turned into buckets, then counted off, fetching the entries a few reads ahead.
    constexpr size_t BLOCK = 1 << 16;
    constexpr size_t AHEAD = 16;
    std::vector<uint8_t> id_bytes(4 * BLOCK);
    std::vector<uint32_t> buckets(BLOCK);
    int64_t r = 0;
    while (r < reads) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(reads - r, BLOCK));
        if (std::fread(id_bytes.data(), 4, want, labels) != want)
            fatal("Temporary file %s holds fewer reads than its part\n", path);
        for (size_t i = 0; i < want; i++) {
            if (i + AHEAD < want) {
                const int32_t later = get_le32(id_bytes.data() + 4 * (i + AHEAD));
                if (later >= 0 && later <= largest)
                    __builtin_prefetch(&bucket_of[static_cast<size_t>(later)]);
            }
            const int32_t id = get_le32(id_bytes.data() + 4 * i);
            uint32_t bucket = UINT32_MAX;
            if (id == last_id)
                bucket = static_cast<uint32_t>(bucket_count - 1);
            else if (id >= 0 && id <= largest)
                bucket = bucket_of[static_cast<size_t>(id)];
            if (bucket == UINT32_MAX)
                fatal("Temporary file %s does not match the buckets of its part\n", path);
            buckets[i] = bucket;
        }
        for (size_t i = 0; i < want; i++) {
            if (i + AHEAD < want) __builtin_prefetch(&left[buckets[i + AHEAD]], 1);
            const uint32_t bucket = buckets[i];
            if (left[bucket] == 0)
                fatal("Temporary file %s does not match the buckets of its part\n", path);
            left[bucket]--;
            encoder.encode(bucket);
        }
        r += static_cast<int64_t>(want);
    }
    if (std::fgetc(labels) != EOF)
        fatal("Temporary file %s holds more reads than its part\n", path);
    std::fclose(labels);
    const std::vector<uint8_t>& code = encoder.finish();
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

// The four files of one end of one part while they are written and closed.
struct EndSlot {
    Stream out[4];  // names, qualities, bases, exact
    std::string final_name[4];
    std::thread closers[4];
    RunPartEnd* listed = nullptr;  // where the closed files are listed; null when idle
};

void close_output(EndSlot* slot, int k, bool background) {
    if (background)
        slot->closers[k] = std::thread(stream_close, &slot->out[k]);
    else
        stream_close(&slot->out[k]);
}

// Waits for the slot's files to be complete, then lists them (bases, qualities, names, exact)
// with their sizes and checksums.
void finish_slot(EndSlot* slot, int64_t* total_bytes) {
    if (slot->listed == nullptr) return;
    for (std::thread& closer : slot->closers)
        if (closer.joinable()) closer.join();
    for (int k : {2, 1, 0, 3}) {
        RunFileEntry entry;
        entry.kind = "nqrx"[k];
        const char* file = slot->out[k].path;
        if (!hash_file(file, &entry.size, &entry.hash))
            fatal("Cannot measure output file %s: %s\n", file, std::strerror(errno));
        const std::string& final = slot->final_name[k];
        const size_t slash = final.rfind('/');
        entry.name = slash != std::string::npos ? final.substr(slash + 1) : final;
        *total_bytes += entry.size;
        slot->listed->files.push_back(entry);
    }
    slot->listed = nullptr;
}

}  // namespace

int64_t write_exact_parts(const PassResult& pass, const char* prefix, int64_t quality_offset,
                          RunDescription* description) {
    const ExactRun& run = pass.exact;
    const bool two_ends = settings.paired;
    const int ends = two_ends ? 2 : 1;
    const uint8_t layout = settings.interleaved ? LAYOUT_INTERLEAVED
                           : two_ends           ? LAYOUT_PAIRED
                                                : LAYOUT_SINGLE;
    const int32_t part_count = static_cast<int32_t>(run.parts.size());
    std::fprintf(stderr, "Generating %d dorvik file(s) of exact parts, ", part_count);
    if (two_ends) std::fprintf(stderr, "using paired files, ");
    std::fprintf(stderr, "compression: %s\n", output_mode_word(settings.compression_mode));

    // Two slots, so that the files of one end are finished (pigz children waited for, files of
    // the strongest mode coded, in the background) while the next end is written.
    const int32_t mode = settings.compression_mode;
    const int64_t buffer_size = mode == MODE_PIGZ
                                    ? std::min<int64_t>(settings.buffer_size, PIGZ_FEED_SIZE)
                                    : settings.buffer_size;
    static EndSlot slots[2];
    for (EndSlot& slot : slots) {
        // A run given up by a refusal (the fuzz targets go on after one) lists nothing.
        for (std::thread& closer : slot.closers)
            if (closer.joinable()) closer.join();
        slot.listed = nullptr;
        for (Stream& stream : slot.out) stream_init_sized(&stream, mode, buffer_size);
    }
    // The pigz backend's close waits for its child and the strongest mode's codes most of the
    // file: both run outside the main thread, one thread per file, so that the files are
    // finished side by side. The other backends compress in the program, and some keep state
    // that belongs to one thread.
    const bool background_close = mode == MODE_PIGZ || mode == MODE_MAX;
    // The four files of an end are copied side by side with more than one worker; the strongest
    // mode's files of one part share their coders and are written one after another.
    const bool apart = settings.threads > 1 && mode != MODE_MAX;
    int next_slot = 0;
    // Kept for the process: a refusal while a part is written leaves nothing to release.
    static Stream scratch[2];  // the names and the side records being read
    static bool scratch_ready = false;
    if (!scratch_ready) {
        for (Stream& stream : scratch) stream_init_sized(&stream, MODE_PLAIN, 4 << 20);
        scratch_ready = true;
    }
    std::unique_ptr<uint8_t[]> buffers(new uint8_t[4 * COPY_CHUNK]);
    int64_t total_bytes = 0;
    int32_t first_set = 0;
    description->parts.assign(static_cast<size_t>(part_count), std::vector<RunPartEnd>(ends));

    // The line counts the reads of the parts written; the parts' files are coded beside it.
    char label[160];
    std::snprintf(label, sizeof label, "Writing %.120s", prefix);
    progress_start(label, pass.reads, PROGRESS_READS);
    int64_t reads_written = 0;
    for (int32_t p = 0; p < part_count; p++) {
        const ExactPart& part = run.parts[static_cast<size_t>(p)];
        const int32_t last_set = part.end_set - 1;
        // Long records take no set: a part of nothing else has none.
        const bool has_sets = part.stored > 0 && part.end_set > first_set;
        if (part.stored > 0 && !has_sets) fatal("Temporary sets of exact part %d are missing\n", p);
        BucketCounts counts;
        const int source_count = two_ends ? 6 : 4;
        if (has_sets) {
            temp_set_open_sources(last_set, source_count);
            counts = read_index(&temp_streams[SET_INDEX], two_ends, pass.read_length[0]);
            uint64_t sum = 0;
            for (uint64_t n : counts.reads) sum += n;
            if (static_cast<int64_t>(sum) != part.stored)
                fatal("Temporary set %d holds a different number of reads than part %d\n", last_set,
                      p);
        }
        // The order code is the one serial piece of work: it runs beside the copies.
        std::vector<uint8_t> order;
        Task order_task;
        order_task.start(
            [&order, &counts, p, &part] { order = order_section(counts, p, part.stored); }, true);

        for (int e = 0; e < ends; e++) {
            EndSlot* slot = &slots[next_slot];
            next_slot = 1 - next_slot;
            finish_slot(slot, &total_bytes);
            Stream* out = slot->out;
            const int32_t length = pass.read_length[e];
            slot->final_name[0] = open_output(&out[0], prefix, p, e, 'n', length);
            slot->final_name[1] = open_output(&out[1], prefix, p, e, 'q', length);
            slot->final_name[2] = open_output(&out[2], prefix, p, e, 'r', length);
            slot->final_name[3] = open_output(&out[3], prefix, p, e, 'x', length);
            uint8_t header[EXACT_HEADER_SIZE] = {};
            header[0] = 2;  // names flag: full name lines in input order
            output_write(&out[0], header, 1);
            put_le64(header, quality_offset);
            output_write(&out[1], header, 8);
            put_le32(header, length);
            put_le64(header + 4, part.stored);
            output_write(&out[2], header, 12);

            // The exact file: header, side records, trailer (the order follows at the end).
            const int text = run.text_count == 2 ? e : 0;
            const bool holds_text = run.text_count == 2 || e == 0;
            char side_path[TEXT_SIZE];
            exact_part_path(side_path, p, static_cast<char>('1' + e));
            const int64_t side_bytes = file_size(side_path);
            char long_path[TEXT_SIZE];
            exact_part_path(long_path, p, static_cast<char>('a' + e));
            const int64_t long_bytes = file_size(long_path);
            // A part without long records keeps the first version's layout.
            const bool with_long = long_bytes > 0;
            std::vector<uint8_t> trailer;
            if (holds_text && p == part_count - 1) put_varint_bytes(&trailer, run.trailer[text]);
            std::memset(header, 0, sizeof header);
            std::memcpy(header, EXACT_MAGIC, 4);
            header[4] = with_long ? EXACT_VERSION : EXACT_VERSION_SHORT;
            header[5] = static_cast<uint8_t>(e + 1);
            header[6] = layout;
            put_le64(header + 8, part.reads);
            put_le32(header + 16, length);
            put_le32(header + 20, p);
            put_le32(header + 24, part_count);
            put_le64(header + 32, pass.reads);
            if (holds_text) {
                std::memcpy(header + 40, part.md5[text], 16);
                std::memcpy(header + 56, run.md5[text], 16);
            }
            put_le64(header + 72, side_bytes);
            put_le64(header + 80, static_cast<int64_t>(trailer.size()));
            if (with_long) put_le64(header + 88, long_bytes);
            output_write(&out[3], header, with_long ? EXACT_HEADER_SIZE : EXACT_HEADER_SIZE_SHORT);

            Task copies[4];
            uint8_t* buffer = buffers.get();
            if (has_sets) {
                Stream* bases = &temp_streams[SET_BASES[e]];
                Stream* qualities = &temp_streams[SET_QUALITIES[e]];
                const int64_t bases_bytes = counts.bytes[SET_BASES[e]];
                const int64_t quality_bytes = counts.bytes[SET_QUALITIES[e]];
                copies[0].start([=] { copy_stream(bases, &out[2], bases_bytes, buffer); }, apart);
                copies[1].start(
                    [=] { copy_stream(qualities, &out[1], quality_bytes, buffer + COPY_CHUNK); },
                    apart);
            }
            if (e == 0) {
                copies[2].start(
                    [=] {
                        char path[TEXT_SIZE];
                        exact_part_path(path, p, 'n');
                        copy_file(path, &scratch[0], &out[0], buffer + 2 * COPY_CHUNK);
                    },
                    apart);
            }
            copies[3].start(
                [=, &side_path, &long_path, &trailer] {
                    if (copy_file(side_path, &scratch[1], &out[3], buffer + 3 * COPY_CHUNK) !=
                        side_bytes)
                        fatal("Temporary file %s changed while it was copied\n", side_path);
                    output_write(&out[3], trailer.data(), static_cast<int64_t>(trailer.size()));
                    if (with_long && copy_file(long_path, &scratch[1], &out[3],
                                               buffer + 3 * COPY_CHUNK) != long_bytes)
                        fatal("Temporary file %s changed while it was copied\n", long_path);
                },
                apart);
            for (Task& copy : copies) copy.join();
            if (has_sets && (stream_next_byte(&temp_streams[SET_BASES[e]]) >= 0 ||
                             stream_next_byte(&temp_streams[SET_QUALITIES[e]]) >= 0))
                fatal("Temporary files of set %d hold more data than their index\n", last_set);

            RunPartEnd& listed = description->parts[static_cast<size_t>(p)][static_cast<size_t>(e)];
            listed.reads = part.reads;
            listed.read_length = length;
            slot->listed = &listed;
            // The first end's exact file takes the order last, after the other end is written.
            for (int k = 0; k < (e == 0 ? 3 : 4); k++) close_output(slot, k, background_close);
        }
        order_task.join();
        EndSlot* first_end = &slots[two_ends ? next_slot : 1 - next_slot];
        output_write(&first_end->out[3], order.data(), static_cast<int64_t>(order.size()));
        close_output(first_end, 3, background_close);

        if (has_sets) temp_set_close_sources(last_set, source_count);
        for (char letter : {'n', '1', '2', 'a', 'b', 'l'}) {
            char path[TEXT_SIZE];
            exact_part_path(path, p, letter);
            std::remove(path);
        }
        first_set = part.end_set;
        reads_written += part.reads;
        progress_update(reads_written, reads_written);
    }
    char finishing[224];
    std::snprintf(finishing, sizeof finishing, "%s: compressing the last files", label);
    progress_start(finishing, 0, PROGRESS_TIME);
    for (EndSlot& slot : slots) {
        finish_slot(&slot, &total_bytes);
        for (Stream& stream : slot.out) stream_free(&stream);
    }
    progress_end();
    return total_bytes;
}
