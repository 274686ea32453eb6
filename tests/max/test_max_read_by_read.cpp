// Read-by-read bases coder of the strongest mode: exact round trips of reads of every shape
// (with and without a primer), what it gains on reads stored by shared core, and refusal of
// payloads that do not decode exactly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "max/max_codec.h"
#include "max/max_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string random_genome(size_t size, std::mt19937* random) {
    std::string genome(size, 'A');
    for (char& c : genome) c = "ACGT"[(*random)() % 4];
    return genome;
}

std::string reverse_complement(const std::string& read) {
    std::string out(read.rbegin(), read.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

// Reads as a reordered file stores them: the reads of one bucket share a short core that occurs
// at many places of the genome, so the reads of several places follow each other in any order;
// each read holds the core at any offset, comes from either strand and has an error now and then.
std::vector<std::string> bucket_reads(const std::string& genome, int places, int per_place,
                                      int length, std::mt19937* random, int buckets = 1) {
    std::vector<std::string> reads;
    for (int b = 0; b < buckets; ++b) {
        std::vector<size_t> cores;
        for (int p = 0; p < places; ++p)
            cores.push_back(length + (*random)() % (genome.size() - 2 * length));
        for (int r = 0; r < places * per_place; ++r) {
            const size_t core = cores[(*random)() % cores.size()];
            std::string read = genome.substr(core - (*random)() % (length - 8), length);
            if ((*random)() % 2) read = reverse_complement(read);
            if ((*random)() % 4 == 0) read[(*random)() % length] = "ACGT"[(*random)() % 4];
            reads.push_back(read);
        }
    }
    return reads;
}

// Packed reads: first base in the top bits, padding bits zero.
Bytes pack(const std::vector<std::string>& reads, int length) {
    Bytes out;
    for (const std::string& read : reads) {
        for (int i = 0; i < length; i += 4) {
            uint8_t byte = 0;
            for (int k = 0; k < 4 && i + k < length; ++k)
                byte |= static_cast<uint8_t>(std::string("ACGT").find(read[i + k]) << (6 - 2 * k));
            out.push_back(byte);
        }
    }
    return out;
}

// Codes the packed reads, checks the exact round trip and returns the payload's size.
size_t round_trip(const Bytes& packed, int64_t reads, int32_t length,
                  const BasesPrimer* primer = nullptr) {
    Bytes payload;
    EXPECT_TRUE(max_reads_compress(packed.data(), reads, length, &payload, primer));
    Bytes back(packed.size(), 0xff);
    EXPECT_TRUE(
        max_reads_decompress(payload.data(), payload.size(), reads, length, back.data(), primer));
    EXPECT_EQ(packed, back);
    return payload.size();
}

struct Shape {
    const char* label;
    int length;
    std::vector<std::string> reads;
};

std::vector<Shape> shapes() {
    std::mt19937 random(5);
    const std::string genome = random_genome(30000, &random);
    std::vector<Shape> out;
    out.push_back({"bucket order", 100, bucket_reads(genome, 40, 30, 100, &random, 3)});
    out.push_back({"length not a multiple of 4", 37, bucket_reads(genome, 20, 30, 37, &random)});
    {
        // Shorter than a seed: every read is coded on its own.
        std::vector<std::string> reads;
        for (int r = 0; r < 300; ++r) reads.push_back(genome.substr(random() % 20000, 10));
        out.push_back({"reads shorter than a seed", 10, reads});
    }
    {
        std::vector<std::string> reads;
        for (int r = 0; r < 500; ++r) reads.push_back(genome.substr(random() % 20000, 1));
        out.push_back({"one base", 1, reads});
    }
    out.push_back({"no reads", 100, {}});
    {
        std::vector<std::string> reads;
        for (int r = 0; r < 300; ++r) reads.push_back(random_genome(100, &random));
        out.push_back({"unrelated reads", 100, reads});
    }
    {
        // Each read starts a few bases before the one before it: the contig grows to the left,
        // on both strands.
        std::vector<std::string> reads;
        for (size_t start = 20000; start >= 10000; start -= 3) {
            std::string read = genome.substr(start, 100);
            reads.push_back(start % 2 ? reverse_complement(read) : read);
        }
        out.push_back({"contig growing to the left", 100, reads});
    }
    {
        // One base further each time, past the longest contig.
        const std::string long_genome = random_genome(70000, &random);
        std::vector<std::string> reads;
        for (size_t start = 0; start + 50 <= long_genome.size(); ++start)
            reads.push_back(long_genome.substr(start, 50));
        out.push_back({"contig longer than a contig may be", 50, reads});
    }
    {
        std::vector<std::string> reads(400, std::string(60, 'A'));
        for (int r = 0; r < 400; r += 7) reads[r][r % 60] = 'C';
        out.push_back({"one repeated base", 60, reads});
    }
    return out;
}

TEST(MaxReadByRead, RoundTripsReadsOfEveryShape) {
    std::mt19937 random(9);
    const std::string genome = random_genome(30000, &random);
    const auto primer_reads = bucket_reads(genome, 60, 40, 100, &random);
    const Bytes primer_packed = pack(primer_reads, 100);
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.label);
        const Bytes packed = pack(shape.reads, shape.length);
        const int64_t reads = static_cast<int64_t>(shape.reads.size());
        round_trip(packed, reads, shape.length);
        // A primer of reads of another length or genome changes nothing but the size, whether
        // it is seen as text or as contigs.
        auto primer =
            max_bases_primer(primer_packed.data(), static_cast<int64_t>(primer_reads.size()), 100);
        if (shape.length == 100) round_trip(packed, reads, shape.length, primer.get());
        auto reference = max_reads_primer_reference(primer_packed.data(),
                                                    static_cast<int64_t>(primer_reads.size()), 100);
        round_trip(packed, reads, shape.length, reference.get());
    }
}

// Blocks coded against the primer's contigs need the decoder to see exactly the contigs the
// encoder found: those that decoding the primer block leaves are those of the encoder's choices
// over its reads.
TEST(MaxReadByRead, DecodingThePrimerGivesTheEncodersContigs) {
    std::mt19937 random(29);
    const std::string genome = random_genome(30000, &random);
    auto reads = bucket_reads(genome, 50, 40, 100, &random, 2);
    for (int r = 0; r < 50; ++r) reads.push_back(random_genome(100, &random));
    const Bytes packed = pack(reads, 100);
    const int64_t count = static_cast<int64_t>(reads.size());
    Bytes payload;
    ASSERT_TRUE(max_reads_compress(packed.data(), count, 100, &payload));
    Bytes back(packed.size());
    BasesPrimer decoded;
    ASSERT_TRUE(max_reads_decompress(payload.data(), payload.size(), count, 100, back.data(),
                                     nullptr, &decoded));
    auto found = max_reads_primer_reference(packed.data(), count, 100);
    ASSERT_GT(found->pieces.size(), 50u);
    EXPECT_EQ(found->pieces, decoded.pieces);
    EXPECT_EQ(found->reference, decoded.reference);
    // The decoder's reference, made from them, matches the encoder's but for the encoder's own
    // index.
    auto finished = max_reads_stored_reference(decoded.reference, decoded.pieces);
    EXPECT_EQ(found->text, finished->text);
    EXPECT_EQ(found->table, finished->table);
    EXPECT_TRUE(finished->reference_index.empty());
}

// Reads stored by shared core cost a few bits each once their places are known, far less than
// the context model takes for them; a primer that holds their genome takes most of the cost of
// the places too.
TEST(MaxReadByRead, ReadsCostLittleAgainstTheReadsBeforeThemAndThePrimer) {
    std::mt19937 random(13);
    const std::string genome = random_genome(40000, &random);
    const auto reads = bucket_reads(genome, 60, 50, 100, &random);
    const Bytes packed = pack(reads, 100);
    const int64_t count = static_cast<int64_t>(reads.size());
    const size_t alone = round_trip(packed, count, 100);
    std::vector<uint8_t> context;
    ASSERT_TRUE(max_bases_compress(packed.data(), count, 100, &context));
    EXPECT_LT(alone, context.size() * 3 / 4);
    // Far below the 200 bits of a read coded base by base.
    EXPECT_LT(alone * 8, static_cast<size_t>(count) * 40);

    std::vector<std::string> tiles;
    for (size_t start = 0; start + 100 <= genome.size(); start += 20)
        tiles.push_back(genome.substr(start, 100));
    const Bytes tiles_packed = pack(tiles, 100);
    auto primer = max_bases_primer(tiles_packed.data(), static_cast<int64_t>(tiles.size()), 100);
    const size_t primed = round_trip(packed, count, 100, primer.get());
    // The 60 places span about 11,500 bases, some 2,900 bytes when coded base by base: the
    // primer takes at least half of that.
    EXPECT_LT(primed + 1450, alone);
    // Its contigs take more: each of the 60 reads that start a contig costs its place in them
    // (about 25 bits) and its differences, rather than its first 16 bases (32 bits) before the
    // primer's text is matched.
    auto reference =
        max_reads_primer_reference(tiles_packed.data(), static_cast<int64_t>(tiles.size()), 100);
    const size_t placed = round_trip(packed, count, 100, reference.get());
    EXPECT_LT(placed + 60, primed);
}

TEST(MaxReadByRead, RefusesWhatDoesNotDecodeExactly) {
    std::mt19937 random(17);
    const std::string genome = random_genome(20000, &random);
    const auto reads = bucket_reads(genome, 20, 20, 100, &random);
    const Bytes packed = pack(reads, 100);
    const int64_t count = static_cast<int64_t>(reads.size());
    Bytes payload;
    ASSERT_TRUE(max_reads_compress(packed.data(), count, 100, &payload));
    Bytes back(packed.size());
    EXPECT_FALSE(max_reads_decompress(payload.data(), payload.size() - 1, count, 100, back.data()));
    Bytes longer = payload;
    longer.push_back(0);
    EXPECT_FALSE(max_reads_decompress(longer.data(), longer.size(), count, 100, back.data()));
    // More reads than were coded run past the payload.
    Bytes more(packed.size() + 2500);
    EXPECT_FALSE(
        max_reads_decompress(payload.data(), payload.size(), count + 100, 100, more.data()));
    // Padding bits that are not zero cannot be restored, by either bases coder: the block takes
    // another coder. The last read's padding counts as much as the first's.
    const Bytes clean = pack(reads, 99);
    EXPECT_TRUE(max_reads_compress(clean.data(), count, 99, &payload));
    EXPECT_TRUE(max_bases_compress(clean.data(), count, 99, &payload));
    for (const size_t at : {size_t{24}, clean.size() - 1}) {
        Bytes padded = clean;
        padded[at] |= 1;
        EXPECT_FALSE(max_reads_compress(padded.data(), count, 99, &payload)) << at;
        EXPECT_FALSE(max_bases_compress(padded.data(), count, 99, &payload)) << at;
    }
}

// A bases file of 100-base reads: L, the read count, the packed reads.
Bytes bases_file(const std::vector<std::string>& reads) {
    Bytes file = {100, 0, 0, 0};
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(reads.size() >> (8 * i)));
    const Bytes packed = pack(reads, 100);
    file.insert(file.end(), packed.begin(), packed.end());
    return file;
}

// The method of each block of a container.
std::vector<int> methods_of(const Bytes& archive) {
    std::vector<int> methods;
    for (size_t at = 8; at + 28 <= archive.size();) {
        methods.push_back(archive[at]);
        uint32_t payload = 0;
        for (int i = 0; i < 4; ++i) payload |= uint32_t{archive[at + 12 + i]} << (8 * i);
        at += 28 + payload;
    }
    return methods;
}

void expect_damaged(const Bytes& archive) {
    EXPECT_EXIT(
        {
            max_decompress(archive.data(), archive.size(), "f.dorvikr.max", 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^\\(ERROR\\) f\\.dorvikr\\.max: damaged data\n$");
}

// The blocks of a container after its file header, each with its header.
std::vector<Bytes> blocks_of(const Bytes& archive) {
    std::vector<Bytes> blocks;
    for (size_t at = 8; at + 28 <= archive.size();) {
        uint32_t payload = 0;
        for (int i = 0; i < 4; ++i) payload |= uint32_t{archive[at + 12 + i]} << (8 * i);
        blocks.emplace_back(archive.begin() + static_cast<std::ptrdiff_t>(at),
                            archive.begin() + static_cast<std::ptrdiff_t>(at + 28 + payload));
        at += 28 + payload;
    }
    return blocks;
}

// The reference blocks and the blocks placed in them belong to format version 8, and the
// reference comes first: a file that says it is older and holds them, a reference block after a
// read block or before the header block, and read blocks without their reference are damaged.
// A file of one block stores no reference.
TEST(MaxReadByRead, ReferenceBlocksComeFirstAndOnlyInVersion8) {
    std::mt19937 random(19);
    const std::string genome = random_genome(20000, &random);
    const Bytes file = bases_file(bucket_reads(genome, 20, 20, 100, &random));
    // In one block the file shares a reference with no other block: it stores none.
    const Bytes whole = max_compress(file.data(), file.size(), 'r', 0, 1);
    ASSERT_EQ(file, max_decompress(whole.data(), whole.size(), "f.dorvikr.max", 1));
    EXPECT_EQ((std::vector<int>{1, 14, 0}), methods_of(whole));
    // Blocks of a fifth of the file: the sample (four blocks) is shorter than the file, and its
    // reference is stored first.
    const int64_t block = static_cast<int64_t>(file.size()) / 5 + 1;
    const Bytes archive = max_compress(file.data(), file.size(), 'r', 0, 1, block);
    ASSERT_EQ(file, max_decompress(archive.data(), archive.size(), "f.dorvikr.max", 1));
    ASSERT_EQ((std::vector<int>{1, 13, 14, 14, 14, 14, 14, 0}), methods_of(archive));
    Bytes older = archive;
    older[4] = 7;
    expect_damaged(older);

    const std::vector<Bytes> blocks = blocks_of(archive);
    auto assemble = [&archive, &blocks](const std::vector<int>& order) {
        Bytes out(archive.begin(), archive.begin() + 8);
        for (int b : order) out.insert(out.end(), blocks[b].begin(), blocks[b].end());
        return out;
    };
    for (const std::vector<int>& order :
         {std::vector<int>{0, 2, 1, 3, 4, 5, 6, 7}, std::vector<int>{0, 2, 3, 4, 5, 6, 7},
          std::vector<int>{1, 0, 2, 3, 4, 5, 6, 7}}) {
        SCOPED_TRACE(::testing::PrintToString(order));
        expect_damaged(assemble(order));
    }
}

// The sample's contigs, joined, are the reference every block is placed in. Reads of both strands
// in scattered order give short contigs that overlap one another; joined they hold the genome
// about once. The decoder's reference, made from the stored bases and pieces, is the encoder's.
TEST(MaxReadByRead, JoinedPiecesHoldTheGenomeOnceAndDecodeAlike) {
    std::mt19937 random(37);
    const std::string genome = random_genome(60000, &random);
    const auto reads = bucket_reads(genome, 400, 12, 100, &random, 2);
    const Bytes packed = pack(reads, 100);
    const int64_t count = static_cast<int64_t>(reads.size());
    auto contigs = max_reads_sample_contigs(packed.data(), count, 100);
    ASSERT_GT(contigs->pieces.size(), 200u);
    for (uint8_t base : contigs->reference) ASSERT_LT(base, 4);
    auto joined = max_reads_joined_reference({contigs});
    EXPECT_LT(joined->pieces.size() * 2, contigs->pieces.size());
    EXPECT_LT(joined->reference.size(), contigs->reference.size() * 17 / 20);
    EXPECT_LT(joined->reference.size(), genome.size());
    auto stored = max_reads_stored_reference(joined->reference, joined->pieces);
    EXPECT_EQ(joined->text, stored->text);
    EXPECT_EQ(joined->table, stored->table);
    EXPECT_TRUE(stored->reference_index.empty());
    // Blocks coded against it give their reads back with the decoder's copy, for less than
    // against the sample's contigs as they were (the reads reach past their short pieces).
    const Bytes later = pack(bucket_reads(genome, 100, 10, 100, &random), 100);
    const int64_t later_count = static_cast<int64_t>(later.size() / 25);
    Bytes payload;
    ASSERT_TRUE(max_reads_compress(later.data(), later_count, 100, &payload, joined.get()));
    Bytes back(later.size(), 0xff);
    ASSERT_TRUE(max_reads_decompress(payload.data(), payload.size(), later_count, 100, back.data(),
                                     stored.get()));
    EXPECT_EQ(later, back);
    auto unjoined = max_reads_primer_reference(packed.data(), count, 100);
    Bytes against_contigs;
    ASSERT_TRUE(
        max_reads_compress(later.data(), later_count, 100, &against_contigs, unjoined.get()));
    EXPECT_LT(payload.size(), against_contigs.size());
}

// Reads that seldom overlap (a sample of reads of no genome here) would pay for their bases twice,
// in the reference and in their places: the file then stores no reference and its blocks code
// their reads on their own; all of it comes back.
TEST(MaxReadByRead, ReadsThatSeldomOverlapStoreNoReference) {
    std::mt19937 random(31);
    std::vector<std::string> reads;
    for (int r = 0; r < 1200; ++r) reads.push_back(random_genome(100, &random));
    const std::string genome = random_genome(20000, &random);
    for (const std::string& read : bucket_reads(genome, 20, 60, 100, &random))
        reads.push_back(read);
    const Bytes file = bases_file(reads);
    const Bytes archive = max_compress(file.data(), file.size(), 'r', 0, 3, 10000);
    // The reads of no genome are stored (nothing beats their two bits a base); the others are
    // coded read by read.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 14, 14, 14, 0}), methods_of(archive));
    EXPECT_EQ(archive, max_compress(file.data(), file.size(), 'r', 0, 1, 10000));
    EXPECT_EQ(file, max_decompress(archive.data(), archive.size(), "f.dorvikr.max", 3));
    EXPECT_EQ(file, max_decompress(archive.data(), archive.size(), "f.dorvikr.max", 1));
}

}  // namespace

// A fixed input cut into small blocks is written as the reference blocks, then blocks placed in
// them, whatever the thread count; the archives that version 3 (blocks coded against the primer's
// text) and version 6 (blocks placed in the primer's contigs) wrote of the same input still
// decode, on one thread and on several.
TEST(MaxReadByRead, ArchivesOfThePrimerKeepDecoding) {
    std::mt19937 random(23);
    const std::string genome = random_genome(20000, &random);
    const Bytes file = bases_file(bucket_reads(genome, 30, 40, 100, &random, 2));
    const Bytes archive = max_compress(file.data(), file.size(), 'r', 0, 1, 10000);
    EXPECT_EQ((std::vector<int>{1, 13, 14, 14, 14, 14, 14, 14, 0}), methods_of(archive));
    EXPECT_EQ(archive, max_compress(file.data(), file.size(), 'r', 0, 3, 10000));
    EXPECT_EQ(file, max_decompress(archive.data(), archive.size(), "t", 3));

    for (const auto& [name, version, methods] :
         {std::make_tuple("max3_primed", 3, std::vector<int>{1, 9, 10, 10, 0}),
          std::make_tuple("max6_placed", 6, std::vector<int>{1, 9, 12, 12, 0})}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(DORVIK_SOURCE_DIR "/tests/max/") + name + ".dorvikr.max",
                         std::ios::binary);
        const Bytes old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(old.size(), 8u);
        EXPECT_EQ(version, old[4]);
        EXPECT_EQ(methods, methods_of(old));
        EXPECT_EQ(file, max_decompress(old.data(), old.size(), "t", 1));
        EXPECT_EQ(file, max_decompress(old.data(), old.size(), "t", 3));
    }
}

namespace {

// A genome of skewed bases (half of them A, a tenth T): its reference codes below two bits a base.
std::string skewed_genome(std::mt19937* random) {
    std::string genome(30000, 'A');
    for (char& c : genome) c = "AAAAACCCGT"[(*random)() % 10];
    return genome;
}

Bytes file_of(const std::string& name) {
    std::ifstream in(std::string(DORVIK_SOURCE_DIR "/tests/max/") + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The archives of versions 8, 9, 12 and 14 with a reference coded by the bases model keep
// decoding, on one thread and on several.
TEST(MaxReadByRead, ArchivesOfTheStoredReferenceKeepDecoding) {
    std::mt19937 random(41);
    const std::string genome = skewed_genome(&random);
    const Bytes file = bases_file(bucket_reads(genome, 80, 30, 100, &random, 2));
    const Bytes archive = max_compress(file.data(), file.size(), 'r', 0, 1, 20000);
    for (const auto& [name, version] : {std::make_pair("max8_reference.dorvikr.max", 8),
                                        std::make_pair("max9_reference.dorvikr.max", 9),
                                        std::make_pair("max12_reference.dorvikr.max", 12),
                                        std::make_pair("max14_reference.dorvikr.max", 14)}) {
        SCOPED_TRACE(name);
        const Bytes written = file_of(name);
        ASSERT_GT(written.size(), 8u);
        EXPECT_EQ(version, written[4]);
        const std::vector<Bytes> blocks = blocks_of(written);
        ASSERT_GE(blocks.size(), 4u);
        EXPECT_EQ(13, blocks[1][0]);
        EXPECT_LT(blocks[1].size() - 28, get_le32(blocks[1].data() + 8));  // coded, not stored
        EXPECT_EQ(file, max_decompress(written.data(), written.size(), "t", 1));
        EXPECT_EQ(file, max_decompress(written.data(), written.size(), "t", 3));
    }
    // This build's writer codes its reference blocks the same way, whatever the thread count.
    const std::vector<Bytes> blocks = blocks_of(archive);
    ASSERT_GE(blocks.size(), 4u);
    EXPECT_EQ(13, blocks[1][0]);
    EXPECT_LT(blocks[1].size() - 28, get_le32(blocks[1].data() + 8));
    EXPECT_EQ(file, max_decompress(archive.data(), archive.size(), "t", 3));
    EXPECT_EQ(archive, max_compress(file.data(), file.size(), 'r', 0, 3, 20000));
}
