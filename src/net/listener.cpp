// The standalone daemon: bind and listen on the velkp port, detach, and fork
// one connection child per accepted connection. The service table and the
// port resolution used by every outgoing connection live here too.
#include "net/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/access.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/timefmt.h"
#include "log/log.h"

const service_row service_table[] = {
    {"velkp", "tcp", 888},
    {"smtp", "tcp", 25},
    {"http", "tcp", 80},
    {nullptr, nullptr, 0},
};

int service_lookup(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; service_table[i].name != nullptr; i++)
        if (str_casecmp(service_table[i].name, name) == 0) return i;
    return -1;
}

std::uint16_t service_port(int port, int service) {
    if (port != 0) return htons(static_cast<std::uint16_t>(port & 0xFFFF));
    const service_row& row = service_table[service];
    if (const servent* se = ::getservbyname(row.name, row.proto); se != nullptr)
        return static_cast<std::uint16_t>(se->s_port);
    return htons(static_cast<std::uint16_t>(row.port));
}

namespace {

// Child-exit handler: collects every finished child without waiting.
// Installed with sigaction, so it stays installed: nothing to set again here.
void reap_children(int) {
    int saved_errno = errno;
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

// The pause after a connection could not be given a process.
constexpr long FORK_RETRY_PAUSE_MS = 1000;

void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;  // the wait for a connection must end as interrupted
    sigaction(sig, &sa, nullptr);
}

// Connections taken off the kernel's queue that have no process yet, oldest
// first. Under load the daemon shares the processor with its children and
// forks more slowly than clients connect; what waits then waits here, in
// arrival order, instead of filling the kernel's queue (listen_backlog),
// where a full queue drops handshakes and stalls clients for a second or
// more. Bounded, so that under overload the kernel's queue still pushes
// back; 256 descriptors stay well inside the usual limit of 1,024.
class held_connections {
public:
    static constexpr int capacity = 256;

    bool empty() const { return count_ == 0; }

    // Takes every connection the kernel has ready (lfd is non-blocking),
    // while there is room. Returns 0, or the error of the accept that
    // failed (EAGAIN: none ready).
    int take_ready(int lfd) {
        while (count_ < capacity) {
            int fd = ::accept4(lfd, nullptr, nullptr, 0);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            fd_[(head_ + count_) % capacity] = fd;
            count_++;
        }
        return 0;
    }

    int pop() {
        int fd = fd_[head_];
        head_ = (head_ + 1) % capacity;
        count_--;
        return fd;
    }

    // In a connection child: the connections still held are the daemon's
    // and the later children's; a copy kept here would keep a connection
    // open after its own process closed it. Closed in runs of consecutive
    // numbers (accept hands out the lowest free ones), one call a run.
    void close_all() {
        int fds[capacity];
        for (int i = 0; i < count_; i++) fds[i] = fd_[(head_ + i) % capacity];
        std::sort(fds, fds + count_);
        for (int i = 0; i < count_;) {
            int j = i;
            while (j + 1 < count_ && fds[j + 1] == fds[j] + 1) j++;
            if (::close_range(static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[j]), 0) != 0)
                for (int k = i; k <= j; k++) ::close(fds[k]);
            i = j + 1;
        }
        count_ = 0;
    }

private:
    int fd_[capacity];
    int head_ = 0;
    int count_ = 0;
};

// Taking connections stops for a while when the daemon runs out of
// descriptors or memory, which holding connections may cause; every other
// failure of accept ends the daemon as before.
bool accept_failure_is_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void run_standalone(int port) {
    // Configuration errors show on the terminal before we detach.
    read_access_file();

    std::uint16_t nport = service_port(port, SERVICE_VELKP);

    // Non-blocking, so that the daemon can take every connection that is
    // ready; it waits for the next one in poll (see the accept loop). The
    // accepted sockets do not inherit the flag.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (lfd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    int on = 1;
    if (::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        std::fprintf(stderr, "Warning: setsockopt(SO_REUSEADDR) failed (%d).", errno);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = nport;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    // The queue of handshakes not yet accepted: with a short one, clients
    // that connect together are dropped and retried by the kernel a
    // second later.
    if (::listen(lfd, cfg().listen_backlog) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    // Interrupts the wait for a connection, which the loop absorbs; a fork
    // it interrupts is restarted by the kernel.
    set_handler(SIGCHLD, reap_children);

    // In debug mode the daemon stays in the foreground, on its terminal,
    // where its debug text goes.
    const bool foreground = proc().debug;
    std::fflush(stdout);
    std::fflush(stderr);
    if (!foreground) {
        pid_t pid = fork_child();
        if (pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (pid > 0) ::_exit(0);
    }

    proc().standalone_daemon = true;
    if (proc().verbose) {
        std::printf("Running standalone at port %d.\n", static_cast<int>(ntohs(nport)));
        std::fflush(stdout);
    }
    if (!foreground && ::setsid() < 0) std::fputs("Warning: Can't set process group.\n", stderr);
    log_msg(LOG_INFO, "Standalone daemon started at port %d.", static_cast<int>(ntohs(nport)));

    // The resolver's configuration is read here once, so that a connection
    // child inherits it: the child's first lookup then only checks that the
    // configuration file is unchanged (and rereads it if it changed) instead
    // of loading the resolver's files anew for every connection.
    ::res_init();
    // Likewise the system's time zone: a child's tzset() (below) then only
    // checks that the zone file is unchanged instead of reading and parsing
    // it. A zone named by TZ is not re-checked once loaded, so with TZ set
    // every child still loads it itself.
    if (std::getenv("TZ") == nullptr) ::tzset();

    held_connections held;
    for (;;) {
        // Before every fork, so that the kernel's queue only ever holds what
        // arrived during one fork.
        int taken = held.take_ready(lfd);
        if (held.empty()) {
            if (taken != EAGAIN) {
                errno = taken;
                std::perror("accept");
                server_exit(1);
            }
            int ready;
            {
                // A hang-up is acted on only while we wait here.
                signal_safe_point guard;
                set_handler(SIGHUP, server_signal_handler);
                pollfd pfd{lfd, POLLIN, 0};
                ready = ::poll(&pfd, 1, -1);
                std::signal(SIGHUP, SIG_IGN);
            }
            if (ready < 0 && errno != EINTR) {
                std::perror("accept");
                server_exit(1);
            }
            continue;
        }
        if (taken != 0 && taken != EAGAIN && !accept_failure_is_shortage(taken)) {
            errno = taken;
            std::perror("accept");
            server_exit(1);
        }
        int fd = held.pop();
        pid_t child = fork_child();
        if (child < 0) {
            // Out of processes for now: this connection is closed, the
            // daemon pauses and goes on serving.
            int err = errno;
            std::perror("fork");
            ::close(fd);
            log_msg(LOG_ERRORS, "Can't fork for a connection (%d), closed it.", err);
            sleep_ms(FORK_RETRY_PAUSE_MS);
            continue;
        }
        if (child > 0) {
            ::close(fd);
            continue;
        }
        // Connection child: the listening socket belongs to the daemon. The
        // connection goes on descriptors 0, 1 and 2, as a super-server puts
        // it: replies sent before the connection loop starts (the 433 of the
        // user limit) must reach the client, not the daemon's output.
        // In debug mode standard error stays the daemon's terminal: the
        // connection never carries log text.
        held.close_all();
        ::close(lfd);
        const int last = foreground ? 1 : 2;
        for (int target = 0; target <= last; target++)
            if (fd != target) ::dup2(fd, target);
        if (fd > last) ::close(fd);
        // The zone inherited from the daemon is checked against the zone
        // file now, as a freshly started process would read it.
        ::tzset();
        return;
    }
}
