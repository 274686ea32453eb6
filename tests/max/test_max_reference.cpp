// Merging contigs into genome-sized stretches: overlapping contigs of either strand become one
// stretch that holds the genome once, contigs held whole add nothing, a contig bridging two
// stretches joins them, and a diverged copy of a repeat stays apart.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "max/max_reference.h"

namespace {

using Bases = std::vector<uint8_t>;

Bases random_bases(std::mt19937* random, size_t size) {
    Bases out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>((*random)() & 3);
    return out;
}

Bases reverse_complement(const Bases& in) {
    Bases out(in.rbegin(), in.rend());
    for (uint8_t& b : out) b = static_cast<uint8_t>(3 - b);
    return out;
}

Bases piece(const Bases& genome, size_t at, size_t size) {
    return Bases(genome.begin() + static_cast<std::ptrdiff_t>(at),
                 genome.begin() + static_cast<std::ptrdiff_t>(at + size));
}

}  // namespace

TEST(MaxReference, OverlappingContigsOfBothStrandsHoldTheGenomeOnce) {
    std::mt19937 random(5);
    const Bases genome = random_bases(&random, 300000);
    ReferenceBuilder builder(uint64_t{1} << 30);
    // Contigs of 100 to 300 bases at random places, 5x over, half of them reverse complemented,
    // one in three with a difference.
    uint64_t added = 0;
    while (added < 5 * genome.size()) {
        const size_t size = 100 + random() % 201;
        Bases contig = piece(genome, random() % (genome.size() - size), size);
        if (random() % 3 == 0) contig[random() % size] = static_cast<uint8_t>(random() & 3);
        if (random() & 1) contig = reverse_complement(contig);
        builder.add(contig.data(), contig.size());
        added += size;
    }
    EXPECT_GE(builder.bases(), genome.size() * 99 / 100);
    EXPECT_LE(builder.bases(), genome.size() * 104 / 100);
    EXPECT_LT(builder.stretches(), genome.size() / 1000);
    Bases bases;
    std::vector<uint32_t> pieces;
    const uint64_t held = builder.bases();
    builder.take(&bases, &pieces);
    ASSERT_EQ(held, bases.size());
    ASSERT_EQ(pieces.front(), 0u);
    ASSERT_EQ(pieces.back(), bases.size());
    for (size_t p = 0; p + 1 < pieces.size(); ++p) EXPECT_LT(pieces[p], pieces[p + 1]);
    EXPECT_EQ(0u, builder.bases());
}

TEST(MaxReference, HeldBridgedAndDivergedContigs) {
    std::mt19937 random(9);
    const Bases genome = random_bases(&random, 20000);
    ReferenceBuilder builder(uint64_t{1} << 30);
    const Bases left = piece(genome, 1000, 3000), right = piece(genome, 4500, 3000);
    builder.add(left.data(), left.size());
    const Bases other = reverse_complement(right);
    builder.add(other.data(), other.size());
    EXPECT_EQ(6000u, builder.bases());
    // Held whole: nothing is added.
    const Bases inside = piece(genome, 1500, 800);
    builder.add(inside.data(), inside.size());
    EXPECT_EQ(6000u, builder.bases());
    // A contig over the gap joins both stretches: the gap's 500 bases are added once.
    const Bases bridge = piece(genome, 3700, 1100);
    builder.add(bridge.data(), bridge.size());
    EXPECT_EQ(6500u, builder.bases());
    EXPECT_EQ(1u, builder.stretches());
    // A copy of 600 bases of the stretch with one base in ten changed is a stretch of its own;
    // one with one base in a hundred changed is held.
    for (int every : {10, 100}) {
        Bases copy = piece(genome, 2000, 600);
        for (size_t i = 5; i < copy.size(); i += every)
            copy[i] = static_cast<uint8_t>((copy[i] + 1) & 3);
        builder.add(copy.data(), copy.size());
    }
    EXPECT_EQ(7100u, builder.bases());
    EXPECT_EQ(2u, builder.stretches());
    // A contig that would take the stretches past their bound is left out.
    ReferenceBuilder small(1000);
    small.add(left.data(), 900);
    small.add(right.data(), 900);
    EXPECT_EQ(900u, small.bases());
}
