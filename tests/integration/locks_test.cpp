// Lock waits and the lock directory through build/velkd: a termination
// signal ends a lock wait at once, a lock file of a taker that follows only
// the files still excludes velkd, and links planted in the lock directory
// make velkd neither write through them nor show what they name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/net.h"
#include "support/session.h"

namespace {

using namespace velktest;
namespace fs = std::filesystem;

// One entry and a first hash file build, which also makes the work
// directories.
bool prepare(const temp_install& inst) {
    const std::string entry =
        read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt");
    return inst.ok() && !entry.empty() && inst.add_entry("rock", "10025602", entry) &&
           run_velkd({"-a", inst.access_path(), "-f"}).status == 0;
}

// Whether /proc/locks shows a flock of process pid: "held", "waiting"
// (a blocked request) or "".
std::string flock_state(pid_t pid) {
    std::ifstream in("/proc/locks");
    std::string state;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string num, kind, arrow;
        w >> num >> kind;
        bool blocked = kind == "->";
        if (blocked) w >> kind;
        std::string adv, mode;
        long p = 0;
        w >> adv >> mode >> p;
        if (kind != "FLOCK" || p != pid) continue;
        if (blocked) return "waiting";
        state = "held";
    }
    return state;
}

// The test's own hold of a sentinel, as another velkd process would have it.
struct sentinel_hold {
    int fd = -1;
    explicit sentinel_hold(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~sentinel_hold() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// A live process that follows only the file protocol: its own lock file,
// no kernel lock. Stopped (by pid) with the object.
struct foreign_holder {
    pid_t pid = -1;
    std::string file;
    foreign_holder(const temp_install& inst, const std::string& lock) {
        pid = spawn_background("/bin/sleep", {"sleep", "30"});
        char name[64];
        std::snprintf(name, sizeof name, "/locks/%s.%05d", lock.c_str(), static_cast<int>(pid));
        file = inst.workdir() + name;
        fs::create_directories(inst.workdir() + "/locks");
        std::ofstream(file).flush();
    }
    ~foreign_holder() {
        if (pid > 0) stop_pid(pid, 0);
    }
};

// Stops a started process by its pid unless the test has reaped it.
struct pid_guard {
    pid_t pid = -1;
    ~pid_guard() {
        if (pid > 0) stop_pid(pid, 0);
    }
};

install_options wait_install() {
    install_options o;
    o.settings = {{"lock_wait", "30"}, {"lock_time", "200"}, {"users", "10"}};
    return o;
}

// A SIGTERM or SIGINT during a lock wait ends it at once with the specified
// "Received signal %d." and status 1, whether the wait is in the kernel
// queue (another velkd holds the lock) or behind a foreign lock file.
TEST(LockWait, TerminationSignalEndsItAtOnce) {
    struct wait_case {
        const char* name;
        const char* lock;
        bool foreign;  // a foreign lock file; else the kernel lock is held
        bool connection;  // a connection's user count; else velkd -f
        int sig;
    };
    const wait_case cases[] = {
        {"hash file behind a foreign file, SIGTERM", "fuzzy", true, false, SIGTERM},
        {"hash file in the kernel queue, SIGINT", "fuzzy", false, false, SIGINT},
        {"user count in the kernel queue, SIGTERM", "nus", false, true, SIGTERM},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_install inst(wait_install());
        ASSERT_TRUE(prepare(inst));

        std::unique_ptr<foreign_holder> foreign;
        std::unique_ptr<sentinel_hold> kernel;
        if (c.foreign)
            foreign = std::make_unique<foreign_holder>(inst, c.lock);
        else
            kernel = std::make_unique<sentinel_hold>(inst.workdir() + "/sentinels/" + c.lock);
        if (kernel) {
            ASSERT_GE(kernel->fd, 0);
        }

        std::unique_ptr<inetd_session> session;
        pid_guard started;
        pid_t pid;
        if (c.connection) {
            session = std::make_unique<inetd_session>(inst);
            ASSERT_TRUE(session->started());
            pid = session->pid();
        } else {
            pid = spawn_background(velkd_binary(), {"velkd", "-a", inst.access_path(), "-f"});
            ASSERT_GT(pid, 0);
            started.pid = pid;
        }
        // Waiting: blocked in the kernel queue; or, behind a foreign file,
        // done with the build and retrying while it holds the queue.
        if (c.foreign) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "[%05d,", static_cast<int>(pid));
            ASSERT_TRUE(eventually([&] {
                for (const std::string& l : read_log(inst))
                    if (l.find(tag) != std::string::npos && l.find("Scanning") != std::string::npos &&
                        l.find("/rock.") != std::string::npos)
                        return true;
                return false;
            }, 10000));
            usleep(500 * 1000);
        } else {
            ASSERT_TRUE(eventually([&] { return flock_state(pid) == "waiting"; }, 10000))
                << "state " << flock_state(pid);
        }

        long long t0 = now_ms();
        ASSERT_EQ(kill(pid, c.sig), 0);
        std::optional<int> st = session ? session->wait_exit(5000) : wait_pid(pid, 5000);
        if (st) started.pid = -1;
        EXPECT_EQ(st, std::optional<int>(1));
        EXPECT_LT(now_ms() - t0, 3000);
        EXPECT_TRUE(log_has(inst, "Received signal " + std::to_string(c.sig) + "."));
        EXPECT_FALSE(log_has(inst, "Failed to acquire lock"));
    }
}

// Connections that reach the user count together take exactly the places
// there are, with spares to take. They queue behind the test's hold of the
// count's kernel lock and are let go at once: as many as there are places
// are served, the others are refused with the count, the lock directory
// holds exactly the served ones' user files, and every spare is a served
// connection's user file or still in its slot.
TEST(LockWait, ConnectionsRacingForTheLastPlacesTakeNoMore) {
    constexpr int places = 3, racers = 8, spares = 4;
    temp_install inst(wait_install());
    ASSERT_TRUE(prepare(inst));
    const std::string sentinels = inst.workdir() + "/sentinels";
    const std::string locks = inst.workdir() + "/locks";
    {
        std::vector<std::unique_ptr<inetd_session>> ended;
        for (int i = 0; i < spares; i++) {
            ended.push_back(std::make_unique<inetd_session>(inst));
            ASSERT_EQ(ended.back()->read_reply().code(), 200);
        }
        for (auto& e : ended) quit(*e);
    }
    std::vector<ino_t> spare_inodes;
    for (int i = 0; i < spares; i++) {
        struct stat st;
        ASSERT_EQ(lstat((sentinels + "/spare." + std::to_string(i)).c_str(), &st), 0) << i;
        spare_inodes.push_back(st.st_ino);
    }
    inst.set("users", std::to_string(places));
    ASSERT_TRUE(inst.write_access());

    sentinel_hold count_lock(sentinels + "/nus");
    ASSERT_GE(count_lock.fd, 0);
    std::vector<std::unique_ptr<inetd_session>> s;
    for (int i = 0; i < racers; i++) {
        s.push_back(std::make_unique<inetd_session>(inst));
        ASSERT_TRUE(s.back()->started());
    }
    for (auto& r : s)
        ASSERT_TRUE(eventually([&] { return flock_state(r->pid()) == "waiting"; }, 10000))
            << "pid " << r->pid() << " state " << flock_state(r->pid());
    count_lock.release();

    char refusal[128];
    std::snprintf(refusal, sizeof refusal,
                  "433 No connections allowed: %d users allowed, %d currently active.\r\n", places,
                  places);
    std::vector<std::string> served_files;
    std::vector<inetd_session*> served;
    std::vector<ino_t> found;
    for (auto& r : s) {
        reply g = r->read_reply();
        char name[32];
        std::snprintf(name, sizeof name, "db_lck.%05d", static_cast<int>(r->pid()));
        if (g.code() == 200) {
            served_files.push_back(name);
            served.push_back(r.get());
            EXPECT_EQ(read_file(locks + "/" + name), "unknown unknown - localhost");
            struct stat st;
            if (lstat((locks + "/" + name).c_str(), &st) == 0) found.push_back(st.st_ino);
        } else {
            EXPECT_EQ(g.line, refusal);
            EXPECT_EQ(r->wait_exit(), 1);
        }
    }
    EXPECT_EQ(served_files.size(), static_cast<std::size_t>(places));
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(locks)) listed.push_back(e.path().filename());
    std::sort(listed.begin(), listed.end());
    std::sort(served_files.begin(), served_files.end());
    EXPECT_EQ(listed, served_files);
    for (int i = 0; i < spares; i++) {
        struct stat st;
        if (lstat((sentinels + "/spare." + std::to_string(i)).c_str(), &st) == 0)
            found.push_back(st.st_ino);
    }
    for (ino_t ino : spare_inodes)
        EXPECT_EQ(std::count(found.begin(), found.end(), ino), 1) << "spare inode " << ino;
    for (inetd_session* r : served) quit(*r);
}

// A lock file of a live process that takes locks by the files alone keeps
// velkd out: an update finds another in progress, a hash file build gives
// up after lock_wait.
TEST(LockWait, ForeignLockFileExcludesVelkd) {
    temp_install inst({{"misc", "rock"}, {{"lock_wait", "1"}, {"lock_time", "50"}}, std::nullopt, {}});
    ASSERT_TRUE(prepare(inst));
    {
        foreign_holder f(inst, "update");
        run_result r = run_velkd({"-a", inst.access_path(), "-u"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(log_has(inst, "Update already in progress."));
        EXPECT_TRUE(fs::exists(f.file));
    }
    std::string fuzzy_file;
    {
        foreign_holder f(inst, "fuzzy");
        fuzzy_file = f.file;
        run_result r = run_velkd({"-a", inst.access_path(), "-f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(log_has(inst, "Failed to acquire lock: fuzzy"));
        EXPECT_TRUE(fs::exists(f.file));
    }
    // Once the foreign holder is gone, its file is stale and removed.
    run_result r = run_velkd({"-a", inst.access_path(), "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(fuzzy_file));
}

// A connection that ends while another process holds the log exclusively
// (as paring does) still waits for the log's lock at most lock_wait for each
// line it logs on the way out: its end must not hang on the holder.
TEST(LockWait, LogLockWaitOnTheWayOutIsBounded) {
    install_options o;
    o.settings = {{"lock_wait", "1"}, {"lock_time", "50"}};
    temp_install inst(o);
    ASSERT_TRUE(prepare(inst));
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    ASSERT_EQ(s.read_reply().code(), 200);  // the log exists and is open
    int fd = open(inst.log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    long long start = now_ms();
    // No hello, and the client goes away: the first line the connection
    // logs is "no handshake", on its way out.
    s.close_client();
    std::optional<int> st = s.wait_exit(10000);
    long long took = now_ms() - start;
    close(fd);
    ASSERT_TRUE(st.has_value()) << "still waiting after 10 s";
    EXPECT_EQ(*st, 1);
    EXPECT_GE(took, 900);
    EXPECT_TRUE(log_has(inst, "Failed to acquire lock: log"));
}

// The last pid the kernel handed out.
pid_t last_pid() {
    std::ifstream in("/proc/sys/kernel/ns_last_pid");
    long v = 0;
    in >> v;
    return static_cast<pid_t>(v);
}

// The owner of the lock directory plants user-file names as links to a file
// velkd must not touch: the connection's user file is made in place of the
// link, and the file it named keeps its text and mode.
TEST(LockDirLinks, UserFileIsNeverWrittenThroughAPlantedLink) {
    // Live processes of others may get pids of the planted names and count
    // as users: a limit far above the names planted.
    temp_install inst({{"misc", "rock"}, {{"users", "100000"}}, std::nullopt, {}});
    ASSERT_TRUE(prepare(inst));
    const std::string victim = inst.root() + "/victim";
    const std::string locks = inst.workdir() + "/locks";
    bool hit = false;
    const pid_t span = 3000;
    for (int round = 0; round < 8 && !hit; round++) {
        ASSERT_TRUE(inst.write_file(victim, "root:secret-hash:1:2\n"));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        // Links for the next pids; other processes on the machine may take
        // some, so the round is repeated when the session's pid is not one.
        pid_t from = last_pid() + 1;
        for (pid_t p = from; p < from + span; p++) {
            char name[64];
            std::snprintf(name, sizeof name, "/db_lck.%05d", static_cast<int>(p));
            fs::create_symlink(victim, locks + name);
        }
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.read_reply().code(), 200);
        hit = s.pid() >= from && s.pid() < from + span;
        ASSERT_TRUE(s.send_line("velk hello me here demo 1.0"));
        EXPECT_EQ(s.read_reply().code(), 200);
        char own[64];
        std::snprintf(own, sizeof own, "/db_lck.%05d", static_cast<int>(s.pid()));
        if (hit) {
            EXPECT_FALSE(fs::is_symlink(locks + own));
            EXPECT_EQ(read_file(locks + own), "me here demo localhost ");
        }
        ASSERT_TRUE(s.send_line("quit"));
        s.read_reply();
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_EQ(read_file(victim), "root:secret-hash:1:2\n");
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        for (const auto& e : fs::directory_iterator(locks)) fs::remove(e.path());
    }
    EXPECT_TRUE(hit) << "the session's pid was never one of the planted names";
}

// whom reads only plain files of one name owned by the server's user: a
// symbolic link, or a hard link to a file of another owner or of the
// server's own, under the name of a live process's user file shows as
// unknown.
TEST(LockDirLinks, WhomShowsNothingOfPlantedFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root";
    struct plant_case {
        const char* name;
        bool symbolic;
        uid_t owner;
    };
    const plant_case cases[] = {{"symbolic link", true, 4321},
                                {"hard link of another owner", false, 4321},
                                {"hard link of the server's user", false, geteuid()}};
    for (const plant_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_install inst({{"misc", "rock"}, {{"users", "10"}}, std::nullopt, {}});
        ASSERT_TRUE(prepare(inst));
        const std::string secret = inst.workdir() + "/secret";
        ASSERT_TRUE(inst.write_file(secret, "alpha beta gamma delta\n"));
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(chown(secret.c_str(), c.owner, c.owner), 0);
        const std::string planted = inst.workdir() + "/locks/db_lck.00001";  // pid 1 lives
        if (c.symbolic)
            fs::create_symlink(secret, planted);
        else
            fs::create_hard_link(secret, planted);

        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("velk hello me here demo 1.0"));
        EXPECT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("whom"));
        reply r = s.read_reply();
        EXPECT_EQ(r.code(), 210);
        bool listed = false;
        for (const std::string& l : r.body) {
            EXPECT_EQ(l.find("alpha"), std::string::npos) << l;
            if (l.rfind("1  ", 0) == 0) {
                listed = true;
                EXPECT_EQ(l, "1      -         unknown\r\n");
            }
        }
        EXPECT_TRUE(listed);
        ASSERT_TRUE(s.send_line("quit"));
        s.read_reply();
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

// The log and the user file stay open: a process started with its standard
// output and error closed must not keep them on descriptor 1 or 2, where
// the connection's own descriptors go. A warning logged while the access
// file is read opens the log, and the user limit makes the user file,
// before the connection starts; what is logged after reaches the log, the
// hello rewrites the user file, and the client sees only replies.
TEST(KeptDescriptors, NeverOnAStandardDescriptor) {
    temp_install inst({{"misc"},
                       {{"log_hiwat", "500"}, {"log_lowat", "600"}, {"users", "10"}},
                       std::nullopt,
                       {}});
    ASSERT_TRUE(inst.ok());
    int port = 0;
    int lfd = listen_tcp("127.0.0.1", 0, &port);
    ASSERT_GE(lfd, 0);
    line_client c(port);
    ASSERT_TRUE(c.ok());
    int conn = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(conn, 0);
    pid_guard child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(conn, 0);
        for (int fd = 1; fd < 1024; fd++) close(fd);
        execl(velkd_binary(), "velkd", "-a", inst.access_path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(conn);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(c.line(5000).rfind("200 ", 0), 0u);
    ASSERT_TRUE(c.send("nosuch\r\n"));
    EXPECT_EQ(c.line(5000), "500 Unrecognized command.\r\n");
    ASSERT_TRUE(c.send("velk hello me here demo 1.0\r\n"));
    EXPECT_EQ(c.line(5000).rfind("200 Hello and welcome me@here", 0), 0u);
    ASSERT_TRUE(c.send("whom\r\n"));
    reply r = c.read_reply(5000);
    EXPECT_EQ(r.code(), 210) << r.line;
    char mine[64];
    std::snprintf(mine, sizeof mine, "%-5d  demo      me@here (", static_cast<int>(child.pid));
    bool listed = false;
    for (const std::string& l : r.body) listed = listed || l.rfind(mine, 0) == 0;
    EXPECT_TRUE(listed) << mine;
    ASSERT_TRUE(c.send("quit\r\n"));
    EXPECT_NE(c.line(5000).find("Goodbye."), std::string::npos);
    EXPECT_EQ(c.line(2000), "");
    EXPECT_EQ(wait_pid(child.pid, 5000), std::optional<int>(0));
    child.pid = -1;
    EXPECT_TRUE(log_has(inst, "Input: \"nosuch\""));
}

}  // namespace
