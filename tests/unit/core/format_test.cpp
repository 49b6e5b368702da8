// bounded_format: cutting, the 255 limits, nine argument words, the two
// messages it logs, and the ASCII case-folding comparisons.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "support/unit_env.h"

namespace {

// A work directory under /tmp with the log in it; removed afterwards.
class FormatTest : public workdir_test {
protected:
    std::vector<std::string> logged() const { return log_messages(); }
};

// Calls bounded_vformat without compile-time format checking, for formats the
// checker would refuse (incomplete conversions, old long forms, %n).
std::size_t raw_format(char* buf, std::size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::size_t n = bounded_vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// The 20-character strings overrun the 16-byte buffers below, and the 300-character one goes past
// the limit of 255 for a single conversion.
const std::string A20(20, 'A');
const std::string B20(20, 'B');
const std::string S300(300, 's');

struct fmt_case {
    const char* name;
    std::size_t size;
    // A callable is used because each case passes its own list of variable arguments, which a
    // table of plain values could not hold.
    std::function<std::size_t(char*, std::size_t)> call;
    std::string want;
    std::string log;  // the one message expected in the log, "" for none
};

TEST_F(FormatTest, CutsAndReports) {
    // A cut is logged only when more text follows the point where the buffer filled up. In 16
    // bytes, 15 times A leaves no room for the slash, which is reported, while "abcde/" and 9 of
    // the 20 B also make 15 characters but end the format, so nothing is logged. The limit of 255
    // covers the whole output of a conversion: "%300d" of 7 gives 254 blanks and the digit, and
    // "%.300f" of 1.0 gives "1." and 253 zeros.
    const std::vector<fmt_case> cases = {
        {"overflow after a cut conversion", 16,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%s/%s", A20.c_str(), "x"); },
         A20.substr(0, 15), "Buf overflow in snprintf: \"" + A20.substr(0, 15) + "\""},
        {"cut inside the last conversion is silent", 16,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%s/%s", "abcde", B20.c_str()); },
         "abcde/" + B20.substr(0, 9), ""},
        {"plain text into 5 bytes", 5,
         [](char* b, std::size_t n) { return bounded_format(b, n, "abcdefghij"); }, "abcd",
         "Buf overflow in snprintf: \"abcd\""},
        {"text that just fits", 5, [](char* b, std::size_t n) { return bounded_format(b, n, "abcd"); },
         "abcd", ""},
        {"one character too many", 5,
         [](char* b, std::size_t n) { return bounded_format(b, n, "abcde"); }, "abcd",
         "Buf overflow in snprintf: \"abcd\""},
        {"one-byte buffer", 1, [](char* b, std::size_t n) { return bounded_format(b, n, "x"); }, "",
         "Buf overflow in snprintf: \"\""},
        {"tenth argument ends the formatting", 64,
         [](char* b, std::size_t n) {
             // Nine conversions are served. The text up to the tenth is kept, including the dash,
             // and the log names the format, not the result.
             return bounded_format(b, n, "%d%d%d%d%d%d%d%d%d-%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
         },
         "123456789-", "Too many args to snprintf, format: \"%d%d%d%d%d%d%d%d%d-%d\""},
        {"percent signs use no argument", 64,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%%%d%%%s%%", 1, "x"); },
         "%1%x%", ""},
        {"string of 300 characters gives 255", 512,
         [](char* b, std::size_t n) { return bounded_format(b, n, "<%s>", S300.c_str()); },
         "<" + S300.substr(0, 255) + ">", ""},
        {"width above 255 becomes 255", 512,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%300d|", 7); },
         std::string(254, ' ') + "7|", ""},
        {"precision above 255 is capped and the result cut to 255", 512,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%.300f|", 1.0); },
         "1." + std::string(253, '0') + "|", ""},
        {"explicit string precision", 64,
         [](char* b, std::size_t n) { return bounded_format(b, n, "[%5.1s][%-4s]", "abc", "z"); },
         "[    a][z   ]", ""},
        {"integer forms", 128,
         [](char* b, std::size_t n) {
             // The %hd conversion keeps the low 16 bits of its argument: 70000 - 65536 = 4464.
             return bounded_format(b, n, "%05d %+d %-3d| %x %X %o %hd %c", 42, 5, 7, 255u, 255u,
                                   8u, 70000, 'A');
         },
         "00042 +5 7  | ff FF 10 4464 A", ""},
        {"64-bit forms", 128,
         [](char* b, std::size_t n) {
             // The cast comes before the shift because 1 << 40 does not fit an int. The expected
             // digits need a 64-bit long and size_t.
             return bounded_format(b, n, "%ld %lu %zu %08X", -5000000000L, ULONG_MAX,
                                   static_cast<std::size_t>(1) << 40, 0x28u);
         },
         "-5000000000 18446744073709551615 1099511627776 00000028", ""},
        {"floating forms", 64,
         [](char* b, std::size_t n) { return bounded_format(b, n, "%.2f %e %g", 3.14159, 1.5, 0.25); },
         "3.14 1.500000e+00 0.25", ""},
        {"format ending inside a conversion", 64,
         [](char* b, std::size_t n) { return raw_format(b, n, "abc%5", 99); }, "abc5", ""},
        {"old long forms", 64,
         [](char* b, std::size_t n) { return raw_format(b, n, "%D %U %O", -3L, 4UL, 8UL); },
         "-3 4 10", ""},
        {"a literal percent conversion takes no argument", 64,
         [](char* b, std::size_t n) { return raw_format(b, n, "%5%%d", 3); }, "%3", ""},
    };
    for (const fmt_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case starts without a log file, so a message found afterwards can only be its own.
        std::filesystem::remove(cfg().log_path);
        // The buffer is really 8 bytes longer than the size passed on, and the filler shows
        // whether the byte just past that size was touched.
        std::vector<char> buf(tc.size + 8, '#');
        std::size_t n = tc.call(buf.data(), tc.size);
        EXPECT_EQ(std::string(buf.data()), tc.want);
        // The result is the length actually stored, unlike snprintf, which returns the length the
        // full text would have had.
        EXPECT_EQ(n, tc.want.size());
        EXPECT_EQ(buf[tc.size], '#') << "wrote past the buffer";
        std::vector<std::string> log = logged();
        if (tc.log.empty()) {
            // The streamed part is evaluated only when the check fails, so front() is not called
            // on an empty log.
            EXPECT_TRUE(log.empty()) << log.front();
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], tc.log);
        }
    }
}

TEST_F(FormatTest, PercentNWritesNothing) {
    int target = -1;
    char buf[32];
    // The %n conversion still uses up its pointer argument; otherwise %d would not print the 5
    // that follows it.
    EXPECT_EQ(raw_format(buf, sizeof buf, "ab%nc%d", &target, 5), 4u);
    EXPECT_STREQ(buf, "abc5");
    EXPECT_EQ(target, -1);
}

TEST_F(FormatTest, SilentInsideTheLogWriter) {
    // log_msg expands its message with bounded_format while log_depth() > 0:
    // the tenth conversion stops the text but is not reported.
    EXPECT_EQ(log_depth(), 0);
    log_msg(LOG_INFO, "%d%d%d%d%d%d%d%d%d|%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    std::vector<std::string> log = logged();
    // A report about the tenth argument would be a second message, so the count of one is what
    // proves the silence.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "123456789|");
    // The depth has to return to 0, or later reports from bounded_format would stay silent as
    // well.
    EXPECT_EQ(log_depth(), 0);
}

TEST(StrCaseCmp, FoldsAsciiLettersOnly) {
    struct cmp_case {
        const char* a;
        const char* b;
        std::size_t n;  // 0: str_casecmp
        // The exact result matters, not just its sign: it is the difference of the first two
        // unequal bytes after folding to lower case, taken as unsigned. An empty string against
        // "Z" gives 0 - 'z', and 0xe9 against 0xc9 gives 32. A null pointer on either side gives
        // 0.
        int want;
    };
    const cmp_case cases[] = {
        {"Hello", "hELLO", 0, 0},
        {"abc", "abd", 0, 'c' - 'd'},
        {"abd", "ABC", 0, 'd' - 'c'},
        {"a", "", 0, 'a'},
        {"", "Z", 0, -'z'},
        {"[", "{", 0, '[' - '{'},  // not letters: no folding
        {"@", "`", 0, '@' - '`'},
        {"\xe9", "\xc9", 0, 0xe9 - 0xc9},  // bytes above ASCII compare as themselves
        {nullptr, "x", 0, 0},
        {"x", nullptr, 0, 0},
        {"abcX", "ABCy", 3, 0},
        {"abcX", "ABCy", 4, 'x' - 'y'},
        {"ab", "AB", 10, 0},
        {"ab", "ABC", 10, -'c'},
        {"q", "r", 0, 'q' - 'r'},
    };
    for (const cmp_case& c : cases) {
        // Building a std::string from a null pointer is undefined, so the null cases get a
        // printable name.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        // Since 0 selects str_casecmp, the table cannot try str_ncasecmp with a length of 0.
        int got = c.n == 0 ? str_casecmp(c.a, c.b) : str_ncasecmp(c.a, c.b, c.n);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
