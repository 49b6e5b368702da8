// The standalone daemon (-s): start and detach, concurrent connections,
// reload on hang-up while idle, a second daemon on the same port, termination
// and reaping of connection children. The test process makes itself the
// subreaper of its descendants so that it can wait for the detached daemon by
// its pid and see its exit status.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/net.h"

namespace {

using namespace velktest;

class Standalone : public testing::Test {
protected:
    temp_install inst;
    int port = -1;
    pid_t daemon = -1;
    std::string out_path, err_path;

    void SetUp() override {
        ASSERT_TRUE(inst.ok());
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        port = free_port();
        ASSERT_GT(port, 0);
        out_path = inst.root() + "/daemon.out";
        err_path = inst.root() + "/daemon.err";
    }

    void TearDown() override {
        // Stop whatever is left of this test's processes, by pid.
        stop_standalone(daemon, inst.access_path(), 0);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Starts velkd -v -s <port>; returns the first process's exit status and
    // finds the detached daemon.
    int start_daemon() {
        standalone_start r = start_standalone(inst.access_path(), port, out_path, err_path);
        daemon = r.pid;
        return r.first_status;
    }

    // The first line of a new connection to the daemon (the connection is
    // closed again).
    std::string greeting() {
        line_client c(port);
        return c.ok() ? c.line() : "<no connection>";
    }

    bool no_connection_children(int timeout_ms) {
        return eventually([&] { return children_with(daemon, "").empty(); }, timeout_ms);
    }
};

TEST_F(Standalone, ServesConcurrentConnectionsAndReapsThem) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(read_file(out_path), "Running standalone at port " + std::to_string(port) + ".\n");

    std::vector<std::unique_ptr<line_client>> cs;
    for (int i = 0; i < 3; i++) {
        cs.push_back(std::make_unique<line_client>(port));
        ASSERT_TRUE(cs.back()->ok());
    }
    for (auto& c : cs) EXPECT_EQ(c->line().rfind("200 ", 0), 0u);
    // All three are served at the same time, each by its own child.
    EXPECT_EQ(children_with(daemon, inst.access_path()).size(), 3u);
    for (auto& c : cs) {
        ASSERT_TRUE(c->send("nosuch\r\n"));
        EXPECT_EQ(c->line(), "500 Unrecognized command.\r\n");
    }
    for (auto& c : cs) ASSERT_TRUE(c->send("quit\r\n"));
    for (auto& c : cs) {
        std::string l = c->line();
        EXPECT_EQ(l.rfind("230 ", 0), 0u) << l;
        EXPECT_NE(l.find("Closing connection.  Goodbye.\r\n"), std::string::npos);
    }
    EXPECT_TRUE(no_connection_children(3000)) << "finished children left unreaped";

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(wait_pid(daemon, 5000), std::optional<int>(0));
    daemon = -1;
    bool logged = false;
    for (const std::string& l : read_log(inst))
        logged = logged || l.find("Standalone daemon exiting, status: 0") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(Standalone, HangUpWhileIdleReloadsAccessFile) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(greeting().rfind("200 ", 0), 0u);
    inst.rules = {"host_perms: - default connect nopost update get put nopasswd"};
    ASSERT_TRUE(inst.write_access());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    usleep(200 * 1000);
    // Same port, new rules: no posting.
    EXPECT_EQ(greeting().rfind("201 ", 0), 0u);
    // Still the same daemon, still listening.
    EXPECT_FALSE(wait_pid(daemon, 0).has_value());
    line_client again(port);
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(again.line().empty());
}

// The log tells when the daemon started and each reload; a reload that fails
// is logged and the settings in force stay (the daemon goes on serving).
TEST_F(Standalone, ReloadsAreLoggedAndABrokenOneKeepsTheSettings) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(eventually([&] {
        return log_has(inst, "Standalone daemon started at port " + std::to_string(port) + ".");
    }));

    inst.rules = {"host_perms: - default connect nopost update get put nopasswd"};
    ASSERT_TRUE(inst.write_access());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    const std::string reloaded = "Access file " + inst.access_path() + " reloaded.";
    EXPECT_TRUE(eventually([&] { return log_has(inst, reloaded); }));
    EXPECT_EQ(greeting().rfind("201 ", 0), 0u);

    // A typo on the last line: the rules just loaded stay in force.
    inst.rules = {"host_perms: - default connect post update get put nopasswd"};
    inst.extra_lines = {"usres: 5"};
    ASSERT_TRUE(inst.write_access());
    std::string text = read_file(inst.access_path());
    auto bad_line = std::count(text.begin(), text.end(), '\n');
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
        return log_has(inst, "Access file " + inst.access_path() +
                                 " not reloaded; the settings in force are kept.");
    }));
    EXPECT_TRUE(log_has(inst, "Syntax error, line " + std::to_string(bad_line) + " in " +
                                  inst.access_path() + "."));
    EXPECT_FALSE(wait_pid(daemon, 0).has_value()) << "the daemon ended";
    EXPECT_EQ(greeting().rfind("201 ", 0), 0u);
    EXPECT_FALSE(log_has(inst, "Standalone daemon exiting"));
}

// Keeps a process still without a signal it could see (a stop or continue
// signal reaches the server's handler and ends the daemon): it is attached
// as a tracee and interrupted, and let go again at the end of the scope.
class held_still {
public:
    explicit held_still(pid_t pid) : pid_(pid) {
        if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
            refused_ = errno == EPERM || errno == ENOSYS;
            return;
        }
        attached_ = true;
        if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return;
        stopped_ = eventually([&] {
            int st = 0;
            return waitpid(pid, &st, WNOHANG | __WALL) == pid && WIFSTOPPED(st);
        }, 3000, 5);
    }
    ~held_still() { release(); }
    held_still(const held_still&) = delete;
    held_still& operator=(const held_still&) = delete;
    bool stopped() const { return stopped_; }
    // Tracing is not allowed here (a confined environment).
    bool refused() const { return refused_; }
    void release() {
        if (attached_) ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        attached_ = stopped_ = false;
    }

private:
    pid_t pid_;
    bool attached_ = false;
    bool stopped_ = false;
    bool refused_ = false;
};

// Connections that reach a busy daemon wait for it and are each served in
// turn. Here the daemon is held still while the clients connect, so that it
// finds them all waiting at once; with a low descriptor limit it cannot even
// take them all off the kernel's queue at once, which must not end it. Every
// client is greeted by a child of its own, and every connection ends when its
// own child ends although the others are still open (a child that kept a copy
// of a later connection would hold that one open).
TEST_F(Standalone, ConnectionsWaitingTogetherAreEachServedAndEndWithTheirChild) {
    struct {
        const char* name;
        int clients;
        int spare_descriptors;  // free for the daemon; 0: no limit set
    } cases[] = {{"plenty of descriptors", 12, 0}, {"descriptors for three", 10, 3}};
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.spare_descriptors > 0) {
            // The limit that leaves exactly that many free descriptor numbers.
            std::vector<int> in_use;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(daemon) + "/fd", ec))
                in_use.push_back(std::stoi(e.path().filename().string()));
            ASSERT_FALSE(ec);
            int limit = 0;
            for (int free_left = k.spare_descriptors; free_left > 0; limit++)
                if (std::find(in_use.begin(), in_use.end(), limit) == in_use.end()) free_left--;
            rlimit lim{};
            ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, nullptr, &lim), 0);
            lim.rlim_cur = static_cast<rlim_t>(limit);
            ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &lim, nullptr), 0);
        }
        std::vector<std::unique_ptr<line_client>> cs;
        {
            held_still busy(daemon);
            if (busy.refused()) GTEST_SKIP() << "the daemon cannot be traced here";
            ASSERT_TRUE(busy.stopped());
            for (int i = 0; i < k.clients; i++) cs.push_back(std::make_unique<line_client>(port));
        }
        for (auto& c : cs) {
            ASSERT_TRUE(c->ok());
            const std::string l = c->line();
            EXPECT_EQ(l.rfind("200 ", 0), 0u) << l;
        }
        EXPECT_EQ(children_with(daemon, inst.access_path()).size(),
                  static_cast<std::size_t>(k.clients));
        // The last first: every other child was forked while it waited.
        for (int i = k.clients - 1; i >= 0; i--) {
            line_client& c = *cs[static_cast<std::size_t>(i)];
            ASSERT_TRUE(c.send("quit\r\n"));
            std::string rest = c.read_all(3000);
            EXPECT_EQ(rest.rfind("230 ", 0), 0u) << i << ": " << rest;
            EXPECT_TRUE(c.eof()) << "connection " << i << " still open after its child ended";
        }
        EXPECT_TRUE(no_connection_children(3000));
        EXPECT_FALSE(wait_pid(daemon, 0).has_value()) << "the daemon ended";
    }
    EXPECT_EQ(read_file(err_path), "");
}

// A daemon started by the test in the foreground (-d) on its own port, with
// its standard error in a file; stopped by its pid.
struct foreground_daemon {
    pid_t pid = -1;
    ~foreground_daemon() { stop_pid(pid, 2000); }
};

// With -d the daemon stays in the foreground and writes its debug text to
// its own standard error; the connections carry replies alone.
TEST_F(Standalone, DebugModeStaysInTheForeground) {
    foreground_daemon d;
    background_io io;
    io.err = err_path;
    io.out = out_path;
    d.pid = spawn_background(
        velkd_binary(), {"velkd", "-d", "-a", inst.access_path(), "-s", std::to_string(port)}, io);
    ASSERT_GT(d.pid, 0);
    bool exited = false;
    ASSERT_TRUE(wait_listening(port, 5000, d.pid, "127.0.0.1", &exited)) << "exited: " << exited;
    EXPECT_FALSE(wait_pid(d.pid, 200).has_value()) << "the started process detached";

    line_client c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.line().rfind("200 ", 0), 0u);
    ASSERT_TRUE(c.send("velk hello me here test 1.0\r\n"));
    EXPECT_EQ(c.line(), "200 Hello and welcome me@here running test 1.0.\r\n");
    ASSERT_TRUE(c.send("quit\r\n"));
    std::string rest = c.read_all();
    EXPECT_EQ(rest.find("Input:"), std::string::npos) << rest;
    EXPECT_EQ(rest.rfind("230 ", 0), 0u) << rest;
    const std::string debug_line = "Input: \"velk hello me here test 1.0\"\n";
    EXPECT_TRUE(eventually([&] { return read_file(err_path).find(debug_line) != std::string::npos; }));
    ASSERT_EQ(kill(d.pid, SIGTERM), 0);
    EXPECT_EQ(wait_pid(d.pid, 5000), std::optional<int>(0));
    d.pid = -1;
}

// Out of processes: a connection that cannot be given a child is closed and
// the daemon goes on accepting. The daemon runs under a uid of its own (the
// process limit does not bind root); prlimit, run as that uid, lowers and
// raises its soft process limit.
TEST_F(Standalone, FailedForkClosesTheConnectionAndServesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "running the daemon under another uid needs root";
    const uid_t uid = 42000 + static_cast<uid_t>(getpid() % 20000);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(inst.root(), ec))
        ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
    ASSERT_EQ(chown(inst.root().c_str(), uid, uid), 0);

    foreground_daemon d;
    background_io io;
    io.err = err_path;
    io.out = out_path;
    const std::string id = std::to_string(uid);
    d.pid = spawn_background("/usr/bin/setpriv",
                             {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                              velkd_binary(), "-d", "-a", inst.access_path(), "-s",
                              std::to_string(port)},
                             io);
    ASSERT_GT(d.pid, 0);
    ASSERT_TRUE(wait_listening(port, 5000, d.pid));
    auto limit = [&](const char* n) {
        // As the daemon's own uid: the soft limit moves within the hard one.
        run_result r = run_program("/usr/bin/setpriv",
                                   {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                    "/usr/bin/prlimit", "--pid", std::to_string(d.pid),
                                    std::string("--nproc=") + n + ":"});
        EXPECT_EQ(r.err, "");
        return r.status;
    };
    ASSERT_EQ(limit("1"), 0);
    {
        line_client c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.read_all(), "");  // closed without a greeting
    }
    // The daemon's terminal gets the system error, then (debug mode) the log line.
    const std::string logged =
        "Can't fork for a connection (" + std::to_string(EAGAIN) + "), closed it.";
    EXPECT_TRUE(eventually([&] { return read_file(err_path).find(logged) != std::string::npos; }));
    EXPECT_NE(read_file(err_path).find("fork: Resource temporarily unavailable"), std::string::npos);
    EXPECT_FALSE(wait_pid(d.pid, 100).has_value()) << "the daemon ended";
    ASSERT_EQ(limit("64"), 0);
    line_client again(port, 3000);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.line(3000).rfind("200 ", 0), 0u);
}

// The signal masks of /proc/<pid>/status (ignored, caught) for one process.
struct signal_masks {
    unsigned long long ignored = 0, caught = 0;
};

std::optional<signal_masks> masks_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    signal_masks m;
    bool ign = false, cgt = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        if (l.rfind("SigIgn:", 0) == 0) ign = true, m.ignored = std::stoull(l.substr(7), nullptr, 16);
        if (l.rfind("SigCgt:", 0) == 0) cgt = true, m.caught = std::stoull(l.substr(7), nullptr, 16);
        at = end + 1;
    }
    if (!ign || !cgt) return std::nullopt;
    return m;
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

TEST_F(Standalone, ConnectionChildHasTheServersSignalDispositions) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    line_client c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.line().rfind("200 ", 0), 0u);
    std::vector<pid_t> kids = children_with(daemon, inst.access_path());
    ASSERT_EQ(kids.size(), 1u);
    std::optional<signal_masks> m = masks_of(kids[0]);
    ASSERT_TRUE(m.has_value());

    // Hang-up and child status ignored as at start-up (the daemon's own
    // handlers for both are gone); the others go to the server's handler.
    struct {
        int sig;
        bool ignored;
    } cases[] = {{SIGHUP, true}, {SIGCHLD, true}, {SIGTERM, false}, {SIGPIPE, false},
                 {SIGUSR1, false}, {SIGINT, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(strsignal(k.sig));
        EXPECT_EQ((m->ignored & bit(k.sig)) != 0, k.ignored);
        EXPECT_EQ((m->caught & bit(k.sig)) != 0, !k.ignored);
    }

    // Termination of a connection child (not the daemon) is logged and ends it
    // with the server-error closing line.
    ASSERT_EQ(kill(kids[0], SIGTERM), 0);
    std::string l = c.line();
    EXPECT_EQ(l.rfind("530 ", 0), 0u) << l;
    EXPECT_NE(l.find("Server error, closing connection.\r\n"), std::string::npos) << l;
    EXPECT_TRUE(no_connection_children(3000));
    EXPECT_TRUE(eventually([&] {
        for (const std::string& x : read_log(inst))
            if (x.find("Received signal " + std::to_string(SIGTERM) + ".") != std::string::npos)
                return true;
        return false;
    }, 3000));
    // The daemon itself is untouched.
    EXPECT_EQ(greeting().rfind("200 ", 0), 0u);
}

TEST_F(Standalone, SecondDaemonOnSamePortFailsInBind) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    run_result second =
        run_velkd({"-a", inst.access_path(), "-s", std::to_string(port)}, {}, "", 5000);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "bind: " + std::string(std::strerror(EADDRINUSE)) + "\n");
    EXPECT_EQ(greeting().rfind("200 ", 0), 0u);
}

TEST_F(Standalone, ClientDisconnectEndsChildQuietly) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(greeting().rfind("200 ", 0), 0u);
    EXPECT_TRUE(no_connection_children(3000));
    // A fatal signal other than termination is logged and ends the daemon with 1.
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    EXPECT_EQ(wait_pid(daemon, 5000), std::optional<int>(1));
    daemon = -1;
    bool logged = false;
    for (const std::string& l : read_log(inst))
        logged = logged || l.find("Received signal " + std::to_string(SIGUSR1) + ".") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
