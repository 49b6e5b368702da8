// Alias links, entry counting, paths and modes on a temporary database.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

namespace {

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = cfg();
        char tmpl[] = "/tmp/velk-layout-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        cfg_mut().velkdir = root_ + "/db";
        cfg_mut().log_path = root_ + "/log";
        cfg_mut().db_user = getuid();
        cfg_mut().db_group = getgid();
        ASSERT_EQ(mkdir(cfg().velkdir.c_str(), 0755), 0);
        dir_ = cfg().velkdir + "/rock";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        verbose_ = proc().verbose;
    }
    void TearDown() override {
        proc().verbose = verbose_;
        cfg_mut() = saved_;
        set_categories({});
        std::string cmd = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static void touch(const std::string& path, const char* text = "x\n") {
        std::ofstream(path) << text;
    }
    // Log text written since the previous call.
    std::string new_log() {
        std::ifstream in(cfg().log_path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::string fresh = all.size() > seen_ ? all.substr(seen_) : "";
        seen_ = all.size();
        return fresh;
    }
    static ino_t inode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    settings_t saved_;
    std::string root_, dir_;
    std::size_t seen_ = 0;
    bool verbose_ = false;
};

TEST_F(LayoutTest, EntryPathAndNames) {
    EXPECT_EQ(db_entry_path("/velk/db", "rock", 0x2012a01), "/velk/db/rock/02012a01");
    struct {
        const char* name;
        bool entry;
    } names[] = {{"10025602", true}, {"README", false}, {"100256020", false}, {".", false}, {"..", false},
                 {"1002560", false}};
    for (const auto& n : names) EXPECT_EQ(db_is_entry_name(n.name), n.entry) << n.name;
}

TEST_F(LayoutTest, CheckLinksReportsAndFixes) {
    db_entry e;
    ASSERT_TRUE(db_add_discid(e, 0x1f025602));
    ASSERT_TRUE(db_add_discid(e, 0x10025602));
    const std::string p = dir_ + "/10025602", a = dir_ + "/1f025602";
    touch(p);
    proc().verbose = true;

    db_check_links(e, dir_, "10025602", false);
    EXPECT_NE(new_log().find("Link from " + a + " to " + p + " missing."), std::string::npos);
    EXPECT_EQ(inode(a), 0u);

    proc().verbose = false;
    db_check_links(e, dir_, "10025602", false);
    EXPECT_EQ(new_log(), "");

    proc().verbose = true;
    db_check_links(e, dir_, "10025602", true);
    EXPECT_NE(new_log().find("Linked " + a + " to " + p + "."), std::string::npos);
    EXPECT_EQ(inode(a), inode(p));

    // Both names are the same file now: nothing to say.
    db_check_links(e, dir_, "10025602", true);
    db_check_links(e, dir_, "1f025602", false);
    EXPECT_EQ(new_log(), "");

    // A copy instead of a link is reported, never replaced.
    ASSERT_EQ(unlink(a.c_str()), 0);
    touch(a);
    db_check_links(e, dir_, "10025602", true);
    std::ostringstream want;
    want << "Warning: " << a << " (ino " << inode(a) << ") not linked to " << p << " (ino " << inode(p) << ")";
    EXPECT_NE(new_log().find(want.str()), std::string::npos);
    EXPECT_NE(inode(a), inode(p));
    proc().verbose = false;
    db_check_links(e, dir_, "10025602", false);
    EXPECT_EQ(new_log(), "");
}

TEST_F(LayoutTest, CheckLinksFailures) {
    db_entry e;
    ASSERT_TRUE(db_add_discid(e, 0x10025602));
    ASSERT_TRUE(db_add_discid(e, 0x1f025602));
    const std::string p = dir_ + "/10025602", a = dir_ + "/1f025602";

    db_check_links(e, dir_, "10025602", true);
    EXPECT_NE(new_log().find("Can't stat DB entry: " + p + "."), std::string::npos);

    touch(p);
    // A dangling symbolic link: the name is missing, yet cannot be made.
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), a.c_str()), 0);
    db_check_links(e, dir_, "10025602", true);
    EXPECT_NE(new_log().find("Can't link " + a + " to " + p), std::string::npos);

    // A name that cannot be examined at all.
    ASSERT_EQ(unlink(a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), a.c_str()), 0);
    db_check_links(e, dir_, "10025602", true);
    std::string log = new_log();
    EXPECT_NE(log.find("Can't stat DB entry: " + a + "\n"), std::string::npos) << log;
}

TEST_F(LayoutTest, CountEntries) {
    const std::string jazz = cfg().velkdir + "/jazz";
    ASSERT_EQ(mkdir(jazz.c_str(), 0755), 0);
    touch(dir_ + "/10025602");
    ASSERT_EQ(link((dir_ + "/10025602").c_str(), (dir_ + "/1f025602").c_str()), 0);
    touch(dir_ + "/README");
    touch(jazz + "/02012a01");
    touch(jazz + "/0e038204");
    touch(jazz + "/0e03820");
    set_categories({"rock", "missing", "jazz"});
    std::vector<int> per;
    EXPECT_EQ(db_count_entries(&per), 4);
    EXPECT_EQ(per, (std::vector<int>{2, 0, 2}));
    EXPECT_EQ(db_count_entries(), 4);
}

TEST_F(LayoutTest, DatabaseModes) {
    const std::string f = dir_ + "/10025602";
    touch(f);
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    cfg_mut().db_file_mode = 0640;
    cfg_mut().db_dir_mode = 0750;
    EXPECT_EQ(db_file_perms(f.c_str()), 0);
    EXPECT_EQ(db_dir_perms(dir_.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
