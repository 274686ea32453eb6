// Output file writer: cuts the merged temporary set into parts of at most max_reads reads and
// writes, per part and end, a bases, a qualities and a names file with their headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "base/format.h"
#include "base/progress.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "bucket/bucket.h"
#include "encode/encode.h"
#include "run/run_description.h"
#include "run/run_files.h"
#include "stream/backend.h"
#include "stream/stream.h"

namespace {

enum OutputKind { OUT_NAMES = 0, OUT_QUALITIES = 1, OUT_BASES = 2 };

// Bytes an output stream into a pigz child, or into the strongest mode's writer, holds before
// it hands them over.
constexpr int64_t FEED_SIZE = int64_t{1} << 20;
const char KIND_LETTER[3] = {KIND_NAMES, KIND_QUALITIES, KIND_BASES};

}  // namespace

namespace {

// The three output streams of one part and end, and the threads that close them when the
// backend compresses outside the program (a pigz child per file): closing hands the held bytes
// to the child and waits for it, so closing the files of a part, and of the next part or end,
// at the same time lets the children compress side by side instead of one after another.
struct PartSlot {
    Stream out[3];  // indexed by OutputKind
    std::thread closers[3];
    bool closing;
    int part;  // the part and end whose files these are, for the run description
    int end;
    std::string final_name[3];  // what each file is called once the run is complete
    // A second end's names file made as a copy of the first end's (its stream is not opened):
    // the path it is written under.
    bool names_copied;
    std::string names_path;
};

// The names file of one part of the first end, for the second end's copy: complete once
// `ready` is.
struct FirstEndNames {
    bool copyable = false;  // a regular file written under a working name
    std::string path;
    std::shared_future<void> ready;
};

struct Writer {
    Stream* out;      // three output streams, indexed by OutputKind: those of slots[slot]
    PartSlot* slots;  // two, used in turn by successive parts and ends
    int slot;
    bool background_close;
    Stream* names_source;
    Stream* bases_source;
    Stream* qualities_source;
    Stream* index;
    bool two_ends;
    int32_t read_length;
    int64_t bases_per_read;
    int64_t pending_names;
    int64_t pending_bases;
    int64_t pending_qualities;
    int64_t total_bytes;
    RunDescription* description;  // receives each part and end's files as they are complete
    std::vector<FirstEndNames> first_names;  // by part
    uint8_t read_buffer[TEXT_SIZE];          // one read's quality or name bytes at a cut
};

// Copies n bytes from a temporary file to an output file through copy_buffer, or passes over
// them when `to` is null.
void copy_bytes(Stream* from, Stream* to, int64_t n) {
    while (n > 0) {
        int64_t chunk = std::min<int64_t>(n, RECORD_BUFFER_SIZE);
        if (stream_read(from, copy_buffer, chunk) != chunk)
            fatal("Temporary file %s ends before its index says it should\n", from->path);
        if (to != nullptr) output_write(to, copy_buffer, chunk);
        n -= chunk;
    }
}

// Reads the next index entry into the pending counts of the writer's end. Returns false when the
// index is used up.
bool read_index_entry(Writer* w, int end) {
    uint8_t entry[SET_INDEX_ENTRY_MAX];
    const int64_t entry_size = set_index_entry_size(w->two_ends);
    int64_t got = stream_read(w->index, entry, 4);
    if (got == 0) return false;
    if (got != 4 || stream_read(w->index, entry + 4, entry_size - 4) != entry_size - 4)
        fatal("Temporary index %s ends inside an entry\n", w->index->path);
    w->pending_names = set_index_entry_count(entry, SET_NAMES);
    w->pending_bases = set_index_entry_count(entry, end == 0 ? SET_BASES_1 : SET_BASES_2);
    w->pending_qualities =
        set_index_entry_count(entry, end == 0 ? SET_QUALITIES_1 : SET_QUALITIES_2);
    if (w->pending_names < 0 || w->pending_bases < 0 || w->pending_qualities < 0 ||
        w->pending_bases % w->bases_per_read != 0)
        fatal("Temporary index %s holds an impossible byte count\n", w->index->path);
    return true;
}

// Opens the three files of one part and end, in the order names, qualities, bases, and writes
// their headers. Each file is written under a temporary name, registered for removal on failure
// before it is created, and renamed when the whole run has been written.
void start_part(Writer* w, const char* prefix, int part, int end, int64_t read_count,
                int64_t first_read, int64_t quality_offset) {
    std::vector<std::vector<RunPartEnd>>& parts = w->description->parts;
    if (parts.size() <= static_cast<size_t>(part)) parts.resize(part + 1);
    if (parts[part].size() <= static_cast<size_t>(end)) parts[part].resize(end + 1);
    parts[part][end].reads = read_count;
    parts[part][end].read_length = w->read_length;
    parts[part][end].files.clear();
    PartSlot* slot = &w->slots[w->slot];
    slot->part = part;
    slot->end = end;
    slot->names_copied = false;
    if (end == 0 && w->two_ends) {
        if (w->first_names.size() <= static_cast<size_t>(part)) w->first_names.resize(part + 1);
        w->first_names[part] = FirstEndNames{};
    }
    for (int kind : {OUT_NAMES, OUT_QUALITIES, OUT_BASES}) {
        char open_name[TEXT_SIZE];
        const std::string on_disk =
            begin_archive_file(prefix, part, end, KIND_LETTER[kind], open_name);
        slot->final_name[kind] = on_disk;
        // A file written under a working name is a new regular file; one written in place (a
        // device or pipe) is neither copied from nor replaced by a copy.
        const std::string working =
            std::string(open_name) + output_mode_ending(settings.compression_mode);
        const bool apart = working != on_disk;
        if (kind == OUT_NAMES && w->two_ends && settings.compression_mode != MODE_MAX) {
            if (end == 0) {
                w->first_names[part].copyable = apart;
                w->first_names[part].path = working;
            } else if (apart && static_cast<size_t>(part) < w->first_names.size() &&
                       w->first_names[part].copyable) {
                // Both ends' names files of a part are made from the same names, the same
                // header and the same coder, so the second is the first one's bytes: copied
                // once the first is complete instead of being compressed again.
                slot->names_copied = true;
                slot->names_path = working;
                continue;
            }
        }
        // Lets a backend that models per-read data (qualities of one length) find the reads, and
        // pick its coder by the kind of file.
        w->out[kind].record_length = w->read_length;
        w->out[kind].file_kind = KIND_LETTER[kind];
        stream_open(&w->out[kind], open_name, 1);
        if (!stream_is_open(&w->out[kind]))
            fatal("Cannot create output file %s: %s\n", on_disk.c_str(), std::strerror(errno));
    }
    uint8_t header[BASES_HEADER_SIZE];
    header[0] = settings.keep_names ? NAMES_KEPT : NAMES_REPLACED;
    if (!slot->names_copied) output_write(&w->out[OUT_NAMES], header, 1);
    if (!settings.keep_names && !slot->names_copied) {
        put_le64(header, first_read);
        output_write(&w->out[OUT_NAMES], header, 8);
        output_write(&w->out[OUT_NAMES], settings.library_name,
                     static_cast<int64_t>(std::strlen(settings.library_name)));
    }
    put_le64(header, quality_offset);
    output_write(&w->out[OUT_QUALITIES], header, QUALITIES_HEADER_SIZE);
    bases_header_put(header, w->read_length, read_count);
    output_write(&w->out[OUT_BASES], header, BASES_HEADER_SIZE);
}

// Adds the size on disk of the closed files of a slot and lists them, with their checksums, for
// the run description, in the order bases, qualities, names. Size and checksum are read back
// after the close, when compressed data and trailers (and a pigz child's output) are complete.
void count_file_bytes(Writer* w, const PartSlot* slot) {
    RunPartEnd& listed = w->description->parts[slot->part][slot->end];
    for (int kind : {OUT_BASES, OUT_QUALITIES, OUT_NAMES}) {
        RunFileEntry entry;
        entry.kind = KIND_LETTER[kind];
        const char* path = kind == OUT_NAMES && slot->names_copied ? slot->names_path.c_str()
                                                                   : slot->out[kind].path;
        if (!hash_file(path, &entry.size, &entry.hash))
            fatal("Cannot measure output file %s: %s\n", path, std::strerror(errno));
        const std::string& final_name = slot->final_name[kind];
        const size_t slash = final_name.rfind('/');
        entry.name = slash != std::string::npos ? final_name.substr(slash + 1) : final_name;
        w->total_bytes += entry.size;
        listed.files.push_back(entry);
    }
}

// Waits until the files of a slot closed in the background are complete, and counts them.
void join_slot(Writer* w, PartSlot* slot) {
    if (!slot->closing) return;
    for (int kind : {OUT_NAMES, OUT_QUALITIES, OUT_BASES})
        if (slot->closers[kind].joinable()) slot->closers[kind].join();
    count_file_bytes(w, slot);
    slot->closing = false;
}

// Makes the next slot the current one, once its earlier files are complete.
void take_next_slot(Writer* w) {
    w->slot = 1 - w->slot;
    join_slot(w, &w->slots[w->slot]);
    w->out = w->slots[w->slot].out;
}

// Copies a complete output file into the working file of another output.
void copy_output_file(const char* from, const char* to) {
    int in;
    do {
        in = open(from, O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    struct stat info;
    if (in < 0 || fstat(in, &info) != 0)
        fatal("Cannot read output file %s: %s\n", from, std::strerror(errno));
    const int out = output_file_open(to);
    if (out < 0) fatal("Cannot create output file %s: %s\n", to, std::strerror(errno));
    int64_t left = info.st_size;
    // The kernel copies without passing the bytes through the program where it can; where it
    // cannot (another file system, an old kernel), the rest is read and written.
    while (left > 0) {
        const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        left -= copied;
    }
    while (left > 0) {
        const int64_t chunk = std::min<int64_t>(left, RECORD_BUFFER_SIZE);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
        const int64_t got = descriptor_read(in, buffer.get(), chunk, from);
        if (got <= 0) fatal("Output file %s ended while it was copied\n", from);
        descriptor_write_or_die(out, buffer.get(), got, to);
        left -= got;
    }
    descriptor_close(in, false, from);
    descriptor_close(out, true, to);
}

// Closes the three files of a part and adds their sizes on disk, or, with background closes,
// starts closing them; join_slot then completes them. A second end's names file that is a copy
// is made once the first end's file of the part is complete.
void finish_part(Writer* w) {
    PartSlot* slot = &w->slots[w->slot];
    const bool first_of_two = w->two_ends && slot->end == 0;
    std::shared_future<void> first_names_ready;
    std::string first_names_path;
    if (slot->names_copied) {
        first_names_ready = w->first_names[slot->part].ready;
        first_names_path = w->first_names[slot->part].path;
    }
    if (w->background_close) {
        for (int kind : {OUT_BASES, OUT_QUALITIES}) {
            slot->closers[kind] = std::thread(stream_close, &slot->out[kind]);
        }
        if (slot->names_copied) {
            slot->closers[OUT_NAMES] = std::thread([slot, first_names_ready, first_names_path] {
                first_names_ready.wait();
                copy_output_file(first_names_path.c_str(), slot->names_path.c_str());
            });
        } else if (first_of_two) {
            auto done = std::make_shared<std::promise<void>>();
            w->first_names[slot->part].ready = done->get_future().share();
            slot->closers[OUT_NAMES] = std::thread([slot, done] {
                stream_close(&slot->out[OUT_NAMES]);
                done->set_value();
            });
        } else {
            slot->closers[OUT_NAMES] = std::thread(stream_close, &slot->out[OUT_NAMES]);
        }
        slot->closing = true;
        return;
    }
    for (int kind : {OUT_NAMES, OUT_QUALITIES, OUT_BASES}) stream_close(&w->out[kind]);
    if (slot->names_copied) copy_output_file(first_names_path.c_str(), slot->names_path.c_str());
    count_file_bytes(w, slot);
}

// Whether the names of the current part are written from the temporary names file (kept
// names, not copied from the first end's file).
bool writes_names(const Writer* w) {
    return settings.keep_names && !w->slots[w->slot].names_copied;
}

int next_source_byte(Stream* source) {
    int byte = stream_next_byte(source);
    if (byte < 0) fatal("Temporary file %s ends inside a read\n", source->path);
    return byte;
}

// Moves the first `need` reads of the pending bucket into the current part: their bases, their
// run-length coded qualities (scanned until each read has read_length values) and their names.
void cut_bucket(Writer* w, int64_t need) {
    const int64_t bases = need * w->bases_per_read;
    copy_bytes(w->bases_source, &w->out[OUT_BASES], bases);
    w->pending_bases -= bases;

    int64_t quality_bytes = 0;
    for (int64_t read = 0; read < need; ++read) {
        int64_t values = 0;
        int held = 0;
        while (values < w->read_length) {
            int byte = next_source_byte(w->qualities_source);
            values += quality_byte_values(static_cast<uint8_t>(byte));
            w->read_buffer[held++] = static_cast<uint8_t>(byte);
            if (held == TEXT_SIZE) {
                output_write(&w->out[OUT_QUALITIES], w->read_buffer, held);
                quality_bytes += held;
                held = 0;
            }
        }
        output_write(&w->out[OUT_QUALITIES], w->read_buffer, held);
        quality_bytes += held;
    }
    w->pending_qualities -= quality_bytes;

    int64_t name_bytes = 0;
    if (settings.keep_names) {
        // A copied names file still takes its names from the source, so that the next part
        // starts at its own.
        const bool written = !w->slots[w->slot].names_copied;
        for (int64_t read = 0; read < need; ++read) {
            int length = next_source_byte(w->names_source);
            w->read_buffer[0] = static_cast<uint8_t>(length);
            if (length > 0 && stream_read(w->names_source, w->read_buffer + 1, length) != length)
                fatal("Temporary file %s ends inside a name\n", w->names_source->path);
            if (written) output_write(&w->out[OUT_NAMES], w->read_buffer, length + 1);
            name_bytes += length + 1;
        }
    }
    w->pending_names -= name_bytes;
    if (w->pending_qualities < 0 || w->pending_names < 0)
        fatal("Temporary files of set %s do not match their index\n", w->index->path);
}

// Copies everything left in a temporary file to an output file; returns the bytes copied.
int64_t copy_rest(Stream* from, Stream* to) {
    static constexpr int64_t CHUNK = int64_t{256} << 10;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[CHUNK]);
    int64_t copied = 0;
    for (;;) {
        const int64_t got = stream_read(from, buffer.get(), CHUNK);
        output_write(to, buffer.get(), got);
        copied += got;
        if (got < CHUNK) return copied;
    }
}

// A thread that copies the rest of one temporary file into one output file. A failure inside
// it that does not end the process (a test's refusal hook) is passed on when it is joined.
struct RestCopier {
    std::thread thread;
    int64_t copied = 0;
    std::exception_ptr failure;

    void start(Stream* from, Stream* to) {
        thread = std::thread([this, from, to] {
            try {
                copied = copy_rest(from, to);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~RestCopier() { join(); }
};

// Whether an end that is one part is cut by several threads: with more than one worker, and for
// the backends whose streams are independent of each other (the strongest mode's files of one
// part share their coders and are written one after another).
bool cut_side_by_side() { return settings.threads > 1 && settings.compression_mode != MODE_MAX; }

// Writes an end that is one part. Each of its files is then the whole of its temporary file:
// the qualities and the names are copied by threads of their own while this thread copies the
// bases along the index, so that the three files are cut (and, with pigz children, compressed)
// side by side. The index still accounts for every byte. Returns the number of reads written.
int64_t write_whole_end(Writer* w, int end, const char* prefix, int64_t total,
                        int64_t quality_offset, const char* label) {
    take_next_slot(w);
    start_part(w, prefix, 0, end, total, 0, quality_offset);
    int64_t indexed_qualities = 0;
    int64_t indexed_names = 0;
    int64_t done = 0;
    bool too_many = false;
    {
        RestCopier qualities;
        RestCopier names;
        qualities.start(w->qualities_source, &w->out[OUT_QUALITIES]);
        const bool with_names = writes_names(w);
        if (with_names) names.start(w->names_source, &w->out[OUT_NAMES]);
        while (read_index_entry(w, end)) {
            const int64_t avail = w->pending_bases / w->bases_per_read;
            if (done + avail > total) {
                too_many = true;
                break;
            }
            copy_bytes(w->bases_source, &w->out[OUT_BASES], w->pending_bases);
            indexed_qualities += w->pending_qualities;
            indexed_names += w->pending_names;
            done += avail;
            progress_update(done, done);
        }
        qualities.join();
        names.join();
        for (RestCopier* copier : {&qualities, &names})
            if (copier->failure) std::rethrow_exception(copier->failure);
        if (!too_many && done == total) {
            if (qualities.copied < indexed_qualities)
                fatal("Temporary file %s ends before its index says it should\n",
                      w->qualities_source->path);
            if (with_names && names.copied < indexed_names)
                fatal("Temporary file %s ends before its index says it should\n",
                      w->names_source->path);
            if (stream_next_byte(w->bases_source) >= 0 || qualities.copied > indexed_qualities ||
                (with_names && names.copied > indexed_names))
                fatal("Temporary files of set %s hold more data than their index\n",
                      w->index->path);
        }
    }
    if (too_many || done != total)
        fatal("Temporary set %s holds a different number of reads than the run counted\n",
              w->index->path);
    char closing[224];
    std::snprintf(closing, sizeof closing, "%s: finishing the files of part %d", label, 0);
    progress_start(closing, 0, PROGRESS_TIME);
    finish_part(w);
    progress_end();
    return done;
}

// Writes every part of one end; returns the number of reads written.
int64_t write_end(Writer* w, int end, const char* prefix, int64_t total, int64_t max_reads,
                  int64_t quality_offset) {
    w->pending_names = w->pending_bases = w->pending_qualities = 0;
    int part = 0;
    int64_t first_read = 0;
    int64_t written = 0;
    // The progress line keeps 159 characters of its label.
    char label[160];
    std::snprintf(label, sizeof label, "Writing %.120s, end %d", prefix, end + 1);
    progress_start(label, total, PROGRESS_READS);
    if (max_reads >= total && cut_side_by_side())
        return write_whole_end(w, end, prefix, total, quality_offset, label);
    for (;;) {
        const int64_t part_reads = std::min(total - first_read, max_reads);
        take_next_slot(w);
        start_part(w, prefix, part, end, part_reads, first_read, quality_offset);
        int64_t done = 0;
        bool end_finished = false;
        for (;;) {
            const int64_t avail = w->pending_bases / w->bases_per_read;
            if (done + avail <= max_reads) {
                copy_bytes(w->bases_source, &w->out[OUT_BASES], w->pending_bases);
                copy_bytes(w->qualities_source, &w->out[OUT_QUALITIES], w->pending_qualities);
                if (settings.keep_names)
                    copy_bytes(w->names_source, writes_names(w) ? &w->out[OUT_NAMES] : nullptr,
                               w->pending_names);
                if (!read_index_entry(w, end)) {
                    done += avail;
                    end_finished = true;
                    break;
                }
                if (done + avail >= max_reads) {
                    done += avail;
                    break;
                }
                done += avail;
                progress_update(written + done, written + done);
            } else {
                cut_bucket(w, max_reads - done);
                done = max_reads;
                break;
            }
        }
        if (done != part_reads)
            fatal("Temporary set %s holds a different number of reads than the run counted\n",
                  w->index->path);
        if (end_finished &&
            (stream_next_byte(w->bases_source) >= 0 || stream_next_byte(w->qualities_source) >= 0 ||
             (settings.keep_names && stream_next_byte(w->names_source) >= 0)))
            fatal("Temporary files of set %s hold more data than their index\n", w->index->path);
        written += done;
        // Closing compresses what the buffers hold, the whole part when it is small.
        char closing[224];
        std::snprintf(closing, sizeof closing, "%s: finishing the files of part %d", label, part);
        progress_start(closing, 0, PROGRESS_TIME);
        finish_part(w);
        if (end_finished) {
            progress_end();
            return written;
        }
        ++part;
        first_read += max_reads;
        progress_start(label, total, PROGRESS_READS);
        progress_update(written, written);
    }
}

// A run without records: one part per end holding only the headers, so that decompression
// gives empty FASTQ files.
void write_empty_parts(Writer* w, const char* prefix, const int32_t read_length[2],
                       int64_t quality_offset) {
    for (int end = 0; end < (w->two_ends ? 2 : 1); ++end) {
        w->read_length = read_length[end];
        take_next_slot(w);
        start_part(w, prefix, 0, end, 0, 0, quality_offset);
        finish_part(w);
    }
}

}  // namespace

int64_t write_output_parts(const PassResult& pass, const char* prefix, int64_t max_reads,
                           int64_t quality_offset, RunDescription* description) {
    const bool two_ends = settings.paired;
    const int64_t total = pass.reads;
    const int32_t set_number = pass.set_count - 1;
    if (max_reads <= 0) max_reads = total;  // no positive limit: everything in one part
    const long long parts = total > 0 ? (total + max_reads - 1) / max_reads : 1;

    std::fprintf(stderr, "Generating %lld dorvik file(s) from temp #%d ", parts, set_number);
    if (max_reads < total) std::fprintf(stderr, "with max. %lld reads, ", (long long)max_reads);
    if (two_ends) std::fprintf(stderr, "using paired files, ");

    const int source_count = set_file_count(two_ends);
    if (total > 0) temp_set_open_sources(set_number, source_count);

    // A pigz child compresses while the cut goes on: its stream hands the bytes over in pieces
    // small enough that the child is never long without work, instead of holding the whole file
    // until the close. The child reads whole blocks whatever the pieces, so the files are the same.
    // The strongest mode's writer likewise codes each block as soon as it is cut (the blocks, and
    // so the files, are the same whatever the pieces).
    const bool fed =
        settings.compression_mode == MODE_PIGZ || settings.compression_mode == MODE_MAX;
    const int64_t buffer_size =
        fed ? std::min<int64_t>(settings.buffer_size, FEED_SIZE) : settings.buffer_size;
    static PartSlot slots[2];
    for (PartSlot& slot : slots) {
        for (Stream& stream : slot.out)
            stream_init_sized(&stream, settings.compression_mode, buffer_size);
        slot.closing = false;
    }
    std::fprintf(stderr, "compression: %s\n", output_mode_word(settings.compression_mode));

    static Writer w;
    w = Writer{};
    w.slots = slots;
    w.slot = 1;
    w.out = slots[0].out;
    static RunDescription unused;
    w.description = description != nullptr ? description : &unused;
    w.description->parts.clear();
    // The pigz backend's close waits for its child, the strongest mode's codes most of the file
    // (its stream holds up to -b bytes): both run outside the main thread, one thread per file,
    // so that a part's files are coded side by side and the next part or end is cut meanwhile
    // (the strongest mode's coders share one memory budget). The other backends compress in
    // the program, and some keep state that belongs to one thread.
    w.background_close =
        settings.compression_mode == MODE_PIGZ || settings.compression_mode == MODE_MAX;
    w.two_ends = two_ends;
    w.names_source = &temp_streams[SET_NAMES];
    w.index = &temp_streams[SET_INDEX];

    if (total == 0) {
        write_empty_parts(&w, prefix, pass.read_length, quality_offset);
    } else {
        for (int end = 0; end < (two_ends ? 2 : 1); ++end) {
            w.bases_source = &temp_streams[end == 0 ? SET_BASES_1 : SET_BASES_2];
            w.qualities_source = &temp_streams[end == 0 ? SET_QUALITIES_1 : SET_QUALITIES_2];
            w.read_length = pass.read_length[end];
            w.bases_per_read = packed_bases_size(w.read_length);
            if (w.bases_per_read <= 0) fatal("Cannot write reads of length %d\n", w.read_length);
            write_end(&w, end, prefix, total, max_reads, quality_offset);
            if (end == 0 && two_ends) {
                // The second end stores no names or index of its own: read both again.
                stream_seek(&temp_streams[SET_NAMES], 0);
                stream_seek(&temp_streams[SET_INDEX], 0);
            }
        }
    }

    // Everything is cut: the temporary set (and its memory, when it is held) goes while the last
    // files are still being coded.
    if (total > 0) temp_set_close_sources(set_number, source_count);
    // The last files may still be coding (pigz children, the strongest mode's coders): for the
    // seconds that takes the line says so instead of standing still.
    char finishing[224];
    std::snprintf(finishing, sizeof finishing, "Writing %.120s: compressing the last files",
                  prefix);
    progress_start(finishing, 0, PROGRESS_TIME);
    for (PartSlot& slot : slots) {
        join_slot(&w, &slot);
        for (Stream& stream : slot.out) stream_free(&stream);
    }
    progress_end();
    return w.total_bytes;
}
