// The coding of one block of the strongest mode's container: the best method its kind allows
// (bases read by read, qualities by the file's choice of quality coder, names by the tokeniser,
// the stored reference by the bases model), or the generic coders when they are smaller.
#include <lzma.h>
#include <zstd.h>

#include <cstdlib>
#include <string>

#include "max/max_blocks_internal.h"
#include "max/max_budget_internal.h"
#include "max/max_model.h"

// After our headers: those of the library use the fixed-width types without declaring them.
#include <htscodecs/tokenise_name3.h>

namespace max_internal {

namespace {

constexpr int ZSTD_LEVEL = 19;
// Level 6 keeps the encoder near 100 MiB (level 9 takes nearly 700 MiB) at a small cost.
constexpr uint32_t XZ_PRESET = 6;
// Blocks this small are stored: no coder gains back its own framing on them.
constexpr size_t SMALLEST_CODED = 32;
constexpr int NAMES_LEVEL = 9;

bool zstd_pack(const uint8_t* data, size_t size, Bytes* out) {
    out->resize(ZSTD_compressBound(size));
    size_t got = ZSTD_compress(out->data(), out->size(), data, size, ZSTD_LEVEL);
    if (ZSTD_isError(got)) return false;
    out->resize(got);
    return true;
}

bool xz_pack(const uint8_t* data, size_t size, Bytes* out) {
    out->resize(lzma_stream_buffer_bound(size));
    size_t position = 0;
    if (lzma_easy_buffer_encode(XZ_PRESET, LZMA_CHECK_NONE, nullptr, data, size, out->data(),
                                &position, out->size()) != LZMA_OK)
        return false;
    out->resize(position);
    return true;
}

}  // namespace

void keep_smaller(Coded* best, uint8_t method, uint32_t parameter, Bytes&& candidate) {
    if (candidate.size() < best->payload.size()) {
        best->method = method;
        best->parameter = parameter;
        best->payload = std::move(candidate);
    }
}

namespace {

// The best of storing, zstd and xz.
Coded code_generic(const uint8_t* data, size_t size) {
    Coded best;
    best.payload.assign(data, data + size);
    if (size < SMALLEST_CODED) return best;
    Bytes candidate;
    if (zstd_pack(data, size, &candidate))
        keep_smaller(&best, METHOD_ZSTD, 0, std::move(candidate));
    candidate = Bytes();
    if (xz_pack(data, size, &candidate)) keep_smaller(&best, METHOD_XZ, 0, std::move(candidate));
    return best;
}

// Name blocks (length byte + name) as newline-separated names for the tokeniser.
bool names_pack(const uint8_t* data, size_t size, Bytes* out) {
    std::string text;
    text.reserve(size);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (at + n > size) return false;
        for (size_t k = 0; k < n; ++k) {
            // The tokeniser splits on line ends and NULs; such names take the generic coder.
            if (data[at + k] == '\n' || data[at + k] == '\0' || data[at + k] == '\r') return false;
        }
        text.append(reinterpret_cast<const char*>(data + at), n);
        text.push_back('\n');
        at += n;
    }
    if (text.empty() || text.size() > INT32_MAX) return false;
    int packed_size = 0;
    int last_start = 0;
    uint8_t* packed = tok3_encode_names(&text[0], static_cast<int>(text.size()), NAMES_LEVEL, 1,
                                        &packed_size, &last_start);
    if (packed == nullptr) return false;
    out->assign(packed, packed + packed_size);
    std::free(packed);
    return true;
}

}  // namespace

Bytes reference_raw(const BasesPrimer& reference, size_t first, size_t last) {
    const std::vector<uint32_t>& pieces = reference.pieces;
    Bytes raw(4, 0);
    put_u32(raw.data(), static_cast<uint32_t>(last - first));
    for (size_t p = first; p < last; ++p) varint_put(&raw, pieces[p + 1] - pieces[p]);
    const size_t header = raw.size();
    const uint64_t bases = pieces[last] - pieces[first];
    const uint64_t reads = (bases + REFERENCE_READ - 1) / REFERENCE_READ;
    raw.resize(header + reads * REFERENCE_READ_BYTES, 0);
    uint8_t* packed = raw.data() + header;
    for (uint64_t k = 0; k < bases; ++k)
        packed[k >> 2] |= static_cast<uint8_t>((reference.reference[pieces[first] + k] & 3)
                                               << packed_base_shift(static_cast<int>(k & 3)));
    return raw;
}

Bytes reference_pack(const Bytes& raw) {
    size_t header = 0;
    uint64_t bases = 0;
    reference_layout(raw.data(), raw.size(), &header, &bases);
    const int64_t reads = static_cast<int64_t>((raw.size() - header) / REFERENCE_READ_BYTES);
    Bytes code;
    if (reads > 0 && max_bases_compress(raw.data() + header, reads, REFERENCE_READ, &code) &&
        code.size() < raw.size() - header) {
        Bytes payload(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header));
        payload.insert(payload.end(), code.begin(), code.end());
        return payload;
    }
    return raw;
}

Coded code_block(const Block& block) {
    const uint8_t* data = block.raw.data();
    const size_t size = block.raw.size();
    Coded best;
    best.payload.assign(data, data + size);
    Bytes candidate;
    switch (block.plan) {
        case METHOD_READS_ON_REFERENCE: {
            std::shared_ptr<const BasesPrimer> reference;
            if (block.reference.valid()) reference = block.reference.get();
            if (reference &&
                max_reads_compress(data, block.reads, block.length, &candidate, reference.get()))
                keep_smaller(&best, METHOD_READS_ON_REFERENCE, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            if (best.method == METHOD_READS_ON_REFERENCE) return best;
            break;
        }
        case METHOD_QUALITY: {
            uint8_t method = METHOD_QUALITY;
            std::vector<Coded::Piece> pieces;
            if (quality_pack(data, size, block.length, block.reads, block.chooser.get(),
                             block.quality_choice, block.block_size, block.slots,
                             coding_rank(block.plan, block.chooser != nullptr), &candidate, &method,
                             &pieces)) {
                if (!pieces.empty()) {
                    best.method = method;
                    best.parameter = static_cast<uint32_t>(block.length);
                    best.payload = Bytes();
                    best.pieces = std::move(pieces);
                    return best;
                }
                keep_smaller(&best, method, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            }
            if (best.method == method) return best;
            break;
        }
        case METHOD_NAMES:
            if (names_pack(data, size, &candidate)) {
                keep_smaller(&best, METHOD_NAMES, 0, std::move(candidate));
                // Unusual names can suit a general coder better; a fast one tells.
                Bytes check(ZSTD_compressBound(size));
                size_t got = ZSTD_compress(check.data(), check.size(), data, size, 3);
                if (best.method == METHOD_NAMES && !ZSTD_isError(got) && got > best.payload.size())
                    return best;
            }
            break;
        case METHOD_LONG_READS:
            if (max_long_compress(data, size, &candidate))
                keep_smaller(&best, METHOD_LONG_READS, 0, std::move(candidate));
            if (best.method == METHOD_LONG_READS) return best;
            break;
        default:
            break;
    }
    Coded generic = code_generic(data, size);
    if (generic.payload.size() < best.payload.size()) return generic;
    return best;
}

}  // namespace max_internal
