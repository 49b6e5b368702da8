// The standalone daemon (-s): start and detach, concurrent connections,
// reload on hang-up while idle, a second daemon on the same port, termination
// and reaping of connection children. The test process makes itself the
// subreaper of its descendants so that it can wait for the detached daemon by
// its pid and see its exit status.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using namespace velktest;

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Processes whose parent is ppid and whose command line mentions marker.
std::vector<pid_t> children_of(pid_t ppid, const std::string& marker) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + rp + 1, " %c %d", &state, &parent) != 2) continue;
        if (parent != ppid) continue;
        if (!marker.empty()) {
            std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
            // Zombies have an empty command line; keep them when asked for
            // every child (marker empty) only.
            if (cmd.find(marker) == std::string::npos) continue;
        }
        found.push_back(pid);
    }
    closedir(d);
    return found;
}

// Waits for a child by pid until the deadline; its exit status, or none.
std::optional<int> wait_pid(pid_t pid, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 || now_ms() > end) return std::nullopt;
        usleep(10 * 1000);
    }
}

// A loopback client of the daemon.
class client {
public:
    explicit client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& s) {
        return fd_ >= 0 && write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    }
    // One line including its line feed; empty at end of input or time-out.
    std::string line(int timeout_ms = 5000) {
        long long end = now_ms() + timeout_ms;
        for (;;) {
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl + 1);
                buf_.erase(0, nl + 1);
                return l;
            }
            long long left = end - now_ms();
            if (fd_ < 0 || left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[1024];
            ssize_t r = read(fd_, chunk, sizeof chunk);
            if (r <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(r));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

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
        if (daemon > 0 && !wait_pid(daemon, 0)) {
            kill(daemon, SIGKILL);
            wait_pid(daemon, 2000);
        }
        for (pid_t p : children_of(getpid(), inst.access_path())) {
            kill(p, SIGKILL);
            wait_pid(p, 2000);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Starts velkd -v -s <port>; returns the first process's exit status and
    // finds the detached daemon.
    int start_daemon() {
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::string p = std::to_string(port);
            execl(velkd_binary(), "velkd", "-v", "-a", inst.access_path().c_str(), "-s",
                  p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::optional<int> st = wait_pid(pid, 5000);
        if (!st) {
            kill(pid, SIGKILL);
            wait_pid(pid, 2000);
            return -1;
        }
        long long end = now_ms() + 5000;
        while (daemon < 0 && now_ms() < end) {
            std::vector<pid_t> d = children_of(getpid(), inst.access_path());
            if (!d.empty()) daemon = d.front();
            else usleep(10 * 1000);
        }
        // The daemon announces the port once it is ready.
        std::string want = "Running standalone at port " + std::to_string(port) + ".\n";
        while (read_file(out_path) != want && now_ms() < end) usleep(10 * 1000);
        return *st;
    }

    bool no_connection_children(int timeout_ms) {
        long long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (children_of(daemon, "").empty()) return true;
            usleep(20 * 1000);
        }
        return false;
    }
};

TEST_F(Standalone, ServesConcurrentConnectionsAndReapsThem) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(read_file(out_path), "Running standalone at port " + std::to_string(port) + ".\n");

    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < 3; i++) {
        cs.push_back(std::make_unique<client>(port));
        ASSERT_TRUE(cs.back()->ok());
    }
    for (auto& c : cs) EXPECT_EQ(c->line().rfind("200 ", 0), 0u);
    // All three are served at the same time, each by its own child.
    EXPECT_EQ(children_of(daemon, inst.access_path()).size(), 3u);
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
    {
        client c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.line().rfind("200 ", 0), 0u);
    }
    inst.rules = {"host_perms: - default connect nopost update get put nopasswd"};
    ASSERT_TRUE(inst.write_access());
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    usleep(200 * 1000);
    {
        client c(port);  // same port, new rules: no posting
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.line().rfind("201 ", 0), 0u);
    }
    // Still the same daemon, still listening.
    EXPECT_FALSE(wait_pid(daemon, 0).has_value());
    client again(port);
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(again.line().empty());
}

TEST_F(Standalone, SecondDaemonOnSamePortFailsInBind) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    run_result second =
        run_velkd({"-a", inst.access_path(), "-s", std::to_string(port)}, {}, "", 5000);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "bind: " + std::string(std::strerror(EADDRINUSE)) + "\n");
    client c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.line().rfind("200 ", 0), 0u);
}

TEST_F(Standalone, ClientDisconnectEndsChildQuietly) {
    ASSERT_EQ(start_daemon(), 0);
    ASSERT_GT(daemon, 0);
    {
        client c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.line().rfind("200 ", 0), 0u);
    }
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
