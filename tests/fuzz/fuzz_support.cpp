#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The stream module's own stream_init and stream_free, reached through the linker's --wrap: the
// fuzz targets are linked with --wrap for both, so every call from the modules lands in the
// __wrap_ functions below, which keep a list of the streams that are set up. A refused run
// unwinds past its stream_free calls; the list lets the harness release what it left.
extern "C" void __real__Z11stream_initP6Streami(Stream* stream, int32_t mode);
extern "C" void __real__Z11stream_freeP6Stream(Stream* stream);

namespace {

std::vector<Stream*>& live_streams() {
    static std::vector<Stream*> streams;
    return streams;
}

void forget_stream(Stream* stream) {
    std::vector<Stream*>& live = live_streams();
    live.erase(std::remove(live.begin(), live.end(), stream), live.end());
}

std::string& scratch_dir() {
    static std::string dir;
    return dir;
}

int saved_stderr = 2;

constexpr rlim_t FILE_SIZE_LIMIT = rlim_t{64} << 20;

[[noreturn]] void throw_refusal() { throw FuzzRefusal{}; }

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    std::remove(path);
    return 0;
}

// FUZZ_KEEP_FILES set: the scratch directory and the files of the last input are left for a
// look (or to take the archives of a run as seeds).
bool keep_files() { return std::getenv("FUZZ_KEEP_FILES") != nullptr; }

void remove_scratch_dir() {
    if (keep_files()) {
        std::fprintf(stderr, "fuzz: files left in %s\n", scratch_dir().c_str());
        return;
    }
    if (!scratch_dir().empty()) nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" void __wrap__Z11stream_initP6Streami(Stream* stream, int32_t mode) {
    // Recorded first: an init that refuses (unknown mode) has already taken its buffer.
    if (std::find(live_streams().begin(), live_streams().end(), stream) == live_streams().end())
        live_streams().push_back(stream);
    __real__Z11stream_initP6Streami(stream, mode);
}

extern "C" void __wrap__Z11stream_freeP6Stream(Stream* stream) {
    forget_stream(stream);
    __real__Z11stream_freeP6Stream(stream);
}

void fuzz_setup() {
    set_fatal_hook(throw_refusal);
    int copy = dup(2);
    if (copy >= 0) saved_stderr = copy;
    // An input that makes a run write without end is a finding: the file-size limit turns it
    // into a prompt SIGXFSZ report instead of a timeout over a full disk.
    struct rlimit limit = {FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
    setrlimit(RLIMIT_FSIZE, &limit);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dorvik-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch_dir() = name.data();
    std::atexit(remove_scratch_dir);
}

const std::string& fuzz_dir() { return scratch_dir(); }

void fuzz_empty_dir(const std::string& dir) {
    if (keep_files()) return;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            fuzz_empty_dir(path);
        } else {
            unlink(path.c_str());
        }
    }
}

void fuzz_write_file(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        fuzz_fail("harness: cannot write %s\n", path.c_str());
    }
}

bool fuzz_read_file(const std::string& path, std::string* data) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    data->clear();
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) data->append(chunk, got);
    std::fclose(file);
    return true;
}

void fuzz_release_streams() {
    std::vector<Stream*> left = live_streams();
    for (Stream* stream : left) {
        // Bytes held for a file of a refused run are of no use; writing them could refuse again.
        if (stream->handle != 0 && stream->write_mode) stream->position = 0;
        try {
            stream_free(stream);
        } catch (const FuzzRefusal&) {
            std::free(stream->buffer);
            stream->buffer = nullptr;
            stream->handle = 0;
            forget_stream(stream);
        }
    }
}

size_t fuzz_live_streams() { return live_streams().size(); }

void fuzz_reset_settings(int64_t buffer_size) {
    settings = Settings{};
    settings.buffer_size = buffer_size;
    std::snprintf(settings.temp_dir, sizeof settings.temp_dir, "%s/temp", fuzz_dir().c_str());
    settings.start_time = static_cast<int32_t>(std::time(nullptr));
    output_guard_clear();
}

void fuzz_fail(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ssize_t ignored = write(saved_stderr, text, std::strlen(text));
    (void)ignored;
    std::abort();
}

bool parse_decoded_fastq(const std::string& text, std::vector<FastqRecord>* records,
                         std::string* reason) {
    records->clear();
    size_t at = 0;
    auto next_line = [&](std::string* line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        line->assign(text, at, end - at);
        at = end + 1;
        return true;
    };
    while (at < text.size()) {
        FastqRecord record;
        std::string plus;
        if (!next_line(&record.name) || !next_line(&record.bases) || !next_line(&plus) ||
            !next_line(&record.qualities)) {
            *reason = "the text ends inside a record";
            return false;
        }
        if (record.name.empty() || record.name[0] != '@') {
            *reason = "a name line does not start with '@'";
            return false;
        }
        if (plus != "+") {
            *reason = "a third line is not '+'";
            return false;
        }
        if (record.bases.find_first_not_of("ACGTN") != std::string::npos) {
            *reason = "a base is not A, C, G, T or N";
            return false;
        }
        if (record.qualities.size() != record.bases.size()) {
            *reason = "a quality line differs in length from its bases";
            return false;
        }
        for (unsigned char c : record.qualities) {
            if (c < '!' || c > '~') {
                *reason = "a quality character is outside '!' to '~'";
                return false;
            }
        }
        records->push_back(std::move(record));
    }
    return true;
}
