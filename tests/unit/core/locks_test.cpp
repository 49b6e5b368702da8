// Named locks (nesting, stale files, back-off against a live holder, giving
// up), fork_child, the work directory, temporary files, file modes, links,
// random words and dir_name. Children are forked by the tests themselves and
// reaped by pid with bounded waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/unit_env.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// Waits up to 5 s for the child, then kills it. Returns its wait status.
int reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The pid of a process that has already ended.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    reap(pid);
    return pid;
}

std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) { std::ofstream(path).put('\0'); }

// A child process that takes a lock without waiting, reports whether it got
// it, optionally releases it after a pause, and exits when told (or after
// 10 s at the latest).
class holder {
public:
    bool start(const char* name, long release_after_ms = -1) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            alarm(10);
            close(ready_[0]);
            close(go_[1]);
            named_lock* l = lock_find(name);
            char got = lock_acquire(l, false) == 1 ? '1' : '0';
            if (write(ready_[1], &got, 1) != 1) _exit(2);
            if (release_after_ms >= 0) {
                sleep_ms(release_after_ms);
                lock_release(l);
            }
            char c;
            while (read(go_[0], &c, 1) > 0) {
            }
            if (release_after_ms < 0) lock_release(l);
            _exit(0);
        }
        close(ready_[1]);
        close(go_[0]);
        struct pollfd p = {ready_[0], POLLIN, 0};
        char got = '0';
        bool ok = poll(&p, 1, 5000) == 1 && read(ready_[0], &got, 1) == 1 && got == '1';
        close(ready_[0]);
        return ok;
    }
    pid_t pid() const { return pid_; }
    // Tells the child to end and reaps it; true when it exited normally.
    bool stop() {
        if (pid_ <= 0) return false;
        close(go_[1]);
        int st = reap(pid_);
        pid_ = -1;
        return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ~holder() {
        if (pid_ > 0) stop();
    }

private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
};

class LocksTest : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        cfg_mut().lock_time = 50;
        if (lock_find("test") == nullptr) lock_create("test");
    }
    void TearDown() override {
        named_lock* l = lock_find("test");
        while (lock_held(l)) lock_release(l);
        workdir_test::TearDown();
    }

    std::string lock_file(const char* name, pid_t pid) const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "/%s.%05d", name, static_cast<int>(pid));
        return cfg().lock_dir + buf;
    }
    std::vector<std::string> lock_dir_names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(cfg().lock_dir))
            out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(LocksTest, DefaultLocksAreRegisteredOnce) {
    const char* names[] = {"fuzzy", "mkfuzz", "hist", "log", "nus", "put", "update"};
    std::vector<named_lock*> found;
    for (const char* n : names) {
        named_lock* l = lock_find(n);
        ASSERT_NE(l, nullptr) << n;
        EXPECT_STREQ(l->name, n);
        EXPECT_FALSE(lock_held(l));
        found.push_back(l);
    }
    EXPECT_EQ(std::set<named_lock*>(found.begin(), found.end()).size(), 7u);
    lock_register_defaults();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(lock_find(names[i]), found[i]) << names[i];
    EXPECT_EQ(lock_find("nosuch"), nullptr);
    EXPECT_EQ(lock_acquire(nullptr, false), 1);  // a missing lock counts as held
}

TEST_F(LocksTest, NameLongerThanEightEndsTheProcess) {
    EXPECT_EXIT(lock_create("ninechars"), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_text().find("Lock name ninechars too long."), std::string::npos);
    EXPECT_STREQ(lock_create("eightchr")->name, "eightchr");
}

TEST_F(LocksTest, HoldsNest) {
    named_lock* l = lock_find("test");
    std::string own = lock_file("test", getpid());
    ASSERT_EQ(lock_acquire(l, false), 1);
    ASSERT_EQ(lock_acquire(l, true), 1);
    EXPECT_EQ(l->holds, 2);
    EXPECT_TRUE(exists(own));
    lock_release(l);
    EXPECT_TRUE(lock_held(l));
    EXPECT_TRUE(exists(own));
    lock_release(l);
    EXPECT_FALSE(lock_held(l));
    EXPECT_FALSE(exists(own));
    lock_release(l);  // one release too many does nothing
    EXPECT_EQ(l->holds, 0);
}

TEST_F(LocksTest, StaleFileOfDeadProcessIsRemoved) {
    named_lock* l = lock_find("test");
    std::string stale = lock_file("test", dead_pid());
    std::string other_lock = lock_file("testx", dead_pid());  // another lock's name
    touch(stale);
    touch(other_lock);
    EXPECT_EQ(lock_acquire(l, false), 1);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(other_lock));
    lock_release(l);
}

TEST_F(LocksTest, LiveHolderBlocksWithoutWaiting) {
    holder h;
    ASSERT_TRUE(h.start("test"));
    named_lock* l = lock_find("test");
    EXPECT_EQ(lock_acquire(l, false), 0);
    EXPECT_FALSE(lock_held(l));
    EXPECT_FALSE(exists(lock_file("test", getpid())));
    EXPECT_TRUE(exists(lock_file("test", h.pid())));
    EXPECT_TRUE(h.stop());
    EXPECT_FALSE(exists(lock_file("test", h.pid())));
}

// The waiting taker queues in the kernel: it gets the lock as soon as the
// holder gives it back, without sleeping lock_time, and finds no file of
// the holder.
TEST_F(LocksTest, WaitingTakerBacksOffUntilTheHolderReleases) {
    cfg_mut().lock_time = 3000;  // a sleeping taker would wait 1.5 s at least
    holder h;
    ASSERT_TRUE(h.start("test", 300));
    named_lock* l = lock_find("test");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_acquire(l, true), 1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(1200));
    EXPECT_EQ(lock_dir_names(),
              std::vector<std::string>{fs::path(lock_file("test", getpid())).filename()});
    lock_release(l);
    EXPECT_TRUE(h.stop());
}

TEST_F(LocksTest, GivesUpAfterLockWait) {
    cfg_mut().lock_wait = 1;
    cfg_mut().lock_time = 100;
    holder h;
    ASSERT_TRUE(h.start("test"));
    EXPECT_EXIT(lock_acquire(lock_find("test"), true), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(h.stop());
    EXPECT_NE(log_text().find("Failed to acquire lock: test"), std::string::npos);
}

TEST_F(LocksTest, MissingLockDirEndsTheProcess) {
    cfg_mut().lock_dir = dir + "/missing";
    EXPECT_EXIT(lock_acquire(lock_find("test"), false), ::testing::ExitedWithCode(1), "");
    std::regex msg(R"(Can't create lock file: .*/missing/\w+\.\d{5,} \(2\)\.)");
    EXPECT_TRUE(std::regex_search(log_text(), msg)) << log_text();
}

TEST_F(LocksTest, FreeReleasesAndForgets) {
    named_lock* l = lock_create("tfree");
    ASSERT_EQ(lock_acquire(l, false), 1);
    ASSERT_EQ(lock_acquire(l, false), 1);
    lock_free(l);
    EXPECT_EQ(lock_find("tfree"), nullptr);
    EXPECT_FALSE(exists(lock_file("tfree", getpid())));

    named_lock ghost = {"ghost", 0};
    EXPECT_EXIT(lock_free(&ghost), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_text().find("Attempt to free unknown lock ghost."), std::string::npos);

    ASSERT_EQ(lock_acquire(lock_find("update"), false), 1);
    ASSERT_EQ(lock_acquire(lock_find("test"), false), 1);
    lock_free_all();
    EXPECT_EQ(lock_find("update"), nullptr);
    EXPECT_EQ(lock_find("test"), nullptr);
    EXPECT_TRUE(lock_dir_names().empty());
    lock_register_defaults();
    lock_create("test");
}

int forgotten = 0;
void forget_hook() { forgotten = 1; }

TEST_F(LocksTest, ForkChildDropsTheParentsHolds) {
    named_lock* l = lock_find("test");
    ASSERT_EQ(lock_acquire(l, false), 1);
    ASSERT_EQ(lock_acquire(l, false), 1);
    std::string tmp = temp_file_create();
    exit_hooks_registry().forget_user_file = forget_hook;
    pid_t pid = fork_child();
    if (pid == 0) {
        int code = 0;
        if (l->holds == 0) code |= 1;
        if (temp_file_count() == 0) code |= 2;
        if (forgotten == 1) code |= 4;
        if (proc().pid == getpid()) code |= 8;
        lock_release(l);
        lock_free_all();
        temp_dir_clean();
        _exit(code);
    }
    exit_hooks_registry().forget_user_file = nullptr;
    ASSERT_GT(pid, 0);
    int st = reap(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 15);
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(l->holds, 2);
    EXPECT_TRUE(exists(lock_file("test", getpid())));  // the child left it alone
    EXPECT_TRUE(exists(tmp));
    temp_file_remove(tmp);
}

// The descriptor this process has open on directory path, or -1.
int fd_on(const std::string& path) {
    std::error_code ec;
    fs::path want = fs::canonical(path, ec);
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        fs::path target = fs::read_symlink(e.path(), lec);
        if (!lec && target == want) return std::stoi(e.path().filename().string());
    }
    return -1;
}

// The lock directory stays open between scans; a directory put in its place
// is listed anew, whether it is empty or holds a live holder's file.
TEST_F(LocksTest, LockDirReplacedUnderTheKeptListing) {
    struct {
        const char* name;
        bool holder;
        int result;
    } cases[] = {{"empty new directory", false, 1}, {"live holder in the new directory", true, 0}};
    named_lock* l = lock_find("test");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(lock_acquire(l, false), 1);  // lists the directory and keeps it open
        lock_release(l);
        fs::remove_all(cfg().lock_dir);
        ASSERT_TRUE(fs::create_directory(cfg().lock_dir));
        holder h;
        if (k.holder) {
            ASSERT_TRUE(h.start("test"));
        }
        EXPECT_EQ(lock_acquire(l, false), k.result);
        EXPECT_EQ(exists(lock_file("test", getpid())), k.result == 1);
        if (k.result == 1) lock_release(l);
        if (k.holder) {
            EXPECT_TRUE(h.stop());
        }
    }
}

// A forked child lists the lock directory through its own descriptor and
// leaves the inherited one alone, whatever its number stands for by then.
TEST_F(LocksTest, ForkedChildLeavesTheInheritedListingAlone) {
    named_lock* l = lock_find("test");
    ASSERT_EQ(lock_acquire(l, false), 1);
    lock_release(l);
    int kept = fd_on(cfg().lock_dir);
    ASSERT_GE(kept, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork_child();
    if (pid == 0) {
        // As a connection child does with its socket: another file on that number.
        if (dup2(p[1], kept) != kept) _exit(1);
        if (lock_acquire(l, false) != 1) _exit(2);
        lock_release(l);
        if (write(kept, "x", 1) != 1) _exit(3);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(p[1]);
    int st = reap(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    char got = 0;
    EXPECT_EQ(read(p[0], &got, 1), 1);
    EXPECT_EQ(got, 'x');
    close(p[0]);
    EXPECT_FALSE(exists(lock_file("test", pid)));
    // The parent's own listing still serves it.
    EXPECT_EQ(lock_acquire(l, false), 1);
    lock_release(l);
}

// ---- The kernel queue in front of the lock files ------------------------------

// A process that follows only the file protocol (its own live file, no
// kernel lock) still keeps velkd out, and velkd gets the lock once the
// file is gone.
TEST_F(LocksTest, ForeignLockFileStillExcludes) {
    cfg_mut().lock_wait = 1;
    named_lock* l = lock_find("test");
    std::string foreign = lock_file("test", 1);  // pid 1 is alive
    touch(foreign);
    EXPECT_EQ(lock_acquire(l, false), 0);
    EXPECT_FALSE(exists(lock_file("test", getpid())));
    EXPECT_EXIT(lock_acquire(l, true), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_text().find("Failed to acquire lock: test"), std::string::npos);
    EXPECT_TRUE(exists(foreign));
    fs::remove(foreign);
    EXPECT_EQ(lock_acquire(l, false), 1);
    lock_release(l);
}

// Without a usable sentinel (no sentinel directory, or a link planted in
// its place) the lock files alone still exclude.
TEST_F(LocksTest, FileProtocolServesWithoutAUsableSentinel) {
    struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"no sentinel directory", [] { cfg_mut().sentinel_dir.clear(); }},
        {"sentinel is a link",
         [this] {
             std::string target = dir + "/elsewhere";
             touch(target);
             fs::remove(cfg().sentinel_dir + "/test");
             fs::create_symlink(target, cfg().sentinel_dir + "/test");
         }},
    };
    named_lock* l = lock_find("test");
    std::string saved = cfg().sentinel_dir;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        k.spoil();
        holder h;
        ASSERT_TRUE(h.start("test"));
        EXPECT_EQ(lock_acquire(l, false), 0);
        EXPECT_TRUE(h.stop());
        ASSERT_EQ(lock_acquire(l, false), 1);
        EXPECT_TRUE(exists(lock_file("test", getpid())));
        lock_release(l);
        cfg_mut().sentinel_dir = saved;
    }
    EXPECT_EQ(read_file_text(dir + "/elsewhere"), std::string(1, '\0'));  // never written
}

// A lock file name planted as a link is removed (the link, not what it
// names) and the lock file made in its place.
TEST_F(LocksTest, PlantedLinkInPlaceOfTheOwnLockFile) {
    std::string target = dir + "/victim";
    std::ofstream(target) << "keep me\n";
    fs::create_symlink(target, lock_file("test", getpid()));
    named_lock* l = lock_find("test");
    ASSERT_EQ(lock_acquire(l, false), 1);
    EXPECT_FALSE(fs::is_symlink(lock_file("test", getpid())));
    EXPECT_TRUE(fs::is_regular_file(lock_file("test", getpid())));
    lock_release(l);
    EXPECT_EQ(read_file_text(target), "keep me\n");
}

// A child that outlives the holder that forked it does not keep the lock.
TEST_F(LocksTest, ForkedChildDoesNotKeepADeadParentsLock) {
    cfg_mut().lock_wait = 2;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t parent = fork();
    if (parent == 0) {
        close(p[0]);
        if (lock_acquire(lock_find("test"), false) != 1) _exit(1);
        pid_t child = fork_child();
        if (child == 0) {
            // Told once the fork is complete in the child (its inherited
            // descriptors are dealt with by then), so the test does not race
            // a child that has not run yet.
            pid_t self = getpid();
            if (write(p[1], &self, sizeof self) != sizeof self) _exit(2);
            sleep_ms(5000);  // outlives its parent
            _exit(0);
        }
        _exit(child > 0 ? 0 : 2);  // dies holding the lock
    }
    close(p[1]);
    pid_t child = -1;
    ASSERT_EQ(read(p[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(p[0]);
    int st = reap(parent);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    ASSERT_TRUE(pid_alive(child));
    named_lock* l = lock_find("test");
    EXPECT_EQ(lock_acquire(l, false), 1);  // the dead parent's file is stale
    lock_release(l);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(SelfPid, IsAskedAgainAfterAnyFork) {
    EXPECT_EQ(self_pid(), getpid());
    pid_t pid = fork();
    if (pid == 0) _exit(self_pid() == getpid() ? 0 : 1);
    ASSERT_GT(pid, 0);
    int st = reap(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(self_pid(), getpid());
}

TEST_F(LocksTest, WorkDirsAndServerFiles) {
    EXPECT_EQ(cfg().lock_dir, dir + "/locks");
    EXPECT_EQ(cfg().server_dir, dir + "/server");
    EXPECT_EQ(cfg().tmp_dir, dir + "/tmp");
    EXPECT_EQ(cfg().log_path, dir + "/server/log");
    EXPECT_EQ(cfg().hist_path, dir + "/server/history");
    EXPECT_EQ(cfg().fuzzy_path, dir + "/server/fuzzy_index");

    // A fresh work directory gets its subdirectories with dir_mode.
    settings_t& c = cfg_mut();
    c.workdir = dir + "/w2";
    ASSERT_EQ(mkdir(c.workdir.c_str(), 0700), 0);
    c.dir_mode = 0750;
    make_work_dirs();
    for (const char* sub : {"locks", "server", "tmp"}) {
        struct stat st;
        ASSERT_EQ(stat((c.workdir + "/" + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
    }

    // No server directory known: no server files (nothing in /tmp).
    c.server_dir.clear();
    set_server_files();
    EXPECT_EQ(cfg().log_path, "");
    EXPECT_EQ(cfg().hist_path, "");
    EXPECT_EQ(cfg().fuzzy_path, "");
    c.server_dir = dir + "/server";
    set_server_files();
}

TEST_F(LocksTest, PlainFileInPlaceOfTmpEndsTheLoad) {
    settings_t& c = cfg_mut();
    c.workdir = dir + "/w3";
    ASSERT_EQ(mkdir(c.workdir.c_str(), 0700), 0);
    touch(c.workdir + "/tmp");
    EXPECT_EXIT(make_work_dirs(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log_text().find(c.workdir + "/tmp is not a directory."), std::string::npos);

    // Asked for the reason instead (a reload): nothing ends, and the
    // directories in force stay as they were.
    const std::string locks = c.lock_dir, server = c.server_dir, tmp = c.tmp_dir;
    std::string err;
    EXPECT_FALSE(make_work_dirs(&err));
    EXPECT_EQ(err, c.workdir + "/tmp is not a directory.");
    EXPECT_EQ(c.lock_dir, locks);
    EXPECT_EQ(c.server_dir, server);
    EXPECT_EQ(c.tmp_dir, tmp);
}

TEST_F(LocksTest, TemporaryFiles) {
    cfg_mut().file_mode = 0640;
    int before = temp_file_count();
    std::string a = temp_file_create();
    std::string b = temp_file_create();
    EXPECT_EQ(temp_file_count(), before + 2);
    std::regex name(R"(.*/tmp/velkd_(\d+)\.(\d+))");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, name)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, name)) << b;
    EXPECT_EQ(std::stoi(ma[2].str()), getpid());
    EXPECT_EQ(std::stoi(mb[1].str()), std::stoi(ma[1].str()) + 1);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    temp_file_remove(a);
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(temp_file_count(), before + 1);

    // A name already taken (or planted) is skipped, not reused.
    std::string next = cfg().tmp_dir + "/velkd_" + std::to_string(std::stoi(mb[1].str()) + 1) + "." +
                       std::to_string(getpid());
    touch(next);
    std::string c = temp_file_create();
    EXPECT_NE(c, next);
    EXPECT_TRUE(exists(c));
    temp_file_remove(c);
    fs::remove(next);

    // Cleaning removes our own files and those of dead processes only.
    std::string dead = cfg().tmp_dir + "/velkd_7." + std::to_string(dead_pid());
    std::string live = cfg().tmp_dir + "/velkd_3.1";  // pid 1 is alive
    std::string other = cfg().tmp_dir + "/velkd_x.5";
    for (const auto& p : {dead, live, other}) touch(p);
    temp_dir_clean();
    EXPECT_FALSE(exists(b));
    EXPECT_FALSE(exists(dead));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(other));
}

TEST_F(LocksTest, NoCleaningWithoutTemporaryFilesInUse) {
    std::string dead = cfg().tmp_dir + "/velkd_7." + std::to_string(dead_pid());
    touch(dead);
    pid_t pid = fork_child();  // the child starts with no temporary files
    if (pid == 0) {
        temp_dir_clean();
        _exit(temp_file_count() == 0 ? 0 : 1);
    }
    int st = reap(pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(exists(dead));
}

TEST_F(LocksTest, SetFileMode) {
    std::string f = dir + "/f";
    touch(f);
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_EQ(set_file_mode(f.c_str(), 0644, geteuid(), getegid()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    std::string missing = dir + "/missing";
    EXPECT_EQ(set_file_mode(missing.c_str(), 0644, geteuid(), getegid()), 1);
    EXPECT_NE(log_text().find("Can't stat: " + missing + " (2)."), std::string::npos);

    if (geteuid() == 0) {
        EXPECT_EQ(set_file_mode(f.c_str(), 0644, 1, 1), 0);
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 1u);
    } else {
        EXPECT_EQ(set_file_mode(f.c_str(), 0644, 0, 0), 1);
        EXPECT_NE(log_text().find("Can't change owner/group on: " + f), std::string::npos);
    }
}

TEST_F(LocksTest, LinkFile) {
    std::string a = dir + "/a", b = dir + "/b", taken = dir + "/taken";
    touch(a);
    touch(taken);
    EXPECT_EQ(link_file(a.c_str(), b.c_str()), 0);
    struct stat sa, sb;
    ASSERT_EQ(stat(a.c_str(), &sa), 0);
    ASSERT_EQ(stat(b.c_str(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(link_file((dir + "/none").c_str(), (dir + "/c").c_str()), 1);
    EXPECT_FALSE(exists(dir + "/c"));
    EXPECT_EQ(link_file(a.c_str(), taken.c_str()), 1);  // an existing other file is no second name
}

TEST(RandomWord, UsesAllBitsAndDiffersAcrossFork) {
    std::uint32_t all = 0;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 16; ++i) {
        std::uint32_t w = random_word();
        all |= w;
        seen.insert(w);
    }
    EXPECT_GT(seen.size(), 8u);
    EXPECT_NE(all & 0xFFFF8000u, 0u);
    EXPECT_NE(all & 0x80000000u, 0u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork_child();
    if (pid == 0) {
        std::uint32_t w[4];
        for (auto& x : w) x = random_word();
        _exit(write(fds[1], w, sizeof w) == sizeof w ? 0 : 1);
    }
    close(fds[1]);
    std::uint32_t child[4] = {};
    ASSERT_EQ(read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    reap(pid);
    std::uint32_t parent[4];
    for (auto& x : parent) x = random_word();
    EXPECT_NE(std::vector<std::uint32_t>(child, child + 4),
              std::vector<std::uint32_t>(parent, parent + 4));
}

TEST(PidAlive, Probes) {
    EXPECT_TRUE(pid_alive(getpid()));
    EXPECT_TRUE(pid_alive(1));
    EXPECT_FALSE(pid_alive(dead_pid()));
    EXPECT_FALSE(pid_alive(0));
    EXPECT_FALSE(pid_alive(-1));
}

TEST(DirName, CutsAtTheLastSlash) {
    struct dn_case {
        const char* path;
        const char* want;  // nullptr: none
    };
    const dn_case cases[] = {
        {"a/b/c", "a/b"}, {"/x", ""}, {"a/", "a"}, {"/", ""}, {"x", nullptr}, {"", nullptr},
        {"/var/velk/server/log", "/var/velk/server"},
    };
    for (const dn_case& c : cases) {
        auto got = dir_name(c.path);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(*got, c.want) << c.path;
        }
    }
}

}  // namespace
