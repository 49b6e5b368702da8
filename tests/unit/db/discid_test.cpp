// Disc IDs computed by hand from tables of contents.
#include <gtest/gtest.h>

#include "db/discid.h"
#include "db/entry.h"

namespace {

TEST(DigitSum, Table) {
    struct {
        long n;
        int sum;
    } cases[] = {{0, 0}, {7, 7}, {10, 1}, {266, 14}, {1000, 1}, {99999, 45}, {-266, 14}};
    for (const auto& c : cases) EXPECT_EQ(digit_sum(c.n), c.sum) << c.n;
}

TEST(DiscId, HandComputedTable) {
    // 15 tracks starting at second 999 (digit sum 27): 405 mod 255 = 150.
    std::vector<long> wrap(15, 999 * 75);
    struct {
        const char* what;
        std::vector<long> offsets;
        long nsecs;
        std::uint32_t id;
    } cases[] = {
        // s = 2, 266: checksum 2 + 14 = 16; length 600 - 2 = 598 = 0x256.
        {"two tracks", {150, 20000}, 600, 0x10025602},
        // s = 2: checksum 2; length 298 = 0x12a.
        {"one track", {150}, 300, 0x02012a01},
        // s = 2, 200, 400, 600: checksum 2 + 2 + 4 + 6 = 14; length 898 = 0x382.
        {"four tracks", {150, 15000, 30000, 45000}, 900, 0x0e038204},
        // offsets below one second count as second 0.
        {"first at frame 74", {74, 149}, 10, 0x01000a02},
        {"checksum wraps at 255", wrap, 1200, 0x9600c90f},
        // No tracks: the first start second counts as 0.
        {"no tracks", {}, 600, 0x00025800},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discid_compute(c.offsets.data(), static_cast<int>(c.offsets.size()), c.nsecs), c.id)
            << c.what;
    }
}

TEST(DiscId, FromEntry) {
    db_entry e;
    e.offsets[0] = 150;
    e.offsets[1] = 20000;
    e.track_count = 2;
    e.disc_length = 600;
    EXPECT_EQ(db_discid(e), 0x10025602u);
    e.track_count = 1;
    e.disc_length = 300;
    EXPECT_EQ(db_discid(e), 0x02012a01u);
}

}  // namespace
