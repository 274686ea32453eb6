// Buffering rules of Stream over the plain backend: reads, lines, whole-buffer writes, reopen,
// seek, standard output and descriptor 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "stream_support.h"

namespace {

// Buffer sizes that put buffer boundaries inside, at the start and at the end of lines.
const int64_t kSmallBuffers[] = {1, 2, 3, 5, 4096};

// Writes text as a plain file and, gzip-compressed, as a second file; both read the same through
// a MODE_GZIP stream, the first also through MODE_PLAIN.
struct ReadSource {
    int32_t mode;
    // Whether the input file itself is gzip data. It is separate from the mode because a MODE_GZIP
    // stream must also read an uncompressed file.
    bool compressed;
};
// MODE_PLAIN is never paired with compressed input, since it would hand back the raw gzip bytes
// instead of the text.
const ReadSource kReadSources[] = {{MODE_PLAIN, false}, {MODE_GZIP, false}, {MODE_GZIP, true}};

// Returns the path of the file it wrote. The plain and compressed forms have different names, so
// both can stand in one directory, as the seek test for read streams needs; a second call for the
// same form replaces the earlier file.
std::string make_input(const ScratchDir& dir, const std::string& text, bool compressed) {
    std::string path = dir.file(compressed ? "input.gz" : "input.txt");
    if (!compressed) {
        write_file(path, text);
        return path;
    }
    gzFile file = gzopen(path.c_str(), "wb");
    // With empty text only the open and the close run, and zlib still writes a complete gzip file
    // that holds no data.
    if (!text.empty()) gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    gzclose(file);
    return path;
}

// A count below the request marks the end of the data. It must not appear earlier just because the
// buffer ran dry, so the buffer sizes lie below, at and above the request of four bytes.
TEST(StreamRead, TenByteFileInRequestsOfFour) {
    ScratchDir dir;
    SettingsGuard guard;
    for (const ReadSource& source : kReadSources) {
        std::string path = make_input(dir, "0123456789", source.compressed);
        for (int64_t buffer_size : {1, 3, 4, 10, 64}) {
            SCOPED_TRACE("mode " + std::to_string(source.mode) + " buffer " +
                         std::to_string(buffer_size));
            settings.buffer_size = buffer_size;
            Stream stream;
            stream_init(&stream, source.mode);
            stream_open(&stream, path.c_str(), 0);
            ASSERT_TRUE(stream_is_open(&stream));
            EXPECT_STREQ(stream.path, path.c_str());
            char chunk[4];
            std::string text;
            std::vector<int64_t> counts;
            // Three calls use up the ten bytes as 4 + 4 + 2; the other two check that reading at
            // the end keeps returning 0.
            for (int i = 0; i < 5; ++i) {
                int64_t got = stream_read(&stream, chunk, 4);
                counts.push_back(got);
                text.append(chunk, static_cast<size_t>(got));
            }
            EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2, 0, 0}));
            EXPECT_EQ(text, "0123456789");
            stream_free(&stream);
        }
    }
}

TEST(StreamOpen, MissingFileLeavesStreamClosedSilently) {
    ScratchDir dir;
    std::string missing = dir.file("missing.fastq");
    for (int32_t mode : {MODE_PLAIN, MODE_GZIP, MODE_BZIP2}) {
        // Running in a child lets the test capture the error output and require it to be empty: a
        // failed open prints nothing and does not end the process.
        ChildResult result = run_in_child([&] {
            Stream stream;
            stream_init(&stream, mode);
            stream_open(&stream, missing.c_str(), 0);
            // The path is kept even though the open failed, so a caller can still name the file in
            // its own message.
            bool ok = !stream_is_open(&stream) && std::strcmp(stream.path, missing.c_str()) == 0;
            stream_close(&stream);  // closing a closed stream does nothing
            stream_free(&stream);
            _exit(ok ? 0 : 2);
        });
        EXPECT_EQ(result.status, 0) << "mode " << mode;
        EXPECT_EQ(result.err, "") << "mode " << mode;
    }
}

// nullopt stands for a null result of stream_gets.
using Lines = std::vector<std::optional<std::string>>;

// One case for stream_gets. The length of `expected` also sets how many calls are made, so
// trailing nullopt entries check repeated calls at the end of the data.
struct GetsCase {
    const char* text;
    int64_t size;
    Lines expected;
};

// A null result means either an empty line or the end, and a carriage return stays in the line. At
// most size - 1 characters are returned per call: "abcd\n" with size 3 gives "ab" and "cd", then
// null for the newline still waiting after "cd", then null for the end.
TEST(StreamGets, LineRules) {
    const GetsCase cases[] = {
        {"ab\n\ncd", 2500, {"ab", std::nullopt, "cd", std::nullopt}},
        {"ab", 2500, {"ab", std::nullopt, std::nullopt}},
        {"ab\r\n", 2500, {"ab\r", std::nullopt}},
        {"abcd\n", 3, {"ab", "cd", std::nullopt, std::nullopt}},
        {"abc\nd\n", 4, {"abc", std::nullopt, "d", std::nullopt}},
        {"abcdefg", 3, {"ab", "cd", "ef", "g", std::nullopt}},
        {"", 2500, {std::nullopt, std::nullopt}},
    };
    ScratchDir dir;
    SettingsGuard guard;
    for (const ReadSource& source : kReadSources) {
        for (const GetsCase& test : cases) {
            std::string path = make_input(dir, test.text, source.compressed);
            for (int64_t buffer_size : kSmallBuffers) {
                SCOPED_TRACE(std::string("text '") + test.text + "' size " +
                             std::to_string(test.size) + " buffer " + std::to_string(buffer_size) +
                             " mode " + std::to_string(source.mode));
                settings.buffer_size = buffer_size;
                Stream stream;
                stream_init(&stream, source.mode);
                stream_open(&stream, path.c_str(), 0);
                Lines lines;
                char line[2500];
                for (size_t i = 0; i < test.expected.size(); ++i) {
                    char* got = stream_gets(&stream, line, test.size);
                    if (got != nullptr) {
                        // A successful call returns the caller's own buffer, not a pointer into
                        // the stream.
                        EXPECT_EQ(got, line);
                    }
                    lines.push_back(got ? std::optional<std::string>(got) : std::nullopt);
                }
                EXPECT_EQ(lines, test.expected);
                stream_free(&stream);
            }
        }
    }
}

// Size 1 leaves room only for the terminator and size 0 not even for that. Both calls must return
// null, leave the caller's buffer untouched and consume no input, which reading the rest of the
// file confirms.
TEST(StreamGets, SizeOneReadsNothing) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 2;
    std::string path = make_input(dir, "abcd\n", false);
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    stream_open(&stream, path.c_str(), 0);
    char line[4] = "xyz";
    EXPECT_EQ(stream_gets(&stream, line, 1), nullptr);
    EXPECT_EQ(stream_gets(&stream, line, 0), nullptr);
    EXPECT_STREQ(line, "xyz");
    EXPECT_EQ(read_rest(&stream), "abcd\n");
    stream_free(&stream);
}

// One case for stream_getline, which returns the line length, with 0 for an empty line, -1 at the
// end and -2 for a line that does not fit. The length of `results` sets the number of calls.
struct GetlineCase {
    const char* text;
    int64_t size;
    std::vector<int64_t> results;
    std::vector<std::string> lines;  // the text of each non-negative result, in order
};

// With size 4 the line "ab" fits but "abc" gives -2, as if text, newline and terminator all had to
// fit: 2 + 1 + 1 is 4, while 3 + 1 + 1 is 5. The overlong cases stop after one call, so nothing
// here fixes where the stream stands after -2.
TEST(StreamGetline, TellsEmptyLinesEndAndOverlongLinesApart) {
    const GetlineCase cases[] = {
        {"ab\n\ncd", 2500, {2, 0, 2, -1, -1}, {"ab", "", "cd"}},
        {"ab", 2500, {2, -1}, {"ab"}},
        {"ab\r\n", 2500, {3, -1}, {"ab\r"}},
        {"ab\nc\n", 4, {2, 1, -1}, {"ab", "c"}},  // size - 2 characters fit
        {"abc\n", 4, {-2}, {}},                   // size - 1 characters do not
        {"abcdef", 4, {-2}, {}},
        {"\n", 2500, {0, -1}, {""}},
        {"", 2500, {-1, -1}, {}},
    };
    ScratchDir dir;
    SettingsGuard guard;
    for (const ReadSource& source : kReadSources) {
        for (const GetlineCase& test : cases) {
            std::string path = make_input(dir, test.text, source.compressed);
            for (int64_t buffer_size : kSmallBuffers) {
                SCOPED_TRACE(std::string("text '") + test.text + "' size " +
                             std::to_string(test.size) + " buffer " + std::to_string(buffer_size));
                settings.buffer_size = buffer_size;
                Stream stream;
                stream_init(&stream, source.mode);
                stream_open(&stream, path.c_str(), 0);
                std::vector<int64_t> results;
                std::vector<std::string> lines;
                char line[2500];
                for (size_t i = 0; i < test.results.size(); ++i) {
                    int64_t result = stream_getline(&stream, line, test.size);
                    results.push_back(result);
                    if (result >= 0) {
                        // The text must be terminated exactly at the returned length, with the
                        // newline not included.
                        EXPECT_EQ(static_cast<int64_t>(std::strlen(line)), result);
                        lines.emplace_back(line);
                    }
                }
                EXPECT_EQ(results, test.results);
                EXPECT_EQ(lines, test.lines);
                stream_free(&stream);
            }
        }
    }
}

// The byte-at-a-time line reader that stream_gets must match in every observable result.
std::optional<std::string> model_gets(const std::string& text, size_t* position, int64_t size) {
    // One byte is kept for the terminator. Sizes 0 and 1 therefore return at once, without moving
    // the position.
    int64_t limit = size - 1;
    if (limit <= 0) return std::nullopt;
    std::string line;
    for (;;) {
        // The end of the text closes a line just as a newline does, but only a newline is stepped
        // over. The position thus never passes text.size(), and later calls keep returning
        // nullopt.
        if (*position == text.size() || text[*position] == '\n') {
            if (*position < text.size()) ++*position;
            if (line.empty()) return std::nullopt;
            return line;
        }
        line += text[(*position)++];
        // Returns as soon as the limit is reached, without looking at the next character. For
        // "ab\n" with size 3 the first call gives "ab" and the second finds only the newline and
        // gives nullopt.
        if (static_cast<int64_t>(line.size()) == limit) return line;
    }
}

// The generator has a fixed seed, so every run tests the same texts and a failing round can be
// repeated.
TEST(StreamGets, MatchesByteAtATimeModelOnRandomText) {
    ScratchDir dir;
    SettingsGuard guard;
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        int line_count = random() % 12;
        for (int i = 0; i < line_count; ++i) {
            // Each line has its own letter and is 0 to 8 characters long, so empty lines occur and
            // text taken from the wrong line shows up.
            text.append(random() % 9, static_cast<char>('a' + i));
            if (random() % 4 == 0) text += '\r';
            // The last line goes without its newline about half the time, to cover both ways a
            // file can end.
            if (i + 1 < line_count || random() % 2) text += '\n';
        }
        std::string path = make_input(dir, text, false);
        for (int64_t buffer_size : {1, 2, 3, 7, 64}) {
            for (int64_t size : {2, 3, 4, 6, 2500}) {
                SCOPED_TRACE("round " + std::to_string(round) + " buffer " +
                             std::to_string(buffer_size) + " size " + std::to_string(size));
                settings.buffer_size = buffer_size;
                Stream stream;
                stream_init(&stream, MODE_PLAIN);
                stream_open(&stream, path.c_str(), 0);
                size_t model_position = 0;
                // Stop part-way so that the position left behind is checked as well.
                size_t calls = random() % (text.size() + 3);
                char line[2500];
                // Every size here is at least 2, so a call before the end consumes at least one
                // byte. The number of calls runs from 0 to text.size() + 2, which can go past the
                // end.
                for (size_t call = 0; call < calls; ++call) {
                    std::optional<std::string> expected = model_gets(text, &model_position, size);
                    char* got = stream_gets(&stream, line, size);
                    ASSERT_EQ(got ? std::optional<std::string>(got) : std::nullopt, expected);
                }
                // The unread remainder must match the model's. This catches a call that returned
                // the right line but consumed too much or too little.
                EXPECT_EQ(read_rest(&stream), text.substr(model_position));
                stream_free(&stream);
            }
        }
    }
}

// Records every whole-buffer hand-over of the backend it wraps.
std::vector<int64_t> backend_writes;
// The backend's own write function. It must be set before recording_write runs, and it is a global
// because the callback's signature has no room for it.
int64_t (*wrapped_write)(Stream*, const uint8_t*, int64_t) = nullptr;
// Notes the size asked for, then passes the call on unchanged, so the file is still written and
// the stream sees the real result.
int64_t recording_write(Stream* stream, const uint8_t* buffer, int64_t n) {
    backend_writes.push_back(n);
    return wrapped_write(stream, buffer, n);
}

TEST(StreamWrite, FullBufferIsHandedOverDuringTheCall) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 8;
    std::string path = dir.file("out.bin");
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    // Saved after stream_init, which sets up the backend, and before the replacement below; in the
    // opposite order recording_write would call itself without end.
    wrapped_write = stream.backend.backend_write;
    stream.backend.backend_write = recording_write;
    backend_writes.clear();

    stream_open(&stream, path.c_str(), 1);
    EXPECT_EQ(stream_write(&stream, "01234", 5), 5);
    // Five bytes do not fill the buffer of eight, so nothing has reached the file yet.
    EXPECT_EQ(file_size(path), 0);
    EXPECT_EQ(stream_write(&stream, "567", 3), 3);  // exactly fills the buffer
    EXPECT_EQ(file_size(path), 8);
    EXPECT_EQ(stream_write(&stream, "", 0), 0);
    stream_close(&stream);  // nothing held: no backend write
    EXPECT_EQ(backend_writes, (std::vector<int64_t>{8}));
    EXPECT_EQ(read_file(path), "01234567");

    backend_writes.clear();
    stream_open(&stream, path.c_str(), 1);  // truncates
    // Twenty bytes fill the buffer twice, so 16 are in the file when the call returns; the last 4
    // wait for the close. The recorder is still in place after the reopen and sees 8, 8 and 4.
    EXPECT_EQ(stream_write(&stream, "abcdefghijklmnopqrst", 20), 20);
    EXPECT_EQ(file_size(path), 16);
    stream_close(&stream);
    EXPECT_EQ(backend_writes, (std::vector<int64_t>{8, 8, 4}));
    EXPECT_EQ(read_file(path), "abcdefghijklmnopqrst");
    stream_free(&stream);
}

TEST(StreamOpen, ReopeningAWriteStreamFlushesAndClosesTheOldFile) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 64;
    std::string first = dir.file("first"), second = dir.file("second");
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    stream_open(&stream, first.c_str(), 1);
    stream_write(&stream, "held", 4);
    EXPECT_EQ(file_size(first), 0);
    // Opening again without a close must first write the four held bytes to the old file, or they
    // would be lost or end up in the new one.
    stream_open(&stream, second.c_str(), 1);
    EXPECT_EQ(read_file(first), "held");
    EXPECT_STREQ(stream.path, second.c_str());
    stream_write(&stream, "next", 4);
    stream_free(&stream);  // closes, handing over the held bytes
    EXPECT_EQ(read_file(second), "next");
}

// An output is always a new file: an existing one of the user's own is replaced (never written
// into), a symbolic link or another kind of file is refused.
TEST(StreamOpen, PlainOutputIsANewFileWithTheUmasksPermissions) {
    ScratchDir dir;
    std::string path = dir.file("out.tmp");
    write_file(path, "old contents that are longer");
    chmod(path.c_str(), 0644);
    std::string fresh = dir.file("fresh.tmp");
    mode_t saved = umask(0);
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    stream_open(&stream, path.c_str(), 1);
    stream_write(&stream, "new", 3);
    stream_open(&stream, fresh.c_str(), 1);
    stream_free(&stream);
    umask(saved);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(file_permissions(path), 0666);
    EXPECT_EQ(file_permissions(fresh), 0666);
    const std::string target = dir.file("target");
    write_file(target, "kept");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    stream_open(&stream, link.c_str(), 1);
    EXPECT_FALSE(stream_is_open(&stream));
    EXPECT_EQ(errno, EEXIST);
    stream_free(&stream);
    EXPECT_EQ(read_file(target), "kept");
}

TEST(StreamOpen, DashWritesToStandardOutputAndClosesIt) {
    ScratchDir dir;
    std::string captured = dir.file("stdout.txt");
    // The stream closes standard output, so this runs in a child to leave the test runner's own
    // output intact. Exit status 2 means the open went wrong, 3 that the descriptor was still
    // usable after the close.
    ChildResult result = run_in_child([&] {
        int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        close(out);
        Stream stream;
        stream_init(&stream, MODE_PLAIN);
        stream_open(&stream, "-", 1);
        if (!stream_is_open(&stream) || std::strcmp(stream.path, "-") != 0) _exit(2);
        stream_write(&stream, "@r\nACGT\n", 8);
        stream_close(&stream);
        // Standard output is closed now.
        errno = 0;
        bool closed = write(STDOUT_FILENO, "x", 1) < 0 && errno == EBADF;
        _exit(closed ? 0 : 3);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(captured), "@r\nACGT\n");
}

// Descriptor 0 is valid, so the stream must not take it to mean "not open". The child gives up its
// standard input so that the test process keeps its own.
TEST(StreamOpen, DescriptorZeroIsAnOpenFile) {
    ScratchDir dir;
    std::string path = make_input(dir, "line one\n", false);
    ChildResult result = run_in_child([&] {
        close(STDIN_FILENO);  // the next open gets descriptor 0
        Stream stream;
        stream_init(&stream, MODE_PLAIN);
        stream_open(&stream, path.c_str(), 0);
        char line[2500];
        bool ok = stream_is_open(&stream) && stream_gets(&stream, line, 2500) != nullptr &&
                  std::strcmp(line, "line one") == 0;
        stream_free(&stream);
        _exit(ok ? 0 : 2);
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST(StreamSeek, WriteStreamHandsOverHeldBytesFirst) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 64;
    std::string path = dir.file("seek.bin");
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    stream_open(&stream, path.c_str(), 1);
    stream_write(&stream, "abcdef", 6);
    // The six held bytes belong at offset 0, so they must be written before the position moves.
    // "XY" then replaces offsets 2 and 3, turning "abcdef" into "abXYef".
    stream_seek(&stream, 2);
    EXPECT_EQ(read_file(path), "abcdef");
    stream_write(&stream, "XY", 2);
    stream_close(&stream);
    EXPECT_EQ(read_file(path), "abXYef");
    stream_free(&stream);
}

TEST(StreamSeek, ReadStreamRefillsFromTheNewOffset) {
    ScratchDir dir;
    SettingsGuard guard;
    std::string plain = make_input(dir, "0123456789", false);
    std::string compressed = make_input(dir, "0123456789", true);
    for (const ReadSource& source : kReadSources) {
        SCOPED_TRACE("mode " + std::to_string(source.mode));
        settings.buffer_size = 4;
        Stream stream;
        stream_init(&stream, source.mode);
        stream_open(&stream, (source.compressed ? compressed : plain).c_str(), 0);
        char chunk[8] = {};
        // Reading three bytes through a buffer of four can leave a byte behind in it. The seek
        // must drop such bytes, or the next read would begin with "3" instead of "7".
        EXPECT_EQ(stream_read(&stream, chunk, 3), 3);
        stream_seek(&stream, 7);
        EXPECT_EQ(stream_read(&stream, chunk, 8), 3);
        EXPECT_EQ(std::string(chunk, 3), "789");
        // Goes backwards after the end was reached, so the stream must also forget that it saw the
        // end. For compressed input the offset counts uncompressed bytes.
        stream_seek(&stream, 0);
        EXPECT_EQ(read_rest(&stream), "0123456789");
        stream_free(&stream);
    }
}

}  // namespace

// A buffer starts small and grows to its capacity as a file needs: bytes written and read in
// uneven pieces across every growth come back as they were, and a kept start is read again.
TEST(StreamBuffer, GrowsToItsCapacityWithoutChangingTheBytes) {
    ScratchDir dir;
    SettingsGuard guard;
    settings.buffer_size = 5 << 20;
    std::snprintf(settings.temp_dir, TEXT_SIZE, "%s", dir.path().c_str());  // for the kept start
    std::string text(13 << 20, '\0');
    uint32_t state = 7;
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const std::string path = dir.file("grown");
    Stream stream;
    stream_init(&stream, MODE_PLAIN);
    EXPECT_LT(stream.buffer_allocated, stream.buffer_capacity);
    stream_open(&stream, path.c_str(), 1);
    for (size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1)
        stream_write(&stream, text.data() + at,
                     static_cast<int64_t>(std::min(piece, text.size() - at)));
    EXPECT_EQ(stream.buffer_allocated, stream.buffer_capacity);
    stream_close(&stream);
    EXPECT_EQ(read_file(path), text);

    Stream reader;
    stream_init(&reader, MODE_PLAIN);
    stream_open(&reader, path.c_str(), 0);
    stream_keep_read(&reader);
    std::string first(3 << 20, '\0');
    ASSERT_EQ(stream_read(&reader, &first[0], static_cast<int64_t>(first.size())),
              static_cast<int64_t>(first.size()));
    stream_rewind(&reader);
    std::string back(text.size(), '\0');
    for (size_t at = 0, piece = 5; at < back.size(); at += piece, piece = piece * 2 + 3) {
        const int64_t want = static_cast<int64_t>(std::min(piece, back.size() - at));
        ASSERT_EQ(stream_read(&reader, &back[at], want), want) << at;
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(first, text.substr(0, first.size()));
    stream_free(&reader);
    stream_free(&stream);
}
