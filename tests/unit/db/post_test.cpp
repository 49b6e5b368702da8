// Storing entries with db_post_entry: whole-file replacement, alias names
// that follow the new file (and other files that do not), failed writes
// that keep the old file, a directory that is a link, and the temporary
// names of writers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "db/entry.h"
#include "db/post.h"
#include "db/store.h"
#include "support/unit_env.h"

namespace {

// Builds an entry whose DISCID line names two ids. Tests store it under 10025602, which leaves
// 1f025602 as its alias; title and revision tell one store from the next.
std::string entry_text(const char* title, int revision) {
    return std::string("# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\n"
                       "# Disc length: 600 seconds\n#\n# Revision: ") +
           std::to_string(revision) +
           "\n# Submitted via: testclient 1.0\n#\nDISCID=10025602,1f025602\nDTITLE=" + title +
           "\nTTITLE0=Song A\nTTITLE1=Song B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
}

db_entry_ptr parse(const std::string& text) {
    // The stream reads straight from the string's buffer, so text must outlive it. Mode "r" never
    // writes, which is what makes the const_cast acceptable.
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) return nullptr;
    char reason[256] = {};
    // The reason text stays in this local buffer, so a caller sees a failed read just as a null
    // pointer.
    db_entry_ptr e = db_read_entry(f, reason, 0).entry;
    std::fclose(f);
    return e;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names come in readdir order, which is unspecified, so tests compare lists of at most one name
// and otherwise check the size. A directory that can't be opened looks empty.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* de = readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A pid that surely names no process: a child that has been reaped.
pid_t dead_pid() {
    pid_t p = fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    if (p == 0) _exit(0);
    int st;
    // Until it is waited for, the ended child stays a zombie and its pid still counts as existing.
    waitpid(p, &st, 0);
    return p;
}

// Points postdir at a fresh directory but leaves rock uncreated: the first store has to make it,
// and one test puts a symbolic link in its place.
class PostEntryTest : public workdir_test {
protected:
    std::string post, rock;
    void SetUp() override {
        workdir_test::SetUp();
        post = dir + "/post";
        rock = post + "/rock";
        cfg_mut().postdir = post;
        ASSERT_EQ(mkdir(post.c_str(), 0755), 0);
    }
    // db_err::internal when the entry cannot be read.
    db_err store(const char* title, int revision, char* reason) {
        // Each call parses a new entry but uses the same id, so a second store replaces the file
        // of the first.
        db_entry_ptr e = parse(entry_text(title, revision));
        return e ? db_post_entry(*e, rock.c_str(), 0x10025602, reason) : db_err::internal;
    }
};

TEST_F(PostEntryTest, ReplacementIsWholeAndLeavesNoTemporaryFile) {
    char reason[256] = {};
    ASSERT_EQ(store("First / One", 1, reason), db_err::ok) << reason;
    const std::string path = rock + "/10025602";
    ino_t first = inode_of(path);
    // A reader holding the old file keeps reading the old text to its end.
    std::ifstream reader(path);
    ASSERT_EQ(store("Second / Two", 2, reason), db_err::ok) << reason;
    // The reader was opened before the second store but is read after it. Getting the old title
    // shows that the file was swapped for a new one and not rewritten in place.
    std::string old_text(std::istreambuf_iterator<char>(reader), {});
    EXPECT_NE(old_text.find("DTITLE=First / One"), std::string::npos);
    // The open reader keeps the first inode in use, so its number can't be given to the new file
    // and the comparison is reliable.
    EXPECT_NE(inode_of(path), first);
    EXPECT_NE(slurp(path).find("DTITLE=Second / Two"), std::string::npos);
    EXPECT_EQ(names_in(rock), std::vector<std::string>{"10025602"});
    // The parent directory is listed too, so a temporary file left beside rock would also be
    // noticed.
    EXPECT_EQ(names_in(post), std::vector<std::string>{"rock"});
}

TEST_F(PostEntryTest, AliasNamesFollowTheNewFile) {
    char reason[256] = {};
    ASSERT_EQ(store("First / One", 1, reason), db_err::ok) << reason;
    const std::string path = rock + "/10025602", alias = rock + "/1f025602";
    // A store makes just the one name, so the alias is linked by hand before the second store.
    ASSERT_EQ(link(path.c_str(), alias.c_str()), 0);
    const ino_t old = inode_of(path);
    ASSERT_EQ(store("Second / Two", 2, reason), db_err::ok) << reason;
    EXPECT_NE(inode_of(path), old);
    // A store that replaced one name alone would leave the alias on the old inode with the first
    // title.
    EXPECT_EQ(inode_of(path), inode_of(alias));
    EXPECT_NE(slurp(alias).find("DTITLE=Second / Two"), std::string::npos);
    EXPECT_EQ(names_in(rock).size(), 2u);
}

TEST_F(PostEntryTest, OtherFilesUnderAliasNamesAreLeftAlone) {
    char reason[256] = {};
    ASSERT_EQ(store("First / One", 1, reason), db_err::ok) << reason;
    // 1f025602 is a file of its own, not a name of the stored entry.
    const std::string alias = rock + "/1f025602";
    std::ofstream(alias) << "another entry\n";
    ASSERT_EQ(store("Second / Two", 2, reason), db_err::ok) << reason;
    // The id is listed in the entry's DISCID line, yet sharing an inode with the stored file is
    // what makes a name follow it. This file has its own inode, so its text must survive.
    EXPECT_EQ(slurp(alias), "another entry\n");
    EXPECT_NE(inode_of(alias), inode_of(rock + "/10025602"));
}

TEST_F(PostEntryTest, DirectoryThatIsALinkIsRefused) {
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), rock.c_str()), 0);
    char reason[256] = {};
    EXPECT_EQ(store("First / One", 1, reason), db_err::file);
    EXPECT_STREQ(reason, "file access failed");
    // The link's target stays empty, so the refusal comes before anything is written through it.
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
}

TEST_F(PostEntryTest, FailedWriteKeepsTheEarlierFile) {
    char reason[256] = {};
    ASSERT_EQ(store("First / One", 1, reason), db_err::ok) << reason;
    const std::string path = rock + "/10025602";
    const std::string before = slurp(path);
    // A file size limit makes every write past a few bytes fail as a full
    // disk would; the signal it raises is ignored so the write reports it.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead.
    sigaction(SIGXFSZ, &ign, &old);
    struct rlimit small = saved;
    // The entry text is well over 64 bytes, so the write can't complete. Lowering the soft limit
    // alone lets it be raised again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const db_err posted = store("Second / Two", 2, reason);
    // The limit covers every file the process writes, including redirected test output, so it is
    // lifted before any check can print. That is why the result is kept in a variable first.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(posted, db_err::file);
    EXPECT_STREQ(reason, "server filesystem full");
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(names_in(post), std::vector<std::string>{"rock"});
}

TEST_F(PostEntryTest, TemporaryNamesAreKnownAndStaleOnesRemoved) {
    char reason[256] = {};
    ASSERT_EQ(store("First / One", 1, reason), db_err::ok) << reason;
    // The pid inside a temporary name tells whose file it is. This one belongs to a process that
    // has ended.
    const std::string stale = ".velkd_tmp." + std::to_string(dead_pid()) + ".0";
    // The parent process is still running, so its file may be in use and must stay.
    const std::string live = ".velkd_tmp." + std::to_string(getppid()) + ".0";
    for (const std::string& n : {stale, live, std::string(".velkd_tmpx"), std::string("10025602")})
        std::ofstream(rock + "/" + n) << "partial";
    const int dfd = open(rock.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    // True means the name has the form of a temporary file, not that the file is still there: this
    // call also removes the stale one, as checked below.
    EXPECT_TRUE(db_temp_name(dfd, stale.c_str()));
    EXPECT_TRUE(db_temp_name(dfd, live.c_str()));
    // The prefix alone is not enough; without the dot and pid the name is not a temporary one, and
    // the file is kept.
    EXPECT_FALSE(db_temp_name(dfd, ".velkd_tmpx"));
    EXPECT_FALSE(db_temp_name(dfd, "10025602"));
    close(dfd);
    EXPECT_NE(access((rock + "/" + stale).c_str(), F_OK), 0);
    EXPECT_EQ(access((rock + "/" + live).c_str(), F_OK), 0);
    EXPECT_EQ(access((rock + "/.velkd_tmpx").c_str(), F_OK), 0);
}

}  // namespace
