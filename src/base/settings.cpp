#include "base/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "base/run_guard.h"

Settings settings;

namespace {

std::mutex& fatal_mutex() {
    static std::mutex mutex;
    return mutex;
}

void (*fatal_hook)() = nullptr;
int fatal_copy_fd = -1;

// Where fatal() writes: standard error, or its copy once messages are silenced.
int error_descriptor = STDERR_FILENO;

}  // namespace

void fatal(const char* format, ...) {
    // A pigz child stopped by the same signal makes writes fail; the signal thread is removing
    // everything and ends the process with the signal's status, so this failure says nothing.
    if (run_guard_interrupted()) {
        for (;;) pause();
    }
    // Only one thread reports; any other thread that fails meanwhile waits here until exit.
    std::unique_lock<std::mutex> reporting(fatal_mutex());
    char message[2 * TEXT_SIZE + 64];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fflush(stdout);
    // The phase ends: no line may be drawn again below the message while the run cleans up.
    progress_end();
    if (error_descriptor == STDERR_FILENO) {
        std::fprintf(stderr, "(ERROR) %s", message);
        std::fflush(stderr);
    } else {
        dprintf(error_descriptor, "(ERROR) %s", message);
    }
    if (fatal_copy_fd >= 0) {
        // Best effort: the message has reached standard error already.
        ssize_t ignored = write(fatal_copy_fd, message, std::strlen(message));
        (void)ignored;
    }
    // Also empties the lists: the removed outputs must not be removed again by a later refusal
    // (with the hook), when a file of the same name may belong to another input.
    run_guard_clean_up();
    if (fatal_hook != nullptr) {
        // The next refusal must be able to report.
        reporting.unlock();
        fatal_hook();
    }
    std::_Exit(1);
}

void set_fatal_hook(void (*hook)()) { fatal_hook = hook; }

void set_fatal_copy(int fd) { fatal_copy_fd = fd; }

void silence_messages() {
    std::fflush(stderr);
    int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a copy (standard error was closed) there is nothing to keep apart.
    if (copy < 0 || null < 0) {
        if (copy >= 0) close(copy);
        if (null >= 0) close(null);
        return;
    }
    dup2(null, STDERR_FILENO);
    close(null);
    error_descriptor = copy;
}

void publish_file(const char* temp_path, const char* final_path) {
    if (std::rename(temp_path, final_path) != 0)
        fatal("Cannot rename %s to %s: %s\n", temp_path, final_path, std::strerror(errno));
    // The final name now holds the file; a later failure of the run removes it as an output.
    output_guard_add(final_path);
}

const char* paired_name(const char* path) {
    static char name[TEXT_SIZE];
    std::snprintf(name, sizeof name, "%s", path);
    char* last_one = std::strrchr(name, '1');
    if (last_one == nullptr) return nullptr;
    *last_one = '2';
    return name;
}

namespace {

std::vector<std::pair<std::string, std::string>>& second_ends() {
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

}  // namespace

void second_end_set(const char* first, const char* second) {
    for (auto& pair : second_ends()) {
        if (pair.first == first) {
            pair.second = second;
            return;
        }
    }
    second_ends().emplace_back(first, second);
}

const char* second_end_file(const char* first) {
    for (const auto& pair : second_ends())
        if (pair.first == first) return pair.second.c_str();
    return paired_name(first);
}
