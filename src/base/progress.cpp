#include "base/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/settings.h"

namespace {

constexpr int REDRAW_MILLISECONDS = 200;
constexpr int DEFAULT_WIDTH = 80;
constexpr int MAX_WIDTH = 512;

struct ProgressState {
    bool running = false;  // between progress_start and progress_end
    bool paused = false;   // hidden until the next update (a timed phase: for a moment)
    double paused_at = 0;  // when it was hidden
    bool shown = false;    // a line is on the terminal now
    char label[160] = "";
    ProgressUnit unit = PROGRESS_BYTES;
    int64_t total = 0;
    int64_t done = 0;
    int64_t reads = 0;
    double started = 0;
};

// The state is shared with the thread that draws: a long step of the main thread (a file being
// compressed as it is closed) would otherwise freeze the line.
std::mutex& state_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: the drawer outlives main
    return *mutex;
}
ProgressState state;

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whether a line is drawn in this process: -1 until the first phase starts, then 0 or 1. Read by
// fatal() on any thread.
std::atomic<int> enabled{-1};

bool state_enabled_fast() { return enabled.load() == 1; }

bool progress_enabled() {
    if (enabled.load() < 0) enabled = !settings.quiet && isatty(STDERR_FILENO) == 1 ? 1 : 0;
    return enabled.load() == 1;
}

int terminal_width() {
    winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col < MAX_WIDTH ? size.ws_col : MAX_WIDTH;
    return DEFAULT_WIDTH;
}

// The decimal unit (k, M, G, T) that keeps `amount` below 1000, and its divisor.
const char* unit_of(double amount, double* divisor) {
    const char* units[] = {"", "k", "M", "G", "T"};
    int unit = 0;
    *divisor = 1.0;
    while (amount / *divisor >= 1000.0 && unit < 4) {
        *divisor *= 1000.0;
        ++unit;
    }
    return units[unit];
}

// "12.3/97.4 MB": both amounts in the unit of the total (of the amount done when there is none).
void format_amounts(char* out, size_t size, double done, double total, const char* what) {
    double divisor;
    const char* unit = unit_of(total > 0 ? total : done, &divisor);
    const char* format = divisor == 1.0 ? "%.0f" : "%.1f";
    char done_text[32];
    std::snprintf(done_text, sizeof done_text, format, done / divisor);
    if (total > 0) {
        char total_text[32];
        std::snprintf(total_text, sizeof total_text, format, total / divisor);
        std::snprintf(out, size, "%s/%s %s%s", done_text, total_text, unit, what);
    } else {
        std::snprintf(out, size, "%s %s%s", done_text, unit, what);
    }
}

void format_clock(char* out, size_t size, double seconds) {
    if (seconds < 0) seconds = 0;
    long long whole = static_cast<long long>(seconds + 0.5);
    std::snprintf(out, size, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
}

// With the mutex held.
void draw() {
    char line[MAX_WIDTH + 1];
    // One column stays free: a line that fills the last column makes some terminals wrap.
    progress_format(line, terminal_width() - 1, state.label, state.unit, state.done, state.total,
                    state.reads, monotonic_seconds() - state.started);
    std::fprintf(stderr, "\r%s\033[K", line);
    std::fflush(stderr);
    state.shown = true;
}

// With the mutex held.
void hide() {
    if (!state.shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    state.shown = false;
}

// Redraws the line five times a second while a phase runs. Detached: it ends with the process.
void drawer() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(REDRAW_MILLISECONDS));
        std::lock_guard<std::mutex> lock(state_mutex());
        // A timed phase gets no updates: after a message it comes back by itself, once the
        // message (written right after the hide) is out.
        if (state.running && state.paused && state.unit == PROGRESS_TIME &&
            monotonic_seconds() - state.paused_at >= REDRAW_MILLISECONDS / 1000.0)
            state.paused = false;
        if (state.running && !state.paused) draw();
    }
}

void start_drawer() {
    static bool started = false;
    if (started) return;
    started = true;
    std::thread(drawer).detach();
}

}  // namespace

void progress_format(char* out, int width, const char* label, ProgressUnit unit, int64_t done,
                     int64_t total, int64_t reads, double elapsed) {
    if (width < 1) width = 1;
    if (width > MAX_WIDTH) width = MAX_WIDTH;
    char amounts[96];
    format_amounts(amounts, sizeof amounts, static_cast<double>(done), static_cast<double>(total),
                   unit == PROGRESS_BYTES ? "B" : " reads");
    double divisor;
    const double rate = elapsed > 0 ? static_cast<double>(reads) / elapsed : 0.0;
    const char* rate_unit = unit_of(rate, &divisor);
    char since[32];
    format_clock(since, sizeof since, elapsed);

    char text[4 * MAX_WIDTH];
    int length;
    if (unit == PROGRESS_TIME) {
        length = std::snprintf(text, sizeof text, "%s, elapsed %s", label, since);
    } else if (total > 0) {
        double fraction = static_cast<double>(done) / static_cast<double>(total);
        if (fraction > 1) fraction = 1;
        if (fraction < 0) fraction = 0;
        char left[32] = "?";
        if (done > 0) format_clock(left, sizeof left, elapsed * (1.0 - fraction) / fraction);
        length =
            std::snprintf(text, sizeof text, "%s: %s (%.0f%%), %.0f%s reads/s, elapsed %s, left %s",
                          label, amounts, 100.0 * fraction, rate / divisor, rate_unit, since, left);
    } else {
        length = std::snprintf(text, sizeof text, "%s: %s, %.0f%s reads/s, elapsed %s", label,
                               amounts, rate / divisor, rate_unit, since);
    }
    if (length > width) length = width;
    if (length < 0) length = 0;
    std::memcpy(out, text, static_cast<size_t>(length));
    out[length] = '\0';
}

void progress_start(const char* label, int64_t total, ProgressUnit unit) {
    progress_end();
    if (!progress_enabled()) return;
    std::lock_guard<std::mutex> lock(state_mutex());
    state.running = true;
    state.paused = false;
    std::snprintf(state.label, sizeof state.label, "%s", label);
    state.unit = unit;
    state.total = total;
    state.done = 0;
    state.reads = 0;
    state.started = monotonic_seconds();
    start_drawer();
}

void progress_update(int64_t done, int64_t reads) {
    if (!state_enabled_fast()) return;
    std::lock_guard<std::mutex> lock(state_mutex());
    state.done = done;
    state.reads = reads;
    state.paused = false;
}

void progress_hide() {
    if (!state_enabled_fast()) return;
    std::lock_guard<std::mutex> lock(state_mutex());
    state.paused = true;
    state.paused_at = monotonic_seconds();
    hide();
}

void progress_end() {
    if (!state_enabled_fast()) return;
    std::lock_guard<std::mutex> lock(state_mutex());
    hide();
    state.running = false;
}
