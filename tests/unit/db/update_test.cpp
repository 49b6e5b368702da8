// The update's entry comparison and its in-process fatal path.
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/categories.h"
#include "core/settings.h"
#include "db/entry.h"
#include "jobs/update.h"
#include "support/unit_env.h"

namespace {

// Fills in the table, length and revision that db_compare_entries is tested on. i counts the
// offsets as they are stored, so track_count agrees with the list; nothing here checks that the
// list fits the entry's array.
void set_toc(db_entry& e, std::initializer_list<int> offsets, int length, int revision) {
    int i = 0;
    for (int o : offsets) e.offsets[i++] = o;
    e.track_count = static_cast<std::int8_t>(i);
    e.disc_length = static_cast<std::int16_t>(length);
    e.revision = revision;
}

// With matching tables and no -1, the result is the new revision minus the old: 10 and 3 give 7, 2
// and 5 give -3. A lone -1 wins for its side, so it gives 1 when new and -1 when old. Offsets 100
// apart still match, but a table too far off gives -1 even for revision 9 against 3. The extreme
// row's true difference, 4294967290, does not fit an int, so INT_MAX is expected.
TEST(CompareEntries, RevisionsAndTables) {
    struct tcase {
        const char* name;
        int new_rev, old_rev;
        std::initializer_list<int> new_offsets;
        int new_length;
        int want;
    };
    const tcase cases[] = {
        {"newer", 4, 3, {150, 20000}, 600, 1},
        {"much newer", 10, 3, {150, 20000}, 600, 7},
        {"same", 3, 3, {150, 20000}, 600, 0},
        {"older", 2, 5, {150, 20000}, 600, -3},
        {"both -1", -1, -1, {150, 20000}, 600, 0},
        {"new -1", -1, 5, {150, 20000}, 600, 1},
        {"old -1", 5, -1, {150, 20000}, 600, -1},
        {"close table", 4, 3, {250, 20100}, 601, 1},
        {"far table", 9, 3, {150, 40875}, 600, -1},
        {"track count", 9, 3, {150, 20000, 30000}, 600, -1},
        {"far end", 9, 3, {150, 20000}, 620, -1},
        {"extreme", INT_MAX, INT_MIN + 5, {150, 20000}, 600, INT_MAX},
    };
    for (const tcase& c : cases) {
        db_entry n, o;
        set_toc(n, c.new_offsets, c.new_length, c.new_rev);
        set_toc(o, {150, 20000}, 600, c.old_rev);
        EXPECT_EQ(db_compare_entries(n, o), c.want) << c.name;
    }
}

class UpdateRunTest : public workdir_test {};

TEST_F(UpdateRunTest, UnknownPolicyEndsTheRun) {
    settings_t& c = cfg_mut();
    c.velkdir = dir + "/db";
    c.postdir = dir + "/post";
    ASSERT_EQ(mkdir(c.velkdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((c.velkdir + "/rock").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(c.postdir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((c.postdir + "/rock").c_str(), 0755), 0);
    std::ofstream(c.postdir + "/rock/10025602")
        << "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\n"
           "# Disc length: 600 seconds\n#\n# Revision: 1\n# Submitted via: t 1\n#\n"
           "DISCID=10025602\nDTITLE=X\nTTITLE0=A\nTTITLE1=B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
    set_categories({"rock"});
    c.dup_policy = 7;
    // The death test runs db_update in a child process, so the message searched for below must be
    // logged where the parent can still read it.
    EXPECT_EXIT(db_update(), ::testing::ExitedWithCode(1), "");
    bool logged = false;
    for (const std::string& m : log_messages()) logged = logged || m == "Unknown dup policy: 7";
    EXPECT_TRUE(logged);
    set_categories({});
}

}  // namespace
