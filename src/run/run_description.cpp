// The run description: its text layout, its checksum, reading and writing it, and finding a
// run's prefix from the name of any of its files.
#include "run/run_description.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/run_guard.h"
#include "base/settings.h"
#include "stream/stream.h"

namespace {

constexpr const char FIRST_LINE[] = "dorvik-run";
constexpr const char CHECK_KEY[] = "check ";
// No description of a real run comes near this; a larger file is not one.
constexpr int64_t MAX_DESCRIPTION_BYTES = 64 << 20;

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Free text (file and library names) is the last field of its line: bytes below 0x20, 0x7f and
// '%' are written as %XX so that a line feed in a name cannot end the line.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescaped(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        int high = hex_digit(text[i + 1]);
        int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool parse_int(const std::string& word, int64_t low, int64_t high, int64_t* value) {
    if (word.empty() || word.size() > 19) return false;
    int64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_hex64(const std::string& word, uint64_t* value) {
    if (word.size() != 16) return false;
    uint64_t v = 0;
    for (char c : word) {
        int d = hex_digit(c);
        if (d < 0 || (c >= 'A' && c <= 'F')) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Splits a line into its first `count` space-separated words and the rest (which may hold
// spaces). Returns false when there are fewer words.
bool split_words(const std::string& line, size_t count, std::vector<std::string>* words,
                 std::string* rest) {
    words->clear();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) {
            if (i + 1 != count || rest != nullptr) return false;
            words->push_back(line.substr(at));
            at = line.size();
            break;
        }
        words->push_back(line.substr(at, space - at));
        at = space + 1;
    }
    if (rest != nullptr)
        *rest = line.substr(at);
    else if (at != line.size())
        return false;
    return true;
}

bool known_mode(const std::string& mode) {
    for (const char* m : {"no", "gz", "pigz", "bz", "zstd", "max"})
        if (mode == m) return true;
    return false;
}

}  // namespace

bool hash_file(const char* path, int64_t* size, uint64_t* hash) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) fatal("Cannot allocate a checksum state\n");
    XXH3_64bits_reset(state);
    static char chunk[1 << 20];
    int64_t total = 0;
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        XXH3_64bits_update(state, chunk, static_cast<size_t>(got));
        total += got;
    }
    close(fd);
    *size = total;
    *hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return ok;
}

std::string random_run_id() {
    unsigned char bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    if (have < sizeof bytes) {
        FILE* source = std::fopen("/dev/urandom", "rb");
        if (source == nullptr || std::fread(bytes, 1, sizeof bytes, source) != sizeof bytes)
            fatal("Cannot read random bytes for the run identity\n");
        std::fclose(source);
    }
    std::string id;
    for (unsigned char b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        id += pair;
    }
    return id;
}

std::string format_run_description(const RunDescription& d) {
    std::ostringstream out;
    out << FIRST_LINE << ' ' << d.version << '\n';
    out << "id " << d.id << '\n';
    out << "mode " << d.mode << '\n';
    out << "exact " << (d.exact ? "yes" : "no") << '\n';
    out << "layout " << d.layout << '\n';
    out << "ends " << d.ends << '\n';
    if (d.names_kept)
        out << "names kept\n";
    else
        out << "names library " << escaped(d.library) << '\n';
    out << "quality-offset " << d.quality_offset << '\n';
    out << "reads " << d.reads << '\n';
    out << "read-length " << d.read_length[0];
    if (d.ends == 2) out << ' ' << d.read_length[1];
    out << '\n';
    out << "part-reads " << d.part_reads << '\n';
    out << "lossy " << d.lossy << '\n';
    out << "unbucketed " << d.unbucketed << '\n';
    out << "original-bytes " << d.original_bytes << '\n';
    if (d.version >= 2) out << "text-bytes " << d.text_bytes << '\n';
    out << "stored-bytes " << d.stored_bytes << '\n';
    for (const RunInput& input : d.inputs)
        out << "input " << input.size << ' ' << escaped(input.name) << '\n';
    out << "parts " << d.parts.size() << '\n';
    for (size_t p = 0; p < d.parts.size(); ++p) {
        for (size_t e = 0; e < d.parts[p].size(); ++e) {
            const RunPartEnd& end = d.parts[p][e];
            out << "part " << p << ' ' << e + 1 << ' ' << end.reads << ' ' << end.read_length
                << '\n';
            for (const RunFileEntry& f : end.files)
                out << "file " << p << ' ' << e + 1 << ' ' << f.kind << ' ' << f.size << ' '
                    << hex64(f.hash) << ' ' << escaped(f.name) << '\n';
        }
    }
    for (const std::string& digest : d.digests) out << "digest " << escaped(digest) << '\n';
    return with_check_line(out.str());
}

std::string with_check_line(const std::string& body) {
    return body + CHECK_KEY + hex64(XXH3_64bits(body.data(), body.size())) + "\n";
}

bool parse_run_description(const std::string& text, RunDescription* result, std::string* problem) {
    auto fail = [&](const std::string& why) {
        *problem = why;
        return false;
    };
    if (text.compare(0, sizeof FIRST_LINE - 1, FIRST_LINE) != 0)
        return fail("it is not a dorvik run description");
    // The check line is the last line; it covers every byte before it.
    if (text.empty() || text.back() != '\n')
        return fail("it is damaged (it does not end with a line feed)");
    const size_t check_at = text.rfind('\n', text.size() - 2);
    if (check_at == std::string::npos) return fail("it is damaged (it has no check line)");
    const std::string check_line = text.substr(check_at + 1, text.size() - check_at - 2);
    uint64_t check = 0;
    if (check_line.compare(0, sizeof CHECK_KEY - 1, CHECK_KEY) != 0 ||
        !parse_hex64(check_line.substr(sizeof CHECK_KEY - 1), &check))
        return fail("it is damaged (its last line is not a check line)");
    if (XXH3_64bits(text.data(), check_at + 1) != check)
        return fail("it is damaged (its checksum does not match its contents)");

    RunDescription d;
    d.version = -1;
    d.ends = 0;
    d.id.clear();
    d.mode.clear();
    d.layout.clear();
    int64_t part_count = -1;
    bool seen[17] = {};
    std::istringstream lines(text.substr(0, check_at + 1));
    std::string line;
    std::vector<std::string> w;
    std::string rest;
    int line_number = 0;
    int length_words = 0;
    while (std::getline(lines, line)) {
        ++line_number;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        int64_t v = 0;
        auto once = [&](int slot) {
            if (seen[slot]) return false;
            seen[slot] = true;
            return true;
        };
        if (line_number == 1) {
            if (!split_words(line, 2, &w, nullptr) || w[0] != FIRST_LINE ||
                !parse_int(w[1], 0, 1000000, &v))
                return fail(where + "not a run description header");
            if (v > RUN_DESCRIPTION_VERSION || v < 1)
                return fail("its layout version " + std::to_string(v) +
                            " is newer than this program reads (" +
                            std::to_string(RUN_DESCRIPTION_VERSION) + ")");
            d.version = static_cast<int>(v);
        } else if (key == "id") {
            if (!once(0)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || w[1].size() != 32)
                return fail(where + "bad run identity");
            for (char c : w[1])
                if (hex_digit(c) < 0) return fail(where + "bad run identity");
            d.id = w[1];
        } else if (key == "mode") {
            if (!once(1)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !known_mode(w[1]))
                return fail(where + "unknown compression mode");
            d.mode = w[1];
        } else if (key == "exact") {
            if (!once(2)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || (w[1] != "yes" && w[1] != "no"))
                return fail(where + "exact must be yes or no");
            d.exact = w[1] == "yes";
        } else if (key == "layout") {
            if (!once(3)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) ||
                (w[1] != "single" && w[1] != "paired" && w[1] != "interleaved"))
                return fail(where + "unknown layout");
            d.layout = w[1];
        } else if (key == "ends") {
            if (!once(4)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 1, 2, &v))
                return fail(where + "ends must be 1 or 2");
            d.ends = static_cast<int>(v);
        } else if (key == "names") {
            if (!once(5)) return fail(where + key + " given twice");
            if (line == "names kept") {
                d.names_kept = true;
            } else {
                if (!split_words(line, 2, &w, &rest) || w[1] != "library" ||
                    !unescaped(rest, &d.library) || d.library.empty())
                    return fail(where + "bad names line");
                d.names_kept = false;
            }
        } else if (key == "quality-offset") {
            if (!once(6)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 33, 64, &v) ||
                (v != 33 && v != 64))
                return fail(where + "quality offset must be 33 or 64");
            d.quality_offset = v;
        } else if (key == "reads") {
            if (!once(7)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 0, INT64_MAX, &d.reads))
                return fail(where + "bad read count");
        } else if (key == "read-length") {
            if (!once(8)) return fail(where + key + " given twice");
            bool two = split_words(line, 3, &w, nullptr);
            if (!two && !split_words(line, 2, &w, nullptr)) return fail(where + "bad read length");
            for (size_t i = 1; i < w.size(); ++i) {
                if (!parse_int(w[i], 0, TEXT_SIZE - 1, &v)) return fail(where + "bad read length");
                d.read_length[i - 1] = static_cast<int32_t>(v);
            }
            length_words = two ? 2 : 1;
        } else if (key == "part-reads") {
            if (!once(9)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 0, INT64_MAX, &d.part_reads))
                return fail(where + "bad part size");
        } else if (key == "lossy") {
            if (!once(10)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 0, 100, &v))
                return fail(where + "bad lossy percentage");
            d.lossy = static_cast<int32_t>(v);
        } else if (key == "unbucketed") {
            if (!once(11)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 0, INT64_MAX, &d.unbucketed))
                return fail(where + "bad unbucketed count");
        } else if (key == "original-bytes") {
            if (!once(12)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) ||
                !parse_int(w[1], 0, INT64_MAX, &d.original_bytes))
                return fail(where + "bad original size");
        } else if (key == "text-bytes" && d.version >= 2) {
            if (!once(15)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 0, INT64_MAX, &d.text_bytes))
                return fail(where + "bad text size");
        } else if (key == "stored-bytes") {
            if (!once(13)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) ||
                !parse_int(w[1], 0, INT64_MAX, &d.stored_bytes))
                return fail(where + "bad stored size");
        } else if (key == "input") {
            RunInput input;
            if (!split_words(line, 2, &w, &rest) || !parse_int(w[1], 0, INT64_MAX, &input.size) ||
                !unescaped(rest, &input.name))
                return fail(where + "bad input line");
            d.inputs.push_back(input);
        } else if (key == "parts") {
            if (!once(14)) return fail(where + key + " given twice");
            if (!split_words(line, 2, &w, nullptr) || !parse_int(w[1], 1, 1000000, &part_count))
                return fail(where + "bad part count");
        } else if (key == "part") {
            int64_t p, e, reads, length;
            if (!split_words(line, 5, &w, nullptr) || !parse_int(w[1], 0, 1000000, &p) ||
                !parse_int(w[2], 1, 2, &e) || !parse_int(w[3], 0, INT64_MAX, &reads) ||
                !parse_int(w[4], 0, TEXT_SIZE - 1, &length))
                return fail(where + "bad part line");
            // Parts and ends follow each other in order: part 0 end 1, part 0 end 2, part 1 ...
            const size_t expected_part = d.parts.empty() ? 0
                                         : (d.parts.back().size() < static_cast<size_t>(d.ends))
                                             ? d.parts.size() - 1
                                             : d.parts.size();
            if (d.ends == 0 || static_cast<size_t>(p) != expected_part ||
                (expected_part == d.parts.size()
                     ? e != 1
                     : static_cast<size_t>(e) != d.parts.back().size() + 1))
                return fail(where + "part out of order");
            if (expected_part == d.parts.size()) d.parts.emplace_back();
            RunPartEnd end;
            end.reads = reads;
            end.read_length = static_cast<int32_t>(length);
            d.parts.back().push_back(end);
        } else if (key == "file") {
            int64_t p, e, size;
            uint64_t hash;
            if (!split_words(line, 6, &w, &rest) || !parse_int(w[1], 0, 1000000, &p) ||
                !parse_int(w[2], 1, 2, &e) || w[3].size() != 1 ||
                !parse_int(w[4], 0, INT64_MAX, &size) || !parse_hex64(w[5], &hash))
                return fail(where + "bad file line");
            if (d.parts.empty() || static_cast<size_t>(p) != d.parts.size() - 1 ||
                static_cast<size_t>(e) != d.parts.back().size())
                return fail(where + "file line outside its part");
            RunPartEnd& end = d.parts.back().back();
            // Bases, qualities, names, and for exact runs the file of what those cannot hold.
            const char kinds[] = "rqnx";
            if (end.files.size() >= 4 || w[3][0] != kinds[end.files.size()])
                return fail(where + "file kinds out of order");
            RunFileEntry f;
            f.kind = w[3][0];
            f.size = size;
            f.hash = hash;
            if (!unescaped(rest, &f.name) || f.name.empty() ||
                f.name.find('/') != std::string::npos)
                return fail(where + "bad file name");
            end.files.push_back(f);
        } else if (key == "digest") {
            std::string digest;
            if (!split_words(line, 1, &w, &rest) || !unescaped(rest, &digest))
                return fail(where + "bad digest line");
            d.digests.push_back(digest);
        } else {
            // Later versions may add lines; this version writes none other.
            return fail(where + "unknown line '" + key.substr(0, 40) + "'");
        }
    }
    for (int slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14})
        if (!seen[slot]) return fail("a required line is missing");
    if (d.version >= 2 && !seen[15]) return fail("a required line is missing");
    if (static_cast<int64_t>(d.parts.size()) != part_count)
        return fail("it lists " + std::to_string(d.parts.size()) + " parts but announces " +
                    std::to_string(part_count));
    int64_t listed_reads = 0;
    for (const auto& part : d.parts) {
        if (static_cast<int>(part.size()) != d.ends) return fail("a part lacks an end");
        for (int e = 0; e < d.ends; ++e) {
            if (part[e].files.size() < 3) return fail("a part lacks a file");
            if (part[e].reads != part[0].reads) return fail("the ends of a part differ in reads");
        }
        if (part[0].reads > INT64_MAX - listed_reads) return fail("bad read count");
        listed_reads += part[0].reads;
    }
    if (listed_reads != d.reads) return fail("its parts do not add up to its read count");
    if ((d.ends == 2) != (d.layout != "single")) return fail("its layout and ends disagree");
    if (length_words != d.ends) return fail("its read lengths and ends disagree");
    *result = d;
    return true;
}

RunDescription load_run_description(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fatal("Cannot open run description %s: %s\n", path, std::strerror(errno));
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
        if (static_cast<int64_t>(text.size()) > MAX_DESCRIPTION_BYTES) {
            std::fclose(file);
            fatal("%s: too large for a run description\n", path);
        }
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) fatal("Cannot read run description %s: %s\n", path, std::strerror(errno));
    RunDescription description;
    std::string problem;
    if (!parse_run_description(text, &description, &problem))
        fatal("%s: run description refused: %s\n", path, problem.c_str());
    place_files_beside(path, &description);
    return description;
}

void write_run_description(const char* path, const RunDescription& description) {
    const std::string text = format_run_description(description);
    char open_name[TEXT_SIZE];
    output_begin_first(path, "", open_name);
    const int fd = output_file_open(open_name);
    if (fd < 0) fatal("Cannot create file %s: %s\n", open_name, std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : ENOSPC;
            close(fd);
            fatal("Cannot write file %s: %s\n", open_name, std::strerror(error));
        }
        done += static_cast<size_t>(wrote);
    }
    if (close(fd) != 0) fatal("Cannot write file %s: %s\n", open_name, std::strerror(errno));
}

bool parse_run_file_name(const char* path, RunFileName* name) {
    const std::string text = path;
    const size_t slash = text.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t ending = sizeof RUN_DESCRIPTION_ENDING - 1;
    if (text.size() > base + ending &&
        text.compare(text.size() - ending, ending, RUN_DESCRIPTION_ENDING) == 0) {
        name->prefix = text.substr(0, text.size() - ending);
        name->is_description = true;
        return true;
    }
    // The last ".dorvik" of the base name followed by a kind letter, after ".PP_E".
    size_t marker = text.rfind(".dorvik");
    if (marker == std::string::npos || marker < base || marker + 7 >= text.size()) return false;
    const char kind = text[marker + 7];
    if (kind != 'r' && kind != 'q' && kind != 'n' && kind != 'x') return false;
    const std::string after = text.substr(marker + 8);
    if (!stream_mode_suffix(after.c_str())) return false;
    // ".PP_E" with at least two digits of part.
    if (marker < base + 5 || text[marker - 2] != '_') return false;
    const char end = text[marker - 1];
    if (end != '1' && end != '2') return false;
    size_t digits_start = marker - 2;
    while (digits_start > base && text[digits_start - 1] >= '0' && text[digits_start - 1] <= '9')
        --digits_start;
    const size_t digit_count = marker - 2 - digits_start;
    if (digit_count < 2 || digit_count > 7 || digits_start == base || text[digits_start - 1] != '.')
        return false;
    name->prefix = text.substr(0, digits_start - 1);
    name->is_description = false;
    name->part = std::atoi(text.substr(digits_start, digit_count).c_str());
    name->end = end - '0';
    name->kind = kind;
    return true;
}

std::string description_path(const std::string& prefix) { return prefix + RUN_DESCRIPTION_ENDING; }

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::vector<std::string> unlisted_run_files(const std::string& prefix,
                                            const RunDescription& description) {
    std::vector<std::string> found;
    const std::string directory = directory_of(prefix);
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) return found;
    while (dirent* entry = readdir(listing)) {
        const std::string path = directory + entry->d_name;
        RunFileName name;
        if (!parse_run_file_name(path.c_str(), &name) || name.is_description ||
            name.prefix != prefix)
            continue;
        bool listed = false;
        for (const auto& part : description.parts)
            for (const RunPartEnd& end : part)
                for (const RunFileEntry& f : end.files) listed = listed || f.name == entry->d_name;
        if (!listed) found.push_back(path);
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    return found;
}

void place_files_beside(const std::string& path, RunDescription* description) {
    RunFileName own;
    if (!parse_run_file_name(path.c_str(), &own) || !own.is_description) return;
    const std::string directory = directory_of(path);
    const std::string prefix = own.prefix.substr(directory.size());
    // The prefix the run was written under: that of every listed name, or nothing to change.
    std::string recorded;
    for (const std::vector<RunPartEnd>& part : description->parts)
        for (const RunPartEnd& end : part)
            for (const RunFileEntry& f : end.files) {
                RunFileName name;
                if (!parse_run_file_name(f.name.c_str(), &name) || name.is_description) return;
                if (recorded.empty()) recorded = name.prefix;
                if (name.prefix != recorded) return;
            }
    if (recorded.empty() || recorded == prefix) return;
    // A description renamed alone, beside the files it was written with, still finds them.
    const RunFileEntry& first = description->parts[0][0].files[0];
    const std::string renamed = prefix + first.name.substr(recorded.size());
    struct stat info;
    if (stat((directory + renamed).c_str(), &info) != 0 &&
        stat((directory + first.name).c_str(), &info) == 0)
        return;
    for (std::vector<RunPartEnd>& part : description->parts)
        for (RunPartEnd& end : part)
            for (RunFileEntry& f : end.files) f.name = prefix + f.name.substr(recorded.size());
}
