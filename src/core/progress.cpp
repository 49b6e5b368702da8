// Progress line: see progress.h.
#include "core/progress.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/format.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"

namespace {

constexpr long REDRAW_MS = 200;  // at most five redraws a second

// Process-wide state of the one line; trivially destructible, so nothing
// runs at exit except the atexit hook below.
struct progress_state {
    bool active = false;  // a run is being shown
    pid_t owner = 0;      // process that draws it
    char job[64] = "";
    char unit[32] = "";
    unsigned long total = 0;
    unsigned long groups = 0, entries = 0;
    long long start_ms = 0, last_draw_ms = 0;
    std::size_t shown = 0;  // length of the text on the terminal now
    bool summary = false;   // the last run was shown: its summary goes there too
    bool hook_set = false;
};

progress_state ps;

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write_all(const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w <= 0) return;  // a terminal that went away: nothing to do
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Draws the current counts over the previous text; pads with blanks when
// the new text is shorter, so no characters of the old one remain.
void draw(long long now, bool end_line) {
    double secs = static_cast<double>(now - ps.start_ms) / 1000.0;
    std::string line = "\r" + progress_text(ps.job, ps.groups, ps.total, ps.unit, ps.entries, secs);
    std::size_t len = line.size() - 1;
    if (len < ps.shown) line.append(ps.shown - len, ' ');
    ps.shown = len;
    if (end_line) line += '\n';
    write_all(line.data(), line.size());
    ps.last_draw_ms = now;
}

bool mine() {
    return ps.active && ps.owner == ::getpid();
}

// A run that ends the process before progress_finish (a fatal error): show
// the last counts and end the line, so the prompt starts on a fresh one.
void end_at_exit() {
    if (mine()) draw(monotonic_ms(), true);
    ps.active = false;
}

void copy_text(char* dst, std::size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

}  // namespace

bool progress_wanted(int fd, bool debug, bool admin) {
    return admin && !debug && ::isatty(fd) == 1;
}

std::string progress_text(const char* job, unsigned long groups, unsigned long total,
                          const char* unit, unsigned long entries, double seconds) {
    unsigned long rate = 0;
    if (seconds > 0)
        rate = static_cast<unsigned long>(static_cast<double>(entries) / seconds + 0.5);
    char buf[256];
    if (total > 0)
        std::snprintf(buf, sizeof buf, "%s: %lu/%lu %s, %lu entries, %lu entries/s", job, groups,
                      total, unit, entries, rate);
    else
        std::snprintf(buf, sizeof buf, "%s: %lu %s, %lu entries, %lu entries/s", job, groups, unit,
                      entries, rate);
    return buf;
}

void progress_start(const char* job, unsigned long total, const char* unit) {
    if (mine()) progress_finish();
    ps.active = false;
    ps.summary = false;
    if (!progress_wanted(STDERR_FILENO, proc().debug, proc().mode == run_mode::admin)) return;
    if (!ps.hook_set) {
        if (std::atexit(end_at_exit) != 0) return;
        ps.hook_set = true;
    }
    copy_text(ps.job, sizeof ps.job, job);
    copy_text(ps.unit, sizeof ps.unit, unit);
    ps.total = total;
    ps.groups = ps.entries = 0;
    ps.shown = 0;
    ps.owner = ::getpid();
    ps.start_ms = monotonic_ms();
    ps.active = true;
    draw(ps.start_ms, false);
}

void progress_tick(unsigned long groups_done, unsigned long entries_done) {
    if (!mine()) return;
    ps.groups = groups_done;
    ps.entries = entries_done;
    long long now = monotonic_ms();
    if (now - ps.last_draw_ms >= REDRAW_MS) draw(now, false);
}

void progress_add(unsigned long groups, unsigned long entries) {
    if (!mine()) return;
    progress_tick(ps.groups + groups, ps.entries + entries);
}

void progress_finish() {
    if (!mine()) {
        ps.active = false;
        return;
    }
    draw(monotonic_ms(), true);
    ps.active = false;
    ps.summary = true;
}

void progress_summary(std::uint32_t flags, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    bounded_vformat(text, sizeof text, fmt, ap);
    va_end(ap);
    log_msg(flags, "%s", text);
    if (!ps.summary || ps.owner != ::getpid()) return;
    std::string line = std::string(text) + "\n";
    write_all(line.data(), line.size());
}

void progress_report() {
    if (!ps.summary || ps.owner != ::getpid()) return;
    ps.summary = false;
    if (proc().quiet) return;
    std::string line = "Details are in the log: " + cfg().log_path + "\n";
    write_all(line.data(), line.size());
}

bool progress_active() {
    return mine();
}
