// Exact mode (-x): the MD5 digests of the input texts and the side record of each read end that
// holds what the stored files cannot (line ends, blank lines, the '+' text, the letters other
// than A, C, G, T, the qualities under them, a read length other than the stored one, a name
// longer than a name block, the second end's name). The layout is in doc/exact_format.md.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"

// How a line ended: a line feed, a carriage return and a line feed, or the end of the data
// (with or without a carriage return before it).
enum LineEndClass : uint8_t { END_LF = 0, END_CRLF = 1, END_NONE = 2, END_CR_NONE = 3 };

// MD5 through libcrypto. Not copyable; final() may be called once per reset.
class Md5 {
  public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void reset();
    void update(const void* data, size_t size);
    void final(uint8_t out[16]);

  private:
    void* context_;
};

// The MD5 of one text and of each of its parts, computed on threads of their own while one
// producer thread appends the text. The producer's cost is a copy into a buffer; the digests of
// the whole text and of its parts each take a thread when they differ (parts_apart), else one
// thread computes the one digest that both are. At most a few MiB are held at any time: append
// waits while the threads are behind. Every call but the threads' own is the producer's.
class DigestPipe {
  public:
    DigestPipe() = default;
    ~DigestPipe() { stop(); }
    DigestPipe(const DigestPipe&) = delete;
    DigestPipe& operator=(const DigestPipe&) = delete;
    // Starts the threads. Without parts_apart the text has one part (end_part is called once,
    // after the last append).
    void start(bool parts_apart);
    void append(const void* data, size_t size) {
        if (size > CHUNK - used_) {
            append_slow(data, size);
            return;
        }
        std::memcpy(chunk_->data.data() + used_, data, size);
        used_ += size;
    }
    void append_text(const char* text) { append(text, std::strlen(text)); }
    // The text appended since the last end_part (or the start) is the next part.
    void end_part();
    // The digest of part `index` (counted from 0), once end_part has ended it; waits for it.
    void part_digest(size_t index, uint8_t out[16]);
    // After the last end_part: waits for the threads and gives the whole text's digest.
    void finish(uint8_t out[16]);
    // Ends the threads without a result (a run given up); safe to call at any time.
    void stop();

  private:
    static constexpr size_t CHUNK = 1 << 20;
    static constexpr int MOST_CHUNKS = 8;
    struct Item {
        std::vector<uint8_t> data;  // CHUNK bytes of room
        size_t size = 0;
        bool part_end = false;  // after its data the part ends
        bool last = false;      // the text ends
        int pending = 0;        // consumers that still have to take it
    };
    struct Consumer {
        std::deque<std::shared_ptr<Item>> queue;
        bool whole = false;  // takes no part ends (the whole text's digest when parts are apart)
        bool part = false;   // gives the digest of each part
        std::thread thread;
    };
    void append_slow(const void* data, size_t size);
    void send(bool part_end, bool last);
    void run(Consumer* consumer);

    std::shared_ptr<Item> take_free();

    std::vector<std::shared_ptr<Item>> free_;  // chunks digested by every consumer, for reuse
    std::mutex mutex_;
    std::condition_variable changed_;
    Consumer consumers_[2];
    int consumer_count_ = 0;
    int chunks_made_ = 0;
    bool stopping_ = false;
    bool running_ = false;
    std::shared_ptr<Item> chunk_;
    size_t used_ = 0;
    std::deque<std::array<uint8_t, 16>> part_digests_;
    size_t parts_sent_ = 0;
    bool whole_done_ = false;
    uint8_t whole_[16] = {};
};

// The 32 lower-case hexadecimal digits of a digest and a terminating NUL.
void md5_hex(const uint8_t digest[16], char out[33]);

// The digests of the input texts of an exact run: one text for single-end and interleaved input,
// two for paired files (the first end's, then the second end's). Each is the MD5 of the text as
// `md5sum` sees it (several inputs of one end as their concatenation; gzip input uncompressed).
struct ExactDigests {
    int count = 0;
    uint8_t md5[2][16] = {};
};

// Blank lines before a record: runs of equal line ends (END_LF, END_CRLF or END_CR_NONE).
using BlankRuns = std::vector<std::pair<uint8_t, uint64_t>>;
void blank_runs_add(BlankRuns* runs, uint8_t end_class);

// One end of one record as it was read (texts without their line ends).
struct ExactLines {
    const char* name;  // the name line after its '@'
    int32_t name_length;
    const char* bases;
    int32_t length;
    const char* plus;  // the third line after its '+'
    int32_t plus_length;
    const char* quality;  // as long as the bases
    uint8_t ends[4];      // line-end classes of the name, bases, '+' and quality lines
    // The blank-line runs before the name line: blank_count of them (0 for none).
    const std::pair<uint8_t, uint64_t>* blanks;
    size_t blank_count;
    // The second end: the first end's name line after its '@'; null for the first end.
    const char* first_name;
    int32_t first_name_length;
};

// Longest name a name block holds; the rest of a longer name goes to the side record.
constexpr int32_t EXACT_BLOCK_NAME = 255;

// Flag bits of the second byte of a side record.
constexpr uint8_t EXACT_BLANKS = 1;       // blank-line runs follow
constexpr uint8_t EXACT_PLUS_TEXT = 2;    // the '+' line holds text
constexpr uint8_t EXACT_PLUS_NAME = 4;    // ... and that text is the name line's
constexpr uint8_t EXACT_LENGTH = 8;       // the read length follows (it differs from L)
constexpr uint8_t EXACT_LETTERS = 16;     // letters other than A, C, G, T, N follow
constexpr uint8_t EXACT_NAME_REST = 32;   // first end: the name continues past its block
constexpr uint8_t EXACT_NAME_FULL = 32;   // second end: its whole name follows
constexpr uint8_t EXACT_NAME_EDITS = 64;  // second end: byte changes to the first end's name
// A long record: its bases and qualities are the next of the exact file's long section, and the
// side record holds none of the fields of the stored read (length, letters, N qualities, tail).
constexpr uint8_t EXACT_LONG = 128;

// Reads of more bases than this are long: they leave the reordered short-read path and are kept
// whole, in input order, in the exact file's long section. So are records with a line longer
// than the short-read path takes. A pair is long when either end is.
constexpr int32_t EXACT_SHORT_READ_MAX = 1024;
// The longest line exact mode takes (a read of 268,435,456 bases).
constexpr int64_t EXACT_LINE_MAX = int64_t{1} << 28;

// The letter stored for a base: upper-case A, C, G, T as they are (lower case too, upper-cased);
// anything else becomes N, whose quality then goes to the side record.
inline char exact_stored_letter(char c) {
    switch (c) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
            return c;
        case 'a':
            return 'A';
        case 'c':
            return 'C';
        case 'g':
            return 'G';
        case 't':
            return 'T';
        default:
            return 'N';
    }
}

// Appends the side record of one end to `out`; stored_length is the end's stored read length L,
// or 0 for an end of a long record (whose bases and qualities go to the long section).
void exact_record_encode(const ExactLines& lines, int32_t stored_length, std::vector<uint8_t>* out);
// Appends one end of a long record to its long section: the varint read length, the bases line
// as it is, then the quality line.
void exact_long_encode(const ExactLines& lines, std::vector<uint8_t>* out);
