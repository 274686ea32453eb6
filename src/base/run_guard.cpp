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
#include <climits>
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
    std::string work;    // the name being written
    std::string final;   // the name it gets on success; empty when written in place
    bool remove;         // unlink `work` on failure (false for devices, pipes, "-")
    bool first = false;  // renamed before every other output: the switch to the new run
    dev_t device = 0;    // the file output_begin created under `work`
    ino_t inode = 0;
};

struct Guard {
    std::mutex mutex;
    std::vector<Output> outputs;
    std::vector<std::string> replaced;  // removed by the commit, just before the renames
    std::vector<std::pair<dev_t, ino_t>> inputs;
    std::vector<int> children;
    std::string temp_area;
    std::string temp_parent;  // the folder the run's own folder is in
    int temp_lock = -1;       // the run's folder, locked while the run lives
    // The PREFIX.lock files of run_lock, each with its locked descriptor.
    std::vector<std::pair<std::string, int>> locks;
};

// A temporary directory that a run made holds this file for as long as it exists, so that the
// last run to leave it removes it, whichever run made it; one that was there before the runs has
// none and stays.
constexpr char MADE_MARKER[] = ".dorvik-made";

// The name ending of a run description, which a run on a prefix writes beside its data files.
constexpr char RUN_DESCRIPTION_NAME_ENDING[] = ".dorvik";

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
    if (g.temp_lock >= 0) close(g.temp_lock);
    g.temp_lock = -1;
    g.temp_area.clear();
    g.temp_parent.clear();
}

// Caller holds the mutex.
void release_lock(Guard& g) {
    // Removed while still held: a run that opened the file meanwhile finds, once it has the lock,
    // that the name no longer leads to it and starts again.
    for (const auto& held : g.locks) {
        unlink(held.first.c_str());
        close(held.second);
    }
    g.locks.clear();
}

// Caller holds the mutex.
void clean_up(Guard& g) {
    stop_children(g);
    for (const Output& output : g.outputs)
        if (output.remove) unlink(output.work.c_str());
    g.outputs.clear();
    remove_temp_area(g);
    release_lock(g);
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

namespace {

// What kind of thing an existing name is, for the messages that refuse it.
const char* kind_of(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISBLK(info.st_mode)) return "a block device";
    if (S_ISCHR(info.st_mode)) return "a character device";
    if (S_ISFIFO(info.st_mode)) return "a named pipe";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (S_ISDIR(info.st_mode)) return "a folder";
    return "not a regular file";
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor;
    do {
        descriptor = open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// True when `path` lies inside the run's own temporary folder. Caller holds the mutex.
bool in_temp_area(const Guard& g, const char* path) {
    const size_t length = g.temp_area.size();
    return length > 0 && std::strncmp(path, g.temp_area.c_str(), length) == 0 &&
           path[length] == '/';
}

// Unlinks `path` when it is a regular file of the user's own; true when it is gone.
bool remove_own_file(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0) return errno == ENOENT;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) return false;
    return unlink(path) == 0 || errno == ENOENT;
}

// Refuses a final output name that exists and is not a regular file of the user's own, or is one
// of the run's inputs. Caller holds the mutex (through `lock`, released before a refusal).
void check_final_name(Guard& g, std::unique_lock<std::mutex>& lock, const char* final_path) {
    struct stat info, target;
    if (lstat(final_path, &info) != 0) {
        if (errno == ENOENT) return;
        const int error = errno;
        lock.unlock();
        fatal("Cannot inspect output file %s: %s\n", final_path, std::strerror(error));
    }
    if ((stat(final_path, &target) == 0 && is_input(g, target)) || is_input(g, info)) {
        lock.unlock();
        fatal("Output file %s is one of the input files.\n", final_path);
    }
    if (!S_ISREG(info.st_mode)) {
        lock.unlock();
        fatal(
            "Output file %s exists and is %s: it is neither replaced nor written through. "
            "Remove it or choose another output name.\n",
            final_path, kind_of(info));
    }
    if (info.st_uid != geteuid()) {
        lock.unlock();
        fatal(
            "Output file %s exists and belongs to another user (uid %u): it is not replaced. "
            "Remove it or choose another output name.\n",
            final_path, static_cast<unsigned>(info.st_uid));
    }
}

void begin_output(const char* final_path, const char* backend_suffix, char* open_name, bool first) {
    Guard& g = guard();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (std::strcmp(final_path, "-") == 0) {
        std::snprintf(open_name, TEXT_SIZE, "-");
        g.outputs.push_back({final_path, "", false});
        return;
    }
    check_final_name(g, lock, final_path);
    // "name" is written as "name.part-PID" + the backend's suffix: in the same folder, so the
    // rename is atomic; plain to see as unfinished; still holding the kind marker and end digit
    // the backends read from the name; and the files of one run differ only where their final
    // names do. The file is created here, exclusively: a name that exists (left by an earlier
    // process of the same id, or planted) gets "-N" instead, and is never opened.
    const std::string stem = std::string(final_path) + ".part-" + std::to_string(getpid());
    std::string work = stem;
    for (unsigned n = 1;; ++n) {
        if (work.size() + std::strlen(backend_suffix) >= static_cast<size_t>(TEXT_SIZE)) {
            lock.unlock();
            fatal("Output file name %s is too long\n", final_path);
        }
        const std::string name = work + backend_suffix;
        const int descriptor = file_create(name.c_str());
        if (descriptor >= 0) {
            struct stat info;
            const bool known = fstat(descriptor, &info) == 0;
            close(descriptor);
            Output output{name, final_path, true, first};
            output.device = known ? info.st_dev : 0;
            output.inode = known ? info.st_ino : 0;
            g.outputs.push_back(output);
            break;
        }
        if (errno != EEXIST || n > 1000) {
            const int error = errno;
            lock.unlock();
            fatal("Cannot create output file %s: %s\n", name.c_str(), std::strerror(error));
        }
        work = stem + "-" + std::to_string(n);
    }
    std::snprintf(open_name, TEXT_SIZE, "%s", work.c_str());
}

// Writes what the kernel holds of a file or folder to the disk; errors other than a file system
// that cannot are fatal to the caller through the returned errno (0 when done).
int sync_path(const char* path, bool folder) {
    const int descriptor =
        open_retrying(path, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return errno;
    int error = 0;
    if (fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    close(descriptor);
    return error;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int file_create(const char* path) { return open_retrying(path, CREATE_FLAGS, 0666); }

int file_create_at(int directory, const char* name) {
    int descriptor;
    do {
        descriptor = openat(directory, name, CREATE_FLAGS, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

int output_file_open(const char* path) {
    Guard& g = guard();
    std::unique_lock<std::mutex> lock(g.mutex);
    for (const Output& output : g.outputs) {
        if (output.work != path) continue;
        if (!output.remove) return open_retrying(path, O_WRONLY | O_CLOEXEC);
        const int descriptor = open_retrying(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return -1;
        struct stat info;
        if (fstat(descriptor, &info) != 0 || info.st_dev != output.device ||
            info.st_ino != output.inode) {
            close(descriptor);
            lock.unlock();
            fatal("Output file %s was removed or replaced by another file while the run wrote it\n",
                  path);
        }
        return descriptor;
    }
    // A temporary file may be written again under its name; nobody else can enter the folder.
    const bool temporary = in_temp_area(g, path);
    lock.unlock();
    int descriptor = file_create(path);
    if (descriptor < 0 && errno == EEXIST) {
        if (temporary ? unlink(path) == 0 || errno == ENOENT : remove_own_file(path))
            descriptor = file_create(path);
        else
            errno = EEXIST;
    }
    return descriptor;
}

bool output_written_in_place(const char* name) {
    if (std::strcmp(name, "-") == 0) return true;
    struct stat link, target;
    if (lstat(name, &link) != 0) return false;
    if (stat(name, &target) != 0) {
        if (S_ISLNK(link.st_mode))
            fatal(
                "Output %s is a symbolic link that leads nowhere: remove it or choose another "
                "output name.\n",
                name);
        return false;
    }
    if (S_ISREG(target.st_mode) || S_ISDIR(target.st_mode)) return false;
    const uid_t me = geteuid();
    const bool trusted =
        (link.st_uid == me || link.st_uid == 0) && (target.st_uid == me || target.st_uid == 0);
    if ((S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)) && trusted) return true;
    if (!trusted)
        fatal(
            "Output %s is %s of another user (uid %u): it is not written. Remove it or choose "
            "another output name.\n",
            name, kind_of(S_ISLNK(link.st_mode) ? link : target),
            static_cast<unsigned>(S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0
                                      ? link.st_uid
                                      : target.st_uid));
    fatal(
        "Output %s is %s: only a regular file, a character device (/dev/null) or a named pipe "
        "is written. Choose another output name.\n",
        name, kind_of(target));
}

void output_in_place(const char* name) {
    if (!output_written_in_place(name))
        fatal("Output %s is not a device or a named pipe to write as it is.\n", name);
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.outputs.push_back({name, "", false});
}

void output_begin(const char* final_path, const char* backend_suffix, char* open_name) {
    begin_output(final_path, backend_suffix, open_name, false);
}

void output_begin_first(const char* final_path, const char* backend_suffix, char* open_name) {
    begin_output(final_path, backend_suffix, open_name, true);
}

void output_commit_all() {
    Guard& g = guard();
    // Everything written reaches the disk before any name moves, so that a power cut after a
    // rename cannot leave a final name on data that was never written. The flushing, which may
    // take long, is done before the guard is taken: a termination signal meanwhile still undoes
    // the run, as any time before the switch.
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> held(g.mutex);
        for (const Output& output : g.outputs)
            if (!output.final.empty()) pending.push_back(output.work);
    }
    for (const std::string& work : pending) {
        const int error = sync_path(work.c_str(), false);
        if (error != 0 && error != ENOENT && error != ELOOP)
            fatal("Cannot write %s to the disk: %s\n", work.c_str(), std::strerror(error));
    }
    std::unique_lock<std::mutex> lock(g.mutex);
    std::vector<std::string> folders;
    for (const Output& output : g.outputs) {
        if (output.final.empty()) continue;
        // The name must still lead to the file this run wrote: in a folder where others may
        // rename entries, another user could have put something else in its place.
        const int descriptor =
            open_retrying(output.work.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (descriptor < 0 || fstat(descriptor, &info) != 0 || info.st_dev != output.device ||
            info.st_ino != output.inode) {
            if (descriptor >= 0) close(descriptor);
            const std::string name = output.work;
            lock.unlock();
            fatal("Output file %s was removed or replaced by another file while the run wrote it\n",
                  name.c_str());
        }
        const int error = fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
        close(descriptor);
        if (error != 0) {
            const std::string name = output.work;
            lock.unlock();
            fatal("Cannot write %s to the disk: %s\n", name.c_str(), std::strerror(error));
        }
        const std::string folder = folder_of(output.final);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    std::stable_partition(g.outputs.begin(), g.outputs.end(),
                          [](const Output& output) { return output.first; });
    const bool switched = !g.outputs.empty() && g.outputs.front().first;
    size_t renamed = 0;
    for (const Output& output : g.outputs) renamed += output.final.empty() ? 0 : 1;
    if (!switched && renamed > 1) {
        for (const Output& output : g.outputs)
            if (!output.final.empty()) remove_own_file(output.final.c_str());
    }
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
        // Checked again after the move: a file put in place of the working one between the check
        // above and the rename is not left under the final name.
        struct stat moved;
        if (lstat(output.final.c_str(), &moved) != 0 || moved.st_dev != output.device ||
            moved.st_ino != output.inode) {
            unlink(output.final.c_str());
            std::string name = output.work;
            g.outputs.erase(g.outputs.begin(), g.outputs.begin() + static_cast<long>(i) + 1);
            lock.unlock();
            fatal("Output file %s was removed or replaced by another file while the run wrote it\n",
                  name.c_str());
        }
        // The switch reaches the disk before the files it now vouches for move.
        if (output.first) sync_path(folder_of(output.final).c_str(), true);
    }
    g.outputs.clear();
    for (const std::string& path : g.replaced) unlink(path.c_str());
    g.replaced.clear();
    for (const std::string& folder : folders) sync_path(folder.c_str(), true);
}

void output_replaces(const char* path) {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.replaced.emplace_back(path);
}

namespace {

constexpr char LOCK_ENDING[] = ".lock";
constexpr char LOCK_TEXT[] = "dorvik run lock: process ";

// True when `rest`, what follows a prefix in a file name, is a name that a run on that prefix
// writes: ".dorvik", ".NN_E.dorvikK..." of the archive, "_E.fastq..." or "_E.partNN.fastq..." of
// a decompression.
bool written_by_prefix(const std::string& rest, bool archive = true, bool restored = true) {
    if (rest == RUN_DESCRIPTION_NAME_ENDING) return archive;
    size_t at = 0;
    auto digits = [&rest, &at]() {
        const size_t start = at;
        while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at;
        return at - start;
    };
    if (rest.compare(0, 1, ".") == 0) {
        if (!archive) return false;
        at = 1;
        if (digits() < 2 || rest.compare(at, 1, "_") != 0) return false;
        at += 1;
        if (at >= rest.size() || (rest[at] != '1' && rest[at] != '2')) return false;
        return rest.compare(at + 1, 7, ".dorvik") == 0;
    }
    if (rest.compare(0, 1, "_") == 0) {
        if (!restored) return false;
        at = 1;
        if (digits() < 1) return false;
        if (rest.compare(at, 5, ".part") == 0) {
            at += 5;
            if (digits() < 1) return false;
        }
        return rest.compare(at, 6, ".fastq") == 0;
    }
    return false;
}

// The process id of a working name "FINAL.part-PID[-N][suffix]", with FINAL; 0 when the name is
// not one.
long working_name_process(const std::string& name, std::string* final_name) {
    const size_t marker = name.rfind(".part-");
    if (marker == std::string::npos || marker == 0) return 0;
    size_t at = marker + 6;
    long pid = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000)
        pid = pid * 10 + (name[at++] - '0');
    if (pid <= 0 || at == marker + 6) return 0;
    if (at < name.size() && name[at] != '-' && name[at] != '.') return 0;
    *final_name = name.substr(0, marker);
    return pid;
}

bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Working files in the folder of `prefix` whose process is gone: this prefix's are removed (the
// run holds its lock, so no run writes them), others named.
void clear_dead_working_files(const std::string& prefix) {
    const std::string folder = folder_of(prefix);
    const size_t slash = prefix.rfind('/');
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const int directory = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    std::vector<std::string> removed, named;
    std::vector<std::string> names;
    for_each_entry(directory, [&names](const char* name) { names.emplace_back(name); });
    for (const std::string& name : names) {
        std::string final_name;
        const long pid = working_name_process(name, &final_name);
        if (pid == 0 || pid == getpid() || !process_gone(pid)) continue;
        struct stat info;
        if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        const bool ours = final_name.size() > base.size() &&
                          final_name.compare(0, base.size(), base) == 0 &&
                          written_by_prefix(final_name.substr(base.size()));
        if (ours && info.st_uid == geteuid() && unlinkat(directory, name.c_str(), 0) == 0)
            removed.push_back(name);
        else
            named.push_back(name);
    }
    close(directory);
    const std::string where = folder == "." ? "" : folder + "/";
    if (!removed.empty())
        std::fprintf(stderr,
                     "Removed %zu working file(s) of an earlier run into %s that did not finish "
                     "(%s%s%s)\n",
                     removed.size(), prefix.c_str(), where.c_str(), removed.front().c_str(),
                     removed.size() > 1 ? ", ..." : "");
    if (!named.empty())
        std::fprintf(stderr,
                     "Warning: %zu working file(s) of runs that did not finish are in %s (%s%s%s); "
                     "remove them if no run writes them\n",
                     named.size(), folder.c_str(), where.c_str(), named.front().c_str(),
                     named.size() > 1 ? ", ..." : "");
}

}  // namespace

void run_lock(const char* prefix) {
    const std::string path = std::string(prefix) + LOCK_ENDING;
    if (path.size() >= static_cast<size_t>(TEXT_SIZE))
        fatal("Output name %s is too long\n", prefix);
    {
        // A lock the run holds already (flock locks belong to one open file, so a second open
        // of it would wait on the run itself).
        Guard& g = guard();
        std::lock_guard<std::mutex> lock(g.mutex);
        for (const auto& held : g.locks)
            if (held.first == path) return;
    }
    int descriptor = -1;
    for (int attempt = 0;; ++attempt) {
        descriptor = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            const int error = errno;
            if (error == ELOOP)
                fatal(
                    "Cannot lock %s: %s is a symbolic link. Remove it or choose another "
                    "output name.\n",
                    prefix, path.c_str());
            fatal("Cannot lock %s (%s): %s\n", prefix, path.c_str(), std::strerror(error));
        }
        struct stat held;
        if (fstat(descriptor, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
            close(descriptor);
            fatal(
                "Cannot lock %s: %s exists and is not a lock file of your own. Remove it or "
                "choose another output name.\n",
                prefix, path.c_str());
        }
        char text[256] = {};
        ssize_t got = pread(descriptor, text, sizeof text - 1, 0);
        if (got < 0) got = 0;
        text[got] = '\0';
        if (got > 0 && std::strncmp(text, LOCK_TEXT, std::strlen(LOCK_TEXT)) != 0) {
            close(descriptor);
            fatal(
                "Cannot lock %s: %s exists and is not a lock file of dorvik. Remove it or "
                "choose another output name.\n",
                prefix, path.c_str());
        }
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(descriptor);
            if (error == EWOULDBLOCK) {
                char* end = std::strchr(text, '\n');
                if (end != nullptr) *end = '\0';
                fatal(
                    "Another run is writing %s now (%s): wait until it ends, or choose "
                    "another output name.\n",
                    prefix,
                    got > 0 ? text + std::strlen(LOCK_TEXT) - std::strlen("process ")
                            : "a run that is starting");
            }
            // A file system without locks: the run goes on without one.
            if (error == ENOLCK || error == EOPNOTSUPP) break;
            fatal("Cannot lock %s (%s): %s\n", prefix, path.c_str(), std::strerror(error));
        }
        struct stat named;
        if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            break;
        // The run that held it removed the file as it ended: lock the next one.
        close(descriptor);
        descriptor = -1;
        if (attempt > 100) fatal("Cannot lock %s: its lock file keeps changing\n", prefix);
    }
    if (descriptor >= 0) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        char text[512];
        const int length = std::snprintf(text, sizeof text, "%s%ld on %s\n", LOCK_TEXT,
                                         static_cast<long>(getpid()), host);
        if (ftruncate(descriptor, 0) == 0) {
            ssize_t ignored = pwrite(descriptor, text, static_cast<size_t>(length), 0);
            (void)ignored;
        }
        Guard& g = guard();
        std::lock_guard<std::mutex> lock(g.mutex);
        g.locks.emplace_back(path, descriptor);
    }
    clear_dead_working_files(prefix);
}

namespace {

// The final names beside `prefix` that a run on it writes (archive files, or restored outputs),
// sorted, as paths; with `own_files_only`, only those that are regular files of the user's own.
std::vector<std::string> names_written_by_prefix(const char* prefix, bool archive,
                                                 bool own_files_only) {
    const std::string folder = folder_of(prefix);
    const char* slash = std::strrchr(prefix, '/');
    const std::string base = slash == nullptr ? prefix : slash + 1;
    std::vector<std::string> names;
    const int directory = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return names;
    for_each_entry(directory, [&](const char* name) {
        const std::string text = name;
        std::string ignored;
        struct stat info;
        if (text.size() > base.size() && text.compare(0, base.size(), base) == 0 &&
            working_name_process(text, &ignored) == 0 &&
            written_by_prefix(text.substr(base.size()), archive, !archive) &&
            (!own_files_only || (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISREG(info.st_mode) && info.st_uid == geteuid())))
            names.push_back(slash == nullptr ? text : folder + "/" + text);
    });
    close(directory);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void check_prefix_outputs(const char* prefix, bool archive) {
    for (const std::string& path : names_written_by_prefix(prefix, archive, false)) {
        Guard& g = guard();
        std::unique_lock<std::mutex> lock(g.mutex);
        check_final_name(g, lock, path.c_str());
    }
}

void output_replaces_earlier_restore(const char* prefix) {
    const std::vector<std::string> names = names_written_by_prefix(prefix, false, true);
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    for (const std::string& path : names) {
        bool replaced = false;
        for (const Output& output : g.outputs) replaced = replaced || output.final == path;
        if (!replaced) g.replaced.push_back(path);
    }
}

void run_unlock() {
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    release_lock(g);
}

void run_input_add(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return;
    Guard& g = guard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.inputs.emplace_back(info.st_dev, info.st_ino);
}

namespace {

// Inside each run's own temporary folder while the run lives: the folder is locked (flock) for
// as long as the run lives, so a folder that holds this file and is not locked was left by a run
// that is gone.
constexpr char RUN_MARKER[] = ".dorvik-run";

// Refuses a temporary parent folder that another user could use to redirect the run's files:
// one that is another user's, or that lies in a folder (itself or any folder above it) where
// users other than the owner may rename entries (writable by others and not sticky).
// Called before the guard's mutex is taken. `parent` that does not exist yet is checked through
// the folder it will be made in.
void check_temp_parent(const char* parent) {
    struct stat info;
    const bool exists = stat(parent, &info) == 0;
    const std::string named = exists ? std::string(parent) : folder_of(parent);
    char resolved[PATH_MAX];
    if (realpath(named.c_str(), resolved) == nullptr) {
        if (!exists) return;  // its creation says why
        fatal("Cannot use the temporary directory %s: %s\n", parent, std::strerror(errno));
    }
    if (exists && S_ISDIR(info.st_mode) && info.st_uid != geteuid() && info.st_uid != 0)
        fatal(
            "Temporary directory %s belongs to another user (uid %u), who could swap the run's "
            "files for links: choose a folder of your own with -t.\n",
            parent, static_cast<unsigned>(info.st_uid));
    std::string folder = resolved;
    for (;;) {
        if (stat(folder.c_str(), &info) != 0)
            fatal("Cannot use the temporary directory %s: %s: %s\n", parent, folder.c_str(),
                  std::strerror(errno));
        if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
            fatal(
                "Temporary directory %s is in %s, which every user may write and which is not "
                "sticky, so another user could swap the run's files for links: choose another "
                "folder with -t (or make that one sticky: chmod +t).\n",
                parent, folder.c_str());
        if (folder == "/") break;
        folder = folder_of(folder);
    }
}

// Removes the folders of the user's own runs that are gone from the open temporary directory
// `directory` (caller holds its lock), and names the others' left there.
void clear_dead_run_folders(int directory, const char* parent) {
    std::vector<std::string> names;
    for_each_entry(directory, [&names](const char* name) {
        if (std::strncmp(name, "dorvik-", 7) == 0 && std::strlen(name) == 13)
            names.emplace_back(name);
    });
    size_t removed = 0;
    std::vector<std::string> named;
    for (const std::string& name : names) {
        const int folder =
            openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat info, marker;
        const bool gone = fstat(folder, &info) == 0 &&
                          fstatat(folder, RUN_MARKER, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
                          flock(folder, LOCK_EX | LOCK_NB) == 0;
        if (gone && info.st_uid == geteuid()) {
            for_each_entry(folder, [folder](const char* entry) { unlinkat(folder, entry, 0); });
            if (unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        } else if (gone) {
            named.push_back(name);
        }
        close(folder);
    }
    if (removed > 0)
        std::fprintf(stderr,
                     "Removed %zu temporary folder(s) of earlier runs that did not finish "
                     "from %s\n",
                     removed, parent);
    if (!named.empty())
        std::fprintf(stderr,
                     "Warning: %s holds %zu temporary folder(s) of other users' runs that did not "
                     "finish (%s%s)\n",
                     parent, named.size(), named.front().c_str(), named.size() > 1 ? ", ..." : "");
}

}  // namespace

void temp_area_create(const char* parent, char* out) {
    std::string pattern = std::string(parent) + "/dorvik-XXXXXX";
    if (pattern.size() >= static_cast<size_t>(TEXT_SIZE))
        fatal("Temporary directory name is too long: %s\n", parent);
    check_temp_parent(parent);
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
                // Shared by every user (umask 0): sticky, so that none renames another's folder.
                if (stat(parent, &info) == 0 && (info.st_mode & S_IWOTH) != 0)
                    chmod(parent, (info.st_mode & 07777) | S_ISVTX);
            } else if (errno != EEXIST) {
                const int error = errno;
                lock.unlock();
                fatal("Cannot create directory %s: %s\n", parent, std::strerror(error));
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
        if (directory >= 0) clear_dead_run_folders(directory, parent);
        if (mkdtemp(name.data()) != nullptr) {
            const int own =
                open_retrying(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (own >= 0 && flock(own, LOCK_EX | LOCK_NB) == 0) {
                const int marker = file_create_at(own, RUN_MARKER);
                if (marker >= 0) close(marker);
            }
            g.temp_lock = own;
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
