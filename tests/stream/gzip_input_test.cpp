// Reading gzip input: several members, zero padding, and bytes after a member that are neither
// (a damaged member header), which must be refused rather than taken as the end of the data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "stream/stream.h"
#include "stream_support.h"

namespace {

// One complete gzip member holding `text`.
std::string gzip_member(const std::string& text) {
    z_stream z{};
    // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own wrapper.
    // The stream stays one member because it is finished once.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // Sized for the worst case, since the single deflate call below has no loop to supply more
    // output space.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // Any result but Z_STREAM_END would mean a member cut short, which would spoil the tests'
    // input.
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// read_rest takes the first short count as the end, so a stream that returned less at a member
// boundary would lose the members after it and fail the comparison.
std::string read_through_gzip_stream(const std::string& path, int64_t buffer_size) {
    settings.buffer_size = buffer_size;
    Stream stream;
    stream_init(&stream, MODE_GZIP);
    stream_open(&stream, path.c_str(), 0);
    EXPECT_TRUE(stream_is_open(&stream));
    std::string text = read_rest(&stream);
    stream_free(&stream);
    return text;
}

}  // namespace

TEST(GzipInput, MembersAndZeroPaddingReadAsOneText) {
    // Different seeds give the members different text, so a repeated or swapped member shows up.
    std::string first = fastq_text(300000, 1), second = fastq_text(70000, 2);
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"two members", gzip_member(first) + gzip_member(second), first + second},
        {"an empty member between", gzip_member(first) + gzip_member("") + gzip_member(second),
         first + second},
        {"zero padding after the last member", gzip_member(first) + std::string(5000, '\0'), first},
        {"plain text passes through", first, first},
        {"one byte", "@", "@"},
        {"empty file", "", ""},
    };
    for (const Case& test : cases) {
        // A one-byte buffer, an odd size and 1 MiB, which is larger than any case's input.
        for (int64_t buffer_size : {1, 4093, 1 << 20}) {
            ScratchDir dir;
            write_file(dir.file("in"), test.bytes);
            EXPECT_EQ(read_through_gzip_stream(dir.file("in"), buffer_size), test.text)
                << test.name << ", buffer " << buffer_size;
        }
    }
}

TEST(GzipInput, BytesAfterAMemberThatStartNoMemberAreRefused) {
    std::string first = gzip_member(fastq_text(200000, 3));
    std::string second = gzip_member(fastq_text(200000, 4));
    std::string damaged_header = second;
    // Byte 0 is still 0x1f, so looking at the first byte alone would not notice the damage.
    damaged_header[1] = 0x00;  // the second member's magic is gone
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"damaged header of the second member", first + damaged_header},
        {"text after the member", first + "@more reads\n"},
        {"zero padding, then data", first + std::string(100, '\0') + "x"},
        {"a lone magic byte at the end", first + "\x1f"},
    };
    for (const Case& test : cases) {
        ScratchDir dir;
        write_file(dir.file("in.gz"), test.bytes);
        // The refusal ends the process, so the read runs in a child. If the read returned instead,
        // the child would exit with 0 and the status check would fail.
        ChildResult result =
            run_in_child([&] { read_through_gzip_stream(dir.file("in.gz"), 65536); });
        EXPECT_EQ(result.status, 1) << test.name;
        // Compared whole, so an extra message fails too.
        EXPECT_EQ(result.err, "(ERROR) Cannot read " + dir.file("in.gz") +
                                  ": damaged data after the end of a gzip member\n")
            << test.name;
    }
}

TEST(GzipInput, RewindStartsOverAcrossMembers) {
    ScratchDir dir;
    std::string text = fastq_text(100000, 5) + fastq_text(50000, 6);
    // The split falls exactly where the second seed's text begins.
    write_file(dir.file("in.gz"),
               gzip_member(text.substr(0, 100000)) + gzip_member(text.substr(100000)));
    settings.buffer_size = 4096;
    Stream stream;
    stream_init(&stream, MODE_GZIP);
    stream_open(&stream, dir.file("in.gz").c_str(), 0);
    ASSERT_TRUE(stream_is_open(&stream));
    EXPECT_EQ(read_rest(&stream), text);
    stream_seek(&stream, 0);
    EXPECT_EQ(read_rest(&stream), text);
    // Goes back from the end at 150000 into the second member, 23456 bytes past its start, leaving
    // 26544 to read.
    stream_seek(&stream, 123456);
    EXPECT_EQ(read_rest(&stream), text.substr(123456));
    stream_free(&stream);
}
