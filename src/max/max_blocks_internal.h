// What the strongest mode's writer and reader share: the container's fields and checksum, the
// block coders (one call codes a block with the best method for its kind, one decodes a block of
// any method) and the helpers of the quality and reference blocks that both sides read.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/format.h"
#include "max/max_codec.h"
#include "max/max_container.h"

namespace max_internal {

class CodingSlots;

using Bytes = std::vector<uint8_t>;

// The container's fields are unsigned little-endian integers.
inline void put_u32(uint8_t* p, uint32_t v) { put_le32(p, static_cast<int32_t>(v)); }
inline void put_u64(uint8_t* p, uint64_t v) { put_le64(p, static_cast<int64_t>(v)); }
inline uint32_t get_u32(const uint8_t* p) { return static_cast<uint32_t>(get_le32(p)); }
inline uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_le64(p)); }

inline uint32_t checksum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

// A coded block before it is written: method, parameter and payload.
struct Coded {
    uint8_t method = METHOD_STORED;
    uint32_t parameter = 0;
    Bytes payload;
    // A block written as several blocks of the method and parameter above, one per piece of its
    // bytes in order (payload is then unused).
    struct Piece {
        uint32_t raw_size = 0;
        uint32_t raw_crc = 0;
        Bytes payload;
    };
    std::vector<Piece> pieces;
};

// Keeps `candidate` when it is smaller than what `best` holds.
void keep_smaller(Coded* best, uint8_t method, uint32_t parameter, Bytes&& candidate);

// What a block coded against other bases sees of them, once they are ready: the stored
// reference (or, in files of versions 2 to 7, the primer's index or its contigs).
using ReferenceFuture = std::shared_future<std::shared_ptr<const BasesPrimer>>;

// The quality parameter set of a file: chosen once, on its first quality block, and taken by
// every later block, which waits for it (before it takes a processor: the choice needs them).
struct QualityChoice {
    std::promise<int> made;  // the choice, or -1 when the first block could not make one
    std::shared_future<int> choice = made.get_future().share();
};

// A block of file bytes with what the splitter learnt about it.
struct Block {
    Bytes raw;
    // METHOD_READS_ON_REFERENCE, METHOD_QUALITY, METHOD_NAMES or METHOD_STORED (a header block
    // or bytes that are no records of the kind), or METHOD_REFERENCE for the job that writes the
    // reference blocks.
    uint8_t plan = METHOD_STORED;
    int32_t length = 0;
    int64_t reads = 0;
    ReferenceFuture reference;  // METHOD_READS_ON_REFERENCE, METHOD_REFERENCE
    // METHOD_QUALITY: the file's choice of parameter set, made by its first quality block (which
    // holds `chooser`) on threads from `slots` (none: in the coding thread).
    std::shared_ptr<QualityChoice> chooser;
    std::shared_future<int> quality_choice;
    size_t block_size = 0;  // the writer's, of which the context-mixing model codes thirds
    CodingSlots* slots = nullptr;
    char kind = 0;  // the file's kind and the block's number in it, for DORVIK_BLOCK_TIMES
    uint64_t number = 0;
};

// A quality block holds at most this many values per byte of the writer's block size (48 Mi for
// 24 MiB blocks): its coders hold all its values at once, and the run-length code of reads of
// values alike takes two bytes per 127 of them.
constexpr uint64_t QUALITY_BLOCK_VALUES = 2;
// A block that the context-mixing model codes is written as blocks of whole reads that hold at
// most this part of the writer's block size (a read more), coded at once: the model learns a
// block's values within its first few MiB, so that blocks of 8 MiB cost 0.0 to 0.3 % more than
// blocks of 24 MiB on real reads, and a file's qualities, coded about four times slower than by the
// parameter sets, take a third of the time on processors that would otherwise wait for them.
constexpr size_t QUALITY_MIXED_PIECES = 3;

// ---- Quality blocks: run-length bytes <-> one value per base

// Appends the canonical run-length code of one read's values.
void rle_encode_read(const uint8_t* values, int64_t length, Bytes* out);
// Length in bytes of the run-length read starting at data[0] with `length` values; 0 when the
// bytes end first or do not form such a read.
size_t rle_read_size(const uint8_t* data, size_t size, int64_t length);

// ---- Reference blocks

// The piece lengths at the start of a reference block's bytes (`size` of them at hand): the
// bytes they take (*header) and their sum (*bases); `lengths`, when given, receives them.
bool reference_lengths(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                       std::vector<uint32_t>* lengths = nullptr);
// Whether the raw bytes are the lengths and exactly the packed bases they call for.
bool reference_layout(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                      std::vector<uint32_t>* lengths = nullptr);

// ---- Coding and decoding one block

// The block coded with the best method its plan allows, or stored, zstd or xz when they are
// smaller (max_block_coder.cpp).
Coded code_block(const Block& block);
// The reference block of pieces [first, last) of `reference`, and its payload.
Bytes reference_raw(const BasesPrimer& reference, size_t first, size_t last);
Bytes reference_pack(const Bytes& raw);

// Decodes one block's payload into raw (raw_size bytes) with the stored `reference` (for method
// 14); false on any mismatch, a method of the primer among them (legacy/max_primer.h decodes
// those). In max_block_decoder.cpp.
bool decode_block(uint8_t method, uint32_t parameter, const uint8_t* payload, size_t size,
                  uint8_t* raw, size_t raw_size, const ReferenceFuture& reference);
// The count of reads of a block of reads of length `parameter` and `raw_size` bytes; false when
// the length is none or the bytes are no whole reads.
bool block_reads(uint32_t parameter, size_t raw_size, int64_t* reads);
// The reference of the raw bytes of a file's reference blocks, in order; null when one of them
// did not decode.
std::shared_ptr<const BasesPrimer> reference_of(
    const std::vector<std::shared_ptr<const Bytes>>& blocks);

// ---- The quality coder's choice (max_quality_choice.cpp)

// Codes a block of run-length reads with the file's choice of quality coder: a parameter set of
// the quality model (*method METHOD_QUALITY) or the context-mixing model (METHOD_QUALITY_MIXED).
// The file's first quality block (`chooser`) makes the choice, and fulfils it whatever happens; a
// later block takes it from `chosen`, or chooses for itself when the first block could not. A
// block of more than a third of the writer's `block_size` that the context-mixing model codes
// comes back as *pieces instead of *out; `rank` is the block's rank among the jobs waiting for
// processors.
bool quality_pack(const uint8_t* data, size_t size, int32_t length, int64_t reads,
                  QualityChoice* chooser, const std::shared_future<int>& chosen, size_t block_size,
                  CodingSlots* slots, int rank, Bytes* out, uint8_t* method,
                  std::vector<Coded::Piece>* pieces);

}  // namespace max_internal
