// The strongest compression mode: a block container around the bytes of one output file, with a
// coder per file kind (a context-mixing model for packed bases, a quality model for run-length
// qualities, a name tokeniser for name blocks) and a general-purpose coder for everything else.
// The bytes that come back are always exactly the bytes that went in. Layout: doc/max_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/stream.h"

// The five operations of the max backend: writing appends ".max" to the path and picks the coder
// from the kind letter after ".dorvik" in it (r, q, n; anything else is coded generically).
// Reading accepts any file of this container. Uses up to settings.threads worker threads;
// damaged or truncated data and files of a newer format version end the process with a message
// naming the file.
StreamBackend max_stream_backend();
// Installs that backend as the stream module's MODE_MAX.
void max_register_backend();

// The container's first bytes: 'D' 'V' 'M' 'X', then the version byte.
constexpr uint8_t MAX_MAGIC[4] = {'D', 'V', 'M', 'X'};
constexpr uint8_t MAX_VERSION = 1;

// Default bytes of file data per block, by kind. Blocks end at record boundaries where the data
// parses, so a block may be a record shorter.
// Bases and qualities models gain from seeing as much of the file as they can, so their blocks
// are large; names blocks are small so that several are tokenised in parallel.
constexpr int64_t MAX_BLOCK_BASES = int64_t{32} << 20;
constexpr int64_t MAX_BLOCK_QUALITIES = int64_t{64} << 20;
constexpr int64_t MAX_BLOCK_NAMES = int64_t{4} << 20;
constexpr int64_t MAX_BLOCK_OTHER = int64_t{32} << 20;
// Bases blocks coded at once: each holds a model of up to about 230 MiB.
constexpr int MAX_BASES_JOBS = 2;

// Incremental compressor of one file. Bytes are pushed in any chunking; finished container
// bytes are handed to `sink` in order. Blocks are coded on up to `threads` threads, so memory is
// bounded by (threads + 1) blocks and their models. Errors of the sink are the sink's to report.
class MaxWriter {
  public:
    using Sink = void (*)(void* context, const uint8_t* data, size_t size);
    // kind: 'r', 'q', 'n' or 0 (generic). record_length: the read length for qualities (0 when
    // unknown: qualities are then coded generically). block_size 0 picks the default of the kind.
    MaxWriter(char kind, int32_t record_length, int threads, int64_t block_size, Sink sink,
              void* context);
    ~MaxWriter();
    MaxWriter(const MaxWriter&) = delete;
    MaxWriter& operator=(const MaxWriter&) = delete;
    void write(const uint8_t* data, size_t size);
    // Codes what is left and writes the end block.
    void finish();

    struct State;

  private:
    State* state_;
};

// Incremental decompressor of one container. `source` reads up to n container bytes and returns
// the count (0 at the end). Every damage is fatal with "<name>: damaged data".
class MaxReader {
  public:
    using Source = int64_t (*)(void* context, uint8_t* data, int64_t n);
    MaxReader(const char* name, int threads, Source source, void* context);
    ~MaxReader();
    MaxReader(const MaxReader&) = delete;
    MaxReader& operator=(const MaxReader&) = delete;
    // Copies up to n file bytes into data; returns the count, 0 at the end of the file.
    int64_t read(uint8_t* data, int64_t n);

    struct State;

  private:
    State* state_;
};

// Whole-buffer helpers over MaxWriter and MaxReader (tests, benchmarks).
std::vector<uint8_t> max_compress(const uint8_t* data, size_t size, char kind,
                                  int32_t record_length, int threads, int64_t block_size = 0);
std::vector<uint8_t> max_decompress(const uint8_t* data, size_t size, const char* name,
                                    int threads);

// The bases coder of one block: `reads` reads of `length` bases, packed as in the bases file.
// Compress returns false when the block cannot be coded this way (padding bits that are not
// zero, too many bases); decompress returns false when the payload does not decode exactly.
bool max_bases_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out);
bool max_bases_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed);
