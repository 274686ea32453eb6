// A genome-sized reference made from the contigs of a whole bases file. The read-by-read coder
// leaves, per block, the contigs of the reads it lays on one another; on a large genome a block
// holds a small part of the genome's loci, so the contigs of every block are merged here into
// stretches that hold the genome about once: a contig that agrees with a stretch where they
// overlap widens it by the bases it has past the stretch's ends (or adds nothing when the stretch
// holds it whole), any other becomes a stretch of its own. A k-mer index over the stretches
// finds the overlaps, so the work per contig does not grow with the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ReferenceBuilder {
  public:
    // The stretches together hold at most `most_bases` bases: a contig that would take them past
    // it is left out.
    explicit ReferenceBuilder(uint64_t most_bases);
    ReferenceBuilder(const ReferenceBuilder&) = delete;
    ReferenceBuilder& operator=(const ReferenceBuilder&) = delete;

    // Merges one contig: `size` bases, one base (0..3) a byte.
    void add(const uint8_t* bases, size_t size);
    // Merges `count` contigs held one after the other: contig k is bases[starts[k], starts[k+1]).
    void add_all(const uint8_t* bases, const uint32_t* starts, size_t count);
    // Bases held by the stretches.
    uint64_t bases() const { return bases_; }
    size_t stretches() const { return stretches_.size() - merged_; }
    // Bytes the builder holds (stretches and index).
    size_t memory() const;
    // The stretches one after the other (one base a byte) and the first position of each, then
    // the total; the builder is left empty.
    void take(std::vector<uint8_t>* bases, std::vector<uint32_t>* pieces);

  private:
    // Positions x >= 0 are right[x]; positions x < 0 are left[-1 - x] (a stretch grows at both
    // ends without moving the positions the index holds).
    struct Stretch {
        std::vector<uint8_t> left;
        std::vector<uint8_t> right;
        int64_t begin() const { return -static_cast<int64_t>(left.size()); }
        int64_t end() const { return static_cast<int64_t>(right.size()); }
        int base(int64_t x) const {
            return x >= 0 ? right[static_cast<size_t>(x)] : left[static_cast<size_t>(-1 - x)];
        }
    };
    // An index entry: the check bits of the k-mer's hash, the stretch (top bit: the k-mer is
    // stored reverse complemented as the lesser of its two strands), the k-mer's first position.
    struct Entry {
        uint32_t check = 0;
        uint32_t stretch = UINT32_MAX;  // UINT32_MAX: empty
        int32_t position = 0;
    };
    struct Minimizer {
        int32_t at;     // first base of the k-mer
        uint64_t hash;  // of the lesser strand
        int reverse;    // the lesser strand is the reverse complement
    };
    struct Candidate {
        uint32_t stretch;
        int reverse;       // the contig lies on the stretch's other strand
        int64_t diagonal;  // stretch position of the oriented contig's first base
        int votes;
        int64_t overlap = 0;  // once checked: the bases it shares with the contig, 0 none
    };
    // Where a stretch merged into another went: its position y is position
    // reverse ? offset - y : offset + y of `target` (on the other strand when reverse).
    struct Forward {
        uint32_t target = UINT32_MAX;  // UINT32_MAX: not merged
        int reverse = 0;
        int64_t offset = 0;
    };

    void minimizers(const uint8_t* bases, int64_t size, int64_t first,
                    std::vector<Minimizer>* out) const;
    size_t slot_of(uint32_t check) const;
    void insert(const Minimizer& m, uint32_t stretch);
    void index_range(uint32_t stretch, int64_t from, int64_t to);
    void grow_index();
    void push_stretch(const uint8_t* bases, size_t size);
    void add_found(const uint8_t* bases, size_t size);
    // The stretch an index entry's stretch is now part of, and where its k-mer at `position`
    // starts there (with the strand flipped when reverse).
    void resolve(uint32_t* stretch, int64_t* position, int* reverse);
    bool overlap_agrees(const Candidate& c, const uint8_t* oriented, int64_t n, int64_t* a,
                        int64_t* b) const;
    void merge(uint32_t into, uint32_t from, int reverse, int64_t offset);
    int64_t grow(uint32_t stretch, const uint8_t* o, int64_t n, int64_t diagonal);

    uint64_t most_bases_;
    uint64_t bases_ = 0;
    std::vector<Stretch> stretches_;
    std::vector<Forward> forward_;
    size_t merged_ = 0;
    std::vector<Entry> table_;
    size_t entries_ = 0;
    int bits_ = 16;
    // Scratch of add().
    std::vector<Minimizer> found_;
    std::vector<Minimizer> next_;
    std::vector<Candidate> candidates_;
    std::vector<uint8_t> oriented_;
    std::vector<uint8_t> reversed_;
    std::vector<uint8_t> window_;
};
