// Progress line of the long maintenance runs (database check, update, match
// check, hash file build, transmission): one line on standard error, redrawn
// in place, for example
//     Fuzzy hash build: 3/6 categories, 1200 entries, 5400 entries/s
// It is shown only in admin mode, when standard error is a terminal and -d
// is not given (with -d the log itself goes to standard error; in server
// mode, where the update command runs these jobs in a child, standard error
// is the client's connection). It never reaches the log
// or a file or pipe. One run at a time: a new start ends the previous line.
// Redraws are limited to a few per second; progress_finish draws the final
// counts and ends the line. A process that ends (exit) with a line still open
// ends it first, so the shell prompt starts on a fresh line. Forked children
// inherit the state but draw nothing.
//
// A run that showed its line also prints its summary lines (the counts it
// logs at its end) below it, and then names the log that holds the rest of
// its report (the per-entry findings), so that a run started by hand does
// not end on a bare progress line.
#pragma once

#include <cstdint>
#include <string>

// job names the run ("Database update"); total is the number of groups
// (categories, sites) to do, 0 when unknown; unit names them ("categories").
void progress_start(const char* job, unsigned long total, const char* unit = "categories");
// Counts done so far since progress_start (not increments).
void progress_tick(unsigned long groups_done, unsigned long entries_done);
// Adds to the counts done so far (for runs that count as they go).
void progress_add(unsigned long groups, unsigned long entries);
void progress_finish();

// After progress_finish: one summary line of the run, logged under flags
// and, when the run's line was shown, printed on the terminal too.
void progress_summary(std::uint32_t flags, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The last line of a shown run's summary: where its report is (the log),
// unless -q keeps the log empty.
void progress_report();

// A run shown for the lifetime of a scope: starts the line, finishes it
// when the scope ends normally.
class progress_run {
public:
    progress_run(const char* job, unsigned long total, const char* unit = "categories") {
        progress_start(job, total, unit);
    }
    ~progress_run() { progress_finish(); }
    progress_run(const progress_run&) = delete;
    progress_run& operator=(const progress_run&) = delete;
};

// True while a line is being shown (started, shown, not finished).
bool progress_active();

// The text of one line without line end. seconds: time since the start;
// the rate is whole entries per second, 0 before any time has passed.
std::string progress_text(const char* job, unsigned long groups, unsigned long total,
                          const char* unit, unsigned long entries, double seconds);

// Whether a run shows its line: an admin-mode run, standard error (fd) is a
// terminal and debug output is off.
bool progress_wanted(int fd, bool debug, bool admin);
