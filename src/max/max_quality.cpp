// Context-mixing coder of quality values. The values present in a block are numbered in order
// (symbols 0..n-1, n <= 64) and each symbol is coded as its path down the tree of a Huffman code
// of the block's symbol counts, so that frequent values take one or two decisions. Every
// decision is predicted by three context models, each a hashed table of adaptive probabilities
// where one context owns the decisions of all tree nodes in one run of entries (a value touches
// a cache line or two per model). The predictions are mixed in the logistic domain by a weight
// set chosen by the tree node and the read's noise so far, and the mix is refined by two adaptive
// probability maps, on (node, position) and (node, value before). Reads are taken four at a time,
// a value of each in turn, so that the tables of one read's next value are fetched while the
// other three are coded. Encoder and decoder run the same integer steps.
#include "max/max_quality.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "max/max_model.h"

namespace {

using namespace max_model;

constexpr int MAX_SYMBOLS = 64;
constexpr int NODES = MAX_SYMBOLS - 1;  // internal nodes of a tree of 64 leaves
constexpr uint32_t NONE = MAX_SYMBOLS;  // the value before the first of a read
constexpr int MODELS = 3;
constexpr int INPUTS = MODELS + 1;  // and a bias
constexpr int COUNTER_LIMIT = 255;
// Each model's table holds 2^bits counters, about two per value of the block, within these bounds.
constexpr int ENTRY_BITS_MIN = 12;
constexpr int ENTRY_BITS_MAX = 21;
constexpr int NOISE_CLASSES = 8;
constexpr int MIXER_SETS = NODES * NOISE_CLASSES;
constexpr int MIXER_RATE = 4;
// The two probability maps refine the mix on (node, position) and (node, value before); they
// are averaged and given three parts of four against the mix.
constexpr int POSITION_CLASSES = 65;
constexpr int APM_CELLS = 33;
constexpr int APM_RATE = 6;
// Reads are coded in groups of this many, a value of each in turn: the tables of one read's next
// value are fetched while the others' values are coded.
constexpr int INTERLEAVE = 4;
// Payload header: read count (4 bytes), symbol count n (1), the symbols' values (n, ascending),
// their code lengths (n), entry bits (1).
constexpr size_t HEADER_FIXED = 6;

int entry_bits_for(uint64_t values) {
    int bits = ENTRY_BITS_MIN;
    while (bits < ENTRY_BITS_MAX && (uint64_t{1} << bits) < 2 * values) ++bits;
    return bits;
}

// The noise of a read so far: the sum of the steps between neighbouring symbols, in classes of
// doubling width (0, 1, 2-3, 4-7, ..., 64 and more).
uint32_t noise_class(uint32_t delta) {
    const uint32_t width = delta == 0 ? 0 : static_cast<uint32_t>(32 - __builtin_clz(delta));
    return std::min<uint32_t>(width, NOISE_CLASSES - 1);
}

// squash() of every stretch -2047..2047, looked up instead of interpolated on every decision.
struct SquashTable {
    int16_t value[4095];
    SquashTable() {
        for (int d = -2047; d <= 2047; ++d) value[d + 2047] = static_cast<int16_t>(squash(d));
    }
};

const SquashTable& squash_table() {
    static const SquashTable table;
    return table;
}

// Adaptive probabilities: a 22-bit probability of a 1 above a 10-bit count; the rate starts at
// 1/1.5 and slows to 1/(COUNTER_LIMIT + 1.5).
struct Rates {
    int32_t reciprocal[1024];
    Rates() {
        for (int n = 0; n < 1024; ++n) reciprocal[n] = (2 << 16) / (2 * n + 3);
    }
};

const Rates& rates() {
    static const Rates table;
    return table;
}

inline void counter_learn(uint32_t* state, int bit, const int32_t* reciprocal) {
    const uint32_t s = *state;
    const int n = static_cast<int>(s & 1023);
    const int p = static_cast<int>(s >> 10);
    const int target = bit ? (1 << 22) - 1 : 0;
    const int next = p + static_cast<int>((static_cast<int64_t>(target - p) * reciprocal[n]) >> 16);
    *state = (static_cast<uint32_t>(next) << 10) | static_cast<uint32_t>(n + (n < COUNTER_LIMIT));
}

// Where one read stands: the values before, the position and the noise so far, and the table
// runs of its next value's contexts.
struct Cursor {
    uint32_t q1, q2, q3;
    uint32_t position;
    uint32_t delta;
    uint32_t noise;
    uint32_t* run[MODELS];
};

class QualityModel {
  public:
    // `lengths`: the code length of each symbol, a complete prefix code (see tree_lengths).
    QualityModel(const std::vector<uint8_t>& lengths, int entry_bits)
        : entry_bits_(entry_bits),
          tables_(static_cast<size_t>(MODELS) << entry_bits, WIDE_START),
          weights_(static_cast<size_t>(MIXER_SETS) * INPUTS, (1 << 16) / MODELS),
          by_position_(static_cast<size_t>(POSITION_CLASSES) * NODES * APM_CELLS),
          by_value_(static_cast<size_t>(MAX_SYMBOLS + 1) * NODES * APM_CELLS) {
        build_tree(lengths);
        while ((1 << stride_bits_) < nodes_) ++stride_bits_;
        slot_bits_ = entry_bits - stride_bits_;
        for (size_t c = 0; c < by_position_.size(); ++c)
            by_position_[c] =
                static_cast<uint16_t>(squash((static_cast<int>(c % APM_CELLS) - 16) * 128) * 16);
        for (size_t c = 0; c < by_value_.size(); ++c) by_value_[c] = by_position_[c % APM_CELLS];
    }

    bool ok() const { return tables_.data != nullptr; }

    void start_read(Cursor* at) {
        at->q1 = at->q2 = at->q3 = NONE;
        at->position = 0;
        at->delta = 0;
        at->noise = 0;
        locate(at);
    }

    // Codes (or, for the decoder, finds) the symbol of a read's next value, and moves the read's
    // cursor on to the value after it.
    template <class Coder>
    uint32_t code(Coder& coder, Cursor* at, uint32_t symbol) {
        uint32_t got = 0;
        if (nodes_ > 0) got = walk(coder, *at, symbol);
        if (at->position > 0) at->delta += got > at->q1 ? got - at->q1 : at->q1 - got;
        at->noise = noise_class(at->delta);
        at->q3 = at->q2;
        at->q2 = at->q1;
        at->q1 = got;
        ++at->position;
        locate(at);
        return got;
    }

  private:
    // The runs of the contexts of the cursor's next value, fetched ahead.
    void locate(Cursor* at) {
        const uint64_t q1 = at->q1, q2 = at->q2, q3 = at->q3;
        const uint64_t position = std::min<uint32_t>(at->position, 1023);
        const uint64_t noise = at->noise;
        const uint64_t keys[MODELS] = {
            q1 | std::max(q2, q3) << 7 | uint64_t{q2 == q3} << 14 | noise << 15,
            q1 | position << 7,
            q1 | q2 << 7 | noise << 14 | (position >> 3) << 18,
        };
        for (int m = 0; m < MODELS; ++m) {
            const uint64_t h =
                (keys[m] + (uint64_t{static_cast<unsigned>(m)} << 56)) * 0x9E3779B97F4A7C15ull;
            const size_t slot = static_cast<size_t>(h >> (64 - slot_bits_));
            at->run[m] =
                tables_.data + ((static_cast<size_t>(m) << entry_bits_) + (slot << stride_bits_));
            __builtin_prefetch(at->run[m]);
        }
    }

    template <class Coder>
    uint32_t walk(Coder& coder, const Cursor& at, uint32_t symbol) {
        const int16_t* stretch = stretch_table().value;
        const int16_t* squashed = squash_table().value;
        const int32_t* reciprocal = rates().reciprocal;
        const size_t position_class = std::min<uint32_t>(at.position, POSITION_CLASSES - 1);
        int node = 0;
        const uint32_t code = code_of_[symbol];
        for (int level = depth_of_[symbol] - 1;; --level) {
            int inputs[INPUTS];
            for (int m = 0; m < MODELS; ++m) inputs[m] = stretch[at.run[m][node] >> 20];
            inputs[MODELS] = 256;
            int32_t* w = &weights_[(static_cast<size_t>(node) * NOISE_CLASSES + at.noise) * INPUTS];
            int64_t dot = 0;
            for (int k = 0; k < INPUTS; ++k) dot += static_cast<int64_t>(inputs[k]) * w[k];
            const int stretched =
                static_cast<int>(std::max<int64_t>(-2047, std::min<int64_t>(2047, dot >> 16)));
            const int mixed = squashed[stretched + 2047];
            const int s = stretched + 2048;
            const int cell = s >> 7;
            const int weight = s & 127;
            uint16_t* a =
                &by_position_[(position_class * NODES + static_cast<size_t>(node)) * APM_CELLS +
                              static_cast<size_t>(cell)];
            uint16_t* b =
                &by_value_[(static_cast<size_t>(at.q1) * NODES + static_cast<size_t>(node)) *
                               APM_CELLS +
                           static_cast<size_t>(cell)];
            const int refined = (((a[0] + b[0]) * (128 - weight) + (a[1] + b[1]) * weight) >> 12);
            const int p = std::max(1, std::min(4095, (mixed + 3 * refined) >> 2));
            const int bit =
                coder.code(level >= 0 ? static_cast<int>((code >> level) & 1) : 0, p << 4);
            const int err = ((bit << 12) - mixed) * MIXER_RATE;
            for (int k = 0; k < INPUTS; ++k) w[k] += (inputs[k] * err) >> 14;
            const int target = bit ? 65535 : 0;
            uint16_t* near_a = weight < 64 ? &a[0] : &a[1];
            uint16_t* near_b = weight < 64 ? &b[0] : &b[1];
            *near_a = static_cast<uint16_t>(*near_a + ((target - *near_a) >> APM_RATE));
            *near_b = static_cast<uint16_t>(*near_b + ((target - *near_b) >> APM_RATE));
            for (int m = 0; m < MODELS; ++m) counter_learn(&at.run[m][node], bit, reciprocal);
            const int next = child_[node][bit];
            if (next < 0) return static_cast<uint32_t>(-1 - next);
            node = next;
        }
    }

    // Canonical codes of the lengths (shorter codes first, then by symbol) and the tree they
    // make: internal nodes numbered in order of creation from the root (0).
    void build_tree(const std::vector<uint8_t>& lengths) {
        const int n = static_cast<int>(lengths.size());
        std::vector<int> order(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return lengths[static_cast<size_t>(a)] < lengths[static_cast<size_t>(b)];
        });
        uint32_t code = 0;
        int previous = 0;
        nodes_ = n > 1 ? 1 : 0;
        for (int k = 0; k < NODES; ++k) child_[k][0] = child_[k][1] = 0;
        for (int k = 0; k < n; ++k) {
            const int symbol = order[static_cast<size_t>(k)];
            const int length = lengths[static_cast<size_t>(symbol)];
            if (k > 0) code = (code + 1) << (length - previous);
            previous = length;
            code_of_[symbol] = code;
            depth_of_[symbol] = length;
            int node = 0;
            for (int level = 0; level < length; ++level) {
                const int bit = (code >> (length - 1 - level)) & 1;
                if (level == length - 1) {
                    child_[node][bit] = -1 - symbol;
                } else {
                    if (child_[node][bit] == 0) child_[node][bit] = nodes_++;
                    node = child_[node][bit];
                }
            }
        }
    }

    int entry_bits_;
    int stride_bits_ = 0;
    int slot_bits_ = 0;
    int nodes_ = 0;
    uint32_t code_of_[MAX_SYMBOLS] = {};
    int depth_of_[MAX_SYMBOLS] = {};
    int child_[NODES][2];
    Table<uint32_t> tables_;
    std::vector<int32_t> weights_;
    std::vector<uint16_t> by_position_;
    std::vector<uint16_t> by_value_;
};

// Code lengths of a Huffman code for symbols seen `counts` times (every count above 0), at most
// MAX_DEPTH long: frequent values take few decisions, which saves time and keeps most of the
// modelling on the decisions that carry information. One symbol takes length 0.
constexpr int MAX_DEPTH = 20;

std::vector<uint8_t> tree_lengths(std::vector<uint64_t> counts) {
    const size_t n = counts.size();
    std::vector<uint8_t> lengths(n, 0);
    if (n < 2) return lengths;
    for (;;) {
        // Nodes: leaves 0..n-1, then internal ones; parent links give the depths.
        std::vector<uint64_t> weight(counts);
        std::vector<int> parent(2 * n - 1, -1);
        std::vector<bool> used(2 * n - 1, false);
        weight.resize(2 * n - 1);
        for (size_t made = n; made < 2 * n - 1; ++made) {
            int pick[2] = {-1, -1};
            for (int k = 0; k < 2; ++k)
                for (size_t i = 0; i < made; ++i)
                    if (!used[i] && static_cast<int>(i) != pick[0] &&
                        (pick[k] < 0 || weight[i] < weight[static_cast<size_t>(pick[k])]))
                        pick[k] = static_cast<int>(i);
            for (int k = 0; k < 2; ++k) {
                used[static_cast<size_t>(pick[k])] = true;
                parent[static_cast<size_t>(pick[k])] = static_cast<int>(made);
            }
            weight[made] =
                weight[static_cast<size_t>(pick[0])] + weight[static_cast<size_t>(pick[1])];
        }
        bool fits = true;
        for (size_t i = 0; i < n; ++i) {
            int depth = 0;
            for (int at = static_cast<int>(i); parent[static_cast<size_t>(at)] >= 0;
                 at = parent[static_cast<size_t>(at)])
                ++depth;
            lengths[i] = static_cast<uint8_t>(depth);
            fits = fits && depth <= MAX_DEPTH;
        }
        if (fits) return lengths;
        for (uint64_t& c : counts) c = c / 2 + 1;
    }
}

// True when `lengths` (1..MAX_DEPTH each, or one symbol of length 0) make a complete prefix code.
bool lengths_complete(const std::vector<uint8_t>& lengths) {
    if (lengths.size() == 1) return lengths[0] == 0;
    uint64_t kraft = 0;
    for (uint8_t length : lengths) {
        if (length < 1 || length > MAX_DEPTH) return false;
        kraft += uint64_t{1} << (MAX_DEPTH - length);
    }
    return kraft == uint64_t{1} << MAX_DEPTH;
}

}  // namespace

bool max_quality_compress(const uint8_t* values, int64_t reads, int32_t length,
                          std::vector<uint8_t>* out, int64_t sample, size_t* sample_size) {
    if (reads <= 0 || reads > UINT32_MAX || length <= 0) return false;
    const uint64_t count = static_cast<uint64_t>(reads) * static_cast<uint64_t>(length);
    uint64_t seen[256] = {};
    for (uint64_t i = 0; i < count; ++i) ++seen[values[i]];
    uint8_t symbol_of[256] = {};
    std::vector<uint8_t> alphabet;
    std::vector<uint64_t> counts;
    for (int v = 0; v < 256; ++v)
        if (seen[v] > 0) {
            symbol_of[v] = static_cast<uint8_t>(alphabet.size());
            alphabet.push_back(static_cast<uint8_t>(v));
            counts.push_back(seen[v]);
        }
    if (alphabet.size() > MAX_SYMBOLS) return false;
    const std::vector<uint8_t> lengths = tree_lengths(counts);
    const int entry_bits = entry_bits_for(count);
    const size_t n = alphabet.size();
    out->assign(HEADER_FIXED + 2 * n, 0);
    put_le32(out->data(), static_cast<int32_t>(static_cast<uint32_t>(reads)));
    (*out)[4] = static_cast<uint8_t>(n);
    std::memcpy(out->data() + 5, alphabet.data(), n);
    std::memcpy(out->data() + 5 + n, lengths.data(), n);
    (*out)[5 + 2 * n] = static_cast<uint8_t>(entry_bits);
    auto model = std::make_unique<QualityModel>(lengths, entry_bits);
    if (!model->ok()) return false;
    Encoder16 coder(out);
    Cursor cursors[INTERLEAVE];
    for (int64_t first = 0; first < reads; first += INTERLEAVE) {
        const int group = static_cast<int>(std::min<int64_t>(INTERLEAVE, reads - first));
        if (sample_size != nullptr && first <= sample && sample < first + INTERLEAVE)
            *sample_size = out->size();
        for (int k = 0; k < group; ++k) model->start_read(&cursors[k]);
        const uint8_t* read = values + first * length;
        for (int32_t i = 0; i < length; ++i)
            for (int k = 0; k < group; ++k)
                model->code(coder, &cursors[k], symbol_of[read[int64_t{k} * length + i]]);
    }
    coder.finish();
    if (sample_size != nullptr && sample >= reads) *sample_size = out->size();
    return true;
}

namespace {

// Decodes a payload of max_quality_compress, giving each read's values to `sink` as they come:
// sink.start(reads) takes the claimed read count before anything is allocated (false refuses
// it), sink.put(k, value) the next value of read k of the group of reads being decoded, and
// sink.end_group(reads) the end of a group (false stops the decoding). Decoding also stops as
// soon as the code runs past the payload.
template <class Sink>
bool decode_payload(const uint8_t* payload, size_t size, int32_t length, Sink& sink) {
    if (length <= 0 || size < HEADER_FIXED) return false;
    const uint64_t reads = static_cast<uint32_t>(get_le32(payload));
    const size_t n = payload[4];
    if (reads == 0 || n == 0 || n > MAX_SYMBOLS || size < HEADER_FIXED + 2 * n) return false;
    const uint8_t* alphabet = payload + 5;
    for (size_t k = 1; k < n; ++k)
        if (alphabet[k] <= alphabet[k - 1]) return false;
    const std::vector<uint8_t> lengths(payload + 5 + n, payload + 5 + 2 * n);
    if (!lengths_complete(lengths)) return false;
    const int entry_bits = payload[5 + 2 * n];
    const uint64_t count = reads * static_cast<uint64_t>(length);
    if (entry_bits != entry_bits_for(count) || !sink.start(reads)) return false;
    auto model = std::make_unique<QualityModel>(lengths, entry_bits);
    if (!model->ok()) return false;
    const size_t start = HEADER_FIXED + 2 * n;
    const size_t code_size = size - start;
    Decoder16 coder(payload + start, code_size);
    Cursor cursors[INTERLEAVE];
    for (uint64_t first = 0; first < reads; first += INTERLEAVE) {
        const int group = static_cast<int>(std::min<uint64_t>(INTERLEAVE, reads - first));
        for (int k = 0; k < group; ++k) model->start_read(&cursors[k]);
        for (int32_t i = 0; i < length; ++i)
            for (int k = 0; k < group; ++k)
                sink.put(k, alphabet[model->code(coder, &cursors[k], 0)]);
        if (!sink.end_group(group) || coder.consumed() > code_size) return false;
    }
    return coder.consumed() == code_size;
}

// The values themselves, reads of `length` one after the other, at most `most` of them.
struct ValuesSink {
    ValuesSink(std::vector<uint8_t>* out, uint64_t most_values, size_t read_length)
        : values(out), most(most_values), length(read_length) {}
    std::vector<uint8_t>* values;
    uint64_t most;
    size_t length;
    size_t read = 0;  // first read of the group being decoded
    size_t at[INTERLEAVE] = {};

    bool start(uint64_t reads) {
        if (reads > most / length) return false;
        values->resize(reads * length);
        return true;
    }
    void put(int k, uint8_t value) {
        (*values)[(read + static_cast<size_t>(k)) * length + at[k]++] = value;
    }
    bool end_group(int group) {
        read += static_cast<size_t>(group);
        std::fill_n(at, INTERLEAVE, 0);
        return true;
    }
};

// The canonical run-length code of the reads (base/format.h), which must fill raw[0, raw_size)
// exactly. It holds a group's values at most, never the block's: a read count that raw_size bytes
// cannot hold is refused at once, and a group whose code goes past raw_size stops the decoding.
struct RunsSink {
    RunsSink(uint8_t* raw_bytes, size_t size, int32_t read_length)
        : raw(raw_bytes), raw_size(size), length(static_cast<size_t>(read_length)) {}
    uint8_t* raw;
    size_t raw_size;
    size_t length;
    size_t written = 0;
    std::vector<uint8_t> group;  // the values of the group's reads, one read after the other
    std::vector<uint8_t> code;   // one read's code
    size_t at[INTERLEAVE] = {};

    bool start(uint64_t count) {
        const uint64_t least = static_cast<uint64_t>(quality_runs_least_bytes(length));
        if (least == 0 || count > raw_size / least) return false;
        group.resize(INTERLEAVE * length);
        code.resize(length);
        return true;
    }
    void put(int k, uint8_t value) { group[static_cast<size_t>(k) * length + at[k]++] = value; }
    bool end_group(int reads) {
        for (int k = 0; k < reads; ++k) {
            const uint8_t* values = group.data() + static_cast<size_t>(k) * length;
            // A value that reads as a run byte has no code.
            if (std::any_of(values, values + length,
                            [](uint8_t value) { return value >= QUALITY_RUN_BYTE; }))
                return false;
            const size_t bytes = static_cast<size_t>(
                quality_runs_encode(values, static_cast<int64_t>(length), code.data()));
            if (written + bytes > raw_size) return false;
            std::memcpy(raw + written, code.data(), bytes);
            written += bytes;
        }
        std::fill_n(at, INTERLEAVE, 0);
        return true;
    }
};

}  // namespace

bool max_quality_decompress(const uint8_t* payload, size_t size, int32_t length,
                            uint64_t most_values, std::vector<uint8_t>* values) {
    if (length <= 0) return false;
    ValuesSink sink(values, most_values, static_cast<size_t>(length));
    return decode_payload(payload, size, length, sink);
}

bool max_quality_decompress_runs(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                                 size_t raw_size) {
    if (length <= 0) return false;
    RunsSink sink(raw, raw_size, length);
    return decode_payload(payload, size, length, sink) && sink.written == raw_size;
}
