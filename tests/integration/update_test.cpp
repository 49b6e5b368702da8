// The database update through velkd -u and the update command: every
// duplicate policy decision, save-dups on and off, non-entry names, invalid
// and unreadable post files, alias links, the update history handed to the
// transmit sites, the summary lines and the update lock.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;

namespace {

// Runs the server's update against throwaway installations and checks what becomes of posted
// entries. A test builds an installation, places files in its database and post directories,
// starts the update, then reads back the exit status, the log and the files. entry() makes the
// file texts, counts() builds the summary line a run should log, and summary() fetches the one it
// did log. Settings changed after construction go through set() or unset() and then
// write_access(), before the run that should see them. The last test drives the same update over a
// client session, where a child process does the work.
const char* const ID = "10025602";  // offsets 150 and 20000 (or 40875), 600 seconds

// A two-track entry. second: the second track's offset; the disc ID stays
// 10025602 for 20000 and 40875, but the tables of contents differ.
std::string entry(int revision, const std::string& title, const std::string& ids = ID,
                  long second = 20000) {
    // Both offsets yield the same ID because it uses only the digit sum of each start second:
    // 150/75 = 2, while 20000/75 = 266 and 40875/75 = 545 both sum to 14, giving 16 = 0x10. The
    // length, 600 - 2 = 598 = 0x256, and the track count 02 fill the rest. The IDs passed in are
    // written as given, so an entry may also list IDs that do not fit its tracks.
    return "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t" +
           std::to_string(second) +
           "\n#\n# Disc length: 600 seconds\n#\n# Revision: " + std::to_string(revision) +
           "\n# Submitted via: testclient 1.0\n#\nDISCID=" + ids + "\nDTITLE=" + title +
           "\nTTITLE0=A\nTTITLE1=B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
}

// lstat does not follow links, so a symbolic link counts as present even when its target is
// missing. The checks on dangling and linked post files depend on this.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The summary line of the last run, without its prefix.
std::string summary(const temp_install& inst) {
    // A later match overwrites an earlier one, so the last run's line wins when the log holds
    // several. The result is empty if no run got as far as a summary, which then fails the
    // comparison with counts().
    std::string found;
    for (const std::string& l : read_log(inst)) {
        auto pos = l.find("Updated ");
        if (pos != std::string::npos && l.find(" unreadable.") != std::string::npos)
            found = l.substr(pos);
    }
    return found;
}

// Must match the logged wording character for character, since the tests compare whole strings.
// The fixed text is 40 characters and four ints add at most 44, so 128 bytes are enough.
std::string counts(int updated, int dup, int bad, int unreadable) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Updated %d, %d duplicate, %d bad, %d unreadable.", updated, dup,
                  bad, unreadable);
    return buf;
}

// The settings reach the program through the access file named here. A test that calls set() must
// therefore call write_access() first, or the run still works from the old file.
run_result run_update(const temp_install& inst) {
    return run_velkd({"-a", inst.access_path(), "-u"});
}

TEST(Update, DupPolicyDecisions) {
    // The value post means that the entry stays where it was put and will be met again by the next
    // run.
    enum class where { db, dup, post };  // where the posted entry ends up
    struct tcase {
        const char* name;
        const char* policy;
        bool dupdir;
        // The marker has to differ from -1, which the table uses as a real revision.
        int db_rev;  // -100: no database entry
        int post_rev;
        long post_second;
        where dest;
        // Read only when dest is db; the other outcomes leave the database file as it was.
        bool merged;  // database keeps its text and gains the new IDs
        std::string summary;
    };
    // In the compare rows the higher revision wins, equal revisions merge, and -1 ranks above the
    // others: posted -1 replaces 5, and posted 5 loses to -1. A different table of contents makes
    // the posted entry a duplicate even at revision 9 against 3. A losing entry that cannot be
    // saved adds to no column, hence the rows with four zeros.
    const tcase cases[] = {
        {"compare newer replaces", "compare", true, 3, 4, 20000, where::db, false,
         counts(1, 0, 0, 0)},
        {"compare same merges", "compare", true, 3, 3, 20000, where::db, true, counts(1, 0, 0, 0)},
        {"compare older is saved", "compare", true, 3, 2, 20000, where::dup, false,
         counts(0, 1, 0, 0)},
        {"compare older not saved", "compare", false, 3, 2, 20000, where::post, false,
         counts(0, 0, 0, 0)},
        {"compare -1 posted wins", "compare", true, 5, -1, 20000, where::db, false,
         counts(1, 0, 0, 0)},
        {"compare -1 in db wins", "compare", true, -1, 5, 20000, where::dup, false,
         counts(0, 1, 0, 0)},
        {"compare both -1 merge", "compare", true, -1, -1, 20000, where::db, true,
         counts(1, 0, 0, 0)},
        {"compare other toc", "compare", true, 3, 9, 40875, where::dup, false, counts(0, 1, 0, 0)},
        {"compare new entry", "compare", true, -100, 1, 20000, where::db, false,
         counts(1, 0, 0, 0)},
        {"never new entry", "never", true, -100, 1, 20000, where::db, false, counts(1, 0, 0, 0)},
        {"never existing", "never", true, 3, 9, 20000, where::dup, false, counts(0, 1, 0, 0)},
        {"never existing no dupdir", "never", false, 3, 9, 20000, where::post, false,
         counts(0, 0, 0, 0)},
        {"always older replaces", "always", true, 9, 1, 40875, where::db, false,
         counts(1, 0, 0, 0)},
    };
    // A new installation per row keeps log lines and files of one decision out of the next one's
    // checks.
    for (const tcase& c : cases) {
        install_options o;
        o.settings = {{"dup_policy", c.policy}};
        // An empty dupdir turns saving off, so a losing entry has nowhere to go and must stay in
        // the post directory.
        if (!c.dupdir) o.settings.push_back({"dupdir", ""});
        temp_install inst(o);
        ASSERT_TRUE(inst.ok()) << c.name;
        const std::string db = inst.dbdir() + "/rock/" + ID;
        const std::string post = inst.postdir() + "/rock/" + ID;
        const std::string dup = inst.dupdir() + "/rock/" + ID;
        // The old and the posted entry share one ID and each adds one of its own, 2a025602 and
        // 3b025602. The ID list of the result thus shows whether both sides were combined.
        if (c.db_rev != -100) {
            ASSERT_TRUE(inst.add_entry("rock", ID, entry(c.db_rev, "Old", "10025602,2a025602")));
        }
        const std::string posted = entry(c.post_rev, "New", "10025602,3b025602", c.post_second);
        ASSERT_TRUE(inst.write_file(post, posted));
        // Taken before the run, so that the duplicate and left-in-place outcomes can require a
        // database file identical to the byte.
        const std::string db_before = read_file(db);

        run_result r = run_update(inst);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(summary(inst), c.summary) << c.name;
        EXPECT_TRUE(log_has(inst, "Processed 1 database entries.")) << c.name;
        EXPECT_TRUE(log_has(inst, "Done updating the database.")) << c.name;

        const bool had_old = c.db_rev != -100;
        // The union is expected whether the posted entry replaces, merges or is saved as a
        // duplicate. A replaced entry therefore passes its extra ID on to the new text.
        const std::string all_ids =
            had_old ? "DISCID=10025602,2a025602,3b025602\n" : "DISCID=10025602,3b025602\n";
        switch (c.dest) {
        case where::db: {
            std::string text = read_file(db);
            // The title tells whose text survived: a merge keeps the old text and takes over only
            // the IDs, a replacement brings in the new one.
            EXPECT_NE(text.find(c.merged ? "DTITLE=Old\n" : "DTITLE=New\n"), std::string::npos)
                << c.name << text;
            EXPECT_NE(text.find(all_ids), std::string::npos) << c.name << text;
            EXPECT_FALSE(exists(post)) << c.name;
            EXPECT_FALSE(exists(dup)) << c.name;
            // Every disc ID of the written entry names the same file.
            struct stat a {
            }, b{};
            // stat follows links, so equal inode numbers show that both names lead to one file,
            // whichever kind of link joins them.
            ASSERT_EQ(stat(db.c_str(), &a), 0) << c.name;
            ASSERT_EQ(stat((inst.dbdir() + "/rock/3b025602").c_str(), &b), 0) << c.name;
            EXPECT_EQ(a.st_ino, b.st_ino) << c.name;
            break;
        }
        case where::dup: {
            std::string text = read_file(dup);
            EXPECT_NE(text.find("DTITLE=New\n"), std::string::npos) << c.name << text;
            EXPECT_NE(text.find(all_ids), std::string::npos) << c.name << text;
            EXPECT_EQ(read_file(db), db_before) << c.name;
            EXPECT_FALSE(exists(post)) << c.name;
            // The ID that only the posted entry has must not become a database name when that
            // entry loses.
            EXPECT_FALSE(exists(inst.dbdir() + "/rock/3b025602")) << c.name;
            break;
        }
        case where::post:
            // Nothing may be rewritten here, not even the ID list, because the file remains input
            // for a later run.
            EXPECT_EQ(read_file(post), posted) << c.name;
            EXPECT_EQ(read_file(db), db_before) << c.name;
            EXPECT_FALSE(exists(dup)) << c.name;
            break;
        }
    }
}

TEST(Update, ReplaceLinksAliasAndQueuesForSites) {
    install_options o;
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    ASSERT_TRUE(inst.write_file("sites", "alpha velkp\nbeta smtp inbox\n"));
    // The second ID becomes another name of the same file. It adds neither to the updated count
    // nor to the history, where only rock/10025602 appears.
    ASSERT_TRUE(inst.write_file("post/rock/10025602", entry(1, "T", "10025602,1f025602")));
    // The same disc ID in another category is a separate entry, so this run updates two.
    ASSERT_TRUE(inst.write_file("post/misc/10025602", entry(1, "M")));
    // Something alpha was still owed before this run, amid lines that are
    // not history lines: they are dropped and the run goes on.
    ASSERT_TRUE(inst.write_file("work/server/history",
                                "junk before\nStart alpha\nmisc/00000001\nnot/a/line\n"
                                "nosuchcat/00000002\n\x01\x02\n"));

    run_result r = run_update(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary(inst), counts(2, 0, 0, 0));
    struct stat a {
    }, b{};
    ASSERT_EQ(stat((inst.dbdir() + "/rock/10025602").c_str(), &a), 0);
    ASSERT_EQ(stat((inst.dbdir() + "/rock/1f025602").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_mode & 0777, 0644u);
    // Categories in directory order decide the queue order.
    std::string hist = read_file(inst.workdir() + "/server/history");
    // Either category may be read first. What is fixed is that a site's lines are grouped by
    // category and that alpha's older misc/00000001 stays ahead of the new misc line. Beta was
    // owed nothing and gets just the two new entries.
    EXPECT_TRUE(hist ==
                    "Start alpha\nmisc/00000001\nmisc/10025602\nrock/10025602\n"
                    "Start beta\nmisc/10025602\nrock/10025602\n" ||
                hist ==
                    "Start alpha\nrock/10025602\nmisc/00000001\nmisc/10025602\n"
                    "Start beta\nrock/10025602\nmisc/10025602\n")
        << hist;
    // The update-history file is gone.
    std::error_code ec;
    int left = 0;
    // With an error code passed in, a directory that cannot be opened gives an empty loop instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(inst.workdir() + "/tmp", ec)) {
        (void)e;
        left++;
    }
    EXPECT_EQ(left, 0);
}

TEST(Update, OddPostDirectoryContents) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string p = inst.postdir() + "/rock/";
    ASSERT_TRUE(inst.write_file(p + "notes.txt", "hello\n"));
    ASSERT_TRUE(inst.write_file(p + "2a025602", "not an entry\n"));
    ASSERT_EQ(mkdir((p + "subdir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((p + "3c025602").c_str(), 0755), 0);  // a directory with an entry name
    // The target is an ordinary readable file, so a run that followed the link would read its text
    // and not report it as unreadable.
    ASSERT_EQ(symlink("/etc/passwd", (p + "4d025602").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (p + "dangling").c_str()), 0);
    ASSERT_TRUE(inst.write_file(p + ID, entry(1, "Good")));

    run_result r = run_update(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    // notes.txt, subdir, dangling: bad; 2a025602: invalid, bad.
    EXPECT_EQ(summary(inst), counts(1, 0, 4, 0));
    // Four names have the form of an entry: 2a025602, 3c025602, 4d025602 and the good one. The
    // other three names are counted as bad without being processed. The two that cannot be read
    // are processed but add to no column of the summary.
    EXPECT_TRUE(log_has(inst, "Processed 4 database entries."));
    for (const char* gone : {"notes.txt", "subdir", "dangling", "2a025602", ID})
        EXPECT_FALSE(exists(p + gone)) << gone;
    EXPECT_TRUE(log_has(inst, "Non-VELK file: " + p + "notes.txt"));
    EXPECT_TRUE(log_has(inst, "Invalid DB file: " + p + "2a025602: "));
    // Not followed and not removed: read as nothing, tried again next time.
    for (const char* kept : {"3c025602", "4d025602"}) {
        EXPECT_TRUE(exists(p + kept)) << kept;
        EXPECT_TRUE(log_has(inst, std::string("Can't read VELK file: ") + p + kept)) << kept;
    }
    // The link must not reach the database under its entry name either.
    EXPECT_FALSE(exists(inst.dbdir() + "/rock/4d025602"));
    EXPECT_NE(read_file(inst.dbdir() + "/rock/" + ID).find("DTITLE=Good\n"), std::string::npos);
}

TEST(Update, LockHeldAndSameDirectories) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + ID, entry(1, "Waiting")));
    // A live process (this test) holds the update lock.
    ASSERT_EQ(mkdir((inst.workdir() + "/locks").c_str(), 0755), 0);
    char lock[64];
    // The lock's file name carries the holder's process ID, padded to five digits: process 42
    // gives update.00042. Using this test's own ID ensures that the holder is alive during the
    // run.
    std::snprintf(lock, sizeof lock, "/locks/update.%05d", static_cast<int>(getpid()));
    ASSERT_TRUE(inst.write_file(inst.workdir() + lock, ""));
    run_result r = run_update(inst);
    // Status 2 sets a held lock apart from the fatal conditions, which end with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(log_has(inst, "Update already in progress."));
    EXPECT_TRUE(exists(inst.postdir() + "/rock/" + ID));
    EXPECT_FALSE(log_has(inst, "Updating the database:"));
    // Without this the runs below would stop at the lock and say nothing about the directories.
    unlink((inst.workdir() + lock).c_str());

    // Post directory = database directory, or none: nothing happens.
    for (const std::string& postdir : {inst.dbdir(), std::string()}) {
        if (postdir.empty())
            inst.unset("postdir");
        else
            inst.set("postdir", postdir);
        ASSERT_TRUE(inst.write_access());
        r = run_update(inst);
        EXPECT_EQ(r.status, 0) << postdir << r.err;
        EXPECT_FALSE(log_has(inst, "Updating the database:")) << postdir;
        EXPECT_TRUE(exists(inst.postdir() + "/rock/" + ID)) << postdir;
    }
}

TEST(Update, FatalConditions) {
    struct tcase {
        const char* name;
        const char* dupdir;   // relative to the installation root
        bool make_file;       // the dupdir path is an ordinary file
        const char* message;  // %s: the dupdir path
    };
    // The 2 in the second message is ENOENT: the parent directory "missing" does not exist, and
    // the run does not create it.
    const tcase cases[] = {
        {"dup dir is a file", "dupfile", true, "%s is not a directory."},
        {"dup dir cannot be made", "missing/dup", false, "Failed to create dup dir %s (2)."},
    };
    for (const tcase& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        const std::string dupdir = inst.root() + "/" + c.dupdir;
        inst.set("dupdir", dupdir);
        ASSERT_TRUE(inst.write_access());
        if (c.make_file) {
            ASSERT_TRUE(inst.write_file(dupdir, "x\n"));
        }
        // The posted revision 1 loses to revision 5, so this entry would have to go to the
        // duplicate directory.
        ASSERT_TRUE(inst.add_entry("rock", ID, entry(5, "Old")));
        ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + ID, entry(1, "Older")));
        run_result r = run_update(inst);
        EXPECT_EQ(r.status, 1) << c.name;
        char msg[512];
        // The table's message serves as the format, so a new row may contain one %s and no other
        // conversion.
        std::snprintf(msg, sizeof msg, c.message, dupdir.c_str());
        EXPECT_TRUE(log_has(inst, msg)) << c.name << " " << msg;
        EXPECT_TRUE(exists(inst.postdir() + "/rock/" + ID)) << c.name;
        // The lock was released on the way out.
        r = run_update(inst);
        // A lock left behind by the first run would show here as status 2 instead of 1.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_FALSE(log_has(inst, "Update already in progress.")) << c.name;
    }
}

TEST(Update, MissingDupDirsAreCreated) {
    install_options o;
    o.settings = {{"db_dir_mode", "0750"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    // Removes the category directories too, so the run has to create both levels before it can
    // save the entry.
    std::filesystem::remove_all(inst.dupdir());
    ASSERT_TRUE(inst.add_entry("rock", ID, entry(5, "Old")));
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + ID, entry(1, "Older")));
    run_result r = run_update(inst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary(inst), counts(0, 1, 0, 0));
    struct stat st {};
    ASSERT_EQ(stat((inst.dupdir() + "/rock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The configured mode differs from the common 0755, so directories made with a fixed mode
    // would show up here.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_NE(read_file(inst.dupdir() + "/rock/" + ID).find("DTITLE=Older\n"), std::string::npos);
}

TEST(Update, UpdateCommand) {
    struct tcase {
        const char* name;
        std::vector<std::string> rules;
        const char* line;
        const char* want;
    };
    const tcase cases[] = {
        {"extra word", temp_install::default_rules(), "update now",
         "500 Command syntax error.\r\n"},
        {"not allowed",
         {"host_perms: - default connect post noupdate get put nopasswd"},
         "update",
         "401 Permission denied.\r\n"},
    };
    for (const tcase& c : cases) {
        install_options o;
        o.rules = c.rules;
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + ID, entry(1, "Posted")));
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        // Takes the greeting off the connection; otherwise the next read would return it in place
        // of the command's reply.
        s.read_reply();
        s.send_line(c.line);
        EXPECT_EQ(s.read_reply().line, c.want) << c.name;
        s.send_line("quit");
        s.read_all(3000);
        EXPECT_EQ(s.wait_exit(), 0) << c.name;
        // The refused command must not have started an update, so the entry is still waiting.
        EXPECT_TRUE(exists(inst.postdir() + "/rock/" + ID)) << c.name;
    }

    // Allowed: the reply comes at once, the connection goes on, and a child
    // merges the post directory and rebuilds the hash file.
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + ID, entry(1, "Posted")));
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    s.read_reply();
    s.send_line("update");
    EXPECT_EQ(s.read_reply().line, "200 Updating the database.\r\n");
    // A normal reply to another command shows that the session does not wait for the child.
    s.send_line("ver");
    EXPECT_EQ(s.read_reply().code(), 200);
    s.send_line("quit");
    s.read_all(3000);
    EXPECT_EQ(s.wait_exit(), 0);

    // The child is not ours to wait for: it is done when the hash file
    // exists and no update or build lock remains (bounded poll).
    const std::string fuzzy = inst.workdir() + "/server/fuzzy_index";
    // The pids of the child's lock files ("update.<pid>", "mkfuzz.<pid>").
    auto holders = [&] {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(inst.workdir() + "/locks", ec)) {
            std::string n = e.path().filename().string();
            for (const char* lock : {"update.", "mkfuzz."})
                if (n.rfind(lock, 0) == 0) pids.push_back(std::atoi(n.c_str() + strlen(lock)));
        }
        return pids;
    };
    // The loop needs both conditions: before the child starts there are no locks yet, and the hash
    // file may exist while a lock is still held. It looks every 20 ms for up to 10 seconds.
    long long deadline = now_ms() + 10000;
    while ((!exists(fuzzy) || !holders().empty()) && now_ms() < deadline) usleep(20000);
    EXPECT_TRUE(exists(fuzzy));
    // One snapshot serves both the check and the kill, so the processes signalled are the ones
    // reported.
    const std::vector<pid_t> left = holders();
    EXPECT_TRUE(left.empty());
    // A name without digits parses as 0, and kill(0) would signal the test's own process group;
    // the bound excludes that and process 1.
    for (pid_t pid : left)
        if (pid > 1) kill(pid, SIGKILL);  // a child that overran the deadline
    EXPECT_FALSE(exists(inst.postdir() + "/rock/" + ID));
    EXPECT_NE(read_file(inst.dbdir() + "/rock/" + ID).find("DTITLE=Posted\n"), std::string::npos);
    EXPECT_EQ(summary(inst), counts(1, 0, 0, 0));
}

}  // namespace
