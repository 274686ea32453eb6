// The strongest mode's budget of processors and memory: the slots every writer and reader of a
// run takes a processor from while it codes a block, what each job holds, and the order in which
// waiting jobs start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace max_internal {

// With DORVIK_BLOCK_TIMES set, each block's coding or decoding writes when it waits for a
// processor, starts and ends (seconds since the program started) to standard error, for the
// benchmark's profiles of where the time goes.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void block_time(const char* format, ...);

// Memory of the quality model's tables while it codes or decodes a block, whatever its size.
constexpr size_t QUALITY_CODER_BYTES = size_t{64} << 20;
// What a job coding or decoding a quality block of `raw_size` bytes holds: the model's tables,
// the block's values and their code.
constexpr size_t quality_job_memory(size_t raw_size) { return QUALITY_CODER_BYTES + 3 * raw_size; }
// The rank among the jobs waiting for processors (coding_rank below) of a file's first quality
// block and of the trials of its choice.
constexpr int QUALITY_CHOICE_RANK = 3;
// The coders at work at once, across every file being written or read (the bases models, the
// quality and name coders with the copies they make of their blocks), hold at most this much
// together: with the three files of a part coded at once, a single-end run of a million 100 bp
// reads then peaks below 900 MB, with room for the bases blocks of a part, the first quality block
// and some of its trials at once.
constexpr size_t MAX_CODING_MEMORY = size_t{448} << 20;
// Long-read blocks (method 16) hold a budget of their own: each holds about 450 MiB of tables and
// copies for 64 MiB of long-read text, so that within the budget above they would be coded one at
// a time, two threads of the machine's. Four of them at once (eight threads) code a large file
// of long reads about as fast as the generic coders at every thread.
constexpr size_t MAX_LONG_READS_MEMORY = size_t{2} << 30;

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
    // A long-read job (`long_reads`) takes two processors (one when the run has one) and its
    // bytes from MAX_LONG_READS_MEMORY.
    void acquire(size_t bytes = 0, int rank = 0, bool long_reads = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto me = waiting_.insert(waiting_.end(), Waiter{bytes, rank});
        const int weight = long_reads && threads_ > 1 ? 2 : 1;
        free_.wait(lock, [this, bytes, rank, long_reads, weight] {
            if (busy_ > 0 && busy_ + weight > threads_) return false;
            if (long_reads ? !fits_long(bytes) : !fits(bytes)) return false;
            for (const Waiter& other : waiting_)
                if (other.rank > rank && (fits(other.bytes) || bytes > SMALL_JOB)) return false;
            return true;
        });
        waiting_.erase(me);
        busy_ += weight;
        (long_reads ? long_memory_ : memory_) += bytes;
    }
    void release(size_t bytes = 0, bool long_reads = false) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ -= long_reads && threads_ > 1 ? 2 : 1;
            (long_reads ? long_memory_ : memory_) -= bytes;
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
    bool fits_long(size_t bytes) const {
        return long_memory_ == 0 || long_memory_ + bytes <= MAX_LONG_READS_MEMORY;
    }
    std::mutex mutex_;
    std::condition_variable free_;
    std::list<Waiter> waiting_;
    int threads_;
    int busy_ = 0;
    size_t memory_ = 0;
    size_t long_memory_ = 0;
};

// The slots of `threads` processors, shared by every writer and reader given that count.
std::shared_ptr<CodingSlots> coding_slots(int threads);

// Holds one slot, and `bytes` of the models' memory, for its lifetime.
class SlotGuard {
  public:
    explicit SlotGuard(CodingSlots* slots, size_t bytes = 0, int rank = 0, bool long_reads = false)
        : slots_(slots), bytes_(bytes), long_reads_(long_reads) {
        slots_->acquire(bytes_, rank, long_reads_);
    }
    ~SlotGuard() { slots_->release(bytes_, long_reads_); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

  private:
    CodingSlots* slots_;
    size_t bytes_;
    bool long_reads_;
};

// Table bytes of the bases model a block needs while it is coded or decoded; 0 for other kinds.
size_t model_bytes(uint8_t method, size_t raw_size, uint32_t length);
// Memory a job holds while it codes or decodes a block of `method` and `raw_size` bytes, as
// measured: the bases model's tables; the quality model's tables and the block's values and
// code; the name tokeniser's about 16 bytes per byte of names. The generic coders are not
// counted: they take only blocks that their kind's coder could not.
size_t coding_memory(uint8_t method, size_t raw_size, uint32_t length);
// The order in which waiting jobs take processors, by the length of the chain of work each
// starts: a bases file's reference first (or the primer of a file of version 2 to 7: the other
// bases blocks of a decoded file wait for it), then
// a quality file's first block (the others wait for its choice of parameters), the other bases
// blocks, the other quality blocks, and the rest, which are short.
int coding_rank(uint8_t method, bool chooses = false);

}  // namespace max_internal
