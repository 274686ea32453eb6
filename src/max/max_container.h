// The strongest mode's container (`-c max`): everything its writer and its readers must agree on,
// and nothing else (the values that only steer the writer live beside it, in max_writer.cpp and
// max_quality_choice.cpp). Every field is a little-endian unsigned integer. Layout, byte by byte:
// doc/max_format.md.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- File header (8 bytes): the magic, the version, the kind, two zero bytes.

constexpr uint8_t MAX_MAGIC[4] = {'D', 'V', 'M', 'X'};
// The version this build writes. It is what a reader needs to know to read the file: it changes
// only when a reader must change (a new method, field or layout), never for other choices among
// existing methods. Readers decode every version from 1 to this one; the versions at which each
// method appeared or went are those of max_method_since and max_method_until below.
constexpr uint8_t MAX_VERSION = 16;
constexpr size_t FILE_HEADER_SIZE = 8;
constexpr size_t FILE_VERSION_AT = 4;
constexpr size_t FILE_KIND_AT = 5;
// The kinds: the file kinds of the run (bases, qualities, names) and 'g' for any other bytes.
constexpr uint8_t MAX_KIND_OTHER = 'g';

// ---- Block header (28 bytes), then the payload.

constexpr size_t BLOCK_HEADER_SIZE = 28;
constexpr size_t BLOCK_METHOD_AT = 0;         // 1 byte, then 3 zero bytes
constexpr size_t BLOCK_PARAMETER_AT = 4;      // the read length L for methods of reads, else 0
constexpr size_t BLOCK_RAW_SIZE_AT = 8;       // file bytes of the block
constexpr size_t BLOCK_PAYLOAD_SIZE_AT = 12;  // never more than the raw size
constexpr size_t BLOCK_RAW_CRC_AT = 16;       // CRC-32 of the raw bytes
constexpr size_t BLOCK_PAYLOAD_CRC_AT = 20;   // CRC-32 of the payload
constexpr size_t BLOCK_HEADER_CRC_AT = 24;    // CRC-32 of the header bytes before it
// No block holds more file bytes than this, whatever its header claims.
constexpr uint32_t MAX_RAW_BLOCK = uint32_t{1} << 30;

// ---- Block methods: the first byte of a block header. Their numbers are in files.

enum : uint8_t {
    METHOD_END = 0,     // payload: 8-byte total of file bytes
    METHOD_STORED = 1,  // payload: the bytes themselves
    METHOD_ZSTD = 2,    // payload: one zstd frame
    METHOD_XZ = 3,      // payload: one xz stream
    // Parameter L; payload: the context-mixing code of the reads' bases, base by base.
    METHOD_BASES = 4,
    // Parameter L; payload: the quality model's code of the reads' values.
    METHOD_QUALITY = 5,
    // Payload: the tokenised names, one per name block.
    METHOD_NAMES = 6,
    // Parameter L; payload: like METHOD_BASES, with matches into the bases file's primer (its
    // first block after the header block).
    METHOD_BASES_ON_PRIMER = 7,
    // Payload: the 8-byte number of the same block in the first end's names file.
    METHOD_LINK = 8,
    // Parameter L; payload: the reads coded read by read against the reads before them.
    METHOD_READS = 9,
    // Parameter L; payload: like METHOD_READS, with the primer's bases as a further reference.
    METHOD_READS_ON_PRIMER = 10,
    // Parameter L; payload: the values coded by context mixing.
    METHOD_QUALITY_MIXED = 11,
    // Parameter L; payload: like METHOD_READS, with the primer's contigs as places for reads.
    METHOD_READS_ON_PRIMER_CONTIGS = 12,
    // Payload: pieces of the bases file's stored reference (the block's bytes are no file bytes).
    METHOD_REFERENCE = 13,
    // Parameter L; payload: the reads coded read by read, placed in the stored reference.
    METHOD_READS_ON_REFERENCE = 14,
    // No payload: a second end's bases file whose stored reference is that of the first end's
    // bases file beside it (both ends are reads of one genome).
    METHOD_MATE_REFERENCE = 15,
    // Payload: the long-read coder's code of a piece of an exact file's long section (whole
    // entries of a read length, bases and qualities).
    METHOD_LONG_READS = 16,
};
constexpr int METHOD_COUNT = 17;

// The first version whose files may hold a block of `method`; 0 for no method.
constexpr uint8_t max_method_since(uint8_t method) {
    constexpr uint8_t since[METHOD_COUNT] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 4, 5, 8, 8, 15, 16};
    return method < METHOD_COUNT ? since[method] : 0;
}
// The last version whose files may hold a block of `method`: the primer's methods went when the
// stored reference came.
constexpr uint8_t max_method_until(uint8_t method) {
    return method == METHOD_BASES_ON_PRIMER || method == METHOD_READS_ON_PRIMER ||
                   method == METHOD_READS_ON_PRIMER_CONTIGS
               ? 7
               : MAX_VERSION;
}
// Whether a file of `version` may hold a block of `method`.
constexpr bool max_method_in(uint8_t method, uint8_t version) {
    return max_method_since(method) != 0 && version >= max_method_since(method) &&
           version <= max_method_until(method);
}

// ---- The stored reference's blocks (METHOD_REFERENCE)

// A reference block's bytes: the piece count P (4 bytes), the P piece lengths (each at least 1,
// as numbers of 7 bits a byte, low bits first, the top bit set on every byte but a number's
// last), then the pieces' bases one after the other, packed as in the bases file and coded by
// the bases model as reads of REFERENCE_READ bases (the last one padded with base 0).
constexpr int32_t REFERENCE_READ = 64;
constexpr size_t REFERENCE_READ_BYTES = REFERENCE_READ / 4;
