// velkd started by a real Internet super-server (xinetd) on a loopback port,
// with the configuration shipped in docs/xinetd.conf.example.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;

namespace {

const char* xinetd_path() {
    for (const char* p : {"/usr/sbin/xinetd", "/sbin/xinetd", "/usr/bin/xinetd"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// A loopback port that was free a moment ago.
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

// The example configuration with the given attributes replaced.
std::string configure(const std::string& example, const std::map<std::string, std::string>& set) {
    std::istringstream in(example);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t key_at = line.find_first_not_of(" \t");
        std::size_t eq = line.find('=');
        if (key_at != std::string::npos && eq != std::string::npos && line[key_at] != '#') {
            std::string key = line.substr(key_at, line.find_first_of(" \t=", key_at) - key_at);
            auto it = set.find(key);
            if (it != set.end()) line = line.substr(0, eq + 1) + " " + it->second;
        }
        out << line << "\n";
    }
    return out.str();
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Reads until the text holds `lines` line feeds, the peer closes, or 5 s.
std::string read_lines(int fd, std::string& buf, int lines) {
    const long long deadline = now_ms() + 5000;
    auto count = [&] {
        int n = 0;
        for (char c : buf) n += c == '\n';
        return n;
    };
    while (count() < lines && now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char tmp[1024];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string out;
    for (int i = 0; i < lines; i++) {
        std::size_t nl = buf.find('\n');
        if (nl == std::string::npos) {
            out += buf;
            buf.clear();
            break;
        }
        out += buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
    }
    return out;
}

bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST(SuperServer, XinetdStartsVelkdPerConnection) {
    const char* xinetd = xinetd_path();
    if (xinetd == nullptr) GTEST_SKIP() << "xinetd is not installed";

    install_options o;
    o.settings = {{"users", "5"}, {"max_hangs", "5"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());

    std::string example = read_file(std::string(source_dir()) + "/docs/xinetd.conf.example");
    ASSERT_FALSE(example.empty());
    int port = free_port();
    ASSERT_GT(port, 0);
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string conf = inst.root() + "/xinetd.conf";
    std::string pidfile = inst.root() + "/xinetd.pid";
    ASSERT_TRUE(inst.write_file(
        conf, configure(example, {{"user", pw->pw_name},
                                  {"bind", "127.0.0.1"},
                                  {"port", std::to_string(port)},
                                  {"server", velkd_binary()},
                                  {"server_args", "-a " + inst.access_path()},
                                  {"log_type", "FILE " + inst.root() + "/xinetd.log"}})));

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(xinetd, "xinetd", "-dontfork", "-f", conf.c_str(), "-pidfile", pidfile.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }

    // Wait (bounded) until it listens.
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        fd = connect_loopback(port);
        if (fd < 0) usleep(50000);
    }
    std::string buf, greeting, hello, whom, bye;
    if (fd >= 0) {
        greeting = read_lines(fd, buf, 1);
        send_text(fd, "velk hello tester box.example xcd 1.0\r\n");
        hello = read_lines(fd, buf, 1);
        send_text(fd, "whom\r\n");
        whom = read_lines(fd, buf, 4);
        send_text(fd, "quit\r\n");
        bye = read_lines(fd, buf, 1);
        close(fd);
    }

    kill(pid, SIGTERM);
    int status = 0;
    const long long until = now_ms() + 5000;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(20000);
    }

    ASSERT_GE(fd, 0) << "xinetd did not listen; its log:\n"
                     << read_file(inst.root() + "/xinetd.log");
    EXPECT_EQ(greeting.rfind("200 ", 0), 0u) << greeting;
    EXPECT_NE(greeting.find(" VELKP server v1.4b41PL0 ready at "), std::string::npos) << greeting;
    EXPECT_EQ(hello, "200 Hello and welcome tester@box.example running xcd 1.0.\r\n");
    EXPECT_EQ(whom.rfind("210 OK, user list follows (until terminating `.')\r\n"
                         "Pid:   Client:   User:\r\n",
                         0),
              0u)
        << whom;
    EXPECT_NE(whom.find("  xcd       tester@box.example (localhost)\r\n.\r\n"), std::string::npos)
        << whom;
    EXPECT_EQ(bye.rfind("230 ", 0), 0u) << bye;
    EXPECT_NE(bye.find("Closing connection.  Goodbye."), std::string::npos) << bye;
}

}  // namespace
