// Helpers of the load and fault tests: a loopback line client, processes
// by parent, bounded waits by pid, the standalone daemon started and found
// (the test makes itself the subreaper so the detached daemon stays its
// descendant), entries with valid disc IDs, and the checks that a run left
// the work directory clean.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/discid.h"
#include "support/harness.h"

namespace systest {

using velktest::now_ms;
using velktest::read_file;

inline int free_port() {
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

struct proc_info {
    pid_t pid;
    char state;
};

// Processes whose parent is ppid (zombies included).
inline std::vector<proc_info> children_of(pid_t ppid) {
    std::vector<proc_info> found;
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
        if (parent == ppid) found.push_back({pid, state});
    }
    closedir(d);
    return found;
}

// Waits for a child by pid until the deadline: its exit status (128 +
// signal when killed), or none.
inline std::optional<int> wait_pid(pid_t pid, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 || now_ms() > end) return std::nullopt;
        usleep(5 * 1000);
    }
}

// Kills a child by pid and reaps it.
inline void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    wait_pid(pid, 5000);
}

// Starts velkd with the arguments, output to files, without waiting.
inline pid_t spawn_velkd(const std::vector<std::string>& args, const std::string& out_path) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("velkd"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(velktest::velkd_binary(), argv.data());
    _exit(127);
}

// Starts "velkd -v -a access -s port" (-v announces the port) and returns the detached daemon's pid
// once it listens, or -1. Needs PR_SET_CHILD_SUBREAPER on the test.
inline pid_t start_daemon(const std::string& access, int port, const std::string& out_path) {
    pid_t first = spawn_velkd({"-v", "-a", access, "-s", std::to_string(port)}, out_path);
    if (!wait_pid(first, 10000)) {
        kill_and_reap(first);
        return -1;
    }
    const std::string want = "Running standalone at port " + std::to_string(port) + ".\n";
    long long end = now_ms() + 10000;
    pid_t daemon = -1;
    while (now_ms() < end) {
        for (const proc_info& p : children_of(getpid())) {
            std::string cmd = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (cmd.find(access) != std::string::npos && cmd.find("-s") != std::string::npos)
                daemon = p.pid;
        }
        if (daemon > 0 && read_file(out_path).find(want) != std::string::npos) return daemon;
        usleep(10 * 1000);
    }
    kill_and_reap(daemon);
    return -1;
}

// A loopback line client.
class line_client {
public:
    explicit line_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~line_client() {
        if (fd_ >= 0) close(fd_);
    }
    line_client(const line_client&) = delete;
    line_client& operator=(const line_client&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& s) {
        return fd_ >= 0 && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // One line including its line feed; empty at end of input or time-out.
    std::string line(int timeout_ms) {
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
            char chunk[4096];
            ssize_t r = read(fd_, chunk, sizeof chunk);
            if (r <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(r));
        }
    }
    // A reply: its first line, and for x1x codes the body up to ".\r\n".
    // False when it did not arrive whole.
    bool reply(std::string& first, std::vector<std::string>* body, int timeout_ms) {
        first = line(timeout_ms);
        if (first.size() < 6 || first.compare(first.size() - 2, 2, "\r\n") != 0) return false;
        if (first[1] != '1') return true;
        for (int i = 0; i < 100000; i++) {
            std::string l = line(timeout_ms);
            if (l.empty()) return false;
            if (l == ".\r\n") return true;
            if (body != nullptr) body->push_back(l);
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string buf_;
};

// An entry with n tracks whose offsets depend on seed, so that different
// seeds give different disc IDs; the ID is returned in *id.
inline std::string make_entry(int seed, const std::string& title, std::uint32_t* id,
                              int revision = 1) {
    const int n = 2;
    long offsets[n] = {150, 20000 + 75L * seed};
    long length = (offsets[1] + 75L * 200) / 75;
    *id = discid_compute(offsets, n, length);
    char idtext[16];
    std::snprintf(idtext, sizeof idtext, "%08x", static_cast<unsigned>(*id));
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (long o : offsets) e += "#\t" + std::to_string(o) + "\n";
    e += "#\n# Disc length: " + std::to_string(length) + " seconds\n#\n# Revision: " +
         std::to_string(revision) + "\n# Submitted via: loadclient 1.0\n#\nDISCID=" + idtext +
         "\nDTITLE=" + title + "\nTTITLE0=One\nTTITLE1=Two\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
    return e;
}

inline std::string hex_id(std::uint32_t id) {
    char t[16];
    std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(id));
    return t;
}

// Names in a directory other than "." and "..".
inline std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// Log lines that are not whole lines in the log line format.
inline std::vector<std::string> malformed_log_lines(const std::string& text) {
    static const std::regex prefix(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d{5,},[0-9A-F]{8}\] .*$)");
    std::vector<std::string> bad;
    if (!text.empty() && text.back() != '\n') bad.push_back("(no line feed at the end)");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string l = text.substr(start, nl - start);
        if (!std::regex_match(l, prefix)) bad.push_back(l);
        start = nl + 1;
    }
    return bad;
}

}  // namespace systest
