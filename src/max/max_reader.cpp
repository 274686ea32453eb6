// The strongest mode's reader: reads a file's blocks, decodes them on the shared processors (a
// bases file's reference blocks first) and hands their bytes out in order.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "max/legacy/max_primer.h"
#include "max/max_blocks_internal.h"
#include "max/max_budget_internal.h"
#include "max/max_codec.h"
#include "max/max_model.h"

using namespace max_internal;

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
    // The file bytes the caller takes: from `window_from` on (blocks before it are checked but
    // not decoded).
    uint64_t window_from = 0;
    uint64_t window_until = UINT64_MAX;  // and up to here (see MaxReader::stop_at)
    // Long-read blocks are decoded ahead only once the caller has reached one: an exact file is
    // read once for its side records, which end before its long section, and once for that
    // section.
    bool long_reached = false;

    // A bases file's stored reference: the raw bytes of its reference blocks, handed over by
    // their decoders, and the reference made of them once the first block after them is read, in
    // which the blocks of reads (all of one read length) are placed.
    std::vector<std::shared_future<std::shared_ptr<const Bytes>>> reference_blocks;
    bool references_closed = false;
    ReferenceFuture stored;
    uint32_t placed_length = 0;
    // A bases file of version 2 to 7: its primer, which the legacy decoder holds.
    std::unique_ptr<max_legacy::Primer> primer;
    std::shared_ptr<CodingSlots> slots;
    MaxReader::LinkedBlocks linked;               // the blocks that link blocks point to
    MaxReader::LinkedReference linked_reference;  // the first end's reference, for method 15
    MaxReader::SharedReference shared_reference;  // offers `stored` to the second end's reader

    struct Pending {
        uint8_t method;
        uint32_t parameter;
        uint32_t raw_crc;
        Bytes payload;
        Bytes raw;
        bool ok = false;
        ReferenceFuture reference;  // METHOD_READS_ON_REFERENCE: waited for before a processor
        // METHOD_REFERENCE: where the block's bytes go once decoded.
        std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> reference_out;
        std::unique_ptr<max_legacy::PrimerJob> legacy;  // a block of a file with a primer
        uint64_t link = 0;  // METHOD_LINK: the block's number in the linked file
        uint32_t raw_size = 0;
        uint64_t start = 0;     // file offset of the block's first byte
        bool skipped = false;   // before the window: never decoded
        bool deferred = false;  // a long-read block whose decoding waits for the caller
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
        if (!read_exact(header, FILE_VERSION_AT + 1) ||
            std::memcmp(header, MAX_MAGIC, sizeof MAX_MAGIC) != 0)
            damaged();
        version = header[FILE_VERSION_AT];
        if (version > MAX_VERSION)
            fatal("%s was written by a newer dorvik (format version %d)\n", name.c_str(), version);
        if (version < 1 ||
            !read_exact(header + FILE_VERSION_AT + 1, sizeof header - FILE_VERSION_AT - 1))
            damaged();
        kind = header[FILE_KIND_AT];
        if ((kind != KIND_BASES && kind != KIND_QUALITIES && kind != KIND_NAMES &&
             kind != MAX_KIND_OTHER) ||
            header[FILE_KIND_AT + 1] != 0 || header[FILE_KIND_AT + 2] != 0)
            damaged();
        primer = max_legacy::Primer::of_file(version, kind);
    }

    static void decode(Pending* job) {
        const uint8_t* payload = job->payload.data();
        const size_t size = job->payload.size();
        job->ok = (job->legacy ? job->legacy->decode(job->method, job->parameter, payload, size,
                                                     job->raw.data(), job->raw.size())
                               : decode_block(job->method, job->parameter, payload, size,
                                              job->raw.data(), job->raw.size(), job->reference)) &&
                  checksum(job->raw.data(), job->raw.size()) == job->raw_crc;
        job->payload = Bytes();
        job->reference = ReferenceFuture();
        if (job->legacy) job->legacy->finish(job->ok, job->raw);
        // A copy: the reader sizes the running jobs by their raw bytes while this one ends.
        if (job->reference_out)
            job->reference_out->set_value(job->ok ? std::make_shared<const Bytes>(job->raw)
                                                  : nullptr);
    }

    // Reads the next block from the source and starts decoding it; false at the end block.
    bool read_block() {
        uint8_t header[BLOCK_HEADER_SIZE];
        if (!read_exact(header, sizeof header)) damaged();
        if (get_u32(header + BLOCK_HEADER_CRC_AT) != checksum(header, BLOCK_HEADER_CRC_AT))
            damaged();
        auto job = std::make_unique<Pending>();
        job->method = header[BLOCK_METHOD_AT];
        job->parameter = get_u32(header + BLOCK_PARAMETER_AT);
        const uint32_t raw_size = get_u32(header + BLOCK_RAW_SIZE_AT);
        const uint32_t payload_size = get_u32(header + BLOCK_PAYLOAD_SIZE_AT);
        job->raw_crc = get_u32(header + BLOCK_RAW_CRC_AT);
        const uint32_t payload_crc = get_u32(header + BLOCK_PAYLOAD_CRC_AT);
        for (size_t at = BLOCK_METHOD_AT + 1; at < BLOCK_PARAMETER_AT; ++at)
            if (header[at] != 0) damaged();
        // No file holds a method of a later version than its own, nor one that its version no
        // longer writes.
        if (!max_method_in(job->method, version)) damaged();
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
            // Only a names file links, never its header block, and only forward.
            uint8_t number[8];
            if (kind != KIND_NAMES || payload_size != 8 || raw_size <= 8 ||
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
        if (job->method == METHOD_MATE_REFERENCE) {
            // It stands for the reference blocks of a bases file, right after its header block.
            if (kind != KIND_BASES || blocks != 1 || raw_size != 0 || payload_size != 0 ||
                payload_crc != checksum(nullptr, 0) || job->raw_crc != checksum(nullptr, 0))
                damaged();
            references_closed = true;
            MaxReader::LinkedReference source = linked_reference;
            const std::string file = name;
            stored = std::async(std::launch::deferred, [source, file] {
                         std::shared_ptr<const BasesPrimer> made = source ? source() : nullptr;
                         if (!made)
                             fatal(
                                 "%s needs the first end's bases file beside it, which cannot "
                                 "be read\n",
                                 file.c_str());
                         return made;
                     }).share();
            ++blocks;
            return true;
        }
        job->payload.resize(payload_size);
        if (!read_exact(job->payload.data(), payload_size)) damaged();
        if (checksum(job->payload.data(), payload_size) != payload_crc) damaged();
        job->start = total;
        if (window_from > 0 && job->method != METHOD_REFERENCE && !primer &&
            total + raw_size <= window_from) {
            job->skipped = true;
            job->raw_size = raw_size;
            job->payload = Bytes();
            total += raw_size;
            ++blocks;
            in_flight.push_back(std::move(job));
            return true;
        }
        job->raw.resize(raw_size);
        // A reference block holds no file bytes; it comes before every other block but the
        // header block of a bases file.
        if (job->method == METHOD_REFERENCE) {
            if (kind != KIND_BASES || blocks < 1 || references_closed) damaged();
            job->reference_out = std::make_shared<std::promise<std::shared_ptr<const Bytes>>>();
            reference_blocks.push_back(job->reference_out->get_future().share());
        } else {
            if (blocks >= 1) references_closed = true;
            total += raw_size;
        }
        if (primer) {
            if (!primer->job(blocks, job->method, job->parameter, &job->legacy)) damaged();
        } else if (max_legacy::against_primer(job->method)) {
            damaged();
        }
        ++blocks;
        if (job->method == METHOD_READS_ON_REFERENCE) {
            if (placed_length == 0) placed_length = job->parameter;
            if (job->parameter != placed_length) damaged();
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
                if (shared_reference) stored = shared_reference(stored);
            }
            job->reference = stored;
        }
        Pending* raw_job = job.get();
        if (raw_job->method == METHOD_LONG_READS && !long_reached) {
            raw_job->deferred = true;
        } else if (threads <= 1) {
            decode(raw_job);
        } else {
            start_decoding(raw_job);
        }
        in_flight.push_back(std::move(job));
        return true;
    }

    // Decodes a block on a thread of its own.
    void start_decoding(Pending* raw_job) {
        raw_job->deferred = false;
        if (threads <= 1) {
            decode(raw_job);
        } else {
            // Like the writer, the bases models decoded at once stay within MAX_BASES_MEMORY:
            // wait for the oldest running ones first.
            const size_t model =
                model_bytes(raw_job->method, raw_job->raw.size(), raw_job->parameter);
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
                // A block coded against other blocks' bytes waits for them before it takes a
                // processor, so that the jobs that decode them can always get one.
                if (raw_job->reference.valid()) raw_job->reference.wait();
                if (raw_job->legacy) raw_job->legacy->wait();
                block_time("read %c#%llu method %d, %zu bytes, waits", kind_letter, number,
                           raw_job->method, raw_job->raw.size());
                SlotGuard slot(
                    shared, coding_memory(raw_job->method, raw_job->raw.size(), raw_job->parameter),
                    coding_rank(raw_job->method), raw_job->method == METHOD_LONG_READS);
                block_time("read %c#%llu starts", kind_letter, number);
                decode(raw_job);
                block_time("read %c#%llu ends", kind_letter, number);
            });
        }
    }

    // Makes `current` hold the next decoded block; false at the end of the file.
    bool next_block() {
        if (!started) start();
        while (!ended && static_cast<int>(in_flight.size()) < threads) {
            if (!read_block()) break;
        }
        if (in_flight.empty()) return false;
        Pending* job = in_flight.front().get();
        if (job->skipped) {
            in_flight.pop_front();
            return next_block();
        }
        if (job->start >= window_until && job->method != METHOD_REFERENCE) return false;
        if (job->method == METHOD_LONG_READS && !long_reached) {
            long_reached = true;
            for (auto& waiting : in_flight)
                if (waiting->deferred) start_decoding(waiting.get());
        }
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
        // The block that holds the window's start gives its bytes from there.
        current_at =
            job->start < window_from
                ? static_cast<size_t>(std::min<uint64_t>(window_from - job->start, current.size()))
                : 0;
        in_flight.pop_front();
        if (current_at == current.size()) return next_block();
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

void MaxReader::set_shared_reference(SharedReference share) {
    state_->shared_reference = std::move(share);
}

void MaxReader::set_linked_reference(LinkedReference linked) {
    state_->linked_reference = std::move(linked);
}

std::shared_ptr<const BasesPrimer> MaxReader::stored_reference() {
    State* s = state_;
    if (!s->started) s->start();
    // The reference blocks come right after the header block; the first other block closes them.
    while (!s->ended && !s->stored.valid() && !(s->references_closed && s->blocks > 1)) {
        if (!s->read_block()) break;
    }
    if (s->stored.valid()) return s->stored.get();
    std::vector<std::shared_ptr<const Bytes>> raws;
    for (const auto& part : s->reference_blocks) raws.push_back(part.get());
    return reference_of(raws);
}

void MaxReader::start_at(uint64_t offset) { state_->window_from = offset; }

void MaxReader::stop_at(uint64_t offset) { state_->window_until = offset; }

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
