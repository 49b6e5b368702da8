// The client connection: raw reads of up to 5120 bytes from the input
// descriptor split into lines, buffered replies on the output stream, and the
// three connection timers (input, access, connect) that run while we wait for
// input and, on the client stream, while we wait for the client to take our
// output. The connection is part of the session (session::io) and is passed
// by hand to everything that reads from it or replies on it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "core/settings.h"

constexpr std::size_t INPUT_BUF_SIZE = 5120;
constexpr std::size_t MAX_INPUT_LINE = 2046;

// A timer's seconds are the setting timer_secs; its name and default are
// written once, with the access-file timer keys.
struct conn_timer {
    int kind;              // 1, 2, 4
    int remaining;         // whole seconds left, rounded up; -1 = off
    const char* expire_msg;
    const char* log_text;
    long long deadline = 0;  // monotonic milliseconds; set at each (re)start
};

struct connection {
    // Reads in_fd (standard input) and replies on out (standard output);
    // the timers are off until start_timers.
    connection() : connection(0, stdout) {}
    connection(int in_fd, std::FILE* out);

    int in_fd;
    std::FILE* out;
    int client_fd = -1;  // the descriptor client_stream writes to
    char buf[INPUT_BUF_SIZE];
    std::size_t buf_len = 0, buf_pos = 0;
    conn_timer timers[TIMER_COUNT];
    long long last_check = 0;  // monotonic milliseconds of the last wait
    bool db_access_noted = false;
    bool timers_enabled = false;
    bool last_line_had_nul = false;  // the last read_line stored a zero byte
    bool closing = false;            // a timer fired: output is no longer waited for
};

// An output stream on the client descriptor fd whose writes wait under the
// timers of io: a write that cannot progress until a timer runs out ends the
// connection with that timer's message (the input timer counts from the
// client's last input or the last output it took). The stream refers to io,
// which must outlive it (the session's connection lives as long as the
// process). Null when it cannot be made.
std::FILE* client_stream(connection& io, int fd);

// Next client line including its line feed; false at end of input (a partial
// line is dropped). Waits with the timers between refills. len, when given,
// receives the number of bytes stored (zero bytes included).
bool read_line(connection& io, char* buf, std::size_t size, std::size_t* len = nullptr);
// read_line as a line callback for readers that know no connection: ctx is
// the connection.
bool read_line_from(void* ctx, char* buf, std::size_t size);
// Waits for input while running the timers; true when input is ready.
bool wait_input(connection& io);
void start_timers(connection& io, const host_perms& rec);
void note_db_access(connection& io);

// Reply output: printf-style to the connection, and raw bytes.
void reply(connection& io, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reply_raw(connection& io, const char* data, std::size_t len);
void reply_flush(connection& io);
// Sends one body line from a file: dot-escaped, line end replaced by CR LF.
void reply_body_line(connection& io, const char* text);

// One piece of a file: up to size-1 bytes, ending after a line feed; zero
// bytes are kept. Returns the piece length; 0 at end of file.
std::size_t read_file_piece(std::FILE* f, char* buf, std::size_t size);

void strip_eol(char* text);
bool is_legal_input(const char* text);
bool is_end_line(const char* text);
bool needs_dot(const char* text);
