// Writes the packed core table: groups of (16-bit LE length, 32-bit LE count, entries), each
// entry ceil(L/4) bytes little-endian with the first letter in the most significant bit pair.
//
// Usage: gen_cores OUTPUT [--no-cover]
// Prints the number of cores per length to standard error.
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core_rule.h"

using coretable::RuleOptions;

namespace {

uint32_t pack(const uint8_t* s, int length) {
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) value = (value << 2) | s[i];
    return value;
}

// The four strings of eight equal letters first, then a b c c c c d e with a < b > c < d > e.
std::vector<uint32_t> length8_group() {
    std::vector<uint32_t> group;
    for (uint8_t x = 0; x < 4; ++x) {
        uint8_t s[8] = {x, x, x, x, x, x, x, x};
        group.push_back(pack(s, 8));
    }
    for (int c = 0; c < 4; ++c)
        for (int b = 3; b > c; --b)
            for (int a = 0; a < b; ++a)
                for (int d = c + 1; d < 4; ++d)
                    for (int e = 0; e < d; ++e) {
                        uint8_t s[8] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(c),
                                        uint8_t(c), uint8_t(c), uint8_t(d), uint8_t(e)};
                        group.push_back(pack(s, 8));
                    }
    return group;
}

// All cores of one length 9..14 in increasing packed order.
std::vector<uint32_t> rule_group(int length, const RuleOptions& options) {
    const int prefix_letters = 6;
    const uint32_t chunks = 1u << (2 * prefix_letters);
    const int tail_letters = length - prefix_letters;
    const uint64_t tail_count = 1ull << (2 * tail_letters);
    std::vector<std::vector<uint32_t>> parts(chunks);
#pragma omp parallel for schedule(dynamic, 16)
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        uint8_t s[coretable::MAX_LENGTH];
        for (int i = 0; i < prefix_letters; ++i)
            s[i] = (chunk >> (2 * (prefix_letters - 1 - i))) & 3;
        // A run of five in the prefix rules out the whole chunk.
        bool long_run = false;
        for (int i = 4; i < prefix_letters; ++i)
            if (s[i] == s[i - 1] && s[i] == s[i - 2] && s[i] == s[i - 3] && s[i] == s[i - 4])
                long_run = true;
        if (long_run) continue;
        for (uint64_t tail = 0; tail < tail_count; ++tail) {
            for (int i = 0; i < tail_letters; ++i)
                s[prefix_letters + i] = (tail >> (2 * (tail_letters - 1 - i))) & 3;
            // Cores of the longest length end in four equal letters and one other: skip the rest.
            if (length == coretable::MAX_LENGTH &&
                !(s[10] == s[11] && s[11] == s[12] && s[12] == s[13] && s[14] != s[13])) {
                continue;
            }
            if (coretable::rule_is_core(s, length, options))
                parts[chunk].push_back((chunk << (2 * tail_letters)) | uint32_t(tail));
        }
    }
    std::vector<uint32_t> group;
    for (auto& part : parts) group.insert(group.end(), part.begin(), part.end());
    return group;
}

bool write_group(FILE* out, int length, const std::vector<uint32_t>& entries) {
    uint8_t header[6];
    int16_t length16 = int16_t(length);
    int32_t count = int32_t(entries.size());
    header[0] = uint8_t(length16 & 0xff);
    header[1] = uint8_t((length16 >> 8) & 0xff);
    for (int i = 0; i < 4; ++i) header[2 + i] = uint8_t((uint32_t(count) >> (8 * i)) & 0xff);
    if (fwrite(header, 1, 6, out) != 6) return false;
    const int width = (length + 3) / 4;
    std::vector<uint8_t> bytes(entries.size() * width);
    for (size_t e = 0; e < entries.size(); ++e)
        for (int i = 0; i < width; ++i) bytes[e * width + i] = uint8_t(entries[e] >> (8 * i));
    return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    RuleOptions options;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-cover") == 0)
            options.cover_condition = false;
        else if (!output)
            output = argv[i];
        else
            output = nullptr, i = argc;
    }
    if (!output) {
        fprintf(stderr, "usage: gen_cores OUTPUT [--no-cover]\n");
        return 2;
    }
    FILE* out = fopen(output, "wb");
    if (!out) {
        fprintf(stderr, "gen_cores: cannot create %s\n", output);
        return 1;
    }
    bool ok = true;
    uint64_t total = 0;
    for (int length = 8; length <= coretable::MAX_LENGTH; ++length) {
        std::vector<uint32_t> group = length == 8 ? length8_group() : rule_group(length, options);
        fprintf(stderr, "length %2d: %zu\n", length, group.size());
        total += group.size();
        ok = ok && write_group(out, length, group);
    }
    fprintf(stderr, "total: %llu\n", (unsigned long long)total);
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "gen_cores: write to %s failed\n", output);
        remove(output);
        return 1;
    }
    return 0;
}
