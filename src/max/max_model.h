// Pieces shared by the bases coders of the strongest mode: integer logistic helpers, the binary
// arithmetic coder, adaptive bit counters, context hashes, model tables and the primer's index.
// Encoders and decoders on every machine must repeat each step exactly, so all of it is integer
// arithmetic.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/format.h"

// What blocks coded against the file's primer block see of it. The context-model coders and the
// first read-by-read coder take its bases as one base per byte (its reads, then the reverse
// complement of all of them), with the latest text position after every hashed run of 16 bases.
// The read-by-read coder of reference-placed reads takes the primer's contigs instead: their
// consensus bases one after the other, each contig a piece of its own.
struct BasesPrimer {
    std::vector<uint8_t> text;
    int bits = 12;
    std::vector<uint32_t> table;  // text index of the next base + 1; 0 empty

    // Per reference position: the consensus base (low two bits) and how sure the contig was of
    // it (bits 2 and 3: 3 when another base was seen there, else 2, 1, 0 for 4 or more, 2 or 3,
    // and 1 votes).
    std::vector<uint8_t> reference;
    // The first position of each piece, increasing, then the reference's size.
    std::vector<uint32_t> pieces;
    // Only for encoding: the latest position + 1 at which each hashed run of 16 bases starts
    // inside its piece; 0 empty.
    int reference_bits = 12;
    std::vector<uint32_t> reference_index;
};

namespace max_model {

// Whether the padding bits of every read's last byte (those past its last base) are zero: the
// decoders of the bases coders write zeros there, so a block of reads whose padding is not zero
// cannot be coded by them.
inline bool padding_is_zero(const uint8_t* packed, int64_t reads, int32_t length) {
    const int tail = length & 3;
    if (tail == 0) return true;
    const int64_t bytes_per_read = packed_bases_size(length);
    const uint8_t pad_mask = static_cast<uint8_t>(0xff >> (2 * tail));
    for (int64_t r = 0; r < reads; ++r)
        if (packed[r * bytes_per_read + bytes_per_read - 1] & pad_mask) return false;
    return true;
}

// ---- Logistic helpers on 12-bit probabilities; stretch(p) = ln(p / (1 - p)) scaled by 256.

inline int squash(int d) {
    static const int knots[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                  310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                  3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
    if (d > 2047) return 4095;
    if (d < -2047) return 1;
    int w = d & 127;
    int i = (d >> 7) + 16;
    return (knots[i] * (128 - w) + knots[i + 1] * w + 64) >> 7;
}

struct StretchTable {
    int16_t value[4096];
    StretchTable() {
        int pi = 0;
        for (int x = -2047; x <= 2047; ++x) {
            int v = squash(x);
            for (int i = pi; i <= v; ++i) value[i] = static_cast<int16_t>(x);
            pi = v + 1;
        }
        for (int i = pi; i < 4096; ++i) value[i] = 2047;
    }
};

inline const StretchTable& stretch_table() {
    static const StretchTable table;
    return table;
}

// ---- Binary arithmetic coder (carry-less, 32-bit range), probabilities of a 1 in BITS bits.

template <int BITS>
class BinaryEncoder {
  public:
    explicit BinaryEncoder(std::vector<uint8_t>* out) : out_(out) {}
    void encode(int bit, int p1) {
        uint32_t mid =
            low_ + static_cast<uint32_t>((static_cast<uint64_t>(high_ - low_) * p1) >> BITS);
        if (bit)
            high_ = mid;
        else
            low_ = mid + 1;
        while (((low_ ^ high_) & 0xff000000u) == 0) {
            out_->push_back(static_cast<uint8_t>(high_ >> 24));
            low_ <<= 8;
            high_ = (high_ << 8) | 255;
        }
    }
    void finish() {
        for (int i = 0; i < 4; ++i) {
            out_->push_back(static_cast<uint8_t>(low_ >> 24));
            low_ <<= 8;
        }
    }

  private:
    std::vector<uint8_t>* out_;
    uint32_t low_ = 0;
    uint32_t high_ = 0xffffffffu;
};

// Reads past the end of the payload as zero bytes; the caller checks that the payload was
// consumed exactly.
template <int BITS>
class BinaryDecoder {
  public:
    BinaryDecoder(const uint8_t* in, size_t size) : in_(in), size_(size) {
        for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next_byte();
    }
    int decode(int p1) {
        uint32_t mid =
            low_ + static_cast<uint32_t>((static_cast<uint64_t>(high_ - low_) * p1) >> BITS);
        int bit = x_ <= mid;
        if (bit)
            high_ = mid;
        else
            low_ = mid + 1;
        while (((low_ ^ high_) & 0xff000000u) == 0) {
            low_ <<= 8;
            high_ = (high_ << 8) | 255;
            x_ = (x_ << 8) | next_byte();
        }
        return bit;
    }
    size_t consumed() const { return position_; }

  private:
    uint32_t next_byte() { return position_ < size_ ? in_[position_++] : (++position_, 0u); }
    const uint8_t* in_;
    size_t size_;
    size_t position_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = 0xffffffffu;
    uint32_t x_ = 0;
};

// The context-model bases coders take probabilities of 12 bits.
using ArithmeticEncoder = BinaryEncoder<12>;
using ArithmeticDecoder = BinaryDecoder<12>;

// The read-by-read bases coder and the quality coder take probabilities of 16 bits. Both sides
// take the same call, code(bit, p1), so that one template walks a record for the encoder and the
// decoder.
class Encoder16 : public BinaryEncoder<16> {
  public:
    using BinaryEncoder<16>::BinaryEncoder;
    int code(int bit, int p1) {
        encode(bit, p1);
        return bit;
    }
};

class Decoder16 : public BinaryDecoder<16> {
  public:
    using BinaryDecoder<16>::BinaryDecoder;
    int code(int /*bit*/, int p1) { return decode(p1); }
};

// ---- Adaptive bit counters: 16 bits, the probability of a 1 in the top 12 bits and a hit
// count in the low 4. The rate starts at 1/1.5 and slows to 1/(limit + 1.5): young contexts
// learn at once, old ones average.

struct RateTable {
    int32_t reciprocal[16];
    RateTable() {
        for (int n = 0; n < 16; ++n) reciprocal[n] = 65536 * 2 / (2 * n + 3);
    }
};

inline const RateTable& rate_table() {
    static const RateTable table;
    return table;
}

constexpr uint16_t COUNTER_START = 2048 << 4;  // p = 1/2, no hits

inline int counter_p12(uint16_t state) { return state >> 4; }

inline void counter_update(uint16_t* state, int bit, int limit, const int32_t* reciprocal) {
    int s = *state;
    int n = s & 15;
    int p = s >> 4;
    int target = bit ? 4095 : 0;
    p += ((target - p) * reciprocal[n]) >> 16;
    if (n < limit) ++n;
    *state = static_cast<uint16_t>((p << 4) | n);
}

// Counters of shared statistics keep more precision: 22-bit probability, 10-bit count.
constexpr uint32_t WIDE_START = 1u << 31;

inline int wide_p12(uint32_t state) { return static_cast<int>(state >> 20); }

// The step of a wide counter divides by 2n + 3: by multiplying with ceil(2^36 / (2n + 3)) and
// shifting instead, which gives the same quotient for every dividend below 2^24 in magnitude
// (the step's is below 2^23) and saves a division on every coded bit.
struct WideRateTable {
    uint64_t magic[1024];
    WideRateTable() {
        for (uint64_t n = 0; n < 1024; ++n)
            magic[n] = ((uint64_t{1} << 36) + 2 * n + 2) / (2 * n + 3);
    }
};

inline const WideRateTable& wide_rate_table() {
    static const WideRateTable table;
    return table;
}

inline void wide_counter_update(uint32_t* state, int bit, int limit) {
    uint32_t s = *state;
    int n = static_cast<int>(s & 1023);
    int p = static_cast<int>(s >> 10);
    int target = bit ? (1 << 22) - 1 : 0;
    // (target - p) * 2 / (2n + 3), rounded towards zero.
    const int64_t x = static_cast<int64_t>(target - p) * 2;
    const uint64_t magic = wide_rate_table().magic[n];
    const int64_t step = x >= 0 ? static_cast<int64_t>((static_cast<uint64_t>(x) * magic) >> 36)
                                : -static_cast<int64_t>((static_cast<uint64_t>(-x) * magic) >> 36);
    p += static_cast<int>(step);
    if (n < limit) ++n;
    *state = (static_cast<uint32_t>(p) << 10) | static_cast<uint32_t>(n);
}

constexpr uint64_t order_mask(int order) {
    return order >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * order)) - 1;
}

inline uint64_t hash_of(uint64_t context, int order) {
    return ((context & order_mask(order)) + static_cast<uint64_t>(order)) * 0x9E3779B97F4A7C15ull;
}

// Model tables are large and read at random: they are placed on huge pages where the system
// offers them, which saves a page-table walk on nearly every access.
template <typename T>
struct Table {
    T* data = nullptr;
    Table(size_t entries, T start) {
        constexpr size_t HUGE_PAGE = size_t{2} << 20;
        const size_t bytes = entries * sizeof(T);
        // Small tables (small blocks) stay on ordinary pages.
        const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
        const size_t rounded = (bytes + align - 1) / align * align;
        data = static_cast<T*>(std::aligned_alloc(align, rounded));
        if (data == nullptr) return;
        if (align == HUGE_PAGE) madvise(data, rounded, MADV_HUGEPAGE);
        std::fill_n(data, entries, start);
    }
    ~Table() { std::free(data); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
};

// Bits of a table index for about `entries` entries, between 12 and `most`.
inline int table_bits(uint64_t entries, int most) {
    int bits = 12;
    while (bits < most && (uint64_t{1} << bits) < entries) ++bits;
    return bits;
}

}  // namespace max_model
