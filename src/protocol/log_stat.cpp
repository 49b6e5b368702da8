// The log and stat commands. log reads the log once, with a 256-byte line
// buffer, and sends it (get) or a summary of the pass's figures; stat reports
// this process's view: protocol level, permissions, users, database size and
// the pending transmissions of every transmit site.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "db/layout.h"
#include "log/log.h"
#include "log/stats.h"
#include "protocol/handlers.h"
#include "protocol/log_stat.h"
#include "replication/history.h"
#include "replication/sites.h"

namespace {

// Answers the two reporting commands. cmd_log settles permissions, arguments and range before it
// reads, then drives one log_pass over the file piece by piece; that pass picks the raw pieces to
// send and gathers the figures that log_summary turns into text. cmd_stat leaves the log alone and
// asks the settings, the session, the database and the site list for their present values. Both
// close a listing with a line holding a single dot, which is why a raw log line that looks like it
// gets an extra dot.
constexpr std::size_t LOG_PIECE = 256;  // pieces of at most 255 characters

// A canonical time string in date_str form.
std::string canonical_display(const char* canonical) {
    return date_str(canonical_to_tm(canonical));
}

// Up to list_len items as "    %s: %d", then the rest as "    Other: %d".
void append_section(std::string& out, list_head* list, int list_len) {
    std::vector<const counter_item*> items = sorted_items(list);
    // Collects the counts beyond list_len: with list_len 2 and sorted counts 9, 4, 2, 1, the first
    // two get lines of their own and Other is 3.
    long other = 0;
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i < static_cast<std::size_t>(list_len))
            appendf(out, "    %s: %ld\r\n", items[i]->name.c_str(), items[i]->count);
        else
            other += items[i]->count;
    }
    if (other > 0) appendf(out, "    Other: %ld\r\n", other);
}

// Does not return, so callers need no cleanup of their own after it; the log file is closed first
// because server_exit ends the process.
[[noreturn]] void out_of_memory(std::FILE* f, const char* msg) {
    std::fclose(f);
    log_msg(LOG_ERRORS, "%s", msg);
    server_exit(1);
}

}  // namespace

std::string log_summary(const log_pass& pass, int list_len, long log_size) {
    std::string out;
    // Three cases: a range the client gave is shown by its bounds, a whole-log pass by the first
    // and last times it met, and a whole-log pass that met none gets no heading.
    if (!pass.range().whole) {
        std::string from = canonical_display(pass.range().start);
        appendf(out, "Log status between: %s and %s\r\n", from.c_str(),
                canonical_display(pass.range().end).c_str());
    } else if (pass.seen()) {
        std::string from = canonical_display(pass.first());
        appendf(out, "Log status between %s and %s\r\n", from.c_str(),
                canonical_display(pass.last()).c_str());
    }

    const log_flag_row* table = log_flag_table();
    for (int i = 0; i < LOG_FLAG_ROWS; i++) {
        const log_flag_row& row = table[i];
        // A row without a label is never shown. A zero count hides only the rows marked
        // hide_if_zero; other labelled rows print their 0.
        if (row.label == nullptr || (row.hide_if_zero && row.count == 0)) continue;
        appendf(out, "%s: %ld\r\n", row.label, row.count);
    }

    if (pass.clients()->count > 0) {
        out += "Connections by client type:\r\n";
        append_section(out, pass.clients(), list_len);
        out += "Connections by interface:\r\n";
        append_section(out, pass.ifaces(), list_len);
    }

    if (pass.users()->count == 0) {
        out += "Users: 0\r\n";
    } else {
        long total = 0;
        // The list is circular and ends at its head. The total adds up the counts, not the number
        // of items: two client types with counts 3 and 2 give "Users: 5".
        for (list_entry* e = pass.users()->first(); e != pass.users()->head(); e = e->next)
            total += reinterpret_cast<const counter_item*>(e->data)->count;
        appendf(out, "Users: %ld\r\n", total);
        out += "Users by client type:\r\n";
        append_section(out, pass.users(), list_len);
    }

    if (pass.titles()->count > 0) {
        out += "Most popular disc titles:\r\n";
        std::vector<const counter_item*> items = sorted_items(pass.titles());
        // Unlike the sections above, titles past list_len are dropped without an "Other" line.
        for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(list_len); i++)
            appendf(out, "    %ld %s\r\n", items[i]->count, items[i]->name.c_str());
    }

    appendf(out, "Total messages: %ld\r\n", pass.messages());
    appendf(out, "Log size: %ld bytes\r\n", log_size);
    // The terminator is part of the body, so the caller must not send another.
    out += ".\r\n";
    return out;
}


void cmd_log(session& s, arg_record& a) {
    log_args args;
    // A host that still has to validate, or whose validation failed, may not download the log,
    // whatever its get permission says.
    bool get_allowed = s.perms.pw == PW_NONE && !s.perms.get_denied;
    std::string err = parse_log_args(a.words, a.nwords, 1, get_allowed, args);
    if (!err.empty()) {
        reply(s.io, "%s", err.c_str());
        return;
    }

    long size = 0;
    // With logging switched off the file is not even opened, and the client gets the same 402 as
    // for a log that cannot be read.
    std::FILE* f = cfg().log_flags != 0 ? log_open_reading(&size) : nullptr;
    if (f == nullptr) {
        reply(s.io, "402 No log information available.\r\n");
        return;
    }

    log_range range;
    err = resolve_log_range(args, std::time(nullptr), range);
    if (!err.empty()) {
        std::fclose(f);
        reply(s.io, "%s", err.c_str());
        return;
    }

    log_pass pass(range, args.raw, args.filter);
    // Checked before the 211 line goes out, so a failure here cannot leave a download half
    // announced.
    if (!pass.ok()) out_of_memory(f, "Can't allocate list head.");
    if (args.raw) {
        log_msg(LOG_INFO | LOG_ADMIN, "Log downloaded from %s.", s.remote.name.c_str());
        s.sites_log_used = 1;
        reply(s.io, "211 OK, log follows (until terminating `.')\r\n");
    }

    char piece[LOG_PIECE];
    bool line_start = true;  // the piece begins a line of the file
    bool open_line = false;  // the last piece sent did not end its line
    // A line longer than the buffer arrives in several pieces: 600 bytes with the line feed come
    // as 255, 255 and 90. Only the first has line_start set, which tells feed and the dot check
    // that the others are continuations.
    while (std::fgets(piece, sizeof piece, f) != nullptr) {
        std::size_t n = std::strlen(piece);
        log_pass::verdict v = pass.feed(piece, line_start);
        if (v == log_pass::verdict::no_memory) out_of_memory(f, "Can't allocate memory for list.");
        if (args.raw && v == log_pass::verdict::in) {
            // Only the start of a line can look like the terminator.
            if (line_start && needs_dot(piece)) reply_raw(s.io, ".", 1);
            reply_raw(s.io, piece, n);
            // Follows only the pieces sent, whereas line_start follows every piece read. A piece
            // that starts with a zero byte has length 0 and counts as an open line.
            open_line = n == 0 || piece[n - 1] != '\n';
        }
        line_start = n > 0 && piece[n - 1] == '\n';
    }
    std::fclose(f);

    if (args.raw) {
        // A last line without its line feed still gets one, so the
        // terminator stands on a line of its own.
        if (open_line) reply(s.io, "\r\n");
        reply(s.io, ".\r\n");
        return;
    }
    // Sent only once the whole log has been read, so running out of memory during the pass cannot
    // cut off a summary already begun.
    reply(s.io, "210 OK, log summary follows (until terminating `.')\r\n");
    std::string body = log_summary(pass, args.list_len, size);
    reply_raw(s.io, body.data(), body.size());
    reply_flush(s.io);
}

void cmd_stat(session& s, arg_record& a) {
    if (a.nwords > 1) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    const settings_t& c = cfg();
    bool pw_ok = s.perms.pw == PW_NONE;
    auto yes_no = [](bool b) { return b ? "yes" : "no"; };

    reply(s.io, "%s%s", "210 OK, status information follows ", "(until terminating `.')\r\n");
    reply(s.io, "Server status:\r\n");
    reply(s.io, "    current proto: %d\r\n", s.level);
    reply(s.io, "    max proto: %d\r\n", PROTO_MAX_LEVEL);
    reply(s.io, "    interface: %s\r\n", s.iface().name);
    reply(s.io, "    gets: %s\r\n", yes_no(pw_ok && !s.perms.get_denied));
    reply(s.io, "    puts: %s\r\n", yes_no(pw_ok && !s.perms.put_denied));
    reply(s.io, "    updates: %s\r\n", yes_no(pw_ok && !s.perms.update_denied));
    reply(s.io, "    posting: %s\r\n", yes_no(pw_ok && !s.perms.post_denied));
    reply(s.io, "    validation: %s\r\n", s.perms.pw == PW_NONE       ? "accepted"
                                    : s.perms.pw == PW_REQUIRED ? "required"
                                                                : "rejected");
    reply(s.io, "    quotes: %s\r\n", yes_no(s.has_feature(FEAT_QUOTING)));
    reply(s.io, "    strip ext: %s\r\n", yes_no(c.strip_ext));
    reply(s.io, "    secure: %s\r\n", yes_no(proc().privileged));
    if (pw_ok && !s.perms.post_denied) reply(s.io, "    max lines: %d\r\n", c.post_lines);

    int users = count_users();
    // A count of -1 means the number of users is not known; both user lines are then left out.
    if (users != -1) {
        reply(s.io, "    current users: %d\r\n", users);
        reply(s.io, "    max users: %d\r\n", c.users);
    }

    std::vector<int> per;
    long total = db_count_entries(&per);
    reply(s.io, "Database entries: %ld\r\n", total);
    reply(s.io, "Database entries by category:\r\n");
    const std::vector<std::string>& cats = categories();
    // per may be shorter than the category list; a category without a figure is shown as 0.
    for (std::size_t i = 0; i < cats.size(); i++)
        reply(s.io, "    %s: %d\r\n", cats[i].c_str(), i < per.size() ? per[i] : 0);

    bool first = true;
    site_rewind();
    while (const site_record* r = site_next(site_scan::transmit)) {
        // Sites barred from transmission are skipped before the heading is considered, so the
        // heading appears only when at least one site follows it.
        if ((r->flags & SITE_NOXMIT) != 0) continue;
        if (first) reply(s.io, "Pending file transmissions:\r\n");
        first = false;
        // Copied so that the reply does not depend on the site record staying unchanged during
        // hist_count.
        std::string name = r->name;
        int pending = hist_count(name.c_str());
        if (pending == -1)
            reply(s.io, "    %s: -\r\n", name.c_str());
        else
            reply(s.io, "    %s: %d\r\n", name.c_str(), pending);
    }
    site_close();
    reply(s.io, ".\r\n");
}
