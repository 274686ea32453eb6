// The four backends on the real zlib, libbzip2 and pigz: round trips across buffer boundaries,
// output names and permissions, buffers of 2 GiB and more, and every fatal path with its exact
// message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/run_guard.h"
#include "stream/stream_internal.h"
#include "stream_support.h"

// The allocation-failure test asks for an impossible buffer; under AddressSanitizer malloc must
// then return null as it does in a normal build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Backend {
    int32_t write_mode;
    int32_t read_mode;  // pigz output is read back through zlib
    const char* suffix;
    const char* magic;  // the first bytes of a written file
};
const Backend kBackends[] = {
    {MODE_PLAIN, MODE_PLAIN, "", "@read_0 "},
    {MODE_GZIP, MODE_GZIP, ".gz", "\x1f\x8b"},
    {MODE_BZIP2, MODE_BZIP2, ".bz2", "BZh9"},
    {MODE_PIGZ, MODE_GZIP, ".gz", "\x1f\x8b"},
};

std::string write_through(int32_t mode, const std::string& path, const std::string& text) {
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 1);
    EXPECT_TRUE(stream_is_open(&stream));
    EXPECT_TRUE(write_in_chunks(&stream, text));
    stream_close(&stream);
    std::string written = stream.path;
    stream_free(&stream);
    return written;
}

std::string read_through(int32_t mode, const std::string& path) {
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 0);
    EXPECT_TRUE(stream_is_open(&stream));
    std::string text = read_rest(&stream);
    EXPECT_EQ(stream_read(&stream, nullptr, 0), 0);
    stream_free(&stream);
    return text;
}

TEST(StreamBackends, RoundTripAcrossBufferBoundaries) {
    ScratchDir dir;
    SettingsGuard guard;
    const std::string text = fastq_text(3 << 20);
    struct Size {
        int64_t buffer_size;
        size_t bytes;  // a buffer of 1 byte makes one system call per byte: keep that smaller
    };
    for (const Backend& backend : kBackends) {
        for (Size size : {Size{1, 150000}, Size{7, text.size()}, Size{4096, text.size()},
                          Size{(1 << 20) + 3, text.size()}}) {
            SCOPED_TRACE("mode " + std::to_string(backend.write_mode) + " buffer " +
                         std::to_string(size.buffer_size));
            settings.buffer_size = size.buffer_size;
            std::string data = text.substr(0, size.bytes);
            std::string path = dir.file("out.00_1.dorvikr");
            std::string written = write_through(backend.write_mode, path, data);
            EXPECT_EQ(written, path + backend.suffix);
            // The file is complete once stream_close returns, pigz included.
            ASSERT_EQ(read_through(backend.read_mode, written), data);
            EXPECT_EQ(read_file(written).substr(0, std::strlen(backend.magic)), backend.magic);
            std::remove(written.c_str());
        }
    }
}

TEST(StreamBackends, GzipReadsPlainFilesUnchanged) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 4093;
    const std::string text = fastq_text(200000);
    std::string path = dir.file("reads.fastq");
    write_file(path, text);
    EXPECT_EQ(read_through(MODE_GZIP, path), text);
}

TEST(StreamBackends, CompressedWritesAreDeterministic) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 65536;
    const std::string text = fastq_text(500000);
    for (int32_t mode : {MODE_GZIP, MODE_BZIP2}) {
        std::string first = read_file(write_through(mode, dir.file("a"), text));
        std::string second = read_file(write_through(mode, dir.file("b"), text));
        EXPECT_EQ(first, second) << "mode " << mode;
    }
}

TEST(StreamBackends, OutputPermissionsAreTheUmasks) {
    ScratchDir dir;
    mode_t saved = umask(0);
    const struct {
        int32_t mode;
        int permissions;
    } cases[] = {{MODE_PLAIN, 0666}, {MODE_GZIP, 0666}, {MODE_BZIP2, 0666}, {MODE_PIGZ, 0666}};
    for (const auto& test : cases) {
        std::string written =
            write_through(test.mode, dir.file("perm" + std::to_string(test.mode)), "ACGT\n");
        EXPECT_EQ(file_permissions(written), test.permissions) << "mode " << test.mode;
    }
    umask(saved);
}

TEST(StreamBackends, GzipSeekMovesWithinUncompressedData) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 1000;
    const std::string text = fastq_text(100000);
    std::string written = write_through(MODE_GZIP, dir.file("seek"), text);
    Stream stream;
    stream_init(&stream, MODE_GZIP);
    stream_open(&stream, written.c_str(), 0);
    char chunk[16];
    stream_seek(&stream, 54321);
    ASSERT_EQ(stream_read(&stream, chunk, 16), 16);
    EXPECT_EQ(std::string(chunk, 16), text.substr(54321, 16));
    stream_seek(&stream, 10);  // backwards
    ASSERT_EQ(stream_read(&stream, chunk, 16), 16);
    EXPECT_EQ(std::string(chunk, 16), text.substr(10, 16));
    stream_free(&stream);
}

// Several pigz streams open at once, closed in the order they were opened: each close waits
// for its child, which only ends if no later child holds a copy of its pipe.
TEST(StreamBackends, PigzStreamsOpenTogetherCloseInOrder) {
    ScratchDir dir;
    const std::string text = fastq_text(300000);
    ChildResult result = run_in_child([&] {
        settings.buffer_size = 65536;
        Stream streams[3];
        for (int i = 0; i < 3; ++i) {
            stream_init(&streams[i], MODE_PIGZ);
            stream_open(&streams[i], dir.file("part" + std::to_string(i)).c_str(), 1);
        }
        for (Stream& stream : streams) write_in_chunks(&stream, text);
        for (Stream& stream : streams) stream_free(&stream);
    });
    ASSERT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_through(MODE_GZIP, dir.file("part" + std::to_string(i) + ".gz")), text);
}

// The output file exists as soon as stream_open returns: a failed run removes its registered
// outputs at once, and a file created later by a slow child would be left behind.
TEST(StreamBackends, PigzOutputExistsWhenOpenReturns) {
    ScratchDir dir;
    ChildResult result = run_in_child([&] {
        settings.buffer_size = 4096;
        for (int i = 0; i < 20; ++i) {
            Stream stream;
            stream_init(&stream, MODE_PIGZ);
            stream_open(&stream, dir.file("early" + std::to_string(i)).c_str(), 1);
            struct stat info;
            if (stat(stream.path, &info) != 0) _exit(2);
            stream_free(&stream);
        }
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

// Buffers of 2 GiB and more: the library calls are split, so a whole-buffer read neither fails
// (count above INT_MAX) nor reads nothing (count wrapping to 0 at 4 GiB). The buffer is allocated
// but only the few bytes of data are touched.
TEST(StreamBackends, GzipWithBuffersOfTwoGibibytesAndMore) {
    ScratchDir dir;
    const std::string text = fastq_text(100000);
    for (int64_t buffer_size : {(int64_t{1} << 31) + 16, int64_t{1} << 32}) {
        ChildResult result = run_in_child([&] {
            settings.buffer_size = buffer_size;
            std::string path = dir.file("big");
            Stream stream;
            stream_init(&stream, MODE_GZIP);
            stream_open(&stream, path.c_str(), 1);
            stream_write(&stream, text.data(), static_cast<int64_t>(text.size()));
            stream_close(&stream);
            stream_open(&stream, (path + ".gz").c_str(), 0);
            std::string back(text.size() + 10, '\0');
            int64_t got = stream_read(&stream, &back[0], static_cast<int64_t>(back.size()));
            stream_free(&stream);
            _exit(got == static_cast<int64_t>(text.size()) && back.substr(0, got) == text ? 0 : 2);
        });
        EXPECT_EQ(result.status, 0) << "buffer " << buffer_size << result.err;
    }
}

TEST(LibraryPieces, CallsStayWithinTheLimit) {
    uint8_t buffer[10];
    std::vector<std::pair<int64_t, int64_t>> calls;  // offset, count
    auto record_read = [&](int64_t deliver_up_to) {
        return [&, deliver_up_to](uint8_t* piece, int64_t count) {
            int64_t offset = piece - buffer;
            calls.emplace_back(offset, count);
            int64_t available = deliver_up_to - offset;
            return available < count ? available : count;
        };
    };
    using Calls = std::vector<std::pair<int64_t, int64_t>>;

    EXPECT_EQ(read_in_pieces(buffer, 10, 3, record_read(10)), 10);
    EXPECT_EQ(calls, (Calls{{0, 3}, {3, 3}, {6, 3}, {9, 1}}));

    calls.clear();  // a short piece is the end of the data: nothing more is asked
    EXPECT_EQ(read_in_pieces(buffer, 10, 3, record_read(4)), 4);
    EXPECT_EQ(calls, (Calls{{0, 3}, {3, 3}}));

    calls.clear();
    write_in_pieces(buffer, 7, 3, [&](const uint8_t* piece, int64_t count) {
        calls.emplace_back(piece - buffer, count);
    });
    EXPECT_EQ(calls, (Calls{{0, 3}, {3, 3}, {6, 1}}));

    // Both libraries take the count as a 32-bit int.
    EXPECT_LE(LIBRARY_PIECE_LIMIT, 2147483647);
}

// ---- Fatal paths: status 1 and the exact message bytes.

struct FatalCase {
    const char* name;
    std::function<void(const ScratchDir&)> body;
    std::function<std::string(const ScratchDir&)> expected;  // the whole standard error
};

void read_all(int32_t mode, const std::string& path) {
    settings.buffer_size = 4096;
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 0);
    if (!stream_is_open(&stream)) _exit(3);
    read_rest(&stream);
    stream_free(&stream);
}

void write_all_through(int32_t mode, const std::string& path, size_t bytes,
                       int64_t buffer_size = 4096) {
    settings.buffer_size = buffer_size;
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 1);
    if (!stream_is_open(&stream)) _exit(3);
    write_in_chunks(&stream, fastq_text(bytes));
    stream_free(&stream);
}

// Data whose compressed form is cut short or altered.
std::string damaged_gzip(size_t keep_bytes_of, int flip_at) {
    std::string bytes = gzip_bytes(fastq_text(50000));
    if (flip_at >= 0) bytes[flip_at] ^= 0x55;
    if (keep_bytes_of > 0) bytes.resize(bytes.size() - keep_bytes_of);
    return bytes;
}

void without_pigz_on_path(const ScratchDir& dir) { setenv("PATH", dir.path().c_str(), 1); }

const FatalCase kFatalCases[] = {
    {"read on a write stream",
     [](const ScratchDir& dir) {
         Stream stream;
         stream_init(&stream, MODE_PLAIN);
         stream_open(&stream, dir.file("w").c_str(), 1);
         char byte;
         stream_read(&stream, &byte, 1);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Invalid file handle (closed or opened in write mode)");
     }},
    {"gets on a closed stream",
     [](const ScratchDir&) {
         Stream stream;
         stream_init(&stream, MODE_PLAIN);
         char line[2500];
         stream_gets(&stream, line, 2500);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Invalid file handle (closed or opened in write mode)");
     }},
    {"write on a read stream",
     [](const ScratchDir& dir) {
         write_file(dir.file("r"), "x");
         Stream stream;
         stream_init(&stream, MODE_PLAIN);
         stream_open(&stream, dir.file("r").c_str(), 0);
         stream_write(&stream, "x", 1);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Invalid file handle (closed or opened in read mode)");
     }},
    {"seek on a closed stream",
     [](const ScratchDir&) {
         Stream stream;
         stream_init(&stream, MODE_GZIP);
         stream_seek(&stream, 0);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Invalid file handle (probably closed)");
     }},
    {"unknown mode",
     [](const ScratchDir&) {
         Stream stream;
         stream_init(&stream, 25);
     },
     [](const ScratchDir&) { return std::string("(ERROR) Unknown compression mode"); }},
    // A buffer takes its room as the data comes: the room it cannot have is met as it grows, before
    // a byte is copied.
    {"buffer that cannot be allocated",
     [](const ScratchDir& dir) {
         settings.buffer_size = int64_t{1} << 60;
         Stream stream;
         stream_init(&stream, MODE_PLAIN);
         stream_open(&stream, dir.file("big").c_str(), 1);
         const char byte = 'x';
         stream_write(&stream, &byte, int64_t{1} << 59);
     },
     [](const ScratchDir&) {
         return std::string(
             "(ERROR) out of memory: cannot allocate a file buffer of 576460752303423488 bytes "
             "(-b)\n");
     }},
    {"gzip seek backwards on a write stream",
     [](const ScratchDir& dir) {
         Stream stream;
         stream_init(&stream, MODE_GZIP);
         stream_open(&stream, dir.file("g").c_str(), 1);
         stream_write(&stream, "abcde", 5);
         stream_seek(&stream, 0);
     },
     [](const ScratchDir&) { return std::string("(ERROR) Seek failed! 0, got -1"); }},
    {"bzip2 seek",
     [](const ScratchDir& dir) {
         Stream stream;
         stream_init(&stream, MODE_BZIP2);
         stream_open(&stream, dir.file("b").c_str(), 1);
         stream_seek(&stream, 0);
     },
     [](const ScratchDir&) { return std::string("(ERROR) Seek not supported with bzlib"); }},
    {"pigz seek",
     [](const ScratchDir& dir) {
         Stream stream;
         stream_init(&stream, MODE_PIGZ);
         stream_open(&stream, dir.file("p").c_str(), 1);
         stream_seek(&stream, 0);
     },
     [](const ScratchDir&) { return std::string("(ERROR) Seek not ssupported with pigz"); }},
    {"pigz opened for reading",
     [](const ScratchDir& dir) {
         Stream stream;
         stream_init(&stream, MODE_PIGZ);
         stream_open(&stream, dir.file("p").c_str(), 0);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Parallel support available only in write-mode");
     }},
    {"bzip2 reading data that is not bzip2",
     [](const ScratchDir& dir) {
         write_file(dir.file("plain.bz2"), fastq_text(1000));
         read_all(MODE_BZIP2, dir.file("plain.bz2"));
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.file("plain.bz2") + ": damaged or truncated data\n";
     }},
    {"bzip2 file cut short",
     [](const ScratchDir& dir) {
         std::string written = write_through(MODE_BZIP2, dir.file("cut"), fastq_text(200000));
         std::string bytes = read_file(written);
         write_file(written, bytes.substr(0, bytes.size() - 10));
         read_all(MODE_BZIP2, written);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.file("cut.bz2") + ": damaged or truncated data\n";
     }},
    {"gzip with a damaged byte",
     [](const ScratchDir& dir) {
         write_file(dir.file("bad.gz"), damaged_gzip(0, 300));
         read_all(MODE_GZIP, dir.file("bad.gz"));
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.file("bad.gz") + ": damaged or truncated data\n";
     }},
    {"gzip cut in the middle",
     [](const ScratchDir& dir) {
         std::string bytes = damaged_gzip(0, -1);
         write_file(dir.file("half.gz"), bytes.substr(0, bytes.size() / 2));
         read_all(MODE_GZIP, dir.file("half.gz"));
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.file("half.gz") + ": damaged or truncated data\n";
     }},
    {"gzip missing the last trailer byte",
     [](const ScratchDir& dir) {
         write_file(dir.file("trailer.gz"), damaged_gzip(1, -1));
         read_all(MODE_GZIP, dir.file("trailer.gz"));
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.file("trailer.gz") + ": damaged or truncated data\n";
     }},
    {"plain read error", [](const ScratchDir& dir) { read_all(MODE_PLAIN, dir.path()); },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.path() + ": Is a directory\n";
     }},
    {"gzip read error", [](const ScratchDir& dir) { read_all(MODE_GZIP, dir.path()); },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot read " + dir.path() + ": Is a directory\n";
     }},
    {"plain write to a full disk",
     [](const ScratchDir&) {
         output_in_place("/dev/full");
         write_all_through(MODE_PLAIN, "/dev/full", 100000);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Cannot write /dev/full: No space left on device\n");
     }},
    {"plain close that cannot write the held bytes",
     [](const ScratchDir&) {
         output_in_place("/dev/full");
         write_all_through(MODE_PLAIN, "/dev/full", 10);
     },
     [](const ScratchDir&) {
         return std::string("(ERROR) Cannot write /dev/full: No space left on device\n");
     }},
    {"gzip close on a full disk",
     [](const ScratchDir& dir) {
         symlink("/dev/full", dir.file("full.gz").c_str());
         output_in_place(dir.file("full.gz").c_str());
         write_all_through(MODE_GZIP, dir.file("full"), 1000);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot write " + dir.file("full.gz") + ": No space left on device\n";
     }},
    {"bzip2 close on a full disk",
     [](const ScratchDir& dir) {
         symlink("/dev/full", dir.file("full.bz2").c_str());
         output_in_place(dir.file("full.bz2").c_str());
         write_all_through(MODE_BZIP2, dir.file("full"), 1000);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot write " + dir.file("full.bz2") + ": No space left on device\n";
     }},
    {"bzip2 write on a full disk",
     [](const ScratchDir& dir) {
         symlink("/dev/full", dir.file("full.bz2").c_str());
         output_in_place(dir.file("full.bz2").c_str());
         write_all_through(MODE_BZIP2, dir.file("full"), 3000000, 1 << 20);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot write " + dir.file("full.bz2") + ": No space left on device\n";
     }},
    {"pigz missing from the search path, small output",
     [](const ScratchDir& dir) {
         without_pigz_on_path(dir);
         write_all_through(MODE_PIGZ, dir.file("out"), 100);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) pigz exec failed(ERROR) pigz failed while writing " + dir.file("out.gz") +
                "\n";
     }},
    {"pigz missing from the search path, writes into a pipe without reader",
     [](const ScratchDir& dir) {
         without_pigz_on_path(dir);
         write_all_through(MODE_PIGZ, dir.file("out"), 4000000, 1 << 20);
     },
     [](const ScratchDir& dir) {
         return "(ERROR) pigz exec failed(ERROR) pigz failed while writing " + dir.file("out.gz") +
                "\n";
     }},
    {"pigz output that cannot be created",
     [](const ScratchDir& dir) { write_all_through(MODE_PIGZ, dir.file("no/such/out"), 100); },
     [](const ScratchDir& dir) {
         return "(ERROR) Cannot create file " + dir.file("no/such/out.gz") +
                ": No such file or directory\n";
     }},
};

TEST(StreamFatal, EndsWithStatusOneAndItsMessage) {
    for (const FatalCase& test : kFatalCases) {
        ScratchDir dir;
        ChildResult result = run_in_child([&] { test.body(dir); });
        EXPECT_EQ(result.status, 1) << test.name;
        EXPECT_EQ(result.err, test.expected(dir)) << test.name;
    }
}

// pigz itself failing (here: its output is a full disk) ends the run after pigz's own message.
TEST(StreamFatal, PigzFailingToWriteItsOutput) {
    ScratchDir dir;
    symlink("/dev/full", dir.file("full.gz").c_str());
    ChildResult result = run_in_child([&] {
        output_in_place(dir.file("full.gz").c_str());
        write_all_through(MODE_PIGZ, dir.file("full"), 1000000, 65536);
    });
    EXPECT_EQ(result.status, 1);
    std::string ours = "(ERROR) pigz failed while writing " + dir.file("full.gz") + "\n";
    ASSERT_GE(result.err.size(), ours.size());
    EXPECT_EQ(result.err.substr(result.err.size() - ours.size()), ours);
}

}  // namespace
