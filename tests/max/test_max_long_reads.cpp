// The long-read coder of exact files' long sections: round trips of reads of every kind through
// the container, the method the writer picks for the section alone, and what overlapping reads
// gain over the generic coders.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "max/max_codec.h"
#include "max/max_container.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct LongRead {
    std::string bases;
    std::string quals;
};

// Reads of 2 to 12 kb from both strands of a random genome, each with its own error rate
// (substitutions, insertions and deletions) and qualities around a mean of its own.
std::vector<LongRead> overlapping_reads(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::string genome(60000, 'A');
    for (char& c : genome) c = "ACGT"[random() % 4];
    std::vector<LongRead> reads;
    for (int r = 0; r < count; ++r) {
        const size_t length = 2000 + random() % 10000;
        std::string truth = genome.substr(random() % (genome.size() - length), length);
        if (random() % 2) {
            std::string reverse(truth.rbegin(), truth.rend());
            for (char& c : reverse) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
            truth = reverse;
        }
        const int mean = 8 + static_cast<int>(random() % 30);
        const unsigned errors = 10 + random() % 60;  // per thousand
        LongRead read;
        for (char c : truth) {
            const unsigned roll = random() % 1000;
            if (roll < errors / 3) continue;                                // deletion
            if (roll < 2 * errors / 3) read.bases += "ACGT"[random() % 4];  // insertion
            read.bases += roll < errors ? "ACGT"[random() % 4] : c;
        }
        for (size_t i = 0; i < read.bases.size(); ++i)
            read.quals +=
                static_cast<char>(33 + std::max(2, mean + static_cast<int>(random() % 9) - 4));
        reads.push_back(read);
    }
    return reads;
}

Bytes long_section(const std::vector<LongRead>& reads) {
    Bytes out;
    for (const LongRead& read : reads) {
        varint_put(&out, read.bases.size());
        out.insert(out.end(), read.bases.begin(), read.bases.end());
        out.insert(out.end(), read.quals.begin(), read.quals.end());
    }
    return out;
}

// An exact file of version 2 around a long section: its header, side records, trailer, the
// section, an order section.
Bytes exact_file(const Bytes& section, size_t side_size) {
    Bytes file(EXACT_HEADER_SIZE, 0);
    std::copy(EXACT_MAGIC, EXACT_MAGIC + 4, file.begin());
    file[4] = EXACT_VERSION;
    file[5] = 1;
    put_le64(file.data() + 72, static_cast<int64_t>(side_size));
    put_le64(file.data() + 80, 1);
    put_le64(file.data() + 88, static_cast<int64_t>(section.size()));
    for (size_t i = 0; i < side_size; ++i)
        file.push_back(static_cast<uint8_t>(i % 7 == 0 ? 128 : 0));
    file.push_back(0);  // the trailer: no blank-line runs
    file.insert(file.end(), section.begin(), section.end());
    for (uint8_t b : {1, 3, 0, 0, 0, 0, 0}) file.push_back(b);
    return file;
}

// The methods of a container's blocks, in order.
std::vector<uint8_t> block_methods(const Bytes& packed) {
    std::vector<uint8_t> methods;
    size_t at = 8;
    while (at + BLOCK_HEADER_SIZE <= packed.size()) {
        methods.push_back(packed[at + BLOCK_METHOD_AT]);
        const uint32_t payload =
            static_cast<uint32_t>(get_le32(packed.data() + at + BLOCK_PAYLOAD_SIZE_AT));
        at += BLOCK_HEADER_SIZE + payload;
    }
    return methods;
}

TEST(MaxLongReads, ExactFilesComeBackWhateverTheirReads) {
    std::vector<LongRead> odd = overlapping_reads(6, 3);
    odd.push_back({"", ""});                                          // a read of length 0
    odd.push_back({std::string(3000, 'N'), std::string(3000, '!')});  // nothing but N
    odd.push_back({"acgtnRYK.-ACGT", "~~~~~~~~~~~~~!"});              // letters of every kind
    odd[1].bases[17] = 'n';
    odd[2].bases.replace(100, 5, "NNNNN");
    struct Case {
        const char* label;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"overlapping reads", exact_file(long_section(overlapping_reads(40, 1)), 300)},
        {"odd reads", exact_file(long_section(odd), 20)},
        {"one read", exact_file(long_section({{"ACGTTGCA", "IIIIHHHH"}}), 1)},
        // A section that is no entries (a length past its end) is coded as other bytes.
        {"damaged section", exact_file({0xff, 0xff, 0x03, 'A', 'C'}, 2)},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 3}) {
            const Bytes packed = max_compress(c.file.data(), c.file.size(), 'x', 0, threads);
            EXPECT_EQ(max_decompress(packed.data(), packed.size(), "f.dorvikx.max", threads),
                      c.file)
                << c.label << ", " << threads << " threads";
        }
    }
}

// Overlapping reads: the long-read coder codes the section (and only it), and far smaller than
// the generic coders do, which see no overlap on the other strand and no consensus.
TEST(MaxLongReads, TheSectionTakesTheLongReadCoder) {
    const Bytes section = long_section(overlapping_reads(60, 2));
    const Bytes file = exact_file(section, 500);
    const Bytes packed = max_compress(file.data(), file.size(), 'x', 0, 2);
    const std::vector<uint8_t> methods = block_methods(packed);
    ASSERT_EQ(std::count(methods.begin(), methods.end(), METHOD_LONG_READS), 1) << packed.size();
    EXPECT_NE(methods.front(), METHOD_LONG_READS);  // the header and side records
    const Bytes generic = max_compress(file.data(), file.size(), 0, 0, 2);
    EXPECT_LT(packed.size() * 100, generic.size() * 85)
        << "long-read coder " << packed.size() << ", generic " << generic.size();
    // Without the exact file's kind the same bytes are coded generically.
    const std::vector<uint8_t> generic_methods = block_methods(generic);
    EXPECT_EQ(std::count(generic_methods.begin(), generic_methods.end(), METHOD_LONG_READS), 0);
}

}  // namespace
