// Time helpers: the canonical 24-digit time string ("%04d" x 6: year, month,
// day, hour, minute, second of a local time), the two display forms, the
// "hh[mm[ss[MM[DD[YY]]]]]" time argument, a millisecond sleep and stopwatch.
#pragma once

#include <ctime>

constexpr int CANONICAL_TIME_LEN = 24;

// out must hold CANONICAL_TIME_LEN + 1 bytes.
void time_to_canonical(std::time_t t, char* out);
// The broken-down local time of a valid canonical string, or nullptr. The
// record is static and overwritten by the next call.
const struct tm* canonical_to_tm(const char* text);
// True when time_arg gives a valid time; out (25 bytes) holds its canonical string.
bool parse_time_spec(const char* time_arg, char* out);

// "%02d/%02d/%04d %02d:%02d:%02d" (month, day, year, hour, minute, second).
const char* date_str(const struct tm* t);
// "%s %s %02d %02d:%02d:%02d %d" (weekday, month, day, h, m, s, year).
const char* ctime_str(const struct tm* t);
// The current local time as ctime_str (long_form) or date_str.
const char* now_str(bool long_form);

int expand_year(int year);
void sleep_ms(long ms);
// Stopwatch: false on the first call (starts it); true once ms milliseconds
// have passed since the start (and stops it); ms < 1 stops it.
bool interval_elapsed(long ms);

extern const char* const month_names[12];
extern const int month_days[12];
extern const char* const weekday_names[7];
