#include "base/run_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.h"

namespace {

struct Output {
    std::string work;   // the name being written
    std::string final;  // the name it gets on success; empty when written in place
    bool remove;        // unlink `work` on failure (false for devices, pipes, "-")
};

struct Guard {
    std::mutex mutex;
    std::vector<Output> outputs;
    std::vector<std::string> replaced;  // removed by the commit, just before the renames
    std::vector<std::pair<dev_t, ino_t>> inputs;
    std::vector<int> children;
    std::string temp_area;
    std::string temp_parent;  // the folder the run's own folder is in
};

// A temporary directory that a run made holds this file for as long as it exists, so that the
// last run to leave it removes it, whichever run made it; one that was there before the runs has
// none and stays.
constexpr char MADE_MARKER[] = ".dorvik-made";

// Runs that share a temporary directory make and remove their folders in it, and the directory
// itself, one at a time: each holds an exclusive lock on the directory meanwhile. Opens `parent`
// and locks it; -1 with errno ENOENT when it is gone or no longer the folder at that path
// (another run removed it, or removed it and made it again, while this one waited), NO_LOCK when
// it cannot be opened for reading (a folder that may be written but not listed). A file system
// without locks leaves the directory unlocked.
constexpr int NO_LOCK = -2;
int lock_directory(const char* parent) {
    int descriptor = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? -1 : NO_LOCK;
    while (flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (fstat(descriptor, &held) != 0 || stat(parent, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        close(descriptor);
        errno = ENOENT;
        return -1;
    }
    return descriptor;
}

// Closing the descriptor releases the lock.
void unlock_directory(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}

// True when the directory holds nothing but the marker.
// Calls visit(name) for each entry of the open directory `descriptor` but . and .., from its
// start. The entries are read into a buffer on the stack: cleaning up after memory ran out must
// not need memory. False when the directory cannot be read.
template <typename Visit>
bool for_each_entry(int descriptor, Visit&& visit) {
    if (lseek(descriptor, 0, SEEK_SET) != 0) return false;
    alignas(8) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(descriptor, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                visit(entry->d_name);
        }
    }
}

bool holds_only_the_marker(int descriptor) {
    bool marker = false, other = false;
    if (!for_each_entry(descriptor, [&](const char* name) {
            if (std::strcmp(name, MADE_MARKER) == 0)
                marker = true;
            else
                other = true;
        }))
        return false;
    return marker && !other;
}

Guard& guard() {
    static Guard* instance = new Guard;  // never destroyed: the signal thread may outlive main
    return *instance;
}

std::atomic<bool> interrupted{false};

void termination_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

// Caller holds the mutex.
void stop_children(Guard& g) {
    for (int pid : g.children) kill(pid, SIGTERM);
    for (int pid : g.children) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    g.children.clear();
}

// Caller holds the mutex.
void remove_temp_area(Guard& g) {
    if (g.temp_area.empty()) return;
    // On a signal the other threads go on working meanwhile and may add files; once the folder
    // is gone they cannot.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int area = open(g.temp_area.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (area >= 0) {
            for_each_entry(area, [area](const char* name) { unlinkat(area, name, 0); });
            close(area);
        }
        if (rmdir(g.temp_area.c_str()) == 0 || errno != ENOTEMPTY) break;
    }
    // The directory goes with the last run to leave it, when a run made it.
    if (!g.temp_parent.empty()) {
        int parent = lock_directory(g.temp_parent.c_str());
        if (parent >= 0) {
            if (holds_only_the_marker(parent) && unlinkat(parent, MADE_MARKER, 0) == 0)
                rmdir(g.temp_parent.c_str());
            unlock_directory(parent);
        }
    }
    g.temp_area.clear();
    g.temp_parent.clear();
}

// Caller holds the mutex.
void clean_up(Guard& g) {
    stop_children(g);
    for (const Output& output : g.outputs)
        if (output.remove) unlink(output.work.c_str());
    g.outputs.clear();
    remove_temp_area(g);
}

// Set by the signal thread once it runs. A process that forks (--test checks each run in a
// child) must not do so while the thread is still being started: an allocator lock taken by the
// start-up would stay taken in the child, whose first allocation would then wait for ever.
// Never destroyed, like the guard: the signal thread may still be inside notify_one() when the
// main thread, woken, ends the program and runs the destructors of static objects.
struct SignalThreadStart {
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
};

SignalThreadStart& signal_thread_start() {
    static SignalThreadStart* instance = new SignalThreadStart;
    return *instance;
}

void wait_for_signals() {
    sigset_t set;
    termination_signals(&set);
    {
        std::lock_guard<std::mutex> lock(signal_thread_start().mutex);
        signal_thread_start().running = true;
    }
    signal_thread_start().cv.notify_one();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    interrupted = true;
    Guard& g = guard();
    // Taken for good: nothing may begin or commit an output after this point.
    g.mutex.lock();
    std::vector<Output> outputs = g.outputs;
    clean_up(g);
    // A thread that was opening a registered output as the signal came may create it just
    // after it was removed: look again once it has had the time to.
    usleep(20000);
    for (const Output& output : outputs)
        if (output.remove) unlink(output.work.c_str());
    _exit(128 + signal_number);
}

bool is_input(Guard& g, const struct stat& info) {
    for (const auto& input : g.inputs)
        if (input.first == info.st_dev && input.second == info.st_ino) return true;
    return false;
}

}  // namespace

void run_guard_install_signals() {
    sigset_t set;
    termination_signals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_signals).detach();
    SignalThreadStart& start = signal_thread_start();
    std::unique_lock<std::mutex> lock(start.mutex);
    start.cv.wait(lock, [&start] { return start.running; });
}

bool run_guard_interrupted() {
    if (interrupted) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

void run_guard_quiet_exit(int status) {
    run_guard_clean_up();
    _exit(status);
}

void run_guard_clean_up() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    clean_up(g);
}

void output_guard_add(const char* path) {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.outputs.push_back({path, "", true});
}

void output_guard_clear() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.outputs.clear();
    // The run is over: its inputs and the files it replaces belong to it too, so that a later
    // run in the same process (the fuzz targets make many) starts from nothing.
    g.replaced.clear();
    g.inputs.clear();
}

void output_begin(const char* final_path, const char* backend_suffix, char* open_name) {
    Guard& g = guard();
    std::unique_lock<std::mutex> lock(g.mutex);
    struct stat info;
    const bool exists = stat(final_path, &info) == 0;
    if (exists && is_input(g, info)) {
        lock.unlock();
        fatal("Output file %s is one of the input files.\n", final_path);
    }
    const size_t suffix_length = std::strlen(backend_suffix);
    const size_t final_length = std::strlen(final_path);
    if (std::strcmp(final_path, "-") == 0 || (exists && !S_ISREG(info.st_mode))) {
        // Written in place: a device or pipe cannot be replaced, and is not ours to remove.
        std::snprintf(open_name, TEXT_SIZE, "%.*s",
                      static_cast<int>(final_length - std::min(final_length, suffix_length)),
                      final_path);
        g.outputs.push_back({final_path, "", false});
        return;
    }
    // "name" is written as "name.part-PID" + the backend's suffix: in the same folder, so the
    // rename is atomic; plain to see as unfinished; still holding the kind marker and end digit
    // the backends read from the name; and the files of one run differ only where their final
    // names do. A file left under that name by an earlier process of the same id gets "-N".
    std::string work = std::string(final_path) + ".part-" + std::to_string(getpid());
    for (unsigned n = 1;; ++n) {
        struct stat ignored;
        if (lstat((work + backend_suffix).c_str(), &ignored) != 0) break;
        work =
            std::string(final_path) + ".part-" + std::to_string(getpid()) + "-" + std::to_string(n);
    }
    if (work.size() + suffix_length >= static_cast<size_t>(TEXT_SIZE)) {
        lock.unlock();
        fatal("Output file name %s is too long\n", final_path);
    }
    std::snprintf(open_name, TEXT_SIZE, "%s", work.c_str());
    g.outputs.push_back({work + backend_suffix, final_path, true});
}

void output_commit_all() {
    Guard& g = guard();
    std::unique_lock<std::mutex> lock(g.mutex);
    for (const std::string& path : g.replaced) unlink(path.c_str());
    g.replaced.clear();
    for (size_t i = 0; i < g.outputs.size(); ++i) {
        const Output& output = g.outputs[i];
        if (output.final.empty()) continue;
        if (rename(output.work.c_str(), output.final.c_str()) != 0) {
            int error = errno;
            std::string name = output.final;
            // The files renamed already are complete; the rest are removed by fatal().
            g.outputs.erase(g.outputs.begin(), g.outputs.begin() + static_cast<long>(i));
            lock.unlock();
            fatal("Cannot rename the finished output to %s: %s\n", name.c_str(),
                  std::strerror(error));
        }
    }
    g.outputs.clear();
}

void output_replaces(const char* path) {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.replaced.emplace_back(path);
}

void run_input_add(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return;
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.inputs.emplace_back(info.st_dev, info.st_ino);
}

void temp_area_create(const char* parent, char* out) {
    std::string pattern = std::string(parent) + "/dorvik-XXXXXX";
    if (pattern.size() >= static_cast<size_t>(TEXT_SIZE))
        fatal("Temporary directory name is too long: %s\n", parent);
    Guard& g = guard();
    std::unique_lock<std::mutex> lock(g.mutex);
    // Other runs may create `parent` at the same moment, or remove it as the last to leave it:
    // each step is retried instead of trusted, and the folder is made under the directory's lock.
    std::vector<char> name;
    for (int attempt = 0;; ++attempt) {
        struct stat info;
        bool created = false;
        if (stat(parent, &info) != 0) {
            if (mkdir(parent, 0777) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                lock.unlock();
                fatal("Cannot create directory %s.\n", parent);
            }
        } else if (!S_ISDIR(info.st_mode)) {
            lock.unlock();
            fatal("%s exists, but it should be a directory.\n", parent);
        }
        int directory = lock_directory(parent);
        if (directory == -1) {
            if (attempt < 100) continue;
            lock.unlock();
            fatal("Cannot create a temporary folder in %s: %s\n", parent, std::strerror(ENOENT));
        }
        if (created && directory >= 0) {
            int marker = openat(directory, MADE_MARKER, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (marker >= 0) close(marker);
        }
        name.assign(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr) {
            unlock_directory(directory);
            break;
        }
        int error = errno;
        if (created && (directory < 0 || unlinkat(directory, MADE_MARKER, 0) == 0)) rmdir(parent);
        unlock_directory(directory);
        lock.unlock();
        fatal("Cannot create a temporary folder in %s: %s\n", parent, std::strerror(error));
    }
    g.temp_area = name.data();
    g.temp_parent = parent;
    std::snprintf(out, TEXT_SIZE, "%s", name.data());
}

void temp_area_remove() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    remove_temp_area(g);
}

void child_fork_begin() { guard().mutex.lock(); }

void child_fork_end(int pid) {
    Guard& g = guard();
    if (pid > 0) g.children.push_back(pid);
    g.mutex.unlock();
}

void child_forget(int pid) {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    for (size_t i = 0; i < g.children.size(); ++i) {
        if (g.children[i] == pid) {
            g.children.erase(g.children.begin() + static_cast<long>(i));
            return;
        }
    }
}
