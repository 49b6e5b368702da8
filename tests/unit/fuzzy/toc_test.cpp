// toc_match and the disc-length window of the fuzzy search.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "fuzzy/fuzzy.h"

namespace {

struct toc {
    std::vector<long> offsets;
    long length;
};

// Builds a table of contents from segment lengths: n track segments, then
// the segment from the last track to the end of the disc (a multiple of 75
// frames away from a whole second, so the length is exact).
toc from_segments(const std::vector<long>& seg) {
    toc t;
    long pos = 0;
    for (std::size_t i = 0; i + 1 < seg.size(); i++) {
        pos += seg[i];
        t.offsets.push_back(pos);
    }
    pos += seg.back();
    t.length = pos / 75;
    return t;
}

bool match(const toc& q, const toc& c) {
    std::vector<std::int32_t> co(c.offsets.begin(), c.offsets.end());
    return toc_match(q.offsets.data(), co.data(), q.length, c.length,
                     static_cast<int>(q.offsets.size()));
}

class TocMatch : public ::testing::Test {
protected:
    void SetUp() override { cfg_mut() = settings_t{}; }
    void TearDown() override { cfg_mut() = settings_t{}; }
};

TEST_F(TocMatch, SegmentDifferencesWithDefaults) {
    // Ten tracks, eleven segments; the disc ends on a whole second (150150
    // frames = 2002 s). Each row's deltas sum to whole seconds as well.
    std::vector<long> base(11, 15000);
    base[0] = 150;

    struct row {
        const char* what;
        std::vector<long> delta;  // added to each segment of the candidate
        bool expect;
    };
    const std::vector<row> rows = {
        {"identical", std::vector<long>(11, 0), true},
        {"all segments 100 frames apart", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, -100},
         true},
        {"one segment 900 frames apart", {0, 0, 0, 900, 0, 0, 0, 0, 0, 0, 0}, true},
        {"one segment 901 frames apart", {0, 0, 0, 901, 0, 0, 0, 0, 0, 0, -1}, false},
        {"end segment 900 frames apart", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 900}, true},
        {"end segment 975 frames apart", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 975}, false},
        {"eleven segments 300 apart: average too large", std::vector<long>(11, 300), false},
        {"eleven segments 225 apart: average at the limit", std::vector<long>(11, 225), true},
    };
    for (const row& r : rows) {
        std::vector<long> seg = base;
        long sum = 0;
        for (std::size_t i = 0; i < seg.size(); i++) {
            seg[i] += r.delta[i];
            sum += r.delta[i];
        }
        ASSERT_EQ(sum % 75, 0) << r.what << ": fixture must end on a whole second";
        EXPECT_EQ(match(from_segments(base), from_segments(seg)), r.expect) << r.what;
        EXPECT_EQ(match(from_segments(seg), from_segments(base)), r.expect) << r.what << " (swapped)";
    }
}

TEST_F(TocMatch, IdentityHoldsWithZeroFactor) {
    cfg_mut().fuzzy_factor = 0;
    const std::vector<toc> tables = {
        {{150}, 3},
        {{150, 20000}, 600},
        {{0, 0, 1}, 1},
        {{150, 15150, 30150, 45150, 60150, 75150, 90150, 105150, 120150, 135150}, 2000},
    };
    for (const toc& t : tables) {
        EXPECT_TRUE(match(t, t)) << t.offsets.size() << " tracks";
        toc other = t;
        other.offsets.back() += 1;
        EXPECT_FALSE(match(t, other)) << t.offsets.size() << " tracks, one frame off";
    }
}

TEST_F(TocMatch, FactorAndDivisorComeFromSettings) {
    toc a = {{150, 10150}, 400};
    toc b = {{150, 10650}, 400};  // segments differ by 0, 500, 500
    // With the defaults the average is 1000 / 3 = 333 > 225: no match.
    EXPECT_FALSE(match(a, b));
    cfg_mut().fuzzy_div = 2;  // allowed average 450
    EXPECT_TRUE(match(a, b));
    cfg_mut().fuzzy_factor = 499;  // a segment of 500 is too far
    EXPECT_FALSE(match(a, b));
}

TEST(FuzzyWindow, Rule) {
    struct row {
        int n;
        long factor, div, expect;
    };
    const row rows[] = {
        {10, 900, 4, 33},  // (11 x 900 / 4) / 75 = 2475 / 75
        {1, 50, 4, 1},     // (2 x 50 / 4) / 75 = 0, raised to 1
        {1, 900, 4, 6},    // 450 / 75
        {99, 900, 4, 300}, // 22500 / 75
        {2, 0, 4, 1},
        {10, 900, 0, 132}, // a divisor below 1 counts as 1
    };
    for (const row& r : rows)
        EXPECT_EQ(fuzzy_window(r.n, r.factor, r.div), r.expect)
            << "n=" << r.n << " factor=" << r.factor << " div=" << r.div;
}

}  // namespace
