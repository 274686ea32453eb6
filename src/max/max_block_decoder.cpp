// The decoding of one block of the strongest mode's container, of every method but those coded
// against a primer (versions 2 to 7), which legacy/max_primer.cpp decodes.
#include <lzma.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "max/max_blocks_internal.h"
#include "max/max_budget_internal.h"
#include "max/max_quality.h"

// After our headers: those of the library use the fixed-width types without declaring them.
#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/tokenise_name3.h>

namespace max_internal {

namespace {

bool zstd_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    size_t got = ZSTD_decompress(raw, raw_size, payload, size);
    return !ZSTD_isError(got) && got == raw_size;
}

bool xz_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    uint64_t memory_limit = UINT64_MAX;
    size_t in_position = 0;
    size_t out_position = 0;
    lzma_ret result = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, payload, &in_position,
                                                size, raw, &out_position, raw_size);
    return result == LZMA_OK && in_position == size && out_position == raw_size;
}

// Gives the run-length bytes of `values` (reads of `length`) into raw, which must take exactly
// raw_size bytes; false otherwise.
bool quality_runs_fill(const uint8_t* values, size_t values_size, int32_t length, uint8_t* raw,
                       size_t raw_size) {
    if (values_size % static_cast<size_t>(length) != 0) return false;
    const int64_t reads = static_cast<int64_t>(values_size / static_cast<size_t>(length));
    Bytes again;
    again.reserve(raw_size);
    for (int64_t r = 0; r < reads; ++r) {
        const uint8_t* read = values + r * length;
        for (int64_t i = 0; i < length; ++i)
            if (read[i] >= 128) return false;
        rle_encode_read(read, length, &again);
        if (again.size() > raw_size) return false;
    }
    if (again.size() != raw_size) return false;
    if (raw_size > 0) std::memcpy(raw, again.data(), raw_size);
    return true;
}

// The number of values a block of the quality model claims: its stream starts with it, 7 bits a
// byte from the highest, every byte but the last with its top bit set. -1 when it does not.
int64_t quality_claimed_values(const uint8_t* payload, size_t size) {
    uint64_t count = 0;
    for (size_t at = 0; at < size && at < 5; ++at) {
        count = count << 7 | (payload[at] & 127u);
        if (payload[at] < 128) return count <= UINT32_MAX ? static_cast<int64_t>(count) : -1;
    }
    return -1;
}

// True when `values` values make whole reads of `length` whose canonical run-length code can take
// raw_size bytes: no read's code is shorter than quality_runs_least_bytes. A block's decoder
// checks what its payload claims against this before it allocates anything for the values.
bool quality_claim_fits(uint64_t values, int32_t length, size_t raw_size) {
    const uint64_t reads = values / static_cast<uint64_t>(length);
    return values % static_cast<uint64_t>(length) == 0 &&
           reads <= raw_size / static_cast<uint64_t>(quality_runs_least_bytes(length));
}

bool quality_unpack(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                    size_t raw_size) {
    if (length <= 0) return false;
    // The library allocates all the values its stream claims before it decodes them.
    const int64_t claimed = quality_claimed_values(payload, size);
    if (claimed < 0 || !quality_claim_fits(static_cast<uint64_t>(claimed), length, raw_size))
        return false;
    size_t values_size = 0;
    errno = 0;
    char* values = fqz_decompress(reinterpret_cast<char*>(const_cast<uint8_t*>(payload)), size,
                                  &values_size, nullptr, 0);
    // The library's allocations that fail leave ENOMEM; damaged data does not.
    if (values == nullptr && errno == ENOMEM)
        fatal("out of memory: cannot decode a qualities block of the strongest mode\n");
    if (values == nullptr) return false;
    std::unique_ptr<char, decltype(&std::free)> guard(values, &std::free);
    return quality_runs_fill(reinterpret_cast<const uint8_t*>(values), values_size, length, raw,
                             raw_size);
}

bool quality_mixed_unpack(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                          size_t raw_size) {
    return max_quality_decompress_runs(payload, size, length, raw, raw_size);
}

// The tokeniser gives the names back NUL-separated.
bool names_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    if (size > UINT32_MAX) return false;
    uint32_t text_size = 0;
    errno = 0;
    uint8_t* text =
        tok3_decode_names(const_cast<uint8_t*>(payload), static_cast<uint32_t>(size), &text_size);
    if (text == nullptr && errno == ENOMEM)
        fatal("out of memory: cannot decode a names block of the strongest mode\n");
    if (text == nullptr) return false;
    std::unique_ptr<uint8_t, decltype(&std::free)> guard(text, &std::free);
    size_t out = 0;
    size_t start = 0;
    for (size_t i = 0; i < text_size; ++i) {
        if (text[i] != '\0') continue;
        size_t n = i - start;
        if (n > 255 || out + 1 + n > raw_size) return false;
        raw[out++] = static_cast<uint8_t>(n);
        std::memcpy(raw + out, text + start, n);
        out += n;
        start = i + 1;
    }
    return start == text_size && out == raw_size;
}

}  // namespace

bool reference_lengths(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                       std::vector<uint32_t>* lengths) {
    if (size < 4) return false;
    const uint64_t count = get_u32(raw);
    size_t at = 4;
    *bases = 0;
    for (uint64_t p = 0; p < count; ++p) {
        // A length takes at most five bytes.
        const size_t start = at;
        uint64_t length = 0;
        if (!varint_get(raw, size, &at, &length) || at - start > 5) return false;
        if (length == 0 || length > MAX_RAW_BLOCK) return false;
        *bases += length;
        if (lengths) lengths->push_back(static_cast<uint32_t>(length));
    }
    *header = at;
    return *bases <= uint64_t{4} * MAX_RAW_BLOCK;
}

bool reference_layout(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                      std::vector<uint32_t>* lengths) {
    if (!reference_lengths(raw, size, header, bases, lengths)) return false;
    const uint64_t reads = (*bases + REFERENCE_READ - 1) / REFERENCE_READ;
    return size - *header == reads * REFERENCE_READ_BYTES;
}

namespace {

bool reference_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    size_t header = 0;
    uint64_t bases = 0;
    // The lengths are the same in both.
    if (size > raw_size || !reference_lengths(payload, size, &header, &bases)) return false;
    std::memcpy(raw, payload, header);
    if (!reference_layout(raw, raw_size, &header, &bases)) return false;
    if (size == raw_size) {
        std::memcpy(raw + header, payload + header, size - header);
    } else {
        const int64_t reads = static_cast<int64_t>((raw_size - header) / REFERENCE_READ_BYTES);
        if (!max_bases_decompress(payload + header, size - header, reads, REFERENCE_READ,
                                  raw + header))
            return false;
    }
    // The padding after the last base is base 0.
    for (uint64_t k = bases; k < (raw_size - header) * 4; ++k)
        if (packed_base(raw + header, static_cast<int64_t>(k)) != 0) return false;
    return true;
}

}  // namespace

std::shared_ptr<const BasesPrimer> reference_of(
    const std::vector<std::shared_ptr<const Bytes>>& blocks) {
    std::vector<uint8_t> bases;
    std::vector<uint32_t> pieces;
    for (const std::shared_ptr<const Bytes>& block : blocks) {
        if (!block) return nullptr;
        size_t header = 0;
        uint64_t count = 0;
        std::vector<uint32_t> lengths;
        if (!reference_layout(block->data(), block->size(), &header, &count, &lengths))
            return nullptr;
        if (bases.size() + count > MAX_RAW_BLOCK) return nullptr;
        const uint8_t* packed = block->data() + header;
        uint64_t at = 0;
        for (const uint32_t length : lengths) {
            pieces.push_back(static_cast<uint32_t>(bases.size()));
            for (uint32_t k = 0; k < length; ++k, ++at)
                bases.push_back(
                    static_cast<uint8_t>(packed_base(packed, static_cast<int64_t>(at))));
        }
    }
    pieces.push_back(static_cast<uint32_t>(bases.size()));
    return max_reads_stored_reference(std::move(bases), std::move(pieces));
}

bool block_reads(uint32_t parameter, size_t raw_size, int64_t* reads) {
    const int64_t length = parameter;
    if (length <= 0 || length > INT32_MAX) return false;
    const int64_t bytes_per_read = packed_bases_size(length);
    if (raw_size % static_cast<size_t>(bytes_per_read) != 0) return false;
    *reads = static_cast<int64_t>(raw_size) / bytes_per_read;
    return true;
}

bool decode_block(uint8_t method, uint32_t parameter, const uint8_t* payload, size_t size,
                  uint8_t* raw, size_t raw_size, const ReferenceFuture& reference) {
    int64_t reads = 0;
    switch (method) {
        case METHOD_STORED:
            if (size != raw_size) return false;
            if (size > 0) std::memcpy(raw, payload, size);
            return true;
        case METHOD_ZSTD:
            return zstd_unpack(payload, size, raw, raw_size);
        case METHOD_XZ:
            return xz_unpack(payload, size, raw, raw_size);
        case METHOD_BASES:
            return block_reads(parameter, raw_size, &reads) &&
                   max_bases_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw);
        case METHOD_REFERENCE:
            return parameter == 0 && reference_unpack(payload, size, raw, raw_size);
        case METHOD_READS:
            return block_reads(parameter, raw_size, &reads) &&
                   max_reads_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw);
        case METHOD_READS_ON_REFERENCE: {
            if (!block_reads(parameter, raw_size, &reads) || !reference.valid()) return false;
            std::shared_ptr<const BasesPrimer> placed_in = reference.get();
            return placed_in &&
                   max_reads_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw,
                                        placed_in.get());
        }
        case METHOD_QUALITY:
            if (parameter == 0 || parameter > INT32_MAX) return false;
            return quality_unpack(payload, size, static_cast<int32_t>(parameter), raw, raw_size);
        case METHOD_QUALITY_MIXED:
            if (parameter == 0 || parameter > INT32_MAX) return false;
            return quality_mixed_unpack(payload, size, static_cast<int32_t>(parameter), raw,
                                        raw_size);
        case METHOD_NAMES:
            return names_unpack(payload, size, raw, raw_size);
        case METHOD_LONG_READS:
            return parameter == 0 && max_long_decompress(payload, size, raw, raw_size);
        default:
            return false;
    }
}

}  // namespace max_internal
