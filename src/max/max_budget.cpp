// The strongest mode's budget of processors and memory (max_budget_internal.h).
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "max/max_budget_internal.h"
#include "max/max_codec.h"
#include "max/max_container.h"

namespace max_internal {

namespace {

const auto times_origin = std::chrono::steady_clock::now();
const bool times_wanted = std::getenv("DORVIK_BLOCK_TIMES") != nullptr;

}  // namespace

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

size_t model_bytes(uint8_t method, size_t raw_size, uint32_t length) {
    if (method == METHOD_REFERENCE) return max_bases_model_bytes(uint64_t{4} * raw_size, false);
    if (length == 0) return 0;
    const uint64_t reads = raw_size / ((uint64_t{length} + 3) / 4);
    if (method == METHOD_READS || method == METHOD_READS_ON_PRIMER ||
        method == METHOD_READS_ON_PRIMER_CONTIGS || method == METHOD_READS_ON_REFERENCE)
        return max_reads_model_bytes(reads * length);
    if (method != METHOD_BASES && method != METHOD_BASES_ON_PRIMER) return 0;
    return max_bases_model_bytes(reads * length, method == METHOD_BASES_ON_PRIMER);
}

size_t coding_memory(uint8_t method, size_t raw_size, uint32_t length) {
    if (method == METHOD_QUALITY || method == METHOD_QUALITY_MIXED)
        return quality_job_memory(raw_size);
    if (method == METHOD_NAMES) return 16 * raw_size;
    if (method == METHOD_LONG_READS) return max_long_model_bytes(raw_size);
    return model_bytes(method, raw_size, length);
}

int coding_rank(uint8_t method, bool chooses) {
    switch (method) {
        case METHOD_READS:
        case METHOD_REFERENCE:
            return 4;
        case METHOD_READS_ON_PRIMER:
        case METHOD_READS_ON_REFERENCE:
        case METHOD_BASES:
        case METHOD_BASES_ON_PRIMER:
            return 2;
        case METHOD_QUALITY:
        case METHOD_QUALITY_MIXED:
            return chooses ? QUALITY_CHOICE_RANK : 1;
        case METHOD_LONG_READS:
            return 1;
        default:
            return 0;
    }
}

}  // namespace max_internal
