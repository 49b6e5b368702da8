/*
 * Checks version strings at three levels: how a text splits into number, kind and suffix, how two
 * dotted numbers compare, and how whole versions rank. Ranking goes through version_compare, which
 * gives a yes or no answer: 0 as its third argument asks for at least, 1 for at most. The order
 * helper asks both and turns the answers into -1, 0 or 1, and sign brings integer results to the
 * same values. The last test sends 200-digit numbers, empty texts and a null pointer down the same
 * path.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Sign of the full comparison as version_compare sees it.
int order(const char* a, const char* b) {
    bool ge = version_compare(a, b, 0);
    bool le = version_compare(a, b, 1);
    if (ge && le) return 0;
    return ge ? 1 : -1;
}

TEST(ParseVersion, SplitsNumberKindAndSuffix) {
    struct Case {
        const char* text;
        const char* number;
        int kind;
        const char* suffix;
    };
    // Leading zeros go group by group, so "v01.002" gives 1.2. A kind without digits gets suffix
    // "0", and a tail that is no known kind is kept whole, as "rc1" is.
    const Case cases[] = {
        {"1.2", "1.2", VK_RELEASE, ""},
        {"v01.002", "1.2", VK_RELEASE, ""},
        {"1.2.", "1.2", VK_RELEASE, ""},
        {"1.2a1", "1.2", VK_ALPHA, "1"},
        {"1.2B07", "1.2", VK_BETA, "7"},
        {"1.2d", "1.2", VK_DEVELOP, "0"},
        {"1.2pl3", "1.2", VK_PATCH, "3"},
        {"1.2PATCH 12", "1.2", VK_PATCH, "12"},
        {"1.2.b3", "1.2", VK_BETA, "3"},
        {"2.0rc1", "2.0", VK_OTHER, "rc1"},
        {"1.2p3", "1.2", VK_OTHER, "p3"},
        {"1..2", "1", VK_OTHER, ".2"},
        {"1.0.0", "1.0.0", VK_RELEASE, ""},
        {"", "", VK_RELEASE, ""},
        {"...", "", VK_RELEASE, ""},
        {"xcd", "", VK_RELEASE, ""},
    };
    for (const Case& c : cases) {
        parsed_version v = parse_version(c.text);
        EXPECT_EQ(v.number, c.number) << c.text;
        EXPECT_EQ(v.kind, c.kind) << c.text;
        EXPECT_EQ(v.suffix, c.suffix) << c.text;
    }
}

TEST(DottedCompare, ComparesGroupByGroup) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},  {"1.2", "1.2.1", -1}, {"1.2", "1.2", 0},   {"2", "10", -1},
        {"1.2.3", "1.2", 1}, {"", "", 0},          {"", "1", -1},       {"1", "", 1},
        {"rc1", "rc2", 0},   {"rc", "1", -1},      {"3", "x", 1},       {"1.007", "1.7", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sign(dotted_compare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    // The size of the result is pinned here, not just its sign: 5 against 3 gives 2, but a group
    // that only one side has gives -2, not -34.
    EXPECT_EQ(dotted_compare("5", "3"), 2);
    EXPECT_EQ(dotted_compare("1.2", "1.2.34"), -2);
}

TEST(VersionCompare, OrdersReleasesAndSuffixes) {
    // Each version is below the next one.
    const char* chain[] = {"1.2d1", "1.2a1", "1.2b2", "1.2rc", "1.2", "1.2pl1", "1.2pl2", "1.2.1",
                           "1.3", "1.9", "1.10"};
    const int n = sizeof chain / sizeof chain[0];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(order(chain[i], chain[j]), sign(i - j)) << chain[i] << " vs " << chain[j];
    EXPECT_EQ(order("1.0", "1.00"), 0);
}

TEST(VersionCompare, BoundsOfAClientRule) {
    struct Case {
        const char* version;
        bool inside;
    };
    // A rule for xcd from 1.0 to 2.0.
    const Case cases[] = {
        {"1.5", true}, {"2.0b1", true}, {"1.0", true}, {"2.0", true},
        {"2.0pl0", false}, {"0.9", false}, {"2.1", false},
    };
    for (const Case& c : cases) {
        // Suffixes decide at the edges: 2.0b1 ranks below 2.0 and is inside, while 2.0pl0 ranks
        // above it and is outside.
        bool inside = version_compare(c.version, "1.0", 0) && version_compare(c.version, "2.0", 1);
        EXPECT_EQ(inside, c.inside) << c.version;
    }
    EXPECT_TRUE(version_compare("0.1", "-", 0));
    EXPECT_TRUE(version_compare("99", "-", 1));
    EXPECT_FALSE(version_compare("1.0", "1.0", 2));
}

TEST(VersionCompare, AbsurdInputsDoNotOverflow) {
    const std::string big(200, '9');
    // This is big plus one and one digit longer, so the order must come out right for values
    // beyond the built-in integer types.
    const std::string bigger = "1" + std::string(200, '0');
    const std::string zeros = std::string(150, '0') + "5";
    EXPECT_EQ(parse_version(zeros.c_str()).number, "5");
    EXPECT_EQ(parse_version(big.c_str()).number, big);
    EXPECT_EQ(order(big.c_str(), bigger.c_str()), -1);
    EXPECT_EQ(order(bigger.c_str(), big.c_str()), 1);
    EXPECT_EQ(order(big.c_str(), big.c_str()), 0);
    EXPECT_EQ(order(("1." + big).c_str(), "1.5"), 1);
    EXPECT_EQ(order(("1.2pl" + big).c_str(), "1.2pl9"), 1);
    EXPECT_EQ(order("", ""), 0);
    EXPECT_EQ(order("....", "1"), -1);
    EXPECT_EQ(order(std::string(300, '.').c_str(), ""), 0);
    EXPECT_EQ(order(nullptr, "1"), -1);
}

}  // namespace
