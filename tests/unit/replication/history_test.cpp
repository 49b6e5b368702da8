// The transmit history file: line formats, load/commit round trips, merging
// of entries queued by another process, purge, count, the update-history
// file and the write-back of a held queue at exit.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "replication/history.h"
#include "replication/sites.h"
#include "support/unit_env.h"

namespace {

class HistoryTest : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        set_categories({"misc", "rock", "jazz"});
        cfg_mut().sitefile = dir + "/sites";
        write(cfg().sitefile,
              "alpha velkp\nbeta velkp - t\ngamma smtp inbox\nwest group alpha gamma\n");
    }
    void TearDown() override {
        hist_drop();
        group_free();
        site_close();
        set_categories({});
        workdir_test::TearDown();
    }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void set_history(const std::string& text) { write(cfg().hist_path, text); }
    std::string history() const { return read(cfg().hist_path); }

    // Takes every pair off the held queue as "category/discid" strings.
    static std::vector<std::string> drain() {
        std::vector<std::string> out;
        char cat[MAX_CATEGORY_LEN + 1];
        std::uint32_t id = 0;
        for (int i = 0; i < 10000 && hist_next(cat, sizeof cat, &id); i++) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s/%08x", cat, static_cast<unsigned>(id));
            out.emplace_back(buf);
        }
        return out;
    }

    // Runs fn in a child process and returns its exit status (bounded wait).
    template <typename Fn>
    static int in_child(Fn fn) {
        pid_t pid = fork();
        if (pid == 0) {
            fn();
            _exit(0);
        }
        int status = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

TEST_F(HistoryTest, LineFormats) {
    struct tcase {
        const char* text;
        hist_line_kind kind;
        const char* name;
        std::uint32_t id;
    };
    const tcase cases[] = {
        {"Start alpha\n", hist_line_kind::start, "alpha", 0},
        {"Start \n", hist_line_kind::start, "", 0},
        {"rock/0a1b2c3d\n", hist_line_kind::entry, "rock", 0x0a1b2c3d},
        {"rock/0A1B2C3D", hist_line_kind::entry, "rock", 0x0a1b2c3d},
        {"new age/ffffffff\r\n", hist_line_kind::entry, "new age", 0xffffffff},
        {"rock/0a1b2c3\n", hist_line_kind::other, "", 0},    // seven digits
        {"rock/0a1b2c3d4\n", hist_line_kind::other, "", 0},  // nine digits
        {"rock/0a1b2c3x\n", hist_line_kind::other, "", 0},   // not hex
        {"/0a1b2c3d\n", hist_line_kind::other, "", 0},       // no category
        {"rock 0a1b2c3d\n", hist_line_kind::other, "", 0},   // no slash
        {"Startalpha\n", hist_line_kind::other, "", 0},
        {"", hist_line_kind::other, "", 0},
    };
    for (const tcase& c : cases) {
        hist_line l = hist_parse_line(c.text);
        EXPECT_EQ(l.kind, c.kind) << c.text;
        EXPECT_EQ(l.name, c.name) << c.text;
        EXPECT_EQ(l.discid, c.id) << c.text;
    }

    struct ucase {
        const char* text;
        bool ok;
        const char* cat;
        std::uint32_t id;
    };
    const ucase ucases[] = {
        {"rock 0a1b2c3d\n", true, "rock", 0x0a1b2c3d},
        {"misc 00000001", true, "misc", 1},
        {"rock 0a1b2c3\n", false, "", 0},
        {"rock  0a1b2c3d\n", false, "", 0},
        {" 0a1b2c3d\n", false, "", 0},
        {"rock/0a1b2c3d\n", false, "", 0},
    };
    for (const ucase& c : ucases) {
        std::string cat;
        std::uint32_t id = 0;
        EXPECT_EQ(uhist_parse_line(c.text, cat, id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(cat, c.cat) << c.text;
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
}

TEST_F(HistoryTest, LoadLeavesTheFileAndCommitCleansIt) {
    const std::string long_line = std::string(300, 'x') + "/0000000a\n";
    const std::string before =
        "misc/00000001\n"  // before any Start: dropped
        "Start alpha\n"
        "rock/00000002\n"
        "misc/00000009\n"
        "Start beta\n"
        "rock/000000AB\n"   // copied in canonical form
        "blues/00000003\n"  // foreign category: dropped
        "garbage line\n" +
        long_line +      // over-long: dropped whole
        "Start alpha\n"  // second section of alpha
        "misc/00000001\n"
        "rock/00000002\n"  // duplicate of the first section
        "jazz/00000000\n";
    set_history(before);
    ASSERT_TRUE(hist_load("alpha"));
    EXPECT_FALSE(hist_load("alpha"));  // one queue at a time
    EXPECT_STREQ(hist_queue_site(), "alpha");
    EXPECT_EQ(hist_queue_length(), 4);
    // Held, the site's sections stay where they are.
    EXPECT_EQ(history(), before);
    EXPECT_EQ(hist_count("alpha"), 4);

    EXPECT_TRUE(hist_add("rock", 0x00000001));
    EXPECT_TRUE(hist_add("rock", 0x00000002));  // already queued
    EXPECT_FALSE(hist_add("blues", 0x00000005));
    EXPECT_EQ(hist_queue_length(), 5);
    ASSERT_TRUE(hist_commit());
    EXPECT_FALSE(hist_commit());  // nothing held any more
    // Every queued pair keeps its lines; the one added gets one.
    EXPECT_EQ(history(),
              "Start beta\nrock/000000ab\n"
              "Start alpha\nmisc/00000001\nmisc/00000009\nrock/00000001\nrock/00000002\n"
              "rock/00000002\njazz/00000000\n");

    ASSERT_TRUE(hist_load("alpha"));
    EXPECT_EQ(drain(), (std::vector<std::string>{"misc/00000001", "misc/00000009", "rock/00000001",
                                                 "rock/00000002", "jazz/00000000"}));
    // Given out but not settled: still queued.
    const std::string held = history();
    ASSERT_TRUE(hist_commit());
    EXPECT_EQ(history(), held);

    ASSERT_TRUE(hist_load("alpha"));
    char cat[MAX_CATEGORY_LEN + 1];
    std::uint32_t id = 0;
    for (int i = 0; i < 100 && hist_next(cat, sizeof cat, &id); i++) hist_done();
    ASSERT_TRUE(hist_commit());  // all settled: no section is left
    EXPECT_EQ(history(), "Start beta\nrock/000000ab\n");
    EXPECT_EQ(temp_file_count(), 0);
}

TEST_F(HistoryTest, FirstUseCreatesTheFileWithServerMode) {
    cfg_mut().file_mode = 0640;
    ASSERT_EQ(access(cfg().hist_path.c_str(), F_OK), -1);
    ASSERT_TRUE(hist_load("alpha"));
    EXPECT_EQ(hist_queue_length(), 0);
    hist_add("jazz", 7);
    ASSERT_TRUE(hist_commit());
    struct stat st {};
    ASSERT_EQ(stat(cfg().hist_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(history(), "Start alpha\njazz/00000007\n");
    EXPECT_EQ(temp_file_count(), 0);
}

TEST_F(HistoryTest, CommitKeepsEntriesQueuedByAnotherProcess) {
    set_history("Start alpha\nrock/00000005\nrock/00000006\nStart beta\nmisc/00000001\n");
    ASSERT_TRUE(hist_load("alpha"));
    char cat[MAX_CATEGORY_LEN + 1];
    std::uint32_t id = 0;
    // We "send" both entries of alpha.
    for (std::uint32_t want : {5u, 6u}) {
        ASSERT_TRUE(hist_next(cat, sizeof cat, &id));
        EXPECT_STREQ(cat, "rock");
        EXPECT_EQ(id, want);
        hist_done();
    }

    // Meanwhile an update in another process stores rock/5 anew and misc/3,
    // and a second transmission of alpha comes and goes without sending.
    int rc = in_child([] {
        hist_drop();
        if (!uhist_add("rock", "00000005") || !uhist_add("misc", "00000003") ||
            !uhist_commit("alpha", true))
            _exit(1);
        if (!hist_load("alpha") || !hist_commit()) _exit(2);
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(hist_count("alpha"), 3);

    // rock/5 was queued again after we took it: its line count grew, so it
    // stays; rock/6 was delivered and leaves.
    ASSERT_TRUE(hist_commit());
    EXPECT_EQ(history(),
              "Start beta\nmisc/00000001\nStart alpha\nmisc/00000003\nrock/00000005\n"
              "rock/00000005\n");
    EXPECT_EQ(hist_count("alpha"), 2);
}

TEST_F(HistoryTest, ClearEmptiesOneSite) {
    set_history("Start alpha\nrock/00000005\nStart beta\nmisc/00000001\nStart alpha\njazz/00000001\n");
    ASSERT_TRUE(hist_clear("alpha"));
    EXPECT_EQ(history(), "Start beta\nmisc/00000001\n");
    ASSERT_TRUE(hist_clear("gamma"));  // nothing to take out
    EXPECT_EQ(history(), "Start beta\nmisc/00000001\n");
}

TEST_F(HistoryTest, ExitWritesTheHeldQueueBack) {
    set_history("Start alpha\nrock/00000005\nrock/00000007\n");
    int rc = in_child([] {
        if (!hist_load("alpha")) _exit(9);
        hist_add("misc", 0x10);
        hist_add("jazz", 0x11);
        char cat[MAX_CATEGORY_LEN + 1];
        std::uint32_t id = 0;
        if (!hist_next(cat, sizeof cat, &id)) _exit(8);  // misc/10, settled
        hist_done();
        if (!hist_next(cat, sizeof cat, &id)) _exit(7);  // rock/5, in flight
        server_exit(1, false);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(history(), "Start alpha\nrock/00000005\nrock/00000007\njazz/00000011\n");
}

TEST_F(HistoryTest, PurgeRemovesUnknownAndNoTransmitSites) {
    EXPECT_TRUE(hist_purge());  // no file: nothing to do, nothing created
    EXPECT_NE(access(cfg().hist_path.c_str(), F_OK), 0);

    set_history(
        "Start gone\nrock/00000001\n"
        "Start alpha\nrock/00000002\n"
        "Start beta\nrock/00000003\n"
        "Start gamma\nrock/00000004\n"
        "Start gone\nmisc/00000001\n");
    EXPECT_TRUE(hist_purge());
    EXPECT_EQ(history(), "Start alpha\nrock/00000002\nStart gamma\nrock/00000004\n");
    EXPECT_EQ(hist_queue_length(), -1);

    // A site file that cannot be read names no site, but purges nothing.
    for (const std::string& sites : {dir + "/no-such-sites", dir}) {
        cfg_mut().sitefile = sites;
        EXPECT_FALSE(hist_purge()) << sites;
        EXPECT_EQ(history(), "Start alpha\nrock/00000002\nStart gamma\nrock/00000004\n");
        EXPECT_EQ(log_messages().back().rfind("Can't open site file: " + sites + " (", 0), 0u)
            << log_messages().back();
    }
    cfg_mut().sitefile = "";  // no site file configured: no site is left
    EXPECT_TRUE(hist_purge());
    EXPECT_EQ(history(), "");
}

TEST_F(HistoryTest, CountLinesOfASite) {
    EXPECT_EQ(hist_count("alpha"), -1);
    EXPECT_EQ(log_messages().back(), "Can't open history file: " + cfg().hist_path + ".");
    set_history(
        "Start alpha\nrock/00000001\nmisc/00000002\nStart beta\nrock/00000003\n"
        "Start alpha\njazz/00000004\nrock/00000001\n");
    EXPECT_EQ(hist_count("alpha"), 3);  // a pair queued twice counts once
    EXPECT_EQ(hist_count("beta"), 1);
    EXPECT_EQ(hist_count("gamma"), 0);
}

TEST_F(HistoryTest, UpdateHistoryQueuesForSites) {
    set_history("Start alpha\njazz/00000009\n");
    EXPECT_TRUE(uhist_commit("all", true));  // no update-history file yet

    ASSERT_TRUE(uhist_add("rock", "00000002"));
    ASSERT_TRUE(uhist_add("misc", "00000001"));
    ASSERT_TRUE(uhist_add("blues", "00000003"));  // not a category: ignored
    ASSERT_TRUE(uhist_add("rock", "00000002"));   // twice: queued once
    const std::string path = uhist_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(read(path), "rock 00000002\nmisc 00000001\nblues 00000003\nrock 00000002\n");

    ASSERT_TRUE(uhist_commit("all", true));
    EXPECT_TRUE(uhist_path().empty());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Every transmit site, "t" ones included; alpha keeps what it had.
    EXPECT_EQ(history(),
              "Start alpha\nmisc/00000001\nrock/00000002\njazz/00000009\n"
              "Start beta\nmisc/00000001\nrock/00000002\n"
              "Start gamma\nmisc/00000001\nrock/00000002\n");

    // One site, keep clear: its queue is replaced.
    ASSERT_TRUE(uhist_add("jazz", "0000000a"));
    ASSERT_TRUE(uhist_commit("ALPHA", false));
    EXPECT_EQ(history(),
              "Start beta\nmisc/00000001\nrock/00000002\n"
              "Start gamma\nmisc/00000001\nrock/00000002\n"
              "Start alpha\njazz/0000000a\n");

    struct rcase {
        const char* target;
    };
    for (rcase c : {rcase{"west"}, rcase{"nosuch"}}) {
        const std::string before = history();
        ASSERT_TRUE(uhist_add("rock", "00000001"));
        EXPECT_FALSE(uhist_commit(c.target, true)) << c.target;
        EXPECT_EQ(history(), before) << c.target;
        uhist_commit("nosuch", true);  // deletes the file
    }
    EXPECT_EQ(temp_file_count(), 0);
}

TEST_F(HistoryTest, UnreadableSiteFileQueuesForNoSite) {
    set_history("Start alpha\njazz/00000009\n");
    cfg_mut().sitefile = dir + "/no-such-sites";
    ASSERT_TRUE(uhist_add("rock", "00000002"));
    EXPECT_FALSE(uhist_commit("all", true));
    EXPECT_EQ(log_messages().back(), "Can't open site file: " + cfg().sitefile + " (2).");
    EXPECT_EQ(history(), "Start alpha\njazz/00000009\n");
    EXPECT_TRUE(uhist_path().empty());
    EXPECT_EQ(temp_file_count(), 0);
}

}  // namespace
