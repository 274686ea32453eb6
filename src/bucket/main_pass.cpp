// The main pass: FASTQ records read in batches on the main thread, encoded and assigned to the
// buckets of their cores by a team of workers, and dumped as temporary sets whenever the buckets
// hold the bucket-set size.
#include <omp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

// Memory accounted to one appended record besides its encoded bytes: its BucketEntry.
constexpr uint64_t ENTRY_OVERHEAD = 24;

void add_file_size(const Stream* stream) {
    struct stat info;
    if (stat(stream->path, &info) == 0) input_bytes += static_cast<int64_t>(info.st_size);
}

// One line into buf with a trailing carriage return dropped. Returns its length (0 for an empty
// line) or -1 at the end of the data; a line too long for the line buffers is fatal.
int64_t read_line(Stream* stream, char* buf, const char* path, long long record) {
    int64_t length = stream_getline(stream, buf, TEXT_SIZE);
    if (length == -2)
        fatal("File %s, record %lld: a line is longer than %d characters\n", path, record,
              TEXT_SIZE - 2);
    if (length < 0) return -1;
    // The checks and encoders after this read C strings: a NUL byte would silently cut the line.
    if (std::memchr(buf, '\0', static_cast<size_t>(length)) != nullptr)
        fatal("File %s, record %lld: a line holds a NUL byte\n", path, record);
    if (length > 0 && buf[length - 1] == '\r') buf[--length] = '\0';
    if (length == 0) buf[0] = '\0';
    return length;
}

// Reads the four lines of one end of a record into line[LINE_NAME / LINE_BASES / LINE_QUALITY]
// (the separator goes into the quality buffer first). Blank lines before the name line are
// skipped. Returns false when the data ends before a name line; every other irregularity,
// including an end of data inside the record, is fatal and names the file and the record.
bool read_record_end(Stream* stream, const char* path, long long record, char (*line)[TEXT_SIZE]) {
    int64_t length;
    do {
        length = read_line(stream, line[LINE_NAME], path, record);
    } while (length == 0);
    if (length < 0) return false;
    if (line[LINE_NAME][0] != '@')
        fatal("File %s, record %lld: not a FASTQ record (the name line must start with '@')\n",
              path, record);

    const int rest[3] = {LINE_BASES, LINE_QUALITY, LINE_QUALITY};
    for (int i = 0; i < 3; i++) {
        char* buf = line[rest[i]];
        length = read_line(stream, buf, path, record);
        if (length < 0)
            fatal("File %s, record %lld: the file ends inside a record\n", path, record);
        if (i == 1) {
            if (buf[0] != '+')
                fatal(
                    "File %s, record %lld: not a FASTQ record (the third line must start with "
                    "'+')\n",
                    path, record);
        } else if (length == 0) {
            fatal("File %s, record %lld: an empty line inside the record\n", path, record);
        }
    }
    return true;
}

}  // namespace

void encode_batch(BatchJob* job) {
    const int32_t k = job->record_count;
    const int32_t workers = omp_get_num_threads();
    const int32_t worker = omp_get_thread_num();
    const int32_t chunk = (k + workers - 1) / workers;
    const int32_t begin = worker * chunk;
    const int32_t end = begin + chunk < k ? begin + chunk : k;
    if (begin >= end) return;

    const int ends = bucket_two_ends() ? 2 : 1;
    uint64_t local_bytes = 0;
    for (int32_t s = begin; s < end; s++) {
        BatchSlot* slot = &job->batch->slots[s];
        slot->fault = RECORD_OK;
        slot->node = nullptr;
        // The check comes first: encoding rewrites the quality lines in place, and a record
        // that the set layout cannot carry must never reach a bucket.
        for (int e = 0; e < ends && slot->fault == RECORD_OK; e++) {
            char(*line)[TEXT_SIZE] = slot->lines.line[e];
            // Only the first end's name is stored, so only its length matters.
            const char* name = e == 0 ? line[LINE_NAME] : "@";
            int fault =
                check_record_end(name, line[LINE_BASES], line[LINE_QUALITY], read_length[e]);
            if (fault != RECORD_OK) {
                slot->fault = fault;
                slot->fault_end = e;
            }
        }
        if (slot->fault != RECORD_OK) continue;

        encode_record(&slot->lines, job->profiles, &slot->record);
        CoreNode* node = core_find(slot->lines.line[0][LINE_BASES], job->root);
        slot->node = node;
        bucket_append(&node->bucket, &slot->record);
#pragma omp critical
        { node->hits.fetch_add(1, std::memory_order_relaxed); }
        local_bytes += static_cast<uint64_t>(slot->record.size) + ENTRY_OVERHEAD;
    }
    job->bucket_bytes->fetch_add(local_bytes);
}

int32_t bucket_inputs(char** paths, int path_count, CoreNode* root,
                      const QualityProfile profiles[2]) {
    const bool interleaved = settings.interleaved;
    const bool paired_files = settings.paired && !interleaved;
    Stream* first = &input_streams[0];
    Stream* second = &input_streams[1];
    ReadBatch* batch = &read_batch;

    for (int f = 0; f < path_count; f++) {
        const char* path = paths[f];
        char partner[TEXT_SIZE] = "";
        stream_open(first, path, 0);
        if (!stream_is_open(first)) fatal("Cannot read file %s\n", path);
        add_file_size(first);
        if (paired_files) {
            const char* name = paired_name(path);
            if (name == nullptr)
                fatal("Cannot name the second-end file of %s: its name holds no '1'\n", path);
            std::snprintf(partner, sizeof partner, "%s", name);
            stream_open(second, partner, 0);
            if (!stream_is_open(second)) fatal("Cannot read file %s\n", partner);
            add_file_size(second);
        }

        long long file_records = 0;
        bool finished = false;
        while (!finished) {
            int32_t k = 0;
            for (; k < batch->slot_count; k++) {
                BatchSlot* slot = &batch->slots[k];
                const long long pair = file_records + k;
                const long long record = interleaved ? 2 * pair + 1 : pair + 1;
                if (!read_record_end(first, path, record, slot->lines.line[0])) {
                    finished = true;
                    break;
                }
                if (interleaved) {
                    if (!read_record_end(first, path, 2 * pair + 2, slot->lines.line[1]))
                        fatal(
                            "File %s, record %lld: the file ends before the second end of the "
                            "pair\n",
                            path, 2 * pair + 2);
                } else if (paired_files) {
                    if (!read_record_end(second, partner, pair + 1, slot->lines.line[1]))
                        fatal("File %s ends before %s\n", partner, path);
                }
            }
            if (k == 0) break;

            BatchJob job = {root, batch, profiles, k, &bucket_bytes};
#pragma omp parallel num_threads(k)
            encode_batch(&job);

            // Report the first faulty record in input order, with its own file and number.
            for (int32_t s = 0; s < k; s++) {
                const BatchSlot* slot = &batch->slots[s];
                if (slot->fault == RECORD_OK) continue;
                const long long pair = file_records + s;
                const char* file = path;
                long long record = interleaved ? 2 * pair + 1 : pair + 1;
                if (slot->fault_end == 1) {
                    if (interleaved) record = 2 * pair + 2;
                    if (paired_files) file = partner;
                }
                fatal("File %s, record %lld: %s\n", file, record, record_fault_text(slot->fault));
            }

            total_reads += k;
            file_records += k;
            if (bucket_bytes.load() >= settings.bucket_set_size) {
                temp_set_write(set_count, root);
                set_count++;
                bucket_bytes = 0;
            }
        }

        if (paired_files) {
            // The first file has ended; the partner must end here too.
            char* buf = batch->slots[0].lines.line[1][LINE_NAME];
            int64_t length;
            do {
                length = read_line(second, buf, partner, file_records + 1);
            } while (length == 0);
            if (length > 0) fatal("File %s has more records than %s\n", partner, path);
        }

        stream_close(first);
        if (paired_files) stream_close(second);
        std::fprintf(stderr, "\tDone with file %s, %lld reads found\n", path, file_records);
        if (paired_files)
            std::fprintf(stderr, "\t     also file %s with %lld reads\n", partner, file_records);
    }

    if (bucket_bytes.load() != 0) {
        temp_set_write(set_count, root);
        set_count++;
        bucket_bytes = 0;
    }
    for (int e = 0; e < 2; e++) {
        if (input_stream_ready[e]) stream_free(&input_streams[e]);
        input_stream_ready[e] = false;
    }
    return set_count;
}
