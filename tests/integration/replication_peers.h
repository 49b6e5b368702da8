// Peers for the replication tests: a real velkd standalone daemon with its
// own installation, a scripted velkp peer and a capturing SMTP server, all
// on loopback. Each is a child of the test, stopped by its pid when the
// owning object goes away; every loop here has a deadline.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/discid.h"
#include "support/harness.h"

namespace peers {

using namespace velktest;

// A listening TCP socket on addr (127.x.y.z), port chosen by the system.
inline int listen_on(const char* addr, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int closed_port() {
    int port = -1;
    int fd = listen_on("127.0.0.1", &port);
    if (fd >= 0) close(fd);
    return port;
}

inline std::optional<int> wait_pid(pid_t pid, int timeout_ms) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 || now_ms() > end) return std::nullopt;
        usleep(10 * 1000);
    }
}

inline void stop_pid(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_pid(pid, 2000)) {
        kill(pid, SIGKILL);
        wait_pid(pid, 2000);
    }
}

// Direct children of ppid whose command line contains marker.
inline std::vector<pid_t> children_of(pid_t ppid, const std::string& marker) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        std::size_t rp = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (rp == std::string::npos ||
            std::sscanf(stat.c_str() + rp + 1, " %c %d", &state, &parent) != 2 || parent != ppid)
            continue;
        std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(marker) != std::string::npos) found.push_back(pid);
    }
    closedir(d);
    return found;
}

// Waits until pred holds or the time-out passes.
template <typename F>
bool eventually(F pred, int timeout_ms = 5000) {
    long long end = now_ms() + timeout_ms;
    while (!pred()) {
        if (now_ms() > end) return false;
        usleep(20 * 1000);
    }
    return true;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Log messages of an installation without their prefix.
inline std::vector<std::string> messages(const temp_install& inst) {
    std::vector<std::string> out;
    for (const std::string& l : read_log(inst)) {
        std::size_t p = l.find("] ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

inline bool has_message(const temp_install& inst, const std::string& m) {
    for (const std::string& l : messages(inst))
        if (l == m) return true;
    return false;
}

inline std::string first_with(const temp_install& inst, const std::string& prefix) {
    for (const std::string& l : messages(inst))
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

// A valid two-track entry; its disc ID follows from the disc length.
struct test_entry {
    std::string id, text;
};

inline test_entry make_entry(long secs, const std::string& title,
                             const std::string& client = "testclient") {
    const long offsets[2] = {150, 20000};
    char id[9];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(discid_compute(offsets, 2, secs)));
    std::string text = "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\n"
                       "# Disc length: " + std::to_string(secs) +
                       " seconds\n#\n# Revision: 1\n# Submitted via: " + client +
                       " 1.0\n#\nDISCID=" + id + "\nDTITLE=" + title +
                       "\nTTITLE0=A\nTTITLE1=B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
    return {id, text};
}

// The history file of an installation.
inline std::string history_path(const temp_install& inst) {
    return inst.workdir() + "/server/history";
}

// ---- A velkd standalone daemon ----------------------------------------------------

// The test process becomes the subreaper of its descendants, so the
// detached daemon and orphaned children of it stay waitable by pid.
class daemon_site {
public:
    temp_install inst;
    int port = -1;
    pid_t pid = -1;

    explicit daemon_site(const install_options& o = {}) : inst(o) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~daemon_site() { stop(); }
    daemon_site(const daemon_site&) = delete;
    daemon_site& operator=(const daemon_site&) = delete;

    // Starts velkd -v -s <port>; true once the daemon announced its port.
    bool start() {
        port = closed_port();
        if (!inst.ok() || port <= 0) return false;
        std::string out = inst.root() + "/daemon.out";
        pid_t first = fork();
        if (first == 0) {
            int in = open("/dev/null", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0) _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(o, 2);
            std::string p = std::to_string(port);
            execl(velkd_binary(), "velkd", "-v", "-a", inst.access_path().c_str(), "-s",
                  p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (first < 0 || wait_pid(first, 5000) != std::optional<int>(0)) {
            stop_pid(first);
            return false;
        }
        std::string want = "Running standalone at port " + std::to_string(port) + ".\n";
        return eventually([&] {
            if (pid < 0) {
                std::vector<pid_t> d = children_of(getpid(), inst.access_path());
                if (!d.empty()) pid = d.front();
            }
            return pid > 0 && read_file(out) == want;
        });
    }

    // Ends the daemon, then whatever of its descendants is left, by pid.
    void stop() {
        stop_pid(pid);
        pid = -1;
        for (int round = 0; round < 3; round++) {
            std::vector<pid_t> left = children_of(getpid(), inst.access_path());
            if (left.empty()) break;
            for (pid_t p : left) {
                kill(p, SIGKILL);
                wait_pid(p, 2000);
            }
        }
    }
};

// ---- A scripted velkp peer ----------------------------------------------------------

struct peer_script {
    int hold_ms = 0;             // wait before greeting each connection,
    std::size_t hold_for = 0;    // and until this many are open or all
    int expected = 0;            // expected connections have come (2 s at most)
    int close_after_writes = -1;  // this write (0-based) is not accepted:
    const char* fail_reply = nullptr;  // answered with this, or the peer closes
};

// Serves velkp connections on several listening sockets in one process:
// greeting, hello, writes (accepted), update, quit. Every line received is
// appended to <dir>/lines as "<listener index> <line>"; the most connections
// open at once is kept in <dir>/max.
class velkp_peer {
public:
    std::vector<int> ports;
    std::string dir;

    velkp_peer(const std::string& dir_, const std::vector<std::string>& addrs, peer_script s)
        : dir(dir_) {
        std::vector<int> fds;
        for (const std::string& a : addrs) {
            int port = -1;
            fds.push_back(listen_on(a.c_str(), &port));
            ports.push_back(port);
        }
        pid_ = fork();
        if (pid_ == 0) serve(fds, s);
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    ~velkp_peer() { stop_pid(pid_); }
    velkp_peer(const velkp_peer&) = delete;
    velkp_peer& operator=(const velkp_peer&) = delete;

    bool ok() const {
        if (pid_ <= 0) return false;
        for (int p : ports)
            if (p <= 0) return false;
        return true;
    }
    int max_open() const { return std::atoi(read_file(dir + "/max").c_str()); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string t = read_file(dir + "/lines");
        std::size_t at = 0;
        while (at < t.size()) {
            std::size_t nl = t.find('\n', at);
            if (nl == std::string::npos) nl = t.size();
            out.push_back(t.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

private:
    pid_t pid_ = -1;

    struct conn {
        int fd = -1, listener = 0;
        long long greet_at = 0;
        bool greeted = false, in_data = false;
        int writes = 0;
        std::string buf;
    };

    static void put(int fd, const char* text) {
        ssize_t n = write(fd, text, std::strlen(text));
        (void)n;
    }

    [[noreturn]] void serve(const std::vector<int>& listeners, peer_script s) {
        std::signal(SIGPIPE, SIG_IGN);
        std::FILE* log = std::fopen((dir + "/lines").c_str(), "a");
        std::vector<conn> conns;
        std::size_t most = 0;
        int accepted = 0;
        long long end = now_ms() + 30000;
        while (now_ms() < end && log != nullptr) {
            std::vector<pollfd> pf;
            for (int fd : listeners) pf.push_back({fd, POLLIN, 0});
            for (const conn& c : conns) pf.push_back({c.fd, POLLIN, 0});
            poll(pf.data(), pf.size(), 10);
            for (std::size_t i = 0; i < listeners.size(); i++) {
                if ((pf[i].revents & POLLIN) == 0) continue;
                int fd = accept(listeners[i], nullptr, nullptr);
                if (fd < 0) continue;
                accepted++;
                conn c;
                c.fd = fd;
                c.listener = static_cast<int>(i);
                c.greet_at = now_ms() + s.hold_ms;
                conns.push_back(c);
            }
            if (conns.size() > most) {
                most = conns.size();
                std::FILE* m = std::fopen((dir + "/max").c_str(), "w");
                if (m != nullptr) {
                    std::fprintf(m, "%zu\n", most);
                    std::fclose(m);
                }
            }
            std::vector<conn> kept;
            for (std::size_t k = 0; k < conns.size(); k++) {
                conn& c = conns[k];
                bool open = true;
                if (!c.greeted && now_ms() >= c.greet_at &&
                    (conns.size() >= s.hold_for || accepted >= s.expected ||
                     now_ms() >= c.greet_at + 2000)) {
                    put(c.fd, "201 peer ready\r\n");
                    c.greeted = true;
                }
                pollfd* p = k + listeners.size() < pf.size() ? &pf[k + listeners.size()] : nullptr;
                if (c.greeted && p != nullptr && p->fd == c.fd && (p->revents & (POLLIN | POLLHUP))) {
                    char chunk[4096];
                    ssize_t r = read(c.fd, chunk, sizeof chunk);
                    if (r <= 0) open = false;
                    else c.buf.append(chunk, static_cast<std::size_t>(r));
                }
                std::size_t nl;
                while (open && (nl = c.buf.find('\n')) != std::string::npos) {
                    std::string line = c.buf.substr(0, nl);
                    c.buf.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (c.in_data) {
                        if (line != ".") continue;
                        c.in_data = false;
                        if (c.writes++ == s.close_after_writes) {
                            if (s.fail_reply != nullptr) {
                                put(c.fd, s.fail_reply);
                                continue;
                            }
                            open = false;
                            break;
                        }
                        put(c.fd, "200 accepted\r\n");
                        continue;
                    }
                    std::fprintf(log, "%d %s\n", c.listener, line.c_str());
                    std::fflush(log);
                    if (line.rfind("velk hello", 0) == 0) put(c.fd, "200 hello\r\n");
                    else if (line.rfind("velk write", 0) == 0) {
                        put(c.fd, "320 go ahead\r\n");
                        c.in_data = true;
                    } else if (line == "update") put(c.fd, "200 updating\r\n");
                    else if (line == "quit") open = false;
                    else put(c.fd, "500 what\r\n");
                }
                if (open) kept.push_back(c);
                else close(c.fd);
            }
            conns.swap(kept);
        }
        _exit(0);
    }
};

// ---- A capturing SMTP server --------------------------------------------------------

// Serves SMTP connections one after the other on 127.0.0.1 and writes each
// message to <dir>/msgN: "RCPT:<address>" lines, a blank line, then the
// data with transparency dots removed and CR LF turned into LF.
class smtp_capture {
public:
    int port = -1;
    std::string dir;

    explicit smtp_capture(const std::string& dir_) : dir(dir_) {
        int fd = listen_on("127.0.0.1", &port);
        if (fd < 0) return;
        pid_ = fork();
        if (pid_ == 0) serve(fd);
        close(fd);
    }
    ~smtp_capture() { stop_pid(pid_); }
    smtp_capture(const smtp_capture&) = delete;
    smtp_capture& operator=(const smtp_capture&) = delete;

    bool ok() const { return pid_ > 0 && port > 0; }
    // The n-th message, once complete; empty when it does not arrive.
    std::string message(int n) const {
        std::string path = dir + "/msg" + std::to_string(n);
        eventually([&] { return exists(path); }, 3000);
        return read_file(path);
    }
    int count() const {
        int n = 0;
        while (exists(dir + "/msg" + std::to_string(n))) n++;
        return n;
    }

private:
    pid_t pid_ = -1;

    // One line without its line end; false on end of input or time-out.
    static bool get_line(int fd, std::string& buf, std::string& line) {
        long long end = now_ms() + 10000;
        for (;;) {
            std::size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            if (now_ms() > end) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t r = read(fd, chunk, sizeof chunk);
            if (r <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(r));
        }
    }

    static void put(int fd, const char* text) {
        ssize_t n = write(fd, text, std::strlen(text));
        (void)n;
    }

    [[noreturn]] void serve(int lfd) {
        std::signal(SIGPIPE, SIG_IGN);
        int count = 0;
        long long end = now_ms() + 30000;
        while (now_ms() < end) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) continue;
            put(fd, "220 capture ready\r\n");
            std::string buf, line, rcpts;
            while (get_line(fd, buf, line)) {
                std::string verb = line.substr(0, 4);
                for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (verb == "HELO" || verb == "MAIL") {
                    put(fd, "250 ok\r\n");
                } else if (verb == "RCPT") {
                    // "rcpt to:" followed by the address, bare or in <>.
                    std::string addr = line.substr(std::min(line.size(), line.find(':') + 1));
                    while (!addr.empty() && (addr[0] == ' ' || addr[0] == '<')) addr.erase(0, 1);
                    while (!addr.empty() && (addr.back() == ' ' || addr.back() == '>')) addr.pop_back();
                    rcpts += "RCPT:" + addr + "\n";
                    put(fd, "250 ok\r\n");
                } else if (verb == "DATA") {
                    put(fd, "354 go ahead\r\n");
                    std::string data;
                    bool done = false;
                    while (get_line(fd, buf, line)) {
                        if (line == ".") {
                            done = true;
                            break;
                        }
                        if (!line.empty() && line[0] == '.') line.erase(0, 1);
                        data += line + "\n";
                    }
                    if (!done) break;
                    std::string tmp = dir + "/.part", path = dir + "/msg" + std::to_string(count++);
                    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
                        std::fputs((rcpts + "\n" + data).c_str(), f);
                        std::fclose(f);
                        rename(tmp.c_str(), path.c_str());
                    }
                    rcpts.clear();
                    put(fd, "250 captured\r\n");
                } else if (verb == "QUIT") {
                    put(fd, "221 bye\r\n");
                    break;
                } else {
                    put(fd, "250 ok\r\n");
                }
            }
            close(fd);
        }
        _exit(0);
    }
};

}  // namespace peers
