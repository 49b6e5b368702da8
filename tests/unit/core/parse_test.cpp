// The shared digit and number parsers, case by case.
#include "core/parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

// Runs through all 256 byte values, so it also covers bytes that become negative where char is
// signed. The three functions have to agree: hex_value gives -1 exactly where is_hex_digit is
// false.
TEST(ParseDigits, DecimalAndHexadecimalDigits) {
    for (int c = 0; c < 256; c++) {
        const char ch = static_cast<char>(c);
        const bool dec = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        EXPECT_EQ(is_digit(ch), dec) << c;
        EXPECT_EQ(is_hex_digit(ch), dec || lower || upper) << c;
        // Both letter cases map to 10 through 15: 'b' is 98 - 97 + 10 = 11 and 'B' is 66 - 65 + 10
        // = 11, while 'g' falls through to -1.
        const int want = dec ? c - '0' : lower ? c - 'a' + 10 : upper ? c - 'A' + 10 : -1;
        EXPECT_EQ(hex_value(ch), want) << c;
    }
}

struct hex_case {
    const char* text;
    // The number of digits demanded, which need not be the length of the text. With 0 the empty
    // text is accepted and 0 is stored.
    int n;
    bool ok;
    // Compared only when ok is true; the 0 in the failing rows is a filler.
    std::uint32_t value;
};

class ParseHexFixed : public testing::TestWithParam<hex_case> {};

TEST_P(ParseHexFixed, ReadsExactlyNDigits) {
    const hex_case& c = GetParam();
    // No row expects this pattern, so it shows both a store made on failure and a store missing on
    // success.
    std::uint32_t out = 0x5A5A5A5A;
    EXPECT_EQ(parse_hex_fixed(c.text, c.n, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 0x5A5A5A5Au) << c.text;
}

// The rejected texts with a sign, a blank, a 0x prefix or a final g are all eight characters long,
// so it is the character that fails them and not the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHexFixed,
    testing::Values(hex_case{"", 8, false, 0}, hex_case{"", 0, true, 0},
                    hex_case{"0123abcd", 8, true, 0x0123abcd},
                    hex_case{"ABCDEF01", 8, true, 0xABCDEF01},
                    hex_case{"aBcDeF01", 8, true, 0xabcdef01},
                    hex_case{"ffffffff", 8, true, 0xffffffff},
                    hex_case{"1234567", 8, false, 0},      // short text: stops at the end
                    hex_case{"123456789", 8, true, 0x12345678},  // what follows is not read
                    hex_case{"1234567g", 8, false, 0}, hex_case{"-1234567", 8, false, 0},
                    hex_case{" 1234567", 8, false, 0}, hex_case{"0x123456", 8, false, 0},
                    hex_case{"ab", 2, true, 0xab}));

struct word_case {
    const char* text;
    bool ok;
    std::uint32_t value;
};

// The word parsers store their value only when they accept the word.
void expect_word(bool (*parse)(const char*, std::uint32_t&), const word_case& c) {
    std::uint32_t out = 0x5A5A5A5A;
    // The parser comes in as a function pointer, so both word parsers are held to the same checks
    // on the result and on the untouched output.
    EXPECT_EQ(parse(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 0x5A5A5A5Au) << c.text;
}

class ParseDiscidWord : public testing::TestWithParam<word_case> {};

// The limit is on digits, not on size: "0ffffffff" would fit in 32 bits but has nine digits.
// parse_hex_u32 differs here and accepts twenty digits when the extra ones are leading zeros.
TEST_P(ParseDiscidWord, OneToEightDigitsOnly) { expect_word(parse_discid_word, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDiscidWord,
    testing::Values(word_case{"", false, 0}, word_case{"0", true, 0}, word_case{"f", true, 0xf},
                    word_case{"F", true, 0xf}, word_case{"a50e1d0d", true, 0xa50e1d0d},
                    word_case{"A50E1D0D", true, 0xa50e1d0d},
                    word_case{"ffffffff", true, 0xffffffff},
                    word_case{"0ffffffff", false, 0},  // nine digits, even with a zero first
                    word_case{"123456789", false, 0}, word_case{"0x12", false, 0},
                    word_case{"-1", false, 0}, word_case{"+1", false, 0},
                    word_case{"12 ", false, 0}, word_case{" 12", false, 0},
                    word_case{"12g", false, 0}));

TEST(ParseDiscidWordNull, NullIsNotAWord) {
    std::uint32_t out = 7;
    EXPECT_FALSE(parse_discid_word(nullptr, out));
    EXPECT_EQ(out, 7u);
}

class ParseHexU32 : public testing::TestWithParam<word_case> {};

// One 0x or 0X prefix may come first, but at least one digit must follow it. "100000000" is 2^32,
// one more than the largest value accepted.
TEST_P(ParseHexU32, WholeWordWithinThirtyTwoBits) { expect_word(parse_hex_u32, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHexU32,
    testing::Values(word_case{"", false, 0}, word_case{"0x", false, 0},
                    word_case{"0X", false, 0}, word_case{"0", true, 0},
                    word_case{"0x1f", true, 0x1f}, word_case{"0X1F", true, 0x1f},
                    word_case{"DeadBeef", true, 0xdeadbeef},
                    word_case{"ffffffff", true, 0xffffffff},
                    word_case{"000000000000ffffffff", true, 0xffffffff},  // zeros do not count
                    word_case{"100000000", false, 0},                      // overflow
                    word_case{"0x0x1", false, 0}, word_case{"1g", false, 0},
                    word_case{"-1", false, 0}, word_case{" 1", false, 0}));

// One word against the three sign rules: the value where it is accepted.
struct decimal_case {
    const char* text;
    // Expected from is_decimal_word, which ignores range: "2147483648" has true here and false
    // under all three sign rules.
    bool digits;  // a decimal word with at most one sign, whatever its size
    // Each rule accepts at least what the one before it does: "-5" fails only under none, and "+5"
    // passes only under any.
    bool none, minus, any;
    // A long, like the parser's output, yet the accepted range is that of int even where long is
    // wider.
    long value;
};

class ParseDecimalWord : public testing::TestWithParam<decimal_case> {};

TEST_P(ParseDecimalWord, WholeWordWithinIntRange) {
    const decimal_case& c = GetParam();
    const struct {
        decimal_sign signs;
        bool ok;
    } rules[] = {{decimal_sign::none, c.none},
                 {decimal_sign::minus, c.minus},
                 {decimal_sign::any, c.any}};
    EXPECT_EQ(is_decimal_word(c.text, decimal_sign::any), c.digits) << c.text;
    for (const auto& r : rules) {
        // The three passes print the same text on failure; the trace adds which sign rule was in
        // force.
        SCOPED_TRACE(static_cast<int>(r.signs));
        // Set again for each rule, so that a value stored under one rule cannot pass for a result
        // of the next.
        long out = 0x5A5A;
        EXPECT_EQ(parse_decimal_word(c.text, out, r.signs), r.ok) << c.text;
        EXPECT_EQ(out, r.ok ? c.value : 0x5A5A) << c.text;
    }
}

// The range is not symmetric: 2147483648 is accepted with a minus sign and refused without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalWord,
    testing::Values(decimal_case{"0", true, true, true, true, 0},
                    decimal_case{"42", true, true, true, true, 42},
                    decimal_case{"0007", true, true, true, true, 7},
                    decimal_case{"2147483647", true, true, true, true, INT_MAX},
                    // the sign rules tell the lookup words from the access-file words
                    decimal_case{"-5", true, false, true, true, -5},
                    decimal_case{"+5", true, false, false, true, 5},
                    decimal_case{"-0", true, false, true, true, 0},
                    decimal_case{"-2147483648", true, false, true, true, INT_MIN},
                    // digits enough, but outside the int range
                    decimal_case{"2147483648", true, false, false, false, 0},
                    decimal_case{"-2147483649", true, false, false, false, 0},
                    decimal_case{"99999999999999999999999", true, false, false, false, 0},
                    // not decimal words
                    decimal_case{"", false, false, false, false, 0},
                    decimal_case{"-", false, false, false, false, 0},
                    decimal_case{"+", false, false, false, false, 0},
                    decimal_case{"+-1", false, false, false, false, 0},
                    decimal_case{"--1", false, false, false, false, 0},
                    decimal_case{"12a", false, false, false, false, 0},
                    decimal_case{"1 2", false, false, false, false, 0},
                    decimal_case{" 12", false, false, false, false, 0},
                    decimal_case{"0x10", false, false, false, false, 0}));

// Null is refused like any other text that is no word, and the output keeps its 7.
TEST(ParseDecimalWordNull, NullIsNotAWord) {
    long out = 7;
    EXPECT_FALSE(is_decimal_word(nullptr, decimal_sign::any));
    EXPECT_FALSE(parse_decimal_word(nullptr, out, decimal_sign::any));
    EXPECT_EQ(out, 7);
}

// There is no ok flag because atoi_clamped reports no failure: "abc" and "0" both give 0.
struct atoi_case {
    const char* text;
    int value;
};

class AtoiClamped : public testing::TestWithParam<atoi_case> {};

// Leading white space and one sign are taken, then digits up to the first other character, so
// "\t-7x" gives -7 and "0x10" gives 0. In "- 5" the blank after the sign leaves no digits, hence
// 0.
TEST_P(AtoiClamped, LeadingNumberHeldToIntRange) {
    const atoi_case& c = GetParam();
    EXPECT_EQ(atoi_clamped(c.text), c.value) << c.text;
}

// The 23-digit rows exceed 64 bits as well, so the clamp has to hold even where a wider integer
// would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtoiClamped,
    testing::Values(atoi_case{"", 0}, atoi_case{"abc", 0}, atoi_case{"0", 0},
                    atoi_case{"42", 42}, atoi_case{"  42", 42}, atoi_case{"\t-7x", -7},
                    atoi_case{"+9", 9}, atoi_case{"12abc", 12}, atoi_case{"1 2", 1},
                    atoi_case{"0x10", 0}, atoi_case{"2147483647", INT_MAX},
                    atoi_case{"2147483648", INT_MAX}, atoi_case{"-2147483648", INT_MIN},
                    atoi_case{"-2147483649", INT_MIN},
                    atoi_case{"99999999999999999999999", INT_MAX},
                    atoi_case{"-99999999999999999999999", INT_MIN}, atoi_case{"- 5", 0}));

}  // namespace
