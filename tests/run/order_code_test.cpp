// Order code: the encoder's bytes, and the decoder giving back every bucket and stored position
// in input order.
#include "run/order_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> encode_order(const std::vector<uint64_t>& counts,
                                  const std::vector<uint32_t>& order) {
    OrderEncoder encoder(counts);
    for (uint32_t bucket : order) encoder.encode(bucket);
    return encoder.finish();
}

// Gives the code back a few bytes at a time, as a stream of the exact file would.
struct Pieces {
    const std::vector<uint8_t>* code;
    size_t at = 0;
    size_t piece = 1;
    static size_t take(void* context, uint8_t* into, size_t capacity) {
        Pieces* p = static_cast<Pieces*>(context);
        const size_t n = std::min({capacity, p->piece, p->code->size() - p->at});
        std::copy(p->code->begin() + p->at, p->code->begin() + p->at + n, into);
        p->at += n;
        return n;
    }
};

std::vector<uint32_t> decode_all(OrderDecoder* decoder, size_t reads) {
    std::vector<uint32_t> order;
    uint32_t bucket;
    for (size_t i = 0; i < reads && decoder->decode(&bucket); i++) order.push_back(bucket);
    return order;
}

TEST(OrderCode, EncoderWritesTheseBytes) {
    // Archives already written hold these bytes: the code must not change.
    const std::vector<uint8_t> expected = {0x00, 0x9c, 0x66, 0x6f, 0x07, 0xde};
    EXPECT_EQ(encode_order({3, 1, 2, 5}, {3, 0, 2, 3, 1, 0, 3, 3, 2, 0, 3}), expected);
    const std::vector<uint64_t> counts = {3, 1, 2, 5};
    OrderDecoder decoder(counts, expected.data(), expected.size());
    EXPECT_EQ(decode_all(&decoder, 11), (std::vector<uint32_t>{3, 0, 2, 3, 1, 0, 3, 3, 2, 0, 3}));
    uint32_t bucket;
    EXPECT_FALSE(decoder.decode(&bucket));
    EXPECT_TRUE(decoder.exhausted());
}

TEST(OrderCode, DecoderGivesBackEveryOrder) {
    // Bucket counts of many shapes: one bucket, a power of two and one past it (a partial top
    // band), depths of a whole number of blocks and one more, one bucket holding most reads, and
    // input orders shuffled, sorted and reversed.
    struct Shape {
        size_t buckets;
        int most;     // counts drawn from 1..most
        int big;      // a bucket of this many reads at the middle (0: none)
        int arrange;  // 0 shuffled, 1 bucket after bucket, 2 reversed
    };
    const Shape shapes[] = {{1, 40, 0, 0},        {2, 5, 0, 0},     {16, 3, 0, 0},
                            {17, 3, 0, 0},        {255, 2, 0, 0},   {257, 9, 0, 1},
                            {4096, 4, 0, 0},      {4097, 4, 0, 2},  {70000, 3, 0, 0},
                            {1000, 1, 200000, 0}, {65536, 2, 0, 1}, {3, 1, 100000, 0}};
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.buckets);
        std::vector<uint64_t> counts(shape.buckets);
        std::vector<uint32_t> order;
        for (size_t b = 0; b < shape.buckets; b++) {
            counts[b] = 1 + random() % shape.most;
            if (shape.big > 0 && b == shape.buckets / 2) counts[b] += shape.big;
            order.insert(order.end(), counts[b], static_cast<uint32_t>(b));
        }
        if (shape.arrange == 0) std::shuffle(order.begin(), order.end(), random);
        if (shape.arrange == 2) std::reverse(order.begin(), order.end());
        const std::vector<uint8_t> code = encode_order(counts, order);

        OrderDecoder whole(counts, code.data(), code.size());
        EXPECT_EQ(decode_all(&whole, order.size()), order);
        EXPECT_TRUE(whole.exhausted());

        // Each read's stored position: its bucket's start, then its rank within the bucket.
        std::vector<uint64_t> next(shape.buckets);
        for (size_t b = 1; b < shape.buckets; b++) next[b] = next[b - 1] + counts[b - 1];
        std::vector<uint64_t> expected;
        for (uint32_t bucket : order) expected.push_back(next[bucket]++);
        Pieces pieces{&code, 0, 3};
        OrderDecoder streamed(counts, &Pieces::take, &pieces);
        std::vector<uint64_t> positions;
        uint64_t position;
        while (positions.size() < order.size() && streamed.decode_position(&position))
            positions.push_back(position);
        EXPECT_EQ(positions, expected);
        EXPECT_FALSE(streamed.decode_position(&position));
        EXPECT_TRUE(streamed.exhausted());
    }
}

TEST(OrderCode, DecoderNoticesACodeCutShortOrTooLong) {
    std::vector<uint64_t> counts(300, 4);
    std::vector<uint32_t> order;
    for (uint32_t b = 0; b < 300; b++) order.insert(order.end(), 4, b);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::vector<uint8_t> code = encode_order(counts, order);

    // Cut short: decoding runs past the end of the code, and says so.
    std::vector<uint8_t> cut(code.begin(), code.begin() + code.size() / 2);
    OrderDecoder short_code(counts, cut.data(), cut.size());
    EXPECT_LT(decode_all(&short_code, order.size()).size(), order.size());
    EXPECT_FALSE(short_code.exhausted());

    // A byte more: every read decodes, but the code is not read to its end.
    code.push_back(0);
    Pieces pieces{&code, 0, 1 << 16};
    OrderDecoder long_code(counts, &Pieces::take, &pieces);
    EXPECT_EQ(decode_all(&long_code, order.size()).size(), order.size());
    EXPECT_FALSE(long_code.exhausted());
}

}  // namespace
