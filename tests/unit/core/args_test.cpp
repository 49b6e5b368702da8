/*
 * Checks how split_text breaks a command line into the words of an arg_record: quotes,
 * backslashes, blanks, and the limits on word count, word length and line length. Two tables drive
 * most of it, one for inputs that must split without error and one for inputs at or just past a
 * limit. Each test makes its own arg_record, and one splits twice into the same record to show
 * that the second split starts afresh.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/args.h"

namespace {

std::vector<std::string> words_of(const arg_record& a) {
    std::vector<std::string> w;
    for (int i = 0; i < a.nwords; i++) w.emplace_back(a.words[i]);
    return w;
}

struct split_case {
    const char* name;
    std::string input;
    unsigned mode;
    std::vector<std::string> words;
};

class SplitArgs : public testing::TestWithParam<split_case> {};

TEST_P(SplitArgs, GivesWords) {
    const split_case& c = GetParam();
    arg_record a;
    // Any value but 0 will do here, so that the check at the end shows split_text itself resets
    // the field.
    a.cur = 5;
    split_text(a, c.input.c_str(), c.mode);
    EXPECT_EQ(words_of(a), c.words);
    EXPECT_EQ(a.errors, 0u);
    EXPECT_EQ(a.cur, 0);
}

const unsigned L1 = 0;
// With both flags a blank inside quotes becomes an underscore, so "a b" gives a_b. SPLIT_QUOTES
// alone keeps the blank, and SPLIT_QUOTE_BLANKS alone leaves the quotes as ordinary characters.
const unsigned L2 = SPLIT_QUOTES | SPLIT_QUOTE_BLANKS;

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitArgs,
    testing::Values(
        split_case{"QuotesPlainAtLevel1", "velk query \"a b\"", L1, {"velk", "query", "\"a", "b\""}},
        split_case{"QuotesJoinAtLevel2", "velk query \"a b\"", L2, {"velk", "query", "a_b"}},
        split_case{"QuotesKeepBlanksMode1", "x \"a b\"", SPLIT_QUOTES, {"x", "a b"}},
        split_case{"BlankModeNeedsQuoteMode", "\"a b\"", SPLIT_QUOTE_BLANKS, {"\"a", "b\""}},
        split_case{"EscapedSpaceSeparates", "a\\ b", L1, {"a", "b"}},
        split_case{"EscapedQuoteIsLiteral", "a\\\"b", L2, {"a\"b"}},
        split_case{"BackslashRemovedAtLevel1", "a\\\"b", L1, {"a\"b"}},
        split_case{"EscapedBackslash", "\\\\x", L1, {"\\x"}},
        split_case{"TrailingBackslash", "ab\\", L1, {"ab"}},
        split_case{"QuoteEndsWord", "a\"b\"c", SPLIT_QUOTES, {"a", "b", "c"}},
        split_case{"EmptyQuotesNoWord", "\"\" x", L2, {"x"}},
        split_case{"LeadingBlankInQuotesOpensWord", "\" a\"", L2, {"_a"}},
        split_case{"AllWhiteSpaceKinds", " a\tb\vc\fd\re\nf ", L1, {"a", "b", "c", "d", "e", "f"}},
        split_case{"HighBytesAreWordBytes", "x\xe9y \x85", L1, {"x\xe9y", "\x85"}},
        split_case{"OnlyBlanks", "   \t  ", L1, {}},
        split_case{"UnclosedQuoteRunsToEnd", "a \"b c", L2, {"a", "b_c"}}),
    [](const testing::TestParamInfo<split_case>& i) { return i.param.name; });

std::string repeat_words(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i != 0 ? " w" : "w");
    return s;
}

struct limit_case {
    const char* name;
    std::string input;
    unsigned mode;
    unsigned errors;
    std::size_t first_len;  // length of word 0 afterwards
};

class SplitLimits : public testing::TestWithParam<limit_case> {};

TEST_P(SplitLimits, SetsErrorBits) {
    const limit_case& c = GetParam();
    arg_record a;
    split_text(a, c.input.c_str(), c.mode);
    EXPECT_EQ(a.errors, c.errors);
    ASSERT_GT(a.nwords, 0);
    EXPECT_EQ(std::string(a.words[0]).size(), c.first_len);
}

// Limits are tried on both sides: 127 words and 128 characters pass, while 128 words and 129
// characters set an error bit. SPLIT_NO_CUT lifts the limit on word length, but the word count
// still applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLimits,
    testing::Values(limit_case{"Words127", repeat_words(127), 0, 0, 1},
                    limit_case{"Words128", repeat_words(128), 0, ARG_ERR_TOO_MANY, 1},
                    limit_case{"Word128Chars", std::string(128, 'x') + " y", 0, 0, 128},
                    limit_case{"Word129Chars", std::string(129, 'x') + " y", 0, ARG_ERR_WORD_CUT, 128},
                    limit_case{"Word129NoCut", std::string(129, 'x'), SPLIT_NO_CUT, 0, 129},
                    limit_case{"NoCutStillCountsWords", repeat_words(128), SPLIT_NO_CUT,
                               ARG_ERR_TOO_MANY, 1}),
    [](const testing::TestParamInfo<limit_case>& i) { return i.param.name; });

TEST(SplitArgs, CutWordKeepsFollowingWords) {
    arg_record a;
    // The rest of the 200-character word must be skipped, not split off as a second word.
    split_text(a, (std::string(200, 'x') + " tail").c_str(), 0);
    ASSERT_EQ(a.nwords, 2);
    EXPECT_STREQ(a.words[1], "tail");
}

TEST(SplitArgs, RecordIsReusable) {
    arg_record a;
    split_text(a, repeat_words(128).c_str(), 0);
    // Without an error left by the first split, the check for 0 below would prove nothing.
    ASSERT_NE(a.errors, 0u);
    split_text(a, "one two", 0);
    EXPECT_EQ(a.errors, 0u);
    EXPECT_EQ(words_of(a), (std::vector<std::string>{"one", "two"}));
}

TEST(SplitText, CutsToLineBuffer) {
    arg_record a;
    std::string longtext(3000, 'a');
    // SPLIT_NO_CUT keeps the word limit out of the way, so the length that remains is the line
    // buffer less its closing NUL.
    split_text(a, longtext.c_str(), SPLIT_NO_CUT);
    ASSERT_EQ(a.nwords, 1);
    EXPECT_EQ(std::string(a.words[0]).size(), LINE_BUF_SIZE - 1);
}

}  // namespace
