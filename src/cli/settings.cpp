/*
 * Holds the global settings and the common exit on errors. Paths given to output_guard_add are
 * deleted when fatal ends the process, unless output_guard_clear has emptied the list before. The
 * list has no lock of its own.
 */
#include "cli/settings.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

Settings settings;

namespace {

std::vector<std::string>& guarded_outputs() {
    static std::vector<std::string> paths;
    return paths;
}

std::mutex& fatal_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void fatal(const char* format, ...) {
    // Only one thread reports; any other thread that fails meanwhile waits here until exit.
    fatal_mutex().lock();
    char message[2 * TEXT_SIZE + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fflush(stdout);
    std::fprintf(stderr, "(ERROR) %s", message);
    std::fflush(stderr);
    for (const std::string& path : guarded_outputs()) unlink(path.c_str());
    std::_Exit(1);
}

void output_guard_add(const char* path) { guarded_outputs().emplace_back(path); }

void output_guard_clear() { guarded_outputs().clear(); }

// Changes the last 1 anywhere in the path: XX_1.fq gives XX_2.fq. The result sits in one static
// buffer that the next call overwrites.
const char* paired_name(const char* path) {
    static char name[TEXT_SIZE];
    std::snprintf(name, sizeof name, "%s", path);
    char* last_one = std::strrchr(name, '1');
    if (last_one == nullptr) return nullptr;
    *last_one = '2';
    return name;
}
