// Time helpers: canonical strings, display forms, the hh[mm[ss[MM[DD[YY]]]]]
// argument, expand_year, the millisecond sleep and the stopwatch. The zone
// is fixed to UTC.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "core/timefmt.h"

namespace {

// Fixes the zone so that a given count of seconds has one expected text, and puts the caller's TZ
// back afterwards.
class TimeTest : public ::testing::Test {
protected:
    std::string saved_tz;
    // Remembers whether TZ existed at all, so that TearDown can remove it again instead of leaving
    // a variable that was not there.
    bool had_tz = false;

    void SetUp() override {
        if (const char* tz = getenv("TZ")) {
            had_tz = true;
            // Copied before setenv, which may invalidate the pointer from getenv.
            saved_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ.
        tzset();
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

std::string canonical(std::time_t t) {
    char out[CANONICAL_TIME_LEN + 1];
    time_to_canonical(t, out);
    return out;
}

// The text is year, month, day, hour, minute and second, four digits each, with months counted
// from 1: March is 0003.
TEST_F(TimeTest, CanonicalFromTime) {
    EXPECT_EQ(canonical(1709622489), "202400030005000700080009");  // 2024-03-05 07:08:09
    EXPECT_EQ(canonical(946684799), "199900120031002300590059");   // 1999-12-31 23:59:59
    EXPECT_EQ(canonical(0), "197000010001000000000000");
}

// The row with the negative year has the full 24 characters, so its length cannot be the reason it
// is refused.
TEST_F(TimeTest, CanonicalToTm) {
    struct tm_case {
        const char* text;
        bool valid;
    };
    const tm_case cases[] = {
        {"202400020029000000000000", true},   // leap day
        {"202300020029000000000000", false},  // not a leap year
        {"190000020029000000000000", false},  // divisible by 100
        {"200000020029000000000000", true},   // divisible by 400
        {"202400040031000000000000", false},  // April has 30 days
        {"202400120031002300590061", true},   // second 61 allowed
        {"202400120031002300590062", false},
        {"202400000001000000000000", false},  // month 0
        {"202400130001000000000000", false},
        {"202400010000000000000000", false},  // day 0
        {"202400010032000000000000", false},
        {"202400010001002400000000", false},  // hour 24
        {"202400010001000000600000", false},  // minute 60
        {"-00100010001000000000000", false},  // negative year
        {"20240001000100000000", false},      // only five numbers
        {"", false},
    };
    for (const tm_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_to_tm(c.text) != nullptr, c.valid);
    }
    const struct tm* t = canonical_to_tm("202400030005000700080009");
    ASSERT_NE(t, nullptr);
    // struct tm counts years from 1900, so 2024 is 124, and months from 0, so March is 2.
    EXPECT_EQ(t->tm_year, 124);
    EXPECT_EQ(t->tm_mon, 2);
    EXPECT_EQ(t->tm_mday, 5);
    EXPECT_EQ(t->tm_hour, 7);
    EXPECT_EQ(t->tm_min, 8);
    EXPECT_EQ(t->tm_sec, 9);
}

// The argument runs hour, minute, second, month, day, year, but the result starts with the year.
// So 123045010225 means 12:30:45 on 2 January 2025. The argument may stop after any pair, and the
// rest comes from the clock.
TEST_F(TimeTest, ParseTimeSpec) {
    struct spec_case {
        const char* time_arg;
        bool valid;
        // Expected fields (year, month, day, hour, minute, second); -1 = the
        // field of the current time.
        int fields[6];
    };
    const spec_case cases[] = {
        {"1230", true, {-1, -1, -1, 12, 30, -1}},
        {"123045010225", true, {2025, 1, 2, 12, 30, 45}},
        {"000000022924", true, {2024, 2, 29, 0, 0, 0}},
        {"0000000101 99", true, {1999, 1, 1, 0, 0, 0}},
        {"0000000229 99", false, {}},  // 1999 is no leap year
        {"235959123170", true, {1970, 12, 31, 23, 59, 59}},
        {"0000000101 2069", true, {2069, 1, 1, 0, 0, 0}},
        {"01", true, {-1, -1, -1, 1, -1, -1}},
        {"x", true, {-1, -1, -1, -1, -1, -1}},  // nothing read: the current time
        {"1261", false, {}},
        {"99", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"000000022923", false, {}},
        {"0000000101123456", false, {}},  // year 123456 does not fit
    };
    for (const spec_case& c : cases) {
        SCOPED_TRACE(c.time_arg);
        char before[CANONICAL_TIME_LEN + 1], after[CANONICAL_TIME_LEN + 1];
        char out[CANONICAL_TIME_LEN + 1];
        // The clock may tick during the call, so the time is taken on both sides of it.
        time_to_canonical(std::time(nullptr), before);
        bool ok = parse_time_spec(c.time_arg, out);
        time_to_canonical(std::time(nullptr), after);
        EXPECT_EQ(ok, c.valid);
        if (!c.valid) continue;
        // The comparisons below read all 24 characters of out.
        ASSERT_EQ(std::strlen(out), static_cast<std::size_t>(CANONICAL_TIME_LEN));
        // Fields not given come from the current time (before or after the call).
        auto matches = [&](const char* now) {
            // Field f starts at f * 4 in both strings, so the hour, field 3, is at 12.
            for (int f = 0; f < 6; ++f) {
                char expect[16];  // room for any int: no truncation warning at -O2
                if (c.fields[f] < 0)
                    std::memcpy(expect, now + f * 4, 4);
                else
                    std::snprintf(expect, sizeof expect, "%04d", c.fields[f]);
                if (std::memcmp(out + f * 4, expect, 4) != 0) return false;
            }
            return true;
        };
        // All the fields must fit one of the two times; a mix of both does not pass.
        EXPECT_TRUE(matches(before) || matches(after)) << out;
    }
}

// The fields are set by hand, so no clock or zone is involved. The day keeps its leading zero in
// both forms, where the C library's ctime would pad with a blank.
TEST_F(TimeTest, DisplayForms) {
    struct tm t {};
    t.tm_year = 100;
    t.tm_mon = 6;
    t.tm_mday = 4;
    t.tm_hour = 13;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_wday = 2;
    EXPECT_STREQ(date_str(&t), "07/04/2000 13:05:09");
    EXPECT_STREQ(ctime_str(&t), "Tue Jul 04 13:05:09 2000");

    // The current time cannot be known beforehand, so just the shape of the text is checked.
    std::regex short_form(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");
    std::regex long_form(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})");
    EXPECT_TRUE(std::regex_match(now_str(false), short_form)) << now_str(false);
    EXPECT_TRUE(std::regex_match(now_str(true), long_form)) << now_str(true);
}

// 0 to 69 fall in the 2000s and 70 to 99 in the 1900s; the rows with 100, -1 and full years come
// back unchanged.
TEST(ExpandYear, Table) {
    const int cases[][2] = {{1999, 1999}, {69, 2069}, {70, 1970}, {99, 1999},
                            {0, 2000},    {100, 100}, {-1, -1}, {2024, 2024}};
    for (const auto& c : cases) EXPECT_EQ(expand_year(c[0]), c[1]) << c[0];
}

TEST(SleepAndStopwatch, Behave) {
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    sleep_ms(0);
    sleep_ms(-5);
    auto t1 = clock::now();
    sleep_ms(30);
    auto t2 = clock::now();
    // Zero and negative sleeps must return at once; 20 ms leaves room for a busy machine.
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(20));
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(30));

    // The stopwatch keeps its state between calls, so the order of these lines matters. Passing 0
    // first gives a known start.
    interval_elapsed(0);                   // stopped
    EXPECT_FALSE(interval_elapsed(20));    // starts it
    EXPECT_FALSE(interval_elapsed(5000));  // running, not yet
    sleep_ms(25);
    // The 25 ms slept exceed the 20 asked for. Firing also stops the watch, so the next call
    // starts it anew.
    EXPECT_TRUE(interval_elapsed(20));   // elapsed: stops it
    EXPECT_FALSE(interval_elapsed(20));  // starts again
    EXPECT_FALSE(interval_elapsed(0));   // stop
    sleep_ms(25);
    // Another 25 ms have passed, but the watch was stopped before them, so they do not count.
    EXPECT_FALSE(interval_elapsed(20));  // a stopped watch starts, does not fire
}

}  // namespace
