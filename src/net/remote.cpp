// The remote connection: one outgoing IPv4 stream socket per process.

#include "net/remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/conn.h"
#include "core/format.h"
#include "core/process.h"
#include "core/resolver.h"
#include "core/settings.h"
#include "core/startup.h"
#include "log/log.h"
#include "net/listener.h"

// Holds one outgoing connection in a process-wide object that the open, send and read functions
// share: descriptor, stdio stream, receive buffer and the bounds on the current reply. remote_open
// connects and begins a reply, and remote_send begins a new one. Reads pass from remote_read_reply
// through remote_read_line and read_byte to wait_readable; a passed bound sets reply_over, which
// fails reads until the next send. remote_send writes directly to the descriptor, while
// send_file_dotted writes to a buffered stream that it does not flush, so a caller that mixes the
// two must flush in between.
remote_conn& remote() {
    static constinit remote_conn r;
    return r;
}

namespace {

// Four groups of digits separated by dots, nothing else.
bool is_dotted_quad(const char* s) {
    int groups = 0;
    while (*s != '\0') {
        if (*s < '0' || *s > '9') return false;
        while (*s >= '0' && *s <= '9') s++;
        groups++;
        if (*s == '.') {
            s++;
            if (*s == '\0') return false;
        } else if (*s != '\0') {
            return false;
        }
    }
    return groups == 4;
}

// The monotonic clock keeps a change of the system time from moving a reply's deadline.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An xmit_time of 30 gives 300 seconds; 0 or less gives 600. The value is widened first so the
// product cannot overflow an int.
long long reply_secs() {
    long long x = cfg().xmit_time;
    return x > 0 ? x * REMOTE_REPLY_XMIT_FACTOR : REMOTE_REPLY_SECS_NO_WAIT;
}

// A new reply begins: after connecting and after each send.
void reply_begin() {
    remote_conn& r = remote();
    // Bytes still in the receive buffer are kept, so they are read as the start of this reply.
    r.reply_deadline = now_ms() + reply_secs() * 1000;
    r.reply_lines = r.reply_bytes = 0;
    r.reply_over = false;
}

// Ends the reply being read (its bound was logged): every read fails until
// the next send.
bool end_reply(int err) {
    remote().reply_over = true;
    // Set after the caller's log call, which could change errno.
    errno = err;
    return false;
}

// Waits up to xmit_time seconds for data (0: no such limit), and never past
// the reply's deadline.
bool wait_readable(int fd) {
    long long read_ms = static_cast<long long>(cfg().xmit_time) * 1000;
    for (;;) {
        // Worked out again on each turn, so interrupted polls cannot stretch the deadline.
        long long left = remote().reply_deadline - now_ms();
        if (left <= 0) {
            log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Reply not complete after %lld seconds.",
                    reply_secs());
            return end_reply(ETIMEDOUT);
        }
        // With xmit_time 30 and 200 seconds left, poll waits 30 and running out is a read timeout.
        // With 12 seconds left it waits 12, and running out leads back to the deadline check
        // above. The cap is there because poll takes an int.
        bool read_limit = read_ms > 0 && left >= read_ms;
        long long wait = std::min<long long>(read_limit ? read_ms : left, INT_MAX);
        pollfd p{fd, POLLIN, 0};
        int n;
        {
            signal_safe_point guard;
            n = ::poll(&p, 1, static_cast<int>(wait));
        }
        // Poll also returns above 0 for a hangup or an error; the read that follows reports it.
        if (n > 0) return true;
        // Unlike a passed bound this leaves reply_over clear, so a later read may wait again.
        if (n == 0 && read_limit) {
            errno = ETIMEDOUT;
            log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Read timeout after %d seconds.", cfg().xmit_time);
            return false;
        }
        if (n < 0 && errno != EINTR) return false;
        if (n < 0) signal_checkpoint();  // a signal that ends the process is acted on here
    }
}

bool read_byte(char* c) {
    remote_conn& r = remote();
    // Checked before the buffer, so bytes already received are withheld too once a bound is
    // passed.
    if (r.reply_over) {
        errno = ETIMEDOUT;
        return false;
    }
    if (r.reply_bytes >= REMOTE_REPLY_BYTES) {
        log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Reply longer than %ld bytes.", REMOTE_REPLY_BYTES);
        return end_reply(EMSGSIZE);
    }
    if (r.index >= r.fill) {
        // Emptied before anything can fail, so a failed refill leaves no stale bytes to hand out.
        r.index = r.fill = 0;
        if (r.fd < 0) {
            errno = EBADF;
            return false;
        }
        if (!wait_readable(r.fd)) return false;
        ssize_t n;
        {
            signal_safe_point guard;
            n = ::read(r.fd, r.buf, sizeof r.buf);
        }
        if (n <= 0) {
            // An errno of 0 tells a peer that closed the connection from a read error.
            if (n == 0) errno = 0;
            return false;
        }
        r.fill = static_cast<int>(n);
    }
    *c = r.buf[r.index++];
    r.reply_bytes++;
    return true;
}

// Logs "<prefix> line" without its line end, in verbose mode.
void echo_line(const char* prefix, const char* text, std::size_t len, const char* nomem) {
    // strip_eol edits in place and the text belongs to the caller, hence the copy. If it cannot be
    // allocated, only the log line is lost.
    char* copy = strndup(text, len);
    if (copy == nullptr) {
        log_msg(LOG_ERRORS, "%s", nomem);
        return;
    }
    strip_eol(copy);
    log_msg(LOG_INFO, "%s %s", prefix, copy);
    std::free(copy);
}

}  // namespace

bool remote_host_addr(const char* host, std::uint32_t* addr) {
    // 255.255.255.255 is no host address, however it was found.
    if (std::optional<host_entry> h = host_resolver().by_name(host); h && !h->addrs.empty()) {
        // This ends the lookup; the dotted-quad form is not tried afterwards.
        if (h->addrs.front() == INADDR_NONE) return false;
        *addr = h->addrs.front();
        return true;
    }
    if (!is_dotted_quad(host)) return false;
    in_addr_t a = ::inet_addr(host);
    if (a == INADDR_NONE) return false;
    *addr = a;
    return true;
}

bool remote_open(const char* host, int service, int port, char* reason) {
    // Closing first keeps the old descriptor from leaking, and every failure below leaves the
    // connection closed.
    remote_close();
    std::uint16_t nport = service_port(port, service);

    std::uint32_t addr = 0;
    if (!remote_host_addr(host, &addr)) {
        bounded_format(reason, REMOTE_REASON_SIZE, "unknown host");
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        bounded_format(reason, REMOTE_REASON_SIZE, "can't allocate socket (%d)", errno);
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = nport;
    sa.sin_addr.s_addr = addr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved because close may change errno before the reason is written.
        int e = errno;
        ::close(fd);
        bounded_format(reason, REMOTE_REASON_SIZE, "connect failed (%d)", e);
        return false;
    }
    // Commands and "." lines are small writes that follow a body at once;
    // they go out without waiting for the peer to acknowledge the body.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::FILE* stream = ::fdopen(fd, "r+");
    if (stream == nullptr) {
        int e = errno;
        ::close(fd);
        bounded_format(reason, REMOTE_REASON_SIZE, "failed to allocate FILE pointer (%d)", e);
        return false;
    }
    remote_conn& r = remote();
    r.fd = fd;
    r.stream = stream;
    r.index = r.fill = 0;
    // The greeting a server sends on connecting counts as a reply with its own bounds.
    reply_begin();
    return true;
}

void remote_close() {
    remote_conn& r = remote();
    // Makes a second close harmless.
    if (r.fd < 0) return;
    ::shutdown(r.fd, SHUT_RDWR);
    if (r.stream != nullptr)
        std::fclose(r.stream);  // closes the descriptor too
    else
        ::close(r.fd);
    r.stream = nullptr;
    r.fd = -1;
    r.index = r.fill = 0;
}

bool remote_send(const char* text, std::size_t len, bool echo) {
    if (len == 0) len = std::strlen(text);
    remote_conn& r = remote();
    if (proc().verbose && echo) echo_line("->", text, len, "Can't malloc pbuf.");
    if (r.fd < 0) {
        errno = EBADF;
        return false;
    }
    // Begun before the write, so time spent sending counts against the reply's deadline. A body
    // sent in many pieces restarts it with each piece.
    reply_begin();
    std::size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal. A send may be
        // partial: if 200 of 300 bytes go out, the next turn sends the last 100.
        ssize_t n = ::send(r.fd, text + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool remote_read_line(char* buf, std::size_t size, bool echo) {
    if (size == 0) return false;
    remote_conn& r = remote();
    // The reply_over test keeps the message to one per reply; the loop below then fails at its
    // first byte.
    if (!r.reply_over && r.reply_lines >= REMOTE_REPLY_LINES) {
        log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Reply longer than %ld lines.", REMOTE_REPLY_LINES);
        end_reply(EMSGSIZE);
    }
    std::size_t n = 0;
    // A line too long for the buffer comes back in pieces, each counted as a line: with size 256,
    // 300 bytes arrive as 255 and then 45.
    while (n + 1 < size) {
        char c;
        if (!read_byte(&c)) {
            buf[0] = '\0';  // a partial line is not used
            return false;
        }
        buf[n++] = c;
        if (c == '\n') break;
    }
    buf[n] = '\0';
    r.reply_lines++;
    if (proc().verbose && echo) echo_line("<-", buf, n, "Can't malloc buf.");
    return true;
}

bool remote_read_reply(char* buf, std::size_t size, int expected, char* reason) {
    for (;;) {
        if (!remote_read_line(buf, size, true)) {
            bounded_format(reason, REMOTE_REASON_SIZE, "socket read error (%d)", errno);
            return false;
        }
        int code = 0;
        char next = 0;
        // "250-first" gives 250 and '-', so another line is read; "250 ok" ends the reply. Each
        // continuation line must carry the expected code as well.
        if (std::sscanf(buf, "%d%c", &code, &next) != 2 || code != expected) {
            // A copy is stripped, so buf keeps the line for callers such as read_code, which
            // parses it again.
            char line[REMOTE_BUF_SIZE];
            bounded_format(line, sizeof line, "%s", buf);
            strip_eol(line);
            bounded_format(reason, REMOTE_REASON_SIZE, "unexpected server response: %s", line);
            return false;
        }
        if (next != '-') return true;
    }
}

bool remote_pending() {
    remote_conn& r = remote();
    // Poll cannot see bytes already moved into the buffer, so they are checked first.
    if (r.index < r.fill) return true;
    if (r.fd < 0) return false;
    pollfd p{r.fd, POLLIN, 0};
    // A closed or failed connection counts as pending too.
    return ::poll(&p, 1, 0) > 0;
}

namespace {

// Whether a piece that starts a line needs a stuffing dot: the line begins
// with "..", or it arrives as "." alone with its line end. A last piece
// without a line feed is judged as it arrives, with the line feed added.
bool piece_needs_dot(const char* piece, std::size_t n, bool gets_line_feed) {
    // "..x" and a lone "." get a dot, while ".x" goes out unchanged.
    if (n >= 2 && piece[0] == '.' && piece[1] == '.') return true;
    if (n == 0 || piece[0] != '.') return false;
    std::string_view rest(piece + 1, n - 1);
    if (gets_line_feed) return rest.empty() || rest == "\r";
    return rest == "\n" || rest == "\r\n";
}

}  // namespace

bool send_file_dotted(std::FILE* file, std::FILE* stream) {
    char piece[REMOTE_BUF_SIZE];
    bool line_start = true;
    std::size_t n;
    while ((n = read_file_piece(file, piece, sizeof piece)) > 0) {
        bool no_line_feed = piece[n - 1] != '\n';
        bool last = false;
        if (no_line_feed) {
            // One character of lookahead tells the end of the file from a long line split between
            // pieces; only the former is judged as if its line feed were there.
            int next = std::getc(file);
            last = next == EOF;
            if (!last) std::ungetc(next, file);
        }
        if (line_start && piece_needs_dot(piece, n, last) && std::fputc('.', stream) == EOF)
            return false;
        if (std::fwrite(piece, 1, n, stream) != n) return false;
        // A dot that opens the second piece of a split line is not at a line start and is not
        // stuffed.
        line_start = !no_line_feed;
    }
    // An empty file adds nothing, since line_start begins true.
    if (!line_start && std::fputc('\n', stream) == EOF) return false;
    return true;
}
