// The lookup commands: velk lscat, discid, velk query and velk read.
#include "db/lookup.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/categories.h"
#include "core/conn.h"
#include "core/handlers.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/match.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"

namespace {

void syntax_error() { reply("500 Command syntax error.\r\n"); }

// Opens velkdir/category/id and reads it as an entry (mode 0). Returns the
// entry, or nullptr with opened telling whether the file could be opened;
// a read failure is logged.
db_entry_ptr read_db_file(const std::string& category, std::uint32_t id, bool& opened) {
    std::string path = db_entry_path(cfg().velkdir, category, id);
    std::FILE* f = std::fopen(path.c_str(), "r");
    opened = f != nullptr;
    if (f == nullptr) return nullptr;
    char reason[DB_REASON_SIZE] = "";
    db_entry_ptr e = db_read_entry(f, reason, 0);
    std::fclose(f);
    if (!e) log_msg(LOG_ERRORS, "Failed to read DB entry %s: %s", path.c_str(), reason);
    return e;
}

// The words of a table of contents: ntrks offsets from words[first], each a
// decimal number >= 0. False on any fault; nothing is stored past ntrks.
bool parse_offsets(const arg_record& a, int first, int ntrks, long* offsets) {
    for (int i = 0; i < ntrks; i++) {
        if (!parse_decimal_word(a.words[first + i], offsets[i], false)) return false;
    }
    return true;
}

[[noreturn]] void match_memory_exit(const char* msg) {
    log_msg(LOG_ERRORS | LOG_QUERY_OK, "%s", msg);
    server_exit(1);
}

}  // namespace

bool parse_decimal_word(const char* word, long& out, bool sign_ok) {
    if (word == nullptr) return false;
    const char* p = word;
    bool neg = false;
    if (sign_ok && *p == '-') {
        neg = true;
        p++;
    }
    if (!is_digit(*p)) return false;
    long long v = 0;
    for (; *p != '\0'; p++) {
        if (!is_digit(*p)) return false;
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + (neg ? 1 : 0)) return false;
    }
    out = static_cast<long>(neg ? -v : v);
    return true;
}

void cmd_lscat(session&, arg_record& a) {
    if (a.nwords != 2) {
        syntax_error();
        return;
    }
    reply("210 OK, category list follows (until terminating `.')\r\n");
    for (const std::string& c : categories()) reply("%s\r\n", c.c_str());
    reply(".\r\n");
}

void cmd_discid(session&, arg_record& a) {
    // discid <ntrks> <off_1> ... <off_n> <nsecs>
    long ntrks = 0, nsecs = 0;
    long offsets[DB_MAX_TRACKS];
    // No entry has 0 or more than 99 tracks: refused before any offset is stored.
    if (a.nwords < 3 || !parse_decimal_word(a.words[1], ntrks, false) || ntrks < 1 ||
        ntrks > DB_MAX_TRACKS || a.nwords != ntrks + 3 ||
        !parse_decimal_word(a.words[a.nwords - 1], nsecs, false) ||
        !parse_offsets(a, 2, static_cast<int>(ntrks), offsets)) {
        syntax_error();
        return;
    }
    for (int i = 1; i < ntrks; i++) {
        if (offsets[i] < offsets[i - 1]) {
            syntax_error();
            return;
        }
    }
    if (offsets[ntrks - 1] / 75 > nsecs) {
        syntax_error();
        return;
    }
    reply("200 Disc ID is %08x\r\n",
          static_cast<unsigned>(discid_compute(offsets, static_cast<int>(ntrks), nsecs)));
}

void cmd_query(session& s, arg_record& a) {
    // velk query <discid> <ntrks> <off_1> ... <off_n> <nsecs>
    std::uint32_t id = 0;
    long ntrks = 0, nsecs = 0;
    long offsets[DB_MAX_TRACKS];
    // At least one track; more than 99 cannot match any entry and is refused
    // before any offset is stored.
    if (a.nwords < 6 || !parse_discid_word(a.words[2], id) ||
        !parse_decimal_word(a.words[3], ntrks, false) || ntrks < 1 || ntrks > DB_MAX_TRACKS ||
        a.nwords != ntrks + 5 || !parse_decimal_word(a.words[a.nwords - 1], nsecs, true) ||
        !parse_offsets(a, 4, static_cast<int>(ntrks), offsets)) {
        syntax_error();
        return;
    }
    const int n = static_cast<int>(ntrks);

    // Exact matches in category order. A record holds its title, so adding
    // it is the only allocation that can fail.
    match_list exact;
    int collisions = 0;
    const std::vector<std::string>& cats = categories();
    for (std::size_t ci = 0; ci < cats.size(); ci++) {
        bool opened = false;
        db_entry_ptr e = read_db_file(cats[ci], id, opened);
        if (!e) continue;
        if (e->track_count == n && toc_match(offsets, e->offsets, nsecs, e->disc_length, n)) {
            char title[256];
            db_field_text(*e, SEC_DTITLE, 0, title, sizeof title);
            if (!match_append(exact, id, n, e->disc_length, static_cast<int>(ci), title))
                match_memory_exit("Can't add to match list.");
        } else {
            collisions++;
        }
    }

    if (exact.size() > 1 && s.has_feature(FEAT_MULTI_EXACT)) {
        reply("210 Found exact matches, list follows (until terminating `.')\r\n");
        for (const match_record& m : exact)
            reply("%s %08x %s\r\n", cats[m.category].c_str(), static_cast<unsigned>(id), m.title);
        reply(".\r\n");
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: %08x found %d exact matches",
                static_cast<unsigned>(id), static_cast<int>(exact.size()));
        return;
    }
    if (!exact.empty()) {
        const match_record& m = exact.front();
        reply("200 %s %08x %s\r\n", cats[m.category].c_str(), static_cast<unsigned>(id), m.title);
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: successful %s %08x", cats[m.category].c_str(),
                static_cast<unsigned>(id));
        return;
    }
    if (collisions > 0)
        log_msg(LOG_INFO | LOG_COLLISION, "Discid collision on DB entry: %08x", static_cast<unsigned>(id));
    fuzzy_query(s, a);
}

void cmd_read(session& s, arg_record& a) {
    // velk read <category> <discid>
    std::uint32_t id = 0;
    if (a.nwords != 4 || !parse_discid_word(a.words[3], id)) {
        syntax_error();
        return;
    }
    const char* category = a.words[2];
    if (category_index(category) < 0) {
        reply("501 Invalid category: %s\r\n", category);
        return;
    }
    const unsigned uid = static_cast<unsigned>(id);
    bool opened = false;
    db_entry_ptr e = read_db_file(category, id, opened);
    if (!opened) {
        reply("401 %s %08x No such CD entry in database.\r\n", category, uid);
        log_msg(LOG_INFO, "Read: %s %08x failed", category, uid);
        return;
    }
    if (!e) {
        reply("403 %s %08x CD database entry corrupt.\r\n", category, uid);
        return;
    }
    // Only the copy sent is stripped; the file keeps its data.
    if (cfg().strip_ext && (e->flags & EF_EXT_DATA) != 0 && !db_strip_ext(*e)) {
        reply("402 Server error while reading database.\r\n");
        log_msg(LOG_ERRORS, "Memory error during read.");
        return;
    }
    reply("210 %s %08x CD database entry follows (until terminating `.')\r\n", category, uid);
    db_write_entry(conn().out, *e, entry_form::connection);
    reply(".\r\n");

    char title[256];
    db_field_text(*e, SEC_DTITLE, 0, title, sizeof title);
    log_msg(LOG_ACCESS | LOG_READ, "Read: %s %08x user:%08x %.65s", category, uid,
            static_cast<unsigned>(s.user_id), title);
}
