// The strongest mode's context-mixing quality coder: reads of equal length, one value per base.
// Each value is a walk down a binary tree over the values present in the block; every decision
// is predicted by several context models (the values before it, its position, how noisy the read
// has been so far), mixed, refined and arithmetic coded. Its tables take about 25 MiB whatever
// the block's size. Layout: doc/max_format.md (method 11).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Codes `reads` reads of `length` values each into *out. False when the values cannot be coded
// this way (more than 64 distinct values, no reads). When `sample_size` is given, it receives
// the size the code had reached after about the first `sample` reads (the whole code when there
// are no more).
bool max_quality_compress(const uint8_t* values, int64_t reads, int32_t length,
                          std::vector<uint8_t>* out, int64_t sample = 0,
                          size_t* sample_size = nullptr);

// Decodes a payload of max_quality_compress into *values (reads of `length` values). At most
// `most_values` values are accepted; false when the payload does not decode exactly.
bool max_quality_decompress(const uint8_t* payload, size_t size, int32_t length,
                            uint64_t most_values, std::vector<uint8_t>* values);

// Decodes a payload of max_quality_compress into the canonical run-length code of its reads
// (base/format.h), which must fill raw[0, raw_size) exactly; false otherwise. It holds the
// model's tables and a few reads' code whatever the payload claims: a read count that raw_size
// bytes cannot hold is refused before the model is made, and decoding stops as soon as the
// code runs past the payload or the reads' code past raw_size.
bool max_quality_decompress_runs(const uint8_t* payload, size_t size, int32_t length, uint8_t* raw,
                                 size_t raw_size);
