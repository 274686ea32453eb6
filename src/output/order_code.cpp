#include "output/order_code.h"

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
    : tree_(count_tree(counts, &leaves_)), code_(code), size_(size) {
    begin();
}

OrderDecoder::OrderDecoder(const std::vector<uint64_t>& counts, Refill refill, void* context)
    : tree_(count_tree(counts, &leaves_)),
      code_(nullptr),
      size_(0),
      refill_(refill),
      context_(context),
      buffer_(1 << 16) {
    begin();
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

int OrderDecoder::decode_bit(uint32_t zero_probability) {
    const uint32_t bound = (range_ >> PROBABILITY_BITS) * zero_probability;
    int bit;
    if (value_ < bound) {
        range_ = bound;
        bit = 0;
    } else {
        value_ -= bound;
        range_ -= bound;
        bit = 1;
    }
    while (range_ < TOP) {
        range_ <<= 8;
        value_ = (value_ << 8) | next_byte();
    }
    return bit;
}

bool OrderDecoder::decode(uint32_t* bucket) {
    if (tree_[1] == 0 || overrun_) return false;
    uint32_t node = 1;
    while (node < leaves_) {
        const uint64_t left = tree_[2 * node];
        const uint64_t right = tree_[2 * node + 1];
        int bit;
        if (left == 0)
            bit = 1;
        else if (right == 0)
            bit = 0;
        else
            bit = decode_bit(left_probability(left, left + right));
        tree_[node]--;
        node = 2 * node + bit;
    }
    tree_[node]--;
    *bucket = node - leaves_;
    return !overrun_;
}
