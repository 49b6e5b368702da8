// The client connection: line reading over raw reads, the three connection
// timers, reply output and the line checks of the protocol framing.
#include "core/conn.h"

#include <poll.h>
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
    {"input", 1, 60, -1, "530 %s Inactivity timeout after %d seconds, ", "Input timeout."},
    {"access", 2, 60, -1, "530 %s Database access timeout after %d seconds, ", "Access timeout."},
    {"connect", 4, 600, -1, "530 %s Server expiration timeout after %d seconds, ",
     "Connect timeout."},
};

int configured(int i) { return cfg().timer_secs[i]; }

// The timers count whole seconds; the last check time is kept in
// milliseconds of a monotonic clock so that no fraction of a second is lost
// between checks and a clock change cannot stretch or cut a timer.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void timer_expired(int i) {
    const conn_timer& t = conn().timers[i];
    // The message comes from the fixed table above, never from outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    reply(t.expire_msg, proc().local_host.c_str(), configured(i));
#pragma GCC diagnostic pop
    reply("closing connection.\r\n");
    log_msg(LOG_INFO, "%s", t.log_text);
    server_exit(1, false);
}

}  // namespace

connection& conn() {
    // Never destroyed: processes end through exit() in server_exit.
    static connection* c = [] {
        auto* n = new connection;
        for (int i = 0; i < TIMER_COUNT; i++) n->timers[i] = timer_rows[i];
        return n;
    }();
    return *c;
}

void conn_bind(int in_fd, std::FILE* out) {
    connection& c = conn();
    c.in_fd = in_fd;
    c.out = out;
    c.buf_len = c.buf_pos = 0;
    c.db_access_noted = false;
    c.timers_enabled = false;
    for (int i = 0; i < TIMER_COUNT; i++) c.timers[i] = timer_rows[i];
}

void start_timers(const host_perms& rec) {
    connection& c = conn();
    for (int i = 0; i < TIMER_COUNT; i++) {
        int secs = configured(i);
        bool off = secs < 1 || (i == TIMER_CONNECT && !rec.post_denied && rec.pw == PW_NONE);
        c.timers[i].remaining = off ? -1 : secs;
    }
    c.last_check = now_ms();
    c.timers_enabled = true;
}

void note_db_access() { conn().db_access_noted = true; }

bool wait_input() {
    connection& c = conn();
    signal_checkpoint();

    if (c.db_access_noted) {
        for (int i = 0; i < TIMER_COUNT; i++)
            if (c.timers[i].kind == 2 && c.timers[i].remaining > 0)
                c.timers[i].remaining = configured(i);
        c.db_access_noted = false;
    }

    int limit = -1;
    for (const conn_timer& t : c.timers)
        if (t.remaining >= 0 && (limit < 0 || t.remaining < limit)) limit = t.remaining;

    // Wait until the soonest timer reaches 0, counted from the last check.
    int wait_ms = -1;
    if (limit >= 0) {
        long long left = static_cast<long long>(limit) * 1000 - (now_ms() - c.last_check);
        wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd pfd{c.in_fd, POLLIN, 0};
    int r;
    {
        signal_safe_point guard;
        r = ::poll(&pfd, 1, wait_ms);
    }
    if (r < 0 && errno != EINTR) server_exit(0, false);  // like a read error: no reply
    bool ready = r > 0;

    long long since = now_ms() - c.last_check;
    int elapsed = since > 0 ? static_cast<int>(since / 1000) : 0;
    for (conn_timer& t : c.timers)
        if (t.remaining > 0) t.remaining = t.remaining > elapsed ? t.remaining - elapsed : 0;
    c.last_check += static_cast<long long>(elapsed) * 1000;

    if (ready)
        for (int i = 0; i < TIMER_COUNT; i++)
            if (c.timers[i].kind == 1 && c.timers[i].remaining >= 0)
                c.timers[i].remaining = configured(i);

    for (int i = 0; i < TIMER_COUNT; i++)
        if (c.timers[i].remaining == 0) timer_expired(i);
    return ready;
}

bool read_line(char* buf, std::size_t size, std::size_t* len) {
    connection& c = conn();
    std::size_t n = 0;
    c.last_line_had_nul = false;
    while (n + 1 < size) {
        if (c.buf_pos >= c.buf_len) {
            while (!wait_input()) {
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

void reply(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(conn().out, fmt, ap);
    va_end(ap);
}

void reply_raw(const char* data, std::size_t len) { std::fwrite(data, 1, len, conn().out); }

void reply_flush() { std::fflush(conn().out); }

void reply_body_line(const char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    if (needs_dot(text)) reply_raw(".", 1);
    reply_raw(text, len);
    reply_raw("\r\n", 2);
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
