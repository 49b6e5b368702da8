// Log statistics: the `log` command (a summary of the log over a time range,
// or the raw lines for administrators) and the `stat` command (the server's
// own state). Everything is computed per command from the files; nothing is
// kept between commands.
//
// The pieces are kept apart so that each can be tested alone: the counter
// lists, the parsers of one log line (prefix, connection and read messages),
// the argument rules, and log_pass, which takes the log piece by piece and
// counts or selects. cmd_log and cmd_stat only tie them to the connection.
//
// Allocation failures of the counter lists are reported to the caller;
// cmd_log logs them and ends the process with status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/timefmt.h"

// ---- Counter lists -----------------------------------------------------------

// One item of a counter list: its count, its name and, for lists that count
// distinct sub-keys, the list of sub-keys seen (nullptr until the first).
struct counter_item {
    long count = 0;
    std::string name;
    list_head* sub = nullptr;
};

// An empty counter list ordered by name without regard to ASCII case, or
// nullptr when memory is short. Free it with list_free.
list_head* counter_list_new();
// Finds or inserts (in name order) the item called name. Without a sub-key
// its count grows by 1; with one, the sub-key is counted in the item's own
// sub-list and the item's count grows only when the sub-key is new. False
// when memory is short.
bool count_item(list_head* list, const char* name, const char* sub_key);
// The items sorted by count, largest first; equal counts by name ascending
// (ASCII case ignored). The pointers stay valid while the list lives.
std::vector<const counter_item*> sorted_items(list_head* list);

// ---- One log line --------------------------------------------------------------

// The fixed prefix of a message line: "MM/DD/YYYY hh:mm:ss [pid,FLAGS] ".
struct log_line_prefix {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    int pid = 0;
    std::uint32_t flags = 0;
};
// True when the text starts like a message line (all eight prefix fields).
bool scan_log_prefix(const char* text, log_line_prefix& out);
// The canonical time string of the prefix's time (two-digit years expanded);
// false when it is no valid time.
bool log_prefix_time(const log_line_prefix& p, char out[CANONICAL_TIME_LEN + 1]);

constexpr std::size_t LOG_FIELD_MAX = 127;
constexpr std::size_t LOG_TITLE_MAX = 65;

// What a connection message ("Connect [%s]: %s@%s (%s) using %s %s") gives:
// fields counts the ones found, in the order interface, user, remote host,
// client program.
struct log_connect_fields {
    int fields = 0;
    char iface[LOG_FIELD_MAX + 1] = {};
    char user[LOG_FIELD_MAX + 1] = {};
    char remote[LOG_FIELD_MAX + 1] = {};
    char client[LOG_FIELD_MAX + 1] = {};
};
void scan_connect_line(const char* text, log_connect_fields& out);
// A read message ("Read: %s %08x user:%08x %.65s"): the user number and the
// title; false unless both were found.
bool scan_read_line(const char* text, std::uint32_t& user, char title[LOG_TITLE_MAX + 1]);

// The interface name a connection counts under: the logged name when it
// names (ASCII case ignored) an interface counted under its own name, else
// "Unknown".
const char* log_interface_name(const log_connect_fields& f);

// ---- The log command's arguments ---------------------------------------------

constexpr int LOG_LIST_DEFAULT = 30;

struct log_args {
    bool raw = false;                   // "get"
    std::uint32_t filter = 0xFFFFFFFF;  // raw mode: flags a line must share
    int list_len = LOG_LIST_DEFAULT;
    bool day = false;  // "day [n]": the last n days
    int days = 1;
    int time_words = 0;  // 0, 1 or 2 (start, end)
    const char* start_word = nullptr;
    const char* end_word = nullptr;
};

// Parses words[first..nwords) of the log command. get_allowed: the password
// state is 0 and gets are allowed. Returns the error reply line, or an empty
// string when the words are good.
std::string parse_log_args(const char* const* words, int nwords, int first, bool get_allowed,
                           log_args& out);

// The time range of a pass: the whole log, or start <= time <= end
// (canonical strings).
struct log_range {
    bool whole = true;
    char start[CANONICAL_TIME_LEN + 1] = {};
    char end[CANONICAL_TIME_LEN + 1] = {};
};

// The range the arguments select at time now. Returns the error reply line
// ("501 ..."), or an empty string.
std::string resolve_log_range(const log_args& args, std::time_t now, log_range& out);

// ---- One pass over the log -------------------------------------------------------

// Takes the log as read with a 256-byte line buffer: pieces of at most 255
// characters, each marked whether it begins a line (only those can be
// message lines). In summary mode it counts; in raw mode it tells which
// pieces to send.
class log_pass {
public:
    log_pass(const log_range& range, bool raw, std::uint32_t filter);
    ~log_pass();
    log_pass(const log_pass&) = delete;
    log_pass& operator=(const log_pass&) = delete;

    // False when the counter lists could not be made (summary mode).
    bool ok() const { return ok_; }

    enum class verdict { out, in, no_memory };
    verdict feed(const char* piece, bool line_start);

    // The figures of the pass: the range asked for, the times of the first
    // and last message seen (when seen()), the counter lists and the count
    // of messages.
    const log_range& range() const { return range_; }
    bool seen() const { return seen_; }
    const char* first() const { return first_; }
    const char* last() const { return last_; }
    list_head* clients() const { return clients_; }
    list_head* ifaces() const { return ifaces_; }
    list_head* users() const { return users_; }
    list_head* titles() const { return titles_; }
    long messages() const { return messages_; }

private:
    bool count_message(const char* text, std::uint32_t flags);

    log_range range_;
    bool raw_;
    std::uint32_t filter_;
    bool ok_ = true;
    bool in_range_ = false;  // state of the last message line
    long messages_ = 0;
    bool seen_ = false;
    char first_[CANONICAL_TIME_LEN + 1] = {};
    char last_[CANONICAL_TIME_LEN + 1] = {};
    list_head* clients_ = nullptr;
    list_head* ifaces_ = nullptr;
    list_head* users_ = nullptr;
    list_head* titles_ = nullptr;
};
