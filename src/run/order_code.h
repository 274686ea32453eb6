// The input order of an exact part: each read's bucket, in input order, coded against the counts
// of reads the buckets still hold. Within a bucket the stored reads keep their input order, so
// the buckets in input order give every read's stored position. The coder spends about
// log2(reads left / reads left in the bucket) bits per read: together the logarithm of the number
// of ways to interleave the buckets, which no order code of these buckets can beat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Binary decisions through a carry-propagating range coder with 16-bit probabilities.
class OrderEncoder {
  public:
    // counts[b]: reads of bucket b (in stored order), all positive.
    explicit OrderEncoder(const std::vector<uint64_t>& counts);
    // Codes that the next read in input order belongs to bucket b.
    void encode(uint32_t bucket);
    // Ends the code and returns its bytes.
    const std::vector<uint8_t>& finish();

  private:
    void encode_bit(int bit, uint32_t zero_probability);
    void shift_low();
    uint32_t leaves_ = 1;  // before tree_: the tree's construction sets it
    std::vector<uint64_t> tree_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    std::vector<uint8_t> out_;
};

// Decodes what OrderEncoder wrote, bucket for bucket. For each inner node of the tree the decoder
// keeps only the reads left in its left subtree: the node's own reads come down the walk from the
// root (the reads left in the part), so each decision reads one count. The nodes are laid out in
// blocks of four levels, one cache line each when the counts fit in 32 bits: a walk through a part
// of some 100,000 buckets touches five lines of a tree of half a megabyte, where a heap of 64-bit
// counts of every node took two reads a level, the lower ones in separate lines of 2 MB.
class OrderDecoder {
  public:
    // Gives up to `capacity` further bytes of the code into `buffer`; 0 at its end.
    using Refill = size_t (*)(void* context, uint8_t* buffer, size_t capacity);
    // The code whole in memory.
    OrderDecoder(const std::vector<uint64_t>& counts, const uint8_t* code, size_t size);
    // The code taken piece by piece from `refill`, so that only a buffer of it is held.
    OrderDecoder(const std::vector<uint64_t>& counts, Refill refill, void* context);
    // The bucket of the next read in input order; false once every bucket is used up.
    bool decode(uint32_t* bucket);
    // The same step, giving the read's stored position instead: the buckets' reads one bucket
    // after the other in bucket order, each bucket's in input order.
    bool decode_position(uint64_t* position);
    // True when the code was read to its end and no further (called after the last read).
    bool exhausted();

  private:
    static constexpr int BAND = 4;        // levels of the tree in one block
    static constexpr int MOST_BANDS = 9;  // 4 * 8 levels cover every 32-bit bucket number
    // The nodes of up to four levels of the tree, heap-ordered from slot 1 (the children of slot
    // j at 2j and 2j + 1; slot 0 unused): the reads left in each one's left subtree.
    template <typename Count>
    struct alignas(16 * sizeof(Count)) Block {
        Count left[16];
    };

    void build(const std::vector<uint64_t>& counts);
    template <typename Count>
    void fill(std::vector<Block<Count>>* blocks, const std::vector<uint64_t>& tree,
              size_t block_count);
    template <typename Count>
    uint32_t walk(Block<Count>* blocks, const void* ends, size_t end_size, uint64_t* bucket_reads);
    uint8_t next_byte() {
        if (at_ < size_) return code_[at_++];
        return refill_byte();
    }
    uint8_t refill_byte();
    void begin();

    // The tree's levels in bands of BAND from the bottom (the top band holds what is left), and
    // the first block of each band: a band's block is found from the path above it.
    int bands_ = 0;
    int band_levels_[MOST_BANDS] = {};
    size_t band_start_[MOST_BANDS] = {};
    uint64_t reads_left_ = 0;
    // One of the two holds the counts: 32 bits when the part holds fewer than 2^32 reads.
    bool narrow_counts_ = true;
    std::vector<Block<uint32_t>> narrow_;
    std::vector<Block<uint64_t>> wide_;
    // Where each bucket's reads end in stored order, in the width of the counts.
    std::vector<uint32_t> narrow_end_;
    std::vector<uint64_t> wide_end_;
    const uint8_t* code_;
    size_t size_;
    size_t at_ = 0;
    Refill refill_ = nullptr;
    void* context_ = nullptr;
    std::vector<uint8_t> buffer_;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t value_ = 0;
    bool overrun_ = false;
};
