// Log statistics and the log and stat commands.
//
// The log command reads the log once, with a 256-byte line buffer, after
// opening it under the log's shared lock; the lock is released before
// reading, so a concurrent paring replaces the file without disturbing this
// reader. In summary mode the per-flag counts go into the count fields of the log flag
// table; client programs, interfaces, users and titles go into ordered
// counter lists that are sorted once at the end.
//
// stat reports this process's view: protocol level, permissions, users,
// database size and the pending transmissions of every transmit site.
#include "log/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/conn.h"
#include "core/format.h"
#include "core/handlers.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/categories.h"
#include "core/settings.h"
#include "db/layout.h"
#include "log/log.h"
#include "replication/history.h"
#include "replication/sites.h"

namespace {

// The two message layouts the summary reads back.
constexpr const char* CONNECT_SCAN =
    "%*s %*s %*s Connect [%127[^]]]: %127[^@]@%*s %*[(]%127[^)]%*s using %127s";
constexpr const char* READ_SCAN = "%*s %*s %*s Read: %*s %*8x user:%08x %65[^\r\n]";

constexpr std::size_t LOG_PIECE = 256;  // pieces of at most 255 characters
constexpr long DAY_SECS = 86400;

// ---- Counter lists -------------------------------------------------------------

int item_compare(std::uintptr_t data, std::uintptr_t key) {
    const auto* item = reinterpret_cast<const counter_item*>(data);
    return str_casecmp(item->name.c_str(), reinterpret_cast<const char*>(key));
}

void item_free(std::uintptr_t data) {
    auto* item = reinterpret_cast<counter_item*>(data);
    if (item->sub != nullptr) list_free(item->sub);
    delete item;
}

// ---- Text helpers -----------------------------------------------------------------

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}

std::string fmt_reply(const char* fmt, int value) {
    std::string s;
    appendf(s, fmt, value);
    return s;
}

// A canonical time string in date_str form.
std::string canonical_display(const char* canonical) {
    return date_str(canonical_to_tm(canonical));
}

// Up to list_len items as "    %s: %d", then the rest as "    Other: %d".
void append_section(std::string& out, list_head* list, int list_len) {
    std::vector<const counter_item*> items = sorted_items(list);
    long other = 0;
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i < static_cast<std::size_t>(list_len))
            appendf(out, "    %s: %ld\r\n", items[i]->name.c_str(), items[i]->count);
        else
            other += items[i]->count;
    }
    if (other > 0) appendf(out, "    Other: %ld\r\n", other);
}

}  // namespace

list_head* counter_list_new() { return list_init(0, item_compare, item_free, nullptr); }

bool count_item(list_head* list, const char* name, const char* sub_key) {
    list_entry* e = list_find(list, reinterpret_cast<std::uintptr_t>(name));
    counter_item* item;
    if (e != nullptr) {
        item = reinterpret_cast<counter_item*>(e->data);
    } else {
        item = new (std::nothrow) counter_item;
        if (item == nullptr) return false;
        item->name = name;
        if (list_add_cur(list, reinterpret_cast<std::uintptr_t>(item)) == nullptr) {
            delete item;
            return false;
        }
    }
    if (sub_key == nullptr) {
        item->count++;
        return true;
    }
    if (item->sub == nullptr && (item->sub = counter_list_new()) == nullptr) return false;
    int before = item->sub->count;
    if (!count_item(item->sub, sub_key, nullptr)) return false;
    if (item->sub->count > before) item->count++;
    return true;
}

std::vector<const counter_item*> sorted_items(list_head* list) {
    std::vector<const counter_item*> items;
    items.reserve(static_cast<std::size_t>(list->count));
    for (list_entry* e = list->first(); e != list->head(); e = e->next)
        items.push_back(reinterpret_cast<const counter_item*>(e->data));
    // Stable: names equal without regard to case cannot occur in one list
    // (they are one item), so list order never decides.
    std::stable_sort(items.begin(), items.end(), [](const counter_item* a, const counter_item* b) {
        if (a->count != b->count) return a->count > b->count;
        return str_casecmp(a->name.c_str(), b->name.c_str()) < 0;
    });
    return items;
}

// ---- One log line ---------------------------------------------------------------

bool scan_log_prefix(const char* text, log_line_prefix& out) {
    unsigned int flags = 0;
    int n = std::sscanf(text, LOG_LINE_SCAN, &out.month, &out.day, &out.year, &out.hour,
                        &out.minute, &out.second, &out.pid, &flags);
    out.flags = flags;
    return n == 8;
}

bool log_prefix_time(const log_line_prefix& p, char out[CANONICAL_TIME_LEN + 1]) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04d%04d%04d%04d%04d%04d", expand_year(p.year),
                          p.month, p.day, p.hour, p.minute, p.second);
    if (n != CANONICAL_TIME_LEN || canonical_to_tm(buf) == nullptr) return false;
    std::memcpy(out, buf, CANONICAL_TIME_LEN + 1);
    return true;
}

void scan_connect_line(const char* text, log_connect_fields& out) {
    out = log_connect_fields{};
    int n = std::sscanf(text, CONNECT_SCAN, out.iface, out.user, out.remote, out.client);
    out.fields = n < 0 ? 0 : n;
}

bool scan_read_line(const char* text, std::uint32_t& user, char title[LOG_TITLE_MAX + 1]) {
    unsigned int u = 0;
    title[0] = '\0';
    if (std::sscanf(text, READ_SCAN, &u, title) != 2) return false;
    user = u;
    return true;
}

const char* log_interface_name(const log_connect_fields& f) {
    if (f.fields >= 1)
        for (const interface_row& row : interface_table)
            if ((row.props & IFP_NOT_COUNTED) == 0 && str_casecmp(row.name, f.iface) == 0)
                return f.iface;
    return "Unknown";
}

// ---- Arguments --------------------------------------------------------------------

std::string parse_log_args(const char* const* words, int nwords, int first, bool get_allowed,
                           log_args& out) {
    out = log_args{};
    int i = first;
    auto left = [&] { return nwords - i; };

    if (left() > 0 && str_casecmp(words[i], "get") == 0) {
        i++;
        out.raw = true;
        if (!get_allowed) return "401 Permission denied.\r\n";
        if (left() >= 2 && str_casecmp(words[i], "-f") == 0) {
            std::uint32_t bits = 0;
            if (const log_flag_row* row = log_flag_by_name(words[i + 1]))
                bits = row->bit;
            else if (!parse_hex_u32(words[i + 1], bits))
                bits = 0;
            if (bits == 0) return "500 Bad log flag.\r\n";
            out.filter = bits;
            i += 2;
        }
    }
    if (left() >= 2 && str_casecmp(words[i], "-l") == 0) {
        int n = atoi_clamped(words[i + 1]);
        if (n < 0) return fmt_reply("500 Bad log list count: %d.\r\n", n);
        out.list_len = n;
        i += 2;
    }
    if (left() > 0 && str_casecmp(words[i], "day") == 0) {
        i++;
        out.day = true;
        if (left() > 0) {
            int n = atoi_clamped(words[i]);
            if (n < 1) return fmt_reply("500 Bad day count: %d.\r\n", n);
            out.days = n;
            i++;
        }
        if (left() > 0) return "500 Command syntax error.\r\n";
        return "";
    }
    if (left() > 2) return "500 Command syntax error.\r\n";
    out.time_words = left();
    if (out.time_words >= 1) out.start_word = words[i];
    if (out.time_words == 2) out.end_word = words[i + 1];
    return "";
}

std::string resolve_log_range(const log_args& args, std::time_t now, log_range& out) {
    out = log_range{};
    if (args.day) {
        // A start before the epoch would be no valid time: hold it there.
        std::time_t back = static_cast<std::time_t>(args.days) * DAY_SECS;
        std::time_t start = now > back ? now - back : 0;
        out.whole = false;
        time_to_canonical(start, out.start);
        time_to_canonical(now, out.end);
        return "";
    }
    if (args.time_words == 2) {
        if (!parse_time_spec(args.end_word, out.end)) return "501 Invalid end date.\r\n";
    } else {
        time_to_canonical(now, out.end);
    }
    if (args.time_words == 0) return "";
    if (!parse_time_spec(args.start_word, out.start)) return "501 Invalid start date.\r\n";
    out.whole = false;
    if (std::strcmp(out.start, out.end) > 0) return "501 End date is earlier than start date.\r\n";
    return "";
}

// ---- One pass ----------------------------------------------------------------------

log_pass::log_pass(const log_range& range, bool raw, std::uint32_t filter)
    : range_(range), raw_(raw), filter_(filter) {
    if (raw_) return;
    log_flag_row* table = log_flag_table();
    for (int i = 0; i < LOG_FLAG_ROWS; i++) table[i].count = 0;
    clients_ = counter_list_new();
    ifaces_ = counter_list_new();
    users_ = counter_list_new();
    titles_ = counter_list_new();
    ok_ = clients_ != nullptr && ifaces_ != nullptr && users_ != nullptr && titles_ != nullptr;
}

log_pass::~log_pass() {
    for (list_head* l : {clients_, ifaces_, users_, titles_})
        if (l != nullptr) list_free(l);
    // The table's counts are scratch for one summary only.
    if (!raw_) {
        log_flag_row* table = log_flag_table();
        for (int i = 0; i < LOG_FLAG_ROWS; i++) table[i].count = 0;
    }
}

log_pass::verdict log_pass::feed(const char* piece, bool line_start) {
    log_line_prefix p;
    if (!line_start || !scan_log_prefix(piece, p)) return in_range_ ? verdict::in : verdict::out;

    in_range_ = false;
    if (raw_ && (p.flags & filter_) == 0) return verdict::out;
    char when[CANONICAL_TIME_LEN + 1];
    if (!log_prefix_time(p, when)) return verdict::out;
    if (!seen_ || std::strcmp(when, first_) < 0) std::memcpy(first_, when, sizeof when);
    if (!seen_ || std::strcmp(when, last_) > 0) std::memcpy(last_, when, sizeof when);
    seen_ = true;
    in_range_ = range_.whole ||
                (std::strcmp(range_.start, when) <= 0 && std::strcmp(when, range_.end) <= 0);
    if (!in_range_) return verdict::out;
    if (!raw_ && ok_ && !count_message(piece, p.flags)) return verdict::no_memory;
    return verdict::in;
}

bool log_pass::count_message(const char* text, std::uint32_t flags) {
    messages_++;
    log_flag_row* table = log_flag_table();
    for (int i = 0; i < LOG_FLAG_ROWS; i++)
        if ((table[i].bit & flags) != 0) table[i].count++;

    if ((flags & LOG_READ) != 0) {
        std::uint32_t user = 0;
        char title[LOG_TITLE_MAX + 1];
        if (scan_read_line(text, user, title)) {
            char key[16];
            std::snprintf(key, sizeof key, "%08x", user);
            if (!count_item(titles_, title, key)) return false;
        }
    }
    if ((flags & LOG_HELLO) != 0) {
        log_connect_fields f;
        scan_connect_line(text, f);
        const char* client = f.fields < 4 ? "Unknown" : f.client;
        if (!count_item(clients_, client, nullptr)) return false;
        if (!count_item(ifaces_, log_interface_name(f), nullptr)) return false;
        if (f.fields == 4) {
            std::string who = std::string(f.user) + f.remote;
            if (!count_item(users_, client, who.c_str())) return false;
        }
    }
    return true;
}

std::string log_pass::summary(int list_len, long log_size) const {
    std::string out;
    if (!range_.whole) {
        std::string from = canonical_display(range_.start);
        appendf(out, "Log status between: %s and %s\r\n", from.c_str(),
                canonical_display(range_.end).c_str());
    } else if (seen_) {
        std::string from = canonical_display(first_);
        appendf(out, "Log status between %s and %s\r\n", from.c_str(),
                canonical_display(last_).c_str());
    }

    const log_flag_row* table = log_flag_table();
    for (int i = 0; i < LOG_FLAG_ROWS; i++) {
        const log_flag_row& row = table[i];
        if (row.label == nullptr || (row.hide_if_zero && row.count == 0)) continue;
        appendf(out, "%s: %ld\r\n", row.label, row.count);
    }

    if (clients_->count > 0) {
        out += "Connections by client type:\r\n";
        append_section(out, clients_, list_len);
        out += "Connections by interface:\r\n";
        append_section(out, ifaces_, list_len);
    }

    if (users_->count == 0) {
        out += "Users: 0\r\n";
    } else {
        long total = 0;
        for (list_entry* e = users_->first(); e != users_->head(); e = e->next)
            total += reinterpret_cast<const counter_item*>(e->data)->count;
        appendf(out, "Users: %ld\r\n", total);
        out += "Users by client type:\r\n";
        append_section(out, users_, list_len);
    }

    if (titles_->count > 0) {
        out += "Most popular disc titles:\r\n";
        std::vector<const counter_item*> items = sorted_items(titles_);
        for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(list_len); i++)
            appendf(out, "    %ld %s\r\n", items[i]->count, items[i]->name.c_str());
    }

    appendf(out, "Total messages: %ld\r\n", messages_);
    appendf(out, "Log size: %ld bytes\r\n", log_size);
    out += ".\r\n";
    return out;
}

// ---- The commands -------------------------------------------------------------------

namespace {

[[noreturn]] void out_of_memory(std::FILE* f, const char* msg) {
    std::fclose(f);
    log_msg(LOG_ERRORS, "%s", msg);
    server_exit(1);
}

}  // namespace

void cmd_log(session& s, arg_record& a) {
    log_args args;
    bool get_allowed = s.perms.pw == PW_NONE && !s.perms.get_denied;
    std::string err = parse_log_args(a.words, a.nwords, 1, get_allowed, args);
    if (!err.empty()) {
        reply("%s", err.c_str());
        return;
    }

    long size = 0;
    std::FILE* f = cfg().log_flags != 0 ? log_open_reading(&size) : nullptr;
    if (f == nullptr) {
        reply("402 No log information available.\r\n");
        return;
    }

    log_range range;
    err = resolve_log_range(args, std::time(nullptr), range);
    if (!err.empty()) {
        std::fclose(f);
        reply("%s", err.c_str());
        return;
    }

    log_pass pass(range, args.raw, args.filter);
    if (!pass.ok()) out_of_memory(f, "Can't allocate list head.");
    if (args.raw) {
        log_msg(LOG_INFO | LOG_ADMIN, "Log downloaded from %s.", proc().remote_host.c_str());
        proc().sites_log_used = 1;
        reply("211 OK, log follows (until terminating `.')\r\n");
    }

    char piece[LOG_PIECE];
    bool line_start = true;  // the piece begins a line of the file
    bool open_line = false;  // the last piece sent did not end its line
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        std::size_t n = std::strlen(piece);
        log_pass::verdict v = pass.feed(piece, line_start);
        if (v == log_pass::verdict::no_memory) out_of_memory(f, "Can't allocate memory for list.");
        if (args.raw && v == log_pass::verdict::in) {
            // Only the start of a line can look like the terminator.
            if (line_start && needs_dot(piece)) reply_raw(".", 1);
            reply_raw(piece, n);
            open_line = n == 0 || piece[n - 1] != '\n';
        }
        line_start = n > 0 && piece[n - 1] == '\n';
    }
    std::fclose(f);

    if (args.raw) {
        // A last line without its line feed still gets one, so the
        // terminator stands on a line of its own.
        if (open_line) reply("\r\n");
        reply(".\r\n");
        return;
    }
    reply("210 OK, log summary follows (until terminating `.')\r\n");
    std::string body = pass.summary(args.list_len, size);
    reply_raw(body.data(), body.size());
    reply_flush();
}

void cmd_stat(session& s, arg_record& a) {
    if (a.nwords > 1) {
        reply("500 Command syntax error.\r\n");
        return;
    }
    const settings_t& c = cfg();
    bool pw_ok = s.perms.pw == PW_NONE;
    auto yes_no = [](bool b) { return b ? "yes" : "no"; };

    reply("%s%s", "210 OK, status information follows ", "(until terminating `.')\r\n");
    reply("Server status:\r\n");
    reply("    current proto: %d\r\n", s.level);
    reply("    max proto: %d\r\n", PROTO_MAX_LEVEL);
    reply("    interface: %s\r\n", cur_iface().name);
    reply("    gets: %s\r\n", yes_no(pw_ok && !s.perms.get_denied));
    reply("    puts: %s\r\n", yes_no(pw_ok && !s.perms.put_denied));
    reply("    updates: %s\r\n", yes_no(pw_ok && !s.perms.update_denied));
    reply("    posting: %s\r\n", yes_no(pw_ok && !s.perms.post_denied));
    reply("    validation: %s\r\n", s.perms.pw == PW_NONE       ? "accepted"
                                    : s.perms.pw == PW_REQUIRED ? "required"
                                                                : "rejected");
    reply("    quotes: %s\r\n", yes_no(s.has_feature(FEAT_QUOTING)));
    reply("    strip ext: %s\r\n", yes_no(c.strip_ext));
    reply("    secure: %s\r\n", yes_no(proc().privileged));
    if (pw_ok && !s.perms.post_denied) reply("    max lines: %d\r\n", c.post_lines);

    int users = count_users(false);
    if (users != -1) {
        reply("    current users: %d\r\n", users);
        reply("    max users: %d\r\n", c.users);
    }

    std::vector<int> per;
    long total = db_count_entries(&per);
    reply("Database entries: %ld\r\n", total);
    reply("Database entries by category:\r\n");
    const std::vector<std::string>& cats = categories();
    for (std::size_t i = 0; i < cats.size(); i++)
        reply("    %s: %d\r\n", cats[i].c_str(), i < per.size() ? per[i] : 0);

    bool first = true;
    site_rewind();
    while (const site_record* r = site_next(site_scan::transmit)) {
        if ((r->flags & SITE_NOXMIT) != 0) continue;
        if (first) reply("Pending file transmissions:\r\n");
        first = false;
        std::string name = r->name;
        int pending = hist_count(name.c_str());
        if (pending == -1)
            reply("    %s: -\r\n", name.c_str());
        else
            reply("    %s: %d\r\n", name.c_str(), pending);
    }
    site_close();
    reply(".\r\n");
}
