// The quality coder's choice: each file's first quality block tries the parameter sets of the
// quality model and the context-mixing model on a sample of its reads, and every block of the file
// codes with the one expected to code it smallest.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "max/max_blocks_internal.h"
#include "max/max_budget_internal.h"
#include "max/max_quality.h"

// After our headers: those of the library use the fixed-width types without declaring them.
#include <htscodecs/fqzcomp_qual.h>

namespace max_internal {

// The quality model's four built-in parameter sets suit different instruments; beside them, each
// block tries the sets of QUALITY_SHAPES and the context-mixing model of max_quality.h, and takes
// the one it expects to code it smallest (below).
constexpr int QUALITY_STRATEGIES = 4;
constexpr int64_t QUALITY_SAMPLE_READS = 16384;

void rle_encode_read(const uint8_t* values, int64_t length, Bytes* out) {
    const size_t start = out->size();
    out->resize(start + static_cast<size_t>(length));
    out->resize(start +
                static_cast<size_t>(quality_runs_encode(values, length, out->data() + start)));
}

size_t rle_read_size(const uint8_t* data, size_t size, int64_t length) {
    size_t at = 0;
    auto next = [&]() -> int { return at < size ? data[at++] : -1; };
    int bad = 0;
    return quality_runs_decode(next, length, nullptr, 0, &bad) == QUALITY_RUNS_OK ? at : 0;
}

namespace {

// Expands `reads` reads of run-length bytes into values; false when the bytes are not such
// reads of exactly `length` values each (no empty runs), ending exactly at `size`.
bool rle_decode(const uint8_t* data, size_t size, int64_t length, int64_t reads, Bytes* values) {
    values->resize(static_cast<size_t>(reads * length));
    size_t at = 0;
    auto next = [&]() -> int { return at < size ? data[at++] : -1; };
    int bad = 0;
    for (int64_t r = 0; r < reads; ++r) {
        if (quality_runs_decode(next, length, values->data() + r * length, 0, &bad) !=
            QUALITY_RUNS_OK)
            return false;
    }
    return at == size;
}

// A parameter set of the quality model filled in here: the bits of its 16-bit context that go to
// the values before the current one (history_bits, history_shift bits per value), to the position
// in the read (position_bits, positions >> position_shift) and to the logarithm of the sum of the
// changes between neighbouring values so far (change_bits: how noisy the read has been). The
// model writes the whole set into its own stream, so its decoder needs nothing else.
struct QualityShape {
    uint8_t history_bits;
    uint8_t history_shift;
    uint8_t position_bits;
    uint8_t position_shift;
    uint8_t change_bits;
};
// Measured on sets from three instruments: the first suits many-level values that follow the value
// before them; the second and third values drawn from a profile per position; the last binned
// values.
constexpr QualityShape QUALITY_SHAPES[] = {
    {12, 6, 0, 0, 2},
    {6, 6, 7, 0, 0},
    {6, 6, 7, 0, 2},
    {6, 6, 4, 4, 3},
};
// The choices: the built-in sets, the shapes, then the context-mixing model (QUALITY_MIXED).
constexpr int QUALITY_MIXED =
    QUALITY_STRATEGIES + static_cast<int>(sizeof QUALITY_SHAPES / sizeof QUALITY_SHAPES[0]);
constexpr int QUALITY_CHOICES = QUALITY_MIXED + 1;
// The context-mixing model codes about four times slower than the parameter sets: it is taken
// only when it expects to save at least this many thousandths of the best set's size.
constexpr int QUALITY_MIXED_GAIN = 10;

// Fills `global` and `param` with `shape` for values whose symbols are those marked in `present`.
// Every field the coder reads is set: the symbol map (the values present, in order, so that each
// value takes as few history bits as it can), identity value table, position and change tables
// (which the stream carries), the mask of the history bits, and one fixed read length.
void quality_shape_params(const QualityShape& shape, const bool present[256], fqz_gparams* global,
                          fqz_param* param) {
    std::memset(global, 0, sizeof *global);
    std::memset(param, 0, sizeof *param);
    int symbols = 0;
    for (int value = 0; value < 256; ++value)
        param->qmap[value] = present[value] ? static_cast<unsigned>(symbols++) : INT_MAX;
    for (int value = 0; value < 256; ++value) param->qtab[value] = static_cast<unsigned>(value);
    param->store_qmap = 1;
    param->max_sym = symbols;
    param->nsym = symbols;
    param->fixed_len = 1;
    param->qbits = shape.history_bits;
    param->qshift = shape.history_shift;
    param->qmask = (1u << shape.history_bits) - 1;
    param->qloc = 0;
    param->pbits = shape.position_bits;
    param->pshift = shape.position_shift;
    param->ploc = shape.history_bits;
    param->dbits = shape.change_bits;
    param->dloc = shape.history_bits + shape.position_bits;
    param->sloc = 15;
    param->use_ptab = shape.position_bits > 0;
    param->use_dtab = shape.change_bits > 0;
    const unsigned position_top = (1u << shape.position_bits) - 1;
    for (unsigned position = 0; position < 1024; ++position)
        param->ptab[position] =
            shape.position_bits == 0 ? 0 : std::min(position_top, position >> shape.position_shift);
    const unsigned change_top = (1u << shape.change_bits) - 1;
    for (unsigned change = 0; change < 256; ++change) {
        unsigned length = 0;
        while ((change >> length) != 0) ++length;
        param->dtab[change] = shape.change_bits == 0 ? 0 : std::min(change_top, length);
    }
    param->pflags = PFLAG_DO_LEN | PFLAG_HAVE_QMAP | (param->use_ptab ? PFLAG_HAVE_PTAB : 0) |
                    (param->use_dtab ? PFLAG_HAVE_DTAB : 0);
    global->vers = FQZ_VERS;
    global->nparam = 1;
    global->max_sym = symbols;
    global->p = param;
}

// The first `count` reads of `values` coded with choice `choice`: a built-in set (below
// QUALITY_STRATEGIES), a shape or the context-mixing model. Empty when the model refuses them.
// For the context-mixing model, *sample_size (when given) is the code's size after the first
// `sample` reads.
Bytes quality_code(int choice, const Bytes& values, int32_t length, int64_t count,
                   const bool present[256], int64_t sample = 0, size_t* sample_size = nullptr) {
    if (choice == QUALITY_MIXED) {
        Bytes out;
        if (!max_quality_compress(values.data(), count, length, &out, sample, sample_size))
            return Bytes();
        return out;
    }
    std::vector<uint32_t> lengths(static_cast<size_t>(count), static_cast<uint32_t>(length));
    std::vector<uint32_t> flags(static_cast<size_t>(count), 0);
    fqz_slice slice{static_cast<int>(count), lengths.data(), flags.data()};
    fqz_gparams global;
    fqz_param param;
    const int strategy = choice < QUALITY_STRATEGIES ? choice : 0;
    if (choice >= QUALITY_STRATEGIES)
        quality_shape_params(QUALITY_SHAPES[choice - QUALITY_STRATEGIES], present, &global, &param);
    size_t packed_size = 0;
    char* packed = fqz_compress(3 << 8 | strategy, &slice,
                                reinterpret_cast<char*>(const_cast<uint8_t*>(values.data())),
                                static_cast<size_t>(count * length), &packed_size, strategy,
                                choice < QUALITY_STRATEGIES ? nullptr : &global);
    if (packed == nullptr) return Bytes();
    Bytes out(packed, packed + packed_size);
    std::free(packed);
    return out;
}

// True when `packed` decodes to the first values.size() bytes of `values`.
bool quality_decodes_to(const Bytes& packed, const uint8_t* values, size_t size) {
    size_t got = 0;
    char* decoded = fqz_decompress(reinterpret_cast<char*>(const_cast<uint8_t*>(packed.data())),
                                   packed.size(), &got, nullptr, 0);
    const bool same = decoded != nullptr && got == size && std::memcmp(decoded, values, size) == 0;
    std::free(decoded);
    return same;
}

// Chooses the parameter set for `values` (`reads` reads of `length`). A block of at most twice the
// sample is coded whole with every set and the smallest code is also given in *whole_code. For a
// longer block the set of the smallest expected size wins: the code of the sample plus, for every
// further sample's worth of reads, what the code of two samples cost beyond it (what the model
// pays once it has learnt, so that sets with many contexts, slow on a sample, are judged as they
// do on the whole block). A shape is taken only when its code of the sample decodes exactly. The
// sets are tried on threads that take processors from `slots` (all in this thread without slots);
// the first set wins ties; the calling thread holds one of `slots` with `held` bytes of memory,
// which it gives back while the sets are tried (however large its block, they can then run).
// Returns -1 when none codes the values.
int quality_choose(const Bytes& values, int32_t length, int64_t reads, const bool present[256],
                   CodingSlots* slots, size_t held, Bytes* whole_code) {
    const int64_t sample = QUALITY_SAMPLE_READS;
    const bool whole = reads <= 2 * sample;
    const int64_t tried = whole ? reads : 2 * sample;
    struct Trial {
        Bytes coded;
        double expected = 0;
        bool ok = false;
    };
    std::vector<Trial> trials(QUALITY_CHOICES);
    auto attempt = [&](int choice) {
        Trial& trial = trials[static_cast<size_t>(choice)];
        size_t first_size = 0;
        trial.coded = quality_code(choice, values, length, tried, present, sample, &first_size);
        if (trial.coded.empty()) return;
        trial.expected = static_cast<double>(trial.coded.size());
        if (!whole) {
            if (choice != QUALITY_MIXED) {
                const Bytes first = quality_code(choice, values, length, sample, present);
                if (first.empty()) return;
                first_size = first.size();
            }
            trial.expected =
                static_cast<double>(first_size) +
                static_cast<double>(reads - sample) / static_cast<double>(sample) *
                    (static_cast<double>(trial.coded.size()) - static_cast<double>(first_size));
        }
        trial.ok =
            choice < QUALITY_STRATEGIES || choice == QUALITY_MIXED ||
            quality_decodes_to(trial.coded, values.data(), static_cast<size_t>(tried * length));
    };
    block_time("quality parameter choice starts");
    if (slots == nullptr) {
        for (int choice = 0; choice < QUALITY_CHOICES; ++choice) attempt(choice);
    } else {
        // The calling thread gives its processor back while the sets are tried: a thread that
        // held one while waiting for others could, with other such threads, hold them all.
        slots->release(held);
        // The context-mixing model's trial, the longest, is started first, so that it is
        // usually the first to take a processor.
        std::vector<std::thread> trying;
        for (int k = 0; k < QUALITY_CHOICES; ++k) {
            const int choice = (QUALITY_MIXED + k) % QUALITY_CHOICES;
            trying.emplace_back([&attempt, slots, choice] {
                SlotGuard slot(slots, QUALITY_CODER_BYTES, QUALITY_CHOICE_RANK);
                block_time("quality trial %d starts", choice);
                attempt(choice);
                block_time("quality trial %d ends", choice);
            });
        }
        for (std::thread& thread : trying) thread.join();
        slots->acquire(held, QUALITY_CHOICE_RANK);
    }
    block_time("quality parameter choice ends");
    int best = -1;
    for (int choice = 0; choice < QUALITY_MIXED; ++choice) {
        const Trial& trial = trials[static_cast<size_t>(choice)];
        if (trial.ok && (best < 0 || trial.expected < trials[static_cast<size_t>(best)].expected))
            best = choice;
    }
    const Trial& mixed = trials[static_cast<size_t>(QUALITY_MIXED)];
    if (mixed.ok &&
        (best < 0 || mixed.expected * 1000 <=
                         trials[static_cast<size_t>(best)].expected * (1000 - QUALITY_MIXED_GAIN)))
        best = QUALITY_MIXED;
    if (best >= 0 && whole) *whole_code = std::move(trials[static_cast<size_t>(best)].coded);
    return best;
}

// Codes the reads of a block (its run-length bytes `data` of `size`, and their `values`) with the
// context-mixing model as the fewest pieces of about the same size that hold at most a third of
// the writer's `block_size` each (a read more), on threads that take processors from `slots` at
// `rank` (all in this thread without slots), while the calling thread gives back the `held`
// bytes of its own. False when a piece cannot be coded or gains nothing.
bool quality_mixed_pieces(const uint8_t* data, size_t size, const Bytes& values, int32_t length,
                          size_t block_size, CodingSlots* slots, size_t held, int rank,
                          std::vector<Coded::Piece>* pieces) {
    struct Cut {
        size_t start = 0;
        size_t size = 0;
        int64_t first = 0;
        int64_t reads = 0;
        bool ok = false;
    };
    // k pieces of about the same size: piece j ends with the first read that reaches j / k of
    // the block's bytes.
    const size_t count = (size * QUALITY_MIXED_PIECES + block_size - 1) / block_size;
    std::vector<Cut> cuts(1);
    int64_t read = 0;
    for (size_t at = 0; at < size; ++read) {
        const size_t bytes = rle_read_size(data + at, size - at, length);
        if (bytes == 0) return false;
        cuts.back().size += bytes;
        ++cuts.back().reads;
        at += bytes;
        if (at < size && at * count >= size * cuts.size()) {
            Cut next;
            next.start = at;
            next.first = read + 1;
            cuts.push_back(next);
        }
    }
    pieces->assign(cuts.size(), Coded::Piece());
    auto code = [&](size_t k) {
        const Cut& cut = cuts[k];
        Coded::Piece& piece = (*pieces)[k];
        piece.raw_size = static_cast<uint32_t>(cut.size);
        piece.raw_crc = checksum(data + cut.start, cut.size);
        cuts[k].ok = max_quality_compress(values.data() + cut.first * length, cut.reads, length,
                                          &piece.payload) &&
                     piece.payload.size() < cut.size;
    };
    if (slots == nullptr) {
        for (size_t k = 0; k < cuts.size(); ++k) code(k);
    } else {
        slots->release(held);
        std::vector<std::thread> coding;
        for (size_t k = 0; k < cuts.size(); ++k)
            coding.emplace_back([&code, &cuts, slots, rank, k] {
                SlotGuard slot(slots, quality_job_memory(cuts[k].size), rank);
                code(k);
            });
        for (std::thread& thread : coding) thread.join();
        slots->acquire(held, rank);
    }
    for (const Cut& cut : cuts)
        if (!cut.ok) return false;
    return true;
}

}  // namespace

bool quality_pack(const uint8_t* data, size_t size, int32_t length, int64_t reads,
                  QualityChoice* chooser, const std::shared_future<int>& chosen, size_t block_size,
                  CodingSlots* slots, int rank, Bytes* out, uint8_t* method,
                  std::vector<Coded::Piece>* pieces) {
    // A first block that cannot choose (not in the canonical code, say) tells the later ones so.
    struct Fulfil {
        QualityChoice* chooser;
        ~Fulfil() {
            if (chooser) chooser->made.set_value(-1);
        }
    } fulfil{chooser};
    if (reads == 0 || reads > INT32_MAX) return false;
    Bytes values;
    if (!rle_decode(data, size, length, reads, &values)) return false;
    // Decoding regenerates the canonical code, so only blocks in that code can use this method.
    Bytes again;
    again.reserve(size);
    for (int64_t r = 0; r < reads; ++r) rle_encode_read(values.data() + r * length, length, &again);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) return false;
    bool present[256] = {};
    for (uint8_t value : values) present[value] = true;
    int choice = chooser == nullptr && chosen.valid() ? chosen.get() : -1;
    Bytes coded;
    if (choice < 0) {
        choice =
            quality_choose(values, length, reads, present, slots, quality_job_memory(size), &coded);
        // The later blocks start as soon as the choice is made, while this one is coded.
        if (chooser != nullptr) {
            chooser->made.set_value(choice);
            fulfil.chooser = nullptr;
        }
    }
    if (choice < 0) return false;
    if (choice == QUALITY_MIXED && block_size > 0 && size * QUALITY_MIXED_PIECES > block_size &&
        quality_mixed_pieces(data, size, values, length, block_size, slots,
                             quality_job_memory(size), rank, pieces)) {
        *method = METHOD_QUALITY_MIXED;
        return true;
    }
    pieces->clear();
    if (coded.empty()) coded = quality_code(choice, values, length, reads, present);
    // A block may hold more distinct values than the file's choice, made on a sample, can code
    // (the context-mixing coder takes at most 64): it then chooses for itself.
    if (coded.empty()) {
        choice =
            quality_choose(values, length, reads, present, slots, quality_job_memory(size), &coded);
        if (choice < 0) return false;
        if (coded.empty()) coded = quality_code(choice, values, length, reads, present);
    }
    if (coded.empty()) return false;
    *out = std::move(coded);
    *method = choice == QUALITY_MIXED ? METHOD_QUALITY_MIXED : METHOD_QUALITY;
    return true;
}

}  // namespace max_internal
