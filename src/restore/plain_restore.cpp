// Decompressor: turns the bases, qualities and names files of one part (one or two ends) back
// into FASTQ text. Every length and count read from the files is checked before it is used, so
// damaged or mixed archives end with a message naming the file instead of short or wrong output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/progress.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "restore/restore.h"
#include "restore/restore_internal.h"
#include "run/report.h"
#include "run/run_description.h"
#include "run/run_files.h"
#include "stream/stream.h"

namespace {

constexpr int32_t MAX_READ_LENGTH = TEXT_SIZE - 1;
const char BASE_LETTERS[4] = {'A', 'C', 'G', 'T'};

// The four letters of each packed byte.
struct BaseQuartets {
    char letters[256][4];
    BaseQuartets() {
        for (int byte = 0; byte < 256; ++byte) {
            const uint8_t packed = static_cast<uint8_t>(byte);
            for (int k = 0; k < 4; ++k) letters[byte][k] = BASE_LETTERS[packed_base(&packed, k)];
        }
    }
};
const BaseQuartets BASE_QUARTETS;

struct EndInput {
    char file[3][TEXT_SIZE];  // bases, qualities, names
    Stream bases;
    Stream qualities;
    Stream names;
    int32_t read_length;
    int64_t read_count;
    int64_t quality_offset;
};

// FASTQ text on its way to one output. Records are gathered into pieces, and each full piece is
// written by a thread of the sink's own, in order, while the next records are decoded; so the
// writes (a copy into the page cache as long as the decoding) no longer wait for the last
// blocks. Without the thread (one worker), a full piece is written at once. Between begin and
// finish the output stream belongs to the sink.
class RecordSink {
  public:
    // Bytes of one piece, and the pieces that can be on their way at once.
    static constexpr int64_t PIECE_SIZE = int64_t{4} << 20;
    static constexpr int PIECES = 4;

    RecordSink() = default;
    RecordSink(const RecordSink&) = delete;
    RecordSink& operator=(const RecordSink&) = delete;
    ~RecordSink() { stop(); }

    void begin(Stream* out, bool apart) {
        stop();
        out_ = out;
        apart_ = apart;
        failure_ = nullptr;
        done_ = false;
        while (pieces_.size() < static_cast<size_t>(apart ? PIECES : 1))
            pieces_.emplace_back(new char[PIECE_SIZE]);
        free_.clear();
        queue_.clear();
        for (std::unique_ptr<char[]>& piece : pieces_) free_.push_back(piece.get());
        current_ = free_.back();
        free_.pop_back();
        fill_ = 0;
        if (apart_) thread_ = std::thread(&RecordSink::run, this);
    }

    void put(const char* text, int64_t n) {
        while (n > 0) {
            if (fill_ == PIECE_SIZE) hand_over();
            const int64_t room = std::min(n, PIECE_SIZE - fill_);
            std::memcpy(current_ + fill_, text, static_cast<size_t>(room));
            fill_ += room;
            text += room;
            n -= room;
        }
    }

    // Hands over what is held and waits until everything is written; a failure of the writing
    // thread (a test's refusal hook) is passed on here.
    void finish() {
        if (fill_ > 0) hand_over();
        stop();
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }

  private:
    struct Piece {
        char* data;
        int64_t size;
    };

    void hand_over() {
        if (!apart_) {
            output_write(out_, current_, fill_);
            fill_ = 0;
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back({current_, fill_});
        changed_.notify_all();
        changed_.wait(lock, [this] { return !free_.empty() || failure_ != nullptr; });
        if (failure_ != nullptr) {
            lock.unlock();
            fill_ = 0;
            finish();
        }
        current_ = free_.back();
        free_.pop_back();
        fill_ = 0;
    }

    void run() {
        for (;;) {
            Piece piece;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                piece = queue_.front();
                queue_.pop_front();
            }
            try {
                output_write(out_, piece.data, piece.size);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(piece.data);
            changed_.notify_all();
        }
    }

  public:
    // Lets the thread write what is queued, and joins it.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

  private:
    Stream* out_ = nullptr;
    bool apart_ = false;
    std::vector<std::unique_ptr<char[]>> pieces_;
    char* current_ = nullptr;
    int64_t fill_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    std::vector<char*> free_;
    bool done_ = false;
    std::exception_ptr failure_;
};

// The state of one decompression or test, owned by the function that runs it. A failure that
// unwinds past it (a test's refusal hook) stops its sinks and gives back the buffers of the
// streams it left set up, without writing what an output held.
struct Decoder {
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        for (RecordSink& s : sink) s.stop();
        for (Stream& stream : output) release(&stream);
        for (EndInput& in : input)
            for (Stream* stream : {&in.bases, &in.qualities, &in.names}) release(stream);
    }
    // Frees a stream left set up; a second failure while it closes adds nothing to the first.
    static void release(Stream* stream) noexcept {
        if (stream->buffer == nullptr) return;
        if (stream->write_mode) stream->position = 0;
        try {
            stream_free(stream);
        } catch (...) {
            std::free(stream->buffer);
            stream->buffer = nullptr;
            stream->handle = 0;
        }
    }

    EndInput input[2] = {};
    Stream output[2] = {};
    RecordSink sink[2];  // the text on its way to each output
    int outputs = 0;     // 2 for the two files of -r; 1 otherwise, both ends interleaved in it
    bool as_is = false;  // the output name is standard output or a device, written as it is
    char output_name[2][TEXT_SIZE + 4] = {};  // the final names of the open outputs
    int end_count = 0;
    int names_flag = 0;
    char library_name[TEXT_SIZE] = {};
    int64_t read_counter = 0;  // the number of the part's first record, for made-up names
    // Each end's record being decoded: with two outputs the ends are decoded side by side.
    struct EndCursor {
        int64_t record;        // counted from 0 in the part, for messages
        int64_t read_counter;  // its number, for made-up names
        char quality[TEXT_SIZE];
        uint8_t packed[TEXT_SIZE];
        // One FASTQ record: a name of at most 1 + 2499 + 1 + 20 + 2 characters, bases and
        // qualities of at most 2499 each, and four line feeds and the '+'.
        char text[3 * TEXT_SIZE + 64];
    } cursor[2];
};

[[noreturn]] void cut_short(const Stream* stream, int64_t record, int64_t count) {
    fatal("%s: file ends before read %lld of the %lld its part holds\n", stream->path,
          static_cast<long long>(record + 1), static_cast<long long>(count));
}

}  // namespace

// One decompressed FASTQ output: standard output or a device (as_is) as it is, otherwise one file
// per output, "%s_%d.fastq" or with -S "%s_%d.part%02d.fastq" (".gz" added with -z). Files are
// written under a working name and renamed into place by output_commit_all once the whole run has
// been restored and checked; returns the name the output has then.
std::vector<std::string> recorded_outputs;

std::string open_fastq_output(Stream* stream, const char* prefix, int o, int part, bool split,
                              bool as_is) {
    if (as_is) {
        if (std::strcmp(prefix, "-") != 0) {
            int descriptor = open(prefix, O_WRONLY | O_CLOEXEC);
            if (descriptor < 0 || dup2(descriptor, STDOUT_FILENO) < 0)
                fatal("Cannot write %s: %s\n", prefix, std::strerror(errno));
            close(descriptor);
        }
        stream_open(stream, "-", 1);
        if (!stream_is_open(stream))
            fatal("Cannot create output file %s: %s\n", prefix, std::strerror(errno));
        std::snprintf(stream->path, TEXT_SIZE, "%s", prefix);
        return prefix;
    }
    char name[TEXT_SIZE];
    int length;
    if (!recorded_outputs.empty())
        length = std::snprintf(name, sizeof name, "%s", recorded_outputs[o].c_str());
    else if (split)
        length = std::snprintf(name, sizeof name, "%s_%d.part%02d.fastq", prefix, o + 1, part);
    else
        length = std::snprintf(name, sizeof name, "%s_%d.fastq", prefix, o + 1);
    char file[TEXT_SIZE + 4];
    std::snprintf(file, sizeof file, "%s%s", name, settings.gzip_output ? ".gz" : "");
    if (length + (settings.gzip_output ? 3 : 0) >= TEXT_SIZE)
        fatal("Output file name %s is too long\n", file);
    // An input's own name is never written over: it may be the original beside its archive.
    struct stat existing;
    if (!recorded_outputs.empty() && lstat(file, &existing) == 0)
        fatal(
            "%s exists: -d without -o restores the run's inputs under their own names in the "
            "current folder and never replaces a file. Move it away, or give -o PREFIX.\n",
            file);
    char open_name[TEXT_SIZE];
    output_begin(file, settings.gzip_output ? ".gz" : "", open_name);
    stream_open(stream, open_name, 1);
    if (!stream_is_open(stream))
        fatal("Cannot create output file %s: %s\n", file, std::strerror(errno));
    return file;
}

void second_end_archive_name(const char* path, char* out) {
    const char* partner = paired_name(path);
    if (partner == nullptr)
        fatal(
            "Cannot get file name for paired end for file %s. File should contain "
            "character 1.\n",
            path);
    std::snprintf(out, TEXT_SIZE, "%s", partner);
}

namespace {

void read_header(Stream* stream, void* dst, int64_t n) {
    if (stream_read(stream, dst, n) != n) fatal("%s: file ends inside its header\n", stream->path);
}

// Steps 1 to 3 for one end: format detection and opening the three files (bases, qualities,
// names). `quiet` leaves out the progress line.
void open_end_files(EndInput* in, const char* const files[3], int end, bool quiet) {
    for (int kind = 0; kind < 3; ++kind)
        std::snprintf(in->file[kind], TEXT_SIZE, "%s", files[kind]);
    const char* word;
    int mode = output_detect_mode(in->file[0], &word);
    if (!quiet) std::fprintf(stderr, "Paired-end %d, file format detected: %s\n", end, word);
    stream_init(&in->bases, mode);
    stream_init(&in->qualities, mode);
    stream_init(&in->names, mode);
    for (int kind = 0; kind < 3; ++kind) run_input_add(in->file[kind]);
    stream_open(&in->bases, in->file[0], 0);
    if (!stream_is_open(&in->bases))
        fatal("Cannot find read file %s: %s\n", in->file[0], std::strerror(errno));
    stream_open(&in->qualities, in->file[1], 0);
    if (!stream_is_open(&in->qualities))
        fatal("Cannot find quality file %s: %s\n", in->file[1], std::strerror(errno));
    if (settings.keep_names) {
        stream_open(&in->names, in->file[2], 0);
        if (!stream_is_open(&in->names))
            fatal(
                "Cannot find name file %s: %s. Use -n parameter if you want to skip name file "
                "lookup.\n",
                in->file[2], std::strerror(errno));
    }
}

// Step 4 for one end: the headers of its bases and qualities files. A stream hands over the
// block after a header as soon as the header is read: with the strongest mode that waits for
// the block's decoding, so the files of every end are opened (and start decoding) first.
void read_end_headers(EndInput* in) {
    uint8_t header[BASES_HEADER_SIZE];
    read_header(&in->bases, header, BASES_HEADER_SIZE);
    in->read_length = get_le32(header);
    in->read_count = get_le64(header + 4);
    if (in->read_length < 0 || in->read_length > MAX_READ_LENGTH)
        fatal("%s: not a dorvik archive (read length %d in the header is outside 0 to %d)\n",
              in->file[0], in->read_length, MAX_READ_LENGTH);
    if (in->read_count < 0)
        fatal("%s: not a dorvik archive (read count %lld in the header is negative)\n", in->file[0],
              static_cast<long long>(in->read_count));
    // Reads of length 0 take no bytes from the files, so a damaged count would make the run
    // write records without end; no compression run stores such reads.
    if (in->read_length == 0 && in->read_count > 0)
        fatal("%s: the header announces %lld reads of length 0\n", in->file[0],
              static_cast<long long>(in->read_count));
    read_header(&in->qualities, header, QUALITIES_HEADER_SIZE);
    in->quality_offset = get_le64(header);
    if (in->quality_offset != 33 && in->quality_offset != 64)
        fatal("%s: not a dorvik archive (quality offset %lld in the header is neither 33 nor 64)\n",
              in->file[1], static_cast<long long>(in->quality_offset));
}

void open_end(EndInput* in, const char* const files[3], int end, bool quiet) {
    open_end_files(in, files, end, quiet);
    read_end_headers(in);
}

// The names header of one end: the flag and, for flag 0, first read number and library name.
void read_names_header(Decoder* d, int end) {
    Stream* names = &d->input[end].names;
    int flag = stream_next_byte(names);
    if (flag < 0) fatal("%s: file ends inside its header\n", names->path);
    if (flag == NAMES_INPUT_ORDER)
        fatal("%s: names flag 2 (an exact part), but the part has no exact file (.dorvikx)\n",
              names->path);
    if (flag > NAMES_KEPT) fatal("%s: names flag %d is neither 0 nor 1\n", names->path, flag);
    if (end == 1 && flag != d->names_flag)
        fatal("%s: names flag %d differs from the first end's %d\n", names->path, flag,
              d->names_flag);
    d->names_flag = flag;
    if (flag == NAMES_KEPT) return;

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

// Opens the output(s) of part `part` (see open_fastq_output). An output used as it is takes
// both ends.
// Each output's text is written by a thread of its own when there is more than one worker.
void open_outputs(Decoder* d, const char* prefix, int part, bool split) {
    if (prefix == nullptr) return;  // checking only: nothing is written
    const int outputs = d->as_is ? 1 : d->outputs;
    for (int o = 0; o < outputs; ++o) {
        const std::string name = open_fastq_output(&d->output[o], prefix, o, part, split, d->as_is);
        std::snprintf(d->output_name[o], sizeof d->output_name[o], "%s", name.c_str());
        d->sink[o].begin(&d->output[o], settings.threads > 1);
    }
}

// Writes what the sinks hold and closes the outputs.
void close_outputs(Decoder* d) {
    for (int o = 0; o < d->outputs; ++o) {
        d->sink[o].finish();
        stream_close(&d->output[o]);
    }
}

// Puts the name line of the record of `end` at text + len ('@', the stored or made-up name, the
// end's "/1" or "/2" when interleaved, a line feed); returns the new length.
int64_t put_name_line(Decoder* d, int end, char* text, int64_t len) {
    EndInput* in = &d->input[end];
    Decoder::EndCursor* c = &d->cursor[end];
    text[len++] = '@';
    if (d->names_flag == NAMES_KEPT) {
        int n = stream_next_byte(&in->names);
        if (n < 0) cut_short(&in->names, c->record, in->read_count);
        if (n > 0 && stream_read(&in->names, text + len, n) != n)
            cut_short(&in->names, c->record, in->read_count);
        if (std::memchr(text + len, '\n', n) != nullptr)
            fatal("%s: name of read %lld holds a line feed\n", in->names.path,
                  static_cast<long long>(c->record + 1));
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
        len += std::snprintf(text + len, sizeof c->text - len, "%s.%lld", d->library_name,
                             static_cast<long long>(c->read_counter));
        if (settings.interleaved) len += std::snprintf(text + len, 8, "/%d", end + 1);
    }
    text[len++] = '\n';
    return len;
}

// Decodes the qualities of the record of `end` into its cursor's quality: the run-length code of
// printable values, in which the empty run byte adds nothing.
void read_qualities(Decoder* d, int end) {
    EndInput* in = &d->input[end];
    Decoder::EndCursor* c = &d->cursor[end];
    const int32_t read_length = in->read_length;
    int bad = 0;
    uint8_t* values = reinterpret_cast<uint8_t*>(c->quality);
    constexpr int CHECKS = QUALITY_TEXT_VALUES | QUALITY_EMPTY_RUNS;
    Stream* qualities = &in->qualities;
    // Most reads lie whole in the stream's buffer: they are decoded from a pointer of this
    // function's own (the stores of the values could otherwise change the stream's fields, which
    // would then be read again for every byte). A read that runs past the buffer is decoded
    // again through the stream.
    const uint8_t* const start = qualities->buffer + qualities->position;
    const uint8_t* const stop = qualities->buffer + qualities->fill;
    const uint8_t* at = start;
    QualityRunsResult result =
        quality_runs_decode([&at, stop] { return at < stop ? static_cast<int>(*at++) : -1; },
                            read_length, values, CHECKS, &bad);
    if (result == QUALITY_RUNS_CUT)
        result = quality_runs_decode([qualities] { return stream_next_byte(qualities); },
                                     read_length, values, CHECKS, &bad);
    else
        qualities->position += at - start;
    switch (result) {
        case QUALITY_RUNS_OK:
            break;
        case QUALITY_RUNS_VALUE:
            fatal("%s: quality value %d of read %lld is not a quality character\n",
                  in->qualities.path, bad, static_cast<long long>(c->record + 1));
        case QUALITY_RUNS_FIRST:
            fatal("%s: read %lld begins with a run byte\n", in->qualities.path,
                  static_cast<long long>(c->record + 1));
        case QUALITY_RUNS_PAST:
            fatal("%s: qualities of read %lld run past its length %d\n", in->qualities.path,
                  static_cast<long long>(c->record + 1), read_length);
        default:
            cut_short(&in->qualities, c->record, in->read_count);
    }
}

// Puts the bases line, the '+' line and the qualities line of the record of `end` at
// text + len; returns the new length. The qualities must be decoded: an 'N' is marked by its
// quality value, which becomes the lowest quality character.
int64_t put_bases_and_qualities(Decoder* d, int end, char* text, int64_t len) {
    EndInput* in = &d->input[end];
    Decoder::EndCursor* c = &d->cursor[end];
    const int32_t read_length = in->read_length;
    const int64_t packed_bytes = packed_bases_size(read_length);
    if (stream_read(&in->bases, c->packed, packed_bytes) != packed_bytes)
        cut_short(&in->bases, c->record, in->read_count);
    // Four letters per packed byte, then the 'N's where the qualities mark them.
    char* const bases = text + len;
    for (int64_t b = 0; b < packed_bytes; ++b)
        std::memcpy(bases + 4 * b, BASE_QUARTETS.letters[c->packed[b]], 4);
    char* const quality = c->quality;
    const char offset = static_cast<char>(in->quality_offset);
    for (int32_t k = 0; k < read_length; ++k) {
        if (quality[k] == static_cast<char>(QUALITY_N_MARK)) {
            bases[k] = 'N';
            quality[k] = offset;
        }
    }
    len += read_length;
    text[len++] = '\n';
    text[len++] = '+';
    text[len++] = '\n';
    std::memcpy(text + len, c->quality, read_length);
    len += read_length;
    text[len++] = '\n';
    return len;
}

// Reads one record of `end` (its name, then its qualities, then its bases) and writes its four
// FASTQ lines to `out` (null: checks it only).
void decode_record(Decoder* d, int end, RecordSink* out) {
    char* text = d->cursor[end].text;
    int64_t len = put_name_line(d, end, text, 0);
    read_qualities(d, end);
    len = put_bases_and_qualities(d, end, text, len);
    if (out != nullptr) out->put(text, len);
}

// Decodes the `count` records of `end` in order into `out` (null: checks them only).
void decode_end(Decoder* d, int end, int64_t count, int64_t first_number, RecordSink* out) {
    Decoder::EndCursor* c = &d->cursor[end];
    for (c->record = 0; c->record < count; ++c->record) {
        c->read_counter = first_number + c->record;
        decode_record(d, end, out);
    }
}

// Bytes after the last record mean a damaged file or files of different archives.
void check_exhausted(Stream* stream) {
    if (stream_next_byte(stream) >= 0)
        fatal("%s: file holds more data than the reads its part announces\n", stream->path);
}

void report_part(const Decoder* d, int part, int64_t reads) {
    for (int o = 0; o < d->outputs; ++o)
        std::fprintf(stderr, "Created part %d as %s with %d reads\n", part, d->output_name[o],
                     static_cast<int>(reads));
}

// The files of one part: [end][bases, qualities, names].
struct PartPaths {
    std::string file[2][3];
};

// What the run description says a part must hold; null when there is none.
struct PartListing {
    const RunDescription* description = nullptr;
    const char* description_file = nullptr;
    int part = 0;
};

[[noreturn]] void listing_differs(const char* path, const char* what, long long found,
                                  long long listed, const char* description_file) {
    fatal("%s: %s %lld differs from the %lld that the run description %s lists\n", path, what,
          found, listed, description_file);
}

// Decodes `parts` in order into the outputs named from `prefix`, one output per end (or one
// interleaved), continued from part to part; a null prefix writes nothing and only checks. Every
// header is compared with the description's listing when there is one.
void decode_parts(Decoder* d, const std::vector<PartPaths>& parts,
                  const std::vector<PartListing>& listings, const char* prefix, bool quiet) {
    const bool two_ends = settings.paired || settings.interleaved;
    d->end_count = two_ends ? 2 : 1;
    const bool writing = prefix != nullptr;
    d->as_is = writing && output_used_as_is(prefix);
    d->outputs = writing ? (settings.paired && !d->as_is ? 2 : 1) : 0;
    const int outputs = d->outputs;
    // gzip FASTQ is written through pigz when there is more than one worker.
    const int32_t output_mode = !settings.gzip_output  ? MODE_PLAIN
                                : settings.threads > 1 ? MODE_PIGZ
                                                       : MODE_GZIP;
    // The sinks hand the text over in pieces: a stream buffer larger than a piece would only
    // hold writes back (the pigz child's input, a file's page cache) until the last blocks.
    const bool pieces = settings.threads > 1 && output_mode != MODE_GZIP;
    for (int o = 0; o < outputs; ++o) {
        if (pieces)
            stream_init_sized(&d->output[o], output_mode,
                              std::min(settings.buffer_size, RecordSink::PIECE_SIZE));
        else
            stream_init(&d->output[o], output_mode);
    }
    // A failure that unwinds (a test's refusal hook) stops the sinks' threads before the streams
    // they write go.
    struct SinkStop {
        Decoder* d;
        ~SinkStop() {
            for (RecordSink& sink : d->sink) sink.stop();
        }
    } sink_stop{d};
    // A negative part size is treated like none: one output per end.
    const int64_t split = writing && settings.split_reads > 0 ? settings.split_reads : 0;
    int output_part = 0;
    int64_t records_left = split;
    int64_t written = 0;
    bool outputs_open = false;
    d->read_counter = 0;

    for (size_t p = 0; p < parts.size(); ++p) {
        for (int end = 0; end < d->end_count; ++end) {
            const char* files[3] = {parts[p].file[end][0].c_str(), parts[p].file[end][1].c_str(),
                                    parts[p].file[end][2].c_str()};
            open_end_files(&d->input[end], files, end, quiet);
        }
        // The first reads decode the first blocks (all of a file of the strongest mode's that
        // fits its buffer): seconds on a large part, which the line counts.
        char opening[200];
        std::snprintf(opening, sizeof opening, "%s %.120s: decoding the first blocks",
                      writing ? "Decompressing" : "Testing", parts[p].file[0][0].c_str());
        progress_start(opening, 0, PROGRESS_TIME);
        for (int end = 0; end < d->end_count; ++end) read_end_headers(&d->input[end]);
        if (p == 0 && !settings.keep_names && !quiet) {
            progress_hide();
            std::fprintf(stderr, "Using library name %s\n", settings.library_name);
        }
        const int64_t count = d->input[0].read_count;
        if (two_ends && d->input[1].read_count != count)
            fatal("Paired-ends do not have the same number of reads.\n");
        const PartListing& listing = listings[p];
        if (listing.description != nullptr) {
            const std::vector<RunPartEnd>& listed = listing.description->parts[listing.part];
            for (int end = 0; end < d->end_count; ++end) {
                const EndInput& in = d->input[end];
                if (in.read_count != listed[end].reads)
                    listing_differs(in.file[0], "read count", in.read_count, listed[end].reads,
                                    listing.description_file);
                if (in.read_length != listed[end].read_length)
                    listing_differs(in.file[0], "read length", in.read_length,
                                    listed[end].read_length, listing.description_file);
                if (in.quality_offset != listing.description->quality_offset)
                    listing_differs(in.file[1], "quality offset", in.quality_offset,
                                    listing.description->quality_offset, listing.description_file);
            }
        }
        if (writing && !outputs_open) {
            open_outputs(d, prefix, output_part, split > 0);
            if (split > 0) ++output_part;
            outputs_open = true;
        }

        if (settings.keep_names) {
            d->names_flag = -1;
            for (int end = 0; end < d->end_count; ++end) read_names_header(d, end);
            if (listing.description != nullptr &&
                (d->names_flag == NAMES_KEPT) != listing.description->names_kept)
                listing_differs(d->input[0].file[2], "names flag", d->names_flag,
                                listing.description->names_kept ? 1 : 0, listing.description_file);
        } else {
            d->names_flag = NAMES_REPLACED;
            std::snprintf(d->library_name, sizeof d->library_name, "%s", settings.library_name);
        }

        char label[160];
        std::snprintf(label, sizeof label, "%s %.140s", writing ? "Decompressing" : "Testing",
                      d->input[0].file[0]);
        progress_start(label, count, PROGRESS_READS);
        const int64_t first_number = d->read_counter;
        if (two_ends && split == 0 && (!writing || (outputs == 2 && !settings.interleaved))) {
            // Each end goes to its own output (or is only checked): the second end is decoded
            // on a thread of its own, beside the first.
            Task second;
            second.start(
                [d, count, first_number, writing] {
                    decode_end(d, 1, count, first_number, writing ? &d->sink[1] : nullptr);
                },
                true);
            Decoder::EndCursor* c = &d->cursor[0];
            for (c->record = 0; c->record < count; ++c->record) {
                if ((c->record & 1023) == 0) progress_update(c->record, written + c->record);
                c->read_counter = first_number + c->record;
                decode_record(d, 0, writing ? &d->sink[0] : nullptr);
            }
            second.join();
            written += count;
            records_left -= count;
        } else {
            for (int64_t record = 0; record < count; ++record) {
                if ((record & 1023) == 0) progress_update(record, written);
                if (split > 0 && records_left == 0) {
                    close_outputs(d);
                    progress_hide();
                    report_part(d, output_part, split);
                    open_outputs(d, prefix, output_part, true);
                    ++output_part;
                    records_left = split;
                }
                for (int end = 0; end < d->end_count; ++end) {
                    d->cursor[end].record = record;
                    d->cursor[end].read_counter = first_number + record;
                    decode_record(d, end, writing ? &d->sink[end == 0 ? 0 : outputs - 1] : nullptr);
                }
                --records_left;
                ++written;
            }
        }
        d->read_counter = first_number + count;

        for (int end = 0; end < d->end_count; ++end) {
            check_exhausted(&d->input[end].bases);
            check_exhausted(&d->input[end].qualities);
            if (d->names_flag == NAMES_KEPT) check_exhausted(&d->input[end].names);
        }
        for (int end = 0; end < d->end_count; ++end) {
            stream_free(&d->input[end].bases);
            stream_free(&d->input[end].qualities);
            stream_free(&d->input[end].names);
        }
    }

    // Closing compresses what the output buffers still hold: the line stays until then.
    if (writing) {
        close_outputs(d);
        progress_end();
        report_part(d, output_part, split > 0 ? split - records_left : written);
        for (int o = 0; o < outputs; ++o) stream_free(&d->output[o]);
        if (prefix != nullptr && prefix[0] != '\0' && !d->as_is)
            output_replaces_earlier_restore(prefix);
        output_commit_all();
    }
    progress_end();
}

bool file_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The run a file belongs to, as far as its name and the files beside it tell.
struct ResolvedRun {
    bool named = false;  // the name has the form of a run file
    RunFileName name;
    bool has_description = false;
    std::string description_file;
    RunDescription description;
    std::string directory;
};

// The parts a described run decodes: all of them, in order, with -a or when the description
// itself was named; otherwise the part of the named file.
std::vector<int> parts_to_decode(const ResolvedRun& run, bool all_parts) {
    std::vector<int> numbers;
    if (all_parts || run.name.is_description) {
        for (size_t p = 0; p < run.description.parts.size(); ++p)
            numbers.push_back(static_cast<int>(p));
    } else {
        numbers.push_back(run.name.part);
    }
    return numbers;
}

ResolvedRun resolve_run(const char* path) {
    ResolvedRun run;
    run.named = parse_run_file_name(path, &run.name);
    if (!run.named) return run;
    run.description_file = description_path(run.name.prefix);
    run.directory = directory_of(run.description_file);
    if (!file_exists(run.description_file)) {
        if (run.name.is_description)
            fatal("Cannot open run description %s: %s\n", path, std::strerror(errno));
        return run;
    }
    run.has_description = true;
    run.description = load_run_description(run.description_file.c_str());
    return run;
}

std::string two_digits(int part) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", part);
    return text;
}

// Refuses a data file that the run's description does not list: a part it does not have, an
// end it does not have, or a file of another name (another mode's ending, say).
void check_listed(const ResolvedRun& run, const char* path) {
    // Each file named on the command line is checked by its own name: --test may be given
    // several files of one run.
    RunFileName name;
    if (!parse_run_file_name(path, &name))
        fatal("%s is not a file of the run that %s describes\n", path,
              run.description_file.c_str());
    if (name.is_description) return;
    const RunDescription& d = run.description;
    const int parts = static_cast<int>(d.parts.size());
    if (name.part >= parts)
        fatal(
            "%s is not a file of the run that %s describes: it lists parts 00 to %s (a file left "
            "by an earlier run?)\n",
            path, run.description_file.c_str(), two_digits(parts - 1).c_str());
    if (name.end > d.ends)
        fatal("%s is not a file of the run that %s describes: that run has one end\n", path,
              run.description_file.c_str());
    const std::string base = std::string(path).substr(directory_of(path).size());
    for (const RunFileEntry& f : d.parts[name.part][name.end - 1].files)
        if (f.name == base) return;
    fatal("%s is not a file of the run that %s describes\n", path, run.description_file.c_str());
}

// Compares size and checksum of every listed file of `part` with the description; the names
// files are left out when `names` is false.
void check_part_files(const ResolvedRun& run, int part, bool names) {
    // Every byte is read for its checksum: seconds for a large part.
    char label[200];
    std::snprintf(label, sizeof label, "Checking part %d against %.120s", part,
                  run.description_file.c_str());
    progress_start(label, 0, PROGRESS_TIME);
    for (const RunPartEnd& end : run.description.parts[part]) {
        for (const RunFileEntry& f : end.files) {
            if (f.kind == 'n' && !names) continue;
            const std::string path = run.directory + f.name;
            int64_t size = 0;
            uint64_t hash = 0;
            if (!hash_file(path.c_str(), &size, &hash))
                fatal("%s: missing or unreadable; the run description %s lists it\n", path.c_str(),
                      run.description_file.c_str());
            if (size != f.size)
                fatal(
                    "%s: size %lld differs from the %lld bytes that the run description %s lists\n",
                    path.c_str(), static_cast<long long>(size), static_cast<long long>(f.size),
                    run.description_file.c_str());
            if (hash != f.hash)
                fatal(
                    "%s: checksum differs from the one that the run description %s lists (the "
                    "file is damaged or belongs to another run)\n",
                    path.c_str(), run.description_file.c_str());
        }
    }
    progress_end();
}

// The layout of the output follows the run when no -r or -i asks for another: a paired run
// gives both ends, never only the first.
void settle_layout(const ResolvedRun& run, const char* path, bool quiet) {
    const RunDescription& d = run.description;
    if (d.ends == 1 && (settings.paired || settings.interleaved))
        fatal("%s holds single-end reads; -r and -i need a run of two ends\n", path);
    if (d.ends == 2 && !settings.paired && !settings.interleaved) {
        if (d.layout == "interleaved")
            settings.interleaved = true;
        else
            settings.paired = true;
        if (!quiet)
            std::fprintf(stderr, "The run holds two ends: writing both (%s)\n",
                         settings.paired ? "as -r" : "interleaved, as -i");
    }
}

void plan_described_parts(const ResolvedRun& run, const std::vector<int>& part_numbers,
                          std::vector<PartPaths>* parts, std::vector<PartListing>* listings) {
    for (int p : part_numbers) {
        PartPaths paths;
        const std::vector<RunPartEnd>& ends = run.description.parts[p];
        for (size_t e = 0; e < ends.size(); ++e)
            for (int k = 0; k < 3; ++k) paths.file[e][k] = run.directory + ends[e].files[k].name;
        parts->push_back(paths);
        PartListing listing;
        listing.description = &run.description;
        listing.description_file = run.description_file.c_str();
        listing.part = p;
        listings->push_back(listing);
    }
}

// The other files of a part are found through the kind letter after ".dorvik": a name without
// one is no archive's.
void check_archive_name(const char* path) {
    if (kind_marker(path) == nullptr)
        fatal("%s: not a dorvik archive (archive files are named like NAME.00_1.dorvikr.gz)\n",
              path);
}

// The file name an input comes back under without -o: its own name, without its folder and
// without the ending of a compression, whose text comes back uncompressed (".gz" again with -z).
std::string restored_name(const std::string& input) {
    std::string name =
        input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1);
    for (const char* ending : {".gz", ".bz2", ".xz", ".zst"}) {
        const size_t length = std::strlen(ending);
        if (name.size() > length && name.compare(name.size() - length, length, ending) == 0) {
            name.resize(name.size() - length);
            break;
        }
    }
    return name;
}

// -d without -o: every input of the run comes back under its recorded name, in the current
// folder. A run whose inputs cannot be named so (no description, standard input or a pipe, several
// files of one end that come back as one, another layout than recorded, -S) is refused, asking
// for -o.
void plan_recorded_outputs(const ResolvedRun& run, const char* path) {
    if (!run.has_description)
        fatal(
            "%s has no run description beside it, so the names of its input files are not known: "
            "give -o PREFIX.\n",
            path);
    if (settings.split_reads > 0)
        fatal("-S writes PREFIX_E.partNN.fastq files: give -o PREFIX with it.\n");
    const RunDescription& d = run.description;
    settle_layout(run, path, true);
    const size_t outputs = settings.paired && !settings.interleaved ? 2 : 1;
    const bool as_recorded = outputs == 2 ? d.layout == "paired" : d.layout != "paired";
    if (!as_recorded)
        fatal("%s was made from %s input; to write it %s, give -o PREFIX.\n", path,
              d.layout == "paired" ? "two-file paired" : "interleaved",
              outputs == 2 ? "as two files (-r)" : "interleaved (-i)");
    if (d.inputs.size() != outputs)
        fatal(
            "%s was made from %zu input files, which come back as %zu: their names do not fit, so "
            "give -o PREFIX.\n",
            path, d.inputs.size(), outputs);
    recorded_outputs.clear();
    for (const RunInput& input : d.inputs) {
        const std::string name = restored_name(input.name);
        if (input.name == "-" || input.name.compare(0, 5, "/dev/") == 0 ||
            input.name.compare(0, 6, "/proc/") == 0 || name.empty() || name == "." || name == "..")
            fatal(
                "%s was read from %s, which has no file name to restore it under: give -o "
                "PREFIX.\n",
                path, input.name == "-" ? "standard input" : input.name.c_str());
        for (const std::string& other : recorded_outputs)
            if (other == name)
                fatal("The inputs of %s would both come back as %s: give -o PREFIX.\n", path,
                      name.c_str());
        recorded_outputs.push_back(name);
    }
}

void warn_no_description(const char* path, bool exact = false) {
    std::fprintf(stderr,
                 "Warning: %s has no run description beside it: nothing ties the files of this "
                 "archive together\n",
                 path);
    // Plain files carry no checksum of their own, and only exact mode keeps digests in its files.
    const char* word;
    if (!exact && file_exists(path) && output_detect_mode(path, &word) == MODE_PLAIN)
        std::fprintf(stderr,
                     "Warning: %s is stored without compression (-c no), which keeps no "
                     "checksum: nothing verifies the reads it gives back\n",
                     path);
}

void report_elapsed() {
    char elapsed[64];
    format_duration(elapsed, sizeof elapsed,
                    static_cast<int64_t>(std::time(nullptr)) - settings.start_time);
    std::fprintf(stderr, "Time elapsed: %s\n", elapsed);
}

// The files of the part of `path` when no description lists them: its first end, and its second
// end when any file of that end is beside it (*ends_out says which), whichever end `path` is of.
// A part whose other end is there only in part is refused, naming what is missing: decoding one
// end of it would give back half of every pair as if it were the whole. With `exact`, the ends'
// exact files count too.
PartPaths part_without_description(const ResolvedRun& run, const char* path, int* ends_out,
                                   bool exact = false) {
    PartPaths paths;
    int ends = 1;
    if (run.named && !run.name.is_description) {
        std::string name = path;
        const size_t marker = name.rfind(".dorvik");
        std::string exact_files[2];
        for (int end = 0; end < 2; ++end) {
            for (int kind = 0; kind < 4; ++kind) {
                std::string file = name;
                file[marker - 1] = static_cast<char>('1' + end);
                file[marker + 7] = "rqnx"[kind];
                if (kind < 3)
                    paths.file[end][kind] = file;
                else
                    exact_files[end] = file;
            }
        }
        const int other = run.name.end == 1 ? 1 : 0;
        const int kinds = exact ? 4 : 3;
        auto file_of = [&](int end, int kind) {
            return kind < 3 ? paths.file[end][kind] : exact_files[end];
        };
        bool other_there = false;
        for (int kind = 0; kind < kinds; ++kind)
            other_there = other_there || file_exists(file_of(other, kind));
        if (other_there) {
            ends = 2;
            for (int end = 0; end < 2; ++end)
                for (int kind = 0; kind < kinds; ++kind)
                    if ((kind != 2 || settings.keep_names) && !file_exists(file_of(end, kind)))
                        fatal(
                            "%s has no run description beside it, and its part has two ends, "
                            "but %s is missing: the part cannot be given back whole\n",
                            path, file_of(end, kind).c_str());
        } else if (run.name.end == 2) {
            for (int kind = 0; kind < 3; ++kind) paths.file[0][kind] = paths.file[1][kind];
        }
    } else {
        for (int kind = 0; kind < 3; ++kind) {
            char file[TEXT_SIZE];
            std::snprintf(file, sizeof file, "%s", path);
            set_kind_letter(file, "rqn"[kind]);
            paths.file[0][kind] = file;
        }
    }
    *ends_out = ends;
    return paths;
}

// Without -r or -i, a part found to have two ends is written whole, as two files (or into the one
// stream of -o -); with them, a part of one end is refused.
void settle_descriptionless_layout(const char* path, int ends, const PartPaths& paths) {
    const bool asked = settings.paired || settings.interleaved;
    if (ends == 2 && !asked) {
        settings.paired = true;
        std::fprintf(stderr,
                     "%s has a second end beside it (%s): both ends are taken, as with -r\n", path,
                     paths.file[1][0].c_str());
    } else if (ends == 1 && asked) {
        char second[TEXT_SIZE];
        second_end_archive_name(paths.file[0][0].c_str(), second);
        fatal("%s has no second end beside it (%s is missing): decompress it without %s\n", path,
              second, settings.paired ? "-r" : "-i");
    }
}

// The first-end bases file of the exact part of `path` when no description lists it, with both
// ends' files there when the part has two; without -r or -i the layout its exact file records is
// taken, so that both ends come back (or are checked).
std::string exact_part_without_description(const ResolvedRun& run, const char* path) {
    int ends = 1;
    const PartPaths paths = part_without_description(run, path, &ends, true);
    if (ends == 2 && !settings.paired && !settings.interleaved) {
        const int layout = exact_part_layout(paths.file[0][0].c_str());
        if (layout == LAYOUT_INTERLEAVED) {
            settings.interleaved = true;
            std::fprintf(stderr, "%s holds interleaved input: both ends are taken, as with -i\n",
                         path);
        } else {
            settle_descriptionless_layout(path, ends, paths);
        }
    } else if (run.named) {
        settle_descriptionless_layout(path, ends, paths);
    }
    return paths.file[0][0];
}

}  // namespace

bool output_used_as_is(const char* prefix) { return output_written_in_place(prefix); }

bool run_has_description(const char* path) {
    RunFileName name;
    return parse_run_file_name(path, &name) && file_exists(description_path(name.prefix));
}

// True when the part of `path` (or the run it describes) was written in exact mode: its
// description says so, or, without one, the part has an exact file.
bool exact_part(const ResolvedRun& run, const char* path) {
    if (run.has_description) return run.description.exact;
    char exact_path[TEXT_SIZE];
    std::snprintf(exact_path, sizeof exact_path, "%s", path);
    set_kind_letter(exact_path, 'x');
    return std::strstr(path, ".dorvik") != nullptr && file_exists(exact_path);
}

// The first-end bases file of each listed part.
std::vector<std::string> exact_part_files(const ResolvedRun& run, const std::vector<int>& parts) {
    std::vector<std::string> files;
    for (int p : parts) files.push_back(run.directory + run.description.parts[p][0].files[0].name);
    return files;
}

void decompress_run(const char* path, const char* prefix, bool all_parts) {
    const ResolvedRun run = resolve_run(path);
    std::vector<PartPaths> parts;
    std::vector<PartListing> listings;
    if (prefix[0] == '\0') {
        // No -o: the whole run, each input under its own name.
        plan_recorded_outputs(run, path);
        // One run at a time writes each of those names.
        for (const std::string& name : recorded_outputs) run_lock(name.c_str());
        all_parts = true;
    }

    if (exact_part(run, path)) {
        std::vector<std::string> files;
        if (run.has_description) {
            check_listed(run, path);
            settle_layout(run, path, false);
            const std::vector<int> numbers = parts_to_decode(run, all_parts);
            for (int p : numbers) check_part_files(run, p, true);
            files = exact_part_files(run, numbers);
        } else {
            if (all_parts)
                fatal("%s has no run description beside it, so its other parts are not known\n",
                      path);
            warn_no_description(path, true);
            files.push_back(exact_part_without_description(run, path));
        }
        decompress_exact_parts(files, prefix);
        report_elapsed();
        return;
    }

    if (run.has_description) {
        check_listed(run, path);
        settle_layout(run, path, false);
        const std::vector<int> numbers = parts_to_decode(run, all_parts);
        for (int p : numbers) check_part_files(run, p, settings.keep_names);
        plan_described_parts(run, numbers, &parts, &listings);
    } else {
        if (all_parts)
            fatal("%s has no run description beside it, so its other parts are not known\n", path);
        check_archive_name(path);
        warn_no_description(path);
        int ends = 1;
        PartPaths paths = part_without_description(run, path, &ends);
        if (run.named) {
            settle_descriptionless_layout(path, ends, paths);
        } else if (settings.paired || settings.interleaved) {
            char second_base[TEXT_SIZE];
            second_end_archive_name(path, second_base);
            for (int kind = 0; kind < 3; ++kind) {
                char file[TEXT_SIZE];
                std::snprintf(file, sizeof file, "%s", second_base);
                set_kind_letter(file, "rqn"[kind]);
                paths.file[1][kind] = file;
            }
        }
        parts.push_back(paths);
        listings.emplace_back();
    }
    // No output may replace a file of any part, the parts opened later included.
    for (const PartPaths& part : parts)
        for (const auto& end : part.file)
            for (const std::string& file : end) run_input_add(file.c_str());
    Decoder decoder;
    decode_parts(&decoder, parts, listings, prefix, false);
    report_elapsed();
}

void test_run(const std::vector<std::string>& files) {
    const char* path = files[0].c_str();
    const ResolvedRun run = resolve_run(path);
    std::vector<PartPaths> parts;
    std::vector<PartListing> listings;
    if (exact_part(run, path)) {
        std::vector<std::string> part_files;
        settings.keep_names = true;
        if (run.has_description) {
            for (const std::string& file : files) check_listed(run, file.c_str());
            settings.paired = run.description.layout == "paired";
            settings.interleaved = run.description.layout == "interleaved";
            std::vector<int> numbers;
            for (size_t p = 0; p < run.description.parts.size(); ++p) {
                numbers.push_back(static_cast<int>(p));
                check_part_files(run, static_cast<int>(p), true);
            }
            part_files = exact_part_files(run, numbers);
        } else {
            warn_no_description(path, true);
            settings.paired = settings.interleaved = false;
            part_files.push_back(exact_part_without_description(run, path));
        }
        decompress_exact_parts(part_files, nullptr);
        return;
    }
    if (run.has_description) {
        for (const std::string& file : files) check_listed(run, file.c_str());
        settings.keep_names = true;
        settings.paired = run.description.ends == 2;
        settings.interleaved = false;
        std::vector<int> numbers;
        for (size_t p = 0; p < run.description.parts.size(); ++p) {
            numbers.push_back(static_cast<int>(p));
            check_part_files(run, static_cast<int>(p), true);
        }
        plan_described_parts(run, numbers, &parts, &listings);
    } else {
        check_archive_name(path);
        warn_no_description(path);
        // Without a description only the part of this file can be checked: its first end, and
        // its second end when files of that name are there.
        int ends = 1;
        PartPaths paths = part_without_description(run, path, &ends);
        settings.keep_names = true;
        settings.paired = ends == 2;
        settings.interleaved = false;
        parts.push_back(paths);
        listings.emplace_back();
    }
    Decoder decoder;
    decode_parts(&decoder, parts, listings, nullptr, true);
}

void describe_from_headers(const char* path, RunDescription* description) {
    Decoder decoder;
    Decoder* d = &decoder;
    const ResolvedRun run = resolve_run(path);
    check_archive_name(path);
    int ends = 1;
    const PartPaths paths = part_without_description(run, path, &ends);
    RunDescription& out = *description;
    out = RunDescription{};
    out.version = 0;
    out.ends = ends;
    out.layout = ends == 2 ? "paired" : "single";
    settings.keep_names = true;
    settings.paired = ends == 2;
    settings.interleaved = false;
    d->end_count = ends;
    std::vector<RunPartEnd> part(ends);
    for (int end = 0; end < ends; ++end) {
        const char* files[3] = {paths.file[end][0].c_str(), paths.file[end][1].c_str(),
                                paths.file[end][2].c_str()};
        const char* word = nullptr;
        const int mode = output_detect_mode(files[0], &word);
        out.mode = stream_mode(mode)->word;
        open_end(&d->input[end], files, end, true);
        part[end].reads = d->input[end].read_count;
        part[end].read_length = d->input[end].read_length;
        out.read_length[end] = d->input[end].read_length;
        for (int kind = 0; kind < 3; ++kind) {
            RunFileEntry entry;
            entry.kind = "rqn"[kind];
            entry.name = paths.file[end][kind].substr(directory_of(paths.file[end][kind]).size());
            if (!hash_file(paths.file[end][kind].c_str(), &entry.size, &entry.hash))
                fatal("Cannot read %s: %s\n", paths.file[end][kind].c_str(), std::strerror(errno));
            out.stored_bytes += entry.size;
            part[end].files.push_back(entry);
        }
    }
    d->names_flag = -1;
    for (int end = 0; end < ends; ++end) read_names_header(d, end);
    out.names_kept = d->names_flag == NAMES_KEPT;
    if (!out.names_kept) out.library = d->library_name;
    out.quality_offset = d->input[0].quality_offset;
    out.reads = part[0].reads;
    out.parts.push_back(part);
    for (int end = 0; end < ends; ++end) {
        stream_free(&d->input[end].bases);
        stream_free(&d->input[end].qualities);
        stream_free(&d->input[end].names);
    }
}

std::string run_key(const char* path) {
    RunFileName name;
    if (parse_run_file_name(path, &name) && file_exists(description_path(name.prefix)))
        return description_path(name.prefix);
    return path;
}
