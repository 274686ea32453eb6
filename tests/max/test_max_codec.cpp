// Strongest-mode container: round trips of every file kind (whole buffers and through a Stream
// in odd chunks), fallbacks for bytes that do not parse, determinism, and refusal of damage.
#include <gtest/gtest.h>
#include <htscodecs/fqzcomp_qual.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "max/max_codec.h"
#include "max/max_quality.h"
#include "stream_support.h"

namespace {

// Reads of `length` bases sampled from both strands of a small random genome, with a few
// errors, grouped by start position as reordered files hold them.
std::vector<std::string> sample_reads(int count, int length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string genome(20000, 'A');
    for (char& c : genome) c = "ACGT"[random() % 4];
    std::vector<std::pair<size_t, std::string>> reads;
    for (int r = 0; r < count; ++r) {
        size_t start = random() % (genome.size() - length);
        std::string read = genome.substr(start, length);
        if (random() % 2) {
            std::string reverse(read.rbegin(), read.rend());
            for (char& c : reverse) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
            read = reverse;
        }
        if (random() % 4 == 0) read[random() % length] = "ACGT"[random() % 4];
        reads.emplace_back(start, read);
    }
    std::sort(reads.begin(), reads.end());
    std::vector<std::string> out;
    for (auto& r : reads) out.push_back(r.second);
    return out;
}

// A bases file: L, count, then the packed reads (first base in the top bits, padding zero).
Bytes bases_file(const std::vector<std::string>& reads, int length) {
    Bytes out;
    add_le32(out, static_cast<uint32_t>(length));
    add_le64(out, reads.size());
    for (const std::string& read : reads) {
        for (int i = 0; i < length; i += 4) {
            uint8_t byte = 0;
            for (int k = 0; k < 4; ++k) {
                int code = 0;
                if (i + k < length) code = std::string("ACGT").find(read[i + k]);
                byte |= static_cast<uint8_t>(code << (6 - 2 * k));
            }
            out.push_back(byte);
        }
    }
    return out;
}

// A qualities file: offset 33, then each read's values run-length coded (runs of 3 or more as
// value + 127 + run, cut at 127; pairs as the value twice). Values fall along the read as on a
// sequencer, with value 32 for an N and some reads of one long run.
Bytes qualities_file(int reads, int length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    add_le64(out, 33);
    for (int r = 0; r < reads; ++r) {
        std::vector<uint8_t> values;
        const bool flat = random() % 20 == 0;
        for (int i = 0; i < length; ++i) {
            int value =
                flat ? 35
                     : 33 + 38 - i * 12 / length -
                           static_cast<int>(random() % 5 == 0) * static_cast<int>(random() % 20);
            values.push_back(random() % 300 == 0 ? 32 : static_cast<uint8_t>(value));
        }
        for (size_t i = 0; i < values.size();) {
            size_t run = 1;
            while (i + run < values.size() && values[i + run] == values[i] && run < 127) ++run;
            if (run >= 3) {
                out.push_back(values[i]);
                out.push_back(static_cast<uint8_t>(127 + run));
            } else {
                for (size_t k = 0; k < run; ++k) out.push_back(values[i]);
            }
            i += run;
        }
    }
    return out;
}

// A names file with stored names (flag 1): a length byte and the name per read.
Bytes names_file(int reads, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out{1};
    for (int r = 0; r < reads; ++r) {
        std::string name = "SRR0" + std::to_string(1000 + r) +
                           ":1:" + std::to_string(random() % 3000) + ":" +
                           std::to_string(random() % 9);
        if (r % 97 == 0) name.clear();  // an empty name
        out.push_back(static_cast<uint8_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

Bytes library_names_file() {
    Bytes out{0};
    add_le64(out, 5000);
    const std::string library = "lib_A";
    out.insert(out.end(), library.begin(), library.end());
    return out;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

struct Case {
    const char* label;
    char kind;
    int32_t record_length;
    Bytes data;
    int64_t block_size;
};

std::vector<Case> cases() {
    const auto reads_100 = sample_reads(1500, 100, 1);
    const auto reads_37 = sample_reads(700, 37, 2);
    Bytes padded = bases_file(reads_37, 37);
    padded[12 + 9] |= 1;  // a padding bit that is not zero
    Bytes cut_quality = qualities_file(50, 100, 4);
    cut_quality.resize(cut_quality.size() - 3);  // the last read ends early
    // A first read whose pair of values is written as a run: the first block cannot take the
    // quality model, the later ones can.
    Bytes uncanonical_start = qualities_file(800, 100, 13);
    const Bytes pair_as_run = {65, 129, 66, 225};
    uncanonical_start.insert(uncanonical_start.begin() + 8, pair_as_run.begin(), pair_as_run.end());
    return {
        {"bases", 'r', 0, bases_file(reads_100, 100), 0},
        {"bases, length not a multiple of 4, small blocks", 'r', 0, bases_file(reads_37, 37), 999},
        {"bases with a padding bit set", 'r', 0, padded, 0},
        {"bases header only", 'r', 0, bases_file({}, 100), 0},
        {"bases file shorter than its header", 'r', 0, Bytes{100, 0, 0}, 0},
        {"qualities", 'q', 100, qualities_file(800, 100, 3), 0},
        {"qualities, small blocks", 'q', 100, qualities_file(800, 100, 5), 1000},
        {"qualities of unknown read length", 'q', 0, qualities_file(100, 100, 6), 0},
        {"qualities whose first block is not in the canonical code", 'q', 100, uncanonical_start,
         1000},
        {"qualities cut inside a read", 'q', 100, cut_quality, 0},
        {"qualities header only", 'q', 100, Bytes{33, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"names", 'n', 0, names_file(900, 7), 0},
        {"names, small blocks", 'n', 0, names_file(900, 8), 777},
        {"library names", 'n', 0, library_names_file(), 0},
        {"names header only", 'n', 0, Bytes{1}, 0},
        {"empty file", 'r', 0, Bytes{}, 0},
        {"random bytes as bases", 'r', 0, random_bytes(5000, 9), 1024},
        {"random bytes as qualities", 'q', 100, random_bytes(5000, 10), 0},
        {"random bytes as names", 'n', 0, random_bytes(5000, 11), 0},
        {"generic kind", 0, 0, random_bytes(300, 12), 0},
    };
}

TEST(MaxCodec, RoundTripsEveryKindAndFallback) {
    for (const Case& c : cases()) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
            Bytes packed = max_compress(c.data.data(), c.data.size(), c.kind, c.record_length,
                                        threads, c.block_size);
            ASSERT_GE(packed.size(), 8u);
            EXPECT_EQ(0, std::memcmp(packed.data(), MAX_MAGIC, 4));
            EXPECT_EQ(MAX_VERSION, packed[FILE_VERSION_AT]);
            EXPECT_EQ(c.kind ? c.kind : 'g', static_cast<char>(packed[5]));
            EXPECT_EQ(c.data, max_decompress(packed.data(), packed.size(), "t", threads));
        }
    }
}

// The kind coders must beat a general-purpose coder on the data they are made for.
TEST(MaxCodec, KindCodersBeatStoringAndGenericCoding) {
    const auto reads = sample_reads(4000, 100, 21);
    Bytes bases = bases_file(reads, 100);
    Bytes packed = max_compress(bases.data(), bases.size(), 'r', 0, 1);
    Bytes generic = max_compress(bases.data(), bases.size(), 0, 0, 1);
    // 4000 reads of a 20 kb genome: mostly repeats, far below 2 bits per base.
    EXPECT_LT(packed.size() * 8, 4000u * 100 * 3 / 4);
    EXPECT_LT(packed.size(), generic.size());

    Bytes qualities = qualities_file(3000, 100, 22);
    packed = max_compress(qualities.data(), qualities.size(), 'q', 100, 1);
    generic = max_compress(qualities.data(), qualities.size(), 0, 0, 1);
    EXPECT_LT(packed.size(), generic.size());
}

// Reads of the opposite strand of a genome already seen must cost far less than reads of a
// genome not seen: the bases model learns from each read's reverse complement.
TEST(MaxCodec, BasesModelLearnsBothStrands) {
    std::mt19937 random(61);
    auto genome = [&random] {
        std::string g(30000, 'A');
        for (char& c : g) c = "ACGT"[random() % 4];
        return g;
    };
    auto tiles = [](const std::string& g, bool reverse) {
        std::vector<std::string> reads;
        for (size_t start = 0; start + 100 <= g.size(); start += 50) {
            std::string read = g.substr(start, 100);
            if (reverse) {
                std::reverse(read.begin(), read.end());
                for (char& c : read) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
            }
            reads.push_back(read);
        }
        return reads;
    };
    const std::string seen = genome();
    const std::string unseen = genome();
    auto size_of = [&tiles, &seen](const std::string* second, bool reverse) {
        std::vector<std::string> reads = tiles(seen, false);
        if (second)
            for (const std::string& read : tiles(*second, reverse)) reads.push_back(read);
        Bytes file = bases_file(reads, 100);
        Bytes packed = max_compress(file.data(), file.size(), 'r', 0, 1);
        EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 1));
        return static_cast<double>(packed.size());
    };
    const double first_only = size_of(nullptr, false);
    const double reverse_strand = size_of(&seen, true) - first_only;
    const double new_genome = size_of(&unseen, false) - first_only;
    // What is left for the other strand is placing each read and its first bases.
    EXPECT_LT(reverse_strand, 0.6 * new_genome);
}

TEST(MaxCodec, OutputIsTheSameForAnyThreadCount) {
    Bytes qualities = qualities_file(2000, 100, 31);
    Bytes first = max_compress(qualities.data(), qualities.size(), 'q', 100, 1, 4096);
    for (int threads : {1, 2, 5})
        EXPECT_EQ(first, max_compress(qualities.data(), qualities.size(), 'q', 100, threads, 4096));
}

// A writer cuts and codes blocks as the bytes come: handed over in pieces of any size (smaller
// and larger than a block, on one thread or several), a file gives the same container as when it
// is given whole.
TEST(MaxCodec, OutputIsTheSameForAnyPieces) {
    struct File {
        char kind;
        int32_t record_length;
        Bytes data;
        int64_t block_size;
    };
    const std::vector<File> files = {
        {'r', 0, bases_file(sample_reads(900, 100, 61), 100), 4000},
        {'q', 100, qualities_file(700, 100, 62), 3000},
        {'n', 0, names_file(900, 63), 1500},
        {0, 0, random_bytes(9000, 64), 2000},
    };
    for (const File& file : files) {
        SCOPED_TRACE(file.kind);
        const Bytes whole = max_compress(file.data.data(), file.data.size(), file.kind,
                                         file.record_length, 1, file.block_size);
        for (int threads : {1, 3}) {
            for (size_t largest : {size_t{1}, size_t{700}, size_t{9000}}) {
                Bytes out;
                MaxWriter writer(
                    file.kind, file.record_length, threads, file.block_size,
                    [](void* context, const uint8_t* data, size_t size) {
                        auto* bytes = static_cast<Bytes*>(context);
                        bytes->insert(bytes->end(), data, data + size);
                    },
                    &out);
                std::mt19937 random(static_cast<uint32_t>(largest));
                for (size_t at = 0; at < file.data.size();) {
                    const size_t piece = std::min(file.data.size() - at, 1 + random() % largest);
                    writer.write(file.data.data() + at, piece);
                    at += piece;
                }
                writer.finish();
                EXPECT_EQ(whole, out) << threads << " threads, pieces up to " << largest;
            }
        }
    }
}

// Methods of the blocks of a container, in order (the end block included).
std::vector<int> block_methods(const Bytes& packed) {
    std::vector<int> methods;
    for (size_t at = 8; at + 28 <= packed.size();) {
        methods.push_back(packed[at]);
        uint32_t payload = 0;
        for (int i = 0; i < 4; ++i) payload |= uint32_t{packed[at + 12 + i]} << (8 * i);
        at += 28 + payload;
    }
    return methods;
}

// Bases blocks are placed in the reference made from the file's first reads (method 14), both
// strands: a block of reads of a genome the reference holds costs a fraction of the reference,
// whatever the thread count.
TEST(MaxCodec, BasesBlocksArePlacedInTheStoredReference) {
    std::mt19937 random(71);
    std::string genome(30000, 'A');
    for (char& c : genome) c = "ACGT"[random() % 4];
    std::vector<std::string> reads;
    for (size_t start = 0; start + 100 <= genome.size(); start += 25)
        reads.push_back(genome.substr(start, 100));
    const size_t primer_reads = reads.size();
    for (size_t start = 10; start + 100 <= genome.size(); start += 50) {
        std::string read = genome.substr(start, 100);
        std::reverse(read.begin(), read.end());
        for (char& c : read) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        if (random() % 3 == 0) read[random() % 100] = "ACGT"[random() % 4];
        reads.push_back(read);
    }
    const Bytes file = bases_file(reads, 100);
    // A file that ends within the sample the reference would be made of is one block of reads
    // coded against the reads before them, with no reference.
    const int64_t whole = (static_cast<int64_t>(primer_reads) * 25 + 3) / 4 * 2;
    ASSERT_LT(static_cast<int64_t>(file.size()), whole / 2 * MAX_SAMPLE_HALVES);
    const Bytes one = max_compress(file.data(), file.size(), 'r', 0, 1, whole);
    ASSERT_EQ((std::vector<int>{1, 14, 0}), block_methods(one));
    EXPECT_EQ(file, max_decompress(one.data(), one.size(), "t", 3));
    // With blocks of a third of the tiles, the sample (four blocks: the genome's tiles and the
    // first of the other strand's reads) is shorter than the file, and its reference is stored.
    const int64_t block = static_cast<int64_t>(primer_reads) * 25 / 3;
    ASSERT_GT(static_cast<int64_t>(file.size()), block / 2 * MAX_SAMPLE_HALVES);
    const Bytes packed = max_compress(file.data(), file.size(), 'r', 0, 1, block);
    // Header block, the reference, the blocks of reads, the end.
    ASSERT_EQ((std::vector<int>{1, 13, 14, 14, 14, 14, 14, 0}), block_methods(packed));
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(packed, max_compress(file.data(), file.size(), 'r', 0, threads, block));
        EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", threads));
    }
    // Payload sizes: the header block's payload is 12 bytes, the reference's follows it.
    auto payload_at = [&packed](size_t header) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= uint32_t{packed[header + 12 + i]} << (8 * i);
        return size;
    };
    size_t at = 8 + 28 + 12;
    const uint32_t reference = payload_at(at);
    // The genome once, about two bits a base.
    EXPECT_LT(reference, 30000 / 4 * 11 / 10);
    EXPECT_GT(reference, 30000 / 4 * 9 / 10);
    // Every block of reads placed in it pays for far less than the genome again.
    for (int b = 0; b < 4; ++b) {
        at += 28 + payload_at(at);
        EXPECT_LT(payload_at(at), reference / 4) << b;
    }
}

// Raw sizes of a container's blocks of `method`.
std::vector<uint32_t> raw_sizes(const Bytes& packed, int method) {
    std::vector<uint32_t> sizes;
    for (size_t at = 8; at + 28 <= packed.size();) {
        uint32_t raw = 0, payload = 0;
        for (int i = 0; i < 4; ++i) {
            raw |= uint32_t{packed[at + 8 + i]} << (8 * i);
            payload |= uint32_t{packed[at + 12 + i]} << (8 * i);
        }
        if (packed[at] == method) sizes.push_back(raw);
        at += 28 + payload;
    }
    return sizes;
}

// A genome larger than the sample holds (reads in random order, as from a sequencer): the
// reference is made from every block's reads and holds the genome about once, whatever the
// thread count; reads that never overlap store none.
TEST(MaxCodec, ReferenceOfALargeGenomeIsMadeFromTheWholeFile) {
    std::mt19937 random(29);
    const size_t genome_size = 200000;
    std::string genome(genome_size, 'A');
    for (char& c : genome) c = "ACGT"[random() % 4];
    std::vector<std::string> reads, apart;
    for (size_t r = 0; r < 8 * genome_size / 100; ++r) {
        std::string read = genome.substr(random() % (genome_size - 100), 100);
        if (random() % 2) {
            std::reverse(read.begin(), read.end());
            for (char& c : read) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        }
        if (random() % 4 == 0) read[random() % 100] = "ACGT"[random() % 4];
        reads.push_back(read);
        std::string other(100, 'A');
        for (char& c : other) c = "ACGT"[random() % 4];
        apart.push_back(other);
    }
    const Bytes file = bases_file(reads, 100);
    // Blocks of 8 KiB: the sample of four blocks holds 1,310 reads, under one genome's worth.
    const int64_t block = 8192;
    ASSERT_LT(block / 2 * MAX_SAMPLE_HALVES / 25 * 100, static_cast<int64_t>(genome_size));
    const Bytes packed = max_compress(file.data(), file.size(), 'r', 0, 4, block);
    EXPECT_EQ(packed, max_compress(file.data(), file.size(), 'r', 0, 1, block));
    EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 4));
    // A reference block's raw bytes are its lengths and its bases packed four a byte.
    uint64_t reference_bytes = 0;
    for (uint32_t size : raw_sizes(packed, 13)) reference_bytes += size;
    EXPECT_GT(reference_bytes * 4, genome_size * 95 / 100);
    EXPECT_LT(reference_bytes * 4, genome_size * 115 / 100);
    // The reads are the genome eight times over: placed in the reference they cost a fraction
    // of their bases' two bits.
    EXPECT_LT(packed.size(), file.size() / 3);
    const Bytes thin = bases_file(apart, 100);
    const Bytes none = max_compress(thin.data(), thin.size(), 'r', 0, 4, block);
    EXPECT_TRUE(raw_sizes(none, 13).empty());
    EXPECT_EQ(thin, max_decompress(none.data(), none.size(), "t", 2));
}

// The qualities file of `values`, reads of `length` values each, in the canonical run-length code.
Bytes qualities_of(const Bytes& values, int length) {
    Bytes file;
    add_le64(file, 33);
    for (size_t r = 0; r * length < values.size(); ++r) {
        const uint8_t* read = values.data() + r * length;
        for (int i = 0; i < length;) {
            int run = 1;
            while (i + run < length && read[i + run] == read[i] && run < 127) ++run;
            file.push_back(read[i]);
            if (run >= 3)
                file.push_back(static_cast<uint8_t>(127 + run));
            else if (run == 2)
                file.push_back(read[i]);
            i += run;
        }
    }
    return file;
}

// Payload of the block whose header starts at `header`.
Bytes payload_at(const Bytes& packed, size_t header) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= uint32_t{packed[header + 12 + i]} << (8 * i);
    return Bytes(packed.begin() + static_cast<std::ptrdiff_t>(header + 28),
                 packed.begin() + static_cast<std::ptrdiff_t>(header + 28 + size));
}

// Smallest code of `values` among the quality model's four built-in parameter sets.
size_t smallest_built_in(const Bytes& values, int length) {
    const int reads = static_cast<int>(values.size() / length);
    size_t smallest = SIZE_MAX;
    for (int strategy = 0; strategy < 4; ++strategy) {
        std::vector<uint32_t> lengths(reads, length);
        std::vector<uint32_t> flags(reads, 0);
        fqz_slice slice{reads, lengths.data(), flags.data()};
        size_t size = 0;
        char* packed = fqz_compress(3 << 8 | strategy, &slice,
                                    reinterpret_cast<char*>(const_cast<uint8_t*>(values.data())),
                                    values.size(), &size, strategy, nullptr);
        if (packed == nullptr) continue;
        std::free(packed);
        smallest = std::min(smallest, size);
    }
    return smallest;
}

// A quality block takes the parameter set it expects to code it smallest: the built-in ones or
// those filled in by the writer, whose stream carries them (the model's own decoder gives the
// values back without being told anything), or the context-mixing model where it saves enough.
// Value sets of several instruments, the smallest and largest alphabets, reads of one value and
// reads longer than the position table, and a block long enough to be judged on a sample.
TEST(MaxCodec, QualityBlocksTakeTheBestParameterSetAndCarryIt) {
    struct ValueCase {
        const char* label;
        int reads;
        int length;
        int kind;  // 0 falling many-level, 1 per-position profile, 2 binned, 3 one value, 4 wide
        bool filled_set_wins;  // smaller than every built-in set
        int method;            // 5: a parameter set of the quality model; 11: context mixing
    };
    const ValueCase value_cases[] = {
        {"many levels falling along the read", 3000, 72, 0, false, 5},
        {"a profile per position", 3000, 100, 1, true, 11},
        {"binned values", 3000, 150, 2, true, 5},
        {"a single value", 500, 50, 3, true, 11},
        {"every printable value", 2000, 60, 4, false, 5},
        {"reads longer than the position table", 40, 1500, 1, true, 11},
        {"reads of one value each", 5000, 1, 0, true, 5},
        {"a block judged on a sample", 40000, 20, 1, true, 5},
    };
    for (const ValueCase& c : value_cases) {
        SCOPED_TRACE(c.label);
        std::mt19937 random(81);
        Bytes values;
        const uint8_t bins[] = {35, 39, 45, 50, 55, 60, 63, 65};
        for (int r = 0; r < c.reads; ++r) {
            int value = 73;
            for (int i = 0; i < c.length; ++i) {
                if (c.kind == 0) {
                    // Values that fall towards the read's end, with a low tail as many runs have.
                    if (random() % 8 == 0)
                        value = std::max(35, value - static_cast<int>(random() % 9));
                    if (i > c.length * 5 / 6 && random() % 3 == 0) value = 35;
                } else if (c.kind == 1) {
                    value = 70 - (i % 100) / 4 - static_cast<int>(random() % 6);
                } else if (c.kind == 2) {
                    value = bins[std::min<int>(7, 7 - i / 40 + static_cast<int>(random() % 3) - 1)];
                } else if (c.kind == 3) {
                    value = 40;
                } else {
                    value = 33 + static_cast<int>(random() % 94);
                }
                values.push_back(static_cast<uint8_t>(value));
            }
        }
        const Bytes file = qualities_of(values, c.length);
        const Bytes packed = max_compress(file.data(), file.size(), 'q', c.length, 1);
        ASSERT_EQ((std::vector<int>{1, c.method, 0}), block_methods(packed));
        const Bytes payload = payload_at(packed, 8 + 28 + 8);
        const size_t built_in = smallest_built_in(values, c.length);
        if (c.filled_set_wins)
            EXPECT_LT(payload.size(), built_in);
        else
            EXPECT_LE(payload.size(), built_in);
        if (c.method == 11) {
            Bytes decoded;
            ASSERT_TRUE(max_quality_decompress(payload.data(), payload.size(), c.length,
                                               values.size(), &decoded));
            EXPECT_EQ(values, decoded);
        } else {
            size_t size = 0;
            char* decoded =
                fqz_decompress(reinterpret_cast<char*>(const_cast<uint8_t*>(payload.data())),
                               payload.size(), &size, nullptr, 0);
            ASSERT_NE(nullptr, decoded);
            EXPECT_EQ(values, Bytes(decoded, decoded + size));
            std::free(decoded);
        }
        EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 1));
    }
}

// Quality blocks coded by context mixing came with version 4: a file of an earlier version that
// holds one is damaged.
TEST(MaxCodec, ContextMixedQualitiesNeedVersion4) {
    std::mt19937 random(3);
    Bytes values;
    for (int r = 0; r < 3000; ++r)
        for (int i = 0; i < 100; ++i)
            values.push_back(static_cast<uint8_t>(70 - i / 4 - static_cast<int>(random() % 6)));
    const Bytes file = qualities_of(values, 100);
    Bytes packed = max_compress(file.data(), file.size(), 'q', 100, 2);
    ASSERT_EQ((std::vector<int>{1, 11, 0}), block_methods(packed));
    EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 2));
    packed[4] = 3;
    EXPECT_EXIT((max_decompress(packed.data(), packed.size(), "t", 2), std::exit(0)),
                ::testing::ExitedWithCode(1), "^\\(ERROR\\) t: damaged data\n$");
}

// The reads placed in the stored reference came with version 8, which dropped the primer's
// methods: a bases file of an earlier version that holds them is damaged, and no later version
// holds a block of the primer's methods.
TEST(MaxCodec, MethodsOutsideTheirVersionsAreRefused) {
    const auto reads = sample_reads(3000, 100, 7);
    const Bytes bases = bases_file(reads, 100);
    Bytes packed = max_compress(bases.data(), bases.size(), 'r', 0, 2, 20000);
    const std::vector<int> methods = block_methods(packed);
    ASSERT_EQ(METHOD_READS_ON_REFERENCE, methods.at(1));
    EXPECT_EQ(bases, max_decompress(packed.data(), packed.size(), "t", 2));
    packed[FILE_VERSION_AT] = 7;
    EXPECT_EXIT((max_decompress(packed.data(), packed.size(), "t", 2), std::exit(0)),
                ::testing::ExitedWithCode(1), "^\\(ERROR\\) t: damaged data\n$");
    EXPECT_FALSE(max_method_in(METHOD_READS_ON_PRIMER, MAX_VERSION));
    EXPECT_TRUE(max_method_in(METHOD_READS_ON_PRIMER, 3));
    EXPECT_FALSE(max_method_in(METHOD_COUNT, MAX_VERSION));
}

// Blocks that the context-mixing model codes are written as pieces of at most a third of the
// writer's block size, whole reads each, which decode back and do not depend on the threads.
TEST(MaxCodec, ContextMixedQualitiesAreWrittenInThirdsOfABlock) {
    std::mt19937 random(5);
    Bytes values;
    for (int r = 0; r < 3000; ++r)
        for (int i = 0; i < 100; ++i)
            values.push_back(static_cast<uint8_t>(70 - i / 4 - static_cast<int>(random() % 6)));
    const Bytes file = qualities_of(values, 100);
    const int64_t block_size = 120000;
    const Bytes packed = max_compress(file.data(), file.size(), 'q', 100, 1, block_size);
    // The header block, then three pieces of each full block and two of the last (52,771 bytes),
    // each within a read of a third of the block, then the end block.
    ASSERT_EQ(292639u, file.size());
    EXPECT_EQ((std::vector<int>{1, 11, 11, 11, 11, 11, 11, 11, 11, 0}), block_methods(packed));
    for (size_t at = 8 + 28 + 8; packed[at] != 0;) {
        uint32_t raw_size = 0, payload_size = 0;
        std::memcpy(&raw_size, packed.data() + at + 8, 4);
        std::memcpy(&payload_size, packed.data() + at + 12, 4);
        EXPECT_LE(raw_size, block_size / 3 + 100);
        EXPECT_GE(raw_size, 52771 / 2 - 100);
        at += 28 + payload_size;
    }
    EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 3));
    EXPECT_TRUE(packed == max_compress(file.data(), file.size(), 'q', 100, 4, block_size));
}

// A quality block holds at most two values per byte of the writer's block size, so that reads
// of values alike (two bytes of their run-length code per 127 values) do not make its coders hold
// 64 values per byte: 1,000 reads of 100 alike, 2,000 bytes, make blocks of 200 reads.
TEST(MaxCodec, QualityBlocksHoldAtMostTwoValuesPerByteOfABlock) {
    const Bytes file = qualities_of(Bytes(1000 * 100, 40), 100);
    ASSERT_EQ(8u + 2000u, file.size());
    const Bytes packed = max_compress(file.data(), file.size(), 'q', 100, 2, 10000);
    std::vector<uint32_t> sizes;
    for (size_t at = 8 + 28 + 8; packed[at] != 0;) {
        uint32_t raw_size = 0, payload_size = 0;
        std::memcpy(&raw_size, packed.data() + at + 8, 4);
        std::memcpy(&payload_size, packed.data() + at + 12, 4);
        sizes.push_back(raw_size);
        at += 28 + payload_size;
    }
    EXPECT_EQ(std::vector<uint32_t>(5, 400), sizes);
    EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 2));
}

// A qualities file of the strongest mode made by hand: the kind's header block (offset 33), one
// block of `method` and `parameter` whose file bytes are `raw` and whose payload is `payload`,
// and the end block.
Bytes hand_made_qualities(uint8_t method, uint32_t parameter, const Bytes& raw,
                          const Bytes& payload) {
    auto crc = [](const uint8_t* data, size_t size) {
        return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
    };
    Bytes out{'D', 'V', 'M', 'X', 6, 'q', 0, 0};
    auto block = [&](uint8_t m, uint32_t p, const Bytes& bytes, const Bytes& code) {
        Bytes header{m, 0, 0, 0};
        add_le32(header, p);
        add_le32(header, static_cast<int64_t>(bytes.size()));
        add_le32(header, static_cast<int64_t>(code.size()));
        add_le32(header, bytes.empty() ? 0 : crc(bytes.data(), bytes.size()));
        add_le32(header, crc(code.data(), code.size()));
        add_le32(header, crc(header.data(), header.size()));
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), code.begin(), code.end());
    };
    Bytes file_header;
    add_le64(file_header, 33);
    block(1, 0, file_header, file_header);
    block(method, parameter, raw, payload);
    Bytes total;
    add_le64(total, static_cast<int64_t>(file_header.size() + raw.size()));
    block(0, 0, Bytes(), total);
    return out;
}

// A quality block's payload claims how many values it holds, and both quality decoders held
// them all at once: a block of a few MiB of long runs made them take hundreds of MiB, and a
// claim beyond what its bytes can hold was taken as well. Here, in a child limited to 128 MiB
// more than it holds: the context-mixing coder's payload of one value (which codes no decision)
// for 2 MiB of reads of 127 values alike, 133 million values, decodes; one read more than those
// bytes can hold is refused, and so is a quality model's stream that claims as many.
TEST(MaxDamage, QualityBlocksHoldNoMoreThanTheirBytes) {
    const uint32_t reads = 1u << 20;
    Bytes raw;
    for (uint32_t r = 0; r < reads; ++r) raw.insert(raw.end(), {40, 254});
    auto one_value = [](uint32_t count) {
        Bytes payload;
        add_le32(payload, count);
        payload.insert(payload.end(), {1, 40, 0, 21, 0, 0, 0, 0});
        return payload;
    };
    const Bytes fits = hand_made_qualities(11, 127, raw, one_value(reads));
    const Bytes beyond = hand_made_qualities(11, 127, raw, one_value(reads + 1));
    // The quality model's stream of two reads, its count of values (at its start, 7 bits a byte
    // from the top) raised to as many.
    std::vector<char> two(254, 40);
    std::vector<uint32_t> lengths(2, 127), flags(2, 0);
    fqz_slice slice{2, lengths.data(), flags.data()};
    size_t packed_size = 0;
    char* packed = fqz_compress(3 << 8, &slice, two.data(), two.size(), &packed_size, 0, nullptr);
    ASSERT_NE(nullptr, packed);
    ASSERT_EQ(254 - 128, packed[1]);  // 254 takes two bytes
    Bytes claim;
    const uint32_t values = 127 * (reads + 1);
    for (int shift = 28; shift > 0; shift -= 7)
        claim.push_back(static_cast<uint8_t>(0x80 | (values >> shift)));
    claim.push_back(static_cast<uint8_t>(values & 127));
    claim.insert(claim.end(), packed + 2, packed + packed_size);
    std::free(packed);
    const Bytes library_beyond = hand_made_qualities(5, 127, raw, claim);
    Bytes file;
    add_le64(file, 33);
    file.insert(file.end(), raw.begin(), raw.end());
    auto limit_memory = [] {
#if !defined(DORVIK_SANITIZED)
        long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::exit(2);
        std::fclose(statm);
        const rlim_t limit =
            static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{128} << 20);
        struct rlimit space = {limit, limit};
        if (setrlimit(RLIMIT_AS, &space) != 0) std::exit(2);
#endif
    };
    EXPECT_EXIT(
        {
            limit_memory();
            std::exit(max_decompress(fits.data(), fits.size(), "t", 1) == file ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    for (const Bytes* bad : {&beyond, &library_beyond})
        EXPECT_EXIT(
            {
                limit_memory();
                max_decompress(bad->data(), bad->size(), "t", 1);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "^\\(ERROR\\) t: damaged data\n$");
}

// A block holding more distinct values than the context-mixing coder takes, after a first block
// that chose it, chooses a parameter set for itself instead of falling to the generic coders.
TEST(MaxCodec, QualityBlockBeyondTheFilesChoiceChoosesForItself) {
    std::mt19937 random(4);
    Bytes profile;
    for (int r = 0; r < 3000; ++r)
        for (int i = 0; i < 100; ++i)
            profile.push_back(static_cast<uint8_t>(70 - i / 4 - static_cast<int>(random() % 6)));
    Bytes values = profile;
    for (int i = 0; i < 1000 * 100; ++i) values.push_back(static_cast<uint8_t>(33 + random() % 94));
    const Bytes file = qualities_of(values, 100);
    const int64_t first_block = static_cast<int64_t>(qualities_of(profile, 100).size()) - 8;
    const Bytes packed = max_compress(file.data(), file.size(), 'q', 100, 2, first_block);
    EXPECT_EQ((std::vector<int>{1, 11, 11, 11, 5, 0}), block_methods(packed));
    EXPECT_EQ(file, max_decompress(packed.data(), packed.size(), "t", 2));
}

// Codes `file` as a names file, linking into the blocks whose prints are given.
Bytes names_container(const Bytes& file, std::vector<MaxBlockPrint> first_end,
                      std::vector<MaxBlockPrint>* prints, int threads) {
    Bytes out;
    MaxWriter writer(
        'n', 0, threads, 777,
        [](void* context, const uint8_t* data, size_t size) {
            static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), data,
                                                 data + size);
        },
        &out);
    std::promise<std::vector<MaxBlockPrint>> known;
    known.set_value(std::move(first_end));
    writer.link_to(known.get_future().share());
    for (size_t at = 0; at < file.size(); at += 1000)
        writer.write(file.data() + at, std::min<size_t>(1000, file.size() - at));
    writer.finish();
    if (prints) *prints = writer.prints();
    return out;
}

struct MemoryFile {
    const Bytes* bytes;
    size_t at = 0;
};

int64_t read_memory_file(void* context, uint8_t* data, int64_t n) {
    auto* file = static_cast<MemoryFile*>(context);
    const size_t take = std::min(static_cast<size_t>(n), file->bytes->size() - file->at);
    std::memcpy(data, file->bytes->data() + file->at, take);
    file->at += take;
    return static_cast<int64_t>(take);
}

// Decodes `packed`, whose link blocks point into the container `first` (null: none given).
Bytes decode_linked(const Bytes& packed, const Bytes* first, int threads) {
    MemoryFile source{&packed};
    MaxReader reader("t", threads, read_memory_file, &source);
    MemoryFile first_source{first};
    MaxReader first_reader("first", threads, read_memory_file, &first_source);
    uint64_t next = 0;
    if (first)
        reader.set_linked([&](uint64_t index, Bytes* out) {
            while (next <= index) {
                if (!first_reader.read_block(out)) return false;
                ++next;
            }
            return true;
        });
    Bytes out;
    uint8_t piece[4096];
    for (int64_t got; (got = reader.read(piece, sizeof piece)) > 0;)
        out.insert(out.end(), piece, piece + got);
    return out;
}

// A second end's names file that repeats the first end's is stored as links to its blocks; a
// block that differs is coded as usual, and the rest still link.
TEST(MaxCodec, SecondEndNamesLinkToTheFirstEnds) {
    const Bytes names = names_file(900, 91);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::vector<MaxBlockPrint> prints;
        const Bytes first = names_container(names, {}, &prints, threads);
        EXPECT_EQ(names, decode_linked(first, nullptr, threads));

        const Bytes same = names_container(names, prints, nullptr, threads);
        const std::vector<int> methods = block_methods(same);
        ASSERT_GT(methods.size(), 4u);
        EXPECT_EQ(1, methods.front());  // the names header stays stored
        for (size_t k = 1; k + 1 < methods.size(); ++k) EXPECT_EQ(8, methods[k]) << k;
        EXPECT_EQ(names, decode_linked(same, &first, threads));

        Bytes changed = names;
        changed[2000] ^= 1;  // a name in the third block
        const Bytes mixed = names_container(changed, prints, nullptr, threads);
        const std::vector<int> mixed_methods = block_methods(mixed);
        ASSERT_EQ(methods.size(), mixed_methods.size());
        EXPECT_NE(8, mixed_methods[3]);
        EXPECT_EQ(8, mixed_methods[2]);
        EXPECT_EQ(8, mixed_methods[4]);
        EXPECT_EQ(changed, decode_linked(mixed, &first, threads));
    }
}

// Both ends of pairs of a genome larger than the sample: the first end's writer makes the
// reference, and the second end's file is placed in it (a block of method 15 instead of its own
// reference blocks), whatever the thread count.
struct PairOfBases {
    Bytes first, second;
};

PairOfBases pair_of_bases(uint32_t seed) {
    std::mt19937 random(seed);
    std::string genome(150000, 'A');
    for (char& c : genome) c = "ACGT"[random() % 4];
    std::vector<std::string> ones, twos;
    for (size_t r = 0; r < 6 * genome.size() / 200; ++r) {
        const size_t at = random() % (genome.size() - 400);
        std::string two = genome.substr(at + 250, 100);
        std::reverse(two.begin(), two.end());
        for (char& c : two) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
        ones.push_back(genome.substr(at, 100));
        twos.push_back(two);
    }
    return {bases_file(ones, 100), bases_file(twos, 100)};
}

void append_bytes(void* context, const uint8_t* data, size_t size) {
    static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), data, data + size);
}

Bytes second_end_of(const PairOfBases& pair, int threads, Bytes* first) {
    first->clear();
    Bytes second;
    std::promise<MaxWriter::MateReference> told;
    MaxWriter one('r', 0, threads, 8192, append_bytes, first);
    one.on_reference([&told](MaxWriter::MateReference reference) { told.set_value(reference); });
    MaxWriter two('r', 0, threads, 8192, append_bytes, &second);
    two.reference_from(told.get_future().share());
    one.write(pair.first.data(), pair.first.size());
    one.finish();
    two.write(pair.second.data(), pair.second.size());
    two.finish();
    return second;
}

// Decodes a second end's bases file, its reference read from `first` (null: none given).
Bytes decode_mate(const Bytes& second, const Bytes* first, int threads) {
    MemoryFile source{&second};
    MaxReader reader("t", threads, read_memory_file, &source);
    if (first)
        reader.set_linked_reference([first, threads] {
            MemoryFile first_source{first};
            MaxReader first_reader("first", threads, read_memory_file, &first_source);
            return first_reader.stored_reference();
        });
    Bytes out;
    uint8_t piece[4096];
    for (int64_t got; (got = reader.read(piece, sizeof piece)) > 0;)
        out.insert(out.end(), piece, piece + got);
    return out;
}

TEST(MaxCodec, SecondEndIsPlacedInTheFirstEndsReference) {
    const PairOfBases pair = pair_of_bases(41);
    Bytes first;
    const Bytes second = second_end_of(pair, 4, &first);
    EXPECT_EQ(15, block_methods(second)[1]);
    EXPECT_TRUE(raw_sizes(second, 13).empty());
    EXPECT_FALSE(raw_sizes(first, 13).empty());
    Bytes first_again;
    EXPECT_EQ(second, second_end_of(pair, 1, &first_again));
    EXPECT_EQ(first, first_again);
    EXPECT_EQ(pair.second, decode_mate(second, &first, 3));
    EXPECT_EQ(pair.first, max_decompress(first.data(), first.size(), "t", 3));
    // Alone, the second end stores the genome again.
    const Bytes alone = max_compress(pair.second.data(), pair.second.size(), 'r', 0, 4, 8192);
    EXPECT_LT(second.size() * 2, alone.size());
    // The pair that version 15 wrote of these reads keeps decoding.
    auto stored = [](const char* name) {
        std::ifstream in(std::string(DORVIK_SOURCE_DIR "/tests/max/") + name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const Bytes first15 = stored("max15_mate_1.dorvikr.max");
    const Bytes second15 = stored("max15_mate_2.dorvikr.max");
    ASSERT_GT(second15.size(), 8u);
    EXPECT_EQ(15, second15[4]);
    EXPECT_EQ(15, block_methods(second15)[1]);
    EXPECT_EQ(pair.first, max_decompress(first15.data(), first15.size(), "t", 2));
    EXPECT_EQ(pair.second, decode_mate(second15, &first15, 1));
    EXPECT_EQ(pair.second, decode_mate(second15, &first15, 3));
}

// Both ends read in one process: the first end's reader offers its reference and the second
// end's takes it (at one thread and at several), or the second end's is made first and the
// first end's reader takes that one; either way the reference is made once.
TEST(MaxCodec, BothEndsShareTheFirstEndsReference) {
    const PairOfBases pair = pair_of_bases(44);
    Bytes first;
    const Bytes second = second_end_of(pair, 2, &first);
    auto read_all = [](MaxReader& reader) {
        Bytes out;
        uint8_t piece[4096];
        for (int64_t got; (got = reader.read(piece, sizeof piece)) > 0;)
            out.insert(out.end(), piece, piece + got);
        return out;
    };
    for (const bool first_end_first : {true, false}) {
        for (const int threads : {1, 3}) {
            MaxReader::StoredReference shared;
            std::shared_ptr<const BasesPrimer> taken;
            int offered = 0;
            MemoryFile first_source{&first};
            MaxReader first_reader("first", threads, read_memory_file, &first_source);
            first_reader.set_shared_reference([&](MaxReader::StoredReference own) {
                ++offered;
                if (!shared.valid()) shared = own;
                return shared;
            });
            MemoryFile second_source{&second};
            MaxReader second_reader("second", threads, read_memory_file, &second_source);
            second_reader.set_linked_reference([&] {
                if (!shared.valid()) {
                    MemoryFile again{&first};
                    MaxReader own("again", threads, read_memory_file, &again);
                    shared = std::async(std::launch::deferred, [made = own.stored_reference()] {
                                 return made;
                             }).share();
                }
                return taken = shared.get();
            });
            if (first_end_first) {
                EXPECT_EQ(pair.first, read_all(first_reader));
            }
            EXPECT_EQ(pair.second, read_all(second_reader));
            if (!first_end_first) {
                EXPECT_EQ(pair.first, read_all(first_reader));
            }
            EXPECT_EQ(1, offered);
            ASSERT_TRUE(shared.valid());
            EXPECT_TRUE(taken != nullptr && taken == shared.get());
        }
    }
}

TEST(MaxDamage, SecondEndWithoutTheFirstEndsReferenceIsRefused) {
    const PairOfBases pair = pair_of_bases(43);
    Bytes first;
    const Bytes second = second_end_of(pair, 2, &first);
    EXPECT_EXIT((decode_mate(second, nullptr, 2), std::exit(0)), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) t needs the first end's bases file beside it, which cannot be "
                "read\n$");
    // Method 15 anywhere but right after a bases file's header block, or in a file of an earlier
    // version.
    Bytes late = second;
    late[4] = 14;
    EXPECT_EXIT((decode_mate(late, &first, 2), std::exit(0)), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) t: damaged data\n$");
}

TEST(MaxDamage, LinksWithoutTheirFileAreRefused) {
    const Bytes names = names_file(300, 92);
    std::vector<MaxBlockPrint> prints;
    const Bytes first = names_container(names, {}, &prints, 1);
    const Bytes second = names_container(names, prints, nullptr, 1);
    EXPECT_EXIT((decode_linked(second, nullptr, 2), std::exit(0)), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) t needs the first end's names file beside it, which cannot be "
                "read\n$");
    // A first end's file of other names: the linked bytes fail the block's checksum.
    const Bytes other = names_container(names_file(300, 93), {}, nullptr, 1);
    EXPECT_EXIT((decode_linked(second, &other, 2), std::exit(0)), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) t: damaged data\n$");
    // A link block in a file that is not a names file.
    Bytes as_bases = second;
    as_bases[5] = 'r';
    EXPECT_EXIT((decode_linked(as_bases, &first, 2), std::exit(0)), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) t: damaged data\n$");
}

// Through the Stream API with a tiny buffer, so that the backend sees odd chunk sizes.
TEST(MaxBackend, StreamRoundTripInOddChunks) {
    ScratchDir dir;
    const int64_t saved_buffer = settings.buffer_size;
    const int32_t saved_threads = settings.threads;
    settings.buffer_size = 1237;
    settings.threads = 2;
    const Bytes data = qualities_file(600, 100, 41);
    const std::string path = dir.file("out.00_1.dorvikq");

    max_register_backend();
    Stream stream;
    stream_init(&stream, MODE_MAX);
    stream.record_length = 100;
    stream.file_kind = 'q';
    stream_open(&stream, path.c_str(), 1);
    ASSERT_TRUE(stream_is_open(&stream));
    EXPECT_EQ(path + ".max", stream.path);
    std::mt19937 random(42);
    for (size_t at = 0; at < data.size();) {
        size_t piece = std::min<size_t>(data.size() - at, 1 + random() % 3000);
        ASSERT_EQ(static_cast<int64_t>(piece), stream_write(&stream, data.data() + at, piece));
        at += piece;
    }
    stream_close(&stream);

    std::string stored = read_file(path + ".max");
    ASSERT_GE(stored.size(), 6u);
    EXPECT_EQ(std::string("DVMX") + static_cast<char>(MAX_VERSION) + "q", stored.substr(0, 6));
    // The stream module recognises the container by its magic alone.
    const StreamMode* detected = stream_mode_detect(reinterpret_cast<const uint8_t*>(stored.data()),
                                                    static_cast<int64_t>(stored.size()));
    ASSERT_NE(nullptr, detected);
    EXPECT_EQ(MODE_MAX, detected->value);

    stream_open(&stream, (path + ".max").c_str(), 0);
    ASSERT_TRUE(stream_is_open(&stream));
    Bytes back;
    uint8_t piece[701];
    for (int64_t got; (got = stream_read(&stream, piece, 1 + random() % 700)) > 0;)
        back.insert(back.end(), piece, piece + got);
    EXPECT_EQ(data, back);
    stream_free(&stream);
    settings.buffer_size = saved_buffer;
    settings.threads = saved_threads;
}

TEST(MaxDamage, RefusedCleanly) {
    const auto reads = sample_reads(600, 100, 51);
    Bytes bases = bases_file(reads, 100);
    const Bytes good = max_compress(bases.data(), bases.size(), 'r', 0, 1, 5000);
    const std::string damaged = "\\(ERROR\\) f\\.dorvikr\\.max: damaged data\n";
    auto decode = [](const Bytes& bytes) {
        max_decompress(bytes.data(), bytes.size(), "f.dorvikr.max", 2);
        std::exit(0);
    };
    // Bit flips in the file header, block headers, payloads and the end block.
    for (size_t at :
         {size_t{0}, size_t{3}, size_t{6}, size_t{8}, size_t{12}, size_t{20}, size_t{35},
          size_t{40}, size_t{60}, good.size() / 2, good.size() - 30, good.size() - 1}) {
        SCOPED_TRACE("flip at " + std::to_string(at));
        Bytes bad = good;
        bad[at] ^= 0x10;
        EXPECT_EXIT(decode(bad), ::testing::ExitedWithCode(1), damaged);
    }
    // Truncation anywhere, including at a block boundary, and trailing bytes.
    for (size_t keep : {size_t{0}, size_t{4}, size_t{8}, size_t{36}, size_t{100}, good.size() / 2,
                        good.size() - 36, good.size() - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(keep));
        Bytes bad(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EXIT(decode(bad), ::testing::ExitedWithCode(1), damaged);
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EXIT(decode(longer), ::testing::ExitedWithCode(1), damaged);

    Bytes newer = good;
    newer[4] = MAX_VERSION + 1;
    EXPECT_EXIT(decode(newer), ::testing::ExitedWithCode(1),
                "^\\(ERROR\\) f\\.dorvikr\\.max was written by a newer dorvik \\(format "
                "version " +
                    std::to_string(MAX_VERSION + 1) + "\\)\n$");
}

}  // namespace
