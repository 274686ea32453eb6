// Read-by-read coder of packed bases. Reads stored next to each other usually come from the same
// stretch of the genome, so each read is coded against a running consensus (the contig) of the
// reads before it: a flag says whether it lies on the contig, then its strand, its shift against
// the read before and, for every base it shares with the contig, whether it differs (and how).
// Only the bases that reach past the contig, and reads that lie nowhere on it, are coded base by
// base, by a small context-mixing model that follows matches into the primer block and into
// the earlier contigs of the block. Encoder and decoder run the same steps on the same state;
// only the encoder searches for alignments, so decoding is a few cheap decisions per read.
// Blocks after the primer can instead see the primer's contigs as a reference: a read that lies
// on no contig of its block is then given a place in that reference and coded by its
// differences, and a contig started that way predicts the bases that reach past its ends from
// the reference as well. A file may also store its reference: the contigs of a sample of its
// reads, joined into long stretches, in which every block places its reads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "max/max_codec.h"
#include "max/max_model.h"

namespace {

using namespace max_model;

// Codes nothing: the encoder's choices run over a block without a code, which builds the
// contigs a reference is made of.
struct NullCoder {
    int code(int bit, int /*p1*/) { return bit; }
};

// An adaptive probability: the wide counter (22-bit probability of a 1, hit count) read as 16
// bits, kept away from 0 and 1.
struct Bit {
    uint32_t state = WIDE_START;
    int p16() const { return std::max(1, std::min(65535, static_cast<int>(state >> 16))); }
};

// ---- Parameters

// The encoder's seeds: runs of SEED bases of the read, every SEED_STEP bases, looked up in the
// index of the contigs' bases.
constexpr int SEED = 16;
constexpr int SEED_STEP = 8;
constexpr int SEED_BITS_MAX = 21;
// A contig spans at most this many positions; a read that would make it longer starts a new one.
constexpr int64_t CONTIG_SPAN = int64_t{1} << 16;
// The encoder's price of a base that differs from the contig and of a base coded on its own,
// in eighths of a bit: an alignment is taken when it costs less than coding the read anew.
constexpr int PRICE_MISMATCH = 96;
constexpr int PRICE_NEW = 6;
constexpr int PRICE_READ_NEW = 12;  // per base of a read coded on its own
// Numbers (shifts, contig ranks) of up to NUMBER_BITS_MAX bits.
constexpr int NUMBER_BITS_MAX = 31;
// Positions in the read, for the contexts of differences (later positions share the last).
constexpr int POSITION_CLASSES = 256;
// The base-by-base model: an order-NEW_ORDER direct context and a match model that looks up
// the latest MATCH_RUN bases in the block's earlier reads and in the primer.
constexpr int NEW_ORDER = 9;
constexpr int MATCH_RUN = 16;
constexpr int MATCH_CAP = 31;
constexpr int MATCH_MISSES = 8;
constexpr int NEW_INPUTS = 4;
constexpr int NEW_SETS = 4 * 3;
constexpr int EARLIER_BITS_MAX = 22;
// Runs of the block's earlier reads are indexed at every EARLIER_STEP-th position only: a match
// is then found within a few bases, at a fraction of the index writes.
constexpr int EARLIER_STEP = 4;
// The index of the reference's text for the base-by-base model.
constexpr int TEXT_BITS_MAX = 23;
// The encoder's index of the reference's runs of SEED bases. Each slot keeps the latest run
// hashed to it, so a reference of a large genome (tens of millions of bases, made from a whole
// file) needs about as many slots as bases for a read's seeds to find its place: on a 200 Mb
// genome (a reference of 227 M bases) 2^27 slots rather than 2^26 make the bases 18 % smaller.
constexpr int REFERENCE_BITS_MAX = 27;
// The encoder's price of a base predicted by the reference that agrees with it, in eighths of a
// bit, and of a read's place in the reference beyond the bits of its position.
constexpr int PRICE_REFERENCE = 2;
constexpr int PRICE_PLACE = 24;
// How a read is coded: on its own, on a contig of the block, or placed in the reference.
enum Kind { NEW_READ = 0, ON_CONTIG = 1, PLACED = 2 };

// The shortest overlap of a read with a contig, for a read of `length` bases.
int min_overlap(int32_t length) { return std::min<int32_t>(length, 20); }

int earlier_bits(uint64_t bases) { return table_bits(bases / 2, EARLIER_BITS_MAX); }
int seed_bits(uint64_t bases) { return table_bits(bases / 2, SEED_BITS_MAX); }

// Bits of the adaptive number coder: zero or not, the bit length in unary, the two bits below
// the top one by length, the rest shared.
struct NumberBits {
    Bit zero;
    Bit length[NUMBER_BITS_MAX + 1];
    Bit top[NUMBER_BITS_MAX + 1][3];
    Bit rest;
};

// Counts of set marks at times 1..n, with the k-th mark found in log n steps.
class MarkTree {
  public:
    explicit MarkTree(size_t n) : tree_(n + 1, 0) {
        while ((size_t{1} << (top_ + 1)) <= n) ++top_;
    }
    void add(size_t t, int delta) {
        for (; t < tree_.size(); t += t & (~t + 1)) tree_[t] += delta;
    }
    int64_t count_to(size_t t) const {
        int64_t sum = 0;
        for (; t > 0; t -= t & (~t + 1)) sum += tree_[t];
        return sum;
    }
    // The smallest t with count_to(t) >= k (k >= 1), or 0 when there is none.
    size_t find(int64_t k) const {
        size_t t = 0;
        for (int b = top_; b >= 0; --b) {
            const size_t next = t + (size_t{1} << b);
            if (next < tree_.size() && tree_[next] < k) {
                t = next;
                k -= tree_[next];
            }
        }
        return t + 1 < tree_.size() ? t + 1 : 0;
    }

  private:
    std::vector<int32_t> tree_;
    int top_ = 0;
};

// A contig's place in the reference: contig position x lies at reference position anchor + x
// while that is inside [low, high), one piece.
struct Place {
    bool valid = false;
    int64_t anchor = 0;
    int64_t low = 0;
    int64_t high = 0;
    bool holds(int64_t x) const { return valid && anchor + x >= low && anchor + x < high; }
};

// A contig: the consensus of the reads laid on it, with the votes of every position.
struct Contig {
    int64_t low = 0;  // positions [low, high) are held
    int64_t high = 0;
    int64_t pad = 0;  // storage index of position 0
    int64_t last_start = 0;
    int last_strand = 0;
    size_t used = 0;  // time of the latest read laid on it
    // Where a contig started by a read placed in the reference lies there: it predicts the
    // bases past the contig's ends.
    Place place;
    std::vector<uint8_t> consensus;
    std::vector<uint8_t> votes;  // four per position
    int base(int64_t x) const { return consensus[static_cast<size_t>(x + pad)]; }
    uint8_t* votes_at(int64_t x) { return &votes[static_cast<size_t>(x + pad) * 4]; }
    const uint8_t* votes_at_const(int64_t x) const {
        return &votes[static_cast<size_t>(x + pad) * 4];
    }
    // Makes room for positions [from, to).
    void reach(int64_t from, int64_t to) {
        if (from + pad < 0) {
            const int64_t grow = std::max<int64_t>(-(from + pad), 64);
            consensus.insert(consensus.begin(), static_cast<size_t>(grow), 0);
            votes.insert(votes.begin(), static_cast<size_t>(grow) * 4, 0);
            pad += grow;
        }
        if (to + pad > static_cast<int64_t>(consensus.size())) {
            consensus.resize(static_cast<size_t>(to + pad), 0);
            votes.resize(static_cast<size_t>(to + pad) * 4, 0);
        }
    }
};

// State shared by encoder and decoder. `Encoding` adds what only the encoder needs: the seed
// index of the contigs.
template <class Coder, bool Encoding>
class ReadCoder {
    // Without a code only the contigs are followed: no base is modelled.
    static constexpr bool Modelling = !std::is_same<Coder, NullCoder>::value;

  public:
    // `packed`: the block's reads, of which those already coded are read back as text.
    // `primer`: a further text for matches of the base-by-base model (the primer's reads, or the
    // text of its contigs); `reference`: the primer's contigs as places for reads, when the
    // block is coded against them (then `primer` is the same).
    ReadCoder(Coder* coder, const uint8_t* packed, int32_t length, int64_t reads,
              const BasesPrimer* primer, const BasesPrimer* reference = nullptr)
        : coder_(coder),
          packed_(packed),
          bytes_per_read_(packed_bases_size(length)),
          length_(length),
          min_overlap_(min_overlap(length)),
          primer_(primer),
          reference_(reference),
          direct_(Modelling ? size_t{4} << (2 * NEW_ORDER) : 1, COUNTER_START),
          earlier_bits_(Modelling ? earlier_bits(static_cast<uint64_t>(reads) * length) : 0),
          earlier_index_(size_t{1} << earlier_bits_, 0),
          marks_(static_cast<size_t>(reads) + 1),
          owner_(static_cast<size_t>(reads) + 2, 0),
          stretch_(stretch_table().value),
          reciprocal_(rate_table().reciprocal) {
        for (int s = 0; s < NEW_SETS; ++s)
            for (int i = 0; i < NEW_INPUTS; ++i) weights_[s][i] = 1 << 14;
        std::fill_n(&match_strength_[0][0], sizeof match_strength_ / sizeof(uint32_t), WIDE_START);
        oriented_.resize(static_cast<size_t>(length));
        both_[0].resize(static_cast<size_t>(length));
        both_[1].resize(static_cast<size_t>(length));
        if (reference_) {
            reference_size_ = static_cast<int64_t>(reference_->reference.size());
            while ((reference_size_ - 1) >> place_bits_ > 0) ++place_bits_;
        }
        if (Encoding) {
            seed_bits_ = seed_bits(static_cast<uint64_t>(reads) * length);
            seeds_.assign(size_t{1} << seed_bits_, 0);
        }
    }
    bool ready() const { return direct_.data && earlier_index_.data; }

    // The encoder's choice for a read.
    struct Choice {
        int kind = NEW_READ;
        int strand = 0;
        uint32_t contig = 0;
        int64_t start = 0;   // ON_CONTIG: contig position of the oriented read's first base;
                             // PLACED: the reference position of its first base in the piece
        int32_t offset = 0;  // PLACED: that base's offset in the oriented read
    };

    // The best alignment of `read` (forward bases) on a contig or in the reference, or none.
    Choice search(const uint8_t* read) {
        Choice best;
        if (length_ < SEED) return best;
        int64_t best_price = static_cast<int64_t>(PRICE_READ_NEW) * length_;
        if (!contigs_.empty()) search_contigs(read, &best, &best_price);
        // A place in the reference costs its position's bits at least.
        if (reference_ && !reference_->reference_index.empty() &&
            best_price > 8 * place_bits_ + PRICE_PLACE)
            search_reference(read, &best, &best_price);
        return best;
    }

    void search_contigs(const uint8_t* read, Choice* chosen, int64_t* chosen_price) {
        Choice& best = *chosen;
        int64_t& best_price = *chosen_price;
        tried_.clear();
        candidates_.clear();
        in_use_ = marks_.count_to(now_);
        // The seeds' entries of both strands are fetched before any is read.
        uint64_t forward = 0, reverse = 0;
        for (int32_t i = 0; i < length_; ++i) {
            forward = ((forward << 2) | read[i]) & order_mask(SEED);
            reverse = ((reverse << 2) | (3u - read[length_ - 1 - i])) & order_mask(SEED);
            const int32_t j = i + 1 - SEED;
            if (j < 0 || j % SEED_STEP != 0) continue;
            __builtin_prefetch(&seeds_[seed_slot(forward)]);
            __builtin_prefetch(&seeds_[seed_slot(reverse)]);
        }
        // The candidates, in order of strand and offset; their contigs are fetched, then the
        // contigs' bases, before any is priced.
        for (int strand = 0; strand < 2; ++strand) {
            uint8_t* o = both_[strand].data();
            for (int32_t i = 0; i < length_; ++i)
                o[i] = static_cast<uint8_t>(strand ? 3 - read[length_ - 1 - i] : read[i]);
            uint64_t kmer = 0;
            for (int32_t i = 0; i < length_; ++i) {
                kmer = ((kmer << 2) | o[i]) & order_mask(SEED);
                const int32_t j = i + 1 - SEED;
                if (j < 0 || j % SEED_STEP != 0) continue;
                const uint64_t entry = seeds_[seed_slot(kmer)];
                if (entry == 0) continue;
                const uint32_t c = static_cast<uint32_t>(entry >> 32) - 1;
                const int64_t start =
                    static_cast<int64_t>(static_cast<uint32_t>(entry)) - (int64_t{1} << 31) - j;
                const uint64_t key =
                    (uint64_t{c} << 32) ^
                    static_cast<uint64_t>((start + (int64_t{1} << 30)) * 2 + strand);
                if (std::find(tried_.begin(), tried_.end(), key) != tried_.end()) continue;
                tried_.push_back(key);
                candidates_.push_back({c, strand, start});
                __builtin_prefetch(&contigs_[c]);
            }
        }
        for (const Candidate& candidate : candidates_) {
            const Contig& contig = contigs_[candidate.contig];
            const int64_t from = std::max(candidate.start, contig.low) + contig.pad;
            __builtin_prefetch(contig.consensus.data() + from);
            __builtin_prefetch(contig.consensus.data() + from + 63);
        }
        for (const Candidate& candidate : candidates_) {
            const int64_t price = price_of(both_[candidate.strand].data(), candidate.strand,
                                           candidate.contig, candidate.start, best_price);
            if (price < best_price) {
                best_price = price;
                best.kind = ON_CONTIG;
                best.strand = candidate.strand;
                best.contig = candidate.contig;
                best.start = candidate.start;
            }
        }
    }

    // Places in the reference: the runs of SEED bases at every SEED_STEP-th offset of both
    // strands of the read, looked up in the reference's index.
    void search_reference(const uint8_t* read, Choice* chosen, int64_t* chosen_price) {
        const BasesPrimer& ref = *reference_;
        const int shift = 64 - ref.reference_bits;
        tried_.clear();
        for (int strand = 0; strand < 2; ++strand) {
            orient(read, strand);
            const uint8_t* o = oriented_.data();
            uint64_t kmer = 0;
            for (int32_t i = 0; i < length_; ++i) {
                kmer = ((kmer << 2) | o[i]) & order_mask(SEED);
                const int32_t j = i + 1 - SEED;
                if (j < 0 || j % SEED_STEP != 0) continue;
                const uint32_t entry = ref.reference_index[static_cast<size_t>(
                    (kmer * 0x9E3779B97F4A7C15ull) >> shift)];
                if (entry == 0) continue;
                const int64_t at = static_cast<int64_t>(entry) - 1 - j;  // of the read's base 0
                const uint64_t key = static_cast<uint64_t>(at + (int64_t{1} << 32)) * 2 + strand;
                if (std::find(tried_.begin(), tried_.end(), key) != tried_.end()) continue;
                tried_.push_back(key);
                const size_t piece = piece_of(entry - 1);
                const int64_t a = ref.pieces[piece], b = ref.pieces[piece + 1];
                const int32_t first = static_cast<int32_t>(std::max<int64_t>(0, a - at));
                const int32_t last = static_cast<int32_t>(std::min<int64_t>(length_, b - at));
                int64_t price = 8 * place_bits_ + PRICE_PLACE +
                                static_cast<int64_t>(PRICE_NEW) * (length_ - (last - first)) +
                                (first > 0 ? 16 : 0);
                for (int32_t k = first; k < last && price < *chosen_price; ++k)
                    price += o[k] == (ref.reference[static_cast<size_t>(at + k)] & 3)
                                 ? PRICE_REFERENCE
                                 : PRICE_MISMATCH;
                if (price < *chosen_price) {
                    *chosen_price = price;
                    chosen->kind = PLACED;
                    chosen->strand = strand;
                    chosen->start = at + first;
                    chosen->offset = first;
                }
            }
        }
    }

    // The piece that holds reference position q.
    size_t piece_of(int64_t q) const {
        const std::vector<uint32_t>& pieces = reference_->pieces;
        return static_cast<size_t>(
                   std::upper_bound(pieces.begin(), pieces.end(), static_cast<uint32_t>(q)) -
                   pieces.begin()) -
               1;
    }

    // Codes one read. Encoding: `read` holds its forward bases and `choice` the alignment.
    // Decoding: the read's bases are written to `read`. False when the data cannot be decoded.
    bool code_read(uint8_t* read, const Choice& choice) {
        ++now_;
        int kind = code(&flag_[last_flag_], choice.kind == ON_CONTIG) ? ON_CONTIG : NEW_READ;
        if (kind == NEW_READ && reference_ && reference_size_ > 0 &&
            code(&placed_[last_flag_], choice.kind == PLACED))
            kind = PLACED;
        last_flag_ = kind;
        if (kind == NEW_READ) {
            if (Modelling) {
                begin_piece(0, 0);
                for (int32_t i = 0; i < length_; ++i)
                    read[i] = static_cast<uint8_t>(new_base(read[i]));
            }
            start_contig(read, 0);
            remember(read);
            return true;
        }
        if (kind == PLACED) return code_placed(read, choice);
        // Which contig: how many others were used since it was.
        const int64_t in_use = marks_.count_to(now_ - 1);
        int64_t rank = 0;
        if (Encoding) rank = in_use - marks_.count_to(contigs_[choice.contig].used);
        if (!code_number(&rank_bits_, rank, &rank) || rank < 0 || rank >= in_use) return false;
        const size_t time = marks_.find(in_use - rank);
        if (time == 0) return false;
        Contig& contig = contigs_[owner_[time]];
        const int strand = code(&strand_[contig.last_strand], choice.strand);
        int64_t shift = Encoding ? choice.start - contig.last_start : 0;
        const int64_t magnitude = shift < 0 ? -shift : shift;
        int64_t coded = magnitude;
        if (!code_number(&shift_bits_[strand != contig.last_strand ? 1 : 0], magnitude, &coded))
            return false;
        if (coded != 0 && code(&sign_[strand != contig.last_strand ? 1 : 0], shift < 0))
            coded = -coded;
        const int64_t start = contig.last_start + coded;
        if (start + length_ < contig.low + min_overlap_ || start > contig.high - min_overlap_ ||
            std::max(contig.high, start + length_) - std::min(contig.low, start) > CONTIG_SPAN)
            return false;
        uint8_t* o = oriented_.data();
        if (Encoding) orient(read, strand);
        const int32_t first = static_cast<int32_t>(std::max<int64_t>(0, contig.low - start));
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(length_, contig.high - start));
        // The shared bases: does each differ from the contig, and to what.
        int since_difference = 8;
        for (int32_t i = first; i < last; ++i) {
            const int64_t x = start + i;
            const int c = contig.base(x);
            const uint8_t* v = contig.votes_at(x);
            const int total = v[0] + v[1] + v[2] + v[3];
            const int n = v[c];
            const int confidence = total > n ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
            // The other base the contig has seen here, if any, is the likeliest replacement.
            int second = 3;
            int second_votes = 0;
            for (int k = 1; k < 4; ++k) {
                const int b = (c + k) & 3;
                if (v[b] > second_votes) {
                    second_votes = v[b];
                    second = k - 1;
                }
            }
            code_against(o, i, strand, c, confidence, second, differs_, &since_difference);
        }
        // Bases past the contig's end, after the contig's last bases: from the reference as long
        // as the contig's place there reaches, then base by base.
        if (last < length_) {
            int32_t i = extend_up(o, last, start, strand, contig.place);
            if (i < length_ && Modelling) {
                const int64_t to = start + i;
                uint64_t h = 0;
                const int64_t from = std::max(contig.low, to - 32);
                for (int64_t x = from; x < to; ++x)
                    h = (h << 2) |
                        static_cast<uint64_t>(x < contig.high ? contig.base(x) : o[x - start]);
                begin_piece(h, static_cast<int>(to - from));
                for (; i < length_; ++i) o[i] = static_cast<uint8_t>(new_base(o[i]));
            }
        }
        // Bases before the contig's start: the other strand's continuation past it.
        if (first > 0) {
            int32_t i = extend_down(o, first - 1, start, strand, contig.place);
            if (i >= 0 && Modelling) {
                const int64_t from = start + i + 1;
                uint64_t h = 0;
                const int64_t to = std::min(contig.high, from + 32);
                for (int64_t x = to - 1; x >= from; --x)
                    h = (h << 2) | static_cast<uint64_t>(
                                       3 - (x >= contig.low ? contig.base(x) : o[x - start]));
                begin_piece(h, static_cast<int>(to - from));
                for (; i >= 0; --i) o[i] = static_cast<uint8_t>(3 - new_base(3 - o[i]));
            }
        }
        // The contig takes the read in.
        const int64_t old_low = contig.low, old_high = contig.high;
        contig.reach(start, start + length_);
        for (int32_t i = first; i < last; ++i) vote(&contig, start + i, o[i]);
        for (int32_t i = last; i < length_; ++i) set_base(&contig, start + i, o[i]);
        for (int32_t i = 0; i < first; ++i) set_base(&contig, start + i, o[i]);
        contig.low = std::min(contig.low, start);
        contig.high = std::max(contig.high, start + length_);
        const uint32_t id = owner_[time];
        if (Encoding) {
            if (contig.high > old_high) index_seeds(id, old_high - SEED + 1, contig.high);
            if (contig.low < old_low) index_seeds(id, contig.low, old_low);
        }
        contig.last_start = start;
        contig.last_strand = strand;
        marks_.add(contig.used, -1);
        marks_.add(now_, 1);
        contig.used = now_;
        owner_[now_] = id;
        if (!Encoding) {
            for (int32_t i = 0; i < length_; ++i)
                read[i] = static_cast<uint8_t>(strand ? 3 - o[length_ - 1 - i] : o[i]);
        }
        remember(read);
        return true;
    }

    // A read placed in the reference: its strand, the reference position of its first base that
    // the place's piece holds, and that base's offset in the oriented read. The bases the piece
    // holds are coded against it, the others base by base; the read starts a contig anchored
    // there.
    bool code_placed(uint8_t* read, const Choice& choice) {
        const int strand = code(&placed_strand_, choice.strand);
        int64_t q = 0;
        for (int k = place_bits_ - 1; k >= 0; --k)
            q |= static_cast<int64_t>(coder_->code(Encoding ? (choice.start >> k) & 1 : 0, 32768))
                 << k;
        int64_t offset = Encoding ? choice.offset : 0;
        if (q >= reference_size_ || !code_number(&offset_bits_, offset, &offset) ||
            offset >= length_)
            return false;
        const size_t piece = piece_of(q);
        const int64_t at = q - offset;  // reference position of the oriented read's base 0
        const int32_t first = static_cast<int32_t>(offset);
        const int32_t last =
            static_cast<int32_t>(std::min<int64_t>(length_, reference_->pieces[piece + 1] - at));
        uint8_t* o = oriented_.data();
        if (Encoding) orient(read, strand);
        int since = 8;
        for (int32_t i = first; i < last; ++i) code_text(o, i, strand, at + i, &since);
        // Bases past the piece, base by base.
        const int32_t above = last;
        if (Modelling && above < length_) {
            uint64_t h = 0;
            const int32_t from = std::max(first, above - 32);
            for (int32_t i = from; i < above; ++i) h = (h << 2) | o[i];
            begin_piece(h, above - from);
            for (int32_t i = above; i < length_; ++i) o[i] = static_cast<uint8_t>(new_base(o[i]));
        }
        const int32_t below = first - 1;
        if (Modelling && below >= 0) {
            uint64_t h = 0;
            const int32_t to = std::min(length_, below + 1 + 32);
            for (int32_t i = to - 1; i > below; --i) h = (h << 2) | static_cast<uint64_t>(3 - o[i]);
            begin_piece(h, to - below - 1);
            for (int32_t i = below; i >= 0; --i)
                o[i] = static_cast<uint8_t>(3 - new_base(3 - o[i]));
        }
        start_contig(o, strand);
        // The contig's position x lies at reference position at + x, within the piece.
        Contig& contig = contigs_.back();
        contig.place.valid = true;
        contig.place.anchor = at;
        contig.place.low = reference_->pieces[piece];
        contig.place.high = reference_->pieces[piece + 1];
        if (!Encoding) {
            for (int32_t i = 0; i < length_; ++i)
                read[i] = static_cast<uint8_t>(strand ? 3 - o[length_ - 1 - i] : o[i]);
        }
        remember(read);
        return true;
    }

    // Oriented bases o[i], o[i + 1], ... at contig positions start + i, ... as long as `place`
    // holds them: each is coded against the reference's base there. Returns the first offset
    // not coded.
    int32_t extend_up(uint8_t* o, int32_t i, int64_t start, int strand, const Place& place) {
        int since = 8;
        for (; i < length_ && place.holds(start + i); ++i)
            code_text(o, i, strand, place.anchor + start + i, &since);
        return i;
    }

    // The same downwards, from o[i] to o[0]. Returns the last offset not coded (-1 when all
    // are).
    int32_t extend_down(uint8_t* o, int32_t i, int64_t start, int strand, const Place& place) {
        int since = 8;
        for (; i >= 0 && place.holds(start + i); --i)
            code_text(o, i, strand, place.anchor + start + i, &since);
        return i;
    }

    // o[i] against the reference's base at t, with its confidence there.
    void code_text(uint8_t* o, int32_t i, int strand, int64_t t, int* since) {
        const int r = reference_->reference[static_cast<size_t>(t)];
        code_against(o, i, strand, r & 3, r >> 2, 3, reference_differs_, since);
    }

    // The oriented base o[i] against the expected base c: whether it differs (context: its
    // position in the read as stored, the confidence in c, a difference among the three bases
    // before) and, when it does, which of the three others it is (context: c and `second`, the
    // other base seen there, 3 when none).
    void code_against(uint8_t* o, int32_t i, int strand, int c, int confidence, int second,
                      Bit* table, int* since_difference) {
        const int position = std::min<int32_t>(strand ? length_ - 1 - i : i, POSITION_CLASSES - 1);
        const int context = (position * 4 + confidence) * 2 + (*since_difference < 3);
        ++*since_difference;
        if (!code(&table[context], Encoding && o[i] != c, 1000)) {
            o[i] = static_cast<uint8_t>(c);
            return;
        }
        *since_difference = 0;
        Bit* sub = substitute_[c * 4 + second];
        const int r0 = Encoding ? ((o[i] - c - 1) & 3) : 0;
        int r = code(&sub[0], r0 != 0);
        if (r) r += code(&sub[1], r0 == 2);
        o[i] = static_cast<uint8_t>((c + 1 + r) & 3);
    }

    // The contigs, one piece each, as a reference for other blocks.
    void export_reference(BasesPrimer* out) const {
        out->reference.clear();
        out->pieces.clear();
        for (const Contig& contig : contigs_) {
            out->pieces.push_back(static_cast<uint32_t>(out->reference.size()));
            for (int64_t x = contig.low; x < contig.high; ++x) {
                const int c = contig.base(x);
                const uint8_t* v = contig.votes_at_const(x);
                const int total = v[0] + v[1] + v[2] + v[3];
                const int n = v[c];
                const int confidence = total > n ? 3 : n >= 4 ? 2 : n >= 2 ? 1 : 0;
                out->reference.push_back(static_cast<uint8_t>(c | (confidence << 2)));
            }
        }
        out->pieces.push_back(static_cast<uint32_t>(out->reference.size()));
    }

  private:
    int code(Bit* bit, int value, int limit = 255) {
        const int b = coder_->code(value, bit->p16());
        wide_counter_update(&bit->state, b, limit);
        return b;
    }

    // A number >= 0: zero or not, its bit length, then the bits below the top one.
    bool code_number(NumberBits* set, int64_t value, int64_t* out) {
        if (code(&set->zero, value == 0)) {
            *out = 0;
            return true;
        }
        const uint64_t v = static_cast<uint64_t>(value);
        int bits = 0;
        if (Encoding)
            while ((v >> bits) > 1) ++bits;
        int n = 0;
        while (code(&set->length[n], n < bits)) {
            if (++n >= NUMBER_BITS_MAX) return false;
        }
        uint64_t m = 1;
        for (int k = n - 1; k >= 0; --k) {
            Bit* b = k == n - 1   ? &set->top[n][0]
                     : k == n - 2 ? &set->top[n][1 + (m & 1)]
                                  : &set->rest;
            m = (m << 1) | static_cast<uint64_t>(code(b, (v >> k) & 1));
        }
        *out = static_cast<int64_t>(m);
        return true;
    }

    // ---- Base-by-base model

    void begin_piece(uint64_t history, int count) {
        history_ = history;
        history_count_ = count;
        match_text_ = NONE;
        match_length_ = 0;
        match_misses_ = 0;
        // The earlier reads are indexed at every EARLIER_STEP-th position: the runs ending
        // up to EARLIER_STEP - 1 bases back are looked up as well, so that a piece finds its
        // match from its first base.
        for (int back = 0; back < EARLIER_STEP && history_count_ >= MATCH_RUN + back; ++back) {
            const uint64_t key = hash_of(history_ >> (2 * back), MATCH_RUN);
            const uint32_t entry = earlier_index_.data[key >> (64 - earlier_bits_)];
            if (entry != 0 && try_match(EARLIER, entry + static_cast<uint32_t>(back))) return;
        }
        find_match();
    }

    int new_base(int value) {
        const int predicted = match_text_ ? text_base(match_text_, match_position_) : -1;
        const int length_class = !match_text_         ? 0
                                 : match_length_ < 16 ? 1
                                 : match_length_ < 28 ? 2
                                                      : 3;
        uint16_t* slot = direct_.data + (history_ & order_mask(NEW_ORDER)) * 4;
        const int high = code_new_bit(slot, 0, 0, predicted, length_class, value >> 1);
        const int low = code_new_bit(slot, 1 + high, high, predicted, length_class, value & 1);
        const int base = (high << 1) | low;
        // The match moves on.
        if (match_text_) {
            if (predicted == base) {
                ++match_length_;
                if ((match_length_ & 15) == 0 && match_misses_ > 0) --match_misses_;
            } else {
                match_length_ = 0;
                if (++match_misses_ > MATCH_MISSES) match_text_ = NONE;
            }
            // A match ends with the read (or the reference's piece) it runs in.
            if (match_text_ && ++match_position_ == match_end_) match_text_ = NONE;
        }
        history_ = (history_ << 2) | static_cast<uint64_t>(base);
        ++history_count_;
        // A match that missed keeps its place; others are looked for now and then beside it.
        if (!match_text_ || (match_length_ < MATCH_RUN && (history_count_ & 3) == 0)) find_match();
        // Without a match the next base looks up one of four entries: they are fetched while
        // it is coded.
        if (!match_text_ && history_count_ + 1 >= MATCH_RUN) {
            for (uint64_t next = 0; next < 4; ++next) {
                const uint64_t key = hash_of((history_ << 2) | next, MATCH_RUN);
                __builtin_prefetch(earlier_index_.data + (key >> (64 - earlier_bits_)));
                if (primer_ && !primer_->table.empty())
                    __builtin_prefetch(primer_->table.data() + (key >> (64 - primer_->bits)));
            }
        }
        return base;
    }

    // One of the two decisions of a base: node 0 the high bit, 1 and 2 the low bit after a high
    // bit of 0 or 1.
    int code_new_bit(uint16_t* slot, int node, int high, int predicted, int length_class,
                     int value) {
        const int16_t* st = stretch_;
        const int decision = node == 0 ? 0 : 1;
        int inputs[NEW_INPUTS];
        inputs[0] = st[counter_p12(slot[node])];
        int expected = -1;
        int strength_index = 0;
        inputs[1] = 0;
        inputs[2] = 0;
        if (predicted >= 0 && (decision == 0 || (predicted >> 1) == high)) {
            expected = decision == 0 ? predicted >> 1 : predicted & 1;
            strength_index = std::min(match_length_, MATCH_CAP) * 4 + std::min(match_misses_, 3);
            const int strength = st[wide_p12(match_strength_[decision][strength_index])];
            inputs[1] = expected ? strength : -strength;
            inputs[2] = expected ? 256 : -256;
        }
        inputs[3] = 256;
        int32_t* w = weights_[length_class * 3 + node];
        int64_t dot = 0;
        for (int k = 0; k < NEW_INPUTS; ++k) dot += static_cast<int64_t>(inputs[k]) * w[k];
        const int mixed = std::max(-2047, std::min(2047, static_cast<int>(dot >> 16)));
        const int p12 = squash(mixed);
        const int bit = coder_->code(value, std::max(1, std::min(4095, p12)) << 4);
        const int err = ((bit << 12) - p12) * 3;
        for (int k = 0; k < NEW_INPUTS; ++k) w[k] += (inputs[k] * err) >> 14;
        counter_update(&slot[node], bit, 15, reciprocal_);
        if (expected >= 0)
            wide_counter_update(&match_strength_[decision][strength_index], bit == expected, 1000);
        return bit;
    }

    // Looks the latest MATCH_RUN bases up in the block's earlier reads, then in the primer.
    void find_match() {
        if (history_count_ < MATCH_RUN) return;
        const uint64_t key = hash_of(history_, MATCH_RUN);
        if (try_match(EARLIER, earlier_index_.data[key >> (64 - earlier_bits_)])) return;
        if (primer_ && !primer_->table.empty())
            try_match(PRIMER, primer_->table[key >> (64 - primer_->bits)]);
    }

    // The texts a match runs in: the block's reads coded so far, each followed by its reverse
    // complement, and the primer's text.
    enum Text { NONE = 0, EARLIER = 1, PRIMER = 2 };

    int64_t text_size(int text) const {
        return text == EARLIER ? 2 * static_cast<int64_t>(length_) * remembered_
                               : static_cast<int64_t>(primer_->text.size());
    }

    int text_base(int text, int64_t t) const {
        if (text == PRIMER) return primer_->text[static_cast<size_t>(t)];
        const int64_t read = t / (2 * length_);
        const int64_t within = t % (2 * length_);
        const uint8_t* bases = packed_ + read * bytes_per_read_;
        return within < length_ ? packed_base(bases, within)
                                : 3 - packed_base(bases, 2 * length_ - 1 - within);
    }

    bool try_match(int text, uint32_t entry) {
        if (entry == 0) return false;
        const int64_t next = static_cast<int64_t>(entry) - 1;
        if (match_text_ == text && match_position_ == next) return false;
        if (next < MATCH_RUN || next >= text_size(text)) return false;
        for (int k = 0; k < MATCH_RUN; ++k)
            if (text_base(text, next - 1 - k) != static_cast<int>((history_ >> (2 * k)) & 3))
                return false;
        match_text_ = text;
        match_position_ = next;
        match_end_ = (next / length_ + 1) * length_;
        if (text == PRIMER && reference_) {
            // The reference's text is its pieces, then the reverse complement of all of them.
            const int64_t size = reference_size_;
            const bool reverse = next >= size;
            const size_t piece = piece_of(reverse ? 2 * size - 1 - next : next);
            match_end_ =
                reverse ? 2 * size - reference_->pieces[piece] : reference_->pieces[piece + 1];
        }
        match_length_ = MATCH_RUN;
        match_misses_ = 0;
        return true;
    }

    // The read, then its reverse complement, join the block's text (read from the packed reads),
    // runs of MATCH_RUN bases indexed.
    void remember(const uint8_t* read) {
        if (!Modelling) return;
        uint32_t* index = earlier_index_.data;
        for (int strand = 0; strand < 2; ++strand) {
            const int64_t at = (2 * remembered_ + strand) * length_;
            uint64_t h = 0;
            for (int32_t k = 0; k < length_; ++k) {
                const int base = strand ? 3 - read[length_ - 1 - k] : read[k];
                if (k >= MATCH_RUN && (k & (EARLIER_STEP - 1)) == 0)
                    index[hash_of(h, MATCH_RUN) >> (64 - earlier_bits_)] =
                        static_cast<uint32_t>(at + k + 1);
                h = (h << 2) | static_cast<uint64_t>(base);
            }
        }
        ++remembered_;
    }

    // ---- Contigs

    // A contig of the oriented read `bases` at positions [0, L), whose strand is `strand`.
    void start_contig(const uint8_t* bases, int strand) {
        const uint32_t id = static_cast<uint32_t>(contigs_.size());
        contigs_.emplace_back();
        Contig& contig = contigs_.back();
        contig.reach(0, length_);
        for (int32_t i = 0; i < length_; ++i) set_base(&contig, i, bases[i]);
        contig.high = length_;
        contig.last_strand = strand;
        contig.used = now_;
        marks_.add(now_, 1);
        owner_[now_] = id;
        if (Encoding) index_seeds(id, 0, length_);
    }

    void set_base(Contig* contig, int64_t x, int base) {
        uint8_t* v = contig->votes_at(x);
        v[0] = v[1] = v[2] = v[3] = 0;
        v[base] = 1;
        contig->consensus[static_cast<size_t>(x + contig->pad)] = static_cast<uint8_t>(base);
    }

    void vote(Contig* contig, int64_t x, int base) {
        uint8_t* v = contig->votes_at(x);
        if (++v[base] == 255)
            for (int k = 0; k < 4; ++k) v[k] = static_cast<uint8_t>(v[k] / 2);
        uint8_t& c = contig->consensus[static_cast<size_t>(x + contig->pad)];
        if (v[base] > v[c]) c = static_cast<uint8_t>(base);
    }

    // ---- The encoder's search

    void orient(const uint8_t* read, int strand) {
        uint8_t* o = oriented_.data();
        for (int32_t i = 0; i < length_; ++i)
            o[i] = static_cast<uint8_t>(strand ? 3 - read[length_ - 1 - i] : read[i]);
    }

    size_t seed_slot(uint64_t kmer) const {
        return static_cast<size_t>((kmer * 0x9E3779B97F4A7C15ull) >> (64 - seed_bits_));
    }

    // Seeds of contig `id` starting at positions [from, to) that fit in it.
    void index_seeds(uint32_t id, int64_t from, int64_t to) {
        const Contig& contig = contigs_[id];
        from = std::max(from, contig.low);
        if (from >= to || from + SEED > contig.high) return;
        uint64_t kmer = 0;
        for (int k = 0; k < SEED - 1; ++k) kmer = (kmer << 2) | contig.base(from + k);
        for (int64_t x = from; x < to && x + SEED <= contig.high; ++x) {
            kmer = ((kmer << 2) | contig.base(x + SEED - 1)) & order_mask(SEED);
            seeds_[seed_slot(kmer)] =
                (uint64_t{id + 1} << 32) | static_cast<uint32_t>(x + (int64_t{1} << 31));
        }
    }

    // The price of the oriented read `o` at `start` of contig `c`, or `limit` when it is no
    // better.
    int64_t price_of(const uint8_t* o, int strand, uint32_t c, int64_t start, int64_t limit) const {
        const Contig& contig = contigs_[c];
        const int64_t a = std::max(start, contig.low);
        const int64_t b = std::min(start + length_, contig.high);
        if (b - a < min_overlap_) return limit;
        if (std::max(contig.high, start + length_) - std::min(contig.low, start) > CONTIG_SPAN)
            return limit;
        const int64_t rank = in_use_ - marks_.count_to(contig.used);
        int rank_bits = 0;
        while ((rank >> rank_bits) > 0) ++rank_bits;
        int64_t price = static_cast<int64_t>(PRICE_NEW) * (length_ - (b - a)) +
                        (strand != contig.last_strand ? 8 : 0) + 16 * rank_bits;
        for (int64_t x = a; x < b; ++x) {
            if (o[x - start] != contig.base(x)) {
                price += PRICE_MISMATCH;
                if (price >= limit) return limit;
            }
        }
        if (contig.place.valid) {
            // Bases past the contig that its place in the reference predicts.
            for (int32_t i = 0; i < length_; ++i) {
                const int64_t x = start + i;
                if (x >= a && x < b) continue;
                if (!contig.place.holds(x)) continue;
                price +=
                    (o[i] == (reference_->reference[static_cast<size_t>(contig.place.anchor + x)] &
                              3)
                         ? PRICE_REFERENCE
                         : PRICE_MISMATCH) -
                    PRICE_NEW;
            }
            if (price >= limit) return limit;
        }
        return price;
    }

    Coder* coder_;
    const uint8_t* packed_;
    int64_t bytes_per_read_;
    int32_t length_;
    int32_t min_overlap_;
    const BasesPrimer* primer_;
    const BasesPrimer* reference_;
    Table<uint16_t> direct_;
    int earlier_bits_;
    Table<uint32_t> earlier_index_;
    std::vector<Contig> contigs_;
    MarkTree marks_;               // times at which a contig was last used
    std::vector<uint32_t> owner_;  // the contig used at each time
    size_t now_ = 0;               // the number of the read being coded, from 1
    std::vector<uint8_t> oriented_;
    std::vector<uint64_t> tried_;
    struct Candidate {
        uint32_t contig;
        int strand;
        int64_t start;
    };
    std::vector<Candidate> candidates_;
    std::vector<uint8_t> both_[2];  // the read on both strands, during a search
    int64_t in_use_ = 0;            // contigs in use, during a search
    int seed_bits_ = 12;
    std::vector<uint64_t> seeds_;  // contig + 1 and position + 2^31 of a seed
    const int16_t* stretch_;
    const int32_t* reciprocal_;
    int last_flag_ = 0;
    Bit flag_[3];
    Bit placed_[3];
    Bit placed_strand_;
    NumberBits offset_bits_;
    Bit reference_differs_[POSITION_CLASSES * 4 * 2];
    int64_t reference_size_ = 0;
    int place_bits_ = 0;  // bits of a reference position
    Bit strand_[2];
    Bit sign_[2];
    NumberBits rank_bits_;
    NumberBits shift_bits_[2];
    Bit differs_[POSITION_CLASSES * 4 * 2];
    Bit substitute_[16][2];
    uint64_t history_ = 0;
    int history_count_ = 0;
    int match_text_ = NONE;
    int64_t remembered_ = 0;  // reads of the block in the text
    int64_t match_position_ = 0;
    int64_t match_end_ = 0;  // the end of the read or piece the match runs in
    int match_length_ = 0;
    int match_misses_ = 0;
    uint32_t match_strength_[2][(MATCH_CAP + 1) * 4];
    int32_t weights_[NEW_SETS][NEW_INPUTS];
};

void unpack_read(const uint8_t* packed, int32_t length, uint8_t* bases) {
    for (int32_t i = 0; i < length; ++i) bases[i] = static_cast<uint8_t>(packed_base(packed, i));
}

}  // namespace

size_t max_reads_model_bytes(uint64_t bases) {
    // The direct table, the index of the block's reads, the encoder's seed index, and the
    // contigs: five bytes of consensus and votes per contig position, about a fifth of the bases
    // on reordered reads (counted here as one byte per base).
    return (size_t{4} << (2 * NEW_ORDER)) * sizeof(uint16_t) +
           (size_t{1} << earlier_bits(bases)) * sizeof(uint32_t) +
           (size_t{1} << seed_bits(bases)) * sizeof(uint64_t) + static_cast<size_t>(bases);
}

bool max_reads_compress(const uint8_t* packed, int64_t reads, int32_t length,
                        std::vector<uint8_t>* out, const BasesPrimer* primer) {
    if (length <= 0 || reads < 0 || length > CONTIG_SPAN / 4) return false;
    const int64_t bytes_per_read = packed_bases_size(length);
    if (!padding_is_zero(packed, reads, length)) return false;
    out->clear();
    out->reserve(static_cast<size_t>(reads * bytes_per_read / 8 + 64));
    Encoder16 encoder(out);
    using Coder = ReadCoder<Encoder16, true>;
    const bool reference = primer && !primer->pieces.empty();
    auto coder = std::make_unique<Coder>(&encoder, packed, length, reads, primer,
                                         reference ? primer : nullptr);
    if (!coder->ready()) return false;
    std::vector<uint8_t> read(static_cast<size_t>(length));
    for (int64_t r = 0; r < reads; ++r) {
        unpack_read(packed + r * bytes_per_read, length, read.data());
        const Coder::Choice choice = coder->search(read.data());
        if (!coder->code_read(read.data(), choice)) return false;
    }
    encoder.finish();
    return true;
}

bool max_reads_decompress(const uint8_t* payload, size_t size, int64_t reads, int32_t length,
                          uint8_t* packed, const BasesPrimer* primer, BasesPrimer* contigs) {
    if (length <= 0 || reads < 0 || length > CONTIG_SPAN / 4) return false;
    const int64_t bytes_per_read = packed_bases_size(length);
    if (reads > 0) std::memset(packed, 0, static_cast<size_t>(reads * bytes_per_read));
    Decoder16 decoder(payload, size);
    using Coder = ReadCoder<Decoder16, false>;
    const bool reference = primer && !primer->pieces.empty();
    auto coder = std::make_unique<Coder>(&decoder, packed, length, reads, primer,
                                         reference ? primer : nullptr);
    // Tables that could not be had say nothing about the data: not a damaged file.
    if (!coder->ready())
        fatal("out of memory: cannot allocate the bases model of the strongest mode\n");
    std::vector<uint8_t> read(static_cast<size_t>(length));
    const Coder::Choice none;
    for (int64_t r = 0; r < reads; ++r) {
        if (!coder->code_read(read.data(), none)) return false;
        uint8_t* out = packed + r * bytes_per_read;
        for (int32_t i = 0; i < length; ++i)
            out[i >> 2] |= static_cast<uint8_t>(read[static_cast<size_t>(i)]
                                                << packed_base_shift(static_cast<int>(i & 3)));
        if (decoder.consumed() > size) return false;
    }
    if (decoder.consumed() != size) return false;
    if (contigs) coder->export_reference(contigs);
    return true;
}

namespace {

// Adds what the blocks coded against a reference need beside its pieces: the base-by-base
// model's text (the pieces, then their reverse complement, with every run of MATCH_RUN bases
// inside a piece indexed by the position after it) and, for encoding, the index of the places.
void finish_reference(BasesPrimer* primer, bool for_encoding) {
    const std::vector<uint8_t>& ref = primer->reference;
    const std::vector<uint32_t>& pieces = primer->pieces;
    const size_t size = ref.size();
    std::vector<uint8_t>& text = primer->text;
    text.resize(2 * size);
    for (size_t k = 0; k < size; ++k) {
        text[k] = ref[k] & 3;
        text[2 * size - 1 - k] = static_cast<uint8_t>(3 - (ref[k] & 3));
    }
    primer->bits = table_bits(size, TEXT_BITS_MAX);
    primer->table.assign(size_t{1} << primer->bits, 0);
    for (int half = 0; half < 2; ++half) {
        for (size_t p = 0; p + 1 < pieces.size(); ++p) {
            const size_t a = half ? 2 * size - pieces[p + 1] : pieces[p];
            const size_t b = half ? 2 * size - pieces[p] : pieces[p + 1];
            uint64_t h = 0;
            for (size_t k = a; k < b; ++k) {
                if (k >= a + MATCH_RUN)
                    primer->table[hash_of(h, MATCH_RUN) >> (64 - primer->bits)] =
                        static_cast<uint32_t>(k + 1);
                h = (h << 2) | text[k];
            }
        }
    }
    if (!for_encoding) return;
    primer->reference_bits = table_bits(size, REFERENCE_BITS_MAX);
    const int shift = 64 - primer->reference_bits;
    primer->reference_index.assign(size_t{1} << primer->reference_bits, 0);
    for (size_t p = 0; p + 1 < pieces.size(); ++p) {
        const uint32_t a = pieces[p], b = pieces[p + 1];
        uint64_t kmer = 0;
        for (uint32_t x = a; x < b; ++x) {
            kmer = ((kmer << 2) | (ref[x] & 3u)) & order_mask(SEED);
            if (x + 1 < a + SEED) continue;
            primer->reference_index[static_cast<size_t>((kmer * 0x9E3779B97F4A7C15ull) >> shift)] =
                x + 2 - SEED;
        }
    }
}

// The contigs that the encoder's choices leave over the reads, found by running them without
// coding: they are those the block's own code makes, so that they equal what decoding it gives.
std::shared_ptr<BasesPrimer> contigs_of_choices(const uint8_t* packed, int64_t reads,
                                                int32_t length) {
    auto primer = std::make_shared<BasesPrimer>();
    primer->pieces.push_back(0);
    if (length > 0 && reads > 0 && length <= CONTIG_SPAN / 4) {
        const int64_t bytes_per_read = packed_bases_size(length);
        NullCoder none;
        using Coder = ReadCoder<NullCoder, true>;
        auto coder = std::make_unique<Coder>(&none, packed, length, reads, nullptr);
        std::vector<uint8_t> read(static_cast<size_t>(length));
        for (int64_t r = 0; r < reads; ++r) {
            unpack_read(packed + r * bytes_per_read, length, read.data());
            const Coder::Choice choice = coder->search(read.data());
            coder->code_read(read.data(), choice);
        }
        coder->export_reference(primer.get());
    }
    return primer;
}

}  // namespace

std::shared_ptr<const BasesPrimer> max_reads_primer_reference(const uint8_t* packed, int64_t reads,
                                                              int32_t length) {
    std::shared_ptr<BasesPrimer> primer = contigs_of_choices(packed, reads, length);
    finish_reference(primer.get(), true);
    return primer;
}

// ---- Joining the pieces of a reference made from a sample

// Contigs of reads in stored order are short (a few hundred bases) and overlap one another, on
// either strand, wherever the sample covers the genome more than once: joined into long stretches
// they hold the genome about once, and a read placed near a piece's end finds the bases past it
// in the stretch. Runs of JOIN_SEED bases at every JOIN_STEP-th position of each piece are
// indexed; a stretch grows by the pieces whose indexed runs its last bases hold and that agree
// with it where they overlap, and drops those it holds whole.
constexpr int JOIN_SEED = 16;
constexpr int JOIN_STEP = 4;
constexpr int JOIN_WINDOW = 64;     // the stretch's last bases searched for a piece's run
constexpr int JOIN_CANDIDATES = 8;  // pieces tried per run (repeats of the genome)
constexpr int JOIN_PROBES = 64;     // slots of the index looked at per run
// The stretches made so far are indexed at every HOLD_STEP-th position, to drop the pieces they
// hold whole.
constexpr int HOLD_STEP = 4;

class PieceJoiner {
  public:
    explicit PieceJoiner(std::vector<std::vector<uint8_t>> pieces) : pieces_(std::move(pieces)) {
        size_t entries = 0;
        for (const auto& piece : pieces_)
            if (piece.size() >= JOIN_SEED) entries += (piece.size() - JOIN_SEED) / JOIN_STEP + 1;
        bits_ = 12;
        while ((size_t{1} << bits_) < 2 * entries) ++bits_;
        slots_.assign(size_t{1} << bits_, Slot{});
        for (uint32_t j = 0; j < pieces_.size(); ++j) {
            const auto& piece = pieces_[j];
            for (size_t p = 0; p + JOIN_SEED <= piece.size(); p += JOIN_STEP) {
                // A run that many pieces hold (a repeat, a run of one base) is indexed a few
                // times only, and no run far from its slot: lookups stay short.
                const uint64_t k = run(piece.data() + p);
                size_t at = slot_of(k);
                int same = 0, probe = 0;
                for (; slots_[at].key != 0 && probe < JOIN_PROBES; ++probe, at = (at + 1) & mask())
                    same += slots_[at].key == k + 1;
                if (slots_[at].key != 0 || same >= JOIN_CANDIDATES) continue;
                slots_[at] = Slot{k + 1, j, static_cast<uint32_t>(p)};
            }
        }
        used_.assign(pieces_.size(), false);
    }

    std::vector<std::vector<uint8_t>> join() {
        std::vector<std::vector<uint8_t>> out;
        size_t total = 0;
        for (const auto& piece : pieces_) total += piece.size();
        held_bits_ = 12;
        while ((size_t{1} << held_bits_) < 2 * (total / HOLD_STEP + 1)) ++held_bits_;
        held_.assign(size_t{1} << held_bits_, HeldSlot{});
        for (uint32_t j = 0; j < pieces_.size(); ++j) {
            if (used_[j]) continue;
            used_[j] = true;
            // A piece that a stretch made before holds whole adds nothing.
            if (held_whole(out, pieces_[j])) continue;
            std::vector<uint8_t> stretch = pieces_[j];
            grow(&stretch);
            // The other end: grown the same way on the other strand.
            reverse_complement(&stretch);
            grow(&stretch);
            hold(static_cast<uint32_t>(out.size()), stretch);
            out.push_back(std::move(stretch));
        }
        return out;
    }

  private:
    struct Slot {
        uint64_t key = 0;  // the run + 1; 0 empty
        uint32_t piece = 0;
        uint32_t offset = 0;
    };

    static uint64_t run(const uint8_t* bases) {
        uint64_t k = 0;
        for (int i = 0; i < JOIN_SEED; ++i) k = (k << 2) | bases[i];
        return k;
    }
    size_t mask() const { return (size_t{1} << bits_) - 1; }
    size_t slot_of(uint64_t k) const {
        return static_cast<size_t>(((k + 1) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    static void reverse_complement(std::vector<uint8_t>* bases) {
        std::reverse(bases->begin(), bases->end());
        for (uint8_t& b : *bases) b = static_cast<uint8_t>(3 - b);
    }

    // Whether `piece` (oriented), its base p at stretch position s, agrees with the stretch where
    // they overlap: at most one base in 32 differs.
    static bool agrees(const std::vector<uint8_t>& stretch, const std::vector<uint8_t>& piece,
                       int64_t s, int64_t p) {
        const int64_t from = std::max<int64_t>(0, p - s);
        const int64_t to = std::min<int64_t>(static_cast<int64_t>(piece.size()),
                                             p + static_cast<int64_t>(stretch.size()) - s);
        int64_t differ = 0;
        for (int64_t q = from; q < to; ++q) differ += piece[q] != stretch[s - p + q];
        return differ * 32 <= to - from;
    }

    // Extends the stretch to the right while a piece reaches past its end.
    void grow(std::vector<uint8_t>* stretch) {
        std::vector<uint8_t> oriented;
        for (;;) {
            bool grown = false;
            const int64_t size = static_cast<int64_t>(stretch->size());
            const int64_t lowest = std::max<int64_t>(0, size - JOIN_WINDOW);
            // The runs at s and their reverse complements, rolled from the end down.
            uint64_t forward = 0, reverse = 0;
            for (int i = 0; i < JOIN_SEED && size >= JOIN_SEED; ++i) {
                forward = (forward << 2) | (*stretch)[size - JOIN_SEED + i];
                reverse = (reverse << 2) | (3u - (*stretch)[size - 1 - i]);
            }
            const uint64_t run_mask = (uint64_t{1} << (2 * JOIN_SEED)) - 1;
            for (int64_t s = size - JOIN_SEED; s >= lowest && !grown; --s) {
                if (s < size - JOIN_SEED) {
                    forward = (forward >> 2) | (uint64_t{(*stretch)[s]} << (2 * JOIN_SEED - 2));
                    reverse = ((reverse << 2) | (3u - (*stretch)[s])) & run_mask;
                }
                for (int strand = 0; strand < 2 && !grown; ++strand) {
                    const uint64_t k = strand ? reverse : forward;
                    int tried = 0, probe = 0;
                    for (size_t at = slot_of(k);
                         slots_[at].key != 0 && tried < JOIN_CANDIDATES && probe < JOIN_PROBES;
                         at = (at + 1) & mask(), ++probe) {
                        if (slots_[at].key != k + 1) continue;
                        const uint32_t j = slots_[at].piece;
                        if (used_[j]) continue;
                        ++tried;
                        int64_t p = slots_[at].offset;
                        if (strand) p = static_cast<int64_t>(pieces_[j].size()) - p - JOIN_SEED;
                        // A piece that reaches past the stretch's start is left to the other
                        // end's growth (or to a stretch of its own).
                        if (p > s) continue;
                        oriented = pieces_[j];
                        if (strand) reverse_complement(&oriented);
                        if (!agrees(*stretch, oriented, s, p)) continue;
                        used_[j] = true;
                        // The piece's bases past the stretch's end, if any: else it is held whole.
                        const int64_t past = p + (size - s);
                        if (past < static_cast<int64_t>(oriented.size())) {
                            stretch->insert(stretch->end(), oriented.begin() + past,
                                            oriented.end());
                            grown = true;
                            break;
                        }
                    }
                }
            }
            if (!grown) return;
        }
    }

    // The runs of SEED bases at every JOIN_STEP-th position of the stretches made so far.
    struct HeldSlot {
        uint64_t key = 0;  // the run + 1; 0 empty
        uint32_t stretch = 0;
        uint32_t offset = 0;
    };
    size_t held_slot(uint64_t k) const {
        return static_cast<size_t>(((k + 1) * 0x9E3779B97F4A7C15ull) >> (64 - held_bits_));
    }
    void hold(uint32_t number, const std::vector<uint8_t>& stretch) {
        const size_t mask = (size_t{1} << held_bits_) - 1;
        for (size_t p = 0; p + JOIN_SEED <= stretch.size(); p += HOLD_STEP) {
            const uint64_t k = run(stretch.data() + p);
            size_t at = held_slot(k);
            int same = 0, probe = 0;
            for (; held_[at].key != 0 && probe < JOIN_PROBES; ++probe, at = (at + 1) & mask)
                same += held_[at].key == k + 1;
            if (held_[at].key != 0 || same >= JOIN_CANDIDATES) continue;
            held_[at] = HeldSlot{k + 1, number, static_cast<uint32_t>(p)};
        }
    }
    // Whether one of the stretches holds the piece (either strand) from its first to its last
    // base, agreeing as a join needs.
    bool held_whole(const std::vector<std::vector<uint8_t>>& stretches,
                    const std::vector<uint8_t>& piece) const {
        if (piece.size() < JOIN_SEED + HOLD_STEP) return false;
        const size_t mask = (size_t{1} << held_bits_) - 1;
        std::vector<uint8_t> oriented = piece;
        for (int strand = 0; strand < 2; ++strand) {
            if (strand) reverse_complement(&oriented);
            // One of the piece's first HOLD_STEP runs starts at an indexed position.
            for (int64_t q = 0; q < HOLD_STEP; ++q) {
                const uint64_t k = run(oriented.data() + q);
                int tried = 0, probe = 0;
                for (size_t at = held_slot(k);
                     held_[at].key != 0 && tried < JOIN_CANDIDATES && probe < JOIN_PROBES;
                     at = (at + 1) & mask, ++probe) {
                    if (held_[at].key != k + 1) continue;
                    ++tried;
                    const std::vector<uint8_t>& stretch = stretches[held_[at].stretch];
                    const int64_t start = static_cast<int64_t>(held_[at].offset) - q;
                    if (start < 0 || start + static_cast<int64_t>(oriented.size()) >
                                         static_cast<int64_t>(stretch.size()))
                        continue;
                    if (agrees(stretch, oriented, start, 0)) return true;
                }
            }
        }
        return false;
    }

    std::vector<std::vector<uint8_t>> pieces_;
    int held_bits_ = 12;
    std::vector<HeldSlot> held_;
    int bits_ = 12;
    std::vector<Slot> slots_;
    std::vector<bool> used_;
};

void join_pieces(BasesPrimer* primer) {
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t p = 0; p + 1 < primer->pieces.size(); ++p)
        pieces.emplace_back(primer->reference.begin() + primer->pieces[p],
                            primer->reference.begin() + primer->pieces[p + 1]);
    std::vector<std::vector<uint8_t>> joined = PieceJoiner(std::move(pieces)).join();
    primer->reference.clear();
    primer->pieces.clear();
    for (const auto& stretch : joined) {
        primer->pieces.push_back(static_cast<uint32_t>(primer->reference.size()));
        primer->reference.insert(primer->reference.end(), stretch.begin(), stretch.end());
    }
    primer->pieces.push_back(static_cast<uint32_t>(primer->reference.size()));
}

std::shared_ptr<BasesPrimer> max_reads_sample_contigs(const uint8_t* packed, int64_t reads,
                                                      int32_t length) {
    std::shared_ptr<BasesPrimer> primer = contigs_of_choices(packed, reads, length);
    // A stored reference holds its bases only.
    for (uint8_t& base : primer->reference) base &= 3;
    return primer;
}

std::shared_ptr<BasesPrimer> max_reads_joined_pieces(
    const std::vector<std::shared_ptr<BasesPrimer>>& parts) {
    auto primer = std::make_shared<BasesPrimer>();
    primer->pieces.push_back(0);
    for (const std::shared_ptr<BasesPrimer>& part : parts) {
        const uint32_t at = static_cast<uint32_t>(primer->reference.size());
        primer->reference.insert(primer->reference.end(), part->reference.begin(),
                                 part->reference.end());
        for (size_t p = 1; p < part->pieces.size(); ++p)
            primer->pieces.push_back(at + part->pieces[p]);
    }
    join_pieces(primer.get());
    return primer;
}

std::shared_ptr<const BasesPrimer> max_reads_encoding_reference(std::shared_ptr<BasesPrimer> pieces,
                                                                uint64_t most_bases) {
    if (pieces->reference.size() > most_bases) {
        pieces->reference.clear();
        pieces->pieces.assign(1, 0);
    }
    finish_reference(pieces.get(), true);
    return pieces;
}

std::shared_ptr<const BasesPrimer> max_reads_joined_reference(
    const std::vector<std::shared_ptr<BasesPrimer>>& parts, uint64_t most_bases) {
    return max_reads_encoding_reference(max_reads_joined_pieces(parts), most_bases);
}

std::shared_ptr<const BasesPrimer> max_reads_stored_reference(std::vector<uint8_t> bases,
                                                              std::vector<uint32_t> pieces) {
    auto primer = std::make_shared<BasesPrimer>();
    primer->reference = std::move(bases);
    primer->pieces = std::move(pieces);
    finish_reference(primer.get(), false);
    return primer;
}
