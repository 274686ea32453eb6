// Decoding the bases files of versions 2 to 7, whose blocks may be coded against the file's
// primer, its first block after the header block: method 7 follows matches into the primer's
// bases, method 10 codes reads read by read with the primer's bases as a further reference, and
// method 12 (versions 5 to 7, after a primer of method 9) places reads in the primer's contigs.
// No build writes these methods any more; the reader of such a file hands its blocks here, and
// the reader of current files holds nothing of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "max/max_blocks_internal.h"

namespace max_legacy {

using max_internal::Bytes;
using max_internal::ReferenceFuture;

// Whether `method` is one of the primer's methods, which only such a file may hold.
bool against_primer(uint8_t method);

// What one block of such a file holds of the primer while it is decoded: the primer's own block
// hands its bytes (and contigs) over; a block coded against the primer waits for them.
class PrimerJob {
  public:
    // Waits, before the block takes a processor, for the primer's bytes it is coded against (so
    // that the primer's own job can always get one).
    void wait() const;
    // Decodes the block's payload into raw (raw_size bytes); false on any mismatch.
    bool decode(uint8_t method, uint32_t parameter, const uint8_t* payload, size_t size,
                uint8_t* raw, size_t raw_size);
    // After the block's checksum is compared: hands the primer's bytes and contigs over, or
    // nothing when `ok` is false (the blocks coded against them are then damaged).
    void finish(bool ok, const Bytes& raw);

  private:
    friend class Primer;
    ReferenceFuture against_;  // the primer's index (methods 7, 10) or contigs (method 12)
    std::shared_future<std::shared_ptr<const Bytes>> waits_for_;
    std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> bytes_out_;
    std::shared_ptr<std::promise<std::shared_ptr<BasesPrimer>>> contigs_out_;
    std::shared_ptr<BasesPrimer> contigs_;
};

// The primer of one file, from the decoding of its block to the blocks coded against it.
class Primer {
  public:
    // The primer of a file of `version` and `kind`; null when such a file has none.
    static std::unique_ptr<Primer> of_file(uint8_t version, uint8_t kind);
    // The job of the file's block number `block` (the header block is 0) of `method` and
    // `parameter`: the primer's block, or a block coded against it (which follows it, with the
    // read length of every other such block); null for other blocks. False when the block
    // cannot be in the file (damaged).
    bool job(int64_t block, uint8_t method, uint32_t parameter, std::unique_ptr<PrimerJob>* out);

  private:
    std::shared_ptr<std::promise<std::shared_ptr<const Bytes>>> bytes_out_;
    std::shared_future<std::shared_ptr<const Bytes>> bytes_;
    // From version 5: the primer's contigs, handed over by its decoder (none when it is not a
    // read-by-read block).
    std::shared_ptr<std::promise<std::shared_ptr<BasesPrimer>>> contigs_out_;
    std::shared_future<std::shared_ptr<BasesPrimer>> contigs_;
    ReferenceFuture index_;    // methods 7 and 10: built once from the primer's bytes
    ReferenceFuture placing_;  // method 12: made once from the primer's contigs
    uint32_t length_ = 0;      // the read length of the blocks coded against the primer
};

}  // namespace max_legacy
