// The strongest compression mode: a block container around the bytes of one output file, with a
// coder per file kind (a context-mixing model for packed bases, a quality model for run-length
// qualities, a name tokeniser for name blocks) and a general-purpose coder for everything else.
// The bytes that come back are always exactly the bytes that went in. Layout: doc/max_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "max/max_container.h"
#include "stream/stream.h"

struct BasesPrimer;

// The five operations of the max backend: writing appends the mode's suffix to the path and picks
// the coder from the stream's file_kind (r, q, n, x for an exact file, whose long section takes
// the long-read coder; anything else is coded generically).
// Reading accepts any file of this container. Uses up to settings.threads worker threads;
// damaged or truncated data and files of a newer format version end the process with a message
// naming the file.
StreamBackend max_stream_backend();
// Installs that backend as the stream module's MODE_MAX.
void max_register_backend();

// Default bytes of file data per block, by kind. Blocks end at record boundaries where the data
// parses, so a block may be a record shorter.
// Bases blocks are small enough that a file gives every thread work: every block is coded against
// the reference stored at the file's start, so it keeps most of what a long block gains (blocks of
// 3 MiB cost about 1.3 % more bases bytes than blocks of 6 MiB on the 40x benchmark, and finish in
// half the time once the reference is made).
constexpr int64_t MAX_BLOCK_BASES = int64_t{3} << 20;
// The reference every bases block is placed in is made from the reads of this many half blocks
// at the start of the file (the sample): the longer it is, the more of the genome the reference
// holds, but every block waits for it, and a longer sample also holds more stretches that the
// joining leaves apart. Twelve MiB of 100 bp reads give the 40x benchmark its smallest bases.
constexpr int64_t MAX_SAMPLE_HALVES = 8;
constexpr int64_t MAX_BLOCK_QUALITIES = int64_t{24} << 20;
// The name tokeniser's time grows faster than its block: names blocks of 1 MiB take a third less
// processor time than blocks of 4 MiB, and a sixth of the memory, for 0.4 % more bytes.
constexpr int64_t MAX_BLOCK_NAMES = int64_t{1} << 20;
constexpr int64_t MAX_BLOCK_OTHER = int64_t{32} << 20;
// Blocks of an exact file's long section: reads overlap only within a block, so blocks are long
// (16x of a bacterial genome in nanopore or HiFi reads is about 17 MB), and larger files still
// give every two threads a block.
constexpr int64_t MAX_BLOCK_LONG_READS = int64_t{64} << 20;
// Bases models coded or decoded at once hold at most this many bytes of tables together (one
// model is always allowed, whatever its size).
constexpr size_t MAX_BASES_MEMORY = size_t{512} << 20;

// What a writer remembers of each block it wrote: its size and a 128-bit hash of its bytes.
struct MaxBlockPrint {
    uint64_t size;
    uint64_t low;
    uint64_t high;
    bool operator==(const MaxBlockPrint& other) const {
        return size == other.size && low == other.low && high == other.high;
    }
};

// Incremental compressor of one file. Bytes are pushed in any chunking; finished container
// bytes are handed to `sink` in order. Blocks are coded on up to `threads` threads, so memory is
// bounded by (threads + 1) blocks and their models. Errors of the sink are the sink's to report.
class MaxWriter {
  public:
    using Sink = void (*)(void* context, const uint8_t* data, size_t size);
    // kind: 'r', 'q', 'n', 'x' (an exact file: generic but for its long section) or 0 (generic).
    // record_length: the read length for qualities (0 when unknown: qualities are then coded
    // generically). block_size 0 picks the default of the kind.
    MaxWriter(char kind, int32_t record_length, int threads, int64_t block_size, Sink sink,
              void* context);
    ~MaxWriter();
    MaxWriter(const MaxWriter&) = delete;
    MaxWriter& operator=(const MaxWriter&) = delete;
    void write(const uint8_t* data, size_t size);
    // Codes what is left and writes the end block.
    void finish();
    // The second end's names file of a part usually repeats the first end's byte for byte: a block
    // whose print equals that of the first end's block of the same number is written as a link
    // to it (method 8). Call before the first write. The prints are waited for when the first
    // block after the header block is cut, so the first end's file may still be being coded.
    void link_to(std::shared_future<std::vector<MaxBlockPrint>> first_end);
    // Called by finish() with the prints of all blocks once every block is cut, before the
    // blocks still being coded are written. Set before finish().
    void on_all_cut(std::function<void(const std::vector<MaxBlockPrint>&)> done);
    // The prints of the blocks written so far.
    const std::vector<MaxBlockPrint>& prints() const;

    // Both ends of a pair are reads of one genome: the second end's bases file is placed in the
    // reference the first end's file stores (a block of method 15 stands for it). The first end's
    // writer calls `known` once with the future of the reference it stores (not valid when it
    // stores none that blocks could share: its reads are one block); the second end's writer,
    // given the same through reference_from before its first write, waits for it when its first
    // block is cut.
    using MateReference = std::shared_future<std::shared_ptr<const BasesPrimer>>;
    void on_reference(std::function<void(MateReference)> known);
    void reference_from(std::shared_future<MateReference> mate);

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
    // Copies up to n file bytes into data, at most to the end of a block once some are copied;
    // returns the count, 0 at the end of the file.
    int64_t read(uint8_t* data, int64_t n);
    // The bytes of the next block (the header block first) into out; false after the last.
    bool read_block(std::vector<uint8_t>* out);
    // Gives the bytes of block `index` of the file that link blocks (method 8) point to, in
    // increasing order of index; false when there is no such block or file.
    using LinkedBlocks = std::function<bool(uint64_t index, std::vector<uint8_t>* out)>;
    void set_linked(LinkedBlocks linked);
    // Gives the stored reference of the first end's bases file, for a second end's file whose
    // block of method 15 stands for it; null when it cannot be read.
    using LinkedReference = std::function<std::shared_ptr<const BasesPrimer>()>;
    void set_linked_reference(LinkedReference linked);
    // The stored reference of this bases file (empty when it stores none), read from its first
    // blocks; for the reader of the second end's file.
    std::shared_ptr<const BasesPrimer> stored_reference();
    // Offers the stored reference this bases file's blocks are placed in, once it knows which
    // blocks make it, to another reader of the same file (the second end's): returns the
    // reference to use, `own` or one already made from the same file.
    using StoredReference = std::shared_future<std::shared_ptr<const BasesPrimer>>;
    using SharedReference = std::function<StoredReference(StoredReference own)>;
    void set_shared_reference(SharedReference share);
    // Hands out the file's bytes from `offset` on: the blocks before it are read and checked
    // but not decoded. Call before the first read.
    void start_at(uint64_t offset);
    // Ends the file's bytes at the block that holds `offset` (or the one before): the caller
    // needs none after it, and the blocks after it are not decoded.
    void stop_at(uint64_t offset);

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
// With a primer (the bases of the file's first bases block), the model also follows matches into
// those bases and their reverse complement, so that blocks coded apart still see the genome.
struct BasesPrimer;
// Bytes of the model tables of a block of `bases` bases, with or without a primer.
size_t max_bases_model_bytes(uint64_t bases, bool primed);
std::shared_ptr<const BasesPrimer> max_bases_primer(const uint8_t* packed, int64_t reads,
                                                    int32_t length);
bool max_bases_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out, const BasesPrimer* primer = nullptr);
bool max_bases_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed, const BasesPrimer* primer = nullptr);

// The read-by-read bases coder of one block: each read is coded against a consensus of the reads
// before it (its strand, its shift, the bases where it differs), and only bases that reach past
// it are modelled one by one, with the primer's bases as a further reference. Same contract as
// max_bases_compress and max_bases_decompress.
size_t max_reads_model_bytes(uint64_t bases);
bool max_reads_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out, const BasesPrimer* primer = nullptr);
// `contigs`, when given, receives the block's contigs once it is decoded.
bool max_reads_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed, const BasesPrimer* primer = nullptr,
                          BasesPrimer* contigs = nullptr);
// The primer's contigs as a reference for the read-by-read coder (method 12 of versions 5 to 7,
// which no build writes any more; the tests code it): the contigs are found by running the
// encoder's choices over the primer's reads (they are those its own code makes, so that they
// equal what decoding the primer gives), and an index finds the places. The decoder makes the
// same reference with max_reads_stored_reference from the contigs its decoding of the primer
// gives.
std::shared_ptr<const BasesPrimer> max_reads_primer_reference(const uint8_t* packed, int64_t reads,
                                                              int32_t length);
// A reference stored in the bases file: the encoder makes it from a sample of the file's reads
// (the contigs its choices build over parts of them), and every read block is placed in it.
// The decoder rebuilds it from its stored pieces: `bases` one base (0..3) per position,
// `pieces` the first position of each piece, increasing, then the reference's size.
// The encoder's contigs of one part of the sample (bases only), and the reference made of the
// parts' contigs in order: overlapping pieces of either strand joined into longer stretches (an
// empty one when they hold more than `most_bases` bases).
std::shared_ptr<BasesPrimer> max_reads_sample_contigs(const uint8_t* packed, int64_t reads,
                                                      int32_t length);
std::shared_ptr<const BasesPrimer> max_reads_joined_reference(
    const std::vector<std::shared_ptr<BasesPrimer>>& parts, uint64_t most_bases = UINT64_MAX);
// The two steps of max_reads_joined_reference: the joined pieces (bases only), and the
// reference that encoders place reads in made of any pieces (empty when they hold more than
// `most_bases` bases).
std::shared_ptr<BasesPrimer> max_reads_joined_pieces(
    const std::vector<std::shared_ptr<BasesPrimer>>& parts);
std::shared_ptr<const BasesPrimer> max_reads_encoding_reference(std::shared_ptr<BasesPrimer> pieces,
                                                                uint64_t most_bases = UINT64_MAX);
std::shared_ptr<const BasesPrimer> max_reads_stored_reference(std::vector<uint8_t> bases,
                                                              std::vector<uint32_t> pieces);

// The long-read coder of one block of an exact file's long section (entries of a varint read
// length, the bases, the qualities): false when the bytes are no such entries or the code would
// not be smaller; decompress returns false when the payload does not decode to exactly
// `raw_size` bytes of them. Each call takes two threads. Bytes of the models of a block.
size_t max_long_model_bytes(size_t raw_size);
bool max_long_compress(const uint8_t* raw, size_t size, std::vector<uint8_t>* out);
bool max_long_decompress(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size);
