#include "run/order_code.h"

namespace {

constexpr uint32_t TOP = 1u << 24;
constexpr int PROBABILITY_BITS = 16;

// The probability (of 2^16) that a read lies in the left subtree, kept inside 1..2^16 - 1.
uint32_t left_probability(uint64_t left, uint64_t total) {
    const uint64_t scaled = left << PROBABILITY_BITS;
    uint64_t p;
    if (scaled < (uint64_t{1} << 52)) {
        // The quotient through a floating-point division, far quicker than an integer one, then
        // made the exact floor: the two operands are exact doubles, so the rounded quotient is
        // off by at most one.
        p = static_cast<uint64_t>(static_cast<double>(scaled) / static_cast<double>(total));
        if (p * total > scaled)
            p--;
        else if ((p + 1) * total <= scaled)
            p++;
    } else {
        p = scaled / total;
    }
    if (p < 1) p = 1;
    if (p > (1u << PROBABILITY_BITS) - 1) p = (1u << PROBABILITY_BITS) - 1;
    return static_cast<uint32_t>(p);
}

// A complete binary tree of read counts over the buckets: leaf b at leaves + b, each inner node
// the sum of its children.
std::vector<uint64_t> count_tree(const std::vector<uint64_t>& counts, uint32_t* leaves) {
    *leaves = 1;
    while (*leaves < counts.size()) *leaves *= 2;
    std::vector<uint64_t> tree(2 * static_cast<size_t>(*leaves), 0);
    for (size_t b = 0; b < counts.size(); b++) tree[*leaves + b] = counts[b];
    for (size_t node = *leaves - 1; node >= 1; node--)
        tree[node] = tree[2 * node] + tree[2 * node + 1];
    return tree;
}

}  // namespace

OrderEncoder::OrderEncoder(const std::vector<uint64_t>& counts)
    : tree_(count_tree(counts, &leaves_)) {}

void OrderEncoder::shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t held = cache_;
        do {
            out_.push_back(static_cast<uint8_t>(held + carry));
            held = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    cache_size_++;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

void OrderEncoder::encode_bit(int bit, uint32_t zero_probability) {
    const uint32_t bound = (range_ >> PROBABILITY_BITS) * zero_probability;
    if (bit == 0) {
        range_ = bound;
    } else {
        low_ += bound;
        range_ -= bound;
    }
    while (range_ < TOP) {
        range_ <<= 8;
        shift_low();
    }
}

void OrderEncoder::encode(uint32_t bucket) {
    uint32_t node = 1;
    int depth = 0;
    for (uint32_t width = leaves_; width > 1; width /= 2) depth++;
    for (int level = depth - 1; level >= 0; level--) {
        const int bit = (bucket >> level) & 1;
        const uint64_t left = tree_[2 * node];
        const uint64_t right = tree_[2 * node + 1];
        // A side without reads cannot be taken: the decision costs nothing.
        if (left != 0 && right != 0) encode_bit(bit, left_probability(left, left + right));
        tree_[node]--;
        node = 2 * node + bit;
    }
    tree_[node]--;
}

const std::vector<uint8_t>& OrderEncoder::finish() {
    for (int i = 0; i < 5; i++) shift_low();
    return out_;
}

OrderDecoder::OrderDecoder(const std::vector<uint64_t>& counts, const uint8_t* code, size_t size)
    : code_(code), size_(size) {
    build(counts);
    begin();
}

OrderDecoder::OrderDecoder(const std::vector<uint64_t>& counts, Refill refill, void* context)
    : code_(nullptr), size_(0), refill_(refill), context_(context), buffer_(1 << 16) {
    build(counts);
    begin();
}

void OrderDecoder::build(const std::vector<uint64_t>& counts) {
    uint32_t leaves;
    const std::vector<uint64_t> tree = count_tree(counts, &leaves);
    reads_left_ = tree[1];
    int depth = 0;
    while ((uint64_t{1} << depth) < leaves) depth++;
    bands_ = 0;
    size_t blocks = 0;
    for (int levels_above = 0; levels_above < depth;) {
        const int top = depth % BAND == 0 ? BAND : depth % BAND;
        const int levels = bands_ == 0 ? top : BAND;
        band_levels_[bands_] = levels;
        band_start_[bands_] = blocks;
        blocks += size_t{1} << levels_above;
        levels_above += levels;
        bands_++;
    }
    narrow_.clear();
    wide_.clear();
    narrow_end_.clear();
    wide_end_.clear();
    uint64_t end = 0;
    narrow_counts_ = reads_left_ <= UINT32_MAX;
    if (narrow_counts_) {
        fill(&narrow_, tree, blocks);
        for (uint64_t n : counts) narrow_end_.push_back(static_cast<uint32_t>(end += n));
    } else {
        fill(&wide_, tree, blocks);
        for (uint64_t n : counts) wide_end_.push_back(end += n);
    }
}

namespace {

// The probability of a node's left side, from the reads left in it and in its left subtree, as
// the encoder computes it; any value where a side is empty (the decision is then free). With
// counts in 32 bits both operands are exact doubles and the quotient, below 2^16, lies at least
// 2^-32 from any integer it is not: its rounding never reaches the next integer, so the
// truncation is the exact floor without the correction that wider counts need.
inline uint32_t node_probability(uint32_t left, uint64_t reads) {
    if (left == 0 || left >= reads) return 1;
    const uint32_t p = static_cast<uint32_t>(
        static_cast<double>(uint64_t{left} << PROBABILITY_BITS) / static_cast<double>(reads));
    return p > 1 ? p : 1;
}

inline uint32_t node_probability(uint64_t left, uint64_t reads) {
    if (left == 0 || left >= reads) return 1;
    return left_probability(left, reads);
}

}  // namespace

template <typename Count>
void OrderDecoder::fill(std::vector<Block<Count>>* blocks, const std::vector<uint64_t>& tree,
                        size_t block_count) {
    blocks->assign(block_count, Block<Count>{});
    int levels_above = 0;
    for (int k = 0; k < bands_; k++) {
        const size_t band_blocks = size_t{1} << levels_above;
        for (size_t b = 0; b < band_blocks; b++) {
            Block<Count>& block = (*blocks)[band_start_[k] + b];
            const uint64_t root = (uint64_t{1} << levels_above) + b;
            for (int d = 0; d < band_levels_[k]; d++)
                for (uint32_t i = 0; i < (1u << d); i++) {
                    const uint64_t node = (root << d) + i;
                    block.left[(1u << d) + i] = static_cast<Count>(tree[2 * node]);
                }
        }
        levels_above += band_levels_[k];
    }
}

void OrderDecoder::begin() {
    // The first byte of the code is always 0 (the coder's initial cache).
    next_byte();
    for (int i = 0; i < 4; i++) value_ = (value_ << 8) | next_byte();
}

uint8_t OrderDecoder::refill_byte() {
    if (refill_ != nullptr) {
        const size_t got = refill_(context_, buffer_.data(), buffer_.size());
        if (got > 0) {
            code_ = buffer_.data();
            size_ = got;
            at_ = 1;
            return code_[0];
        }
    }
    overrun_ = true;
    return 0;
}

bool OrderDecoder::exhausted() {
    if (overrun_ || at_ < size_) return false;
    if (refill_ == nullptr) return true;
    uint8_t extra;
    return refill_(context_, &extra, 1) == 0;
}

// The walk from the root to the next read's bucket. A side without reads is taken for free, as the
// encoder did: a bound of 0 takes the right side and one of the whole range the left, and neither
// changes the coder's state. A step to the left takes the read from the node's left count.
template <typename Count>
uint32_t OrderDecoder::walk(Block<Count>* blocks, const void* ends, size_t end_size,
                            uint64_t* bucket_reads) {
    // The coder's state in locals: the stores into the blocks cannot alias them.
    uint32_t range = range_;
    uint32_t value = value_;
    uint64_t reads = reads_left_--;
    uint32_t path = 0;
    for (int k = 0; k < bands_; k++) {
        const int levels = band_levels_[k];
        Block<Count>& block = blocks[band_start_[k] + path];
        // The ends of the buckets below the last band lie side by side: they are fetched while
        // the band is walked. (An address past the table, below the padding's leaves, is only a
        // hint that fetches nothing.)
        if (ends != nullptr && k == bands_ - 1) {
            const uintptr_t first =
                reinterpret_cast<uintptr_t>(ends) + (uintptr_t{path} << levels) * end_size;
            __builtin_prefetch(reinterpret_cast<const void*>(first));
            __builtin_prefetch(reinterpret_cast<const void*>(first + (end_size << levels) - 1));
        }
        uint32_t j = 1;
        for (int d = 0; d < levels; d++) {
            const Count left = block.left[j];
            uint32_t bound = (range >> PROBABILITY_BITS) * node_probability(left, reads);
            bound = left == 0 ? 0 : bound;
            bound = left == reads ? range : bound;
            const bool bit = value >= bound;
            value -= bit ? bound : 0;
            range = bit ? range - bound : bound;
            while (range < TOP) {
                range <<= 8;
                value = (value << 8) | next_byte();
            }
            const Count left_after = bit ? left : static_cast<Count>(left - 1);
            block.left[j] = left_after;
            reads = bit ? reads - left : left;
            j = 2 * j + static_cast<uint32_t>(bit);
        }
        path = (path << levels) | (j - (1u << levels));
    }
    range_ = range;
    value_ = value;
    *bucket_reads = reads;
    return path;
}

bool OrderDecoder::decode(uint32_t* bucket) {
    if (reads_left_ == 0 || overrun_) return false;
    uint64_t bucket_reads;
    *bucket = narrow_counts_ ? walk(narrow_.data(), nullptr, 0, &bucket_reads)
                             : walk(wide_.data(), nullptr, 0, &bucket_reads);
    return !overrun_;
}

bool OrderDecoder::decode_position(uint64_t* position) {
    if (reads_left_ == 0 || overrun_) return false;
    // The walk ends with the reads the bucket held before this one: the read is the first of them
    // in stored order.
    uint64_t bucket_reads;
    if (narrow_counts_) {
        const uint32_t bucket = walk(narrow_.data(), narrow_end_.data(), 4, &bucket_reads);
        *position = narrow_end_[bucket] - bucket_reads;
    } else {
        const uint32_t bucket = walk(wide_.data(), wide_end_.data(), 8, &bucket_reads);
        *position = wide_end_[bucket] - bucket_reads;
    }
    return !overrun_;
}
