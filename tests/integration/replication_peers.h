// Peers for the replication tests: a real velkd standalone daemon with its
// own installation, a scripted velkp peer and a capturing SMTP server, all
// on loopback. The daemon and the peer are children of the test, stopped by
// their pids when the owning object goes away; the SMTP server is a thread
// of the test; every loop here has a deadline.
#pragma once

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/discid.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/smtp_sink.h"

namespace peers {

using namespace velktest;

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int closed_port() { return free_port(); }

// Site A's installation gets a site file with these lines and a short
// transmit time.
inline void use_site_file(temp_install& a, const std::string& lines) {
    a.set("sitefile", a.root() + "/sites");
    a.set("xmit_time", "3");
    ASSERT_TRUE(a.write_access());
    ASSERT_TRUE(a.write_file("sites", lines));
}

// A site-file line for a velkp site.
inline std::string velkp_line(const std::string& name, int port, const std::string& rest = "") {
    return name + " velkp " + std::to_string(port) + (rest.empty() ? "" : " " + rest) + "\n";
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
        standalone_start r = start_standalone(inst.access_path(), port, inst.root() + "/daemon.out");
        pid = r.pid;
        return r.first_status == 0 && r.ready;
    }

    // Ends the daemon, then whatever of its descendants is left, by pid.
    void stop() {
        stop_standalone(pid, inst.access_path());
        pid = -1;
    }
};

// ---- A scripted velkp peer ----------------------------------------------------------

struct peer_script {
    int hold_ms = 0;             // wait before greeting each connection,
    std::size_t hold_for = 0;    // and until this many are open or all
    int expected = 0;            // expected connections have come (2 s at most)
    int close_after_writes = -1;  // this write (0-based) is not accepted:
    const char* fail_reply = nullptr;  // answered with this, or the peer closes
    int hang_at_write = -1;  // this write (0-based) is never answered ("<i> hang" logged)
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
            fds.push_back(listen_tcp(a, 0, &port));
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
                        if (c.writes == s.hang_at_write) {
                            std::fprintf(log, "%d hang\n", c.listener);
                            std::fflush(log);
                            c.writes++;
                            continue;
                        }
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

// The shared capturing SMTP server on 127.0.0.1; each message is given as
// "RCPT:<address>" lines, a blank line, then the data (transparency dots
// removed, CR LF turned into LF).
class smtp_capture {
public:
    int port = -1;

    smtp_capture() : sink_("127.0.0.1", 0) { port = sink_.port(); }

    bool ok() const { return sink_.ok() && port > 0; }
    // The n-th message, once complete; empty when it does not arrive.
    std::string message(int n) const {
        std::optional<smtp_message> m = sink_.wait_message(n, 3000);
        if (!m) return "";
        std::string text;
        for (const std::string& r : m->rcpts) text += "RCPT:" + r + "\n";
        return text + "\n" + m->data;
    }
    int count() const { return sink_.count(); }

private:
    smtp_sink sink_;
};

// The value of a header line of a captured message, or "<missing>".
inline std::string header_of(const std::string& msg, const std::string& name) {
    std::size_t p = msg.find("\n" + name + ": ");
    if (p == std::string::npos) return "<missing>";
    p += name.size() + 3;
    return msg.substr(p, msg.find('\n', p) - p);
}

}  // namespace peers
