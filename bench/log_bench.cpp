// The log command's summary over a 512,000-byte log (the default paring
// high-water mark): connections of many users and client programs, reads of
// a few hundred titles, queries, posts and errors. Reported in log bytes per
// second, for the whole log and for a "day" range. And one log line that
// pares such a log to the default low-water mark (the time every other
// writer waits for), in a work directory of its own.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/args.h"
#include "core/conn.h"
#include "core/locks.h"
#include "core/session.h"
#include "core/settings.h"
#include "log/log.h"
#include "protocol/handlers.h"

namespace {

// Upper limit for the log that synthetic_log returns. BM_LogPare sets log_hiwat to the same
// number, so the two belong together when either changes.
constexpr std::size_t LOG_BYTES = 512000;

// A log of about LOG_BYTES bytes, with times spread over the last two days.
std::string synthetic_log() {
    std::string log;
    std::time_t now = std::time(nullptr);
    unsigned seed = 12345;
    // Steps a linear congruential generator and returns bits 16 to 30 of the new state, so 0 to
    // 32767. The unsigned product wraps by design, and the fixed seed gives the same number
    // sequence in each run; the timestamps still follow the clock.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    const char* ifaces[] = {"velkp", "http", "email", "submit_mail"};
    char line[512];
    for (long i = 0; log.size() < LOG_BYTES; i++) {
        std::time_t t = now - 2 * 86400 + i * 30;  // some 5,500 lines over two days
        struct tm tm {};
        localtime_r(&t, &tm);
        char prefix[64];
        unsigned kind = next() % 10;
        // Of the ten kinds, 0 to 2 are connections, 3 to 5 reads, 6 and 7 queries, 8 posts and 9
        // errors, which gives shares of about 30, 30, 20, 10 and 10 percent.
        std::uint32_t flags = kind < 3 ? LOG_HELLO : kind < 6 ? LOG_ACCESS | LOG_READ
                              : kind < 8 ? LOG_ACCESS | LOG_QUERY_OK : kind < 9 ? LOG_INFO | LOG_POST
                                                                              : LOG_ERRORS | LOG_NET_ERR;
        std::snprintf(prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d [%05d,%08X] ",
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(1000 + i % 5000), flags);
        unsigned user = next() % 700;
        // Connections and reads get a text of their own; queries, posts and errors share the last
        // form and differ in their flags. In the read line the odd multiplier, taken modulo 2^32,
        // gives each of the 700 users a distinct hash.
        if (flags == LOG_HELLO)
            std::snprintf(line, sizeof line,
                          "%sConnect [%s]: user%u@host%u.example (remote%u.example) using client%u "
                          "1.%u\n",
                          prefix, ifaces[next() % 4], user, user, user % 300, next() % 40,
                          next() % 9);
        else if ((flags & LOG_READ) != 0)
            std::snprintf(line, sizeof line, "%sRead: rock %08x user:%08x Artist %u / Title %u\n",
                          prefix, next() * 131u, user * 2654435761u, next() % 300, next() % 7);
        else
            std::snprintf(line, sizeof line, "%sEvent %u of kind %u\n", prefix, next(), kind);
        log += line;
    }
    // The loop stops at or past the limit, so this only ever cuts. The cut can fall inside a line,
    // and the next statement drops that fragment: if the last newline is at index 511,949, the log
    // ends up 511,950 bytes long.
    log.resize(LOG_BYTES);
    log.resize(log.rfind('\n') + 1);
    return log;
}

void run_summary(benchmark::State& state, const char* command) {
    // An array rather than a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/velk_log_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    std::string log = synthetic_log();
    bool written = write(fd, log.data(), log.size()) == static_cast<ssize_t>(log.size());
    close(fd);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (!written || sink == nullptr) {
        state.SkipWithError("cannot prepare the log");
        unlink(path);
        return;
    }
    cfg_mut().log_path = path;
    session s;
    s.io = connection(-1, sink);
    for (auto _ : state) {
        // Splitting the command is part of the timed work, and each pass starts from a fresh
        // record.
        arg_record a;
        split_text(a, command, 0);
        cmd_log(s, a);
    }
    // Counts the full log for each pass, also when the command asks for a range, so the two
    // summary rates share one base.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
    std::fclose(sink);
    unlink(path);
}

void BM_LogSummaryWhole(benchmark::State& state) { run_summary(state, "log"); }
void BM_LogSummaryDay(benchmark::State& state) { run_summary(state, "log -l 200 day"); }

void BM_LogPare(benchmark::State& state) {
    char dir[] = "/tmp/velk_pare_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    settings_t& c = cfg_mut();
    c.workdir = dir;
    c.user = geteuid();
    c.group = getegid();
    c.log_hiwat = 512000;
    c.log_lowat = 384000;
    make_work_dirs();
    set_server_files();
    lock_register_defaults();
    const std::string log = synthetic_log();
    for (auto _ : state) {
        state.PauseTiming();
        // Mode "w" discards the pared log of the previous pass. Without this rewrite only the
        // first pass would start from a full log; the timer is paused so that the rewrite does not
        // count.
        std::FILE* f = std::fopen(c.log_path.c_str(), "w");
        bool written = f != nullptr && std::fwrite(log.data(), 1, log.size(), f) == log.size();
        if (f != nullptr) std::fclose(f);
        if (!written) {
            state.SkipWithError("cannot write the log");
            break;
        }
        state.ResumeTiming();
        log_msg(LOG_INFO, "the line that pares the log");
    }
    struct stat st {};
    // Looks at the log the last pass left. A size above the low-water mark means that the time
    // measured was not that of a paring.
    if (stat(c.log_path.c_str(), &st) != 0 || st.st_size > c.log_lowat)
        state.SkipWithError("the log was not pared");
    std::string rm = std::string("rm -rf ") + dir;
    if (std::system(rm.c_str()) != 0) state.SkipWithError("cannot remove the work directory");
}

}  // namespace

BENCHMARK(BM_LogSummaryWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogSummaryDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogPare)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
