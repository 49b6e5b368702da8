// Time helpers: canonical time strings, display forms, the time argument,
// millisecond sleep and stopwatch.
#include "core/timefmt.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/process.h"
#include "core/startup.h"
#include "log/log.h"

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

constexpr const char* CANONICAL_FMT = "%04d%04d%04d%04d%04d%04d";

// Reads one decimal number the way scanf's "%Nd" does: leading white space
// skipped, an optional sign, then digits; at most width characters (sign and
// digits; width 0 = unlimited). Returns 1 on a number, 0 on a mismatch, -1
// when the input ended before anything but white space. The width limit and
// the three results keep it apart from the word parsers of core/parse.h.
int scan_int(const char*& p, int width, int* out) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '\0') return -1;
    const char* q = p;
    int left = width > 0 ? width : INT_MAX;
    bool neg = false;
    if ((*q == '-' || *q == '+') && left > 0) {
        neg = *q == '-';
        ++q;
        --left;
    }
    if (left == 0 || *q < '0' || *q > '9') return 0;
    long long v = 0;
    while (left > 0 && *q >= '0' && *q <= '9') {
        if (v < INT_MAX) v = v * 10 + (*q - '0');
        ++q;
        --left;
    }
    if (v > INT_MAX) v = INT_MAX;
    *out = static_cast<int>(neg ? -v : v);
    p = q;
    return 1;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

const struct tm* local_now(struct tm* out) {
    std::time_t t = std::time(nullptr);
    return localtime_r(&t, out);
}

}  // namespace

int expand_year(int year) {
    if (year >= 70 && year <= 99) return year + 1900;
    if (year >= 0 && year <= 69) return year + 2000;
    return year;
}

void time_to_canonical(std::time_t t, char* out) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
        std::memset(out, '0', CANONICAL_TIME_LEN);
        out[CANONICAL_TIME_LEN] = '\0';
        return;
    }
    char tmp[80];
    std::snprintf(tmp, sizeof tmp, CANONICAL_FMT, expand_year(tm.tm_year + 1900), tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(out, tmp, CANONICAL_TIME_LEN);  // years past 9999 do not occur
    out[CANONICAL_TIME_LEN] = '\0';
}

const struct tm* canonical_to_tm(const char* text) {
    static struct tm result;
    if (text == nullptr) return nullptr;
    int f[6];
    const char* p = text;
    for (int& v : f)
        if (scan_int(p, 4, &v) != 1) return nullptr;
    int year = f[0], mon = f[1], day = f[2], hour = f[3], min = f[4], sec = f[5];
    if (year < 0) return nullptr;
    if (mon < 1 || mon > 12) return nullptr;
    if (day < 1 || day > month_days[mon - 1]) return nullptr;
    if (mon == 2 && day == 29 && !is_leap(year)) return nullptr;
    if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 61) return nullptr;
    result = {};
    result.tm_year = year - 1900;
    result.tm_mon = mon - 1;
    result.tm_mday = day;
    result.tm_hour = hour;
    result.tm_min = min;
    result.tm_sec = sec;
    result.tm_isdst = -1;
    return &result;
}

bool parse_time_spec(const char* time_arg, char* out) {
    time_to_canonical(std::time(nullptr), out);
    if (time_arg == nullptr) return false;

    // hour, minute, second, month, day: two digits at most; year: any length.
    int vals[6];
    int got = 0;
    const char* p = time_arg;
    for (; got < 6; ++got) {
        int r = scan_int(p, got < 5 ? 2 : 0, &vals[got]);
        if (r == -1 && got == 0) return false;  // nothing readable at all
        if (r != 1) break;
    }
    if (got == 6) vals[5] = expand_year(vals[5]);

    // Canonical field of each value read: hour 4th, minute 5th, second 6th,
    // month 2nd, day 3rd, year 1st.
    static const int field_of[6] = {3, 4, 5, 1, 2, 0};
    bool fits = true;
    for (int i = 0; i < got; ++i) {
        char tmp[16];
        int n = std::snprintf(tmp, sizeof tmp, "%04d", vals[i]);
        if (n != 4) {  // would not fit its four-digit field: no valid time
            fits = false;
            continue;
        }
        std::memcpy(out + field_of[i] * 4, tmp, 4);
    }
    return fits && canonical_to_tm(out) != nullptr;
}

const char* date_str(const struct tm* t) {
    static char buf[256];
    if (t == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", t->tm_mon + 1, t->tm_mday,
                  t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec);
    return buf;
}

const char* ctime_str(const struct tm* t) {
    static char buf[256];
    if (t == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    const char* wd = (t->tm_wday >= 0 && t->tm_wday < 7) ? weekday_names[t->tm_wday] : "???";
    const char* mn = (t->tm_mon >= 0 && t->tm_mon < 12) ? month_names[t->tm_mon] : "???";
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d", wd, mn, t->tm_mday, t->tm_hour,
                  t->tm_min, t->tm_sec, t->tm_year + 1900);
    return buf;
}

const char* now_str(bool long_form) {
    struct tm tm {};
    const struct tm* t = local_now(&tm);
    return long_form ? ctime_str(t) : date_str(t);
}

void sleep_ms(long ms) {
    if (ms < 1) return;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms * 1000) % 1000000;
    // A terminating signal ends the pause (and the process) at once.
    signal_safe_point guard;
    select(0, nullptr, nullptr, nullptr, &tv);
}

bool interval_elapsed(long ms) {
    static bool running = false;
    static long long start_ms = 0;
    if (ms < 1) {
        running = false;
        return false;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        log_msg(LOG_ERRORS, "Can't get time of day (%d).\n", errno);
        server_exit(1);
    }
    long long now = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (!running) {
        running = true;
        start_ms = now;
        return false;
    }
    if (now - start_ms >= ms) {
        running = false;
        return true;
    }
    return false;
}
