// Alias links, entry counting, paths and modes on a temporary database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/categories.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "support/unit_env.h"

namespace {

// Gives the tests a database directory with one category, rock, inside the per-test work
// directory. The verbose flag and the category list are state that tests change through proc() and
// set_categories(), so TearDown puts the flag back and empties the list before the base class
// cleans up.
class LayoutTest : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        cfg_mut().velkdir = dir + "/db";
        ASSERT_EQ(mkdir(cfg().velkdir.c_str(), 0755), 0);
        cat_ = cfg().velkdir + "/rock";
        ASSERT_EQ(mkdir(cat_.c_str(), 0755), 0);
        verbose_ = proc().verbose;
    }
    void TearDown() override {
        proc().verbose = verbose_;
        set_categories({});
        workdir_test::TearDown();
    }
    static void touch(const std::string& path, const char* text = "x\n") {
        std::ofstream(path) << text;
    }
    // Log messages written since the previous call.
    std::vector<std::string> new_log() {
        std::vector<std::string> all = log_messages();
        // The offset is clamped so that a log shorter than at the previous call yields an empty
        // result instead of an iterator past the end: with seen_ 3 and one message left, the range
        // starts at 1, which is the end.
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Returns 0 when the path can't be resolved, which the tests read as "no such file". stat
    // follows symbolic links, so a link would report its target's number.
    static ino_t inode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string cat_;
    std::size_t seen_ = 0;
    bool verbose_ = false;
};
using lines = std::vector<std::string>;

TEST_F(LayoutTest, EntryPathAndNames) {
    // The id has seven significant hex digits, so the file name gets a leading zero to make eight.
    EXPECT_EQ(db_entry_path("/velk/db", "rock", 0x2012a01), "/velk/db/rock/02012a01");
    struct {
        const char* name;
        bool entry;
    } names[] = {{"10025602", true}, {"README", false}, {"100256020", false}, {".", false}, {"..", false},
                 {"1002560", false}};
    // Seven and nine digits are both refused, so the length must be exactly eight. The name is
    // printed on failure because the loop shares one line.
    for (const auto& n : names) EXPECT_EQ(db_is_entry_name(n.name), n.entry) << n.name;
}

TEST_F(LayoutTest, CheckLinksReportsAndFixes) {
    db_entry e;
    ASSERT_TRUE(db_add_discid(e, 0x1f025602));
    ASSERT_TRUE(db_add_discid(e, 0x10025602));
    const std::string p = cat_ + "/10025602", a = cat_ + "/1f025602";
    touch(p);
    proc().verbose = true;

    // With the last argument false the missing alias is reported but not made, which the zero
    // inode below confirms.
    db_check_links(e, cat_, "10025602", false);
    EXPECT_EQ(new_log(), lines{"Link from " + a + " to " + p + " missing."});
    EXPECT_EQ(inode(a), 0u);

    // The same missing alias gives no message once verbose is off.
    proc().verbose = false;
    db_check_links(e, cat_, "10025602", false);
    EXPECT_EQ(new_log(), lines{});

    proc().verbose = true;
    db_check_links(e, cat_, "10025602", true);
    EXPECT_EQ(new_log(), lines{"Linked " + a + " to " + p + "."});
    // Equal inode numbers prove a hard link; a copy or a new file would have its own.
    EXPECT_EQ(inode(a), inode(p));

    // Both names are the same file now: nothing to say.
    db_check_links(e, cat_, "10025602", true);
    // Checking from the alias side must be just as quiet, since either name can be the one passed
    // in.
    db_check_links(e, cat_, "1f025602", false);
    EXPECT_EQ(new_log(), lines{});

    // A copy instead of a link is reported, never replaced.
    ASSERT_EQ(unlink(a.c_str()), 0);
    touch(a);
    db_check_links(e, cat_, "10025602", true);
    std::ostringstream want;
    // The inode is narrowed to unsigned to match the logged text. Where unsigned has 32 bits,
    // inode 4294967301 is printed as 5.
    want << "Warning: " << a << " (ino " << static_cast<unsigned>(inode(a)) << ") not linked to " << p << " (ino "
         << static_cast<unsigned>(inode(p)) << ")";
    EXPECT_EQ(new_log(), lines{want.str()});
    EXPECT_NE(inode(a), inode(p));
    proc().verbose = false;
    db_check_links(e, cat_, "10025602", false);
    EXPECT_EQ(new_log(), lines{});
}

TEST_F(LayoutTest, CheckLinksFailures) {
    db_entry e;
    ASSERT_TRUE(db_add_discid(e, 0x10025602));
    ASSERT_TRUE(db_add_discid(e, 0x1f025602));
    const std::string p = cat_ + "/10025602", a = cat_ + "/1f025602";

    // The entry's own file doesn't exist yet, so its failure is the single message and the alias
    // is not mentioned.
    db_check_links(e, cat_, "10025602", true);
    EXPECT_EQ(new_log(), lines{"Can't stat DB entry: " + p + "."});

    touch(p);
    // A symbolic link in an alias name's place (dangling, or a loop) is a
    // name that exists: it is never followed nor replaced, only reported.
    for (const std::string& target : {cat_ + "/nowhere", a}) {
        // stat fails on both links, with ENOENT for the missing target and ELOOP for the link to
        // itself, so a check based on stat alone would take the name to be free.
        ASSERT_EQ(symlink(target.c_str(), a.c_str()), 0);
        proc().verbose = true;
        db_check_links(e, cat_, "10025602", true);
        proc().verbose = false;
        const lines got = new_log();
        ASSERT_EQ(got.size(), 1u);
        // rfind with position 0 tests for a prefix; the inode numbers that follow are left out of
        // the comparison.
        EXPECT_EQ(got[0].rfind("Warning: " + a + " (ino ", 0), 0u) << got[0];
        struct stat st {};
        // lstat looks at the link itself, where stat would fail on either target.
        ASSERT_EQ(lstat(a.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << target;
        // The name must be free again, or the next symlink call would fail with EEXIST.
        ASSERT_EQ(unlink(a.c_str()), 0);
    }
    // The directory itself a symbolic link: nothing is looked up through it.
    const std::string linked = cat_ + ".link";
    ASSERT_EQ(symlink(cat_.c_str(), linked.c_str()), 0);
    db_check_links(e, linked, "10025602", true);
    // The file is reachable through the link, so this message shows that the link was refused. It
    // is logged although verbose is off.
    EXPECT_EQ(new_log(), lines{"Can't stat DB entry: " + linked + "/10025602."});
    EXPECT_NE(access(a.c_str(), F_OK), 0);
}

TEST_F(LayoutTest, CountEntries) {
    const std::string jazz = cfg().velkdir + "/jazz";
    ASSERT_EQ(mkdir(jazz.c_str(), 0755), 0);
    touch(cat_ + "/10025602");
    // A hard link counts as an entry of its own, so rock holds two.
    ASSERT_EQ(link((cat_ + "/10025602").c_str(), (cat_ + "/1f025602").c_str()), 0);
    touch(cat_ + "/README");
    touch(jazz + "/02012a01");
    touch(jazz + "/0e038204");
    touch(jazz + "/0e03820");
    set_categories({"rock", "missing", "jazz"});
    std::vector<int> per;
    EXPECT_EQ(db_count_entries(&per), 4);
    // README and the seven-digit name are skipped. The category without a directory counts 0 but
    // keeps its place, so the positions match the category list: 2 + 0 + 2 = 4.
    EXPECT_EQ(per, (std::vector<int>{2, 0, 2}));
    EXPECT_EQ(db_count_entries(), 4);
}

TEST_F(LayoutTest, DatabaseModes) {
    const std::string f = cat_ + "/10025602";
    touch(f);
    // Both modes start out different from the configured ones, so the calls have to change them
    // for the test to pass.
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_EQ(chmod(cat_.c_str(), 0700), 0);
    cfg_mut().db_file_mode = 0640;
    cfg_mut().db_dir_mode = 0750;
    EXPECT_EQ(db_file_perms(f.c_str()), 0);
    EXPECT_EQ(db_dir_perms(cat_.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(cat_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
