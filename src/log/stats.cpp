// Log statistics: the log command's arguments and time range, and one pass
// over the log that counts its messages.
//
// The log command reads the log once, with a 256-byte line buffer, after
// opening it under the log's shared lock; the lock is released before
// reading, so a concurrent paring replaces the file without disturbing this
// reader. In summary mode the per-flag counts go into the count fields of the log flag
// table; client programs, interfaces, users and titles go into ordered
// counter lists that are sorted once at the end.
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

#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"

namespace {

// The two message layouts the summary reads back.
constexpr const char* CONNECT_SCAN =
    "%*s %*s %*s Connect [%127[^]]]: %127[^@]@%*s %*[(]%127[^)]%*s using %127s";
// The first three skipped words are the log prefix: date, time and the bracketed process id with
// flags. The title width of 65 must not exceed LOG_TITLE_MAX, because scan_read_line hands in a
// buffer of LOG_TITLE_MAX + 1 bytes.
constexpr const char* READ_SCAN = "%*s %*s %*s Read: %*s %*8x user:%08x %65[^\r\n]";

constexpr long DAY_SECS = 86400;

// ---- Counter lists -------------------------------------------------------------

int item_compare(std::uintptr_t data, std::uintptr_t key) {
    // The key is a bare C string rather than a counter_item, so count_item can look a name up
    // before any item exists. As case is ignored, "Foo" and "foo" share one item, which keeps the
    // spelling seen first.
    const auto* item = reinterpret_cast<const counter_item*>(data);
    return str_casecmp(item->name.c_str(), reinterpret_cast<const char*>(key));
}

void item_free(std::uintptr_t data) {
    auto* item = reinterpret_cast<counter_item*>(data);
    // An item owns its sublist. Nesting stops there, since count_item adds sublist entries with a
    // null sub_key and so gives them no sublist of their own.
    if (item->sub != nullptr) list_free(item->sub);
    delete item;
}

// ---- Text helpers -----------------------------------------------------------------

std::string fmt_reply(const char* fmt, int value) {
    std::string s;
    appendf(s, fmt, value);
    return s;
}

}  // namespace

list_head* counter_list_new() { return list_init(0, item_compare, item_free, nullptr); }

// Without sub_key, count is the number of calls for name. With it, count is the number of distinct
// sub keys: one title with user keys 1, 1, 2 ends at count 2, while its sublist holds 2 and 1. One
// list must stick to one of the two uses, or its counts mean nothing. False means memory ran out.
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
            // The list takes ownership only once the add succeeds. No sublist has been made yet,
            // so deleting the item alone is enough.
            delete item;
            return false;
        }
    }
    if (sub_key == nullptr) {
        item->count++;
        return true;
    }
    // A failure from here on leaves the item in the list with its count unchanged.
    if (item->sub == nullptr && (item->sub = counter_list_new()) == nullptr) return false;
    int before = item->sub->count;
    if (!count_item(item->sub, sub_key, nullptr)) return false;
    // The sublist's own count is its number of entries, so growth shows that this sub key was new.
    if (item->sub->count > before) item->count++;
    return true;
}

// Orders by count, highest first, then by name. The pointers are borrowed from the list and dangle
// once it is freed.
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
    // On false, out may hold fields from a partial match, so callers must not use it.
    return n == 8;
}

// Builds six zero-padded four-digit groups, year first, so that strcmp orders times
// chronologically. 7 March 2024, 09:05:02 becomes "202400030007000900050002". On false, out is
// untouched.
bool log_prefix_time(const log_line_prefix& p, char out[CANONICAL_TIME_LEN + 1]) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04d%04d%04d%04d%04d%04d", expand_year(p.year),
                          p.month, p.day, p.hour, p.minute, p.second);
    // The length test catches a field too wide for its four digits, which would shift the later
    // groups and break string comparison.
    if (n != CANONICAL_TIME_LEN || canonical_to_tm(buf) == nullptr) return false;
    std::memcpy(out, buf, CANONICAL_TIME_LEN + 1);
    return true;
}

void scan_connect_line(const char* text, log_connect_fields& out) {
    out = log_connect_fields{};
    int n = std::sscanf(text, CONNECT_SCAN, out.iface, out.user, out.remote, out.client);
    // sscanf gives a negative result when the text ends before anything converts; that becomes 0,
    // so fields stays within 0 to 4. Conversions fill in order, so fields == 1 means just iface
    // was read.
    out.fields = n < 0 ? 0 : n;
}

bool scan_read_line(const char* text, std::uint32_t& user, char title[LOG_TITLE_MAX + 1]) {
    unsigned int u = 0;
    title[0] = '\0';
    // Both values are required, so a read line without a title is refused. The title may have been
    // overwritten by then, but user is set on success alone.
    if (std::sscanf(text, READ_SCAN, &u, title) != 2) return false;
    user = u;
    return true;
}

const char* log_interface_name(const log_connect_fields& f) {
    // Names missing from the table, or marked IFP_NOT_COUNTED, all fall together under "Unknown".
    // A match returns the text inside f, so the result must not outlive f.
    if (f.fields >= 1)
        for (const interface_row& row : interface_table)
            if ((row.props & IFP_NOT_COUNTED) == 0 && str_casecmp(row.name, f.iface) == 0)
                return f.iface;
    return "Unknown";
}

// ---- Arguments --------------------------------------------------------------------

std::string parse_log_args(const char* const* words, int nwords, int first, bool get_allowed,
                           log_args& out) {
    // An empty return means success; otherwise the string is the full reply line. The order is
    // fixed: get, -f (after get only), -l, then either day or up to two time words. "get -l 5 day
    // 2" sets raw, list_len 5 and days 2.
    out = log_args{};
    int i = first;
    auto left = [&] { return nwords - i; };

    if (left() > 0 && str_casecmp(words[i], "get") == 0) {
        i++;
        out.raw = true;
        if (!get_allowed) return "401 Permission denied.\r\n";
        // A lone "-f" with no word after it is not taken as an option; it falls through and
        // becomes the start time word.
        if (left() >= 2 && str_casecmp(words[i], "-f") == 0) {
            std::uint32_t bits = 0;
            if (const log_flag_row* row = log_flag_by_name(words[i + 1]))
                bits = row->bit;
            else if (!parse_hex_u32(words[i + 1], bits))
                bits = 0;
            // Zero marks an unreadable flag, and is also refused when given as hex: feed tests
            // flags & filter, so a zero filter would match no message.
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
        // With now at 100000 and two days asked for, back is 172800 and the start becomes 0.
        std::time_t start = now > back ? now - back : 0;
        out.whole = false;
        time_to_canonical(start, out.start);
        time_to_canonical(now, out.end);
        return "";
    }
    if (args.time_words == 2) {
        // The end is parsed before the start, so when both are bad the reply names the end date.
        if (!parse_time_spec(args.end_word, out.end)) return "501 Invalid end date.\r\n";
    } else {
        time_to_canonical(now, out.end);
    }
    if (args.time_words == 0) return "";
    if (!parse_time_spec(args.start_word, out.start)) return "501 Invalid start date.\r\n";
    out.whole = false;
    // Equal times pass, as feed treats both ends of the range as inclusive.
    if (std::strcmp(out.start, out.end) > 0) return "501 End date is earlier than start date.\r\n";
    return "";
}

// ---- One pass ----------------------------------------------------------------------

log_pass::log_pass(const log_range& range, bool raw, std::uint32_t filter)
    : range_(range), raw_(raw), filter_(filter) {
    if (raw_) return;
    log_flag_row* table = log_flag_table();
    // The flag table is shared by the whole process, so two summary passes must not be alive at
    // once: each clears the counts when it starts and when it ends.
    for (int i = 0; i < LOG_FLAG_ROWS; i++) table[i].count = 0;
    clients_ = counter_list_new();
    ifaces_ = counter_list_new();
    users_ = counter_list_new();
    titles_ = counter_list_new();
    // If one list could not be made, feed skips counting altogether; the destructor still frees
    // those that were.
    ok_ = clients_ != nullptr && ifaces_ != nullptr && users_ != nullptr && titles_ != nullptr;
}

// Results must be taken before the pass is destroyed, both the table counts and any pointers from
// sorted_items.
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
    // A later piece of a long line, or a line without a prefix, shares the verdict of the last
    // prefixed line, which in_range_ carries between calls.
    if (!line_start || !scan_log_prefix(piece, p)) return in_range_ ? verdict::in : verdict::out;

    // Cleared before the early returns below, so that the remaining pieces of a rejected message
    // are left out too.
    in_range_ = false;
    if (raw_ && (p.flags & filter_) == 0) return verdict::out;
    char when[CANONICAL_TIME_LEN + 1];
    if (!log_prefix_time(p, when)) return verdict::out;
    // Updated before the range test, so first_ and last_ also span messages outside the range.
    // Taking the minimum and maximum keeps them right when lines are not in time order. In raw
    // mode, filtered-out messages have already left.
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
            // Keyed by user, so a title's count is its number of distinct readers, and the sublist
            // tells how often each one read it.
            if (!count_item(titles_, title, key)) return false;
        }
    }
    if ((flags & LOG_HELLO) != 0) {
        log_connect_fields f;
        scan_connect_line(text, f);
        const char* client = f.fields < 4 ? "Unknown" : f.client;
        if (!count_item(clients_, client, nullptr)) return false;
        if (!count_item(ifaces_, log_interface_name(f), nullptr)) return false;
        // Partly parsed lines still count above, the client as "Unknown", but give no user entry.
        // In users_ each client's count is its number of distinct user and remote pairs.
        if (f.fields == 4) {
            std::string who = std::string(f.user) + f.remote;
            if (!count_item(users_, client, who.c_str())) return false;
        }
    }
    return true;
}
