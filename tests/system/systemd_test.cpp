// The systemd units shipped in docs/systemd/: every unit passes
// systemd-analyze verify, and the socket-activated service's command line,
// run the way its socket starts it (systemd-socket-activate --inetd
// --accept on a loopback port), serves a velkp session. Skipped when the
// systemd tools are missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;
namespace fs = std::filesystem;

namespace {

const char* const kActivate = "/usr/bin/systemd-socket-activate";
const char* const kAnalyze = "/usr/bin/systemd-analyze";
const char* const kInstalledBinary = "/usr/local/sbin/velkd";

std::string units_dir() {
    return std::string(source_dir()) + "/docs/systemd";
}

// The value of "Key=" in a unit file, or empty.
std::string unit_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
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

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One line (up to LF) from the socket within the time-out; empty on
// end of input or time-out.
std::string read_line(int fd, std::string& buf, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf.substr(0, nl + 1);
            buf.erase(0, nl + 1);
            return line;
        }
        long long left = deadline - now_ms();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
        char tmp[512];
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return "";
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

// Stops a process this test started, by its pid: TERM, then KILL after a
// second; always reaps it.
void stop(pid_t pid) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(Systemd, UnitsVerify) {
    if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // The units name the installed binary; point them at the one under test.
    std::vector<std::string> args = {"verify", "--man=no"};
    int units = 0;
    for (const auto& e : fs::directory_iterator(units_dir())) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (std::size_t p; (p = s.find(kInstalledBinary)) != std::string::npos;)
            s.replace(p, std::strlen(kInstalledBinary), velkd_binary());
        std::string copy = inst.root() + "/" + e.path().filename().string();
        ASSERT_TRUE(inst.write_file(copy, s));
        args.push_back(copy);
        units++;
    }
    EXPECT_GE(units, 9);
    run_result r = run_program(kAnalyze, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Systemd, SocketActivatedServiceServesASession) {
    if (access(kActivate, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    const std::string sock = read_file(units_dir() + "/velkd.socket");
    const std::string svc = read_file(units_dir() + "/velkd@.service");
    ASSERT_FALSE(sock.empty());
    ASSERT_FALSE(svc.empty());
    EXPECT_EQ(unit_value(sock, "Accept"), "yes");
    EXPECT_EQ(unit_value(sock, "ListenStream"), "888");
    EXPECT_EQ(unit_value(svc, "StandardInput"), "socket");
    EXPECT_EQ(unit_value(svc, "StandardOutput"), "socket");

    // ExecStart with the binary under test and the test's access file.
    std::vector<std::string> exec = split_words(unit_value(svc, "ExecStart"));
    ASSERT_GE(exec.size(), 3u);
    EXPECT_EQ(exec[0], kInstalledBinary);
    install_options o;
    o.rules = std::vector<std::string>{
        "host_perms: - default connect nopost noupdate noget noput nopasswd"};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    exec[0] = velkd_binary();
    bool access_given = false;
    for (std::size_t i = 1; i + 1 < exec.size(); i++)
        if (exec[i] == "-a") {
            exec[i + 1] = inst.access_path();
            access_given = true;
        }
    ASSERT_TRUE(access_given);

    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv_s = {kActivate, "--inetd", "--accept", "-l",
                                       "127.0.0.1:" + std::to_string(port)};
    argv_s.insert(argv_s.end(), exec.begin(), exec.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = inst.root() + "/activate.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0) _exit(127);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }

    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; i++) {
        fd = connect_loopback(port);
        if (fd < 0) usleep(100000);
    }
    if (fd < 0) {
        stop(pid);
        FAIL() << "no listener on port " << port << ": " << read_file(out);
    }
    std::string buf;
    std::string greet = read_line(fd, buf, 5000);
    EXPECT_EQ(greet.rfind("201 ", 0), 0u) << greet << read_file(out);
    EXPECT_NE(greet.find(" VELKP server v1.4b41PL0 ready at "), std::string::npos) << greet;
    const std::string cmds = "velk hello me here systemd-test 1.0\r\nquit\r\n";
    EXPECT_EQ(write(fd, cmds.data(), cmds.size()), static_cast<ssize_t>(cmds.size()));
    std::string hello = read_line(fd, buf, 5000);
    EXPECT_EQ(hello.rfind("200 ", 0), 0u) << hello;
    std::string bye = read_line(fd, buf, 5000);
    EXPECT_EQ(bye.rfind("230 ", 0), 0u) << bye;
    EXPECT_EQ(read_line(fd, buf, 5000), "");  // the server closed the connection
    close(fd);
    stop(pid);
}

}  // namespace
