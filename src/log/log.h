// The log: one shared text file every process appends to, one line a message.
// Each message carries a 32-bit flag word (exactly one superflag, at most one
// counted subflag); the enabled flags filter what is written. log_msg never
// fails and never ends the process. Each message is one write to the log kept
// open for appending, under a shared kernel lock (flock) of the log file;
// paring, once the log reaches log_hiwat bytes, takes it exclusively. The
// "log" named lock serves instead where the file system refuses flock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Superflags.
constexpr std::uint32_t LOG_NONE = 0x0;
constexpr std::uint32_t LOG_HELLO = 0x1;
constexpr std::uint32_t LOG_INFO = 0x2;
constexpr std::uint32_t LOG_ERRORS = 0x4;
constexpr std::uint32_t LOG_ACCESS = 0x8;
constexpr std::uint32_t LOG_INPUT = 0x10;
constexpr std::uint32_t LOG_SUPERFLAGS = 0x1F;
constexpr std::uint32_t LOG_ALL = 0xFFFFFFFF;
// Counted subflags.
constexpr std::uint32_t LOG_QUERY_OK = 0x20;
constexpr std::uint32_t LOG_QUERY_FAIL = 0x40;
constexpr std::uint32_t LOG_FUZZY = 0x80;
constexpr std::uint32_t LOG_HASH_ERR = 0x100;
constexpr std::uint32_t LOG_LOCK_ERR = 0x200;
constexpr std::uint32_t LOG_READ = 0x400;
constexpr std::uint32_t LOG_POST = 0x800;
constexpr std::uint32_t LOG_NET_ERR = 0x1000;
constexpr std::uint32_t LOG_UPDATE_ERR = 0x2000;
constexpr std::uint32_t LOG_MAIL_ERR = 0x4000;
constexpr std::uint32_t LOG_XMIT_ERR = 0x8000;
constexpr std::uint32_t LOG_REJECTED = 0x10000;
constexpr std::uint32_t LOG_INTERNAL_ERR = 0x20000;
constexpr std::uint32_t LOG_SITES = 0x40000;
constexpr std::uint32_t LOG_ADMIN = 0x80000;
constexpr std::uint32_t LOG_COLLISION = 0x100000;
constexpr std::uint32_t LOG_VALIDATION = 0x200000;

// One row of the log flag table (24 rows, in summary order).
struct log_flag_row {
    std::uint32_t bit;
    long count;            // scratch for the log summary; 0 otherwise
    bool hide_if_zero;
    const char* name;      // selectable name, "" when not selectable
    const char* label;     // summary label, nullptr when never printed
};
constexpr int LOG_FLAG_ROWS = 24;
log_flag_row* log_flag_table();
// The row whose selectable name equals word (ASCII case ignored), or nullptr.
const log_flag_row* log_flag_by_name(const char* word);

// Writes one message. fmt is a printf format; at most six arguments. errno
// is as the caller left it.
void log_msg(std::uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends a message text to out with every control byte (below 0x20, and
// 0x7F) written as a visible escape: "\n", "\r", "\t", else "\x" and two
// hexadecimal digits. So text from outside can never end a log line or
// start one of its own.
void log_escape_text(std::string& out, const char* text);

// Number of log_msg calls active in this process.
int log_depth();

// The log opened for reading (never through a link) under its shared lock,
// so that it is a whole file, with its size at that moment in size; nullptr
// when it cannot be opened. The lock is given back before returning: the
// reader keeps the file it opened even if paring replaces the log.
std::FILE* log_open_reading(long* size);

// The log line prefix as parsed back by the log command:
// "%02d/%02d/%04d %02d:%02d:%02d [%05d,%08X] ".
constexpr const char* LOG_LINE_SCAN = "%d/%d/%d%d:%d:%d [%d,%x]";
