// Helpers that the archive writers and the restorers share.
#include "run/run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/run_guard.h"
#include "base/settings.h"
#include "stream/backend.h"

void output_write(Stream* stream, const void* data, int64_t n) {
    if (n > 0 && stream_write(stream, data, n) != n) fatal("Cannot write file %s\n", stream->path);
}

// The ending the compressed backends append to the names they open for writing.
const char* output_mode_ending(int32_t mode) {
    const StreamMode* info = stream_mode(mode);
    return info == nullptr ? "" : info->suffix;
}

const char* output_mode_word(int32_t mode) {
    const StreamMode* info = stream_mode(mode);
    return info == nullptr ? "unknown" : info->label;
}

std::string begin_archive_file(const char* prefix, int part, int end, char kind, char* open_name) {
    const char* ending = output_mode_ending(settings.compression_mode);
    char name[TEXT_SIZE + 8];
    const int length = std::snprintf(name, sizeof name, "%s.%02d_%d.dorvik%c%s", prefix, part,
                                     end + 1, kind, ending);
    if (length < 0 || length >= TEXT_SIZE) {
        name[sizeof name - 1] = '\0';
        fatal("Output file name %s is too long\n", name);
    }
    output_begin(name, ending, open_name);
    return name;
}

// Reads the first bytes of the bases file and names its compression.
int output_detect_mode(const char* path, const char** word) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fatal("Cannot find read file %s: %s\n", path, std::strerror(errno));
    uint8_t magic[4] = {0, 0, 0, 0};
    size_t got = std::fread(magic, 1, 4, file);
    std::fclose(file);
    // The strongest mode's container carries a version byte after its magic, which its backend
    // checks.
    const StreamMode* mode = stream_mode_detect(magic, static_cast<int64_t>(got));
    *word = mode->detected;
    return mode->value;
}

// The last ".dorvik" of path followed by a kind letter (r, q, n or x), which sits at marker + 7;
// null when there is none. The last: the prefix may name a folder that holds ".dorvik" too. A
// marker without a kind letter (at the very end, say) is not one.
const char* kind_marker(const char* path) {
    const char* marker = nullptr;
    for (const char* at = std::strstr(path, ".dorvik"); at != nullptr;
         at = std::strstr(at + 1, ".dorvik"))
        if (at[7] == KIND_BASES || at[7] == KIND_QUALITIES || at[7] == KIND_NAMES ||
            at[7] == KIND_EXACT)
            marker = at;
    return marker;
}

void set_kind_letter(char* path, char letter) {
    const char* marker = kind_marker(path);
    if (marker != nullptr) path[marker - path + 7] = letter;
}
