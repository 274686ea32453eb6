// Output writer: a merged temporary set written by hand, cut into parts, read back.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive.h"
#include "base/run_guard.h"
#include "bucket/bucket.h"
#include "encode/encode.h"
#include "restore/restore.h"
#include "stream/backend.h"
#include "stream/stream.h"
#include "support.h"

namespace {

// One read as the set stores it: name block bytes, packed bases and coded qualities per end.
struct SetRead {
    Bytes name;
    Bytes bases[2];
    Bytes quals[2];
};
using SetBucket = std::vector<SetRead>;

struct SetShape {
    int32_t read_length[2];
    bool two_ends;
    bool keep_names;
};

// Read i of a test set: bases of (L + 3) / 4 bytes numbered by i, qualities that alternate
// between a run ('I' 132 for five values) and plain bytes, a name of 200 characters every
// third read.
SetRead make_read(int i, const SetShape& shape) {
    SetRead r;
    std::string name = i % 3 == 0 ? std::string(200, 'a' + i % 26) : "read" + std::to_string(i);
    if (shape.keep_names) {
        r.name.push_back(static_cast<uint8_t>(name.size()));
        add_text(r.name, name);
    }
    for (int end = 0; end < (shape.two_ends ? 2 : 1); ++end) {
        int32_t length = shape.read_length[end];
        for (int b = 0; b < (length + 3) / 4; ++b)
            r.bases[end].push_back(static_cast<uint8_t>(i * 7 + b + end));
        if (i % 2 == 0) {
            r.quals[end] = {'I', 132};
            for (int k = 5; k < length; ++k)
                r.quals[end].push_back(static_cast<uint8_t>('#' + end));
        } else {
            for (int k = 0; k < length; ++k) r.quals[end].push_back(static_cast<uint8_t>('0' + k));
        }
    }
    return r;
}

std::vector<SetBucket> make_buckets(const std::vector<int>& sizes, const SetShape& shape) {
    std::vector<SetBucket> buckets;
    int i = 0;
    for (int size : sizes) {
        SetBucket bucket;
        for (int k = 0; k < size; ++k) bucket.push_back(make_read(i++, shape));
        buckets.push_back(bucket);
    }
    return buckets;
}

// Writes set `n` in the temporary set layout: files 0, 1, 2 (4, 5) and the index, file 3.
void write_set(const ScratchDir& dir, int n, const std::vector<SetBucket>& buckets,
               const SetShape& shape) {
    Bytes files[6];
    int32_t id = 1;
    for (const SetBucket& bucket : buckets) {
        int64_t counts[6] = {};
        for (const SetRead& r : bucket) {
            const Bytes* pieces[6] = {&r.name, &r.bases[0], &r.quals[0],
                                      nullptr, &r.bases[1], &r.quals[1]};
            for (int k : {0, 1, 2, 4, 5}) {
                files[k].insert(files[k].end(), pieces[k]->begin(), pieces[k]->end());
                counts[k] += static_cast<int64_t>(pieces[k]->size());
            }
        }
        add_le32(files[3], id++);
        for (int k : {0, 1, 2}) add_le64(files[3], counts[k]);
        if (shape.two_ends)
            for (int k : {4, 5}) add_le64(files[3], counts[k]);
    }
    for (int k = 0; k < (shape.two_ends ? 6 : 4); ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "t_%03d_%d.tmp", n, k);
        write_file(dir / name, files[k]);
    }
}

struct WriterRun {
    ChildResult child;
    long long total;  // write_output_parts' result, printed by the child
};

WriterRun run_writer(
    const ScratchDir& dir, int set_number, int64_t total, int64_t max_reads, const SetShape& shape,
    const std::function<void()>& configure = [] {}) {
    WriterRun run;
    run.child = run_in_child([&] {
        reset_settings();
        std::snprintf(settings.temp_dir, TEXT_SIZE, "%s", dir.path().c_str());
        settings.paired = shape.two_ends;
        settings.keep_names = shape.keep_names;
        if (!shape.keep_names) std::strcpy(settings.library_name, "lib");
        configure();
        for (Stream& s : temp_streams) stream_init(&s, MODE_PLAIN);
        PassResult pass;
        pass.reads = total;
        pass.set_count = set_number + 1;
        pass.read_length[0] = shape.read_length[0];
        pass.read_length[1] = shape.read_length[1];
        std::string prefix = dir / "out";
        int64_t bytes = write_output_parts(pass, prefix.c_str(), max_reads, 64);
        output_commit_all();
        std::printf("%lld", static_cast<long long>(bytes));
    });
    run.total = run.child.status == 0 ? std::stoll(run.child.out) : -1;
    return run;
}

std::string part_file(const ScratchDir& dir, int part, int end, char kind) {
    char name[64];
    std::snprintf(name, sizeof name, "out.%02d_%d.dorvik%c", part, end, kind);
    return dir / name;
}

// Reads one written part back into reads, checking the headers on the way.
struct Part {
    int64_t count = -1;
    int64_t first_read = -1;
    std::vector<SetRead> reads;
};

Part read_part(const ScratchDir& dir, int part, int end, const SetShape& shape) {
    Part p;
    const int e = end - 1;
    Bytes bases = read_bytes(part_file(dir, part, end, 'r'));
    Bytes quals = read_bytes(part_file(dir, part, end, 'q'));
    Bytes names = read_bytes(part_file(dir, part, end, 'n'));
    EXPECT_GE(bases.size(), 12u);
    EXPECT_GE(quals.size(), 8u);
    EXPECT_GE(names.size(), 1u);
    if (bases.size() < 12 || quals.size() < 8 || names.empty()) return p;
    const int32_t length = shape.read_length[e];
    EXPECT_EQ(Bytes(bases.begin(), bases.begin() + 4),
              (Bytes{uint8_t(length), uint8_t(length >> 8), 0, 0}));
    std::memcpy(&p.count, bases.data() + 4, 8);
    EXPECT_EQ(Bytes(quals.begin(), quals.begin() + 8), (Bytes{64, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(names[0], shape.keep_names ? 1 : 0);
    if (!shape.keep_names) {
        EXPECT_EQ(names.size(), 12u);
        std::memcpy(&p.first_read, names.data() + 1, 8);
        EXPECT_EQ(std::string(names.begin() + 9, names.end()), "lib");
    }
    size_t b = 12, q = 8, n = 1;
    const size_t per_read = (length + 3) / 4;
    for (int64_t i = 0; i < p.count && b + per_read <= bases.size(); ++i) {
        SetRead r;
        r.bases[e].assign(bases.begin() + b, bases.begin() + b + per_read);
        b += per_read;
        for (int values = 0; values < length && q < quals.size(); ++q) {
            values += quals[q] < 128 ? 1 : quals[q] - 128;
            r.quals[e].push_back(quals[q]);
        }
        if (shape.keep_names && n < names.size()) {
            size_t size = 1 + names[n];
            r.name.assign(names.begin() + n, names.begin() + std::min(n + size, names.size()));
            n += size;
        }
        p.reads.push_back(r);
    }
    EXPECT_EQ(b, bases.size()) << "bases after the last read";
    EXPECT_EQ(q, quals.size()) << "qualities after the last read";
    if (shape.keep_names) {
        EXPECT_EQ(n, names.size()) << "names after the last read";
    }
    return p;
}

}  // namespace

TEST(Writer, HeaderBytesOfEachFileKind) {
    ScratchDir dir;
    SetShape shape{{5, 0}, false, true};
    SetRead a{{2, 'r', '1'}, {{0x1B, 0x00}, {}}, {{'I', 132}, {}}};
    SetRead b{{0}, {{0xFF, 0x80}, {}}, {{'A', 'B', 'C', 'D', 'E'}, {}}};
    write_set(dir, 0, {{a}, {b}}, shape);
    WriterRun run = run_writer(dir, 0, 2, 2, shape);
    ASSERT_EQ(run.child.status, 0) << run.child.err;
    EXPECT_EQ(run.child.err,
              "Generating 1 dorvik file(s) from temp #0 compression: no compression\n");
    EXPECT_EQ(read_bytes(part_file(dir, 0, 1, 'r')),
              (Bytes{5, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x1B, 0x00, 0xFF, 0x80}));
    EXPECT_EQ(read_bytes(part_file(dir, 0, 1, 'q')),
              (Bytes{64, 0, 0, 0, 0, 0, 0, 0, 'I', 132, 'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(read_bytes(part_file(dir, 0, 1, 'n')), (Bytes{1, 2, 'r', '1', 0}));
    EXPECT_EQ(run.total, 16 + 15 + 5);
    for (int k = 0; k < 4; ++k)
        EXPECT_FALSE(file_exists(dir / ("t_000_" + std::to_string(k) + ".tmp"))) << k;

    // Names replaced by a library name: flag 0, the first read number, the name.
    SetShape unnamed{{5, 0}, false, false};
    a.name.clear();
    b.name.clear();
    write_set(dir, 3, {{a, b}}, unnamed);
    run = run_writer(dir, 3, 2, 2, unnamed);
    ASSERT_EQ(run.child.status, 0) << run.child.err;
    EXPECT_EQ(read_bytes(part_file(dir, 0, 1, 'n')),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 'l', 'i', 'b'}));
}

TEST(Writer, PartsCutBucketsAtTheSameReadInEveryFile) {
    struct Case {
        std::vector<int> buckets;
        int64_t max_reads;
        std::vector<int64_t> parts;
        bool two_ends;
        bool keep_names;
    } cases[] = {
        {{10}, 4, {4, 4, 2}, false, false},  {{2, 3, 5}, 4, {4, 4, 2}, false, true},
        {{4, 4}, 4, {4, 4}, false, true},    {{8}, 4, {4, 4}, true, true},
        {{3, 5}, 5, {5, 3}, true, true},     {{1, 1, 1, 2}, 5, {5}, false, true},
        {{7, 1}, 3, {3, 3, 2}, true, false}, {{3, 2}, 5, {5}, true, true},
        {{2, 2}, 9, {4}, true, false},
    };
    // One worker cuts the files of a part one after another; more cut an end that is one part
    // file by file on threads of their own.
    for (int threads : {1, 4})
        for (const Case& c : cases) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ScratchDir dir;
            SetShape shape{{9, 6}, c.two_ends, c.keep_names};
            std::vector<SetBucket> buckets = make_buckets(c.buckets, shape);
            std::vector<SetRead> order;
            for (const SetBucket& bucket : buckets)
                order.insert(order.end(), bucket.begin(), bucket.end());
            write_set(dir, 2, buckets, shape);
            WriterRun run = run_writer(dir, 2, static_cast<int64_t>(order.size()), c.max_reads,
                                       shape, [&] { settings.threads = threads; });
            ASSERT_EQ(run.child.status, 0) << run.child.err;

            std::string expected_line =
                "Generating " + std::to_string(c.parts.size()) + " dorvik file(s) from temp #2 ";
            if (c.max_reads < static_cast<int64_t>(order.size()))
                expected_line += "with max. " + std::to_string(c.max_reads) + " reads, ";
            if (c.two_ends) expected_line += "using paired files, ";
            EXPECT_EQ(run.child.err, expected_line + "compression: no compression\n");

            long long total_size = 0;
            for (int end = 1; end <= (c.two_ends ? 2 : 1); ++end) {
                size_t next = 0;
                for (size_t p = 0; p < c.parts.size(); ++p) {
                    Part part = read_part(dir, static_cast<int>(p), end, shape);
                    EXPECT_EQ(part.count, c.parts[p]) << "part " << p << " end " << end;
                    if (!c.keep_names) {
                        EXPECT_EQ(part.first_read, static_cast<int64_t>(p) * c.max_reads);
                    }
                    for (const SetRead& r : part.reads) {
                        ASSERT_LT(next, order.size());
                        EXPECT_EQ(r.bases[end - 1], order[next].bases[end - 1]) << "read " << next;
                        EXPECT_EQ(r.quals[end - 1], order[next].quals[end - 1]) << "read " << next;
                        EXPECT_EQ(r.name, order[next].name) << "read " << next;
                        ++next;
                    }
                    for (char kind : {'r', 'q', 'n'})
                        total_size += read_file(part_file(dir, p, end, kind)).size();
                }
                EXPECT_EQ(next, order.size()) << "end " << end;
                EXPECT_FALSE(file_exists(part_file(dir, c.parts.size(), end, 'r')));
            }
            if (!c.two_ends) {
                EXPECT_FALSE(file_exists(part_file(dir, 0, 2, 'r')));
            }
            EXPECT_EQ(run.total, total_size);
        }
}

TEST(Writer, CompressedPartsAreNamedAndMeasuredOnDisk) {
    struct Case {
        int32_t mode;
        const char* ending;
        const char* word;
    } cases[] = {
        {MODE_GZIP, ".gz", "gzip"}, {MODE_BZIP2, ".bz2", "bzip"}, {MODE_PIGZ, ".gz", "pigz"}};
    for (const Case& c : cases) {
        ScratchDir dir;
        SetShape shape{{9, 0}, false, true};
        write_set(dir, 0, make_buckets({30}, shape), shape);
        WriterRun run =
            run_writer(dir, 0, 30, 30, shape, [&] { settings.compression_mode = c.mode; });
        ASSERT_EQ(run.child.status, 0) << run.child.err;
        EXPECT_NE(run.child.err.find(std::string("compression: ") + c.word + "\n"),
                  std::string::npos);
        long long size = 0;
        for (char kind : {'r', 'q', 'n'}) {
            std::string name = part_file(dir, 0, 1, kind) + c.ending;
            ASSERT_TRUE(file_exists(name)) << name;
            size += read_file(name).size();
        }
        EXPECT_EQ(run.total, size) << c.word;
    }
}

TEST(Writer, RunWithoutReadsWritesOneEmptyPartPerEnd) {
    ScratchDir dir;
    SetShape shape{{0, 0}, true, true};
    WriterRun run = run_writer(dir, -1, 0, 0, shape);
    ASSERT_EQ(run.child.status, 0) << run.child.err;
    EXPECT_EQ(run.child.err,
              "Generating 1 dorvik file(s) from temp #-1 using paired files, compression: no "
              "compression\n");
    for (int end = 1; end <= 2; ++end) {
        EXPECT_EQ(read_bytes(part_file(dir, 0, end, 'r')),
                  (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(read_bytes(part_file(dir, 0, end, 'q')), (Bytes{64, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(read_bytes(part_file(dir, 0, end, 'n')), (Bytes{1}));
    }
    EXPECT_EQ(run.total, 2 * (12 + 8 + 1));
}

TEST(Writer, DamagedSetEndsTheRunAndLeavesNoParts) {
    struct Case {
        const char* what;
        int64_t total;
        std::function<void(const ScratchDir&)> damage;
    } cases[] = {
        {"bases shorter than the index says", 4,
         [](const ScratchDir& dir) { truncate((dir / "t_000_1.tmp").c_str(), 5); }},
        {"index cut inside an entry", 4,
         [](const ScratchDir& dir) { truncate((dir / "t_000_3.tmp").c_str(), 30); }},
        {"more reads than the run counted", 3, [](const ScratchDir&) {}},
        {"fewer reads than the run counted", 5, [](const ScratchDir&) {}},
        {"qualities shorter than the index says", 4,
         [](const ScratchDir& dir) { truncate((dir / "t_000_2.tmp").c_str(), 20); }},
        {"names longer than the index says", 4,
         [](const ScratchDir& dir) {
             Bytes names = read_bytes(dir / "t_000_0.tmp");
             names.push_back(7);
             write_file(dir / "t_000_0.tmp", names);
         }},
    };
    for (int threads : {1, 4}) {
        for (const Case& c : cases) {
            ScratchDir dir;
            SetShape shape{{9, 0}, false, true};
            write_set(dir, 0, make_buckets({2, 2}, shape), shape);
            c.damage(dir);
            WriterRun run =
                run_writer(dir, 0, c.total, c.total, shape, [&] { settings.threads = threads; });
            const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
            EXPECT_EQ(run.child.status, 1) << what << ": " << run.child.err;
            EXPECT_NE(run.child.err.find("(ERROR) Temporary "), std::string::npos)
                << what << ": " << run.child.err;
            EXPECT_FALSE(file_exists(part_file(dir, 0, 1, 'r'))) << what;
        }
    }
}

// A disk that fills up under every writing backend: the run ends with the message naming the
// file, and no part is left behind under its own name or a working one.
TEST(Writer, AFullDiskEndsTheRunAndLeavesNoParts) {
    static int64_t room;
    static const DescriptorCalls real = descriptor_calls;
    struct Case {
        int32_t mode;
        const char* ending;
    } cases[] = {{MODE_PLAIN, ""}, {MODE_GZIP, ".gz"}, {MODE_BZIP2, ".bz2"}, {MODE_ZSTD, ".zst"}};
    for (const Case& c : cases) {
        ScratchDir dir;
        SetShape shape{{9, 0}, false, true};
        write_set(dir, 0, make_buckets({300}, shape), shape);
        WriterRun run = run_writer(dir, 0, 300, 300, shape, [&] {
            settings.compression_mode = c.mode;
            room = 100;
            // Writes take at most 7 bytes and fail with ENOSPC once the room is used up.
            descriptor_calls.write = [](int descriptor, const void* buffer, size_t n) -> ssize_t {
                if (room <= 0) {
                    errno = ENOSPC;
                    return -1;
                }
                const ssize_t written = real.write(descriptor, buffer, std::min<size_t>(n, 7));
                if (written > 0) room -= written;
                return written;
            };
        });
        EXPECT_EQ(run.child.status, 1) << c.ending << ": " << run.child.err;
        EXPECT_NE(run.child.err.find("(ERROR) Cannot write " + dir / "out.00_1.dorvik"),
                  std::string::npos)
            << run.child.err;
        EXPECT_NE(run.child.err.find(std::string(c.ending) + ": No space left on device\n"),
                  std::string::npos)
            << run.child.err;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind("out", 0), 0u) << entry.path();
    }
}
