// The strongest mode's writer: cuts a file's bytes into blocks at record boundaries, makes a bases
// file's reference from a sample of its reads, codes the blocks on the shared processors and
// writes them in order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "max/max_blocks_internal.h"
#include "max/max_budget_internal.h"
#include "max/max_codec.h"
#include "max/max_model.h"
#include "max/max_reference.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

using namespace max_internal;
using MateReference = MaxWriter::MateReference;

namespace {

MaxBlockPrint print_of(const std::vector<uint8_t>& raw) {
    const XXH128_hash_t hash = XXH3_128bits(raw.data(), raw.size());
    return {raw.size(), hash.low64, hash.high64};
}

// A writer holds at most as many bytes of blocks waiting or being coded as a stream buffer (-b),
// or `threads` blocks when they are larger: what the stream held before it handed its bytes over
// as they came.
size_t writer_held_limit() {
    return settings.buffer_size > 0 ? static_cast<size_t>(settings.buffer_size) : size_t{128} << 20;
}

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
// A sample that holds fewer than this many bases per base of its joined reference covers only
// part of the genome (a large genome): the reference is then made from the whole file, up to
// REFERENCE_HELD bytes of bases, by merging the contigs of every block into genome-sized
// stretches (max/max_reference.h). The blocks wait, held by the writer, until it is made.
constexpr uint64_t REFERENCE_SATURATED = 4;
constexpr size_t REFERENCE_HELD = size_t{512} << 20;
// The contigs of at most this many held blocks wait to be merged at once.
constexpr size_t REFERENCE_AHEAD = 6;
// A reference made from a whole file holds at most this many bases (a position takes a byte
// in the reference, two in its text and about eight in the builder's stretches and index).
constexpr uint64_t REFERENCE_MOST_BASES = uint64_t{3} << 28;

// The reference made from a whole file: the contigs of every block held, found on the shared
// processors as the blocks are cut (at most REFERENCE_AHEAD blocks ahead of the merging), and
// merged in block order.
struct Extension {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<BasesPrimer>> contigs;  // per block after the sample
    std::vector<char> found;
    size_t merged = 0;       // blocks merged so far
    bool closed = false;     // no more blocks come
    bool cancelled = false;  // the writer goes without finishing: nothing is waited for
    uint64_t bases = 0;      // bases of the sample and the blocks after it
    std::vector<std::thread> finders;
};

// Merges every held block's contigs, as they are found, into one reference for encoding (empty
// for reads that seldom overlap).
// `find`, when given, finds block k's contigs in this thread (a writer of one thread).
std::shared_ptr<const BasesPrimer> merged_reference(
    Extension* extension, const std::function<std::shared_ptr<BasesPrimer>(size_t)>& find) {
    block_time("reference merges");
    ReferenceBuilder builder(REFERENCE_MOST_BASES);
    for (size_t k = 0;; ++k) {
        std::shared_ptr<BasesPrimer> contigs;
        if (find) {
            if (k >= extension->found.size()) break;
            contigs = find(k);
        } else {
            std::unique_lock<std::mutex> hold(extension->lock);
            extension->changed.wait(hold, [extension, k] {
                return extension->cancelled ||
                       (k < extension->found.size() && extension->found[k]) ||
                       (extension->closed && k >= extension->found.size());
            });
            if (extension->cancelled || k >= extension->found.size()) break;
            contigs = std::move(extension->contigs[k]);
        }
        builder.add_all(contigs->reference.data(), contigs->pieces.data(),
                        contigs->pieces.size() - 1);
        contigs.reset();
        {
            std::lock_guard<std::mutex> hold(extension->lock);
            extension->merged = k + 1;
        }
        extension->changed.notify_all();
    }
    auto pieces = std::make_shared<BasesPrimer>();
    builder.take(&pieces->reference, &pieces->pieces);
    uint64_t bases = 0;
    {
        std::lock_guard<std::mutex> hold(extension->lock);
        bases = extension->bases;
    }
    block_time("reference merged, %zu bases in %zu pieces", pieces->reference.size(),
               pieces->pieces.size() - 1);
    std::shared_ptr<const BasesPrimer> made =
        max_reads_encoding_reference(std::move(pieces), bases / REFERENCE_COVERAGE);
    block_time("reference ends, %zu bases in %zu pieces", made->reference.size(),
               made->pieces.size() - 1);
    return made;
}

void block_header(uint8_t* header, uint8_t method, uint32_t parameter, uint32_t raw_size,
                  uint32_t payload_size, uint32_t raw_crc, uint32_t payload_crc) {
    std::memset(header, 0, BLOCK_HEADER_SIZE);
    header[BLOCK_METHOD_AT] = method;
    put_u32(header + BLOCK_PARAMETER_AT, parameter);
    put_u32(header + BLOCK_RAW_SIZE_AT, raw_size);
    put_u32(header + BLOCK_PAYLOAD_SIZE_AT, payload_size);
    put_u32(header + BLOCK_RAW_CRC_AT, raw_crc);
    put_u32(header + BLOCK_PAYLOAD_CRC_AT, payload_crc);
    put_u32(header + BLOCK_HEADER_CRC_AT, checksum(header, BLOCK_HEADER_CRC_AT));
}

}  // namespace

struct MaxWriter::State {
    char kind;
    int32_t record_length;
    int threads;
    int64_t block_size;
    Sink sink;
    void* context;

    Bytes pending;                 // file bytes taken: pending[start, end) are not yet cut
    size_t start = 0;              // first byte of pending not yet cut into a block
    bool header_done = false;      // the kind's file header has been cut off as its own block
    size_t header_size = 0;        // bytes of that header
    uint8_t plan = METHOD_STORED;  // what the records after the header can use
    int32_t length = 0;            // read length of those records
    uint64_t total = 0;            // file bytes taken
    ReferenceFuture reference;     // set once the first bases block is cut
    // An exact file ('x'): the file offsets where its long section starts and ends (equal when
    // it has none).
    uint64_t long_from = 0;
    uint64_t long_to = 0;
    bool whole_block = false;       // the file ended within the sample: one block holds it
    std::thread reference_builder;  // makes the reference from the sample (threads > 1)
    std::thread reference_merger;   // merges the whole file's contigs into it (threads > 1)
    // Until the reference is known, the blocks after the header block are held here.
    bool holding = false;
    struct Held {
        Bytes raw;
        int64_t reads = 0;
    };
    std::vector<Held> held_blocks;
    size_t held_bytes = 0;
    uint64_t sample_bases = 0;
    std::shared_future<std::shared_ptr<BasesPrimer>> sample_pieces;
    std::shared_ptr<Extension> extension;  // once the sample is known to need it
    ReferenceFuture merged;                // the reference the extension makes
    // Pairs: the first end's writer tells the second end's the reference it stores.
    std::function<void(MaxWriter::MateReference)> reference_known;
    bool reference_told = false;
    std::thread reference_teller;  // hands the reference on once it is made
    std::shared_ptr<std::promise<std::shared_ptr<const BasesPrimer>>> told_reference;
    std::shared_future<MaxWriter::MateReference> mate;  // the second end's: the first end's
    bool decided = false;                    // whether the sample's pieces are the reference
    bool saturated = false;                  // they are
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

    void tell_reference(MaxWriter::MateReference told) {
        if (reference_told || !reference_known) return;
        reference_told = true;
        reference_known(std::move(told));
    }

    // Codes a job's block, then gives back its raw bytes: only their size and checksum are
    // written, and a job may wait long in line before it is written.
    // The reference blocks: its pieces in runs of about REFERENCE_BLOCK_BASES bases, each coded
    // on its own.
    static void code_reference(Pending* job) {
        std::shared_ptr<const BasesPrimer> reference = job->block.reference.get();
        const std::vector<uint32_t>& pieces = reference->pieces;
        const size_t count = pieces.size() - 1;
        // An empty reference is no block at all.
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t first = 0; first < count;) {
            size_t last = first;
            while (last < count &&
                   (last == first || pieces[last + 1] - pieces[first] <= REFERENCE_BLOCK_BASES))
                ++last;
            runs.emplace_back(first, last);
            first = last;
        }
        job->references.resize(runs.size());
        std::atomic<size_t> next{0};
        auto work = [&job, &reference, &runs, &next] {
            for (size_t k = next++; k < runs.size(); k = next++) {
                Written& block = job->references[k];
                const Bytes raw = reference_raw(*reference, runs[k].first, runs[k].second);
                block.coded.method = METHOD_REFERENCE;
                block.coded.payload = reference_pack(raw);
                block.raw_size = static_cast<uint32_t>(raw.size());
                block.raw_crc = checksum(raw.data(), raw.size());
            }
        };
        // A reference made from a whole file is tens of blocks: they are coded at once, each
        // helper on a processor of the shared ones (the job holds one already).
        std::vector<std::thread> helpers;
        CodingSlots* shared = job->block.slots;
        if (shared) {
            const size_t most = std::min<size_t>(runs.size(), 16);
            for (size_t h = 1; h < most; ++h)
                helpers.emplace_back([shared, &work] {
                    SlotGuard slot(shared, max_bases_model_bytes(REFERENCE_BLOCK_BASES, false),
                                   coding_rank(METHOD_REFERENCE));
                    work();
                });
        }
        work();
        for (std::thread& helper : helpers) helper.join();
    }

    static void code(Pending* job) {
        if (job->block.plan == METHOD_MATE_REFERENCE) {
            job->coded.method = METHOD_MATE_REFERENCE;
            job->raw_size = 0;
            job->raw_crc = checksum(nullptr, 0);
        } else if (job->block.plan == METHOD_REFERENCE) {
            code_reference(job);
        } else {
            job->coded = code_block(job->block);
            job->raw_size = static_cast<uint32_t>(job->block.raw.size());
            job->raw_crc = checksum(job->block.raw.data(), job->block.raw.size());
        }
        Bytes().swap(job->block.raw);
        job->block.reference = ReferenceFuture();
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

    // Waits for the threads that make, merge and hand over the stored reference, and for the
    // finders of the held blocks' contigs.
    void join_reference_threads() {
        if (reference_builder.joinable()) reference_builder.join();
        if (reference_merger.joinable()) reference_merger.join();
        if (reference_teller.joinable()) reference_teller.join();
        if (extension)
            for (std::thread& finder : extension->finders)
                if (finder.joinable()) finder.join();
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
            if (block.reference.valid()) block.reference.wait();
            block_time("write %c#%llu method %d, %zu bytes, waits", block.kind,
                       static_cast<unsigned long long>(block.number), block.plan, block.raw.size());
            SlotGuard slot(
                shared,
                block.plan == METHOD_REFERENCE ? max_bases_model_bytes(REFERENCE_BLOCK_BASES, false)
                                               : coding_memory(block.plan, block.raw.size(),
                                                               static_cast<uint32_t>(block.length)),
                coding_rank(block.plan, block.chooser != nullptr), block.plan == METHOD_LONG_READS);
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
        if (method == METHOD_READS_ON_REFERENCE) block.reference = reference;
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
        if (kind == KIND_EXACT) {
            take_exact_header(at_end);
            return;
        }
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
                plan = METHOD_READS_ON_REFERENCE;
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

    // An exact file's header tells where its long section lies (version 2); its bytes are cut
    // as any others.
    void take_exact_header(bool at_end) {
        const uint8_t* data = waiting_data();
        if (waiting() < static_cast<size_t>(EXACT_HEADER_SIZE) && !at_end) {
            if (waiting() < 5 || (std::memcmp(data, EXACT_MAGIC, 4) == 0 && data[4] >= 2)) return;
        }
        header_done = true;
        if (waiting() >= static_cast<size_t>(EXACT_HEADER_SIZE) &&
            std::memcmp(data, EXACT_MAGIC, 4) == 0 && data[4] == 2) {
            const uint64_t side = get_u64(data + 72);
            const uint64_t trailer = get_u64(data + 80);
            const uint64_t section = get_u64(data + 88);
            if (side < (uint64_t{1} << 62) && trailer < (uint64_t{1} << 62) &&
                section < (uint64_t{1} << 62)) {
                long_from = EXACT_HEADER_SIZE + side + trailer;
                long_to = long_from + section;
            }
        }
    }
    // The bytes of whole entries of the long section at the start of the waiting bytes: as
    // many as fit in `limit` bytes (at least one entry), none while the first is not all there.
    size_t long_prefix(size_t limit, int64_t* reads) {
        *reads = 0;
        const uint8_t* data = waiting_data();
        const size_t size = waiting();
        size_t at = 0;
        while (at < size) {
            uint64_t length = 0;
            size_t k = at;
            int shift = 0;
            bool whole = false;
            while (k < size && shift < 35) {
                const uint8_t b = data[k++];
                length |= static_cast<uint64_t>(b & 127) << shift;
                shift += 7;
                if (b < 128) {
                    whole = true;
                    break;
                }
            }
            if (!whole) break;
            const uint64_t entry = (k - at) + 2 * length;
            if (entry > size - at) break;
            if (*reads > 0 && at + entry > limit) break;
            at += static_cast<size_t>(entry);
            ++*reads;
        }
        return at;
    }
    // Bytes of whole records at the start of the waiting bytes up to `limit` bytes, and their
    // count.
    size_t record_prefix(size_t limit, int64_t* reads) {
        *reads = 0;
        limit = std::min(limit, waiting());
        if (plan == METHOD_READS_ON_REFERENCE) {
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

    // The reference of a bases file starts from the reads of its first `sample` bytes: their
    // contigs, found in parts on processors of their own (threads > 1) while the file is cut on,
    // joined into pieces. The blocks are held until it is known whether those pieces are the
    // file's reference or the start of one made from the whole file.
    void start_reference(size_t sample, int64_t reads) {
        auto bytes = std::make_shared<const Bytes>(waiting_data(), waiting_data() + sample);
        const int32_t read_length = length;
        const size_t per_read = static_cast<size_t>(packed_bases_size(length));
        // Part k of the sample: its reads [reads * k / parts, reads * (k + 1) / parts).
        auto contigs = [bytes, reads, read_length, per_read](int k) {
            const int64_t first = reads * k / REFERENCE_PARTS;
            const int64_t last = reads * (k + 1) / REFERENCE_PARTS;
            return max_reads_sample_contigs(bytes->data() + static_cast<size_t>(first) * per_read,
                                            last - first, read_length);
        };
        auto joined = [](const std::vector<std::shared_ptr<BasesPrimer>>& parts) {
            block_time("reference joins");
            std::shared_ptr<BasesPrimer> made = max_reads_joined_pieces(parts);
            block_time("reference joined, %zu bases in %zu pieces", made->reference.size(),
                       made->pieces.size() - 1);
            return made;
        };
        if (threads > 1) {
            auto found = std::make_shared<std::promise<std::shared_ptr<BasesPrimer>>>();
            sample_pieces = found->get_future().share();
            CodingSlots* shared = slots.get();
            const size_t memory = model_bytes(METHOD_READS_ON_REFERENCE, sample / REFERENCE_PARTS,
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
            sample_pieces = std::async(std::launch::deferred, [contigs, joined] {
                                std::vector<std::shared_ptr<BasesPrimer>> parts;
                                for (int k = 0; k < REFERENCE_PARTS; ++k)
                                    parts.push_back(contigs(k));
                                return joined(parts);
                            }).share();
        }
        holding = true;
        sample_bases = static_cast<uint64_t>(reads) * static_cast<uint64_t>(length);
        if (threads > 1) start_extension();
        // The second end of a pair is placed in this reference: it is told now, and the
        // reference follows once made.
        if (reference_known) {
            auto made = std::make_shared<std::promise<std::shared_ptr<const BasesPrimer>>>();
            told_reference = made;
            tell_reference(made->get_future().share());
        }
    }

    // Held block k: its contigs, found on a processor of the shared ones once the merging is
    // near it.
    void find_contigs(size_t k, const uint8_t* raw, int64_t reads) {
        Extension* ext = extension.get();
        CodingSlots* shared = slots.get();
        const int32_t read_length = length;
        const size_t memory =
            model_bytes(METHOD_READS_ON_REFERENCE, static_cast<size_t>(block_size),
                        static_cast<uint32_t>(length));
        ext->finders.emplace_back([ext, shared, memory, k, raw, reads, read_length] {
            {
                std::unique_lock<std::mutex> hold(ext->lock);
                ext->changed.wait(
                    hold, [ext, k] { return ext->cancelled || k < ext->merged + REFERENCE_AHEAD; });
                if (ext->cancelled) return;
            }
            std::shared_ptr<BasesPrimer> made;
            {
                SlotGuard slot(shared, memory, coding_rank(METHOD_REFERENCE));
                {
                    std::lock_guard<std::mutex> hold(ext->lock);
                    if (ext->cancelled) return;
                }
                made = max_reads_sample_contigs(raw, reads, read_length);
            }
            {
                std::lock_guard<std::mutex> hold(ext->lock);
                ext->contigs[k] = std::move(made);
                ext->found[k] = 1;
            }
            ext->changed.notify_all();
        });
    }

    // The merging of every held block's contigs, which makes the reference unless the sample's
    // pieces are found to be it. With threads, it starts with the first held block and follows
    // the blocks as they are cut; a writer of one thread merges them when the reference is needed.
    void start_extension() {
        extension = std::make_shared<Extension>();
        Extension* ext = extension.get();
        for (const Held& h : held_blocks) {
            ext->contigs.emplace_back();
            ext->found.push_back(0);
            ext->bases += static_cast<uint64_t>(h.reads) * static_cast<uint64_t>(length);
        }
        if (threads > 1) {
            for (size_t k = 0; k < held_blocks.size(); ++k)
                find_contigs(k, held_blocks[k].raw.data(), held_blocks[k].reads);
            auto made = std::make_shared<std::promise<std::shared_ptr<const BasesPrimer>>>();
            merged = made->get_future().share();
            CodingSlots* shared = slots.get();
            reference_merger = std::thread([shared, ext, made] {
                SlotGuard slot(shared, 0, coding_rank(METHOD_REFERENCE));
                made->set_value(merged_reference(ext, nullptr));
            });
        } else {
            const int32_t read_length = length;
            std::vector<Held>* blocks = &held_blocks;
            merged = std::async(std::launch::deferred, [ext, blocks, read_length] {
                         return merged_reference(ext, [blocks, read_length](size_t k) {
                             const Held& h = (*blocks)[k];
                             return max_reads_sample_contigs(h.raw.data(), h.reads, read_length);
                         });
                     }).share();
        }
    }

    // Whether the sample's pieces are the file's reference (they hold the genome several times
    // over) or the reference is made from the whole file; `wait` waits for them to be made.
    void decide(bool wait) {
        if (decided) return;
        if (!wait && threads > 1 &&
            sample_pieces.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        decided = true;
        std::shared_ptr<BasesPrimer> sample = sample_pieces.get();
        saturated = sample->reference.size() * REFERENCE_SATURATED <= sample_bases;
        if (saturated && extension) {
            // The merging that started at once is not needed.
            {
                std::lock_guard<std::mutex> hold(extension->lock);
                extension->cancelled = true;
            }
            extension->changed.notify_all();
        }
        if (!saturated && !extension) start_extension();
    }

    // Holds the next `count` bytes, `reads` reads, until the reference is known.
    void hold_block(size_t count, int64_t reads) {
        Held h;
        h.raw.assign(waiting_data(), waiting_data() + count);
        start += count;
        h.reads = reads;
        held_bytes += count;
        held_blocks.push_back(std::move(h));
        if (extension && !saturated) {
            Extension* ext = extension.get();
            const size_t k = held_blocks.size() - 1;
            {
                std::lock_guard<std::mutex> hold(ext->lock);
                ext->contigs.emplace_back();
                ext->found.push_back(0);
                ext->bases += static_cast<uint64_t>(reads) * static_cast<uint64_t>(length);
            }
            if (threads > 1) find_contigs(k, held_blocks[k].raw.data(), reads);
        }
    }

    // The reference is known: it is written, then the blocks held for it.
    void stop_holding() {
        decide(true);
        // The held blocks' bytes go to their jobs, which free them once coded: no finder of
        // contigs may still read them.
        if (saturated && extension) {
            for (std::thread& finder : extension->finders)
                if (finder.joinable()) finder.join();
            if (reference_merger.joinable()) reference_merger.join();
        }
        if (saturated) {
            std::shared_ptr<BasesPrimer> sample = sample_pieces.get();
            const uint64_t most = sample_bases / REFERENCE_COVERAGE;
            // Reads that seldom overlap (a small file, or a genome covered thinly) would pay for
            // their bases once in the reference and again for their places: the blocks then code
            // them on their own, with an empty reference.
            auto finish = [sample, most] {
                std::shared_ptr<const BasesPrimer> made =
                    max_reads_encoding_reference(sample, most);
                block_time("reference ends, %zu bases in %zu pieces", made->reference.size(),
                           made->pieces.size() - 1);
                return made;
            };
            if (threads > 1) {
                auto made = std::make_shared<std::promise<std::shared_ptr<const BasesPrimer>>>();
                reference = made->get_future().share();
                CodingSlots* shared = slots.get();
                reference_merger = std::thread([shared, made, finish] {
                    SlotGuard slot(shared, 0, coding_rank(METHOD_REFERENCE));
                    made->set_value(finish());
                });
            } else {
                reference = std::async(std::launch::deferred, finish).share();
            }
        } else {
            {
                std::lock_guard<std::mutex> hold(extension->lock);
                extension->closed = true;
            }
            extension->changed.notify_all();
            reference = merged;
        }
        if (told_reference) {
            auto made = told_reference;
            told_reference.reset();
            if (threads > 1) {
                const ReferenceFuture coming = reference;
                reference_teller = std::thread([made, coming] { made->set_value(coming.get()); });
            } else {
                made->set_value(reference.get());
            }
        }
        holding = false;
        Block block;
        block.plan = METHOD_REFERENCE;
        block.kind = kind;
        block.number = prints.size();
        block.reference = reference;
        submit(std::move(block));
        for (Held& h : held_blocks) {
            Block held;
            held.raw = std::move(h.raw);
            held.plan = METHOD_READS_ON_REFERENCE;
            held.kind = kind;
            held.number = prints.size();
            held.length = length;
            held.reads = h.reads;
            held.reference = reference;
            submit(std::move(held));
        }
        held_blocks.clear();
        held_bytes = 0;
    }

    // Cuts full blocks while enough bytes wait; at the end, everything.
    void cut(bool at_end) {
        take_header(at_end);
        if (!header_done) return;
        for (;;) {
            // The reference is made from a sample longer than a block: the more of the genome it
            // holds, the fewer bases every block codes on their own, but every block waits for it.
            if (plan == METHOD_READS_ON_REFERENCE && !reference.valid() && !holding &&
                mate.valid() && waiting() > 0) {
                // A second end: placed in the first end's reference, when it stores one.
                MateReference first = mate.get();
                mate = {};
                if (first.valid()) {
                    reference = first;
                    Block block;
                    block.plan = METHOD_MATE_REFERENCE;
                    block.kind = kind;
                    block.number = prints.size();
                    submit(std::move(block));
                }
            }
            if (plan == METHOD_READS_ON_REFERENCE && !reference.valid() && !holding) {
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
                                    return max_reads_joined_reference({});
                                }).share();
                    whole_block = true;
                } else if (records > 0) {
                    start_reference(records, reads);
                }
            }
            if (holding) {
                decide(false);
                // A sample whose pieces are the reference holds no blocks once that is known.
                if (decided && saturated) stop_holding();
            }
            if (long_to > long_from) {
                // An exact file: its bytes before, in and after the long section in blocks apart.
                const uint64_t offset = total - waiting();
                if (offset >= long_from && offset < long_to) {
                    const size_t left = static_cast<size_t>(long_to - offset);
                    const size_t limit = std::min(left, static_cast<size_t>(MAX_BLOCK_LONG_READS));
                    if (waiting() < limit && !at_end) break;
                    int64_t reads = 0;
                    size_t records = long_prefix(limit, &reads);
                    // A damaged or cut section is stored as it is.
                    if (records == 0 || records > left) {
                        if (waiting() == 0) break;
                        records = std::min(waiting(), left);
                        reads = 0;
                    }
                    submit_bytes(records, reads > 0 ? METHOD_LONG_READS : METHOD_STORED, reads);
                    continue;
                }
                if (offset < long_from) {
                    const size_t limit = static_cast<size_t>(
                        std::min<uint64_t>(long_from - offset, static_cast<uint64_t>(block_size)));
                    if (waiting() < limit && !at_end) break;
                    if (waiting() == 0) break;
                    submit_bytes(std::min(limit, waiting()), METHOD_STORED, 0);
                    continue;
                }
            }
            const size_t limit =
                whole_block ? std::max<size_t>(waiting(), 1) : static_cast<size_t>(block_size);
            if (waiting() < limit && !(at_end && waiting() > 0)) {
                if (holding && at_end) stop_holding();
                break;
            }
            int64_t reads = 0;
            size_t records = plan == METHOD_STORED ? 0 : record_prefix(limit, &reads);
            if (holding && (records == 0 || held_bytes + records > REFERENCE_HELD)) stop_holding();
            if (holding) {
                hold_block(records, reads);
            } else if (records > 0) {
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
    uint8_t header[FILE_HEADER_SIZE] = {
        MAX_MAGIC[0],
        MAX_MAGIC[1],
        MAX_MAGIC[2],
        MAX_MAGIC[3],
        MAX_VERSION,
        kind && kind != KIND_EXACT ? static_cast<uint8_t>(kind) : MAX_KIND_OTHER,
        0,
        0};
    sink(context, header, sizeof header);
}

MaxWriter::~MaxWriter() {
    // A writer that goes without finishing (a failed run) waits for no more blocks.
    if (state_->extension) {
        {
            std::lock_guard<std::mutex> hold(state_->extension->lock);
            state_->extension->cancelled = true;
        }
        state_->extension->changed.notify_all();
    }
    for (auto& job : state_->in_flight)
        if (job->thread.joinable()) job->thread.join();
    state_->join_reference_threads();
    // A second end waiting for this file's reference is told there is none (a failed run).
    state_->tell_reference(MateReference());
    if (state_->told_reference) {
        auto empty = std::make_shared<BasesPrimer>();
        empty->pieces.push_back(0);
        state_->told_reference->set_value(std::move(empty));
    }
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

void MaxWriter::on_reference(std::function<void(MateReference)> known) {
    state_->reference_known = std::move(known);
}

void MaxWriter::reference_from(std::shared_future<MateReference> mate) {
    state_->mate = std::move(mate);
}

void MaxWriter::finish() {
    state_->cut(true);
    // A file that stores no reference blocks could share (one block, or no reads) tells so.
    state_->tell_reference(MateReference());
    Bytes().swap(state_->pending);
    state_->start = 0;
    if (state_->all_cut) state_->all_cut(state_->prints);
    while (!state_->in_flight.empty()) state_->emit_front();
    state_->join_reference_threads();
    uint8_t total[8];
    put_u64(total, state_->total);
    uint8_t header[BLOCK_HEADER_SIZE];
    block_header(header, METHOD_END, 0, 0, sizeof total, 0, checksum(total, sizeof total));
    state_->sink(state_->context, header, sizeof header);
    state_->sink(state_->context, total, sizeof total);
}

// ---- Whole-buffer helpers

namespace {

void append_to_vector(void* context, const uint8_t* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), data, data + size);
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
