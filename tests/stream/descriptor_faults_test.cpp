// The descriptor calls under the backends, faked: writes that take a few bytes at a time, calls
// interrupted by signals, a disk that fills up and a close that reports a delayed write error,
// met by the plain writer and by the compressing writers of gzip, bzip2 and zstd alike. No root
// or full file system is needed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "stream/backend.h"
#include "stream_support.h"

namespace {

// The faults the fake calls inject, and what they let through.
struct Faults {
    size_t most_per_call = SIZE_MAX;  // a write or read moves at most this many bytes
    int interrupt_every = 0;          // every nth call fails with EINTR first (0: never)
    int64_t room = INT64_MAX;         // bytes the disk takes before writes fail with ENOSPC
    int close_error = 0;              // errno of close, 0 for success
    int calls = 0;
};
Faults faults;
const DescriptorCalls real_calls = descriptor_calls;

bool interrupted() {
    return faults.interrupt_every > 0 && ++faults.calls % faults.interrupt_every == 0;
}

ssize_t fake_write(int descriptor, const void* buffer, size_t n) {
    if (interrupted()) {
        errno = EINTR;
        return -1;
    }
    if (faults.room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    size_t take = std::min({n, faults.most_per_call, static_cast<size_t>(faults.room)});
    ssize_t written = real_calls.write(descriptor, buffer, take);
    if (written > 0) faults.room -= written;
    return written;
}

ssize_t fake_read(int descriptor, void* buffer, size_t n) {
    if (interrupted()) {
        errno = EINTR;
        return -1;
    }
    return real_calls.read(descriptor, buffer, std::min(n, faults.most_per_call));
}

int fake_close(int descriptor) {
    int result = real_calls.close(descriptor);
    if (faults.close_error == 0) return result;
    errno = faults.close_error;
    return -1;
}

class DescriptorFaults : public testing::Test {
  protected:
    void SetUp() override {
        faults = Faults{};
        descriptor_calls = {fake_write, fake_read, fake_close};
        settings.buffer_size = 4096;
        settings.threads = 1;
    }
    void TearDown() override {
        descriptor_calls = real_calls;
        settings = Settings{};
    }
    ScratchDir dir;
};

// Writes `text` through a stream of `mode` at `path` and closes it.
void write_text(int32_t mode, const std::string& path, const std::string& text) {
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 1);
    ASSERT_TRUE(stream_is_open(&stream));
    ASSERT_TRUE(write_in_chunks(&stream, text));
    stream_close(&stream);
    stream_free(&stream);
}

std::string read_text(int32_t mode, const std::string& path) {
    Stream stream;
    stream_init(&stream, mode);
    stream_open(&stream, path.c_str(), 0);
    EXPECT_TRUE(stream_is_open(&stream));
    std::string text = read_rest(&stream);
    stream_close(&stream);
    stream_free(&stream);
    return text;
}

// Every backend that writes through the descriptor helpers, and the suffix it appends.
const struct {
    int32_t mode;
    const char* suffix;
} WRITING_MODES[] = {
    {MODE_PLAIN, ""}, {MODE_GZIP, ".gz"}, {MODE_BZIP2, ".bz2"}, {MODE_ZSTD, ".zst"}};

TEST_F(DescriptorFaults, ShortAndInterruptedCallsLoseNothing) {
    const std::string text = fastq_text(50000);
    for (const auto& m : WRITING_MODES) {
        for (size_t most : {size_t{1}, size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << "mode " << m.mode << ", " << most << " per call");
            faults = Faults{};
            faults.most_per_call = most;
            faults.interrupt_every = 3;
            const std::string path = dir.file("f" + std::to_string(most));
            write_text(m.mode, path, text);
            EXPECT_EQ(read_text(m.mode, path + m.suffix), text);
            EXPECT_GT(faults.calls, 2);  // the fakes were called
        }
    }
}

TEST_F(DescriptorFaults, AFullDiskIsFatalAndNamesTheFile) {
    // Incompressible text, so that the compressing writers too fill the disk in the middle of the
    // data, early or late.
    std::string text;
    for (uint32_t x = 7; text.size() < 400000; x = x * 1103515245 + 12345)
        text.push_back(static_cast<char>(x >> 16));
    for (const auto& m : WRITING_MODES) {
        for (int64_t room : {int64_t{1000}, int64_t{200000}}) {
            SCOPED_TRACE(testing::Message() << "mode " << m.mode << ", room " << room);
            const std::string path = dir.file("full");
            EXPECT_EXIT(
                {
                    faults.room = room;
                    faults.interrupt_every = 2;
                    write_text(m.mode, path, text);
                    std::exit(0);
                },
                testing::ExitedWithCode(1),
                "^\\(ERROR\\) Cannot write " + path + m.suffix + ": No space left on device\n$");
        }
    }
}

TEST_F(DescriptorFaults, ACloseThatReportsAWriteErrorIsFatalOnlyForWrittenFiles) {
    const std::string path = dir.file("closing");
    for (const auto& m : WRITING_MODES) {
        SCOPED_TRACE(m.mode);
        EXPECT_EXIT(
            {
                faults.close_error = EIO;
                write_text(m.mode, path, "abc\n");
                std::exit(0);
            },
            testing::ExitedWithCode(1),
            "^\\(ERROR\\) Cannot write " + path + m.suffix + ": Input/output error\n$");
    }
    write_text(MODE_PLAIN, path, "abc\n");
    faults.close_error = EIO;
    EXPECT_EQ(read_text(MODE_PLAIN, path), "abc\n");  // nothing was lost by reading
    faults.close_error = EINTR;
    write_text(MODE_PLAIN, path, "def\n");  // Linux has closed the file all the same
    faults.close_error = 0;
    EXPECT_EQ(read_text(MODE_PLAIN, path), "def\n");
}

}  // namespace
