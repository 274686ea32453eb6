// Helpers of the tests that drive streams: FASTQ-like test data and reads and writes through a
// stream in pieces of varying size; the rest comes from support.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "base/settings.h"
#include "stream/stream.h"
#include "support.h"

// FASTQ-like text of about `bytes` bytes, the same for the same seed.
inline std::string fastq_text(size_t bytes, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string text;
    for (int record = 0; text.size() < bytes; ++record) {
        text += "@read_" + std::to_string(record) + " length=100\n";
        for (int i = 0; i < 100; ++i) text += "ACGTN"[random() % 5];
        text += "\n+\n";
        for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + random() % 41);
        text += '\n';
    }
    text.resize(bytes);
    return text;
}

// Reads everything left in an open read stream, in requests of varying size.
inline std::string read_rest(Stream* stream, unsigned seed = 3) {
    std::mt19937 random(seed);
    std::string text;
    char chunk[9000];
    for (;;) {
        int64_t want = 1 + random() % sizeof chunk;
        int64_t got = stream_read(stream, chunk, want);
        text.append(chunk, static_cast<size_t>(got));
        if (got < want) return text;
    }
}

// Writes all of text in pieces of varying size (including empty ones); false on a short count.
inline bool write_in_chunks(Stream* stream, const std::string& text, unsigned seed = 5) {
    std::mt19937 random(seed);
    size_t done = 0;
    while (done < text.size()) {
        size_t count = std::min<size_t>(random() % 20000, text.size() - done);
        if (stream_write(stream, text.data() + done, static_cast<int64_t>(count)) !=
            static_cast<int64_t>(count))
            return false;
        done += count;
    }
    return true;
}
