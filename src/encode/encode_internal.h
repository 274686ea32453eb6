// Pieces of the quality profile that tests reach without a stream.
#pragma once

#include <cstdint>

#include "encode/encode.h"

// Fills `profile` from a histogram of quality characters (count per code 0..127): the offset
// (33 if any code '!'..'?' was seen, else 64), the identity table, and, when `percentage` is
// 1..100, the lossy table that merges neighbouring codes. `percentage` 0 keeps the identity.
void quality_profile_from_histogram(const int32_t histogram[128], int percentage,
                                    QualityProfile* profile);
