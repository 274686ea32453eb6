// The zstd stream backend: round trips through the buffered stream, the file it writes, and
// damaged, truncated or foreign data refused with a message naming the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/settings.h"
#include "stream/stream.h"
#include "support.h"

namespace {

// Bytes that look like a bases file: a few hundred distinct 25-byte reads, repeated in a
// shuffled order, so that both short and long-distance matches exist.
std::string sample_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string reads[300];
    for (std::string& read : reads)
        for (int i = 0; i < 25; ++i) read += static_cast<char>(random());
    std::string bytes;
    while (bytes.size() < size) bytes += reads[random() % 300];
    bytes.resize(size);
    return bytes;
}

// Writes `bytes` through a zstd stream opened on `path` as a file of `kind`, in pieces of up to
// `piece` bytes.
void write_zstd(const std::string& path, const std::string& bytes, size_t piece, char kind = 'r') {
    Stream stream;
    stream_init(&stream, MODE_ZSTD);
    stream.file_kind = kind;
    stream_open(&stream, path.c_str(), 1);
    ASSERT_TRUE(stream_is_open(&stream));
    for (size_t at = 0; at < bytes.size(); at += piece) {
        int64_t n = static_cast<int64_t>(std::min(piece, bytes.size() - at));
        ASSERT_EQ(stream_write(&stream, bytes.data() + at, n), n);
    }
    stream_close(&stream);
    stream_free(&stream);
}

// Reads the whole of a zstd file in requests of `piece` bytes; checks that the end stays the end.
std::string read_zstd(const std::string& path, size_t piece) {
    Stream stream;
    stream_init(&stream, MODE_ZSTD);
    stream_open(&stream, path.c_str(), 0);
    if (!stream_is_open(&stream)) return "not opened";
    std::string bytes;
    std::string chunk(piece, '\0');
    for (;;) {
        int64_t got = stream_read(&stream, &chunk[0], static_cast<int64_t>(piece));
        bytes.append(chunk, 0, static_cast<size_t>(got));
        if (got < static_cast<int64_t>(piece)) break;
    }
    if (stream_read(&stream, &chunk[0], 1) != 0) bytes += "<data after the end>";
    stream_free(&stream);
    return bytes;
}

TEST(ZstdBackend, RoundTripsThroughTheStreamWithAnyBufferAndWorkerCount) {
    const struct {
        int64_t buffer_size;
        int64_t threads;
        size_t bytes;
        size_t write_piece;
        size_t read_piece;
    } cases[] = {
        {1 << 19, 1, 3 << 19, 4099, 1 << 20},  // several whole buffers, one thread
        {1 << 19, 4, 2 << 20, 1 << 19, 333},   // library worker threads
        {4096, 2, 100000, 17, 4096},           // buffers smaller than the library's own
        {1 << 16, 1, 0, 1, 10},                // no data: still a valid, empty file
        {1 << 16, 3, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.threads << " threads");
        settings.buffer_size = c.buffer_size;
        settings.threads = c.threads;
        ScratchDir scratch;
        const std::string bytes = sample_bytes(c.bytes, static_cast<unsigned>(c.bytes));
        write_zstd(scratch.file("x.00_1.dorvikr"), bytes, c.write_piece);
        const std::string written = scratch.file("x.00_1.dorvikr.zst");
        EXPECT_EQ(read_zstd(written, c.read_piece), bytes);
        const std::string raw = read_file(written);
        ASSERT_GE(raw.size(), 4u);
        EXPECT_EQ(raw.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));
        if (c.bytes > 100000) {
            EXPECT_LT(raw.size() * 10, bytes.size());  // the repeats are found
        }
    }
    settings = Settings{};
}

TEST(ZstdBackend, AFileOfOneBufferIsTheSameAtEveryWorkerCount) {
    // The library's workers cut their frames otherwise than one thread does (the qualities'
    // settings already at 3 MB); a file that fits in the stream buffer never reaches them.
    settings.buffer_size = 8 << 20;
    const std::string bytes = sample_bytes(3 << 20, 5);
    for (char kind : {'r', 'q', 'n'}) {
        std::string first;
        for (int threads : {1, 3, 8}) {
            settings.threads = threads;
            ScratchDir scratch;
            write_zstd(scratch.file("x.00_1.dorvik"), bytes, 1 << 20, kind);
            const std::string written = read_file(scratch.file("x.00_1.dorvik.zst"));
            EXPECT_EQ(read_zstd(scratch.file("x.00_1.dorvik.zst"), 1 << 20), bytes);
            if (threads == 1)
                first = written;
            else
                EXPECT_TRUE(written == first) << kind << " at " << threads << " threads";
        }
    }
    settings = Settings{};
}

#if !defined(DORVIK_SANITIZED)
TEST(ZstdBackend, ASmallFileReservesNoWorkerBuffers) {
    // With three workers and the bases' window the library reserves over 1.5 GiB at its first
    // call; a few bytes must be written within 1 GiB more than the process holds.
    settings.buffer_size = 1 << 20;
    settings.threads = 3;
    ScratchDir scratch;
    pid_t child = fork();
    if (child == 0) {
        long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
        struct rlimit space = {limit, limit};
        if (setrlimit(RLIMIT_AS, &space) != 0) _exit(2);
        write_zstd(scratch.file("x.00_1.dorvikr"), "@r\nACGT\n+\nIIII\n", 16, 'r');
        _exit(::testing::Test::HasFailure() ? 3 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_zstd(scratch.file("x.00_1.dorvikr.zst"), 100), "@r\nACGT\n+\nIIII\n");
    settings = Settings{};
}
#endif

TEST(ZstdBackend, WritesTheNameWithZstAndPermissionsOfTheUmask) {
    settings.buffer_size = 1 << 16;
    ScratchDir scratch;
    mode_t old_mask = umask(0);
    for (const char* name : {"p.00_1.dorvikq", "p.00_2.dorvikn", "other"}) {
        Stream stream;
        stream_init(&stream, MODE_ZSTD);
        stream_open(&stream, scratch.file(name).c_str(), 1);
        ASSERT_TRUE(stream_is_open(&stream)) << name;
        EXPECT_EQ(std::string(stream.path), scratch.file(name) + ".zst");
        stream_write(&stream, "abc", 3);
        stream_close(&stream);
        stream_free(&stream);
        struct stat info;
        ASSERT_EQ(stat((scratch.file(name) + ".zst").c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, 0666u) << name;
        EXPECT_EQ(read_zstd(scratch.file(name) + ".zst", 100), "abc") << name;
    }
    umask(old_mask);
    // A missing file or an uncreatable one: the open fails silently, the caller reports.
    Stream stream;
    stream_init(&stream, MODE_ZSTD);
    stream_open(&stream, scratch.file("missing.zst").c_str(), 0);
    EXPECT_FALSE(stream_is_open(&stream));
    stream_open(&stream, scratch.file("no/such/dir").c_str(), 1);
    EXPECT_FALSE(stream_is_open(&stream));
    stream_free(&stream);
    settings = Settings{};
}

TEST(ZstdBackend, DamagedTruncatedAndForeignDataAreRefused) {
    settings.buffer_size = 1 << 16;
    ScratchDir scratch;
    const std::string path = scratch.file("d.00_1.dorvikr");
    const std::string bytes = sample_bytes(300000, 5);
    write_zstd(path, bytes, 1 << 16);
    const std::string good = read_file(path + ".zst");
    ASSERT_EQ(read_zstd(path + ".zst", 1000), bytes);

    auto flipped = [&](size_t at) {
        std::string damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        return damaged;
    };
    const struct {
        const char* what;
        std::string file;
    } damages[] = {
        {"empty", ""},
        {"magic only", good.substr(0, 4)},
        {"cut inside the frame header", good.substr(0, 6)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"last byte missing", good.substr(0, good.size() - 1)},
        {"checksum cut off", good.substr(0, good.size() - 4)},
        {"bit flip in the data", flipped(good.size() / 2)},
        {"bit flip in the checksum", flipped(good.size() - 2)},
        {"bit flip near the start", flipped(20)},
        {"garbage after the frame", good + "junk"},
        {"not zstd", "@read\nACGT\n+\nIIII\n"},
    };
    const std::string message =
        "\\(ERROR\\) Cannot read " + path + ".zst: damaged or truncated data\n";
    for (const auto& d : damages) {
        write_file(path + ".zst", d.file);
        EXPECT_EXIT(read_zstd(path + ".zst", 1 << 12), testing::ExitedWithCode(1), message)
            << d.what;
    }
    settings = Settings{};
}

TEST(ZstdBackend, TwoFilesOneAfterTheOtherReadAsOne) {
    // A sequence of frames is valid zstd: a file joined from two reads back as both.
    settings.buffer_size = 1 << 16;
    ScratchDir scratch;
    write_zstd(scratch.file("a"), "first part, ", 5);
    write_zstd(scratch.file("b"), "second part", 5);
    write_file(scratch.file("ab.zst"),
               read_file(scratch.file("a.zst")) + read_file(scratch.file("b.zst")));
    EXPECT_EQ(read_zstd(scratch.file("ab.zst"), 7), "first part, second part");
    settings = Settings{};
}

TEST(ZstdBackend, SeekingIsRefused) {
    settings.buffer_size = 1 << 16;
    ScratchDir scratch;
    write_zstd(scratch.file("s"), "abcdef", 6);
    EXPECT_EXIT(
        {
            Stream stream;
            stream_init(&stream, MODE_ZSTD);
            stream_open(&stream, scratch.file("s.zst").c_str(), 0);
            stream_seek(&stream, 0);
        },
        testing::ExitedWithCode(1), "\\(ERROR\\) Cannot seek in .*s.zst");
    settings = Settings{};
}

}  // namespace
