// The client connection: line reading over raw reads, the three connection
// timers, reply output and the line checks of the protocol framing.
#include "core/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/process.h"
#include "core/startup.h"
#include "log/log.h"

namespace {

// Timer rows in table order: input, access, connect.
const conn_timer timer_rows[TIMER_COUNT] = {
    {1, -1, "530 %s Inactivity timeout after %d seconds, ", "Input timeout."},
    {2, -1, "530 %s Database access timeout after %d seconds, ", "Access timeout."},
    {4, -1, "530 %s Server expiration timeout after %d seconds, ", "Connect timeout."},
};

int configured(int i) { return cfg().timer_secs[i]; }

// Timer deadlines are kept in milliseconds of a monotonic clock, so that no
// fraction of a second is lost and a clock change cannot stretch or cut a
// timer.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void timer_expired(connection& c, int i) {
    // The closing line is offered once without waiting: the client may be
    // the one that stopped reading.
    c.closing = true;
    const conn_timer& t = c.timers[i];
    // The message comes from the fixed table above, never from outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    reply(c, t.expire_msg, proc().local_host.c_str(), configured(i));
#pragma GCC diagnostic pop
    reply(c, "closing connection.\r\n");
    log_msg(LOG_INFO, "%s", t.log_text);
    server_exit(1, false);
}

}  // namespace

connection::connection(int in, std::FILE* o) : in_fd(in), out(o) {
    for (int i = 0; i < TIMER_COUNT; i++) timers[i] = timer_rows[i];
}

namespace {

// Arms timer i for its configured seconds from now: every timer waits its
// whole time from its own (re)start, whatever the moment within a second.
void restart_timer(connection& c, int i, long long now) {
    conn_timer& t = c.timers[i];
    t.remaining = configured(i);
    t.deadline = now + static_cast<long long>(t.remaining) * 1000;
}

}  // namespace

void start_timers(connection& c, const host_perms& rec) {
    long long now = now_ms();
    for (int i = 0; i < TIMER_COUNT; i++) {
        int secs = configured(i);
        bool off = secs < 1 || (i == TIMER_CONNECT && !rec.post_denied && rec.pw == PW_NONE);
        if (off)
            c.timers[i].remaining = -1;
        else
            restart_timer(c, i, now);
    }
    c.last_check = now;
    c.timers_enabled = true;
}

void note_db_access(connection& io) { io.db_access_noted = true; }

namespace {

// Waits until the client descriptor is ready for the events (input, or
// room for output) while running the timers; true when it is. Readiness
// counts as client activity: the client sent something, or took some of
// our output.
bool wait_client(connection& c, int fd, short events) {
    signal_checkpoint();

    if (c.db_access_noted) {
        long long now = now_ms();
        for (int i = 0; i < TIMER_COUNT; i++)
            if (c.timers[i].kind == 2 && c.timers[i].remaining > 0) restart_timer(c, i, now);
        c.db_access_noted = false;
    }

    // Wait until the soonest timer's deadline.
    int wait_ms = -1;
    long long before = now_ms();
    for (const conn_timer& t : c.timers) {
        if (t.remaining < 0) continue;
        long long left = t.deadline - before;
        int ms = left > 0 ? static_cast<int>(left) : 0;
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
    }
    pollfd pfd{fd, events, 0};
    int r;
    {
        signal_safe_point guard;
        r = ::poll(&pfd, 1, wait_ms);
    }
    if (r < 0 && errno != EINTR) server_exit(0, false);  // like a read error: no reply
    bool ready = r > 0;

    long long now = now_ms();
    for (conn_timer& t : c.timers) {
        if (t.remaining <= 0) continue;
        long long left = t.deadline - now;
        t.remaining = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
    }
    c.last_check = now;

    if (ready)
        for (int i = 0; i < TIMER_COUNT; i++)
            if (c.timers[i].kind == 1 && c.timers[i].remaining >= 0) restart_timer(c, i, now);

    for (int i = 0; i < TIMER_COUNT; i++)
        if (c.timers[i].remaining == 0) timer_expired(c, i);
    return ready;
}

// The write function of the client stream: everything is sent, waiting
// under the timers while the client's buffers are full, so a client that
// stops reading is closed like an idle one instead of holding the process
// in a write. Once a timer has fired, output is tried once and dropped.
// The cookie is the connection whose timers run.
ssize_t client_write(void* cookie, const char* data, std::size_t len) {
    connection& c = *static_cast<connection*>(cookie);
    const int fd = c.client_fd;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(fd, data + done, len - done, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (full && c.closing) return static_cast<ssize_t>(len);
        if (!full) return done > 0 ? static_cast<ssize_t>(done) : -1;
        wait_client(c, fd, POLLOUT);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool wait_input(connection& io) { return wait_client(io, io.in_fd, POLLIN); }

std::FILE* client_stream(connection& io, int fd) {
    cookie_io_functions_t fns{};
    fns.write = client_write;
    io.client_fd = fd;
    std::FILE* f = fopencookie(&io, "w", fns);
    if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, INPUT_BUF_SIZE);
    return f;
}

bool read_line(connection& c, char* buf, std::size_t size, std::size_t* len) {
    std::size_t n = 0;
    c.last_line_had_nul = false;
    while (n + 1 < size) {
        if (c.buf_pos >= c.buf_len) {
            while (!wait_input(c)) {
            }
            ssize_t r = ::read(c.in_fd, c.buf, INPUT_BUF_SIZE);
            if (r <= 0) {
                c.buf_pos = c.buf_len = 0;
                return false;
            }
            c.buf_len = static_cast<std::size_t>(r);
            c.buf_pos = 0;
        }
        char ch = c.buf[c.buf_pos++];
        if (ch == '\0') c.last_line_had_nul = true;
        buf[n++] = ch;
        if (ch == '\n') break;
    }
    if (size > 0) buf[n] = '\0';
    if (len != nullptr) *len = n;
    return true;
}

bool read_line_from(void* ctx, char* buf, std::size_t size) {
    return read_line(*static_cast<connection*>(ctx), buf, size);
}

std::size_t read_file_piece(std::FILE* f, char* buf, std::size_t size) {
    std::size_t n = 0;
    while (n + 1 < size) {
        int c = std::getc(f);
        if (c == EOF) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n;
}

void reply(connection& io, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(io.out, fmt, ap);
    va_end(ap);
}

void reply_raw(connection& io, const char* data, std::size_t len) {
    std::fwrite(data, 1, len, io.out);
}

void reply_flush(connection& io) { std::fflush(io.out); }

void reply_body_line(connection& io, const char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    if (needs_dot(text)) reply_raw(io, ".", 1);
    reply_raw(io, text, len);
    reply_raw(io, "\r\n", 2);
}

void strip_eol(char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
}

bool is_legal_input(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        unsigned char b = *p;
        bool ok = (b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0B || b == 0x0D ||
                  b >= 0xA0;
        if (!ok) return false;
    }
    return true;
}

bool is_end_line(const char* text) {
    return std::strcmp(text, ".\n") == 0 || std::strcmp(text, ".\r\n") == 0;
}

bool needs_dot(const char* text) {
    if (text[0] == '.' && text[1] == '.') return true;
    return std::strcmp(text, ".") == 0 || is_end_line(text);
}
