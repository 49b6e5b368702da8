// The one outgoing TCP connection of a process (to another velkp server or
// to the SMTP relay): opening by host name with a dotted-quad fallback,
// line reads through a 256-byte buffer with the xmit_time wait, reply-code
// checks with continuation lines, whole-buffer writes, and dot-stuffed file
// bodies. In verbose mode lines sent or read with echo are copied to the log.
//
// Errors: bool, true for success and false for failure; reasons go into the
// caller's 256-byte buffer. Nothing here ends the process. Callers ignore
// SIGPIPE, so a write to a closed peer fails like any other write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t REMOTE_BUF_SIZE = 256;
constexpr std::size_t REMOTE_REASON_SIZE = 256;
constexpr std::size_t REMOTE_NAME_MAX = 64;

// Bounds on one reply: everything read after connecting or after a send,
// until the next send. A peer that never finishes its reply (endless
// continuation or body lines, a byte now and then) cannot hold the client:
// past any bound the read fails, logged once, until the next send.
constexpr int REMOTE_REPLY_XMIT_FACTOR = 10;    // whole reply: 10 x xmit_time,
constexpr int REMOTE_REPLY_SECS_NO_WAIT = 600;  // or this when xmit_time is 0
constexpr long REMOTE_REPLY_LINES = 1000000;
constexpr long REMOTE_REPLY_BYTES = 64L * 1024 * 1024;

// Process-wide state of the remote connection.
struct remote_conn {
    int fd = -1;                   // -1: closed
    std::FILE* stream = nullptr;   // on fd; only for bulk bodies
    char buf[REMOTE_BUF_SIZE] = {};  // received, not yet consumed
    int index = 0, fill = 0;
    char server_name[REMOTE_NAME_MAX + 1] = "";  // last site opened by server_open
    // The reply being read: its deadline (monotonic milliseconds), what it
    // has brought so far, and whether a bound was passed.
    long long reply_deadline = 0;
    long reply_lines = 0, reply_bytes = 0;
    bool reply_over = false;
};

remote_conn& remote();

// Connects to host on the port given (0: the service's port; service is a
// row of the service table). Closes a connection that is open first.
bool remote_open(const char* host, int service, int port, char* reason);
void remote_close();
// Writes len bytes of text (strlen(text) when len is 0).
bool remote_send(const char* text, std::size_t len, bool echo);
// One line including its line feed, at most size - 1 bytes. Fails once the
// reply passes a bound (REMOTE_REPLY_*).
bool remote_read_line(char* buf, std::size_t size, bool echo);
// One reply with the expected code, after any continuation lines ("NNN-").
// buf holds the last line read, whatever the result.
bool remote_read_reply(char* buf, std::size_t size, int expected, char* reason);
// True when received data is waiting (buffered or on the socket), without
// waiting for it.
bool remote_pending();

// Copies the whole file to the stream, stuffing a "." before each line that
// is "." alone or begins with "..". A last line without its line feed gets
// one (and is judged with it: ".\r" is stuffed), so a terminator that
// follows stands on its own line. False on a write error.
bool send_file_dotted(std::FILE* file, std::FILE* stream);

// Host address by name through the resolver, else a dotted quad of four
// digit groups under the inet_addr rules (a leading 0 makes a group octal);
// 255.255.255.255 counts as none, from either. Network byte order.
bool remote_host_addr(const char* host, std::uint32_t* addr);
