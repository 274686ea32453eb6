// Context-mixing coder for packed bases: each base is two binary decisions, each predicted by
// an order-11 direct context, two hashed high-order contexts and a match model, mixed in the
// logistic domain and coded with a binary arithmetic coder. Every arithmetic step is integer
// only, so the encoder and decoder agree on every machine.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stream/max_codec.h"

namespace {

// ---- Logistic helpers on 12-bit probabilities; stretch(p) = ln(p / (1 - p)) scaled by 256.

int squash(int d) {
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

const StretchTable& stretch_table() {
    static const StretchTable table;
    return table;
}

// ---- Binary arithmetic coder (carry-less, 32-bit range), probabilities of a 1 in 12 bits.

class ArithmeticEncoder {
  public:
    explicit ArithmeticEncoder(std::vector<uint8_t>* out) : out_(out) {}
    void encode(int bit, int p1) {
        uint32_t mid =
            low_ + static_cast<uint32_t>((static_cast<uint64_t>(high_ - low_) * p1) >> 12);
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
class ArithmeticDecoder {
  public:
    ArithmeticDecoder(const uint8_t* in, size_t size) : in_(in), size_(size) {
        for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next_byte();
    }
    int decode(int p1) {
        uint32_t mid =
            low_ + static_cast<uint32_t>((static_cast<uint64_t>(high_ - low_) * p1) >> 12);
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

// ---- Adaptive bit counters: 16 bits, the probability of a 1 in the top 12 bits and a hit
// count in the low 4. The rate starts at 1/1.5 and slows to 1/(limit + 1.5): young contexts
// learn at once, old ones average.

struct RateTable {
    int32_t reciprocal[16];
    RateTable() {
        for (int n = 0; n < 16; ++n) reciprocal[n] = 65536 * 2 / (2 * n + 3);
    }
};

const RateTable& rate_table() {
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

// Match-model counters keep more precision: 22-bit probability, 10-bit count.
inline void wide_counter_update(uint32_t* state, int bit, int limit) {
    uint32_t s = *state;
    int n = static_cast<int>(s & 1023);
    int p = static_cast<int>(s >> 10);
    int target = bit ? (1 << 22) - 1 : 0;
    p += static_cast<int>((static_cast<int64_t>(target - p) * 2) / (2 * n + 3));
    if (n < limit) ++n;
    *state = (static_cast<uint32_t>(p) << 10) | static_cast<uint32_t>(n);
}

// ---- The model. Contexts are looked up once per pair of bases: a slot of 16 counters holds
// the 3 decision nodes of the first base and the 3 nodes of the second base for each of the
// four values of the first, so that one cache line serves two bases.

constexpr int DIRECT_ORDER_MAX = 10;  // bases before the pair: at most 4^10 direct slots
constexpr int HASH_ORDER_1 = 12;
constexpr int HASH_ORDER_2 = 20;
constexpr int HASH_BITS_MAX = 21;
constexpr int MATCH_ORDER = 24;
constexpr int MATCH_MIN = 24;
constexpr int MATCH_HASH_BITS_MAX = 22;
constexpr int MATCH_LENGTH_CAP = 63;
constexpr int MATCH_MISS_LIMIT = 8;
constexpr int MODELS = 3;
constexpr int INPUTS = 6;
constexpr int MIXER_SETS = 3 * 4 * 2;
constexpr int SLOT = 16;
#ifndef MIXER_RATE_SET
constexpr int MIXER_RATE = 4;
#endif

constexpr uint64_t order_mask(int order) {
    return order >= 32 ? ~uint64_t{0} : (uint64_t{1} << (2 * order)) - 1;
}

inline uint32_t hash_context(uint64_t context, int order, int bits) {
    uint64_t h =
        ((context & order_mask(order)) + static_cast<uint64_t>(order)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> (64 - bits));
}

// The bases of the block, read from the packed bytes (the input when encoding, the output being
// written when decoding), by read and position.
struct BaseView {
    const uint8_t* packed;
    int64_t length;
    int64_t bytes_per_read;
    int at(int64_t read, int64_t i) const {
        uint8_t byte = packed[read * bytes_per_read + (i >> 2)];
        return (byte >> (6 - 2 * (i & 3))) & 3;
    }
};

// Model tables are large and read at random: they are placed on huge pages where the system
// offers them, which saves a page-table walk on nearly every access.
void* allocate_table(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* table = std::aligned_alloc(HUGE_PAGE, rounded);
    if (table) madvise(table, rounded, MADV_HUGEPAGE);
    return table;
}

struct AlignedCounters {
    uint16_t* data = nullptr;
    explicit AlignedCounters(size_t slots) {
        data = static_cast<uint16_t*>(allocate_table(slots * SLOT * sizeof(uint16_t)));
        if (data) std::fill_n(data, slots * SLOT, COUNTER_START);
    }
    ~AlignedCounters() { std::free(data); }
};

struct MatchTable {
    uint32_t* data = nullptr;
    explicit MatchTable(size_t entries) {
        data = static_cast<uint32_t*>(allocate_table(entries * sizeof(uint32_t)));
        if (data) std::fill_n(data, entries, 0u);
    }
    ~MatchTable() { std::free(data); }
};

class BaseModel {
  public:
    // Table sizes follow the number of bases of the block (known to both sides), so that small
    // blocks neither pay for nor fill large tables.
    BaseModel(const BaseView& view, uint64_t bases)
        : view_(view),
          hash_bits_(table_bits(bases / 2, HASH_BITS_MAX)),
          match_hash_bits_(table_bits(bases, MATCH_HASH_BITS_MAX)),
          direct_order_(std::min(DIRECT_ORDER_MAX, hash_bits_ / 2)),
          direct_(size_t{1} << (2 * direct_order_)),
          hashed_1_(size_t{1} << hash_bits_),
          hashed_2_(size_t{1} << hash_bits_),
          match_table_(size_t{1} << match_hash_bits_),
          stretch_(stretch_table().value),
          reciprocal_(rate_table().reciprocal) {
        for (auto& c : match_counter_) c = 1u << 31;
        for (int s = 0; s < MIXER_SETS; ++s)
            for (int i = 0; i < INPUTS; ++i) weights_[s][i] = i < MODELS + 1 ? (1 << 14) : 0;
    }
    bool ready() const {
        return direct_.data && hashed_1_.data && hashed_2_.data && match_table_.data;
    }

    // Prepares the contexts of the base at position i of read r (g = its index in the block).
    void begin_base(int64_t r, int64_t i) {
        if ((seen_ & 1) == 0) {
            slot_[0] = direct_.data + (history_ & order_mask(direct_order_)) * SLOT;
            slot_[1] = hashed_slot(hashed_1_.data, HASH_ORDER_1);
            slot_[2] = hashed_slot(hashed_2_.data, HASH_ORDER_2);
            node_offset_ = 0;
        } else {
            node_offset_ = 3 + 3 * static_cast<int>(history_ & 3);
        }
        predicted_ = match_active_ ? view_.at(match_read_, match_position_) : -1;
        int length_bucket = !match_active_       ? 0
                            : match_length_ < 16 ? 1
                            : match_length_ < 32 ? 2
                                                 : 3;
        set_base_ = (length_bucket * 2 + (i < 12 ? 1 : 0)) * 3;
        (void)r;
        decision_ = 0;
        first_bit_ = 0;
    }

    // Probability (12 bits) that the next decision is a 1.
    int predict() {
        const int16_t* st = stretch_;
        int node = decision_ == 0 ? 0 : 1 + first_bit_;
        node_ = node_offset_ + node;
        for (int m = 0; m < MODELS; ++m) inputs_[m] = st[counter_p12(slot_[m][node_])];
        expected_ = -1;
        if (predicted_ >= 0 && (decision_ == 0 || (predicted_ >> 1) == first_bit_)) {
            expected_ = decision_ == 0 ? predicted_ >> 1 : predicted_ & 1;
            int bucket = match_length_ > MATCH_LENGTH_CAP ? MATCH_LENGTH_CAP : match_length_;
            int misses = match_misses_ > 3 ? 3 : match_misses_;
            match_index_ = ((bucket * 4) + misses) * 2 + decision_;
            int strength = st[match_counter_[match_index_] >> 20];
            inputs_[3] = expected_ ? strength : -strength;
            inputs_[4] = expected_ ? 256 : -256;
        } else {
            inputs_[3] = 0;
            inputs_[4] = 0;
        }
        inputs_[5] = 256;
        set_ = set_base_ + node;
        const int32_t* w = weights_[set_];
        int64_t dot = 0;
        for (int k = 0; k < INPUTS; ++k) dot += static_cast<int64_t>(inputs_[k]) * w[k];
        p_ = squash(static_cast<int>(dot >> 16));
        return p_;
    }

    void update(int bit) {
        int err = ((bit << 12) - p_) * MIXER_RATE;
        int32_t* w = weights_[set_];
        for (int k = 0; k < INPUTS; ++k) w[k] += (inputs_[k] * err) >> 14;
        counter_update(&slot_[0][node_], bit, 15, reciprocal_);
        counter_update(&slot_[1][node_], bit, 15, reciprocal_);
        counter_update(&slot_[2][node_], bit, 6, reciprocal_);
        if (expected_ >= 0)
            wide_counter_update(&match_counter_[match_index_], bit == expected_, 1000);
        if (decision_ == 0) first_bit_ = bit;
        ++decision_;
    }

    // After both decisions of `base`, the base at position i of read r.
    void end_base(int base, int64_t r, int64_t i) {
        // A mismatch (a read error or a variant) keeps the alignment: the match goes on after
        // it and is dropped only after repeated misses.
        if (match_active_) {
            if (predicted_ == base) {
                ++match_length_;
                if ((match_length_ & 15) == 0 && match_misses_ > 0) --match_misses_;
            } else {
                match_length_ = 0;
                if (++match_misses_ > MATCH_MISS_LIMIT) match_active_ = false;
            }
            if (++match_position_ == view_.length) {
                match_position_ = 0;
                ++match_read_;
            }
        }
        history_ = (history_ << 2) | static_cast<uint64_t>(base);
        ++seen_;
        // The table entry of the previous base's context was prefetched one base ago; using it
        // now hides the memory latency. Its candidate stands for this base: when it agrees, the
        // match predicts from the base after it.
        const uint64_t index = static_cast<uint64_t>(r * view_.length + i);
        if (seen_ > MATCH_ORDER) {
            uint32_t* entry = match_table_.data + pending_hash_;
            if (match_length_<MATCH_MIN&& * entry> 0) find_match(*entry - 1);
            *entry = static_cast<uint32_t>(index) + 1;
        }
        if (seen_ >= MATCH_ORDER) {
            pending_hash_ = hash_context(history_, MATCH_ORDER, match_hash_bits_);
            __builtin_prefetch(match_table_.data + pending_hash_);
        }
    }

  private:
    // The slot of the context of `order` bases; its last counter holds a check value of the
    // context, and a slot found holding another context is started afresh.
    uint16_t* hashed_slot(uint16_t* table, int order) {
        uint64_t h =
            ((history_ & order_mask(order)) + static_cast<uint64_t>(order)) * 0x9E3779B97F4A7C15ull;
        uint16_t* slot = table + (h >> (64 - hash_bits_)) * SLOT;
        uint16_t check = static_cast<uint16_t>(h >> 8);
        if (slot[SLOT - 1] != check) {
            std::fill_n(slot, SLOT - 1, COUNTER_START);
            slot[SLOT - 1] = check;
        }
        return slot;
    }

    // Starts a match at the base with block index `next` when the bases before it agree with the
    // most recent ones for at least MATCH_MIN bases.
    void find_match(uint64_t candidate) {
        int64_t read = static_cast<int64_t>(candidate / static_cast<uint64_t>(view_.length));
        int64_t position = static_cast<int64_t>(candidate % static_cast<uint64_t>(view_.length));
        // The match continues at the base after the candidate.
        int64_t next_read = read;
        int64_t next_position = position + 1;
        if (next_position == view_.length) {
            next_position = 0;
            ++next_read;
        }
        int64_t back_read = read;
        int64_t back_position = position + 1;
        int length = 0;
        while (length < MATCH_ORDER) {
            if (back_position == 0) {
                if (back_read == 0) break;
                --back_read;
                back_position = view_.length;
            }
            --back_position;
            if (view_.at(back_read, back_position) !=
                static_cast<int>((history_ >> (2 * length)) & 3))
                break;
            ++length;
        }
        if (length >= MATCH_MIN) {
            match_active_ = true;
            match_misses_ = 0;
            match_length_ = length;
            match_read_ = next_read;
            match_position_ = next_position;
        }
    }

    // Bits of a table index for about `entries` entries, between 12 and `most`.
    static int table_bits(uint64_t entries, int most) {
        int bits = 12;
        while (bits < most && (uint64_t{1} << bits) < entries) ++bits;
        return bits;
    }

    BaseView view_;
    int hash_bits_;
    int match_hash_bits_;
    int direct_order_;
    AlignedCounters direct_;
    AlignedCounters hashed_1_;
    AlignedCounters hashed_2_;
    MatchTable match_table_;
    const int16_t* stretch_;
    const int32_t* reciprocal_;
    uint32_t match_counter_[(MATCH_LENGTH_CAP + 1) * 4 * 2];
    int32_t weights_[MIXER_SETS][INPUTS];
    uint16_t* slot_[MODELS] = {};
    int inputs_[INPUTS] = {};
    uint64_t history_ = 0;
    uint64_t seen_ = 0;
    int64_t match_read_ = 0;
    int64_t match_position_ = 0;
    int match_length_ = 0;
    int match_misses_ = 0;
    bool match_active_ = false;
    uint32_t pending_hash_ = 0;
    int predicted_ = -1;
    int expected_ = -1;
    int match_index_ = 0;
    int decision_ = 0;
    int node_offset_ = 0;
    int node_ = 0;
    int first_bit_ = 0;
    int set_base_ = 0;
    int set_ = 0;
    int p_ = 2048;
};

}  // namespace

bool max_bases_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out) {
    if (length <= 0 || reads < 0) return false;
    const int64_t bytes_per_read = (static_cast<int64_t>(length) + 3) / 4;
    // The model addresses bases by a 32-bit global index.
    if (reads * static_cast<int64_t>(length) >= (int64_t{1} << 32) - 1) return false;
    // Padding bits of each read's last byte must be zero: the decoder writes zeros there.
    const int tail = length & 3;
    if (tail != 0) {
        const uint8_t pad_mask = static_cast<uint8_t>(0xff >> (2 * tail));
        for (int64_t r = 0; r < reads; ++r)
            if (packed[r * bytes_per_read + bytes_per_read - 1] & pad_mask) return false;
    }
    out->clear();
    out->reserve(static_cast<size_t>(reads * bytes_per_read / 4 + 64));
    BaseView view{packed, length, bytes_per_read};
    auto model = std::make_unique<BaseModel>(view, static_cast<uint64_t>(reads) * length);
    if (!model->ready()) return false;
    ArithmeticEncoder encoder(out);
    uint64_t g = 0;
    for (int64_t r = 0; r < reads; ++r) {
        const uint8_t* read = packed + r * bytes_per_read;
        for (int64_t i = 0; i < length; ++i, ++g) {
            int base = (read[i >> 2] >> (6 - 2 * (i & 3))) & 3;
            model->begin_base(r, i);
            encoder.encode(base >> 1, model->predict());
            model->update(base >> 1);
            encoder.encode(base & 1, model->predict());
            model->update(base & 1);
            model->end_base(base, r, i);
        }
    }
    encoder.finish();
    return true;
}

bool max_bases_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed) {
    if (length <= 0 || reads < 0) return false;
    const int64_t bytes_per_read = (static_cast<int64_t>(length) + 3) / 4;
    if (reads * static_cast<int64_t>(length) >= (int64_t{1} << 32) - 1) return false;
    std::memset(packed, 0, static_cast<size_t>(reads * bytes_per_read));
    BaseView view{packed, length, bytes_per_read};
    auto model = std::make_unique<BaseModel>(view, static_cast<uint64_t>(reads) * length);
    if (!model->ready()) return false;
    ArithmeticDecoder decoder(payload, size);
    uint64_t g = 0;
    for (int64_t r = 0; r < reads; ++r) {
        uint8_t* read = packed + r * bytes_per_read;
        for (int64_t i = 0; i < length; ++i, ++g) {
            model->begin_base(r, i);
            int high = decoder.decode(model->predict());
            model->update(high);
            int low = decoder.decode(model->predict());
            model->update(low);
            int base = (high << 1) | low;
            read[i >> 2] |= static_cast<uint8_t>(base << (6 - 2 * (i & 3)));
            model->end_base(base, r, i);
        }
        if (decoder.consumed() > size) return false;
    }
    // The decoder reads exactly the bytes the encoder wrote, its flush included.
    return decoder.consumed() == size;
}
