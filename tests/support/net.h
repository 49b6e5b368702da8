// Test helpers for sockets and processes: loopback ports, listening and
// connecting sockets, a line reader for raw sockets, waiting for a child by
// its pid with a deadline, stopping it by its pid, finding children in
// /proc, programs started in the background, the standalone velkd daemon
// started and stopped, and a loopback line client.
//
// Every wait here has a deadline and every process is addressed by its pid.
// Sockets are bound only to loopback addresses the caller names.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"

namespace velktest {

// ---- Sockets ----------------------------------------------------------------

// A port that was free a moment ago on every address, below the system's
// ephemeral range and claimed for this process alone (see net.cpp), or -1.
int free_port();

// A stream socket bound to addr:port (port 0: the system chooses one), with
// SO_REUSEADDR, listening with the backlog; -1 on failure (errno from the
// failing call). *bound, when given, receives the port.
int listen_tcp(const std::string& addr, int port, int* bound = nullptr, int backlog = 16);

// A stream socket connected to addr:port, or -1.
int connect_tcp(const std::string& addr, int port);
inline int connect_loopback(int port) { return connect_tcp("127.0.0.1", port); }

// True when something accepts a connection on addr:port (the connection is
// closed at once).
bool port_accepts(int port, const std::string& addr = "127.0.0.1");

// The next line from fd into `line`, read through the caller's `pending`
// buffer: without its line end (LF or CR LF) unless keep_end. False at end
// of input, on an error, or when the deadline (now_ms() clock) passes.
bool recv_line(int fd, std::string& pending, std::string& line, long long deadline_ms,
               bool keep_end = false);

// ---- Processes --------------------------------------------------------------

// Waits for a child by pid until the time-out: its exit status (128 +
// signal when killed by one), or none when it is still running (or is not
// a child). A time-out of 0 only looks.
std::optional<int> wait_pid(pid_t pid, int timeout_ms);

// Waits up to timeout_ms for the child to exit; then kills it (SIGKILL) and
// reaps it. The status of an exit within the time-out, or none.
std::optional<int> wait_or_kill(pid_t pid, int timeout_ms);

// Stops a child: SIGTERM and up to grace_ms for it to exit, then SIGKILL;
// always reaps it. With grace_ms 0 a child still running is killed at once.
// The status of an exit within the grace time, or none. Does nothing for a
// pid <= 0.
std::optional<int> stop_pid(pid_t pid, int grace_ms = 2000);

// A process with its state letter from /proc/<pid>/stat.
struct proc_info {
    pid_t pid;
    char state;
};

// Processes whose parent is ppid, zombies included.
std::vector<proc_info> children_of(pid_t ppid);

// Children of ppid whose command line (arguments joined by blanks) contains
// marker; an empty marker matches every child, zombies included.
std::vector<pid_t> children_with(pid_t ppid, const std::string& marker);

// Kills (SIGKILL) and reaps every child of this process whose command line
// contains marker, by pid, for up to `rounds` rounds while any is left.
void kill_children_with(const std::string& marker, int rounds = 3);

// Waits until pred() holds, checking every step_ms; false when the time-out
// passes first.
template <typename F>
bool eventually(F pred, int timeout_ms = 5000, int step_ms = 20) {
    long long end = now_ms() + timeout_ms;
    while (!pred()) {
        if (now_ms() > end) return false;
        usleep(static_cast<useconds_t>(step_ms) * 1000);
    }
    return true;
}

// Standard descriptors of a program started in the background. An empty
// path leaves the descriptor as the test has it; a stderr path equal to the
// stdout path shares that file.
struct background_io {
    std::string in = "/dev/null";
    std::string out;
    std::string err;
    bool append = false;  // append to out and err instead of truncating
    env_list env;         // set in the child before exec
    bool own_group = false;  // the child leads a new process group
};

// Forks and execs path with argv (argv[0] included) without waiting; the
// child's pid, or -1. A child that cannot open its files exits with 126, one
// that cannot exec with 127.
pid_t spawn_background(const std::string& path, const std::vector<std::string>& argv,
                       const background_io& io = {});

// Waits until something accepts on addr:port: true then; false when the
// time-out passes or the process pid (when > 0) has exited first (it is then
// reaped, and *exited, when given, is set).
bool wait_listening(int port, int timeout_ms, pid_t pid = -1, const std::string& addr = "127.0.0.1",
                    bool* exited = nullptr);

// ---- The standalone daemon --------------------------------------------------

struct standalone_start {
    int first_status = -1;  // exit status of the process that detached, -1 if it did not exit
    pid_t pid = -1;         // the detached daemon, once found
    bool ready = false;     // it announced its port
};

// Runs "velkd -v -a <access> -s <port>" with stdin from /dev/null, stdout to
// out_path and stderr to err_path (empty: out_path too), both truncated.
// Waits for the first process to exit (it is killed when it does not within
// the time-out), then, when it exited with 0, finds the detached daemon
// among this process's children by the access path in its command line and
// waits until the output is exactly "Running standalone at port <port>.\n".
// The test must be the subreaper of its descendants (PR_SET_CHILD_SUBREAPER)
// so that the detached daemon is its child. Each stage waits at most
// timeout_ms.
standalone_start start_standalone(const std::string& access, int port, const std::string& out_path,
                                  const std::string& err_path = "", int timeout_ms = 5000);

// Stops the daemon by its pid (stop_pid with grace_ms), then kills whatever
// child of this process still mentions the access path (connection children
// orphaned to the subreaper).
void stop_standalone(pid_t daemon, const std::string& access, int grace_ms = 2000);

// ---- A loopback client ------------------------------------------------------

// A line client of a server on 127.0.0.1:port.
class line_client : public line_conn {
public:
    line_client() = default;
    // Connects at once; with retry_ms > 0 keeps trying for that long (the
    // server may still be starting).
    explicit line_client(int port, int retry_ms = 0) { connect(port, retry_ms); }

    // (Re)connects; false when no connection could be made in time.
    bool connect(int port, int retry_ms = 0);
    bool ok() const { return connected(); }
    // Sends the bytes as they are.
    bool send(std::string_view bytes) { return send_raw(bytes); }
    // One whole line including its line feed; empty at end of input or
    // time-out.
    std::string line(int timeout_ms = 5000);
};

}  // namespace velktest
