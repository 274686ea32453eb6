// The layout of the strongest mode's container: its header sizes and the block methods, each
// named by the number that the first byte of a block header holds. Layout: doc/max_format.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Block methods (the first byte of every block header).
enum : uint8_t {
    METHOD_END = 0,              // payload: 8-byte total of file bytes
    METHOD_STORED = 1,           // payload: the bytes themselves
    METHOD_ZSTD = 2,             // payload: one zstd frame
    METHOD_XZ = 3,               // payload: one xz stream
    METHOD_BASES = 4,            // parameter L; payload: context-mixing code of the reads' bases
    METHOD_QUALITY = 5,          // parameter L; payload: quality model code of the reads' values
    METHOD_NAMES = 6,            // payload: tokenised names, one per name block
    METHOD_PRIMED = 7,           // parameter L; payload: bases coded against the primer block
    METHOD_LINK = 8,             // payload: 8-byte number of the same block of the first end's file
    METHOD_ALIGNED = 9,          // parameter L; payload: reads coded against the reads before them
    METHOD_ALIGNED_PRIMED = 10,  // parameter L; the same with the primer block as a reference
    METHOD_QUALITY_MIXED = 11,   // parameter L; payload: the values coded by context mixing
    METHOD_ALIGNED_PLACED = 12,  // parameter L; the same with the primer's contigs as places
    METHOD_REFERENCE = 13,       // payload: pieces of the file's stored reference (no file bytes)
    METHOD_REFERENCED = 14,      // parameter L; reads coded read by read, placed in that reference
};

constexpr size_t FILE_HEADER_SIZE = 8;
constexpr size_t BLOCK_HEADER_SIZE = 28;
// No block holds more file bytes than this, whatever its header claims.
constexpr uint32_t MAX_RAW_BLOCK = uint32_t{1} << 30;
