// loadgen: runs lookup sessions against a velkp server and reports the rate.
//
//   loadgen [-H address] -p port [-c concurrency] [-t seconds] [-n sessions]
//           [-w timeout_ms] [-l session_log] script...
//
// Each of `concurrency` threads runs sessions one after the other until
// `seconds` have passed (or `sessions` sessions have been started in all):
// connect, greeting (200 or 201), "velk hello" (200), "velk query" (an exact
// line wants 200 or 210, a near line 211 or 202), "velk read" of the entry
// the query named (210, body up to "."), "quit" (230). Every reply code is
// checked; a session with any unexpected reply, a closed connection or a
// reply slower than the time-out (default 5000 ms) counts as an error.
// Scripts are those velk-gendb writes (lines "exact ..." and "near ...");
// their lines are used in turn.
//
// The address must be on this machine (127.0.0.0/8): nothing else is tried,
// unless loadgen runs in a network namespace without a default route (one
// a test made, reaching only the networks of its own interfaces); then any
// address of those networks may be named.
//
// With -l every session is also written to session_log as one line
// "<start> <end> ok" or "<start> <end> error <kind>", the times in
// milliseconds of the system clock (CLOCK_REALTIME), so that sessions can
// be set against events outside loadgen (a server stopped mid-run).
// Prints one line: sessions, errors, sessions per second, p50 and p99 of the
// session time (connect to the goodbye line), and the number of connects
// that took more than 900 ms (a handshake dropped by a full listen queue is
// retried by the kernel after one second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    std::string address = "127.0.0.1";
    int port = 0;
    int concurrency = 1;
    double seconds = 5;
    long max_sessions = 0;  // 0: no limit but the time
    int timeout_ms = 5000;
    std::string session_log;  // empty: none
    std::vector<std::string> scripts;
};

struct session_line {
    bool exact = false;
    std::string query;  // "velk query ...\r\n"
    std::string id;     // the queried disc ID
};

struct session_record {
    long long start_ms, end_ms;  // CLOCK_REALTIME
    std::string error;           // empty: the session succeeded
};

struct worker_result {
    std::vector<session_record> records;  // only with a session log
    long sessions = 0;
    long errors = 0;
    long slow_connects = 0;
    std::vector<double> latencies_ms;
    std::map<std::string, long> error_kinds;
};

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True when this network namespace has IPv4 routes but no default route
// (/proc/net/route: interface, destination, gateway, ... in hexadecimal).
bool no_default_route() {
    std::ifstream in("/proc/net/route");
    std::string line;
    if (!in || !std::getline(in, line)) return false;  // the heading
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string iface, dest;
        if (!(w >> iface >> dest)) continue;
        if (dest == "00000000") return false;
        any = true;
    }
    return any;
}

long long ms_since(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// One connection with a line reader that waits at most timeout_ms a reply.
class connection {
public:
    connection(int timeout_ms) : timeout_ms_(timeout_ms) {}
    ~connection() {
        if (fd_ >= 0) close(fd_);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool open(const sockaddr_in& addr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool send(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t w = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }

    // The next line without its CR LF; false on time-out or end of input.
    bool line(std::string& out) {
        const auto start = clock_type::now();
        for (;;) {
            const std::size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                std::size_t end = nl;
                if (end > pos_ && buf_[end - 1] == '\r') end--;
                out.assign(buf_, pos_, end - pos_);
                pos_ = nl + 1;
                if (pos_ > 65536) {
                    buf_.erase(0, pos_);
                    pos_ = 0;
                }
                return true;
            }
            const long long left = timeout_ms_ - ms_since(start);
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char chunk[16384];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    int timeout_ms_;
    std::string buf_;
    std::size_t pos_ = 0;
};

int code_of(const std::string& line) {
    if (line.size() < 3) return -1;
    for (int i = 0; i < 3; i++) {
        if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9') return -1;
    }
    return std::atoi(line.substr(0, 3).c_str());
}

// Reads a body up to the "." line; the first body line goes to first.
bool read_body(connection& c, std::string* first, long& lines) {
    std::string l;
    lines = 0;
    for (;;) {
        if (!c.line(l)) return false;
        if (l == ".") return true;
        if (lines++ == 0 && first != nullptr) *first = l;
    }
}

// One lookup session. Empty result: success; otherwise the kind of error.
std::string run_session(const sockaddr_in& addr, const session_line& s, int timeout_ms, long long& connect_ms) {
    connection c(timeout_ms);
    const auto t0 = clock_type::now();
    if (!c.open(addr)) return "connect";
    connect_ms = ms_since(t0);
    std::string l;
    if (!c.line(l)) return "greeting: no reply";
    if (code_of(l) != 200 && code_of(l) != 201) return "greeting: " + l.substr(0, 3);
    if (!c.send("velk hello loadgen localhost loadgen 1.0\r\n") || !c.line(l)) return "hello: no reply";
    if (code_of(l) != 200) return "hello: " + l.substr(0, 3);
    if (!c.send(s.query) || !c.line(l)) return "query: no reply";
    const int q = code_of(l);
    std::string category, id;
    long lines = 0;
    if (s.exact && q == 200) {
        // "200 category discid title"
        std::istringstream w(l.substr(4));
        w >> category >> id;
        if (id != s.id) return "query: wrong disc ID";
    } else if ((s.exact && q == 210) || (!s.exact && q == 211)) {
        std::string first;
        if (!read_body(c, &first, lines) || lines == 0) return "query: bad list";
        std::istringstream w(first);
        w >> category >> id;
    } else if (!s.exact && q == 202) {
        // No inexact match (no hash file): nothing to read.
    } else {
        return std::string(s.exact ? "exact" : "near") + " query: " + (q < 0 ? "garbage" : l.substr(0, 3));
    }
    if (!category.empty()) {
        if (!c.send("velk read " + category + " " + id + "\r\n") || !c.line(l)) return "read: no reply";
        if (code_of(l) != 210) return "read: " + l.substr(0, 3);
        if (!read_body(c, nullptr, lines) || lines < 10) return "read: bad entry";
    }
    if (!c.send("quit\r\n") || !c.line(l)) return "quit: no reply";
    if (code_of(l) != 230) return "quit: " + l.substr(0, 3);
    return "";
}

bool load_scripts(const std::vector<std::string>& paths, std::vector<session_line>& out) {
    for (const std::string& p : paths) {
        std::ifstream in(p);
        if (!in) {
            std::fprintf(stderr, "loadgen: can't read %s\n", p.c_str());
            return false;
        }
        std::string text;
        while (std::getline(in, text)) {
            std::istringstream w(text);
            std::string kind, category, id, rest;
            w >> kind;
            if (kind == "exact") w >> category;
            else if (kind != "near") continue;
            w >> id;
            std::getline(w, rest);
            if (id.empty() || rest.empty()) continue;
            out.push_back({kind == "exact", "velk query " + id + rest + "\r\n", id});
        }
    }
    if (out.empty()) std::fprintf(stderr, "loadgen: no sessions in the scripts\n");
    return !out.empty();
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

int usage() {
    std::fprintf(stderr,
                 "usage: loadgen [-H address] -p port [-c concurrency] [-t seconds] [-n sessions]\n"
                 "               [-w timeout_ms] [-l session_log] script...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    int opt;
    while ((opt = getopt(argc, argv, "H:p:c:t:n:w:l:")) != -1) {
        switch (opt) {
            case 'H': o.address = optarg; break;
            case 'p': o.port = std::atoi(optarg); break;
            case 'c': o.concurrency = std::atoi(optarg); break;
            case 't': o.seconds = std::atof(optarg); break;
            case 'n': o.max_sessions = std::atol(optarg); break;
            case 'w': o.timeout_ms = std::atoi(optarg); break;
            case 'l': o.session_log = optarg; break;
            default: return usage();
        }
    }
    for (int i = optind; i < argc; i++) o.scripts.push_back(argv[i]);
    if (o.port <= 0 || o.port > 65535 || o.concurrency < 1 || o.concurrency > 1024 || o.seconds <= 0 ||
        o.seconds > 3600 || o.timeout_ms < 1 || o.max_sessions < 0 || o.scripts.empty())
        return usage();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1 ||
        ((ntohl(addr.sin_addr.s_addr) >> 24) != 127 && !no_default_route())) {
        std::fprintf(stderr, "loadgen: %s is not a loopback address\n", o.address.c_str());
        return 2;
    }
    std::vector<session_line> lines;
    if (!load_scripts(o.scripts, lines)) return 2;

    std::atomic<long> next{0};
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<worker_result> results(static_cast<std::size_t>(o.concurrency));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.concurrency; t++) {
        threads.emplace_back([&, t] {
            worker_result& r = results[static_cast<std::size_t>(t)];
            while (clock_type::now() < deadline) {
                const long k = next.fetch_add(1);
                if (o.max_sessions > 0 && k >= o.max_sessions) break;
                const session_line& s = lines[static_cast<std::size_t>(k) % lines.size()];
                const auto t0 = clock_type::now();
                const long long wall0 = wall_ms();
                long long connect_ms = 0;
                const std::string err = run_session(addr, s, o.timeout_ms, connect_ms);
                const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
                r.sessions++;
                if (!o.session_log.empty()) r.records.push_back({wall0, wall_ms(), err});
                if (connect_ms > 900) r.slow_connects++;
                if (!err.empty()) {
                    r.errors++;
                    r.error_kinds[err]++;
                } else {
                    r.latencies_ms.push_back(ms);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

    worker_result all;
    for (worker_result& r : results) {
        all.sessions += r.sessions;
        all.errors += r.errors;
        all.slow_connects += r.slow_connects;
        all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        for (const auto& [k, v] : r.error_kinds) all.error_kinds[k] += v;
    }
    if (!o.session_log.empty()) {
        std::FILE* f = std::fopen(o.session_log.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "loadgen: can't write %s\n", o.session_log.c_str());
            return 2;
        }
        for (const worker_result& r : results)
            for (const session_record& s : r.records)
                std::fprintf(f, "%lld %lld %s%s\n", s.start_ms, s.end_ms, s.error.empty() ? "ok" : "error ",
                             s.error.c_str());
        std::fclose(f);
    }
    const double p50 = percentile(all.latencies_ms, 0.50);
    const double p99 = percentile(all.latencies_ms, 0.99);
    const double ok = static_cast<double>(all.sessions - all.errors);
    std::printf("concurrency=%d seconds=%.2f sessions=%ld errors=%ld rate=%.1f p50_ms=%.3f p99_ms=%.3f "
                "slow_connects=%ld\n",
                o.concurrency, elapsed, all.sessions, all.errors, ok / elapsed, p50, p99, all.slow_connects);
    for (const auto& [k, v] : all.error_kinds) std::printf("  error %ld x %s\n", v, k.c_str());
    return all.errors == 0 ? 0 : 1;
}
