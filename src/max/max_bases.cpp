// Context-mixing coder for packed bases. Each base is two binary decisions (high bit, then low
// bit), predicted by an order-11 direct context, two hashed high-order contexts that remember
// the base seen last after them, a match model over the whole block, and a neighbour model that
// aligns the read against the reads just before it. The predictions are mixed in the logistic
// domain, refined by an adaptive probability map and coded with a binary arithmetic coder.
// After a read is coded, its reverse complement is fed to the context models too: reads come
// from both strands, so this doubles the evidence for every genome position. Every arithmetic
// step is integer only, so the encoder and decoder agree on every machine.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "max/max_codec.h"
#include "max/max_model.h"

namespace {

using namespace max_model;

// ---- Remembered-base slots of the hashed contexts: 16 bits, a check of the context in the
// top 8 and a state in the low 8: the base last seen after the context (bits 0-1), how often
// it was confirmed (bits 2-5, 0 = empty) and recent misses (bits 6-7).

constexpr int SEEN_STATES = 256;

inline int seen_base(uint16_t slot) { return slot & 3; }
inline int seen_state(uint16_t slot) { return slot & 0xff; }

inline uint16_t seen_update(uint16_t slot, uint8_t check, int base) {
    int state = slot & 0xff;
    int count = (state >> 2) & 15;
    int misses = state >> 6;
    if ((slot >> 8) != check || count == 0)
        return static_cast<uint16_t>(check << 8 | 1 << 2 | base);
    if ((state & 3) == base) {
        if (count < 15) ++count;
        if (misses > 0 && (count & 3) == 0) --misses;
    } else if (count <= 2) {
        return static_cast<uint16_t>(check << 8 | 1 << 2 | base);
    } else {
        count = count / 2;
        if (misses < 3) ++misses;
    }
    return static_cast<uint16_t>(check << 8 | misses << 6 | count << 2 | (state & 3));
}

// ---- Model parameters

constexpr int DIRECT_ORDER = 11;
constexpr int SEEN_ORDER_1 = 14;
constexpr int SEEN_ORDER_2 = 22;
constexpr int SEEN_BITS_MAX = 23;  // buckets of 4 slots per hashed table
constexpr int MATCH_ORDER = 16;
constexpr int MATCH_HASH_BITS_MAX = 24;
constexpr int MATCH_LENGTH_CAP = 31;
constexpr int MATCH_MISS_LIMIT = 8;
// Neighbour model: the read is aligned against every offset of the reads just before it; an
// alignment survives while it agrees.
constexpr int NEIGHBOUR_READS = 6;
constexpr int NEIGHBOUR_MIN_OVERLAP = 12;
constexpr int NEIGHBOUR_TRUST = 12;  // agreeing bases before an alignment may miss
constexpr int NEIGHBOUR_MISS_LIMIT = 4;
// Primer match model: the file's first bases block, forward and reverse complemented, indexed
// by the hash of every run of PRIMER_ORDER bases.
constexpr int PRIMER_ORDER = 16;
constexpr int PRIMER_HASH_BITS_MAX = 24;
constexpr int INPUTS = 12;
constexpr int MIXER_SETS = 3 * 4 * 4;
constexpr int APM_CONTEXTS = 3 * 256;
constexpr int MIXER_RATE = 3;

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

// Table sizes of a block of `bases` bases. A block coded against a primer finds most of its
// genome there, so its own tables are smaller and more of its kind fit in memory at once.
int seen_bits(uint64_t bases, bool primed) {
    return table_bits(primed ? bases / 16 : bases / 4, SEEN_BITS_MAX);
}
int match_bits(uint64_t bases, bool primed) {
    return table_bits(primed ? bases / 4 : bases, MATCH_HASH_BITS_MAX);
}
int direct_order(uint64_t bases) {
    return std::min(DIRECT_ORDER, (table_bits(bases, 2 * DIRECT_ORDER) + 1) / 2);
}

struct Alignment {
    int64_t read;    // the earlier read
    int32_t offset;  // base i of this read lines up with base offset + i of that read
    int32_t hits;
    int32_t misses;
};

class BaseModel {
  public:
    // Table sizes follow the number of bases of the block (known to both sides), so that small
    // blocks neither pay for nor fill large tables.
    BaseModel(const BaseView& view, uint64_t bases, const BasesPrimer* primer)
        : view_(view),
          primer_(primer),
          seen_bits_(seen_bits(bases, primer != nullptr)),
          match_bits_(match_bits(bases, primer != nullptr)),
          direct_order_(direct_order(bases)),
          direct_((size_t{4} << (2 * direct_order_)), COUNTER_START),
          seen_1_(size_t{4} << seen_bits_, 0),
          seen_2_(size_t{4} << seen_bits_, 0),
          match_table_(size_t{1} << match_bits_, 0),
          stretch_(stretch_table().value),
          reciprocal_(rate_table().reciprocal) {
        std::fill_n(&seen_counter_[0][0][0], sizeof seen_counter_ / sizeof(uint32_t), WIDE_START);
        std::fill_n(&match_counter_[0][0], sizeof match_counter_ / sizeof(uint32_t), WIDE_START);
        std::fill_n(&primer_counter_[0][0], sizeof primer_counter_ / sizeof(uint32_t), WIDE_START);
        std::fill_n(&vote_counter_[0][0], sizeof vote_counter_ / sizeof(uint32_t), WIDE_START);
        for (int s = 0; s < MIXER_SETS; ++s)
            for (int i = 0; i < INPUTS; ++i) weights_[s][i] = 1 << 14;
        for (int c = 0; c < APM_CONTEXTS; ++c)
            for (int j = 0; j < 33; ++j)
                apm_[c][j] = static_cast<uint16_t>(squash((j - 16) * 128) * 16);
        alignments_.reserve(NEIGHBOUR_READS * view.length);
    }
    bool ready() const { return direct_.data && seen_1_.data && seen_2_.data && match_table_.data; }

    void begin_read(int64_t r) {
        read_ = r;
        position_ = 0;
        alignments_.clear();
        const int64_t first = std::max<int64_t>(0, r - NEIGHBOUR_READS);
        const int32_t last_offset = static_cast<int32_t>(view_.length - NEIGHBOUR_MIN_OVERLAP);
        for (int64_t q = r - 1; q >= first; --q)
            for (int32_t o = 0; o <= last_offset; ++o) alignments_.push_back({q, o, 0, 0});
    }

    // Prepares the contexts of the next base.
    void begin_base() {
        const uint64_t h = history_;
        direct_slot_ = direct_.data + (h & order_mask(direct_order_)) * 4;
        // The slot of the following base lies in the line of its four possible contexts.
        __builtin_prefetch(direct_.data + ((h << 2) & order_mask(direct_order_)) * 4);
        seen_slot_[0] = seen_lookup(seen_1_.data, SEEN_ORDER_1, &check_[0]);
        seen_slot_[1] = seen_lookup(seen_2_.data, SEEN_ORDER_2, &check_[1]);

        predicted_ = match_active_ ? view_.at(match_read_, match_position_) : -1;
        primer_predicted_ = primer_active_ ? primer_->text[primer_position_] : -1;
        // Without a local match, a primer match picks the weight set by its own length.
        const bool local = match_active_ || !primer_active_;
        const int length = local ? match_length_ : primer_length_;
        const int length_bucket = !match_active_ && !primer_active_ ? 0
                                  : length < 16                     ? 1
                                  : length < 28                     ? 2
                                                                    : 3;
        vote();
        const int position_bucket = position_ < 4 ? 0 : position_ < 12 ? 1 : position_ < 24 ? 2 : 3;
        vote_index_ = (vote_state_ * 4 + position_bucket);
        set_base_ = (length_bucket * 4 + vote_class_) * 3;
        decision_ = 0;
        first_bit_ = 0;
    }

    // Probability (12 bits) that the next decision is a 1.
    int predict() {
        const int16_t* st = stretch_;
        const int node = decision_ == 0 ? 0 : 1 + first_bit_;
        node_ = node;
        inputs_[0] = st[counter_p12(direct_slot_[node])];
        for (int m = 0; m < 2; ++m) {
            uint16_t slot = *seen_slot_[m];
            expected_seen_[m] = -1;
            inputs_[1 + 2 * m] = 0;
            inputs_[2 + 2 * m] = 0;
            if ((slot >> 8) != check_[m] || (slot & 0x3c) == 0) continue;
            const int base = seen_base(slot);
            if (decision_ == 1 && (base >> 1) != first_bit_) continue;
            const int expected = decision_ == 0 ? base >> 1 : base & 1;
            expected_seen_[m] = expected;
            seen_index_[m] = seen_state(slot);
            const int strength = st[wide_p12(seen_counter_[m][decision_][seen_index_[m]])];
            inputs_[1 + 2 * m] = expected ? strength : -strength;
            inputs_[2 + 2 * m] = expected ? 256 : -256;
        }
        expected_match_ = -1;
        inputs_[5] = 0;
        inputs_[6] = 0;
        if (predicted_ >= 0 && (decision_ == 0 || (predicted_ >> 1) == first_bit_)) {
            expected_match_ = decision_ == 0 ? predicted_ >> 1 : predicted_ & 1;
            const int bucket = std::min(match_length_, MATCH_LENGTH_CAP);
            const int misses = std::min(match_misses_, 3);
            match_index_ = bucket * 4 + misses;
            const int strength = st[wide_p12(match_counter_[decision_][match_index_])];
            inputs_[5] = expected_match_ ? strength : -strength;
            inputs_[6] = expected_match_ ? 256 : -256;
        }
        expected_vote_ = -1;
        inputs_[7] = 0;
        inputs_[8] = 0;
        if (vote_symbol_ >= 0 && (decision_ == 0 || (vote_symbol_ >> 1) == first_bit_)) {
            expected_vote_ = decision_ == 0 ? vote_symbol_ >> 1 : vote_symbol_ & 1;
            const int strength = st[wide_p12(vote_counter_[decision_][vote_index_])];
            inputs_[7] = expected_vote_ ? strength : -strength;
            inputs_[8] = expected_vote_ ? 256 : -256;
        }
        expected_primer_ = -1;
        inputs_[10] = 0;
        inputs_[11] = 0;
        if (primer_predicted_ >= 0 && (decision_ == 0 || (primer_predicted_ >> 1) == first_bit_)) {
            expected_primer_ = decision_ == 0 ? primer_predicted_ >> 1 : primer_predicted_ & 1;
            const int bucket = std::min(primer_length_, MATCH_LENGTH_CAP);
            const int misses = std::min(primer_misses_, 3);
            primer_index_ = bucket * 4 + misses;
            const int strength = st[wide_p12(primer_counter_[decision_][primer_index_])];
            inputs_[10] = expected_primer_ ? strength : -strength;
            inputs_[11] = expected_primer_ ? 256 : -256;
        }
        inputs_[9] = 256;
        set_ = set_base_ + node;
        const int32_t* w = weights_[set_];
        int64_t dot = 0;
        for (int k = 0; k < INPUTS; ++k) dot += static_cast<int64_t>(inputs_[k]) * w[k];
        int mixed = static_cast<int>(dot >> 16);
        mixed = std::max(-2047, std::min(2047, mixed));
        p_mix_ = squash(mixed);
        // Adaptive probability map on the order-4 context and node, interpolated between knots.
        const int apm_context = node * 256 + static_cast<int>(history_ & 255);
        const int scaled = (mixed + 2048) * 32;
        apm_row_ = apm_[apm_context];
        apm_knot_ = scaled >> 12;
        apm_weight_ = scaled & 4095;
        const int refined =
            (apm_row_[apm_knot_] * (4096 - apm_weight_) + apm_row_[apm_knot_ + 1] * apm_weight_) >>
            16;
        int p = (p_mix_ + 3 * refined) >> 2;
        p_ = std::max(1, std::min(4095, p));
        return p_;
    }

    void update(int bit) {
        const int err = ((bit << 12) - p_mix_) * MIXER_RATE;
        int32_t* w = weights_[set_];
        for (int k = 0; k < INPUTS; ++k) w[k] += (inputs_[k] * err) >> 14;
        const int target = bit ? 65535 : 0;
        apm_row_[apm_knot_] +=
            static_cast<int16_t>(((target - apm_row_[apm_knot_]) * (4096 - apm_weight_)) >> 18);
        apm_row_[apm_knot_ + 1] +=
            static_cast<int16_t>(((target - apm_row_[apm_knot_ + 1]) * apm_weight_) >> 18);
        counter_update(&direct_slot_[node_], bit, 15, reciprocal_);
        for (int m = 0; m < 2; ++m)
            if (expected_seen_[m] >= 0)
                wide_counter_update(&seen_counter_[m][decision_][seen_index_[m]],
                                    bit == expected_seen_[m], 1000);
        if (expected_match_ >= 0)
            wide_counter_update(&match_counter_[decision_][match_index_], bit == expected_match_,
                                1000);
        if (expected_vote_ >= 0)
            wide_counter_update(&vote_counter_[decision_][vote_index_], bit == expected_vote_,
                                1000);
        if (expected_primer_ >= 0)
            wide_counter_update(&primer_counter_[decision_][primer_index_], bit == expected_primer_,
                                1000);
        if (decision_ == 0) first_bit_ = bit;
        ++decision_;
    }

    // After both decisions of `base`, the base at block index `index`.
    void end_base(int base, uint64_t index) {
        for (int m = 0; m < 2; ++m) *seen_slot_[m] = seen_update(*seen_slot_[m], check_[m], base);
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
        filter_alignments(base);
        history_ = (history_ << 2) | static_cast<uint64_t>(base);
        if (primer_) follow_primer(base);
        ++seen_;
        ++position_;
        // The table entry of the previous base's context was prefetched one base ago; using it
        // now hides the memory latency. Its candidate stands for this base: when it agrees, the
        // match predicts from the base after it.
        if (seen_ > MATCH_ORDER) {
            uint32_t* entry = match_table_.data + pending_hash_;
            if (match_length_<MATCH_ORDER&& * entry> 0) find_match(*entry - 1);
            *entry = static_cast<uint32_t>(index) + 1;
        }
        if (seen_ >= MATCH_ORDER) {
            pending_hash_ =
                static_cast<uint32_t>(hash_of(history_, MATCH_ORDER) >> (64 - match_bits_));
            __builtin_prefetch(match_table_.data + pending_hash_);
        }
    }

    // After the last base of a read: its reverse complement teaches the remembered-base
    // models. All its slots are known at once, so they are fetched a few bases ahead.
    void end_read() {
        const int64_t length = view_.length;
        constexpr int AHEAD = 8;
        rc_bases_.resize(static_cast<size_t>(length));
        for (int64_t j = 0; j < length; ++j)
            rc_bases_[static_cast<size_t>(j)] =
                static_cast<uint8_t>(3 - view_.at(read_, length - 1 - j));
        rc_slots_.resize(static_cast<size_t>(2 * length));
        rc_checks_.resize(static_cast<size_t>(2 * length));
        uint64_t h = 0;
        for (int64_t j = 0; j < length; ++j) {
            const size_t k = static_cast<size_t>(2 * j);
            rc_slots_[k] = seen_lookup_at(seen_1_.data, SEEN_ORDER_1, h, &rc_checks_[k]);
            rc_slots_[k + 1] = seen_lookup_at(seen_2_.data, SEEN_ORDER_2, h, &rc_checks_[k + 1]);
            if (j >= SEEN_ORDER_1) __builtin_prefetch(rc_slots_[k]);
            if (j >= SEEN_ORDER_2) __builtin_prefetch(rc_slots_[k + 1]);
            h = (h << 2) | rc_bases_[static_cast<size_t>(j)];
            const int64_t due = j - AHEAD;
            if (due >= SEEN_ORDER_1) rc_update(due);
        }
        for (int64_t due = std::max<int64_t>(SEEN_ORDER_1, length - AHEAD); due < length; ++due)
            rc_update(due);
    }

  private:
    // Moves the primer match on by `base` (already in the history), and while it is short or
    // absent looks the latest PRIMER_ORDER bases up in the primer.
    void follow_primer(int base) {
        const BasesPrimer& primer = *primer_;
        if (primer_active_) {
            if (primer_predicted_ == base) {
                ++primer_length_;
                if ((primer_length_ & 15) == 0 && primer_misses_ > 0) --primer_misses_;
            } else {
                primer_length_ = 0;
                if (++primer_misses_ > MATCH_MISS_LIMIT) primer_active_ = false;
            }
            if (++primer_position_ >= primer.text.size()) {
                primer_active_ = false;
                primer_length_ = 0;
            }
        }
        if (seen_ + 1 < PRIMER_ORDER || primer_length_ >= PRIMER_ORDER) return;
        const uint32_t entry = primer.table[hash_of(history_, PRIMER_ORDER) >> (64 - primer.bits)];
        if (entry == 0) return;
        const size_t next = entry - 1;
        if (primer_active_ && next == primer_position_) return;
        for (int k = 0; k < PRIMER_ORDER; ++k)
            if (primer.text[next - 1 - k] != static_cast<int>((history_ >> (2 * k)) & 3)) return;
        primer_active_ = true;
        primer_position_ = next;
        primer_length_ = PRIMER_ORDER;
        primer_misses_ = 0;
    }

    void rc_update(int64_t j) {
        const size_t k = static_cast<size_t>(2 * j);
        const int base = rc_bases_[static_cast<size_t>(j)];
        *rc_slots_[k] = seen_update(*rc_slots_[k], rc_checks_[k], base);
        if (j >= SEEN_ORDER_2)
            *rc_slots_[k + 1] = seen_update(*rc_slots_[k + 1], rc_checks_[k + 1], base);
    }

    // The slot of the context of `order` bases before the next one: a bucket of four slots is
    // chosen by the bases before the last one, so that it is known (and prefetched) one base
    // early; the last base picks the slot.
    uint16_t* seen_lookup_at(uint16_t* table, int order, uint64_t h, uint8_t* check) const {
        const uint64_t key = hash_of(h >> 2, order - 1);
        *check = static_cast<uint8_t>(key >> 16);
        return table + ((key >> (64 - seen_bits_)) << 2) + (h & 3);
    }
    uint16_t* seen_lookup(uint16_t* table, int order, uint8_t* check) {
        __builtin_prefetch(table + ((hash_of(history_, order - 1) >> (64 - seen_bits_)) << 2));
        return seen_lookup_at(table, order, history_, check);
    }

    // The neighbour prediction: the base most alignments agree on, and how sure they are.
    void vote() {
        int votes[4] = {0, 0, 0, 0};
        int total = 0;
        for (const Alignment& a : alignments_) {
            if (a.offset + position_ >= view_.length) continue;
            ++votes[view_.at(a.read, a.offset + position_)];
            ++total;
        }
        vote_symbol_ = -1;
        vote_state_ = 0;
        vote_class_ = 0;
        if (total == 0) return;
        int best = 0;
        for (int s = 1; s < 4; ++s)
            if (votes[s] > votes[best]) best = s;
        vote_symbol_ = best;
        const int n = votes[best];
        const int count_bucket = n == 1 ? 0 : n == 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 3 : 4;
        const int agreement = n == total ? 0 : 2 * n > total ? 1 : 2;
        vote_state_ = 1 + count_bucket * 3 + agreement;
        vote_class_ = agreement == 0 ? (n == 1 ? 1 : 2) : 3;
    }

    void filter_alignments(int base) {
        size_t kept = 0;
        for (size_t k = 0; k < alignments_.size(); ++k) {
            Alignment a = alignments_[k];
            if (a.offset + position_ >= view_.length) continue;
            if (view_.at(a.read, a.offset + position_) == base) {
                ++a.hits;
            } else if (a.hits < NEIGHBOUR_TRUST || ++a.misses > NEIGHBOUR_MISS_LIMIT) {
                continue;
            }
            alignments_[kept++] = a;
        }
        alignments_.resize(kept);
    }

    // Starts a match at the base after block index `candidate` when the bases up to it agree
    // with the most recent ones for at least MATCH_ORDER bases.
    void find_match(uint64_t candidate) {
        int64_t read = static_cast<int64_t>(candidate / static_cast<uint64_t>(view_.length));
        int64_t position = static_cast<int64_t>(candidate % static_cast<uint64_t>(view_.length));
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
        if (length >= MATCH_ORDER) {
            match_active_ = true;
            match_misses_ = 0;
            match_length_ = length;
            match_read_ = next_read;
            match_position_ = next_position;
        }
    }

    BaseView view_;
    const BasesPrimer* primer_;
    int seen_bits_;
    int match_bits_;
    int direct_order_;
    Table<uint16_t> direct_;
    Table<uint16_t> seen_1_;
    Table<uint16_t> seen_2_;
    Table<uint32_t> match_table_;
    const int16_t* stretch_;
    const int32_t* reciprocal_;
    uint32_t seen_counter_[2][2][SEEN_STATES];
    uint32_t match_counter_[2][(MATCH_LENGTH_CAP + 1) * 4];
    uint32_t vote_counter_[2][16 * 4];
    uint32_t primer_counter_[2][(MATCH_LENGTH_CAP + 1) * 4];
    int32_t weights_[MIXER_SETS][INPUTS];
    uint16_t apm_[APM_CONTEXTS][33];
    std::vector<Alignment> alignments_;
    std::vector<uint8_t> rc_bases_;
    std::vector<uint16_t*> rc_slots_;
    std::vector<uint8_t> rc_checks_;
    uint16_t* direct_slot_ = nullptr;
    uint16_t* seen_slot_[2] = {};
    uint8_t check_[2] = {};
    int expected_seen_[2] = {-1, -1};
    int seen_index_[2] = {};
    int inputs_[INPUTS] = {};
    uint64_t history_ = 0;
    uint64_t seen_ = 0;
    int64_t read_ = 0;
    int64_t position_ = 0;
    int64_t match_read_ = 0;
    int64_t match_position_ = 0;
    int match_length_ = 0;
    int match_misses_ = 0;
    bool match_active_ = false;
    uint32_t pending_hash_ = 0;
    int predicted_ = -1;
    int expected_match_ = -1;
    int match_index_ = 0;
    int vote_symbol_ = -1;
    int vote_state_ = 0;
    int vote_class_ = 0;  // no vote, one alignment, several agreeing, several disagreeing
    int vote_index_ = 0;
    int expected_vote_ = -1;
    bool primer_active_ = false;
    size_t primer_position_ = 0;
    int primer_length_ = 0;
    int primer_misses_ = 0;
    int primer_predicted_ = -1;
    int expected_primer_ = -1;
    int primer_index_ = 0;
    int decision_ = 0;
    int node_ = 0;
    int first_bit_ = 0;
    int set_base_ = 0;
    int set_ = 0;
    int p_mix_ = 2048;
    int p_ = 2048;
    uint16_t* apm_row_ = nullptr;
    int apm_knot_ = 0;
    int apm_weight_ = 0;
};

}  // namespace

size_t max_bases_model_bytes(uint64_t bases, bool primed) {
    const size_t direct = (size_t{4} << (2 * direct_order(bases))) * sizeof(uint16_t);
    const size_t seen = 2 * (size_t{4} << seen_bits(bases, primed)) * sizeof(uint16_t);
    const size_t match = (size_t{1} << match_bits(bases, primed)) * sizeof(uint32_t);
    return direct + seen + match;
}

std::shared_ptr<const BasesPrimer> max_bases_primer(const uint8_t* packed, int64_t reads,
                                                    int32_t length) {
    auto primer = std::make_shared<BasesPrimer>();
    if (length <= 0 || reads <= 0) return primer;
    const int64_t bytes_per_read = (static_cast<int64_t>(length) + 3) / 4;
    const size_t bases = static_cast<size_t>(reads) * static_cast<size_t>(length);
    std::vector<uint8_t>& text = primer->text;
    text.resize(2 * bases);
    BaseView view{packed, length, bytes_per_read};
    size_t at = 0;
    for (int64_t r = 0; r < reads; ++r)
        for (int64_t i = 0; i < length; ++i) text[at++] = static_cast<uint8_t>(view.at(r, i));
    for (size_t k = 0; k < bases; ++k)
        text[bases + k] = static_cast<uint8_t>(3 - text[bases - 1 - k]);
    primer->bits = table_bits(text.size(), PRIMER_HASH_BITS_MAX);
    primer->table.assign(size_t{1} << primer->bits, 0);
    uint64_t context = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        if (k >= static_cast<size_t>(PRIMER_ORDER))
            primer->table[hash_of(context, PRIMER_ORDER) >> (64 - primer->bits)] =
                static_cast<uint32_t>(k + 1);
        context = (context << 2) | text[k];
    }
    return primer;
}

bool max_bases_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out, const BasesPrimer* primer) {
    if (length <= 0 || reads < 0) return false;
    const int64_t bytes_per_read = packed_bases_size(length);
    // The model addresses bases by a 32-bit global index.
    if (reads * static_cast<int64_t>(length) >= (int64_t{1} << 32) - 1) return false;
    if (!padding_is_zero(packed, reads, length)) return false;
    out->clear();
    out->reserve(static_cast<size_t>(reads * bytes_per_read / 4 + 64));
    BaseView view{packed, length, bytes_per_read};
    auto model = std::make_unique<BaseModel>(view, static_cast<uint64_t>(reads) * length, primer);
    if (!model->ready()) return false;
    ArithmeticEncoder encoder(out);
    uint64_t g = 0;
    for (int64_t r = 0; r < reads; ++r) {
        const uint8_t* read = packed + r * bytes_per_read;
        model->begin_read(r);
        for (int64_t i = 0; i < length; ++i, ++g) {
            int base = packed_base(read, i);
            model->begin_base();
            encoder.encode(base >> 1, model->predict());
            model->update(base >> 1);
            encoder.encode(base & 1, model->predict());
            model->update(base & 1);
            model->end_base(base, g);
        }
        model->end_read();
    }
    encoder.finish();
    return true;
}

bool max_bases_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed, const BasesPrimer* primer) {
    if (length <= 0 || reads < 0) return false;
    const int64_t bytes_per_read = packed_bases_size(length);
    if (reads * static_cast<int64_t>(length) >= (int64_t{1} << 32) - 1) return false;
    std::memset(packed, 0, static_cast<size_t>(reads * bytes_per_read));
    BaseView view{packed, length, bytes_per_read};
    auto model = std::make_unique<BaseModel>(view, static_cast<uint64_t>(reads) * length, primer);
    // Tables that could not be had say nothing about the data: not a damaged file.
    if (!model->ready())
        fatal("out of memory: cannot allocate the bases model of the strongest mode\n");
    ArithmeticDecoder decoder(payload, size);
    uint64_t g = 0;
    for (int64_t r = 0; r < reads; ++r) {
        uint8_t* read = packed + r * bytes_per_read;
        model->begin_read(r);
        for (int64_t i = 0; i < length; ++i, ++g) {
            model->begin_base();
            int high = decoder.decode(model->predict());
            model->update(high);
            int low = decoder.decode(model->predict());
            model->update(low);
            int base = (high << 1) | low;
            read[i >> 2] |=
                static_cast<uint8_t>(base << packed_base_shift(static_cast<int>(i & 3)));
            model->end_base(base, g);
        }
        model->end_read();
        if (decoder.consumed() > size) return false;
    }
    // The decoder reads exactly the bytes the encoder wrote, its flush included.
    return decoder.consumed() == size;
}
