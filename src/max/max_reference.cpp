// Merging contigs into genome-sized stretches (see max_reference.h).
#include "max/max_reference.h"

#include <algorithm>
#include <cstring>

namespace {

// Runs of K bases, of which the least hash of every W consecutive ones (on the lesser of its two
// strands, so that both strands of a sequence give the same runs) is indexed: two sequences that
// share K + W - 1 bases share an indexed run, at about one position in (W + 1) / 2.
constexpr int K = 20;
constexpr int W = 16;
constexpr uint64_t K_MASK = (uint64_t{1} << (2 * K)) - 1;
// The least overlap of a contig with a stretch, and the most differences in it (one base in 32):
// a diverged copy of a repeat is kept apart, as its reads would pay more for the differences
// than for its bases.
constexpr int64_t MIN_OVERLAP = 32;
constexpr int64_t AGREEMENT = 32;
// Index entries looked at per run (repeats), and candidate places checked per contig.
constexpr int PROBES = 48;
constexpr int SAME_RUN = 8;
constexpr size_t CHECKED = 6;

uint64_t mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    x *= 0x81DADEF4BC2DD44Dull;
    x ^= x >> 33;
    return x;
}

void reverse_complement(const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
    out->resize(size);
    for (size_t k = 0; k < size; ++k) (*out)[size - 1 - k] = static_cast<uint8_t>(3 - in[k]);
}

}  // namespace

ReferenceBuilder::ReferenceBuilder(uint64_t most_bases) : most_bases_(most_bases) {
    table_.assign(size_t{1} << bits_, Entry{});
}

size_t ReferenceBuilder::memory() const {
    size_t bytes = table_.capacity() * sizeof(Entry);
    for (const Stretch& s : stretches_) bytes += s.left.capacity() + s.right.capacity();
    return bytes + stretches_.capacity() * sizeof(Stretch);
}

// The minimizers of bases[0, size), positions reported plus `first`.
void ReferenceBuilder::minimizers(const uint8_t* bases, int64_t size, int64_t first,
                                  std::vector<Minimizer>* out) const {
    out->clear();
    if (size < K) return;
    const int64_t runs = size - K + 1;
    // Hashes of every run, then the least of each window (the first of equals), each taken once.
    static thread_local std::vector<Minimizer> all;
    all.resize(static_cast<size_t>(runs));
    uint64_t forward = 0, reverse = 0;
    for (int64_t i = 0; i < size; ++i) {
        forward = ((forward << 2) | bases[i]) & K_MASK;
        reverse = (reverse >> 2) | (static_cast<uint64_t>(3 - bases[i]) << (2 * K - 2));
        const int64_t at = i - K + 1;
        if (at < 0) continue;
        const bool rc = reverse < forward;
        all[static_cast<size_t>(at)] =
            Minimizer{static_cast<int32_t>(at + first), mix(rc ? reverse : forward), rc ? 1 : 0};
    }
    const int64_t window = std::min<int64_t>(W, runs);
    int64_t last = -1;
    for (int64_t start = 0; start + window <= runs; ++start) {
        int64_t best = start;
        if (last >= start) {
            // The previous least is still inside: only the new run can beat it.
            best = last;
            const int64_t fresh = start + window - 1;
            if (all[static_cast<size_t>(fresh)].hash < all[static_cast<size_t>(best)].hash)
                best = fresh;
        } else {
            for (int64_t k = start + 1; k < start + window; ++k)
                if (all[static_cast<size_t>(k)].hash < all[static_cast<size_t>(best)].hash)
                    best = k;
        }
        if (best != last) out->push_back(all[static_cast<size_t>(best)]);
        last = best;
    }
}

size_t ReferenceBuilder::slot_of(uint32_t check) const {
    return static_cast<size_t>(check) & (table_.size() - 1);
}

void ReferenceBuilder::insert(const Minimizer& m, uint32_t stretch) {
    const size_t mask = table_.size() - 1;
    const uint32_t check = static_cast<uint32_t>(m.hash);
    const uint32_t tagged = stretch | (static_cast<uint32_t>(m.reverse) << 31);
    int same = 0;
    for (size_t at = slot_of(check), probe = 0; probe < static_cast<size_t>(PROBES);
         at = (at + 1) & mask, ++probe) {
        Entry& e = table_[at];
        if (e.stretch == UINT32_MAX) {
            e = Entry{check, tagged, m.at};
            ++entries_;
            break;
        }
        if (e.check == check) {
            if (e.stretch == tagged && e.position == m.at) return;
            if (++same >= SAME_RUN) return;
        }
    }
    if (entries_ * 4 > table_.size() * 3) grow_index();
}

// Twice the slots; an entry's slot is the low bits of its check, so nothing is hashed again. (The
// low bits: minimizers are the least hashes of their windows, so their top bits are small.)
// Entries of stretches merged into others are moved to where their runs are now, and those that
// the merged stretch holds already go.
void ReferenceBuilder::grow_index() {
    std::vector<Entry> old;
    old.swap(table_);
    ++bits_;
    table_.assign(size_t{1} << bits_, Entry{});
    entries_ = 0;
    for (const Entry& e : old) {
        if (e.stretch == UINT32_MAX) continue;
        uint32_t stretch = e.stretch & 0x7fffffffu;
        int64_t position = e.position;
        int reverse = static_cast<int>(e.stretch >> 31);
        resolve(&stretch, &position, &reverse);
        insert(Minimizer{static_cast<int32_t>(position), e.check, reverse}, stretch);
    }
}

void ReferenceBuilder::resolve(uint32_t* stretch, int64_t* position, int* reverse) {
    // Follows the merges, each hop mapping the k-mer's first base (on a flip, its last base
    // becomes the first).
    while (forward_[*stretch].target != UINT32_MAX) {
        const Forward& f = forward_[*stretch];
        *position = f.reverse ? f.offset - *position - (K - 1) : f.offset + *position;
        *reverse ^= f.reverse;
        *stretch = f.target;
    }
}

// Indexes the runs of stretch positions [from, to) (runs that reach past `to` are not whole).
void ReferenceBuilder::index_range(uint32_t stretch, int64_t from, int64_t to) {
    const Stretch& s = stretches_[stretch];
    from = std::max(from, s.begin());
    to = std::min(to, s.end());
    if (to - from < K) return;
    window_.resize(static_cast<size_t>(to - from));
    for (int64_t x = from; x < to; ++x)
        window_[static_cast<size_t>(x - from)] = static_cast<uint8_t>(s.base(x));
    static thread_local std::vector<Minimizer> runs;
    minimizers(window_.data(), to - from, from, &runs);
    for (const Minimizer& m : runs) insert(m, stretch);
}

void ReferenceBuilder::push_stretch(const uint8_t* bases, size_t size) {
    const uint32_t id = static_cast<uint32_t>(stretches_.size());
    stretches_.emplace_back();
    forward_.emplace_back();
    stretches_.back().right.assign(bases, bases + size);
    bases_ += size;
    index_range(id, 0, static_cast<int64_t>(size));
}

// Whether the oriented contig agrees with the candidate's stretch where they overlap, which is
// [*a, *b) of the contig.
bool ReferenceBuilder::overlap_agrees(const Candidate& c, const uint8_t* o, int64_t n, int64_t* a,
                                      int64_t* b) const {
    const Stretch& s = stretches_[c.stretch];
    *a = std::max<int64_t>(0, s.begin() - c.diagonal);
    *b = std::min<int64_t>(n, s.end() - c.diagonal);
    if (*b - *a < MIN_OVERLAP) return false;
    const int64_t most = (*b - *a) / AGREEMENT;
    int64_t differ = 0;
    for (int64_t i = *a; i < *b && differ <= most; ++i) differ += o[i] != s.base(c.diagonal + i);
    return differ <= most;
}

// The oriented contig at `diagonal` widens the stretch by its bases past the stretch's ends;
// returns the bases added.
int64_t ReferenceBuilder::grow(uint32_t stretch, const uint8_t* o, int64_t n, int64_t diagonal) {
    Stretch& s = stretches_[stretch];
    const int64_t a = std::max<int64_t>(0, s.begin() - diagonal);
    const int64_t b = std::min<int64_t>(n, s.end() - diagonal);
    const int64_t grows = a + (n - b);
    if (grows == 0 || bases_ + static_cast<uint64_t>(grows) > most_bases_) return 0;
    if (b < n) {
        const int64_t old_end = s.end();
        s.right.insert(s.right.end(), o + b, o + n);
        index_range(stretch, old_end - (K + W - 2), s.end());
    }
    if (a > 0) {
        Stretch& t = stretches_[stretch];
        const int64_t old_begin = t.begin();
        for (int64_t i = a - 1; i >= 0; --i) t.left.push_back(o[i]);
        index_range(stretch, t.begin(), old_begin + (K + W - 2));
    }
    bases_ += static_cast<uint64_t>(grows);
    return grows;
}

// Stretch `from` joins `into`: its position y is position (reverse ? offset - y : offset + y)
// there, its bases past `into`'s ends widen it, and its index entries lead there from now on.
void ReferenceBuilder::merge(uint32_t into, uint32_t from, int reverse, int64_t offset) {
    Stretch& q = stretches_[from];
    const int64_t qb = q.begin(), qe = q.end();
    // q's bases in `into`'s orientation, from mapped position low on.
    const int64_t low = reverse ? offset - (qe - 1) : offset + qb;
    const int64_t high = reverse ? offset - qb + 1 : offset + qe;
    std::vector<uint8_t>& mapped = oriented_;
    mapped.resize(static_cast<size_t>(high - low));
    for (int64_t y = qb; y < qe; ++y) {
        const int64_t x = reverse ? offset - y : offset + y;
        mapped[static_cast<size_t>(x - low)] =
            static_cast<uint8_t>(reverse ? 3 - q.base(y) : q.base(y));
    }
    bases_ -= static_cast<uint64_t>(qe - qb);
    std::vector<uint8_t>().swap(q.left);
    std::vector<uint8_t>().swap(q.right);
    forward_[from] = Forward{into, reverse, offset};
    ++merged_;
    grow(into, mapped.data(), high - low, low);
}

void ReferenceBuilder::add(const uint8_t* bases, size_t size) {
    if (size < static_cast<size_t>(K)) return;
    minimizers(bases, static_cast<int64_t>(size), 0, &found_);
    add_found(bases, size);
}

void ReferenceBuilder::add_all(const uint8_t* bases, const uint32_t* starts, size_t count) {
    // The index slots of the next contig's runs are fetched while this one is merged: the
    // lookups are most of the time.
    if (count == 0) return;
    minimizers(bases + starts[0], static_cast<int64_t>(starts[1] - starts[0]), 0, &next_);
    for (size_t p = 0; p < count; ++p) {
        found_.swap(next_);
        if (p + 1 < count) {
            minimizers(bases + starts[p + 1], static_cast<int64_t>(starts[p + 2] - starts[p + 1]),
                       0, &next_);
            for (const Minimizer& m : next_)
                __builtin_prefetch(&table_[slot_of(static_cast<uint32_t>(m.hash))]);
        }
        const size_t size = starts[p + 1] - starts[p];
        if (size >= static_cast<size_t>(K)) add_found(bases + starts[p], size);
    }
}

void ReferenceBuilder::add_found(const uint8_t* bases, size_t size) {
    const int64_t n = static_cast<int64_t>(size);
    // Places the contig's runs have in the stretches, with the number of runs that agree on each.
    candidates_.clear();
    const size_t mask = table_.size() - 1;
    for (const Minimizer& m : found_) {
        const uint32_t check = static_cast<uint32_t>(m.hash);
        int same = 0;
        for (size_t at = slot_of(check), probe = 0; probe < static_cast<size_t>(PROBES);
             at = (at + 1) & mask, ++probe) {
            const Entry& e = table_[at];
            if (e.stretch == UINT32_MAX) break;
            if (e.check != check) continue;
            if (++same > SAME_RUN) break;
            uint32_t stretch = e.stretch & 0x7fffffffu;
            int64_t position = e.position;
            int reverse = static_cast<int>(e.stretch >> 31);
            resolve(&stretch, &position, &reverse);
            reverse ^= m.reverse;
            // The oriented contig's first base: the run at m.at is at n - K - m.at on the
            // reverse strand.
            const int64_t diagonal = position - (reverse ? n - K - m.at : m.at);
            bool known = false;
            for (Candidate& c : candidates_)
                if (c.stretch == stretch && c.reverse == reverse && c.diagonal == diagonal) {
                    ++c.votes;
                    known = true;
                    break;
                }
            if (!known) candidates_.push_back(Candidate{stretch, reverse, diagonal, 1});
        }
    }
    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate& a, const Candidate& b) { return a.votes > b.votes; });
    if (candidates_.size() > CHECKED) candidates_.resize(CHECKED);
    reverse_complement(bases, size, &reversed_);
    // The candidates that agree; the one of the longest overlap takes the contig.
    Candidate* best = nullptr;
    for (Candidate& c : candidates_) {
        int64_t a = 0, b = 0;
        if (!overlap_agrees(c, c.reverse ? reversed_.data() : bases, n, &a, &b)) continue;
        c.overlap = b - a;
        if (!best || c.overlap > best->overlap) best = &c;
    }
    if (!best) {
        if (bases_ + size <= most_bases_) push_stretch(bases, size);
        return;
    }
    const Candidate p = *best;
    grow(p.stretch, p.reverse ? reversed_.data() : bases, n, p.diagonal);
    // Another stretch that agrees with the contig now overlaps the one that took it: it joins
    // it (the contig bridged a gap, or the two held the same bases).
    for (const Candidate& q : candidates_) {
        if (q.overlap == 0 || &q == best || q.stretch == p.stretch) continue;
        if (forward_[q.stretch].target != UINT32_MAX) continue;  // joined already
        // Oriented contig index j lies at p.diagonal + j of p and q.diagonal + j' of q, with
        // j' = j on the same strand and j' = n - 1 - j on the other.
        const int reverse = q.reverse != p.reverse ? 1 : 0;
        const int64_t offset = reverse ? p.diagonal + q.diagonal + n - 1 : p.diagonal - q.diagonal;
        // The two must agree wherever they overlap, not only on the contig.
        const Stretch& ps = stretches_[p.stretch];
        const Stretch& qs = stretches_[q.stretch];
        const int64_t qlow = reverse ? offset - (qs.end() - 1) : offset + qs.begin();
        const int64_t qhigh = reverse ? offset - qs.begin() + 1 : offset + qs.end();
        const int64_t from = std::max(qlow, ps.begin()), to = std::min(qhigh, ps.end());
        if (to - from < MIN_OVERLAP) continue;
        const int64_t most = (to - from) / AGREEMENT;
        int64_t differ = 0;
        for (int64_t x = from; x < to && differ <= most; ++x) {
            const int qb = reverse ? 3 - qs.base(offset - x) : qs.base(x - offset);
            differ += qb != ps.base(x);
        }
        if (differ > most) continue;
        merge(p.stretch, q.stretch, reverse, offset);
    }
}

void ReferenceBuilder::take(std::vector<uint8_t>* bases, std::vector<uint32_t>* pieces) {
    bases->clear();
    pieces->clear();
    bases->reserve(bases_);
    for (Stretch& s : stretches_) {
        if (s.left.empty() && s.right.empty()) continue;  // merged into another
        pieces->push_back(static_cast<uint32_t>(bases->size()));
        bases->insert(bases->end(), s.left.rbegin(), s.left.rend());
        bases->insert(bases->end(), s.right.begin(), s.right.end());
        std::vector<uint8_t>().swap(s.left);
        std::vector<uint8_t>().swap(s.right);
    }
    pieces->push_back(static_cast<uint32_t>(bases->size()));
    std::vector<Stretch>().swap(stretches_);
    std::vector<Forward>().swap(forward_);
    std::vector<Entry>().swap(table_);
    entries_ = 0;
    bases_ = 0;
    merged_ = 0;
}
