// The long-read coder of the strongest mode: a block of an exact file's long section (entries of
// a varint read length, the bases line, the quality line) coded as three streams. The lengths,
// each read's mean quality and the letters other than A, C, G and T go first; then the bases
// and the qualities, each on a thread of its own. The bases are modelled by context mixing over
// orders of 2 to 24 bases and by pointers into the reads before (and their reverse complements)
// that k-mers find where reads overlap: each pointer predicts that the read goes on as the earlier
// read went, and their vote is a consensus of the overlapping reads, so that only the read's own
// errors cost much. The qualities are modelled by their neighbours and the read's mean, which
// varies widely from read to read on both nanopore and HiFi reads. Layout: doc/max_format.md.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/format.h"
#include "max/max_codec.h"
#include "max/max_model.h"

namespace {

using namespace max_model;
using Bytes = std::vector<uint8_t>;

// ---- The block's reads

struct LongReads {
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> starts;  // of each read's bases and qualities in `bases` and `quals`
    Bytes bases;                   // the bases lines, one after the other
    Bytes quals;                   // the quality lines (33 to 126), one after the other
};

// Reads a varint of at most 32 bits from data[*at, size).
bool take_varint(const uint8_t* data, size_t size, size_t* at, uint32_t* value) {
    uint64_t v = 0;
    if (!varint_get(data, size, at, &v) || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool parse_reads(const uint8_t* data, size_t size, LongReads* reads) {
    size_t at = 0;
    while (at < size) {
        uint32_t length = 0;
        if (!take_varint(data, size, &at, &length)) return false;
        if (size - at < 2 * static_cast<uint64_t>(length)) return false;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t q = data[at + length + i];
            if (q < 33 || q > 126) return false;
        }
        reads->starts.push_back(static_cast<uint32_t>(reads->bases.size()));
        reads->lengths.push_back(length);
        reads->bases.insert(reads->bases.end(), data + at, data + at + length);
        reads->quals.insert(reads->quals.end(), data + at + length, data + at + 2 * length);
        at += 2 * static_cast<size_t>(length);
    }
    return true;
}

// ---- Small adaptive models for the reads' figures

// A number of up to 32 bits: its bit count by a tree of counters, then its bits below the top
// one, the first few of them in contexts of their own.
template <class Coder>
uint32_t code_number(Coder* coder, uint16_t* model, uint32_t value, const int32_t* rate) {
    int bits = 0;
    while (bits < 32 && (value >> bits) > 0) ++bits;
    // The bit count 0..32 in six binary decisions (model[1..63]).
    int node = 1;
    int got_bits = 0;
    for (int k = 5; k >= 0; --k) {
        const int bit = coder->code((bits >> k) & 1, counter_p12(model[node]) << 4 | 8);
        counter_update(&model[node], bit, 14, rate);
        node = node * 2 + bit;
        got_bits = got_bits * 2 + bit;
    }
    if (got_bits > 32) got_bits = 32;
    if (got_bits == 0) return 0;
    uint32_t out = 1;
    for (int k = got_bits - 2; k >= 0; --k) {
        const int top = got_bits - 2 - k;  // 0 for the bit below the top one
        uint16_t* counter =
            &model[64 +
                   (top < 4 ? got_bits * 16 + (1 << top) + (out & ((1 << top) - 1)) : 0) % 960];
        const int bit = top < 4 ? coder->code((value >> k) & 1, counter_p12(*counter) << 4 | 8)
                                : coder->code((value >> k) & 1, 32768);
        if (top < 4) counter_update(counter, bit, 14, rate);
        out = out * 2 + static_cast<uint32_t>(bit);
    }
    return out;
}
constexpr size_t NUMBER_MODEL = 64 + 960;

// A byte (or a value below 128 with 7 bits) through a tree of counters under `context`.
template <class Coder>
int code_symbol(Coder* coder, uint16_t* model, int bits, int value, const int32_t* rate) {
    int node = 1;
    for (int k = bits - 1; k >= 0; --k) {
        const int bit = coder->code((value >> k) & 1, counter_p12(model[node]) << 4 | 8);
        counter_update(&model[node], bit, 14, rate);
        node = node * 2 + bit;
    }
    return node - (1 << bits);
}

inline int base_code(uint8_t c) {
    switch (c) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return -1;
    }
}
constexpr char BASE_LETTER[4] = {'A', 'C', 'G', 'T'};

// The figures of every read: its length, its mean quality (rounded down) and the letters other
// than A, C, G and T (the gap before each, then the letter). `reads` is filled when decoding.
// A decoder stops (false) once the reads would hold more than `most_bases` bases.
template <class Coder>
bool code_figures(Coder* coder, LongReads* reads, uint32_t count, std::vector<uint8_t>* means,
                  bool decoding, size_t most_bases) {
    const int32_t* rate = rate_table().reciprocal;
    std::vector<uint16_t> length_model(NUMBER_MODEL, COUNTER_START);
    std::vector<uint16_t> count_model(NUMBER_MODEL, COUNTER_START);
    std::vector<uint16_t> gap_model(NUMBER_MODEL, COUNTER_START);
    std::vector<uint16_t> mean_model(128 * 128, COUNTER_START);
    std::vector<uint16_t> letter_model(256 * 256, COUNTER_START);
    int previous_mean = 0;
    int previous_letter = 'N';
    means->resize(count);
    for (uint32_t r = 0; r < count; ++r) {
        uint32_t length = decoding ? 0 : reads->lengths[r];
        length = code_number(coder, length_model.data(), length, rate);
        if (decoding && most_bases - reads->bases.size() < length) return false;
        if (decoding) {
            reads->starts.push_back(static_cast<uint32_t>(reads->bases.size()));
            reads->lengths.push_back(length);
            reads->bases.resize(reads->bases.size() + length, 0);
            reads->quals.resize(reads->quals.size() + length, 0);
        }
        if (length == 0) {
            (*means)[r] = 0;
            continue;
        }
        const uint8_t* q = reads->quals.data() + reads->starts[r];
        int mean = 0;
        if (!decoding) {
            uint64_t sum = 0;
            for (uint32_t i = 0; i < length; ++i) sum += q[i] - 33u;
            mean = static_cast<int>(sum / length);
        }
        mean = code_symbol(coder, &mean_model[static_cast<size_t>(previous_mean) * 128], 7, mean,
                           rate);
        (*means)[r] = static_cast<uint8_t>(mean);
        previous_mean = mean;
        uint8_t* b = reads->bases.data() + reads->starts[r];
        uint32_t letters = 0;
        if (!decoding)
            for (uint32_t i = 0; i < length; ++i) letters += base_code(b[i]) < 0;
        letters = code_number(coder, count_model.data(), letters, rate);
        uint32_t position = 0;
        for (uint32_t k = 0; k < letters; ++k) {
            uint32_t gap = 0;
            if (!decoding)
                while (base_code(b[position + gap]) >= 0) ++gap;
            gap = code_number(coder, gap_model.data(), gap, rate);
            position += gap;
            if (position >= length) position = length - 1;  // damage, caught by the check
            const int letter =
                code_symbol(coder, &letter_model[static_cast<size_t>(previous_letter) * 256], 8,
                            decoding ? 0 : b[position], rate);
            // A letter of A, C, G or T here is damage; the decoder marks it so that its bases
            // never take the place.
            b[position] = static_cast<uint8_t>(letter);
            if (decoding && base_code(static_cast<uint8_t>(letter)) >= 0) b[position] = 0;
            previous_letter = letter;
            ++position;
        }
    }
    return true;
}

// ---- The bases model

constexpr int ORDERS = 6;
constexpr int ORDER_OF[ORDERS] = {3, 6, 11, 14, 18, 24};
constexpr int POINTERS = 16;
// Bases of the k-mers that find earlier reads: a pointer starts only where the k-mer before it
// matches, so that shorter ones would mostly point at chance matches.
constexpr int K = 12;
constexpr int INPUTS = ORDERS + POINTERS + 3;

struct Pointer {
    uint32_t at = 0;  // history position of the base it predicts
    int run = 0;      // bases predicted right in a row
    int misses = 0;   // recent misses (decays)
    bool live = false;
};

class BasesModel {
  public:
    explicit BasesModel(size_t bases)
        : history_(),
          index_bits_(table_bits(bases * 2, 24)),
          index_(size_t{1} << index_bits_, 0),
          order_bits_(table_bits(bases * 3, 22)),
          tables_(static_cast<size_t>(ORDERS) << order_bits_, COUNTER_START),
          pointer_model_(64 * 32 * 2, COUNTER_START),
          vote_model_(16 * 8 * 3 * 4, COUNTER_START),
          weights_(static_cast<size_t>(3 * 16 * 4) * INPUTS, 0),
          apm_(1024 * 3 * 33, 0) {
        history_.reserve(2 * bases + 2);
        for (uint16_t& c : order2_) c = COUNTER_START;
        for (int w = 0; w < 3 * 16 * 4; ++w)
            for (int i = 0; i < INPUTS; ++i)
                weights_[static_cast<size_t>(w) * INPUTS + i] = i < ORDERS ? 18000 : 24000;
        for (size_t c = 0; c < 1024 * 3; ++c)
            for (int j = 0; j < 33; ++j)
                apm_[c * 33 + j] = static_cast<uint16_t>(squash((j - 16) * 128) * 16);
    }

    bool ready() const { return index_.data != nullptr && tables_.data != nullptr; }

    // Codes the A, C, G, T bases of one read (the others are skipped: their places hold other
    // letters already).
    template <class Coder>
    void code_read(Coder* coder, uint8_t* bases, uint32_t length) {
        context_ = 0;
        filled_ = 0;
        for (Pointer& p : pointers_) p.live = false;
        read_start_ = history_.size();
        for (uint32_t i = 0; i < length; ++i) {
            int symbol = base_code(bases[i]);
            if (symbol < 0 && bases[i] != 0) continue;
            symbol = code_base(coder, symbol < 0 ? 0 : symbol);
            bases[i] = static_cast<uint8_t>(BASE_LETTER[symbol]);
        }
        end_read();
    }

  private:
    template <class Coder>
    int code_base(Coder* coder, int symbol) {
        const int32_t* rate = rate_table().reciprocal;
        const StretchTable& st = stretch_table();
        // The pointers' votes: each live pointer votes for the base it predicts.
        int votes[4] = {0, 0, 0, 0};
        int best_run = 0;
        int live = 0;
        for (Pointer& p : pointers_) {
            if (!p.live) continue;
            ++live;
            const int e = history_[p.at];
            votes[e] += 1 + std::min(p.run, 15);
            best_run = std::max(best_run, p.run);
        }
        int top = 0;
        for (int b = 1; b < 4; ++b)
            if (votes[b] > votes[top]) top = b;
        int total = votes[0] + votes[1] + votes[2] + votes[3];
        const int share = total == 0 ? 0 : std::min(15, votes[top] * 16 / total);
        const int strength = std::min(7, total / 6);
        const int run_bucket = best_run == 0 ? 0 : best_run < 4 ? 1 : best_run < 16 ? 2 : 3;

        uint32_t hashes[ORDERS];
        for (int o = 0; o < ORDERS; ++o)
            hashes[o] = static_cast<uint32_t>(
                (hash_of(context_, ORDER_OF[o]) >> (64 - order_bits_)) & ~uint64_t{3});
        int node = 1;
        int value = 0;
        for (int k = 1; k >= 0; --k) {
            const int bit_index = node - 1;  // 0, 1 or 2
            int inputs[INPUTS];
            uint16_t* counters[ORDERS];
            for (int o = 0; o < ORDERS; ++o) {
                counters[o] = &tables_.data[(static_cast<size_t>(o) << order_bits_) + hashes[o] +
                                            static_cast<size_t>(bit_index)];
                inputs[o] = st.value[counter_p12(*counters[o])];
            }
            // Each pointer whose base agrees with the bits coded so far predicts the next bit.
            uint16_t* pointer_counters[POINTERS];
            int expected[POINTERS] = {};
            for (int i = 0; i < POINTERS; ++i) {
                const Pointer& p = pointers_[i];
                pointer_counters[i] = nullptr;
                inputs[ORDERS + i] = 0;
                if (!p.live) continue;
                const int e = history_[p.at];
                if (k == 0 && (e >> 1) != value) continue;
                expected[i] = (e >> k) & 1;
                pointer_counters[i] =
                    &pointer_model_[(static_cast<size_t>(std::min(p.run, 31)) * 32 +
                                     static_cast<size_t>(std::min(p.misses, 31))) *
                                        2 +
                                    static_cast<size_t>(k)];
                const int s = st.value[counter_p12(*pointer_counters[i])];
                inputs[ORDERS + i] = expected[i] ? s : -s;
            }
            // The consensus: whether the bit is the top-voted base's.
            uint16_t* vote_counter = nullptr;
            int vote_bit = 0;
            inputs[ORDERS + POINTERS] = 0;
            if (total > 0 && (k == 1 || (top >> 1) == value)) {
                vote_bit = (top >> k) & 1;
                vote_counter = &vote_model_[((static_cast<size_t>(share) * 8 + strength) * 3 +
                                             static_cast<size_t>(bit_index)) *
                                                4 +
                                            static_cast<size_t>(std::min(live, 3))];
                const int s = st.value[counter_p12(*vote_counter)];
                inputs[ORDERS + POINTERS] = vote_bit ? s : -s;
            }
            inputs[ORDERS + POINTERS + 1] = 256;
            inputs[ORDERS + POINTERS + 2] =
                st.value[counter_p12(order2_[(context_ & 15) * 3 + bit_index])];
            const size_t set =
                (static_cast<size_t>(bit_index) * 16 + static_cast<size_t>(share)) * 4 +
                static_cast<size_t>(run_bucket);
            int32_t* w = &weights_[set * INPUTS];
            int64_t dot = 0;
            for (int i = 0; i < INPUTS; ++i) dot += static_cast<int64_t>(inputs[i]) * w[i];
            int mixed = static_cast<int>(dot >> 16);
            mixed = std::max(-2047, std::min(2047, mixed));
            const int p_mix = squash(mixed);
            // A final adjustment by the short context and the consensus.
            const size_t apm_context =
                ((static_cast<size_t>(context_ & 255) * 4 + static_cast<size_t>(run_bucket)) * 3 +
                 static_cast<size_t>(bit_index)) %
                (1024 * 3);
            const int scaled = (mixed + 2048) * 32;
            const int j = scaled >> 12;
            const int weight = scaled & 4095;
            uint16_t* a = &apm_[apm_context * 33 + static_cast<size_t>(j)];
            const int p_apm = (a[0] * (4096 - weight) + a[1] * weight) >> 16;
            int p = (p_mix + 3 * p_apm) >> 2;
            p = std::max(1, std::min(4095, p));
            const int bit = coder->code((symbol >> k) & 1, p << 4);

            // Updates.
            const int error = ((bit << 12) - p_mix) * 6;
            for (int i = 0; i < INPUTS; ++i)
                w[i] += static_cast<int32_t>((static_cast<int64_t>(inputs[i]) * error) >> 14);
            const int target = bit ? 65535 : 0;
            a[0] = static_cast<uint16_t>(a[0] + ((target - a[0]) * (4096 - weight) >> 18));
            a[1] = static_cast<uint16_t>(a[1] + ((target - a[1]) * weight >> 18));
            for (int o = 0; o < ORDERS; ++o) counter_update(counters[o], bit, 14, rate);
            counter_update(&order2_[(context_ & 15) * 3 + bit_index], bit, 14, rate);
            for (int i = 0; i < POINTERS; ++i)
                if (pointer_counters[i] != nullptr)
                    counter_update(pointer_counters[i], bit == expected[i], 15, rate);
            if (vote_counter != nullptr) counter_update(vote_counter, bit == vote_bit, 15, rate);
            value = value * 2 + bit;
            node = 2 + bit;  // the second bit's node: 2 after a 0, 3 after a 1
        }
        step(value);
        return value;
    }

    // After base `b`: the pointers move on, the context grows, earlier reads are looked up.
    void step(int b) {
        // A pointer that was in step and misses may have met an insertion or a deletion of
        // either read: the places that would explain it are tried beside it.
        uint32_t tried[3 * POINTERS];
        int tries = 0;
        for (Pointer& p : pointers_) {
            if (!p.live) continue;
            if (history_[p.at] == b) {
                ++p.run;
                if (p.run % 16 == 0 && p.misses > 0) --p.misses;
                ++p.at;
            } else {
                if (p.run >= 1) {
                    // This read lacks the earlier read's base: its base is the next one there.
                    if (p.at + 1 < read_start_ && history_[p.at + 1] == b)
                        tried[tries++] = p.at + 2;
                    // ... or two of them (homopolymer runs often differ by more than one).
                    if (p.at + 2 < read_start_ && history_[p.at + 2] == b)
                        tried[tries++] = p.at + 3;
                    // This read has a base the earlier one lacks: the place stays.
                    tried[tries++] = p.at;
                }
                p.run = 0;
                p.misses += 2;
                if (p.misses > 12) p.live = false;
                ++p.at;
            }
            if (p.at >= read_start_) p.live = false;
        }
        for (int t = 0; t < tries; ++t) add_pointer(tried[t], 8);
        context_ = (context_ << 2) | static_cast<uint64_t>(b);
        history_.push_back(static_cast<uint8_t>(b));
        if (++filled_ < K) return;
        // Every base once the read has K: the place after the same k-mer in earlier reads that
        // no pointer holds becomes a pointer, in the place of a dead or failing one.
        const uint32_t at = index_.data[kmer_slot(context_)];  // the position after the k-mer
        if (at == 0 || at >= read_start_ || at < static_cast<uint32_t>(K)) return;
        // The slot may hold another k-mer's place: only the same bases make a pointer.
        uint64_t there = 0;
        for (uint32_t i = at - K; i < at; ++i) there = (there << 2) | history_[i];
        if (there != (context_ & order_mask(K))) return;
        add_pointer(at, 4);
    }

    void add_pointer(uint32_t at, int misses) {
        if (at >= read_start_) return;
        int worst = -1;
        for (int i = 0; i < POINTERS; ++i) {
            Pointer& p = pointers_[i];
            if (p.live && p.at == at) return;
            if (!p.live) {
                if (worst < 0 || pointers_[worst].live) worst = i;
                continue;
            }
            if (worst >= 0 && !pointers_[worst].live) continue;
            if (p.run < 8 &&
                (worst < 0 || p.misses > pointers_[worst].misses ||
                 (p.misses == pointers_[worst].misses && p.run < pointers_[worst].run)))
                worst = i;
        }
        if (worst < 0) return;
        pointers_[worst] = Pointer{at, 0, misses, true};
    }

    uint32_t kmer_slot(uint64_t context) const {
        return static_cast<uint32_t>(hash_of(context, K) >> (64 - index_bits_));
    }

    // The read's bases and then their reverse complement join the history, both indexed.
    void end_read() {
        const size_t end = history_.size();
        for (size_t i = end; i > read_start_; --i) history_.push_back(3 - history_[i - 1]);
        // A separator keeps pointers from running from one read into the next.
        history_.push_back(0);
        for (size_t from : {read_start_, end}) {
            const size_t to = from == read_start_ ? end : history_.size() - 1;
            uint64_t context = 0;
            for (size_t i = from; i < to; ++i) {
                context = (context << 2) | history_[i];
                if (i + 1 - from >= static_cast<size_t>(K) && i + 1 < to)
                    index_.data[kmer_slot(context)] = static_cast<uint32_t>(i + 1);
            }
        }
        read_start_ = history_.size();
    }

    std::vector<uint8_t> history_;
    int index_bits_;
    Table<uint32_t> index_;
    int order_bits_;
    Table<uint16_t> tables_;
    std::vector<uint16_t> pointer_model_;
    std::vector<uint16_t> vote_model_;
    std::vector<int32_t> weights_;
    std::vector<uint16_t> apm_;
    uint16_t order2_[16 * 3] = {};
    std::array<Pointer, POINTERS> pointers_{};
    uint64_t context_ = 0;
    uint32_t filled_ = 0;
    size_t read_start_ = 0;
};

// ---- The quality model

constexpr int MODELS = 7;
// The quality counters adapt no faster than 1 / 256: the values of a read are drawn alike.
constexpr int QUALITY_LIMIT = 255;
constexpr int Q_INPUTS = MODELS + 1;

class QualityModel {
  public:
    QualityModel()
        : bits_(22),
          tables_(static_cast<size_t>(MODELS) << 22, WIDE_START),
          weights_(static_cast<size_t>(128 * 16) * Q_INPUTS, 20000),
          apm_(static_cast<size_t>(94 * 128) * 33, 0) {
        for (size_t c = 0; c < 94 * 128; ++c)
            for (int j = 0; j < 33; ++j)
                apm_[c * 33 + j] = static_cast<uint16_t>(squash((j - 16) * 128) * 16);
    }
    bool ready() const { return tables_.data != nullptr; }

    template <class Coder>
    void code_read(Coder* coder, uint8_t* quals, uint32_t length, int mean) {
        int q1 = mean, q2 = mean, q3 = mean;
        int run = 0;
        int local = mean * 4;  // a running mean of the last few values, times 4
        int slow = mean * 16;  // one of the last few tens, times 16
        for (uint32_t i = 0; i < length; ++i) {
            const int q = code_value(coder, quals[i] - 33, mean, q1, q2, q3, run, local, slow, i);
            quals[i] = static_cast<uint8_t>(q + 33);
            run = q == q1 ? std::min(run + 1, 3) : 0;
            local += q - (local >> 2);
            slow += q - (slow >> 4);
            q3 = q2;
            q2 = q1;
            q1 = q;
        }
    }

  private:
    template <class Coder>
    int code_value(Coder* coder, int q, int mean, int q1, int q2, int q3, int run, int local,
                   int slow, uint32_t position) {
        const StretchTable& st = stretch_table();
        const int lq = std::min(93, local >> 2);
        const int sq = std::min(255, slow >> 3);  // the slow mean in half steps
        const uint64_t c[MODELS] = {
            static_cast<uint64_t>(q1) << 7 | static_cast<uint64_t>(q2),
            (static_cast<uint64_t>(q1) << 7 | static_cast<uint64_t>(std::max(q2, q3))) << 7 |
                static_cast<uint64_t>(mean),
            static_cast<uint64_t>(mean) << 7 | static_cast<uint64_t>(lq),
            ((static_cast<uint64_t>(q1) << 7 | static_cast<uint64_t>(q2)) << 7 |
             static_cast<uint64_t>(q3))
                    << 2 |
                static_cast<uint64_t>(run),
            (static_cast<uint64_t>(mean) << 7 | static_cast<uint64_t>(q1)) << 4 |
                static_cast<uint64_t>(std::min<uint32_t>(position, 15)),
            (static_cast<uint64_t>(sq) << 7 | static_cast<uint64_t>(q1)) << 7 |
                static_cast<uint64_t>(lq),
            (static_cast<uint64_t>(sq) << 7 | static_cast<uint64_t>((q1 + q2 + 1) >> 1)) << 7 |
                static_cast<uint64_t>(mean),
        };
        size_t base[MODELS];
        for (int m = 0; m < MODELS; ++m)
            base[m] = (static_cast<size_t>(m) << bits_) +
                      (static_cast<size_t>((c[m] + 1) * 0x9E3779B97F4A7C15ull >> (64 - bits_)) &
                       ~size_t{127});
        int node = 1;
        for (int k = 6; k >= 0; --k) {
            int inputs[Q_INPUTS];
            uint32_t* counters[MODELS];
            for (int m = 0; m < MODELS; ++m) {
                counters[m] = &tables_.data[base[m] + static_cast<size_t>(node)];
                inputs[m] = st.value[wide_p12(*counters[m])];
            }
            inputs[MODELS] = 256;
            int32_t* w =
                &weights_[(static_cast<size_t>(node) * 16 + static_cast<size_t>(mean >> 3 & 15)) *
                          Q_INPUTS];
            int64_t dot = 0;
            for (int i = 0; i < Q_INPUTS; ++i) dot += static_cast<int64_t>(inputs[i]) * w[i];
            int mixed = std::max(-2047, std::min(2047, static_cast<int>(dot >> 16)));
            const int p_mix = squash(mixed);
            const size_t apm_context =
                static_cast<size_t>(std::min(q1, 93)) * 128 + static_cast<size_t>(node);
            const int scaled = (mixed + 2048) * 32;
            const int j = scaled >> 12;
            const int weight = scaled & 4095;
            uint16_t* a = &apm_[apm_context * 33 + static_cast<size_t>(j)];
            const int p_apm = (a[0] * (4096 - weight) + a[1] * weight) >> 16;
            int p = (p_mix + p_apm) >> 1;
            p = std::max(1, std::min(4095, p));
            const int bit = coder->code((q >> k) & 1, p << 4);
            const int error = ((bit << 12) - p_mix) * 6;
            for (int i = 0; i < Q_INPUTS; ++i)
                w[i] += static_cast<int32_t>((static_cast<int64_t>(inputs[i]) * error) >> 14);
            const int target = bit ? 65535 : 0;
            a[0] = static_cast<uint16_t>(a[0] + ((target - a[0]) * (4096 - weight) >> 18));
            a[1] = static_cast<uint16_t>(a[1] + ((target - a[1]) * weight >> 18));
            for (int m = 0; m < MODELS; ++m) wide_counter_update(counters[m], bit, QUALITY_LIMIT);
            node = node * 2 + bit;
        }
        return node - 128;
    }

    int bits_;
    Table<uint32_t> tables_;
    std::vector<int32_t> weights_;
    std::vector<uint16_t> apm_;
};

// ---- The streams

template <class Coder>
bool code_bases(Coder* coder, LongReads* reads) {
    auto model = std::make_unique<BasesModel>(reads->bases.size());
    if (!model->ready()) return false;
    for (size_t r = 0; r < reads->lengths.size(); ++r)
        model->code_read(coder, reads->bases.data() + reads->starts[r], reads->lengths[r]);
    return true;
}

template <class Coder>
bool code_quals(Coder* coder, LongReads* reads, const std::vector<uint8_t>& means) {
    auto model = std::make_unique<QualityModel>();
    if (!model->ready()) return false;
    for (size_t r = 0; r < reads->lengths.size(); ++r)
        model->code_read(coder, reads->quals.data() + reads->starts[r], reads->lengths[r],
                         means[r]);
    return true;
}

void put_section(Bytes* out, const Bytes& section) {
    varint_put(out, section.size());
    out->insert(out->end(), section.begin(), section.end());
}

}  // namespace

size_t max_long_model_bytes(size_t raw_size) {
    const uint64_t bases = raw_size / 2 + 1;
    return static_cast<size_t>((size_t{2} * ORDERS << table_bits(bases * 3, 22)) +
                               (size_t{4} << table_bits(bases * 2, 24)) + 3 * bases +
                               (size_t{10} << 22) + 4 * raw_size);
}

bool max_long_compress(const uint8_t* raw, size_t size, std::vector<uint8_t>* out) {
    LongReads reads;
    if (!parse_reads(raw, size, &reads) || reads.lengths.empty()) return false;
    if (reads.bases.size() > (uint64_t{1} << 30)) return false;
    const uint32_t count = static_cast<uint32_t>(reads.lengths.size());
    Bytes figures, bases, quals;
    std::vector<uint8_t> means;
    {
        Encoder16 coder(&figures);
        code_figures(&coder, &reads, count, &means, false, 0);
        coder.finish();
    }
    bool bases_done = false, quals_done = false;
    std::thread bases_thread([&] {
        Encoder16 coder(&bases);
        bases_done = code_bases(&coder, &reads);
        coder.finish();
    });
    {
        Encoder16 coder(&quals);
        quals_done = code_quals(&coder, &reads, means);
        coder.finish();
    }
    bases_thread.join();
    if (!bases_done || !quals_done) return false;
    out->clear();
    varint_put(out, count);
    put_section(out, figures);
    put_section(out, bases);
    out->insert(out->end(), quals.begin(), quals.end());
    return out->size() < size;
}

bool max_long_decompress(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    size_t at = 0;
    uint32_t count = 0, figures_size = 0, bases_size = 0;
    if (!take_varint(payload, size, &at, &count) || count == 0 || count > raw_size) return false;
    if (!take_varint(payload, size, &at, &figures_size) || size - at < figures_size) return false;
    const uint8_t* figures = payload + at;
    at += figures_size;
    if (!take_varint(payload, size, &at, &bases_size) || size - at < bases_size) return false;
    const uint8_t* bases = payload + at;
    at += bases_size;
    const uint8_t* quals = payload + at;
    const size_t quals_size = size - at;

    LongReads reads;
    std::vector<uint8_t> means;
    {
        Decoder16 coder(figures, figures_size);
        // Every read takes at least a byte of the raw block: a damaged count cannot run long.
        if (!code_figures(&coder, &reads, count, &means, true, raw_size / 2) ||
            coder.consumed() > figures_size + 4 || reads.bases.size() * 2 + count > raw_size)
            return false;
    }
    bool bases_ok = false, quals_ok = false;
    std::thread bases_thread([&] {
        Decoder16 coder(bases, bases_size);
        bases_ok = code_bases(&coder, &reads) && coder.consumed() <= bases_size + 4;
    });
    {
        Decoder16 coder(quals, quals_size);
        quals_ok = code_quals(&coder, &reads, means) && coder.consumed() <= quals_size + 4;
    }
    bases_thread.join();
    if (!bases_ok || !quals_ok) return false;
    Bytes out;
    out.reserve(raw_size);
    for (uint32_t r = 0; r < count; ++r) {
        varint_put(&out, reads.lengths[r]);
        const uint8_t* b = reads.bases.data() + reads.starts[r];
        const uint8_t* q = reads.quals.data() + reads.starts[r];
        out.insert(out.end(), b, b + reads.lengths[r]);
        out.insert(out.end(), q, q + reads.lengths[r]);
    }
    if (out.size() != raw_size) return false;
    std::memcpy(raw, out.data(), raw_size);
    return true;
}
