// Decompressor of exact parts. Everything that is stored in input order (the name blocks, the side
// records, the order code) is read as a stream beside the output. The stored reads (bases and
// qualities, in bucket order) are what must be reordered: when a part's stored reads fit in the
// memory that -B allows they are loaded whole, on threads of their own, and taken in input order;
// otherwise they are loaded in chunks that fit, each chunk is written out in input order as a run
// of a temporary file, and the output takes every record from the head of its chunk's run. The
// text written is checked against the MD5 digests stored at compression (computed on threads of
// their own); a difference ends the run and removes what it wrote.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/progress.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "encode/exact.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "run/order_code.h"
#include "run/report.h"
#include "run/run_files.h"
#include "stream/stream.h"

namespace {

constexpr int32_t MAX_READ_LENGTH = TEXT_SIZE - 1;
constexpr int32_t MAX_LINE = TEXT_SIZE - 2;
const char* const LINE_ENDS[4] = {"\n", "\r\n", "", "\r"};
const size_t LINE_END_SIZES[4] = {1, 2, 0, 1};

void append_line_end(std::string* text, int end_class) {
    text->append(LINE_ENDS[end_class], LINE_END_SIZES[end_class]);
}
// Buffer of each stream of a part.
constexpr int64_t STREAM_BUFFER = 1 << 20;
// Most of the buffer of each output (-b when smaller): the outputs take the text in chunks of
// 1 MiB from the writing thread, and a buffer of a few chunks keeps each write to the system
// short, so that the formatting is never held back for the time of one large write.
constexpr int64_t OUTPUT_BUFFER = 4 << 20;
// Most chunks of a part that does not fit in memory: each needs a buffer while the output is
// written, so a part takes at least 1/MOST_CHUNKS of its size in memory.
constexpr int64_t MOST_CHUNKS = 256;

// The four letters of each packed byte, first base in its top bits.
struct PackedLetters {
    char of[256][4];
    constexpr PackedLetters() : of() {
        for (int b = 0; b < 256; b++)
            for (int k = 0; k < 4; k++) of[b][k] = "ACGT"[(b >> (6 - 2 * k)) & 3];
    }
};
constexpr PackedLetters PACKED_LETTERS;

[[noreturn]] void damaged(const char* path) { fatal("%s: damaged exact data\n", path); }

// The streams of the decoder, one per end and role, set up once for the process in the mode of
// their file: a refusal in the middle of a file leaves nothing behind that the next open does
// not close.
enum StreamRole {
    ROLE_BASES,
    ROLE_QUALITIES,
    ROLE_NAMES,
    ROLE_SIDE,
    ROLE_ORDER,
    ROLE_LONG,
    ROLE_COUNT
};

Stream* role_stream(int end_index, int role, int mode) {
    static Stream streams[2][ROLE_COUNT];
    static int modes[2][ROLE_COUNT] = {};  // 0 while not set up
    Stream& stream = streams[end_index][role];
    int& current = modes[end_index][role];
    if (current != mode) {
        if (current != 0) stream_free(&stream);
        stream_init_sized(&stream, mode, STREAM_BUFFER);
        current = mode;
    }
    return &stream;
}

void open_or_fail(Stream* stream, const char* path, const char* what) {
    stream_open(stream, path, 0);
    if (!stream_is_open(stream))
        fatal("Cannot find %s file %s: %s\n", what, path, std::strerror(errno));
}

// Opens an exact file for a reading of its own from data offset `from` on.
void open_from_or_fail(Stream* stream, const char* path, uint64_t from) {
    if (!stream_open_from(stream, path, static_cast<int64_t>(from))) {
        if (!stream_is_open(stream)) fatal("Cannot find exact file %s!\n", path);
        damaged(path);
    }
}

// Reads up to n bytes; fewer only where the data ends.
int64_t read_up_to(Stream* stream, void* into, int64_t n) { return stream_read(stream, into, n); }

// A section of a stream read in order: at most `left` more bytes of it (UINT64_MAX: to the end
// of the data). Every read past the data is damage of `path`.
struct SectionReader {
    Stream* stream = nullptr;
    const char* path = nullptr;
    uint64_t left = 0;
    std::vector<uint8_t> buffer;
    size_t at = 0;
    size_t fill = 0;

    void begin(Stream* from, const char* file, uint64_t limit) {
        stream = from;
        path = file;
        left = limit;
        if (buffer.empty()) buffer.resize(1 << 16);
        at = fill = 0;
    }
    bool refill() {
        if (left == 0) return false;
        const int64_t want = static_cast<int64_t>(std::min<uint64_t>(left, buffer.size()));
        const int64_t got = read_up_to(stream, buffer.data(), want);
        if (got <= 0) {
            left = 0;
            return false;
        }
        if (left != UINT64_MAX) left -= static_cast<uint64_t>(got);
        at = 0;
        fill = static_cast<size_t>(got);
        return true;
    }
    uint8_t byte() {
        if (at == fill && !refill()) damaged(path);
        return buffer[at++];
    }
    uint64_t varint(uint64_t limit) {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            value |= static_cast<uint64_t>(b & 127) << shift;
            if (b < 128) {
                if (value > limit) damaged(path);
                return value;
            }
        }
        damaged(path);
    }
    void append(uint64_t n, std::string* out) {
        while (n > 0) {
            if (at == fill && !refill()) damaged(path);
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, fill - at));
            out->append(reinterpret_cast<const char*>(buffer.data() + at), piece);
            at += piece;
            n -= piece;
        }
    }
    // The byte k places ahead (0: the next one) without taking it; -1 when the section ends
    // before it.
    int peek(size_t k) {
        while (fill - at <= k) {
            if (left == 0) return -1;
            std::memmove(buffer.data(), buffer.data() + at, fill - at);
            fill -= at;
            at = 0;
            const int64_t want =
                static_cast<int64_t>(std::min<uint64_t>(left, buffer.size() - fill));
            const int64_t got = read_up_to(stream, buffer.data() + fill, want);
            if (got <= 0) {
                left = 0;
                return -1;
            }
            if (left != UINT64_MAX) left -= static_cast<uint64_t>(got);
            fill += static_cast<size_t>(got);
        }
        return buffer[at + k];
    }
    // True when the section (or the data) has no byte left.
    bool at_end() { return at == fill && !refill(); }
    // True when a section of a known size was read whole: its data did not end early.
    bool whole() { return at == fill && left == 0; }
    static size_t take(void* context, uint8_t* into, size_t capacity) {
        SectionReader* reader = static_cast<SectionReader*>(context);
        if (reader->at == reader->fill && !reader->refill()) return 0;
        const size_t n = std::min(capacity, reader->fill - reader->at);
        std::memcpy(into, reader->buffer.data() + reader->at, n);
        reader->at += n;
        return n;
    }
};

// What an owner and its helper threads share: the lock, the signal, the request to stop, and a
// helper's failure (a refusal that returns, as the fuzz targets' hook does, must not end a thread
// with an exception: it is handed on to the owner, which throws it where it waits).
struct Handoff {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool failed = false;
    std::exception_ptr error;

    // Under the lock: throws a helper's failure in the owner.
    void rethrow() {
        if (failed) std::rethrow_exception(error);
    }
};

// The helper threads of one Handoff. The owner declares them after every member the threads use
// and calls stop() in its destructor, so that no thread outlives what it touches.
class Helpers {
  public:
    explicit Helpers(Handoff* handoff) : handoff_(handoff) {}
    ~Helpers() { stop(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    // Resets the handoff when no thread runs yet, then runs `body` on a thread of its own.
    void start(std::function<void()> body) {
        if (threads_.empty()) {
            std::lock_guard<std::mutex> lock(handoff_->mutex);
            handoff_->stopping = handoff_->failed = false;
            handoff_->error = nullptr;
        }
        threads_.emplace_back([this, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                std::lock_guard<std::mutex> lock(handoff_->mutex);
                if (!handoff_->failed) handoff_->error = std::current_exception();
                handoff_->failed = true;
            }
            handoff_->changed.notify_all();
        });
    }
    // Asks every thread to stop and waits for them; safe to call at any time.
    void stop() {
        if (threads_.empty()) return;
        {
            std::lock_guard<std::mutex> lock(handoff_->mutex);
            handoff_->stopping = true;
        }
        handoff_->changed.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

  private:
    Handoff* handoff_;
    std::vector<std::thread> threads_;
};

// Reads a stream on a thread of its own, a few buffers ahead of the one that takes them, so that
// decompressing a file and decoding its contents overlap.
class Prefetcher {
  public:
    ~Prefetcher() { stop(); }
    void start(Stream* stream) {
        stop();
        stream_ = stream;
        ended_ = false;
        ready_.clear();
        helper_.start([this] { produce(); });
    }
    // Swaps the next buffer of data into `buffer` (the old one is reused); false at the end.
    bool take(std::vector<uint8_t>* buffer) {
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        handoff_.changed.wait(lock,
                              [this] { return handoff_.failed || ended_ || !ready_.empty(); });
        if (ready_.empty()) {
            handoff_.rethrow();
            return false;
        }
        std::swap(*buffer, ready_.front());
        // The buffer given back holds its memory for a later piece.
        if (ready_.front().capacity() >= PIECE) spare_.push_back(std::move(ready_.front()));
        ready_.pop_front();
        handoff_.changed.notify_all();
        return true;
    }
    void stop() { helper_.stop(); }

  private:
    static constexpr size_t PIECE = 1 << 20;
    static constexpr size_t MOST_PIECES = 4;

    void produce() {
        for (;;) {
            std::vector<uint8_t> piece;
            {
                std::lock_guard<std::mutex> lock(handoff_.mutex);
                if (!spare_.empty()) {
                    piece = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            piece.resize(PIECE);
            const int64_t got = read_up_to(stream_, piece.data(), static_cast<int64_t>(PIECE));
            std::unique_lock<std::mutex> lock(handoff_.mutex);
            if (got <= 0) {
                ended_ = true;
                return;
            }
            piece.resize(static_cast<size_t>(got));
            handoff_.changed.wait(
                lock, [this] { return handoff_.stopping || ready_.size() < MOST_PIECES; });
            if (handoff_.stopping) return;
            ready_.push_back(std::move(piece));
            handoff_.changed.notify_all();
        }
    }

    Stream* stream_ = nullptr;
    Handoff handoff_;
    std::deque<std::vector<uint8_t>> ready_;
    std::vector<std::vector<uint8_t>> spare_;
    bool ended_ = false;
    Helpers helper_{&handoff_};
};

// The four files of one end of a part, opened, their headers read and checked.
struct ExactEnd {
    char file[4][TEXT_SIZE];  // bases, qualities, names, exact
    int mode = 0;
    int32_t length = 0;   // stored read length L
    size_t per_read = 0;  // packed bytes per read
    int64_t reads = 0;    // stored reads (the bases file's)
    int64_t records = 0;  // records of the part: the stored reads and the long records
    int64_t quality_offset = 0;
    Stream* bases = nullptr;
    Stream* qualities = nullptr;
    Stream* names = nullptr;
    Stream* x = nullptr;
    uint8_t layout = 0;
    int32_t part = 0;
    int32_t parts = 0;
    uint64_t side_bytes = 0;
    uint64_t trailer_bytes = 0;
    uint8_t version = 0;
    int header_size = 0;
    uint64_t long_bytes = 0;  // the long section (version 2)
    uint8_t part_md5[16];
    uint8_t whole_md5[16];
    // The qualities file is read through its own buffer, run bytes and all.
    std::vector<uint8_t> quality_buffer;
    Prefetcher quality_reader;
    size_t quality_at = 0;
    size_t quality_fill = 0;
    int64_t qualities_taken = 0;
};

void read_header(Stream* stream, uint8_t* into, int64_t n, const char* path) {
    if (read_up_to(stream, into, n) != n) fatal("%s: file ends inside its header\n", path);
}

void open_end_files(ExactEnd* in, const char* base, int end) {
    // A part given up by a refusal may have left its reader running on the stream.
    in->quality_reader.stop();
    for (int kind = 0; kind < 4; ++kind) {
        std::snprintf(in->file[kind], TEXT_SIZE, "%s", base);
        set_kind_letter(in->file[kind], "rqnx"[kind]);
    }
    const char* word;
    in->mode = output_detect_mode(in->file[0], &word);
    progress_hide();
    std::fprintf(stderr, "Paired-end %d, file format detected: %s (exact)\n", end, word);
    const int e = end - 1;
    in->bases = role_stream(e, ROLE_BASES, in->mode);
    open_or_fail(in->bases, in->file[0], "read");
    in->qualities = role_stream(e, ROLE_QUALITIES, in->mode);
    open_or_fail(in->qualities, in->file[1], "quality");
    in->names = role_stream(e, ROLE_NAMES, in->mode);
    open_or_fail(in->names, in->file[2], "name");
    in->x = role_stream(e, ROLE_SIDE, in->mode);
    open_or_fail(in->x, in->file[3], "exact");
}

// The headers of one end's four files. A stream hands over the block after a header as soon as
// the header is read: with the strongest mode that waits for the block's decoding, so the files
// of every end are opened (and start decoding) before any header is read.
void read_end_headers(ExactEnd* in, int end) {
    uint8_t header[EXACT_HEADER_SIZE];
    read_header(in->bases, header, 12, in->file[0]);
    in->length = get_le32(header);
    in->reads = get_le64(header + 4);
    if (in->length < 1 || in->length > MAX_READ_LENGTH)
        fatal("%s: read length %d in the header is outside 1 to %d\n", in->file[0], in->length,
              MAX_READ_LENGTH);
    if (in->reads < 0)
        fatal("%s: read count %lld in the header is negative\n", in->file[0],
              static_cast<long long>(in->reads));
    in->per_read = (static_cast<size_t>(in->length) + 3) / 4;

    read_header(in->qualities, header, 8, in->file[1]);
    in->quality_offset = get_le64(header);
    if (in->quality_offset != 33 && in->quality_offset != 64)
        fatal("%s: quality offset %lld in the header is neither 33 nor 64\n", in->file[1],
              static_cast<long long>(in->quality_offset));
    in->quality_at = in->quality_fill = 0;
    in->quality_reader.start(in->qualities);
    in->qualities_taken = 0;

    read_header(in->names, header, 1, in->file[2]);
    if (header[0] != 2)
        fatal("%s: names flag %d of an exact part is not 2\n", in->file[2], header[0]);

    const int64_t got = read_up_to(in->x, header, EXACT_HEADER_SIZE_SHORT);
    if (got != EXACT_HEADER_SIZE_SHORT || std::memcmp(header, EXACT_MAGIC, 4) != 0)
        fatal("%s: not an exact file\n", in->file[3]);
    if (header[4] > EXACT_VERSION)
        fatal("%s was written by a newer dorvik (format version %d)\n", in->file[3], header[4]);
    if (header[4] == 0 || header[5] != end || header[6] > LAYOUT_INTERLEAVED || header[7] != 0)
        damaged(in->file[3]);
    in->version = header[4];
    in->header_size = in->version >= 2 ? EXACT_HEADER_SIZE : EXACT_HEADER_SIZE_SHORT;
    in->long_bytes = 0;
    if (in->version >= 2) {
        if (read_up_to(in->x, header + EXACT_HEADER_SIZE_SHORT,
                       EXACT_HEADER_SIZE - EXACT_HEADER_SIZE_SHORT) !=
            EXACT_HEADER_SIZE - EXACT_HEADER_SIZE_SHORT)
            damaged(in->file[3]);
        in->long_bytes = static_cast<uint64_t>(get_le64(header + EXACT_HEADER_SIZE_SHORT));
        if (in->long_bytes > (uint64_t{1} << 62)) damaged(in->file[3]);
    }
    in->layout = header[6];
    in->records = get_le64(header + 8);
    // Version 1 holds stored reads only; version 2 also long records, one or more bytes each.
    const bool counts_match =
        in->version >= 2 ? in->records >= in->reads &&
                               static_cast<uint64_t>(in->records - in->reads) <= in->long_bytes
                         : in->records == in->reads;
    if (!counts_match || get_le32(header + 16) != in->length)
        fatal("%s: the exact file does not belong to the reads of %s\n", in->file[3], in->file[0]);
    in->part = get_le32(header + 20);
    in->parts = get_le32(header + 24);
    if (in->part < 0 || in->parts <= in->part) damaged(in->file[3]);
    std::memcpy(in->part_md5, header + 40, 16);
    std::memcpy(in->whole_md5, header + 56, 16);
    in->side_bytes = static_cast<uint64_t>(get_le64(header + 72));
    in->trailer_bytes = static_cast<uint64_t>(get_le64(header + 80));
    if (in->side_bytes > (uint64_t{1} << 62) || in->trailer_bytes > (uint64_t{1} << 62))
        damaged(in->file[3]);
    // This reading takes the side records and the trailer; the long section has its own.
    if (in->long_bytes > 0)
        in->x->read_until =
            static_cast<int64_t>(in->header_size + in->side_bytes + in->trailer_bytes);
}

[[noreturn]] void bases_short(const ExactEnd* in) {
    fatal("%s: file does not hold the %lld reads its header announces\n", in->file[0],
          static_cast<long long>(in->reads));
}

// The packed bases of the next n stored reads.
void take_bases(ExactEnd* in, int64_t n, uint8_t* into) {
    const int64_t want = n * static_cast<int64_t>(in->per_read);
    if (read_up_to(in->bases, into, want) != want) bases_short(in);
}

bool refill_qualities(ExactEnd* in) {
    if (!in->quality_reader.take(&in->quality_buffer)) return false;
    in->quality_at = 0;
    in->quality_fill = in->quality_buffer.size();
    return true;
}

// The quality values (L per read, run bytes expanded) of the next n stored reads.
void take_qualities(ExactEnd* in, int64_t n, uint8_t* value) {
    const int32_t length = in->length;
    for (int64_t k = 0; k < n; k++) {
        const long long r = static_cast<long long>(++in->qualities_taken);
        // A read takes at most L bytes of the file: when they are in the buffer it is decoded
        // without a look at the buffer's end.
        if (in->quality_fill - in->quality_at >= static_cast<size_t>(length)) {
            const uint8_t* const start = in->quality_buffer.data() + in->quality_at;
            const uint8_t* at = start;
            uint8_t* v = value;
            uint8_t* const end = value + length;
            bool fine = true;
            while (v < end) {
                const uint8_t byte = *at++;
                if (byte < 128) {
                    if (static_cast<uint8_t>(byte - 32) >= 95) {
                        fine = false;
                        break;
                    }
                    *v++ = byte;
                    continue;
                }
                const int run = byte - 128;
                if (v == value || run > end - v) {
                    fine = false;
                    break;
                }
                const uint8_t repeated = v[-1];
                for (int i = 0; i < run; i++) v[i] = repeated;
                v += run;
            }
            if (fine) {
                in->quality_at += static_cast<size_t>(at - start);
                value += length;
                continue;
            }
            // A fault: the careful loop below names it.
        }
        int32_t values = 0;
        while (values < length) {
            if (in->quality_at == in->quality_fill && !refill_qualities(in))
                fatal("%s: file ends before read %lld of the %lld its part holds\n", in->file[1], r,
                      static_cast<long long>(in->reads));
            const int byte = in->quality_buffer[in->quality_at++];
            if (byte < 128) {
                if (byte < 32 || byte == 127)
                    fatal("%s: quality value %d of read %lld is not a quality character\n",
                          in->file[1], byte, r);
                value[values++] = static_cast<uint8_t>(byte);
                continue;
            }
            const int run = byte - 128;
            if (values == 0) fatal("%s: read %lld begins with a run byte\n", in->file[1], r);
            if (run > length - values)
                fatal("%s: qualities of read %lld run past its length %d\n", in->file[1], r,
                      length);
            std::memset(value + values, value[values - 1], static_cast<size_t>(run));
            values += run;
        }
        value += length;
    }
}

// After the last stored read: both files must end there.
void finish_stored(ExactEnd* in) {
    uint8_t extra;
    if (read_up_to(in->bases, &extra, 1) != 0) bases_short(in);
    if (in->quality_at < in->quality_fill || refill_qualities(in))
        fatal("%s: file holds more data than the reads its part announces\n", in->file[1]);
    in->quality_reader.stop();
}

// Runs the tasks, on threads of their own when `parallel`, and returns when all are done. A
// refusal inside a task that returns (the fuzz targets' hook throws) is handed on from here.
void run_tasks(const std::vector<std::function<void()>>& tasks, bool parallel) {
    if (!parallel || tasks.size() < 2) {
        for (const auto& task : tasks) task();
        return;
    }
    std::vector<std::exception_ptr> errors(tasks.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < tasks.size(); t++)
        threads.emplace_back([&, t] {
            try {
                tasks[t]();
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

// Loads stored reads [first, first + n) of every end: the packed bases and the quality values of
// read i of end e at bases[e] + i * per_read and values[e] + i * L. The bases and qualities files
// are decoded side by side, except in the strongest mode, whose decoder has threads of its own.
void load_stored(ExactEnd* const* ends, int end_count, int64_t n, uint8_t* const* bases,
                 uint8_t* const* values, size_t stride) {
    std::vector<std::function<void()>> tasks;
    for (int e = 0; e < end_count; e++) {
        ExactEnd* in = ends[e];
        uint8_t* b = bases[e];
        uint8_t* v = values[e];
        if (stride == 0) {
            tasks.push_back([in, n, b] { take_bases(in, n, b); });
            tasks.push_back([in, n, v] { take_qualities(in, n, v); });
        } else {
            // Interleaved with the other end's reads, `stride` bytes per read: one read at a time.
            tasks.push_back([in, n, b, v, stride] {
                for (int64_t i = 0; i < n; i++) {
                    take_bases(in, 1, b + static_cast<size_t>(i) * stride);
                    take_qualities(in, 1, v + static_cast<size_t>(i) * stride);
                }
            });
        }
    }
    run_tasks(tasks, ends[0]->mode != MODE_MAX && settings.threads > 1);
}

void append_blank_runs(SectionReader* c, std::string* text) {
    const uint64_t runs = c->varint(UINT32_MAX);
    for (uint64_t i = 0; i < runs; i++) {
        const uint8_t end_class = c->byte();
        if (end_class > END_CR_NONE || end_class == END_NONE) damaged(c->path);
        const uint64_t count = c->varint(UINT32_MAX);
        for (uint64_t k = 0; k < count; k++) append_line_end(text, end_class);
    }
}

// What restores the text of one end: its side records and the scratch of a record.
struct EndRestorer {
    ExactEnd* in = nullptr;
    SectionReader side;
    SectionReader longs;  // the long section
    std::string name;
    std::string plus;
    std::string quality;
    std::vector<int32_t> letter_at;
    std::string letters;
};

// The bases and qualities (into r->quality) of a stored read of `length` bases, `stored` of them
// in the packed bases and values, with the letters of `letter_at` and `letters`, the N qualities
// and the tail past L from the side record.
void restore_stored(EndRestorer* r, int32_t stored, int32_t length, const uint8_t* packed,
                    const uint8_t* values, std::string* text) {
    ExactEnd* in = r->in;
    SectionReader* c = &r->side;
    const size_t bases_start = text->size();
    // Four letters per packed byte, then N wherever the quality marks one.
    text->resize(bases_start + static_cast<size_t>(stored) + 3);
    char* letters = &(*text)[bases_start];
    for (int32_t k = 0; k < stored; k += 4)
        std::memcpy(letters + k, PACKED_LETTERS.of[packed[k / 4]], 4);
    text->resize(bases_start + static_cast<size_t>(stored));
    letters = &(*text)[bases_start];
    for (int32_t k = 0; k < stored; ++k) letters[k] = values[k] == 32 ? 'N' : letters[k];

    for (size_t i = 0; i < r->letter_at.size(); i++) {
        char& letter = (*text)[bases_start + static_cast<size_t>(r->letter_at[i])];
        if (exact_stored_letter(r->letters[i]) != letter) damaged(c->path);
        letter = r->letters[i];
    }
    std::string& quality = r->quality;
    quality.assign(reinterpret_cast<const char*>(values), static_cast<size_t>(stored));
    if (std::memchr(quality.data(), ' ', quality.size()) != nullptr) {
        for (int32_t k = 0; k < stored; ++k) {
            if (quality[k] == ' ') quality[k] = static_cast<char>(c->byte());
        }
    }
    if (length > in->length) {
        const size_t tail = static_cast<size_t>(length - in->length);
        c->append(tail, text);
        c->append(tail, &quality);
    }
}

// True when the next record of the side records is a long one.
bool next_is_long(EndRestorer* r) {
    const int flags = r->side.peek(1);
    return flags >= 0 && (flags & EXACT_LONG) != 0;
}

// Appends the FASTQ text of one end of the next record, whose stored read has the packed bases
// `packed` and the quality values `values`, or, for a long record (both null), whose bases and
// qualities are the next of the long section. The first end takes its name from `names` (the
// name blocks); the second end's name is made from the first end's, `first_name`.
void restore_end(EndRestorer* r, SectionReader* names, const std::string& first_name,
                 const uint8_t* packed, const uint8_t* values, std::string* text) {
    ExactEnd* in = r->in;
    SectionReader* c = &r->side;
    const uint8_t ends = c->byte();
    const uint8_t flags = c->byte();
    const bool long_read = (flags & EXACT_LONG) != 0;
    if (long_read != (packed == nullptr) || (long_read && in->version < 2)) damaged(c->path);
    if (long_read && (flags & (EXACT_LENGTH | EXACT_LETTERS))) damaged(c->path);
    // A long record's lines may be of any length.
    const uint64_t line_max = long_read ? static_cast<uint64_t>(EXACT_LINE_MAX) : MAX_LINE;
    if (flags & EXACT_BLANKS) append_blank_runs(c, text);
    std::string& plus = r->plus;
    plus.clear();
    if ((flags & EXACT_PLUS_NAME) && !(flags & EXACT_PLUS_TEXT)) damaged(c->path);
    if ((flags & EXACT_PLUS_TEXT) && !(flags & EXACT_PLUS_NAME))
        c->append(c->varint(line_max - 1), &plus);
    const int32_t length =
        flags & EXACT_LENGTH ? static_cast<int32_t>(c->varint(MAX_LINE)) : in->length;
    const int32_t stored = long_read ? 0 : std::min(length, in->length);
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
    if (names != nullptr) {
        const uint64_t block = names->byte();
        name.clear();
        names->append(block, &name);
        if (flags & EXACT_NAME_REST) {
            if (block != EXACT_BLOCK_NAME) damaged(c->path);
            c->append(c->varint(line_max), &name);
        }
        if (name.size() + 1 > line_max) damaged(c->path);
    } else if (flags & EXACT_NAME_FULL) {
        name.clear();
        c->append(c->varint(line_max - 1), &name);
    } else {
        name = first_name;
        if (flags & EXACT_NAME_EDITS) {
            const uint64_t count = c->varint(name.size());
            int64_t position = -1;
            for (uint64_t i = 0; i < count; i++) {
                position += 1 + static_cast<int64_t>(c->varint(line_max));
                if (position >= static_cast<int64_t>(name.size())) damaged(c->path);
                name[static_cast<size_t>(position)] = static_cast<char>(c->byte());
            }
        }
    }

    text->push_back('@');
    text->append(name);
    append_line_end(text, ends & 3);
    std::string& quality = r->quality;
    if (long_read) {
        SectionReader* l = &r->longs;
        const uint64_t bases = l->varint(static_cast<uint64_t>(EXACT_LINE_MAX));
        l->append(bases, text);
        quality.clear();
        l->append(bases, &quality);
    } else {
        restore_stored(r, stored, length, packed, values, text);
    }
    append_line_end(text, (ends >> 2) & 3);
    text->push_back('+');
    if (flags & EXACT_PLUS_NAME)
        text->append(name);
    else
        text->append(plus);
    append_line_end(text, (ends >> 4) & 3);
    text->append(quality);
    append_line_end(text, (ends >> 6) & 3);
}

// The FASTQ outputs of a decompression run, kept open from part to part.
struct ExactOutputs {
    const char* prefix;  // null: nothing is written
    bool as_is = false;  // standard output or a device: one output for every end
    int count = 0;
    Stream streams[2];
    std::string names[2];  // the final names of the files being written
    // The digests of each text: of the part being decoded and, when the run has more than one
    // part (whole_apart), of the whole run; with one part its digest is the whole one.
    Md5 part_md5[2];
    Md5 whole_md5[2];
    bool whole_apart = false;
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

// A temporary file of the decoder: made in the run's temporary folder (made for the first one)
// and nameless from the start, so nothing is left behind however the run ends.
bool area_made = false;

int temporary_file() {
    if (!area_made) {
        temp_area_create(settings.temp_dir, settings.temp_dir);
        area_made = true;
    }
    char name[TEXT_SIZE];
    const int length = std::snprintf(name, sizeof name, "%s/exact_XXXXXX", settings.temp_dir);
    if (length < 0 || length >= TEXT_SIZE)
        fatal("Temporary directory name is too long: %s\n", settings.temp_dir);
    const int descriptor = mkostemp(name, O_CLOEXEC);
    if (descriptor < 0)
        fatal("Cannot create a temporary file in %s: %s\n", settings.temp_dir,
              std::strerror(errno));
    unlink(name);
    return descriptor;
}

void write_at(int descriptor, const void* data, size_t size, uint64_t offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fatal("Cannot write a temporary file in %s: %s\n", settings.temp_dir,
                  n < 0 ? std::strerror(errno) : "no space written");
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void read_at(int descriptor, void* data, size_t size, uint64_t offset) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pread(descriptor, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fatal("Cannot read back a temporary file in %s: %s\n", settings.temp_dir,
                  n < 0 ? std::strerror(errno) : "it ends early");
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// Memory for stored reads, which the output takes at random in input order: on huge pages where
// the system offers them, which saves a page-table walk for nearly every record. Not zeroed: the
// loading writes every byte that is read.
class ReadMemory {
  public:
    explicit ReadMemory(size_t bytes) {
        size_t align = alignof(std::max_align_t);
        if (bytes >= HUGE_PAGE) {
            align = HUGE_PAGE;
            bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        }
        align_ = align;
        data_ = static_cast<uint8_t*>(::operator new(bytes, std::align_val_t(align)));
        // Only a hint: on ordinary pages the output is the same, a little slower.
        if (align == HUGE_PAGE) madvise(data_, bytes, MADV_HUGEPAGE);
    }
    ~ReadMemory() { ::operator delete(data_, std::align_val_t(align_)); }
    ReadMemory(const ReadMemory&) = delete;
    ReadMemory& operator=(const ReadMemory&) = delete;
    uint8_t* data() { return data_; }

  private:
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;
    uint8_t* data_;
    size_t align_;
};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int value = -1;
    ~Descriptor() {
        if (value >= 0) close(value);
    }
};

// The stored position of every record in input order, kept in a temporary file and read back in
// order as many times as needed.
class PositionFile {
  public:
    explicit PositionFile(int descriptor) : descriptor_(descriptor), buffer_(1 << 14) {}
    void put(uint64_t position) {
        buffer_[used_++] = position;
        if (used_ == buffer_.size()) flush();
    }
    void flush() {
        write_at(descriptor_, buffer_.data(), used_ * 8, written_ * 8);
        written_ += used_;
        used_ = 0;
    }
    void rewind() {
        next_ = 0;
        at_ = used_ = 0;
    }
    uint64_t next() {
        if (at_ == used_) {
            used_ = static_cast<size_t>(std::min<uint64_t>(written_ - next_, buffer_.size()));
            read_at(descriptor_, buffer_.data(), used_ * 8, next_ * 8);
            next_ += used_;
            at_ = 0;
        }
        return buffer_[at_++];
    }

  private:
    int descriptor_;
    std::vector<uint64_t> buffer_;
    size_t used_ = 0;
    size_t at_ = 0;
    uint64_t written_ = 0;
    uint64_t next_ = 0;
};

// The stored position of each record in input order, decoded from the order code on a thread of
// its own a few blocks ahead of the output.
class PositionFeed {
  public:
    PositionFeed(OrderDecoder* decoder, int64_t count, const char* path)
        : decoder_(decoder), left_(count), path_(path) {
        helper_.start([this] { produce(); });
    }
    ~PositionFeed() { helper_.stop(); }
    uint64_t next() {
        if (at_ == current_.size()) take_block();
        return current_[at_++];
    }

  private:
    static constexpr size_t BLOCK = 1 << 13;
    // Up to 4 MiB of positions ahead: the decoding goes on while the stored reads are loaded.
    static constexpr size_t MOST_BLOCKS = 64;

    void produce() {
        while (left_ > 0) {
            std::vector<uint64_t> block;
            {
                std::lock_guard<std::mutex> lock(handoff_.mutex);
                if (!spare_.empty()) {
                    block = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            const size_t n = static_cast<size_t>(std::min<int64_t>(left_, BLOCK));
            block.resize(n);
            for (size_t i = 0; i < n; i++)
                if (!decoder_->decode_position(&block[i])) damaged(path_);
            left_ -= static_cast<int64_t>(n);
            if (left_ == 0 && !decoder_->exhausted()) damaged(path_);
            std::unique_lock<std::mutex> lock(handoff_.mutex);
            handoff_.changed.wait(
                lock, [this] { return handoff_.stopping || ready_.size() < MOST_BLOCKS; });
            if (handoff_.stopping) return;
            ready_.push_back(std::move(block));
            handoff_.changed.notify_all();
        }
    }
    void take_block() {
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        if (!current_.empty()) spare_.push_back(std::move(current_));
        handoff_.changed.wait(lock, [this] { return handoff_.failed || !ready_.empty(); });
        if (ready_.empty()) handoff_.rethrow();
        current_ = std::move(ready_.front());
        ready_.pop_front();
        at_ = 0;
        handoff_.changed.notify_all();
    }

    OrderDecoder* decoder_;
    int64_t left_;
    const char* path_;
    Handoff handoff_;
    std::deque<std::vector<uint64_t>> ready_;
    std::vector<std::vector<uint64_t>> spare_;
    std::vector<uint64_t> current_;
    size_t at_ = 0;
    Helpers helper_{&handoff_};
};

// The restored text on its way out: a formatting thread fills chunks, and threads of their own
// write each chunk to its outputs and digest the text of each output in it, so that the
// formatting waits for neither. The digesting threads read the very chunks the writer writes.
class TextSink {
  public:
    // Carries output texts first_text to first_text + texts - 1.
    TextSink(ExactOutputs* out, int first_text, int texts) : out_(out) {
        if (out->prefix != nullptr) consumers_.push_back({-1, nullptr});
        for (int o = first_text; o < first_text + texts; o++) {
            consumers_.push_back({o, &out->part_md5[o]});
            if (out->whole_apart) consumers_.push_back({o, &out->whole_md5[o]});
        }
        for (Chunk& chunk : slots_) chunk.text.reserve(CHUNK + (CHUNK >> 2));
        for (size_t c = 0; c < consumers_.size(); c++) helpers_.start([this, c] { consume(c); });
    }
    ~TextSink() { helpers_.stop(); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    // The text being filled: what is appended to it until the next end_piece belongs to output
    // text o (0, or 1 for the second end of paired files).
    std::string* begin_piece(int o) {
        piece_text_ = o;
        piece_start_ = filling().text.size();
        return &filling().text;
    }
    void end_piece() {
        Chunk& chunk = filling();
        const size_t size = chunk.text.size() - piece_start_;
        if (!chunk.pieces.empty() && chunk.pieces.back().first == piece_text_)
            chunk.pieces.back().second += size;
        else
            chunk.pieces.emplace_back(piece_text_, size);
        if (chunk.text.size() >= CHUNK) send();
    }
    void append(int o, const std::string& text) {
        begin_piece(o)->append(text);
        end_piece();
    }
    // Waits until everything appended is written and digested.
    void drain() {
        if (!filling().text.empty()) send();
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        handoff_.changed.wait(lock, [this] {
            if (handoff_.failed) return true;
            for (const Chunk& chunk : slots_)
                if (chunk.pending > 0) return false;
            return true;
        });
        handoff_.rethrow();
    }

  private:
    static constexpr size_t CHUNK = 1 << 20;
    // Enough chunks in flight that a consumer held up for a moment (a slow write, a thread
    // waiting for its processor) does not hold the formatting up as well.
    static constexpr size_t MOST_CHUNKS = 16;
    // Text in output order, the pieces of it that belong to each text in turn, and the consumers
    // that still have to take it.
    struct Chunk {
        std::string text;
        std::vector<std::pair<int, size_t>> pieces;
        size_t pending = 0;
    };
    // The writer (text -1), or the digest of one output text.
    struct Consumer {
        int text;
        Md5* md5;
    };

    Chunk& filling() { return slots_[sent_ % MOST_CHUNKS]; }

    // Hands the chunk being filled to every consumer, then waits until the next slot is free.
    void send() {
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        filling().pending = consumers_.size();
        sent_++;
        handoff_.changed.notify_all();
        handoff_.changed.wait(lock, [this] { return handoff_.failed || filling().pending == 0; });
        handoff_.rethrow();
        filling().text.clear();
        filling().pieces.clear();
    }
    void consume(size_t c) {
        const Consumer consumer = consumers_[c];
        for (uint64_t taken = 0;; taken++) {
            {
                std::unique_lock<std::mutex> lock(handoff_.mutex);
                handoff_.changed.wait(lock, [&] { return handoff_.stopping || sent_ > taken; });
                if (handoff_.stopping) return;
            }
            // The producer leaves a chunk alone until every consumer is done with it.
            const Chunk& chunk = slots_[taken % MOST_CHUNKS];
            if (consumer.text < 0)
                write(chunk);
            else
                digest(chunk, consumer);
            {
                std::lock_guard<std::mutex> lock(handoff_.mutex);
                slots_[taken % MOST_CHUNKS].pending--;
            }
            handoff_.changed.notify_all();
        }
    }
    void write(const Chunk& chunk) {
        // Standard output or a device takes both ends as they come.
        if (out_->as_is) {
            output_write(&out_->streams[0], chunk.text.data(),
                         static_cast<int64_t>(chunk.text.size()));
            return;
        }
        size_t at = 0;
        for (const auto& piece : chunk.pieces) {
            output_write(&out_->streams[piece.first], chunk.text.data() + at,
                         static_cast<int64_t>(piece.second));
            at += piece.second;
        }
    }
    static void digest(const Chunk& chunk, const Consumer& consumer) {
        size_t at = 0;
        for (const auto& piece : chunk.pieces) {
            if (piece.first == consumer.text)
                consumer.md5->update(chunk.text.data() + at, piece.second);
            at += piece.second;
        }
    }

    ExactOutputs* out_;
    std::vector<Consumer> consumers_;
    Handoff handoff_;
    Chunk slots_[MOST_CHUNKS];
    uint64_t sent_ = 0;  // chunks handed to the consumers; the next one fills slot sent_ % MOST
    int piece_text_ = 0;
    size_t piece_start_ = 0;
    Helpers helpers_{&handoff_};
};

// The second end of paired files, restored on a thread of its own into its own text while the
// first end is restored on the caller's: the caller hands over, in batches, each record's stored
// position and its first end's name, from which the second end's is made.
class SecondEnd {
  public:
    // The stored position given for a long record.
    static constexpr uint64_t LONG_RECORD = UINT64_MAX;
    SecondEnd(EndRestorer* restorer, TextSink* sink, const uint8_t* bases, const uint8_t* values)
        : restorer_(restorer), sink_(sink), bases_(bases), values_(values) {
        helper_.start([this] { run(); });
    }
    ~SecondEnd() { helper_.stop(); }
    // The record with stored position `read` whose first end is named `name`.
    void add(uint64_t read, const std::string& name) {
        filling_.reads.push_back(read);
        filling_.names.append(name);
        filling_.name_ends.push_back(filling_.names.size());
        if (filling_.reads.size() == BATCH) send();
    }
    // Waits until every record added is restored.
    void finish() {
        if (!filling_.reads.empty()) send();
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        handoff_.changed.wait(lock,
                              [this] { return handoff_.failed || (ready_.empty() && idle_); });
        handoff_.rethrow();
    }

  private:
    static constexpr size_t BATCH = 4096;
    static constexpr size_t MOST_BATCHES = 8;
    struct Batch {
        std::vector<uint64_t> reads;
        std::string names;
        std::vector<size_t> name_ends;
    };

    void send() {
        std::unique_lock<std::mutex> lock(handoff_.mutex);
        handoff_.changed.wait(lock,
                              [this] { return handoff_.failed || ready_.size() < MOST_BATCHES; });
        handoff_.rethrow();
        ready_.push_back(std::move(filling_));
        filling_ = Batch{};
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        filling_.reads.clear();
        filling_.names.clear();
        filling_.name_ends.clear();
        handoff_.changed.notify_all();
    }
    void run() {
        const ExactEnd* in = restorer_->in;
        const size_t length = static_cast<size_t>(in->length);
        std::string first_name;
        for (;;) {
            Batch batch;
            {
                std::unique_lock<std::mutex> lock(handoff_.mutex);
                idle_ = true;
                handoff_.changed.notify_all();
                handoff_.changed.wait(lock,
                                      [this] { return handoff_.stopping || !ready_.empty(); });
                if (handoff_.stopping) return;
                batch = std::move(ready_.front());
                ready_.pop_front();
                idle_ = false;
            }
            const size_t n = batch.reads.size();
            constexpr size_t AHEAD = 16;
            for (size_t i = 0; i < n; i++) {
                if (i + AHEAD < n && batch.reads[i + AHEAD] != LONG_RECORD) {
                    const uint64_t ahead = batch.reads[i + AHEAD];
                    __builtin_prefetch(bases_ + ahead * in->per_read);
                    const uint8_t* v = values_ + ahead * length;
                    // Every line the values touch, the last one too.
                    for (size_t k = 0; k < length; k += 64) __builtin_prefetch(v + k);
                    __builtin_prefetch(v + length - 1);
                }
                const uint64_t read = batch.reads[i];
                const size_t name_start = i == 0 ? 0 : batch.name_ends[i - 1];
                first_name.assign(batch.names, name_start, batch.name_ends[i] - name_start);
                const bool long_read = read == LONG_RECORD;
                restore_end(restorer_, nullptr, first_name,
                            long_read ? nullptr : bases_ + read * in->per_read,
                            long_read ? nullptr : values_ + read * length, sink_->begin_piece(1));
                sink_->end_piece();
            }
            std::lock_guard<std::mutex> lock(handoff_.mutex);
            spare_.push_back(std::move(batch));
        }
    }

    EndRestorer* restorer_;
    TextSink* sink_;
    const uint8_t* bases_;
    const uint8_t* values_;
    Batch filling_;
    Handoff handoff_;
    std::deque<Batch> ready_;
    std::vector<Batch> spare_;
    bool idle_ = false;
    Helpers helper_{&handoff_};
};

// Decodes one part into the outputs; `index` is its place in the list being decoded.
void decode_exact_part(const char* path, ExactOutputs* out, size_t index, bool* whole_run) {
    const bool two_ends = settings.paired || settings.interleaved;
    const int end_count = two_ends ? 2 : 1;
    static ExactEnd inputs[2];
    open_end_files(&inputs[0], path, 1);
    if (two_ends) {
        char second[TEXT_SIZE];
        second_end_archive_name(path, second);
        open_end_files(&inputs[1], second, 2);
    }
    read_end_headers(&inputs[0], 1);
    if (two_ends) {
        read_end_headers(&inputs[1], 2);
        if (inputs[1].reads != inputs[0].reads || inputs[1].records != inputs[0].records)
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
    ExactEnd* first = &inputs[0];
    ExactEnd* ends[2] = {&inputs[0], &inputs[1]};

    // The order section, from a second reading of the first end's exact file, and the long
    // section of each end, from a third reading.
    Stream* order_stream = role_stream(0, ROLE_ORDER, first->mode);
    open_from_or_fail(order_stream, first->file[3],
                      static_cast<uint64_t>(first->header_size) + first->side_bytes +
                          first->trailer_bytes + first->long_bytes);
    static SectionReader order;
    order.begin(order_stream, first->file[3], UINT64_MAX);
    const uint64_t buckets = order.varint(static_cast<uint64_t>(count));
    std::vector<uint64_t> bucket_reads(buckets);
    uint64_t sum = 0;
    for (uint64_t b = 0; b < buckets; b++) {
        bucket_reads[b] = order.varint(static_cast<uint64_t>(count));
        if (bucket_reads[b] == 0) damaged(first->file[3]);
        sum += bucket_reads[b];
    }
    if (sum != static_cast<uint64_t>(count)) damaged(first->file[3]);
    if (count == 0 && !order.at_end()) damaged(first->file[3]);
    std::unique_ptr<OrderDecoder> decoder;
    std::unique_ptr<PositionFeed> feed;
    if (count > 0) {
        decoder = std::make_unique<OrderDecoder>(bucket_reads, &SectionReader::take, &order);
        feed = std::make_unique<PositionFeed>(decoder.get(), count, first->file[3]);
    }
    auto next_position = [&]() -> uint64_t { return feed->next(); };

    static EndRestorer restorers[2];
    Stream* long_streams[2] = {nullptr, nullptr};
    for (int e = 0; e < end_count; e++) {
        ExactEnd* in = &inputs[e];
        restorers[e].in = in;
        restorers[e].side.begin(in->x, in->file[3], in->side_bytes);
        restorers[e].longs.begin(in->x, in->file[3], 0);
        if (in->long_bytes == 0) continue;
        long_streams[e] = role_stream(e, ROLE_LONG, in->mode);
        open_from_or_fail(
            long_streams[e], in->file[3],
            static_cast<uint64_t>(in->header_size) + in->side_bytes + in->trailer_bytes);
        restorers[e].longs.begin(long_streams[e], in->file[3], in->long_bytes);
    }
    // Records restored so far, long ones included.
    int64_t restored = 0;
    static SectionReader names;
    names.begin(first->names, first->file[2], UINT64_MAX);

    // Bytes of one stored read of every end, and how many reads the memory may hold at once.
    size_t read_bytes = 0;
    for (int e = 0; e < end_count; e++)
        read_bytes += inputs[e].per_read + static_cast<size_t>(inputs[e].length);
    int64_t chunk = static_cast<int64_t>(
        std::max<uint64_t>(1, settings.bucket_set_size / static_cast<uint64_t>(read_bytes)));
    chunk = std::max<int64_t>(chunk, (count + MOST_CHUNKS - 1) / MOST_CHUNKS);
    const int64_t chunks = count == 0 ? 0 : (count + chunk - 1) / chunk;

    // One text per output: the first end's (or the interleaved one) and, with -r, the second's.
    const int texts = settings.paired ? 2 : 1;
    // Paired files in two outputs, all stored reads in memory: each end is restored into a text
    // of its own on a thread of its own. Otherwise one thread restores the records in turn (the
    // outputs cut into files of -S reads, or one output that takes both ends).
    const bool ends_apart = texts == 2 && chunks == 1 && settings.threads > 1 && out->split == 0 &&
                            !(out->prefix != nullptr && out->as_is);
    TextSink sink(out, 0, ends_apart ? 1 : texts);
    std::unique_ptr<TextSink> second_sink;
    if (ends_apart) second_sink = std::make_unique<TextSink>(out, 1, 1);
    TextSink* const sinks[2] = {&sink, ends_apart ? second_sink.get() : &sink};
    // A long record has null `packed` and `values`.
    auto write_record = [&](const uint8_t* const* packed, const uint8_t* const* values) {
        if (out->prefix != nullptr && out->split > 0 && out->records_left == 0) {
            sink.drain();
            for (int o = 0; o < out->count; ++o) {
                stream_close(&out->streams[o]);
                progress_hide();
                std::fprintf(stderr, "Created part %d as %s with %d reads\n", out->file_part - 1,
                             out->names[o].c_str(), static_cast<int>(out->split));
            }
            for (int o = 0; o < out->count; ++o)
                out->names[o] = open_fastq_output(&out->streams[o], out->prefix, o, out->file_part,
                                                  true, false);
            ++out->file_part;
            out->records_left = out->split;
        }
        for (int e = 0; e < end_count; e++) {
            restore_end(&restorers[e], e == 0 ? &names : nullptr, restorers[0].name,
                        packed != nullptr ? packed[e] : nullptr,
                        values != nullptr ? values[e] : nullptr,
                        sink.begin_piece(texts == 2 ? e : 0));
            sink.end_piece();
        }
        --out->records_left;
        ++restored;
    };
    // The long records before the next stored read (or after the last one).
    auto write_long_records = [&](SecondEnd* second) {
        while (next_is_long(&restorers[0])) {
            if (second == nullptr) {
                write_record(nullptr, nullptr);
                continue;
            }
            restore_end(&restorers[0], &names, restorers[0].name, nullptr, nullptr,
                        sink.begin_piece(0));
            sink.end_piece();
            second->add(SecondEnd::LONG_RECORD, restorers[0].name);
            --out->records_left;
            ++restored;
        }
    };

    if (chunks == 1) {
        // Every stored read in memory, loaded on threads of their own, taken in input order.
        std::unique_ptr<ReadMemory> memory[2][2];
        uint8_t* bases[2] = {nullptr, nullptr};
        uint8_t* values[2] = {nullptr, nullptr};
        for (int e = 0; e < end_count; e++) {
            memory[e][0] =
                std::make_unique<ReadMemory>(static_cast<size_t>(count) * inputs[e].per_read);
            memory[e][1] = std::make_unique<ReadMemory>(static_cast<size_t>(count) *
                                                        static_cast<size_t>(inputs[e].length));
            bases[e] = memory[e][0]->data();
            values[e] = memory[e][1]->data();
        }
        load_stored(ends, end_count, count, bases, values, 0);
        std::unique_ptr<SecondEnd> second;
        if (ends_apart)
            second =
                std::make_unique<SecondEnd>(&restorers[1], second_sink.get(), bases[1], values[1]);
        // The ends this thread restores.
        const int own_ends = ends_apart ? 1 : end_count;
        // The stored positions are decoded a few records ahead, so that their bytes are fetched
        // before they are needed.
        constexpr int64_t AHEAD = 16;
        uint64_t ring[AHEAD];
        const int64_t primed = std::min(count, AHEAD);
        for (int64_t k = 0; k < primed; k++) ring[k] = next_position();
        for (int64_t record = 0; record < count; ++record) {
            const uint64_t read = ring[record % AHEAD];
            if (record + AHEAD < count) {
                const uint64_t ahead = next_position();
                ring[record % AHEAD] = ahead;
                for (int e = 0; e < own_ends; e++) {
                    const ExactEnd* in = &inputs[e];
                    __builtin_prefetch(bases[e] + ahead * in->per_read);
                    const uint8_t* v = values[e] + ahead * static_cast<uint64_t>(in->length);
                    // Every line the values touch, the last one too.
                    for (int32_t k = 0; k < in->length; k += 64) __builtin_prefetch(v + k);
                    __builtin_prefetch(v + in->length - 1);
                }
            }
            write_long_records(second.get());
            if (second) {
                restore_end(
                    &restorers[0], &names, restorers[0].name, bases[0] + read * first->per_read,
                    values[0] + read * static_cast<uint64_t>(first->length), sink.begin_piece(0));
                sink.end_piece();
                second->add(read, restorers[0].name);
                --out->records_left;
                ++restored;
                continue;
            }
            const uint8_t* packed[2];
            const uint8_t* value[2];
            for (int e = 0; e < end_count; e++) {
                packed[e] = bases[e] + read * inputs[e].per_read;
                value[e] = values[e] + read * static_cast<uint64_t>(inputs[e].length);
            }
            write_record(packed, value);
        }
        write_long_records(second.get());
        if (second) second->finish();
    } else if (chunks > 1) {
        // The stored reads in chunks that fit: each chunk goes to a temporary file as a run in
        // input order (every run as long as its chunk, one after the other), and the output
        // takes each record from the head of its chunk's run.
        Descriptor positions_file{temporary_file()};
        Descriptor runs_file{temporary_file()};
        PositionFile positions(positions_file.value);
        for (int64_t record = 0; record < count; ++record) positions.put(next_position());
        positions.flush();
        // Offsets of each end's bases and values within a read's bytes.
        size_t offset[2][2];
        size_t at = 0;
        for (int e = 0; e < end_count; e++) {
            offset[e][0] = at;
            at += inputs[e].per_read;
            offset[e][1] = at;
            at += static_cast<size_t>(inputs[e].length);
        }
        {
            ReadMemory memory(static_cast<size_t>(chunk) * read_bytes);
            std::vector<uint8_t> run(std::max<size_t>(read_bytes, 1 << 20) / read_bytes *
                                     read_bytes);
            for (int64_t c = 0; c < chunks; c++) {
                const uint64_t start = static_cast<uint64_t>(c * chunk);
                const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(chunk),
                                                      static_cast<uint64_t>(count) - start);
                uint8_t* bases[2];
                uint8_t* values[2];
                for (int e = 0; e < end_count; e++) {
                    bases[e] = memory.data() + offset[e][0];
                    values[e] = memory.data() + offset[e][1];
                }
                load_stored(ends, end_count, static_cast<int64_t>(n), bases, values, read_bytes);
                positions.rewind();
                size_t held = 0;
                uint64_t written = start * read_bytes;
                for (int64_t record = 0; record < count; ++record) {
                    const uint64_t position = positions.next();
                    if (position < start || position >= start + n) continue;
                    std::memcpy(run.data() + held, memory.data() + (position - start) * read_bytes,
                                read_bytes);
                    held += read_bytes;
                    if (held == run.size()) {
                        write_at(runs_file.value, run.data(), held, written);
                        written += held;
                        held = 0;
                    }
                }
                write_at(runs_file.value, run.data(), held, written);
            }
        }
        // The output: a buffer per run, refilled from the file as it empties.
        const size_t per_run = std::max<size_t>(
            1, std::min<uint64_t>(settings.bucket_set_size / chunks, 1 << 20) / read_bytes);
        std::vector<uint8_t> buffers(static_cast<size_t>(chunks) * per_run * read_bytes);
        std::vector<uint64_t> taken(static_cast<size_t>(chunks), 0);  // reads of each run used
        std::vector<size_t> held(static_cast<size_t>(chunks), 0);     // reads in its buffer
        std::vector<size_t> next(static_cast<size_t>(chunks), 0);     // next read of its buffer
        positions.rewind();
        for (int64_t record = 0; record < count; ++record) {
            const uint64_t position = positions.next();
            const size_t c = static_cast<size_t>(position / static_cast<uint64_t>(chunk));
            uint8_t* buffer = buffers.data() + c * per_run * read_bytes;
            if (next[c] == held[c]) {
                const uint64_t run_start = c * static_cast<uint64_t>(chunk);
                const uint64_t run_reads =
                    std::min<uint64_t>(chunk, static_cast<uint64_t>(count) - run_start);
                const size_t n =
                    static_cast<size_t>(std::min<uint64_t>(per_run, run_reads - taken[c]));
                read_at(runs_file.value, buffer, n * read_bytes,
                        (run_start + taken[c]) * read_bytes);
                taken[c] += n;
                held[c] = n;
                next[c] = 0;
            }
            const uint8_t* bytes = buffer + next[c]++ * read_bytes;
            const uint8_t* packed[2];
            const uint8_t* value[2];
            for (int e = 0; e < end_count; e++) {
                packed[e] = bytes + offset[e][0];
                value[e] = bytes + offset[e][1];
            }
            write_long_records(nullptr);
            write_record(packed, value);
        }
    }
    // The long records after the last stored read (every record of a part without stored reads).
    if (chunks != 1) write_long_records(nullptr);
    if (restored != first->records) damaged(first->file[3]);
    for (int e = 0; e < end_count; e++) {
        if (long_streams[e] == nullptr) continue;
        uint8_t extra;
        if (!restorers[e].longs.at_end() || !restorers[e].longs.whole() ||
            (e == 1 && read_up_to(long_streams[e], &extra, 1) != 0))
            damaged(inputs[e].file[3]);
        stream_close(long_streams[e]);
    }
    for (int e = 0; e < end_count; e++) finish_stored(&inputs[e]);
    feed.reset();

    // The side records end where their size says; the trailer follows them, and the second
    // end's exact file ends there.
    for (int e = 0; e < end_count; e++) {
        ExactEnd* in = &inputs[e];
        if (!restorers[e].side.whole()) damaged(in->file[3]);
        SectionReader trailer;
        trailer.begin(in->x, in->file[3], in->trailer_bytes);
        if (e < texts && in->trailer_bytes > 0) {
            if (!last_part) damaged(in->file[3]);
            std::string text;
            append_blank_runs(&trailer, &text);
            if (!trailer.at_end() || !trailer.whole()) damaged(in->file[3]);
            sinks[e]->append(e, text);
        } else {
            while (!trailer.at_end()) trailer.at = trailer.fill;
            if (!trailer.whole()) damaged(in->file[3]);
        }
        uint8_t extra;
        // The long section follows (read apart), and the second end's exact file ends there.
        if (e == 1 && in->long_bytes == 0 && read_up_to(in->x, &extra, 1) != 0)
            damaged(in->file[3]);
    }
    if (!names.at_end())
        fatal("%s: file holds more data than the reads its part announces\n", first->file[2]);
    if (two_ends) {
        uint8_t extra;
        if (read_up_to(inputs[1].names, &extra, 1) != 0)
            fatal("%s: file holds more data than the reads its part announces\n",
                  inputs[1].file[2]);
    }

    sink.drain();
    if (second_sink) second_sink->drain();
    uint8_t part_digest[2][16];
    for (int o = 0; o < texts; ++o) {
        out->part_md5[o].final(part_digest[o]);
        out->part_md5[o].reset();
        check_digest(part_digest[o], inputs[o].part_md5, inputs[o].file[3], "text");
        char hex[33];
        md5_hex(part_digest[o], hex);
        progress_hide();
        std::fprintf(stderr, "Part %d: MD5 of the restored text checked: %s\n", inputs[o].part,
                     hex);
    }
    if (last_part && *whole_run) {
        for (int o = 0; o < texts; ++o) {
            uint8_t restored[16];
            if (out->whole_apart)
                out->whole_md5[o].final(restored);
            else
                std::memcpy(restored, part_digest[o], 16);
            check_digest(restored, inputs[o].whole_md5, inputs[o].file[3], "input of the run");
            char hex[33];
            md5_hex(restored, hex);
            progress_hide();
            std::fprintf(stderr, "MD5 of the whole restored input checked: %s\n", hex);
        }
    }
    for (int e = 0; e < end_count; e++) {
        stream_close(inputs[e].bases);
        stream_close(inputs[e].qualities);
        stream_close(inputs[e].names);
        stream_close(inputs[e].x);
    }
    stream_close(order_stream);
}

}  // namespace

int exact_part_layout(const char* bases_path) {
    char path[TEXT_SIZE];
    std::snprintf(path, sizeof path, "%s", bases_path);
    set_kind_letter(path, 'x');
    const char* word;
    Stream probe;
    stream_init_sized(&probe, output_detect_mode(bases_path, &word), 1 << 16);
    stream_open(&probe, path, 0);
    uint8_t header[8] = {};
    const bool read = stream_is_open(&probe) && read_up_to(&probe, header, 8) == 8;
    stream_free(&probe);
    if (!read || std::memcmp(header, EXACT_MAGIC, 4) != 0 || header[6] > LAYOUT_INTERLEAVED)
        return -1;
    return header[6];
}

void decompress_exact_parts(const std::vector<std::string>& parts, const char* prefix) {
    static ExactOutputs out;
    out.prefix = prefix;
    // One part: its digest is the whole text's, and one thread computes it.
    out.whole_apart = parts.size() > 1;
    for (int o = 0; o < 2; o++) {
        out.part_md5[o].reset();
        out.whole_md5[o].reset();
    }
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
        output_stream_init(&out.streams[o], output_mode,
                           std::min<int64_t>(settings.buffer_size, OUTPUT_BUFFER));
        out.names[o] =
            open_fastq_output(&out.streams[o], prefix, o, out.file_part, out.split > 0, out.as_is);
    }
    if (out.split > 0) ++out.file_part;
    bool whole_run = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A part is decoded in blocks by many threads: the line shows how long it has taken.
        char label[200];
        if (parts.size() > 1)
            std::snprintf(label, sizeof label, "%s %.120s (part %zu of %zu)",
                          prefix != nullptr ? "Decompressing" : "Testing", parts[i].c_str(), i + 1,
                          parts.size());
        else
            std::snprintf(label, sizeof label, "%s %.120s",
                          prefix != nullptr ? "Decompressing" : "Testing", parts[i].c_str());
        progress_start(label, 0, PROGRESS_TIME);
        decode_exact_part(parts[i].c_str(), &out, i, &whole_run);
    }
    progress_end();
    for (int o = 0; o < out.count; ++o) {
        stream_close(&out.streams[o]);
        const int64_t in_file = out.split > 0 ? out.split - out.records_left : -out.records_left;
        std::fprintf(stderr, "Created part %d as %s with %d reads\n",
                     out.split > 0 ? out.file_part - 1 : 0, out.names[o].c_str(),
                     static_cast<int>(in_file));
        stream_free(&out.streams[o]);
    }
    if (area_made) {
        temp_area_remove();
        area_made = false;
    }
    if (prefix != nullptr && prefix[0] != '\0' && !out.as_is)
        output_replaces_earlier_restore(prefix);
    output_commit_all();
}
