// Socket and process helpers of the tests: every loop below is bounded by a
// deadline, every process is waited for and killed by its pid.
#include "support/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace velktest {

namespace {

// Accepts a numeric IPv4 address only; "localhost" gives false because inet_pton looks up no
// names.
bool loopback_address(const std::string& addr, int port, sockaddr_in* a) {
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, addr.c_str(), &a->sin_addr) == 1;
}

// Same numbering as in the harness: an exit status as it is, or 128 plus the signal, so SIGTERM
// (15) gives 143. It expects the status of a process that has ended.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// ---- Sockets ----------------------------------------------------------------

// A port the system chooses (bind to port 0) comes from the ephemeral range,
// where every outgoing connection of every test running beside this one takes
// its local port too: between free_port() and the server's bind another test
// could take it ("Address already in use"). So ports are chosen below that
// range, where nothing is given out unasked, and each is claimed with a lock
// file that this process holds until it exits, so that two tests running at
// once never choose the same one.
namespace {

// Lowest port the system hands out by itself. If the file cannot be opened or does not hold two
// numbers, 32768 is assumed.
int ephemeral_low() {
    int low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

// Tries a real bind and gives the port back at once. Without SO_REUSEADDR, a port with old
// connections in TIME_WAIT also counts as taken.
bool bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // taken on any address: not free
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The claim on port (a descriptor whose lock lasts until it is closed, at
// the latest at exit), or -1 when another process holds it.
int claim(int port) {
    static const std::string dir = "/tmp/velkd-test-ports";
    // The directory usually exists already, so the result is ignored; a real problem shows when
    // the open below fails.
    mkdir(dir.c_str(), 01777);
    // mkdir's mode is cut down by the umask, so it is set again here. For a user who does not own
    // the directory this fails without harm.
    chmod(dir.c_str(), 01777);  // shared by every user who runs the tests
    std::string path = dir + "/" + std::to_string(port);
    // O_CLOEXEC matters for the lock: an flock belongs to the open file, and a started program
    // that inherited it would keep the port claimed. An open that fails also returns -1, and the
    // port is passed over. The file is never unlinked, since a second file of the same name could
    // be locked alongside the first.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Locks from two separate opens conflict even within one process, so a second call for the
    // same port fails here too.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The fallback when no port can be claimed. The result is not locked and is free only at the
// moment of asking.
int system_chosen_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

}  // namespace

int free_port() {
    // Computed once per process. With a lowest ephemeral port of 32768, high is 32767, low is
    // 20767 and span is 12001.
    static const int high = ephemeral_low() - 1;
    static const int low = std::max(1025, high - 12000);
    // The pid in the seed makes tests started in the same second begin at different places, so
    // they seldom compete for the same lock.
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    if (high - low < 1000) return system_chosen_port();  // no room below the range
    const int span = high - low + 1;
    int start = static_cast<int>(rng() % static_cast<unsigned>(span));
    for (int i = 0; i < span && i < 4000; ++i) {
        // Wraps around at the top: with low 20767, span 12001 and start 12000, i = 1 gives 20767
        // again.
        int port = low + (start + i) % span;
        int held = claim(port);
        if (held < 0) continue;
        if (bindable(port)) return port;  // held stays open for the process
        // Some other program uses the port, so the claim is released before the next one is tried.
        close(held);
    }
    return system_chosen_port();
}

int listen_tcp(const std::string& addr, int port, int* bound, int backlog) {
    sockaddr_in a;
    if (!loopback_address(addr, port, &a)) {
        // inet_pton leaves errno alone for malformed text, so a value is set for callers that
        // report it.
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a test listen again on a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // close may change errno, and the caller needs the reason of the first failure.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // With port 0 this is how the caller learns the port that was chosen.
    if (bound != nullptr) *bound = ntohs(a.sin_port);
    return fd;
}

// Returns a blocking descriptor that the caller must close, or -1.
int connect_tcp(const std::string& addr, int port) {
    sockaddr_in a;
    if (!loopback_address(addr, port, &a)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes a real connection, so the server sees a client that connects and leaves without sending
// anything.
bool port_accepts(int port, const std::string& addr) {
    int fd = connect_tcp(addr, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Bytes after the line stay in pending, so the caller must pass the same string for every call on
// one descriptor. At end of input an unfinished line is not returned but remains there.
bool recv_line(int fd, std::string& pending, std::string& line, long long deadline_ms,
               bool keep_end) {
    for (;;) {
        std::size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, keep_end ? nl + 1 : nl);
            // Strips the line feed and one carriage return: "210 OK\r\n" becomes "210 OK".
            if (!keep_end && !line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            return true;
        }
        long long left = deadline_ms - now_ms();
        // Checked after the buffer, so a complete line already received is returned even when the
        // deadline has passed.
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

// ---- Processes --------------------------------------------------------------

std::optional<int> wait_pid(pid_t pid, int timeout_ms) {
    // For waitpid, 0 and -1 mean a group of children or any child, and would take the status of
    // some other process.
    if (pid <= 0) return std::nullopt;
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return decode(st);
        // None stands for a time-out and also for a pid that is not a child or was reaped before.
        // A status can therefore be had only once.
        if ((r < 0 && errno != EINTR) || now_ms() > end) return std::nullopt;
        usleep(5 * 1000);
    }
}

std::optional<int> wait_or_kill(pid_t pid, int timeout_ms) {
    if (pid <= 0) return std::nullopt;
    std::optional<int> st = wait_pid(pid, timeout_ms);
    if (st) return st;
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind. Its status is dropped, as an empty
    // result tells the caller that it had to be killed.
    wait_pid(pid, 5000);
    return std::nullopt;
}

std::optional<int> stop_pid(pid_t pid, int grace_ms) {
    // kill with 0 or -1 would signal the whole process group or every process the user may signal,
    // the test included.
    if (pid <= 0) return std::nullopt;
    // With a grace of 0 no SIGTERM is sent, and the SIGKILL follows almost at once.
    if (grace_ms > 0) kill(pid, SIGTERM);
    return wait_or_kill(pid, grace_ms);
}

std::vector<proc_info> children_of(pid_t ppid) {
    std::vector<proc_info> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        // atoi gives 0 for names such as "self" or "meminfo", which leaves the process
        // directories.
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The command name in parentheses may hold anything: parse after
        // its closing parenthesis.
        std::size_t rp = stat.rfind(')');
        // A process that ended after readdir named it gives an empty text and is skipped here.
        if (rp == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // From "42 (a) b) S 7" the last parenthesis leaves " S 7", that is state S and parent 7.
        if (std::sscanf(stat.c_str() + rp + 1, " %c %d", &state, &parent) != 2) continue;
        if (parent == ppid) found.push_back({pid, state});
    }
    closedir(d);
    return found;
}

std::vector<pid_t> children_with(pid_t ppid, const std::string& marker) {
    std::vector<pid_t> found;
    for (const proc_info& p : children_of(ppid)) {
        if (!marker.empty()) {
            std::string cmd = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
            // The arguments in cmdline are separated by NUL bytes. With spaces instead, a marker
            // can span two of them, as in "-s 8080". A zombie has an empty cmdline and matches
            // only the empty marker.
            for (char& c : cmd)
                if (c == '\0') c = ' ';
            if (cmd.find(marker) == std::string::npos) continue;
        }
        found.push_back(p.pid);
    }
    return found;
}

void kill_children_with(const std::string& marker, int rounds) {
    // The children are listed afresh in each round, so those that appear while others are being
    // killed are caught by the next one. An empty marker selects every child of the test.
    for (int round = 0; round < rounds; round++) {
        std::vector<pid_t> left = children_with(getpid(), marker);
        if (left.empty()) return;
        for (pid_t p : left) {
            kill(p, SIGKILL);
            wait_pid(p, 2000);
        }
    }
}

pid_t spawn_background(const std::string& path, const std::vector<std::string>& argv,
                       const background_io& io) {
    std::vector<char*> args;
    // The pointers in args refer to this copy, which must stay unchanged until execv. Unlike in
    // run_program, argv includes argv[0].
    std::vector<std::string> argv_copy = argv;
    for (std::string& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        // Done here and in the child, because either may run first after fork; the group then
        // exists before one side relies on it.
        if (pid > 0 && io.own_group) setpgid(pid, pid);
        return pid < 0 ? -1 : pid;
    }
    if (io.own_group) setpgid(0, 0);
    const int flags = O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC);
    if (!io.in.empty()) {
        int fd = open(io.in.c_str(), O_RDONLY);
        // 126 stands for a redirection that could not be opened, 127 for a failed exec.
        if (fd < 0) _exit(126);
        dup2(fd, 0);
    }
    int out = -1;
    if (!io.out.empty()) {
        out = open(io.out.c_str(), flags, 0644);
        if (out < 0) _exit(126);
        dup2(out, 1);
    }
    if (!io.err.empty()) {
        // One file for both streams is opened once, so they share a file offset. Two separate
        // opens without O_APPEND would overwrite each other's text.
        int err = io.err == io.out ? out : open(io.err.c_str(), flags, 0644);
        if (err < 0) _exit(126);
        dup2(err, 2);
    }
    // Changes only the child's copy. The rest of the test's environment is inherited, CGI
    // variables included.
    for (const auto& kv : io.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execv(path.c_str(), args.data());
    _exit(127);
}

bool wait_listening(int port, int timeout_ms, pid_t pid, const std::string& addr, bool* exited) {
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // Checked before the port, so a server that died is reported without waiting for the
        // time-out. The child is reaped here and must not be waited for again.
        if (pid > 0 && wait_pid(pid, 0)) {
            if (exited != nullptr) *exited = true;
            return false;
        }
        if (port_accepts(port, addr)) return true;
        if (now_ms() > end) return false;
        usleep(50 * 1000);
    }
}

// ---- The standalone daemon --------------------------------------------------

standalone_start start_standalone(const std::string& access, int port, const std::string& out_path,
                                  const std::string& err_path, int timeout_ms) {
    standalone_start r;
    background_io io;
    io.out = out_path;
    // Without a separate error file, messages go into the output file, and the exact comparison
    // below then fails.
    io.err = err_path.empty() ? out_path : err_path;
    pid_t first = spawn_background(velkd_binary(),
                                   {"velkd", "-v", "-a", access, "-s", std::to_string(port)}, io);
    if (first < 0) return r;
    // The process started here has to exit with 0 while the daemon goes on under another pid. One
    // that stays in the foreground is killed at the time-out.
    std::optional<int> st = wait_or_kill(first, timeout_ms);
    if (!st) return r;
    r.first_status = *st;
    if (*st != 0) return r;
    const std::string want = "Running standalone at port " + std::to_string(port) + ".\n";
    r.ready = eventually(
        [&] {
            if (r.pid < 0) {
                // Searches direct children of the test only, so the daemon is found only once it
                // has this process as its parent. The access path in its command line identifies
                // it.
                std::vector<pid_t> d = children_with(getpid(), access);
                if (!d.empty()) r.pid = d.front();
            }
            // Needs both the pid and the whole expected text; a partly written line or anything
            // extra does not count as ready.
            return r.pid > 0 && read_file(out_path) == want;
        },
        timeout_ms, 10);
    return r;
}

void stop_standalone(pid_t daemon, const std::string& access, int grace_ms) {
    stop_pid(daemon, grace_ms);
    // Any other child with this access path in its command line is killed too, so the path should
    // belong to one daemon only.
    kill_children_with(access);
}

// ---- A loopback client ------------------------------------------------------

bool line_client::connect(int port, int retry_ms) {
    long long end = now_ms() + retry_ms;
    for (;;) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            adopt(fd);
            return true;
        }
        // Tested after an attempt, so even a retry time of 0 tries once.
        if (now_ms() >= end) {
            // Drops a connection held from before, so the object does not look connected to the
            // new port.
            adopt(-1);
            return false;
        }
        usleep(50 * 1000);
    }
}

std::string line_client::line(int timeout_ms) {
    std::optional<std::string> l = read_line(timeout_ms);
    // Even an empty line from the server holds its line feed, so "" can only mean that no complete
    // line came. A partial line at end of input is lost here.
    if (!l || l->empty() || l->back() != '\n') return "";
    return *l;
}

}  // namespace velktest
