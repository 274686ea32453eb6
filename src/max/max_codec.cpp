// Block container of the strongest mode: cutting file bytes into blocks at record boundaries,
// choosing a coder per block, checksums, and ordered parallel coding and decoding.
#include "max/max_codec.h"

#include <htscodecs/fqzcomp_qual.h>
#include <htscodecs/tokenise_name3.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/settings.h"
#include "max/max_model.h"
#include "max/max_quality.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// With DORVIK_BLOCK_TIMES set, each block's coding or decoding writes when it waits for a
// processor, starts and ends (seconds since the program started) to standard error, for the
// benchmark's profiles of where the time goes.
const auto times_origin = std::chrono::steady_clock::now();
const bool times_wanted = std::getenv("DORVIK_BLOCK_TIMES") != nullptr;

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void block_time(const char* format, ...) {
    if (!times_wanted) return;
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - times_origin).count();
    std::fprintf(stderr, "\tBlock %s at %.3f s\n", text, seconds);
}

// Block methods (the first byte of every block header).
enum : uint8_t {
    METHOD_END = 0,              // payload: 8-byte total of file bytes
    METHOD_STORED = 1,           // payload: the bytes themselves
    METHOD_ZSTD = 2,             // payload: one zstd frame
    METHOD_XZ = 3,               // payload: one xz stream
    METHOD_BASES = 4,            // parameter L; payload: context-mixing code of the reads' bases
    METHOD_QUALITY = 5,          // parameter L; payload: quality model code of the reads' values
    METHOD_NAMES = 6,            // payload: tokenised names, one per name block
    METHOD_PRIMED = 7,           // parameter L; payload: bases coded against the primer block
    METHOD_LINK = 8,             // payload: 8-byte number of the same block of the first end's file
    METHOD_ALIGNED = 9,          // parameter L; payload: reads coded against the reads before them
    METHOD_ALIGNED_PRIMED = 10,  // parameter L; the same with the primer block as a reference
    METHOD_QUALITY_MIXED = 11,   // parameter L; payload: the values coded by context mixing
    METHOD_ALIGNED_PLACED = 12,  // parameter L; the same with the primer's contigs as places
    METHOD_REFERENCE = 13,       // payload: pieces of the file's stored reference (no file bytes)
    METHOD_REFERENCED = 14,      // parameter L; reads coded read by read, placed in that reference
};

MaxBlockPrint print_of(const std::vector<uint8_t>& raw) {
    const XXH128_hash_t hash = XXH3_128bits(raw.data(), raw.size());
    return {raw.size(), hash.low64, hash.high64};
}

constexpr size_t FILE_HEADER_SIZE = 8;
constexpr size_t BLOCK_HEADER_SIZE = 28;
// No block holds more file bytes than this, whatever its header claims.
constexpr uint32_t MAX_RAW_BLOCK = uint32_t{1} << 30;
constexpr int ZSTD_LEVEL = 19;
// Level 6 keeps the encoder near 100 MiB (level 9 takes nearly 700 MiB) at a small cost.
constexpr uint32_t XZ_PRESET = 6;
// Blocks this small are stored: no coder gains back its own framing on them.
constexpr size_t SMALLEST_CODED = 32;
// The quality model's four built-in parameter sets suit different instruments; beside them, each
// block tries the sets of QUALITY_SHAPES and the context-mixing model of max_quality.h, and takes
// the one it expects to code it smallest (below).
constexpr int QUALITY_STRATEGIES = 4;
constexpr int64_t QUALITY_SAMPLE_READS = 16384;
// The rank among the jobs waiting for processors (coding_rank below) of a file's first quality
// block and of the trials of its choice.
constexpr int QUALITY_CHOICE_RANK = 3;
constexpr int NAMES_LEVEL = 9;
// Memory of the quality model's tables while it codes or decodes a block, whatever its size.
constexpr size_t QUALITY_CODER_BYTES = size_t{64} << 20;
// What a job coding or decoding a quality block of `raw_size` bytes holds: the model's tables,
// the block's values and their code.
constexpr size_t quality_job_memory(size_t raw_size) { return QUALITY_CODER_BYTES + 3 * raw_size; }
// A writer holds at most as many bytes of blocks waiting or being coded as a stream buffer (-b),
// or `threads` blocks when they are larger: what the stream held before it handed its bytes over
// as they came.
size_t writer_held_limit() {
    return settings.buffer_size > 0 ? static_cast<size_t>(settings.buffer_size) : size_t{128} << 20;
}
// The coders at work at once, across every file being written or read (the bases models, the
// quality and name coders with the copies they make of their blocks), hold at most this much
// together: with the three files of a part coded at once, a single-end run of a million 100 bp
// reads then peaks below 900 MB, with room for the bases blocks of a part, the first quality block
// and some of its trials at once.
constexpr size_t MAX_CODING_MEMORY = size_t{448} << 20;

// The container's fields are unsigned little-endian integers.
void put_u32(uint8_t* p, uint32_t v) { put_le32(p, static_cast<int32_t>(v)); }
void put_u64(uint8_t* p, uint64_t v) { put_le64(p, static_cast<int64_t>(v)); }
uint32_t get_u32(const uint8_t* p) { return static_cast<uint32_t>(get_le32(p)); }
uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_le64(p)); }

uint32_t checksum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

using Bytes = std::vector<uint8_t>;

// Every file of a run has its own writer or reader, and they code at the same time: the blocks
// being coded across all of them share `threads` processors, so that the bases, qualities and
// names files of a part neither oversubscribe the machine nor hold more models than that. Jobs
// start in order of rank, the longest chains of work first: no job starts while one of a higher
// rank waits, even for memory (which a lower one would otherwise take again and again), unless
// it is small and the other waits for memory.
class CodingSlots {
  public:
    explicit CodingSlots(int threads) : threads_(threads) {}
    // Takes a processor and `bytes` of the models' memory: waits while all processors are taken,
    // while the models at work and these bytes would hold more than MAX_CODING_MEMORY (a job
    // alone may take more), or while a job of a higher rank waits (for memory only, when this
    // one needs at most SMALL_JOB).
    void acquire(size_t bytes = 0, int rank = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto me = waiting_.insert(waiting_.end(), Waiter{bytes, rank});
        free_.wait(lock, [this, bytes, rank] {
            if (busy_ >= threads_ || !fits(bytes)) return false;
            for (const Waiter& other : waiting_)
                if (other.rank > rank && (fits(other.bytes) || bytes > SMALL_JOB)) return false;
            return true;
        });
        waiting_.erase(me);
        ++busy_;
        memory_ += bytes;
    }
    void release(size_t bytes = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
            memory_ -= bytes;
        }
        free_.notify_all();
    }

  private:
    struct Waiter {
        size_t bytes;
        int rank;
    };
    static constexpr size_t SMALL_JOB = MAX_CODING_MEMORY / 16;
    bool fits(size_t bytes) const { return memory_ == 0 || memory_ + bytes <= MAX_CODING_MEMORY; }
    std::mutex mutex_;
    std::condition_variable free_;
    std::list<Waiter> waiting_;
    int threads_;
    int busy_ = 0;
    size_t memory_ = 0;
};

// The slots of `threads` processors, shared by every writer and reader given that count.
std::shared_ptr<CodingSlots> coding_slots(int threads) {
    static std::mutex mutex;
    static std::weak_ptr<CodingSlots> shared;
    static int shared_threads = 0;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<CodingSlots> slots = shared.lock();
    if (!slots || shared_threads != threads) {
        slots = std::make_shared<CodingSlots>(threads);
        shared = slots;
        shared_threads = threads;
    }
    return slots;
}

// Holds one slot, and `bytes` of the models' memory, for its lifetime.
class SlotGuard {
  public:
    explicit SlotGuard(CodingSlots* slots, size_t bytes = 0, int rank = 0)
        : slots_(slots), bytes_(bytes) {
        slots_->acquire(bytes_, rank);
    }
    ~SlotGuard() { slots_->release(bytes_); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

  private:
    CodingSlots* slots_;
    size_t bytes_;
};

// ---- Generic coders

bool zstd_pack(const uint8_t* data, size_t size, Bytes* out) {
    out->resize(ZSTD_compressBound(size));
    size_t got = ZSTD_compress(out->data(), out->size(), data, size, ZSTD_LEVEL);
    if (ZSTD_isError(got)) return false;
    out->resize(got);
    return true;
}

bool zstd_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    size_t got = ZSTD_decompress(raw, raw_size, payload, size);
    return !ZSTD_isError(got) && got == raw_size;
}

bool xz_pack(const uint8_t* data, size_t size, Bytes* out) {
    out->resize(lzma_stream_buffer_bound(size));
    size_t position = 0;
    if (lzma_easy_buffer_encode(XZ_PRESET, LZMA_CHECK_NONE, nullptr, data, size, out->data(),
                                &position, out->size()) != LZMA_OK)
        return false;
    out->resize(position);
    return true;
}

bool xz_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    uint64_t memory_limit = UINT64_MAX;
    size_t in_position = 0;
    size_t out_position = 0;
    lzma_ret result = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, payload, &in_position,
                                                size, raw, &out_position, raw_size);
    return result == LZMA_OK && in_position == size && out_position == raw_size;
}

// A coded block before it is written: method, parameter and payload.
struct Coded {
    uint8_t method = METHOD_STORED;
    uint32_t parameter = 0;
    Bytes payload;
    // A block written as several blocks of the method and parameter above, one per piece of its
    // bytes in order (payload is then unused).
    struct Piece {
        uint32_t raw_size = 0;
        uint32_t raw_crc = 0;
        Bytes payload;
    };
    std::vector<Piece> pieces;
};

// Keeps `candidate` when it is smaller than what `best` holds.
void keep_smaller(Coded* best, uint8_t method, uint32_t parameter, Bytes&& candidate) {
    if (candidate.size() < best->payload.size()) {
        best->method = method;
        best->parameter = parameter;
        best->payload = std::move(candidate);
    }
}

// The best of storing, zstd and xz.
Coded code_generic(const uint8_t* data, size_t size) {
    Coded best;
    best.payload.assign(data, data + size);
    if (size < SMALLEST_CODED) return best;
    Bytes candidate;
    if (zstd_pack(data, size, &candidate))
        keep_smaller(&best, METHOD_ZSTD, 0, std::move(candidate));
    candidate = Bytes();
    if (xz_pack(data, size, &candidate)) keep_smaller(&best, METHOD_XZ, 0, std::move(candidate));
    return best;
}

// ---- Qualities: run-length bytes <-> one value per base

// Appends the canonical run-length code of one read's values.
void rle_encode_read(const uint8_t* values, int64_t length, Bytes* out) {
    const size_t start = out->size();
    out->resize(start + static_cast<size_t>(length));
    out->resize(start +
                static_cast<size_t>(quality_runs_encode(values, length, out->data() + start)));
}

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

// Length in bytes of the run-length read starting at data[0] with `length` values; 0 when the
// bytes end first or do not form such a read.
size_t rle_read_size(const uint8_t* data, size_t size, int64_t length) {
    size_t at = 0;
    auto next = [&]() -> int { return at < size ? data[at++] : -1; };
    int bad = 0;
    return quality_runs_decode(next, length, nullptr, 0, &bad) == QUALITY_RUNS_OK ? at : 0;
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
// A block that the context-mixing model codes is written as blocks of whole reads that hold at
// most this part of the writer's block size (a read more), coded at once: the model learns a
// block's values within its first few MiB, so that blocks of 8 MiB cost 0.0 to 0.3 % more than
// blocks of 24 MiB on real reads, and a file's qualities, coded about four times slower than by the
// parameter sets, take a third of the time on processors that would otherwise wait for them.
constexpr size_t QUALITY_MIXED_PIECES = 3;
// A quality block holds at most this many values per byte of the writer's block size (48 Mi for
// 24 MiB blocks): its coders hold all its values at once, and the run-length code of reads of
// values alike takes two bytes per 127 of them.
constexpr uint64_t QUALITY_BLOCK_VALUES = 2;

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

// The quality parameter set of a file: chosen once, on its first quality block, and taken by
// every later block, which waits for it (before it takes a processor: the choice needs them).
struct QualityChoice {
    std::promise<int> made;  // the choice, or -1 when the first block could not make one
    std::shared_future<int> choice = made.get_future().share();
};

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

// Codes a block of run-length reads with the file's choice of quality coder: a parameter set of
// the quality model (*method METHOD_QUALITY) or the context-mixing model (METHOD_QUALITY_MIXED).
// The file's first quality block (`chooser`) makes the choice, and fulfils it whatever happens; a
// later block takes it from `chosen`, or chooses for itself when the first block could not. A
// block of more than a third of the writer's `block_size` that the context-mixing model codes
// comes back as *pieces instead of *out; `rank` is the block's rank among the jobs waiting for
// processors.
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

// Gives the run-length bytes of `values` (reads of `length`) into raw, which must take exactly
// raw_size bytes; false otherwise.
bool quality_runs_fill(const uint8_t* values, size_t values_size, int32_t length, uint8_t* raw,
                       size_t raw_size) {
    if (values_size % static_cast<size_t>(length) != 0) return false;
    const int64_t reads = static_cast<int64_t>(values_size / static_cast<size_t>(length));
    Bytes again;
    again.reserve(raw_size);
    for (int64_t r = 0; r < reads; ++r) {
        const uint8_t* read = values + r * length;
        for (int64_t i = 0; i < length; ++i)
            if (read[i] >= 128) return false;
        rle_encode_read(read, length, &again);
        if (again.size() > raw_size) return false;
    }
    if (again.size() != raw_size) return false;
    if (raw_size > 0) std::memcpy(raw, again.data(), raw_size);
    return true;
}

// The number of values a block of the quality model claims: its stream starts with it, 7 bits a
// byte from the highest, every byte but the last with its top bit set. -1 when it does not.
int64_t quality_claimed_values(const uint8_t* payload, size_t size) {
    uint64_t count = 0;
    for (size_t at = 0; at < size && at < 5; ++at) {
        count = count << 7 | (payload[at] & 127u);
        if (payload[at] < 128) return count <= UINT32_MAX ? static_cast<int64_t>(count) : -1;
    }
    return -1;
}

// True when `values` values make whole reads of `length` whose canonical run-length code can take
// raw_size bytes: no read's code is shorter than quality_runs_least_bytes. A block's decoder
// checks what its payload claims against this before it allocates anything for the values.
bool quality_claim_fits(uint64_t values, int32_t length, size_t raw_size) {
    const uint64_t reads = values / static_cast<uint64_t>(length);
    return values % static_cast<uint64_t>(length) == 0 &&
           reads <= raw_size / static_cast<uint64_t>(quality_runs_least_bytes(length));
}

bool quality_unpack(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                    size_t raw_size) {
    if (length <= 0) return false;
    // The library allocates all the values its stream claims before it decodes them.
    const int64_t claimed = quality_claimed_values(payload, size);
    if (claimed < 0 || !quality_claim_fits(static_cast<uint64_t>(claimed), length, raw_size))
        return false;
    size_t values_size = 0;
    errno = 0;
    char* values = fqz_decompress(reinterpret_cast<char*>(const_cast<uint8_t*>(payload)), size,
                                  &values_size, nullptr, 0);
    // The library's allocations that fail leave ENOMEM; damaged data does not.
    if (values == nullptr && errno == ENOMEM)
        fatal("out of memory: cannot decode a qualities block of the strongest mode\n");
    if (values == nullptr) return false;
    std::unique_ptr<char, decltype(&std::free)> guard(values, &std::free);
    return quality_runs_fill(reinterpret_cast<const uint8_t*>(values), values_size, length, raw,
                             raw_size);
}

bool quality_mixed_unpack(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                          size_t raw_size) {
    return max_quality_decompress_runs(payload, size, length, raw, raw_size);
}

// ---- Names: name blocks (length byte + name) <-> newline-separated names

bool names_pack(const uint8_t* data, size_t size, Bytes* out) {
    std::string text;
    text.reserve(size);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (at + n > size) return false;
        for (size_t k = 0; k < n; ++k) {
            // The tokeniser splits on line ends and NULs; such names take the generic coder.
            if (data[at + k] == '\n' || data[at + k] == '\0' || data[at + k] == '\r') return false;
        }
        text.append(reinterpret_cast<const char*>(data + at), n);
        text.push_back('\n');
        at += n;
    }
    if (text.empty() || text.size() > INT32_MAX) return false;
    int packed_size = 0;
    int last_start = 0;
    uint8_t* packed = tok3_encode_names(&text[0], static_cast<int>(text.size()), NAMES_LEVEL, 1,
                                        &packed_size, &last_start);
    if (packed == nullptr) return false;
    out->assign(packed, packed + packed_size);
    std::free(packed);
    return true;
}

// The tokeniser gives the names back NUL-separated.
bool names_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    if (size > UINT32_MAX) return false;
    uint32_t text_size = 0;
    errno = 0;
    uint8_t* text =
        tok3_decode_names(const_cast<uint8_t*>(payload), static_cast<uint32_t>(size), &text_size);
    if (text == nullptr && errno == ENOMEM)
        fatal("out of memory: cannot decode a names block of the strongest mode\n");
    if (text == nullptr) return false;
    std::unique_ptr<uint8_t, decltype(&std::free)> guard(text, &std::free);
    size_t out = 0;
    size_t start = 0;
    for (size_t i = 0; i < text_size; ++i) {
        if (text[i] != '\0') continue;
        size_t n = i - start;
        if (n > 255 || out + 1 + n > raw_size) return false;
        raw[out++] = static_cast<uint8_t>(n);
        std::memcpy(raw + out, text + start, n);
        out += n;
        start = i + 1;
    }
    return start == text_size && out == raw_size;
}

// ---- The stored reference of a bases file

// A reference block's bytes: the piece count P (4 bytes), the P piece lengths (each at least 1,
// as numbers of 7 bits a byte, low bits first, the top bit set on every byte but a number's
// last), then the pieces' bases one after the other, packed as in the bases file and coded by
// the bases model as reads of REFERENCE_READ bases (the last one padded with base 0).
constexpr int32_t REFERENCE_READ = 64;
constexpr size_t REFERENCE_READ_BYTES = REFERENCE_READ / 4;
// The writer's pieces per reference block: whole pieces up to about this many bases, so that the
// reference decodes on several threads before any read block can start.
constexpr uint64_t REFERENCE_BLOCK_BASES = uint64_t{1} << 20;
// The writer finds the contigs of the sample's reads in this many parts at once (each on its own,
// in order of the reads), whose pieces the joining makes one reference of. On the 40x benchmark
// two parts make the reference in about 1.3 s less than one, for 0.7 % more bases bytes (the
// joining leaves more pieces apart); four cost 1.4 % more bytes and over 1 GB at the peak.
constexpr int REFERENCE_PARTS = 2;
// A reference is stored only when the sample holds at least this many bases per reference base.
constexpr uint64_t REFERENCE_COVERAGE = 2;

// The reference block of pieces [first, last) of `reference`.
Bytes reference_raw(const BasesPrimer& reference, size_t first, size_t last) {
    const std::vector<uint32_t>& pieces = reference.pieces;
    Bytes raw(4, 0);
    put_u32(raw.data(), static_cast<uint32_t>(last - first));
    for (size_t p = first; p < last; ++p) varint_put(&raw, pieces[p + 1] - pieces[p]);
    const size_t header = raw.size();
    const uint64_t bases = pieces[last] - pieces[first];
    const uint64_t reads = (bases + REFERENCE_READ - 1) / REFERENCE_READ;
    raw.resize(header + reads * REFERENCE_READ_BYTES, 0);
    uint8_t* packed = raw.data() + header;
    for (uint64_t k = 0; k < bases; ++k)
        packed[k >> 2] |= static_cast<uint8_t>((reference.reference[pieces[first] + k] & 3)
                                               << packed_base_shift(static_cast<int>(k & 3)));
    return raw;
}

// The piece lengths at the start of a reference block's bytes (`size` of them at hand): the
// bytes they take (*header) and their sum (*bases); `lengths`, when given, receives them.
bool reference_lengths(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                       std::vector<uint32_t>* lengths = nullptr) {
    if (size < 4) return false;
    const uint64_t count = get_u32(raw);
    size_t at = 4;
    *bases = 0;
    for (uint64_t p = 0; p < count; ++p) {
        // A length takes at most five bytes.
        const size_t start = at;
        uint64_t length = 0;
        if (!varint_get(raw, size, &at, &length) || at - start > 5) return false;
        if (length == 0 || length > MAX_RAW_BLOCK) return false;
        *bases += length;
        if (lengths) lengths->push_back(static_cast<uint32_t>(length));
    }
    *header = at;
    return *bases <= uint64_t{4} * MAX_RAW_BLOCK;
}

// Whether the raw bytes are the lengths and exactly the packed bases they call for.
bool reference_layout(const uint8_t* raw, size_t size, size_t* header, uint64_t* bases,
                      std::vector<uint32_t>* lengths = nullptr) {
    if (!reference_lengths(raw, size, header, bases, lengths)) return false;
    const uint64_t reads = (*bases + REFERENCE_READ - 1) / REFERENCE_READ;
    return size - *header == reads * REFERENCE_READ_BYTES;
}

// The payload: the raw bytes up to the bases, then the bases model's code of them, or the packed
// bases themselves when that code is not smaller (the payload is then the raw bytes).
Bytes reference_pack(const Bytes& raw) {
    size_t header = 0;
    uint64_t bases = 0;
    reference_layout(raw.data(), raw.size(), &header, &bases);
    const int64_t reads = static_cast<int64_t>((raw.size() - header) / REFERENCE_READ_BYTES);
    Bytes code;
    if (reads > 0 && max_bases_compress(raw.data() + header, reads, REFERENCE_READ, &code) &&
        code.size() < raw.size() - header) {
        Bytes payload(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header));
        payload.insert(payload.end(), code.begin(), code.end());
        return payload;
    }
    return raw;
}

bool reference_unpack(const uint8_t* payload, size_t size, uint8_t* raw, size_t raw_size) {
    size_t header = 0;
    uint64_t bases = 0;
    // The lengths are the same in both.
    if (size > raw_size || !reference_lengths(payload, size, &header, &bases)) return false;
    std::memcpy(raw, payload, header);
    if (!reference_layout(raw, raw_size, &header, &bases)) return false;
    if (size == raw_size) {
        std::memcpy(raw + header, payload + header, size - header);
    } else {
        const int64_t reads = static_cast<int64_t>((raw_size - header) / REFERENCE_READ_BYTES);
        if (!max_bases_decompress(payload + header, size - header, reads, REFERENCE_READ,
                                  raw + header))
            return false;
    }
    // The padding after the last base is base 0.
    for (uint64_t k = bases; k < (raw_size - header) * 4; ++k)
        if (packed_base(raw + header, static_cast<int64_t>(k)) != 0) return false;
    return true;
}

// The reference of the raw bytes of a file's reference blocks, in order; null when one of them
// did not decode.
std::shared_ptr<const BasesPrimer> reference_of(
    const std::vector<std::shared_ptr<const Bytes>>& blocks) {
    std::vector<uint8_t> bases;
    std::vector<uint32_t> pieces;
    for (const std::shared_ptr<const Bytes>& block : blocks) {
        if (!block) return nullptr;
        size_t header = 0;
        uint64_t count = 0;
        std::vector<uint32_t> lengths;
        if (!reference_layout(block->data(), block->size(), &header, &count, &lengths))
            return nullptr;
        if (bases.size() + count > MAX_RAW_BLOCK) return nullptr;
        const uint8_t* packed = block->data() + header;
        uint64_t at = 0;
        for (const uint32_t length : lengths) {
            pieces.push_back(static_cast<uint32_t>(bases.size()));
            for (uint32_t k = 0; k < length; ++k, ++at)
                bases.push_back(
                    static_cast<uint8_t>(packed_base(packed, static_cast<int64_t>(at))));
        }
    }
    pieces.push_back(static_cast<uint32_t>(bases.size()));
    return max_aligned_stored_reference(std::move(bases), std::move(pieces));
}

// ---- Block coding

// A block of file bytes with what the splitter learnt about it.
// The primer of a bases file: the bytes of its first block after the header block, and the
// index the primed blocks use, built once on first use.
using PrimerFuture = std::shared_future<std::shared_ptr<const BasesPrimer>>;

// What a block of method 7 or 10 sees of the primer, made from its bytes: its text and index.
PrimerFuture primer_future(std::shared_future<std::shared_ptr<const Bytes>> raw, int32_t length) {
    return std::async(
               std::launch::deferred,
               [raw, length]() -> std::shared_ptr<const BasesPrimer> {
                   std::shared_ptr<const Bytes> bytes = raw.get();
                   const size_t per_read = (static_cast<size_t>(length) + 3) / 4;
                   if (!bytes || length <= 0 || bytes->empty() || bytes->size() % per_read != 0)
                       return nullptr;
                   const int64_t reads = static_cast<int64_t>(bytes->size() / per_read);
                   block_time("primer index starts");
                   std::shared_ptr<const BasesPrimer> made =
                       max_bases_primer(bytes->data(), reads, length);
                   block_time("primer index ends");
                   return made;
               })
        .share();
}

// For decoding method 12: the contigs handed over by the primer's decoder.
using ContigsFuture = std::shared_future<std::shared_ptr<BasesPrimer>>;

PrimerFuture reference_future(ContigsFuture contigs) {
    return std::async(std::launch::deferred,
                      [contigs]() { return max_aligned_decoded_reference(contigs.get()); })
        .share();
}

struct Block {
    Bytes raw;
    // METHOD_ALIGNED, METHOD_ALIGNED_PRIMED, METHOD_QUALITY, METHOD_NAMES (or, in tests of
    // earlier versions, METHOD_BASES, METHOD_PRIMED)
    uint8_t plan = METHOD_STORED;
    int32_t length = 0;
    int64_t reads = 0;
    PrimerFuture primer;  // METHOD_PRIMED, METHOD_ALIGNED_PRIMED, METHOD_ALIGNED_PLACED
    // METHOD_QUALITY: the file's choice of parameter set, made by its first quality block (which
    // holds `chooser`) on threads from `slots` (none: in the coding thread).
    std::shared_ptr<QualityChoice> chooser;
    std::shared_future<int> quality_choice;
    size_t block_size = 0;  // the writer's, of which the context-mixing model codes thirds
    CodingSlots* slots = nullptr;
    char kind = 0;  // the file's kind and the block's number in it, for DORVIK_BLOCK_TIMES
    uint64_t number = 0;
};

// Table bytes of the bases model a block needs while it is coded or decoded; 0 for other kinds.
size_t model_bytes(uint8_t method, size_t raw_size, uint32_t length) {
    if (method == METHOD_REFERENCE) return max_bases_model_bytes(uint64_t{4} * raw_size, false);
    if (length == 0) return 0;
    const uint64_t reads = raw_size / ((uint64_t{length} + 3) / 4);
    if (method == METHOD_ALIGNED || method == METHOD_ALIGNED_PRIMED ||
        method == METHOD_ALIGNED_PLACED || method == METHOD_REFERENCED)
        return max_aligned_model_bytes(reads * length);
    if (method != METHOD_BASES && method != METHOD_PRIMED) return 0;
    return max_bases_model_bytes(reads * length, method == METHOD_PRIMED);
}

// Memory a job holds while it codes or decodes a block of `method` and `raw_size` bytes, as
// measured: the bases model's tables; the quality model's tables and the block's values and
// code; the name tokeniser's about 16 bytes per byte of names. The generic coders are not
// counted: they take only blocks that their kind's coder could not.
size_t coding_memory(uint8_t method, size_t raw_size, uint32_t length) {
    if (method == METHOD_QUALITY || method == METHOD_QUALITY_MIXED)
        return quality_job_memory(raw_size);
    if (method == METHOD_NAMES) return 16 * raw_size;
    return model_bytes(method, raw_size, length);
}

// The order in which waiting jobs take processors, by the length of the chain of work each
// starts: a bases file's primer first (the other bases blocks of a decoded file wait for it), then
// a quality file's first block (the others wait for its choice of parameters), the other bases
// blocks, the other quality blocks, and the rest, which are short.
int coding_rank(uint8_t method, bool chooses = false) {
    switch (method) {
        case METHOD_ALIGNED:
        case METHOD_REFERENCE:
            return 4;
        case METHOD_ALIGNED_PRIMED:
        case METHOD_REFERENCED:
        case METHOD_BASES:
        case METHOD_PRIMED:
            return 2;
        case METHOD_QUALITY:
        case METHOD_QUALITY_MIXED:
            return chooses ? QUALITY_CHOICE_RANK : 1;
        default:
            return 0;
    }
}

Coded code_block(const Block& block) {
    const uint8_t* data = block.raw.data();
    const size_t size = block.raw.size();
    Coded best;
    best.payload.assign(data, data + size);
    Bytes candidate;
    switch (block.plan) {
        case METHOD_BASES:
            if (max_bases_compress(data, block.reads, block.length, &candidate))
                keep_smaller(&best, METHOD_BASES, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            if (best.method == METHOD_BASES) return best;
            break;
        case METHOD_PRIMED: {
            std::shared_ptr<const BasesPrimer> primer = block.primer.get();
            if (primer &&
                max_bases_compress(data, block.reads, block.length, &candidate, primer.get()))
                keep_smaller(&best, METHOD_PRIMED, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            if (best.method == METHOD_PRIMED) return best;
            break;
        }
        case METHOD_ALIGNED:
        case METHOD_ALIGNED_PRIMED:
        case METHOD_ALIGNED_PLACED:
        case METHOD_REFERENCED: {
            std::shared_ptr<const BasesPrimer> primer;
            if (block.plan != METHOD_ALIGNED && block.primer.valid()) primer = block.primer.get();
            if ((primer || block.plan == METHOD_ALIGNED) &&
                max_aligned_compress(data, block.reads, block.length, &candidate, primer.get()))
                keep_smaller(&best, block.plan, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            if (best.method == block.plan) return best;
            break;
        }
        case METHOD_QUALITY: {
            uint8_t method = METHOD_QUALITY;
            std::vector<Coded::Piece> pieces;
            if (quality_pack(data, size, block.length, block.reads, block.chooser.get(),
                             block.quality_choice, block.block_size, block.slots,
                             coding_rank(block.plan, block.chooser != nullptr), &candidate, &method,
                             &pieces)) {
                if (!pieces.empty()) {
                    best.method = method;
                    best.parameter = static_cast<uint32_t>(block.length);
                    best.payload = Bytes();
                    best.pieces = std::move(pieces);
                    return best;
                }
                keep_smaller(&best, method, static_cast<uint32_t>(block.length),
                             std::move(candidate));
            }
            if (best.method == method) return best;
            break;
        }
        case METHOD_NAMES:
            if (names_pack(data, size, &candidate)) {
                keep_smaller(&best, METHOD_NAMES, 0, std::move(candidate));
                // Unusual names can suit a general coder better; a fast one tells.
                Bytes check(ZSTD_compressBound(size));
                size_t got = ZSTD_compress(check.data(), check.size(), data, size, 3);
                if (best.method == METHOD_NAMES && !ZSTD_isError(got) && got > best.payload.size())
                    return best;
            }
            break;
        default:
            break;
    }
    Coded generic = code_generic(data, size);
    if (generic.payload.size() < best.payload.size()) return generic;
    return best;
}

// Decodes one block's payload into raw (raw_size bytes); false on any mismatch. A read-by-read
// block without a primer gives its contigs to `contigs` when it is set.
bool decode_block(uint8_t method, uint32_t parameter, const uint8_t* payload, size_t size,
                  uint8_t* raw, size_t raw_size, const PrimerFuture& primer,
                  BasesPrimer* contigs = nullptr) {
    switch (method) {
        case METHOD_STORED:
            if (size != raw_size) return false;
            if (size > 0) std::memcpy(raw, payload, size);
            return true;
        case METHOD_ZSTD:
            return zstd_unpack(payload, size, raw, raw_size);
        case METHOD_XZ:
            return xz_unpack(payload, size, raw, raw_size);
        case METHOD_BASES: {
            const int64_t length = parameter;
            if (length <= 0 || length > INT32_MAX) return false;
            const int64_t bytes_per_read = packed_bases_size(length);
            if (raw_size % static_cast<size_t>(bytes_per_read) != 0) return false;
            return max_bases_decompress(payload, size,
                                        static_cast<int64_t>(raw_size) / bytes_per_read,
                                        static_cast<int32_t>(length), raw);
        }
        case METHOD_PRIMED: {
            const int64_t length = parameter;
            if (length <= 0 || length > INT32_MAX || !primer.valid()) return false;
            const int64_t bytes_per_read = (length + 3) / 4;
            if (raw_size % static_cast<size_t>(bytes_per_read) != 0) return false;
            std::shared_ptr<const BasesPrimer> index = primer.get();
            if (!index) return false;
            return max_bases_decompress(payload, size,
                                        static_cast<int64_t>(raw_size) / bytes_per_read,
                                        static_cast<int32_t>(length), raw, index.get());
        }
        case METHOD_REFERENCE:
            return parameter == 0 && reference_unpack(payload, size, raw, raw_size);
        case METHOD_ALIGNED:
        case METHOD_ALIGNED_PRIMED:
        case METHOD_ALIGNED_PLACED:
        case METHOD_REFERENCED: {
            const int64_t length = parameter;
            if (length <= 0 || length > INT32_MAX) return false;
            const int64_t bytes_per_read = packed_bases_size(length);
            if (raw_size % static_cast<size_t>(bytes_per_read) != 0) return false;
            std::shared_ptr<const BasesPrimer> index;
            if (method != METHOD_ALIGNED) {
                if (!primer.valid()) return false;
                index = primer.get();
                if (!index) return false;
            }
            return max_aligned_decompress(payload, size,
                                          static_cast<int64_t>(raw_size) / bytes_per_read,
                                          static_cast<int32_t>(length), raw, index.get(),
                                          method == METHOD_ALIGNED ? contigs : nullptr);
        }
        case METHOD_QUALITY:
            if (parameter == 0 || parameter > INT32_MAX) return false;
            return quality_unpack(payload, size, static_cast<int32_t>(parameter), raw, raw_size);
        case METHOD_QUALITY_MIXED:
            if (parameter == 0 || parameter > INT32_MAX) return false;
            return quality_mixed_unpack(payload, size, static_cast<int32_t>(parameter), raw,
                                        raw_size);
        case METHOD_NAMES:
            return names_unpack(payload, size, raw, raw_size);
        default:
            return false;
    }
}

void block_header(uint8_t* header, uint8_t method, uint32_t parameter, uint32_t raw_size,
                  uint32_t payload_size, uint32_t raw_crc, uint32_t payload_crc) {
    std::memset(header, 0, BLOCK_HEADER_SIZE);
    header[0] = method;
    put_u32(header + 4, parameter);
    put_u32(header + 8, raw_size);
    put_u32(header + 12, payload_size);
    put_u32(header + 16, raw_crc);
    put_u32(header + 20, payload_crc);
    put_u32(header + 24, checksum(header, 24));
}

}  // namespace

// ---- Writer

struct MaxWriter::State {
    char kind;
    int32_t record_length;
    int threads;
    int64_t block_size;
    Sink sink;
    void* context;

    Bytes pending;                  // file bytes taken: pending[start, end) are not yet cut
    size_t start = 0;               // first byte of pending not yet cut into a block
    bool header_done = false;       // the kind's file header has been cut off as its own block
    size_t header_size = 0;         // bytes of that header
    uint8_t plan = METHOD_STORED;   // what the records after the header can use
    int32_t length = 0;             // read length of those records
    uint64_t total = 0;             // file bytes taken
    PrimerFuture reference;         // set once the first bases block is cut
    bool whole_block = false;       // the file ended within the sample: one block holds it
    std::thread reference_builder;  // makes the reference from the sample (threads > 1)
    std::shared_future<int> quality_choice;  // set once the first quality block is cut
    std::shared_ptr<CodingSlots> slots;
    std::vector<MaxBlockPrint> prints;     // of the blocks submitted
    std::vector<MaxBlockPrint> first_end;  // of the file link blocks point into
    std::shared_future<std::vector<MaxBlockPrint>> first_end_coming;  // until it is taken
    std::function<void(const std::vector<MaxBlockPrint>&)> all_cut;

    // A block as it is written: what its header needs of the raw bytes, which go once the block
    // is coded.
    struct Written {
        Coded coded;
        uint32_t raw_size = 0;
        uint32_t raw_crc = 0;
    };
    struct Pending {
        Block block;
        Coded coded;
        uint32_t raw_size = 0;
        uint32_t raw_crc = 0;
        // METHOD_REFERENCE: the reference blocks this job writes instead.
        std::vector<Written> references;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    std::deque<std::unique_ptr<Pending>> in_flight;
    size_t held = 0;  // file bytes of the blocks in in_flight

    size_t waiting() const { return pending.size() - start; }
    const uint8_t* waiting_data() const { return pending.data() + start; }

    // Codes a job's block, then gives back its raw bytes: only their size and checksum are
    // written, and a job may wait long in line before it is written.
    // The reference blocks: its pieces in runs of about REFERENCE_BLOCK_BASES bases, each coded
    // on its own.
    static void code_reference(Pending* job) {
        std::shared_ptr<const BasesPrimer> reference = job->block.primer.get();
        const std::vector<uint32_t>& pieces = reference->pieces;
        const size_t count = pieces.size() - 1;
        // An empty reference is no block at all.
        for (size_t first = 0; first < count;) {
            size_t last = first;
            while (last < count &&
                   (last == first || pieces[last + 1] - pieces[first] <= REFERENCE_BLOCK_BASES))
                ++last;
            Written block;
            const Bytes raw = reference_raw(*reference, first, last);
            block.coded.method = METHOD_REFERENCE;
            block.coded.payload = reference_pack(raw);
            block.raw_size = static_cast<uint32_t>(raw.size());
            block.raw_crc = checksum(raw.data(), raw.size());
            job->references.push_back(std::move(block));
            first = last;
        }
    }

    static void code(Pending* job) {
        if (job->block.plan == METHOD_REFERENCE) {
            code_reference(job);
        } else {
            job->coded = code_block(job->block);
            job->raw_size = static_cast<uint32_t>(job->block.raw.size());
            job->raw_crc = checksum(job->block.raw.data(), job->block.raw.size());
        }
        Bytes().swap(job->block.raw);
        job->block.primer = PrimerFuture();
        job->done.store(true, std::memory_order_release);
    }

    void emit_one(const Coded& coded, uint32_t raw_size, uint32_t raw_crc) {
        uint8_t header[BLOCK_HEADER_SIZE];
        block_header(header, coded.method, coded.parameter, raw_size,
                     static_cast<uint32_t>(coded.payload.size()), raw_crc,
                     checksum(coded.payload.data(), coded.payload.size()));
        sink(context, header, sizeof header);
        if (!coded.payload.empty()) sink(context, coded.payload.data(), coded.payload.size());
    }

    void emit(Pending* job) {
        if (job->thread.joinable()) job->thread.join();
        if (job->block.plan == METHOD_REFERENCE) {
            for (const Written& block : job->references)
                emit_one(block.coded, block.raw_size, block.raw_crc);
            job->references.clear();
        } else if (!job->coded.pieces.empty()) {
            const Coded& coded = job->coded;
            uint8_t header[BLOCK_HEADER_SIZE];
            for (const Coded::Piece& piece : coded.pieces) {
                block_header(header, coded.method, coded.parameter, piece.raw_size,
                             static_cast<uint32_t>(piece.payload.size()), piece.raw_crc,
                             checksum(piece.payload.data(), piece.payload.size()));
                sink(context, header, sizeof header);
                sink(context, piece.payload.data(), piece.payload.size());
            }
        } else {
            emit_one(job->coded, job->raw_size, job->raw_crc);
        }
        Bytes().swap(job->block.raw);
    }

    void emit_front() {
        Pending* job = in_flight.front().get();
        emit(job);
        held -= job->raw_size;
        in_flight.pop_front();
    }

    void submit(Block&& block) {
        auto job = std::make_unique<Pending>();
        job->block = std::move(block);
        Pending* raw_job = job.get();
        const size_t size = raw_job->block.raw.size();
        const uint64_t index = prints.size();
        prints.push_back(print_of(raw_job->block.raw));
        if (index > 0 && first_end_coming.valid()) {
            first_end = first_end_coming.get();
            first_end_coming = {};
        }
        // The header block stays stored; a block as large as a link's payload gains nothing.
        if (index > 0 && index < first_end.size() && prints.back() == first_end[index] &&
            size > 8) {
            raw_job->coded.method = METHOD_LINK;
            raw_job->coded.payload.resize(8);
            put_u64(raw_job->coded.payload.data(), index);
            raw_job->raw_size = static_cast<uint32_t>(size);
            raw_job->raw_crc = checksum(raw_job->block.raw.data(), size);
            // Blocks go out in order; linked blocks rarely follow coded ones.
            while (!in_flight.empty()) emit_front();
            emit(raw_job);
            return;
        }
        if (threads <= 1) {
            code(raw_job);
            emit(raw_job);
            return;
        }
        // The blocks of a file wait for processors in line, so that the thread that cuts all the
        // files of a part is not held up by one of them; a writer holds at most
        // writer_held_limit() bytes of them (or `threads` blocks, when they are larger).
        while (!in_flight.empty() && static_cast<int>(in_flight.size()) >= threads &&
               held + size > writer_held_limit())
            emit_front();
        CodingSlots* shared = slots.get();
        raw_job->block.slots = shared;
        raw_job->thread = std::thread([raw_job, shared] {
            // A later quality block waits for the first one's choice before it takes a processor,
            // so that the choice can always get them.
            const Block& block = raw_job->block;
            if (!block.chooser && block.quality_choice.valid()) block.quality_choice.wait();
            // Likewise a block coded against the reference waits for it.
            if (block.primer.valid()) block.primer.wait();
            block_time("write %c#%llu method %d, %zu bytes, waits", block.kind,
                       static_cast<unsigned long long>(block.number), block.plan, block.raw.size());
            SlotGuard slot(shared,
                           block.plan == METHOD_REFERENCE
                               ? max_bases_model_bytes(REFERENCE_BLOCK_BASES, false)
                               : coding_memory(block.plan, block.raw.size(),
                                               static_cast<uint32_t>(block.length)),
                           coding_rank(block.plan, block.chooser != nullptr));
            block_time("write %c#%llu starts", block.kind,
                       static_cast<unsigned long long>(block.number));
            code(raw_job);
            size_t coded_size = raw_job->coded.payload.size();
            for (const Coded::Piece& piece : raw_job->coded.pieces)
                coded_size += piece.payload.size();
            block_time("write %c#%llu ends, %zu bytes", block.kind,
                       static_cast<unsigned long long>(block.number), coded_size);
        });
        held += size;
        in_flight.push_back(std::move(job));
        // What is coded goes out, so that its code does not wait for the end of the file.
        while (!in_flight.empty() && in_flight.front()->done.load(std::memory_order_acquire))
            emit_front();
    }

    void submit_bytes(size_t count, uint8_t method, int64_t reads) {
        Block block;
        block.raw.assign(waiting_data(), waiting_data() + count);
        start += count;
        block.plan = method;
        block.kind = kind;
        block.number = prints.size();
        block.length = length;
        block.reads = reads;
        if (method == METHOD_ALIGNED) {
            block.plan = METHOD_REFERENCED;
            block.primer = reference;
        }
        if (method == METHOD_QUALITY) {
            if (!quality_choice.valid()) {
                block.chooser = std::make_shared<QualityChoice>();
                quality_choice = block.chooser->choice;
            }
            block.quality_choice = quality_choice;
            block.block_size = static_cast<size_t>(block_size);
        }
        submit(std::move(block));
    }

    // Cuts the kind's header off once it is complete and learns the record layout from it.
    void take_header(bool at_end) {
        if (header_done) return;
        size_t need = kind == KIND_BASES       ? BASES_HEADER_SIZE
                      : kind == KIND_QUALITIES ? QUALITIES_HEADER_SIZE
                      : kind == KIND_NAMES     ? 1
                                               : 0;
        if (waiting() < need) {
            if (!at_end) return;
            need = waiting();
        } else if (kind == 'r') {
            int32_t l = static_cast<int32_t>(get_u32(waiting_data()));
            if (l > 0) {
                plan = METHOD_ALIGNED;
                length = l;
            }
        } else if (kind == 'q') {
            if (record_length > 0) {
                plan = METHOD_QUALITY;
                length = record_length;
            }
        } else if (kind == 'n') {
            // Kept names (stored order) and exact runs' names (input order) are name blocks.
            if (waiting_data()[0] == NAMES_KEPT || waiting_data()[0] == NAMES_INPUT_ORDER)
                plan = METHOD_NAMES;
        }
        header_done = true;
        header_size = need;
        if (need > 0) submit_bytes(need, METHOD_STORED, 0);
    }

    // Bytes of whole records at the start of the waiting bytes up to `limit` bytes, and their
    // count.
    size_t record_prefix(size_t limit, int64_t* reads) {
        *reads = 0;
        limit = std::min(limit, waiting());
        if (plan == METHOD_ALIGNED) {
            const size_t per_read = static_cast<size_t>(packed_bases_size(length));
            *reads = static_cast<int64_t>(limit / per_read);
            return static_cast<size_t>(*reads) * per_read;
        }
        size_t at = 0;
        const uint8_t* data = waiting_data();
        while (at < limit) {
            size_t record;
            if (plan == METHOD_QUALITY) {
                if (static_cast<uint64_t>(*reads + 1) * static_cast<uint64_t>(length) >
                    QUALITY_BLOCK_VALUES * static_cast<uint64_t>(block_size))
                    break;
                record = rle_read_size(data + at, limit - at, length);
            } else if (plan == METHOD_NAMES) {
                record = 1 + size_t{data[at]};
                if (at + record > limit) record = 0;
            } else {
                record = 0;
            }
            if (record == 0) break;
            at += record;
            ++*reads;
        }
        return at;
    }

    // The reference of a bases file, made from the reads of its first `sample` bytes on a
    // processor of its own (threads > 1) while the file is cut on, and written as the blocks
    // after the header block.
    void start_reference(size_t sample, int64_t reads) {
        auto bytes = std::make_shared<const Bytes>(waiting_data(), waiting_data() + sample);
        const int32_t read_length = length;
        const size_t per_read = static_cast<size_t>(packed_bases_size(length));
        // Part k of the sample: its reads [reads * k / parts, reads * (k + 1) / parts).
        auto contigs = [bytes, reads, read_length, per_read](int k) {
            const int64_t first = reads * k / REFERENCE_PARTS;
            const int64_t last = reads * (k + 1) / REFERENCE_PARTS;
            return max_aligned_sample_contigs(bytes->data() + static_cast<size_t>(first) * per_read,
                                              last - first, read_length);
        };
        const uint64_t sample_bases = static_cast<uint64_t>(reads) * static_cast<uint64_t>(length);
        auto joined = [sample_bases](const std::vector<std::shared_ptr<BasesPrimer>>& parts) {
            block_time("reference joins");
            // Reads that seldom overlap (a small file, or a genome covered thinly) would pay for
            // their bases once in the reference and again for their places: the blocks then code
            // them on their own, with an empty reference.
            std::shared_ptr<const BasesPrimer> made =
                max_aligned_joined_reference(parts, sample_bases / REFERENCE_COVERAGE);
            block_time("reference ends, %zu bases in %zu pieces", made->reference.size(),
                       made->pieces.size() - 1);
            return made;
        };
        if (threads > 1) {
            auto found = std::make_shared<std::promise<std::shared_ptr<const BasesPrimer>>>();
            reference = found->get_future().share();
            CodingSlots* shared = slots.get();
            const size_t memory = model_bytes(METHOD_ALIGNED, sample / REFERENCE_PARTS,
                                              static_cast<uint32_t>(length));
            reference_builder = std::thread([shared, memory, found, contigs, joined] {
                std::vector<std::shared_ptr<BasesPrimer>> parts(REFERENCE_PARTS);
                std::vector<std::thread> others;
                for (int k = 0; k < REFERENCE_PARTS; ++k) {
                    auto part = [&parts, k, shared, memory, contigs] {
                        SlotGuard slot(shared, memory, coding_rank(METHOD_REFERENCE));
                        block_time("reference part %d starts", k);
                        parts[static_cast<size_t>(k)] = contigs(k);
                    };
                    if (k + 1 < REFERENCE_PARTS)
                        others.emplace_back(part);
                    else
                        part();
                }
                for (std::thread& other : others) other.join();
                SlotGuard slot(shared, memory, coding_rank(METHOD_REFERENCE));
                found->set_value(joined(parts));
            });
        } else {
            reference = std::async(std::launch::deferred, [contigs, joined] {
                            std::vector<std::shared_ptr<BasesPrimer>> parts;
                            for (int k = 0; k < REFERENCE_PARTS; ++k) parts.push_back(contigs(k));
                            return joined(parts);
                        }).share();
        }
        Block block;
        block.plan = METHOD_REFERENCE;
        block.kind = kind;
        block.number = prints.size();
        block.primer = reference;
        submit(std::move(block));
    }

    // Cuts full blocks while enough bytes wait; at the end, everything.
    void cut(bool at_end) {
        take_header(at_end);
        if (!header_done) return;
        for (;;) {
            // The reference is made from a sample longer than a block: the more of the genome it
            // holds, the fewer bases every block codes on their own, but every block waits for it.
            if (plan == METHOD_ALIGNED && !reference.valid()) {
                const size_t sample = static_cast<size_t>(block_size / 2 * MAX_SAMPLE_HALVES);
                if (waiting() < sample && !(at_end && waiting() > 0)) break;
                int64_t reads = 0;
                const size_t records = record_prefix(sample, &reads);
                if (at_end && waiting() <= sample) {
                    // A file that ends within the sample is one block, which shares a reference
                    // with no other block: its reads are coded against the reads before them
                    // (on real reads of a few MB this is 4 to 6 % smaller than blocks coded
                    // apart, and it saves joining the pieces of reads that seldom overlap).
                    reference = std::async(std::launch::deferred, [] {
                                    return max_aligned_joined_reference({});
                                }).share();
                    whole_block = true;
                } else if (records > 0) {
                    start_reference(records, reads);
                }
            }
            const size_t limit =
                whole_block ? std::max<size_t>(waiting(), 1) : static_cast<size_t>(block_size);
            if (waiting() < limit && !(at_end && waiting() > 0)) break;
            int64_t reads = 0;
            size_t records = plan == METHOD_STORED ? 0 : record_prefix(limit, &reads);
            if (records > 0) {
                submit_bytes(records, plan, reads);
            } else {
                // Bytes that do not parse as records of the kind.
                submit_bytes(std::min(limit, waiting()), METHOD_STORED, 0);
            }
        }
    }
};

MaxWriter::MaxWriter(char kind, int32_t record_length, int threads, int64_t block_size, Sink sink,
                     void* context)
    : state_(new State{}) {
    state_->kind = kind;
    state_->record_length = record_length;
    state_->threads = threads < 1 ? 1 : threads;
    state_->block_size = block_size > 0 ? block_size
                         : kind == 'r'  ? MAX_BLOCK_BASES
                         : kind == 'q'  ? MAX_BLOCK_QUALITIES
                         : kind == 'n'  ? MAX_BLOCK_NAMES
                                        : MAX_BLOCK_OTHER;
    if (state_->block_size > MAX_RAW_BLOCK) state_->block_size = MAX_RAW_BLOCK;
    state_->sink = sink;
    state_->context = context;
    state_->slots = coding_slots(state_->threads);
    uint8_t header[FILE_HEADER_SIZE] = {MAX_MAGIC[0],
                                        MAX_MAGIC[1],
                                        MAX_MAGIC[2],
                                        MAX_MAGIC[3],
                                        MAX_VERSION,
                                        static_cast<uint8_t>(kind ? kind : 'g'),
                                        0,
                                        0};
    sink(context, header, sizeof header);
}

MaxWriter::~MaxWriter() {
    for (auto& job : state_->in_flight)
        if (job->thread.joinable()) job->thread.join();
    if (state_->reference_builder.joinable()) state_->reference_builder.join();
    delete state_;
}

void MaxWriter::link_to(std::shared_future<std::vector<MaxBlockPrint>> first_end) {
    state_->first_end_coming = std::move(first_end);
}

void MaxWriter::on_all_cut(std::function<void(const std::vector<MaxBlockPrint>&)> done) {
    state_->all_cut = std::move(done);
}

const std::vector<MaxBlockPrint>& MaxWriter::prints() const { return state_->prints; }

void MaxWriter::write(const uint8_t* data, size_t size) {
    State* s = state_;
    s->pending.insert(s->pending.end(), data, data + size);
    s->total += size;
    s->cut(false);
    // The bytes cut off go once they are more than those left, which are moved to the front: a
    // file written in small pieces is moved about twice, one given whole only its tail.
    if (s->start > 0 && s->start >= s->waiting()) {
        s->pending.erase(s->pending.begin(),
                         s->pending.begin() + static_cast<std::ptrdiff_t>(s->start));
        s->start = 0;
        if (s->pending.capacity() > 2 * static_cast<size_t>(s->block_size) + 2 * s->pending.size())
            s->pending.shrink_to_fit();
    }
}

void MaxWriter::finish() {
    state_->cut(true);
    Bytes().swap(state_->pending);
    state_->start = 0;
    if (state_->all_cut) state_->all_cut(state_->prints);
    while (!state_->in_flight.empty()) state_->emit_front();
    if (state_->reference_builder.joinable()) state_->reference_builder.join();
    uint8_t total[8];
    put_u64(total, state_->total);
    uint8_t header[BLOCK_HEADER_SIZE];
    block_header(header, METHOD_END, 0, 0, sizeof total, 0, checksum(total, sizeof total));
    state_->sink(state_->context, header, sizeof header);
    state_->sink(state_->context, total, sizeof total);
}

// ---- Reader

struct MaxReader::State {
    std::string name;
    int threads;
    Source source;
    void* context;

    bool started = false;
    bool ended = false;  // the end block has been read
    uint64_t total = 0;  // file bytes of the blocks read so far
    uint8_t version = 0;
    uint8_t kind = 0;
    int64_t blocks = 0;  // blocks read, the end block not counted

    // A bases file's primer: the bytes of its second block, handed over by that block's decoder,
    // and the index built from them for the primed blocks (all of one read length).
    std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> primer_raw;
    std::shared_future<std::shared_ptr<const Bytes>> primer_bytes;
    PrimerFuture primer;     // methods 7 and 10
    PrimerFuture reference;  // method 12
    uint32_t primer_length = 0;
    // Version 5: the primer's contigs, handed over by its decoder (none when it is not a
    // read-by-read block), for the reference of method 12.
    std::shared_ptr<std::promise<std::shared_ptr<BasesPrimer>>> contigs_out;
    ContigsFuture contigs;
    // Version 8: the raw bytes of the reference blocks, handed over by their decoders, and the
    // reference made of them once the first block after them is read.
    std::vector<std::shared_future<std::shared_ptr<const Bytes>>> reference_blocks;
    bool references_closed = false;
    PrimerFuture stored;
    std::shared_ptr<CodingSlots> slots;
    MaxReader::LinkedBlocks linked;  // the blocks that link blocks point to

    struct Pending {
        uint8_t method;
        uint32_t parameter;
        uint32_t raw_crc;
        Bytes payload;
        Bytes raw;
        bool ok = false;
        PrimerFuture primer;
        std::shared_future<std::shared_ptr<const Bytes>> primer_wait;
        std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> primer_raw;
        std::shared_ptr<std::promise<std::shared_ptr<BasesPrimer>>> contigs_out;
        std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> reference_out;
        PrimerFuture reference_wait;  // METHOD_REFERENCED: waited for before a processor
        uint64_t link = 0;            // METHOD_LINK: the block's number in the linked file
        uint32_t raw_size = 0;
        std::thread thread;
    };
    std::deque<std::unique_ptr<Pending>> in_flight;
    Bytes current;  // decoded bytes being handed out
    size_t current_at = 0;

    [[noreturn]] void damaged() { fatal("%s: damaged data\n", name.c_str()); }

    // Reads exactly n bytes; false when the data ends first (after at least `allow_empty` 0).
    bool read_exact(uint8_t* data, size_t n) {
        size_t done = 0;
        while (done < n) {
            int64_t got = source(context, data + done, static_cast<int64_t>(n - done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    void start() {
        started = true;
        uint8_t header[FILE_HEADER_SIZE];
        if (!read_exact(header, 5) || std::memcmp(header, MAX_MAGIC, 4) != 0) damaged();
        if (header[4] > MAX_VERSION)
            fatal("%s was written by a newer dorvik (format version %d)\n", name.c_str(),
                  header[4]);
        version = header[4];
        if (version < 1 || !read_exact(header + 5, 3)) damaged();
        kind = header[5];
        if ((kind != 'r' && kind != 'q' && kind != 'n' && kind != 'g') || header[6] != 0 ||
            header[7] != 0)
            damaged();
        // Version 8 stores its reference instead of a primer.
        if (kind == 'r' && version >= 2 && version < 8) {
            primer_raw = std::make_shared<std::promise<std::shared_ptr<const Bytes>>>();
            primer_bytes = primer_raw->get_future().share();
        }
        if (kind == 'r' && version >= 5 && version < 8) {
            contigs_out = std::make_shared<std::promise<std::shared_ptr<BasesPrimer>>>();
            contigs = contigs_out->get_future().share();
        }
    }

    static void decode(Pending* job) {
        std::shared_ptr<BasesPrimer> contigs;
        if (job->contigs_out && job->method == METHOD_ALIGNED)
            contigs = std::make_shared<BasesPrimer>();
        job->ok =
            decode_block(job->method, job->parameter, job->payload.data(), job->payload.size(),
                         job->raw.data(), job->raw.size(), job->primer, contigs.get()) &&
            checksum(job->raw.data(), job->raw.size()) == job->raw_crc;
        job->payload = Bytes();
        job->primer = PrimerFuture();
        job->reference_wait = PrimerFuture();
        // The contigs go first: a block that waits for the primer's bytes finds them ready.
        if (job->contigs_out) job->contigs_out->set_value(job->ok ? contigs : nullptr);
        if (job->primer_raw)
            job->primer_raw->set_value(job->ok ? std::make_shared<const Bytes>(job->raw) : nullptr);
        // A copy: the reader sizes the running jobs by their raw bytes while this one ends.
        if (job->reference_out)
            job->reference_out->set_value(job->ok ? std::make_shared<const Bytes>(job->raw)
                                                  : nullptr);
    }

    // Reads the next block from the source and starts decoding it; false at the end block.
    bool read_block() {
        uint8_t header[BLOCK_HEADER_SIZE];
        if (!read_exact(header, sizeof header)) damaged();
        if (get_u32(header + 24) != checksum(header, 24)) damaged();
        auto job = std::make_unique<Pending>();
        job->method = header[0];
        job->parameter = get_u32(header + 4);
        const uint32_t raw_size = get_u32(header + 8);
        const uint32_t payload_size = get_u32(header + 12);
        job->raw_crc = get_u32(header + 16);
        const uint32_t payload_crc = get_u32(header + 20);
        if (header[1] != 0 || header[2] != 0 || header[3] != 0) damaged();
        if (job->method == METHOD_END) {
            uint8_t end[8];
            if (raw_size != 0 || payload_size != 8 || !read_exact(end, sizeof end) ||
                checksum(end, sizeof end) != payload_crc || get_u64(end) != total)
                damaged();
            uint8_t extra;
            if (source(context, &extra, 1) > 0) damaged();
            ended = true;
            return false;
        }
        // Every coder is chosen only when it is smaller than the bytes themselves.
        if (raw_size > MAX_RAW_BLOCK || payload_size > raw_size) damaged();
        if (job->method == METHOD_LINK) {
            // Only a version-2 names file links, never its header block, and only forward.
            uint8_t number[8];
            if (version < 2 || kind != 'n' || payload_size != 8 || raw_size <= 8 ||
                !read_exact(number, sizeof number) || checksum(number, 8) != payload_crc)
                damaged();
            job->link = get_u64(number);
            if (job->link == 0 || job->link != static_cast<uint64_t>(blocks)) damaged();
            job->raw_size = raw_size;
            total += raw_size;
            ++blocks;
            in_flight.push_back(std::move(job));
            return true;
        }
        job->payload.resize(payload_size);
        if (!read_exact(job->payload.data(), payload_size)) damaged();
        if (checksum(job->payload.data(), payload_size) != payload_crc) damaged();
        job->raw.resize(raw_size);
        // A reference block holds no file bytes; it comes before every other block but the
        // header block of a bases file of version 8 or later.
        if (job->method == METHOD_REFERENCE) {
            if (version < 8 || kind != 'r' || blocks < 1 || references_closed) damaged();
            job->reference_out = std::make_shared<std::promise<std::shared_ptr<const Bytes>>>();
            reference_blocks.push_back(job->reference_out->get_future().share());
        } else {
            if (blocks >= 1) references_closed = true;
            total += raw_size;
        }
        ++blocks;
        if (primer_raw && blocks == 2) {
            job->primer_raw = primer_raw;
            job->contigs_out = contigs_out;
        }
        if ((job->method == METHOD_ALIGNED || job->method == METHOD_ALIGNED_PRIMED) && version < 3)
            damaged();
        if (job->method == METHOD_QUALITY_MIXED && version < 4) damaged();
        if (job->method == METHOD_ALIGNED_PLACED && version < 5) damaged();
        if (job->method == METHOD_REFERENCED) {
            if (version < 8) damaged();
            if (primer_length == 0) primer_length = job->parameter;
            if (job->parameter != primer_length) damaged();
            if (!stored.valid()) {
                const auto parts = reference_blocks;
                stored = std::async(std::launch::deferred, [parts] {
                             std::vector<std::shared_ptr<const Bytes>> raws;
                             for (const auto& part : parts) raws.push_back(part.get());
                             block_time("reference starts");
                             std::shared_ptr<const BasesPrimer> made = reference_of(raws);
                             block_time("reference ends");
                             return made;
                         }).share();
            }
            job->primer = stored;
            job->reference_wait = stored;
        }
        if (job->method == METHOD_PRIMED || job->method == METHOD_ALIGNED_PRIMED ||
            job->method == METHOD_ALIGNED_PLACED) {
            // Only a bases file of version 2 or later has a primer, and its primed blocks follow
            // it.
            if (!primer_bytes.valid() || blocks <= 2) damaged();
            if (primer_length == 0) primer_length = job->parameter;
            if (job->parameter != primer_length) damaged();
            if (job->method == METHOD_ALIGNED_PLACED) {
                if (!reference.valid()) reference = reference_future(contigs);
                job->primer = reference;
            } else {
                if (!primer.valid())
                    primer = primer_future(primer_bytes, static_cast<int32_t>(job->parameter));
                job->primer = primer;
            }
            job->primer_wait = primer_bytes;
        }
        Pending* raw_job = job.get();
        if (threads <= 1) {
            decode(raw_job);
        } else {
            // Like the writer, the bases models decoded at once stay within MAX_BASES_MEMORY:
            // wait for the oldest running ones first.
            const size_t model = model_bytes(raw_job->method, raw_size, raw_job->parameter);
            if (model > 0) {
                auto running = [this] {
                    size_t bytes = 0;
                    for (auto& other : in_flight)
                        if (other->thread.joinable())
                            bytes +=
                                model_bytes(other->method, other->raw.size(), other->parameter);
                    return bytes;
                };
                for (auto& other : in_flight) {
                    if (running() + model <= MAX_BASES_MEMORY) break;
                    if (model_bytes(other->method, other->raw.size(), other->parameter) > 0 &&
                        other->thread.joinable())
                        other->thread.join();
                }
            }
            CodingSlots* shared = slots.get();
            const char kind_letter = static_cast<char>(kind);
            const unsigned long long number = static_cast<unsigned long long>(blocks - 1);
            raw_job->thread = std::thread([raw_job, shared, kind_letter, number] {
                // A primed block needs the primer's bytes from another job: it waits for them
                // before it takes a processor, so that the primer's job can always get one.
                if (raw_job->primer_wait.valid()) raw_job->primer_wait.wait();
                if (raw_job->reference_wait.valid()) raw_job->reference_wait.wait();
                block_time("read %c#%llu method %d, %zu bytes, waits", kind_letter, number,
                           raw_job->method, raw_job->raw.size());
                SlotGuard slot(
                    shared, coding_memory(raw_job->method, raw_job->raw.size(), raw_job->parameter),
                    coding_rank(raw_job->method));
                block_time("read %c#%llu starts", kind_letter, number);
                decode(raw_job);
                block_time("read %c#%llu ends", kind_letter, number);
            });
        }
        in_flight.push_back(std::move(job));
        return true;
    }

    // Makes `current` hold the next decoded block; false at the end of the file.
    bool next_block() {
        if (!started) start();
        while (!ended && static_cast<int>(in_flight.size()) < threads) {
            if (!read_block()) break;
        }
        if (in_flight.empty()) return false;
        Pending* job = in_flight.front().get();
        if (job->method == METHOD_REFERENCE) {
            // Its bytes went to the reference.
            if (job->thread.joinable()) job->thread.join();
            if (!job->ok) damaged();
            in_flight.pop_front();
            return next_block();
        }
        if (job->method == METHOD_LINK) {
            if (!linked || !linked(job->link, &job->raw))
                fatal("%s needs the first end's names file beside it, which cannot be read\n",
                      name.c_str());
            job->ok = job->raw.size() == job->raw_size &&
                      checksum(job->raw.data(), job->raw.size()) == job->raw_crc;
        }
        if (job->thread.joinable()) job->thread.join();
        if (!job->ok) damaged();
        current = std::move(job->raw);
        current_at = 0;
        in_flight.pop_front();
        return true;
    }
};

MaxReader::MaxReader(const char* name, int threads, Source source, void* context)
    : state_(new State{}) {
    state_->name = name;
    state_->threads = threads < 1 ? 1 : threads;
    state_->source = source;
    state_->context = context;
    state_->slots = coding_slots(state_->threads);
}

MaxReader::~MaxReader() {
    for (auto& job : state_->in_flight)
        if (job->thread.joinable()) job->thread.join();
    delete state_;
}

void MaxReader::set_linked(LinkedBlocks linked) { state_->linked = std::move(linked); }

bool MaxReader::read_block(std::vector<uint8_t>* out) {
    State* s = state_;
    if (s->current_at < s->current.size()) {
        // The rest of a block already being handed out.
        out->assign(s->current.begin() + static_cast<std::ptrdiff_t>(s->current_at),
                    s->current.end());
        s->current_at = s->current.size();
        return true;
    }
    if (!s->next_block()) return false;
    *out = std::move(s->current);
    s->current = Bytes();
    s->current_at = 0;
    return true;
}

int64_t MaxReader::read(uint8_t* data, int64_t n) {
    State* s = state_;
    int64_t done = 0;
    while (done < n) {
        if (s->current_at == s->current.size()) {
            // What is decoded goes out at once rather than wait for the next block: the caller
            // may have other files to read, whose blocks are then decoded meanwhile.
            if (done > 0 || !s->next_block()) break;
            continue;
        }
        size_t take = std::min(static_cast<size_t>(n - done), s->current.size() - s->current_at);
        std::memcpy(data + done, s->current.data() + s->current_at, take);
        s->current_at += take;
        done += static_cast<int64_t>(take);
    }
    return done;
}

// ---- Whole-buffer helpers

namespace {

void append_to_vector(void* context, const uint8_t* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), data, data + size);
}

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int64_t read_memory(void* context, uint8_t* data, int64_t n) {
    auto* source = static_cast<MemorySource*>(context);
    size_t take = std::min(static_cast<size_t>(n), source->size - source->at);
    if (take > 0) std::memcpy(data, source->data + source->at, take);
    source->at += take;
    return static_cast<int64_t>(take);
}

}  // namespace

std::vector<uint8_t> max_compress(const uint8_t* data, size_t size, char kind,
                                  int32_t record_length, int threads, int64_t block_size) {
    Bytes out;
    MaxWriter writer(kind, record_length, threads, block_size, append_to_vector, &out);
    writer.write(data, size);
    writer.finish();
    return out;
}

std::vector<uint8_t> max_decompress(const uint8_t* data, size_t size, const char* name,
                                    int threads) {
    MemorySource source{data, size, 0};
    MaxReader reader(name, threads, read_memory, &source);
    Bytes out;
    uint8_t piece[1 << 16];
    for (;;) {
        int64_t got = reader.read(piece, sizeof piece);
        if (got == 0) break;
        out.insert(out.end(), piece, piece + got);
    }
    return out;
}
