// The context-mixing quality coder on its own: round trips over the alphabets and read shapes it
// must handle, what it refuses, and damaged payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "max/max_quality.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Values {
    Bytes values;
    int64_t reads;
    int32_t length;
};

// Reads whose values fall along the read with noise, and a low tail in some reads.
Values falling_reads(int64_t reads, int32_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Values out{{}, reads, length};
    for (int64_t r = 0; r < reads; ++r) {
        int value = 40;
        const bool tail = random() % 4 == 0;
        for (int32_t i = 0; i < length; ++i) {
            if (random() % 6 == 0) value = std::max(5, value - static_cast<int>(random() % 7));
            if (random() % 9 == 0) value = std::min(40, value + 2);
            out.values.push_back(static_cast<uint8_t>(tail && i > length * 3 / 4 ? 2 : value));
        }
    }
    return out;
}

Values uniform_reads(int64_t reads, int32_t length, int symbols, uint32_t seed) {
    std::mt19937 random(seed);
    Values out{{}, reads, length};
    for (int64_t i = 0; i < reads * length; ++i)
        out.values.push_back(static_cast<uint8_t>(33 + random() % static_cast<uint32_t>(symbols)));
    return out;
}

// Symbol counts that follow the Fibonacci numbers: their Huffman code is deeper than the coder's
// tree may be, so the coder must flatten the counts until it fits.
Values fibonacci_counts(int symbols, int32_t length) {
    Bytes all;
    uint64_t a = 1, b = 1;
    for (int s = 0; s < symbols; ++s) {
        all.insert(all.end(), a, static_cast<uint8_t>(s));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 random(5);
    std::shuffle(all.begin(), all.end(), random);
    while (all.size() % static_cast<size_t>(length) != 0) all.push_back(all.back());
    return {all, static_cast<int64_t>(all.size() / static_cast<size_t>(length)), length};
}

Bytes compressed(const Values& v) {
    Bytes out;
    EXPECT_TRUE(max_quality_compress(v.values.data(), v.reads, v.length, &out));
    return out;
}

TEST(MaxQuality, RoundTrips) {
    struct Case {
        const char* label;
        Values values;
    };
    const Case cases[] = {
        {"one value only", {Bytes(7 * 30, 40), 7, 30}},
        {"two values", uniform_reads(50, 40, 2, 1)},
        {"64 values, every tree node in use", uniform_reads(300, 100, 64, 2)},
        {"one read", falling_reads(1, 72, 3)},
        {"a read count that is not a multiple of four", falling_reads(1001, 72, 4)},
        {"reads of one value each", uniform_reads(999, 1, 10, 5)},
        {"long reads", falling_reads(20, 5000, 6)},
        {"counts deeper than the tree may be", fibonacci_counts(27, 100)},
        {"values falling along the read", falling_reads(20000, 100, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Values& v = c.values;
        const Bytes packed = compressed(v);
        Bytes back;
        ASSERT_TRUE(
            max_quality_decompress(packed.data(), packed.size(), v.length, v.values.size(), &back));
        EXPECT_EQ(v.values, back);
    }
}

// Values that follow the value before them take well under what a code of each value on its own
// (the entropy of the block's value counts) would take.
TEST(MaxQuality, UsesTheValuesBefore) {
    const Values v = falling_reads(20000, 100, 8);
    double counts[256] = {};
    for (uint8_t value : v.values) ++counts[value];
    double bits = 0;
    for (double count : counts)
        if (count > 0) bits -= count * std::log2(count / static_cast<double>(v.values.size()));
    const double size = static_cast<double>(compressed(v).size());
    EXPECT_LT(size, bits / 8 * 0.5);
}

TEST(MaxQuality, RefusesWhatItCannotCode) {
    Bytes out;
    const Values wide = uniform_reads(100, 100, 65, 9);
    EXPECT_FALSE(max_quality_compress(wide.values.data(), wide.reads, wide.length, &out));
    const Bytes none;
    EXPECT_FALSE(max_quality_compress(none.data(), 0, 100, &out));
    EXPECT_FALSE(max_quality_compress(wide.values.data(), 100, 0, &out));
}

TEST(MaxQuality, DamagedPayloadsAreRefused) {
    const Values v = falling_reads(200, 50, 10);
    const Bytes good = compressed(v);
    Bytes back;
    ASSERT_TRUE(max_quality_decompress(good.data(), good.size(), 50, v.values.size(), &back));
    // The header: read count (4 bytes), n symbols (1), their values (n), their code lengths (n),
    // the table size (1).
    const size_t symbols = good[4];
    // Cut anywhere in the header, then at every 61st byte of the code and in its last bytes.
    const size_t header = 6 + 2 * symbols;
    for (size_t keep = 0; keep < good.size();
         keep += keep <= header || keep + 8 > good.size() ? 1 : 61) {
        SCOPED_TRACE("cut to " + std::to_string(keep));
        EXPECT_FALSE(max_quality_decompress(good.data(), keep, 50, v.values.size(), &back));
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(max_quality_decompress(longer.data(), longer.size(), 50, v.values.size(), &back));
    // More values than the caller allows, the wrong read length.
    EXPECT_FALSE(max_quality_decompress(good.data(), good.size(), 50, v.values.size() - 1, &back));
    EXPECT_FALSE(max_quality_decompress(good.data(), good.size(), 49, v.values.size(), &back));
    struct Patch {
        const char* label;
        size_t at;
        uint8_t value;
    };
    const Patch patches[] = {
        {"no reads", 0, 0},
        {"no symbols", 4, 0},
        {"more symbols than the coder takes", 4, 65},
        {"values out of order", 6, good[5]},
        {"an incomplete code", 5 + symbols, static_cast<uint8_t>(good[5 + symbols] + 1)},
        {"a code length of 0", 5 + symbols, 0},
        {"another table size", 5 + 2 * symbols, static_cast<uint8_t>(good[5 + 2 * symbols] + 1)},
    };
    for (const Patch& patch : patches) {
        SCOPED_TRACE(patch.label);
        Bytes bad = good;
        bad[patch.at] = patch.value;
        if (patch.at == 0) bad[1] = bad[2] = bad[3] = 0;
        EXPECT_FALSE(max_quality_decompress(bad.data(), bad.size(), 50, v.values.size(), &back));
    }
}

}  // namespace
