// Decoding the bases files of versions 2 to 7 against their primer (max_primer.h).
#include "max/legacy/max_primer.h"

#include "max/max_budget_internal.h"
#include "max/max_codec.h"
#include "max/max_model.h"

namespace max_legacy {

using namespace max_internal;

namespace {

// What a block of method 7 or 10 sees of the primer, made from its bytes: its text and index.
ReferenceFuture index_of(std::shared_future<std::shared_ptr<const Bytes>> raw, int32_t length) {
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

// What a block of method 12 sees of the primer: its contigs, as a reference to place reads in.
ReferenceFuture placing_of(std::shared_future<std::shared_ptr<BasesPrimer>> contigs) {
    return std::async(std::launch::deferred,
                      [contigs]() -> std::shared_ptr<const BasesPrimer> {
                          std::shared_ptr<BasesPrimer> found = contigs.get();
                          if (!found) return nullptr;
                          return max_reads_stored_reference(found->reference, found->pieces);
                      })
        .share();
}

}  // namespace

bool against_primer(uint8_t method) {
    return method == METHOD_BASES_ON_PRIMER || method == METHOD_READS_ON_PRIMER ||
           method == METHOD_READS_ON_PRIMER_CONTIGS;
}

std::unique_ptr<Primer> Primer::of_file(uint8_t version, uint8_t kind) {
    if (kind != KIND_BASES || version < max_method_since(METHOD_BASES_ON_PRIMER) ||
        version > max_method_until(METHOD_BASES_ON_PRIMER))
        return nullptr;
    auto primer = std::make_unique<Primer>();
    primer->bytes_out_ = std::make_shared<std::promise<std::shared_ptr<const Bytes>>>();
    primer->bytes_ = primer->bytes_out_->get_future().share();
    if (version >= max_method_since(METHOD_READS_ON_PRIMER_CONTIGS)) {
        primer->contigs_out_ = std::make_shared<std::promise<std::shared_ptr<BasesPrimer>>>();
        primer->contigs_ = primer->contigs_out_->get_future().share();
    }
    return primer;
}

bool Primer::job(int64_t block, uint8_t method, uint32_t parameter,
                 std::unique_ptr<PrimerJob>* out) {
    out->reset();
    if (block == 1) {
        *out = std::make_unique<PrimerJob>();
        (*out)->bytes_out_ = bytes_out_;
        (*out)->contigs_out_ = contigs_out_;
    }
    if (!against_primer(method)) return true;
    // Blocks coded against the primer follow it, all of one read length.
    if (block <= 1) return false;
    if (length_ == 0) length_ = parameter;
    if (parameter != length_) return false;
    *out = std::make_unique<PrimerJob>();
    if (method == METHOD_READS_ON_PRIMER_CONTIGS) {
        if (!contigs_.valid()) return false;
        if (!placing_.valid()) placing_ = placing_of(contigs_);
        (*out)->against_ = placing_;
    } else {
        if (!index_.valid()) index_ = index_of(bytes_, static_cast<int32_t>(parameter));
        (*out)->against_ = index_;
    }
    (*out)->waits_for_ = bytes_;
    return true;
}

void PrimerJob::wait() const {
    if (waits_for_.valid()) waits_for_.wait();
}

bool PrimerJob::decode(uint8_t method, uint32_t parameter, const uint8_t* payload, size_t size,
                       uint8_t* raw, size_t raw_size) {
    if (!against_primer(method)) {
        // The primer itself: a read-by-read primer gives its contigs to method 12.
        if (method != METHOD_READS || !contigs_out_)
            return decode_block(method, parameter, payload, size, raw, raw_size, against_);
        int64_t reads = 0;
        if (!block_reads(parameter, raw_size, &reads)) return false;
        contigs_ = std::make_shared<BasesPrimer>();
        return max_reads_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw,
                                    nullptr, contigs_.get());
    }
    int64_t reads = 0;
    if (!against_.valid() || !block_reads(parameter, raw_size, &reads)) return false;
    std::shared_ptr<const BasesPrimer> primer = against_.get();
    against_ = ReferenceFuture();
    if (!primer) return false;
    if (method == METHOD_BASES_ON_PRIMER)
        return max_bases_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw,
                                    primer.get());
    return max_reads_decompress(payload, size, reads, static_cast<int32_t>(parameter), raw,
                                primer.get());
}

void PrimerJob::finish(bool ok, const Bytes& raw) {
    // The contigs go first: a block that waits for the primer's bytes finds them ready.
    if (contigs_out_) contigs_out_->set_value(ok ? contigs_ : nullptr);
    if (bytes_out_) bytes_out_->set_value(ok ? std::make_shared<const Bytes>(raw) : nullptr);
    contigs_out_.reset();
    bytes_out_.reset();
    contigs_.reset();
}

}  // namespace max_legacy
