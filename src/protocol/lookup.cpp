// The lookup commands: velk lscat, discid, velk query (the exact search,
// then the fuzzy search when nothing matches exactly) and velk read.
//
// Every syntax fault replies "500 Command syntax error." and changes nothing.
// A query or discid with no tracks or with more than 99 tracks is a syntax
// fault: no entry can have such a table of contents, and it is refused
// before any offset is stored. Offsets and ntrks are unsigned decimals; the
// query's length may carry a sign (no entry matches a negative one), the
// discid command's may not. Numbers beyond 32 bits are syntax faults. A
// query whose memory runs out logs and ends the process with status 1.
//
// Settings read: strip_ext; the category list; the session's protocol level
// and user value.
#include <cstdint>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/conn.h"
#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/lookup.h"
#include "db/match.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"
#include "protocol/handlers.h"

namespace {

void syntax_error(session& s) { reply(s.io, "500 Command syntax error.\r\n"); }

// The words of a table of contents: ntrks offsets from words[first], each a
// decimal number >= 0. False on any fault; nothing is stored past ntrks.
bool parse_offsets(const arg_record& a, int first, int ntrks, long* offsets) {
    for (int i = 0; i < ntrks; i++) {
        if (!parse_decimal_word(a.words[first + i], offsets[i], decimal_sign::none)) return false;
    }
    return true;
}

// The inexact answer when nothing matched exactly: the 211 list or 202.
void reply_inexact(session& s, std::uint32_t id, int n, const long* offsets, long length) {
    const unsigned uid = static_cast<unsigned>(id);
    match_list matches = fuzzy_search(n, offsets, length);
    if (matches.empty()) {
        reply(s.io, "202 No match for disc ID %08x.\r\n", uid);
        log_msg(LOG_ACCESS | LOG_QUERY_FAIL, "Query: unsuccessful %08x", uid);
        return;
    }
    const std::vector<std::string>& cats = categories();
    reply(s.io, "211 Found inexact matches, list follows (until terminating `.')\r\n");
    for (const match_record& m : matches) {
        const char* cat = m.category >= 0 && static_cast<std::size_t>(m.category) < cats.size()
                              ? cats[m.category].c_str()
                              : "";
        reply(s.io, "%s %08x %s\r\n", cat, static_cast<unsigned>(m.discid), m.title);
    }
    reply(s.io, ".\r\n");
    const int count = static_cast<int>(matches.size());
    log_msg(LOG_ACCESS | LOG_FUZZY, "Query: %08x found %d fuzzy %s", uid, count,
            count == 1 ? "match" : "matches");
}

}  // namespace

void cmd_lscat(session& s, arg_record& a) {
    if (a.nwords != 2) {
        syntax_error(s);
        return;
    }
    reply(s.io, "210 OK, category list follows (until terminating `.')\r\n");
    for (const std::string& c : categories()) reply(s.io, "%s\r\n", c.c_str());
    reply(s.io, ".\r\n");
}

void cmd_discid(session& s, arg_record& a) {
    // discid <ntrks> <off_1> ... <off_n> <nsecs>
    long ntrks = 0, nsecs = 0;
    long offsets[DB_MAX_TRACKS];
    // No entry has 0 or more than 99 tracks: refused before any offset is stored.
    if (a.nwords < 3 || !parse_decimal_word(a.words[1], ntrks, decimal_sign::none) || ntrks < 1 ||
        ntrks > DB_MAX_TRACKS || a.nwords != ntrks + 3 ||
        !parse_decimal_word(a.words[a.nwords - 1], nsecs, decimal_sign::none) ||
        !parse_offsets(a, 2, static_cast<int>(ntrks), offsets)) {
        syntax_error(s);
        return;
    }
    for (int i = 1; i < ntrks; i++) {
        if (offsets[i] < offsets[i - 1]) {
            syntax_error(s);
            return;
        }
    }
    if (offsets[ntrks - 1] / 75 > nsecs) {
        syntax_error(s);
        return;
    }
    reply(s.io, "200 Disc ID is %08x\r\n",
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
        !parse_decimal_word(a.words[3], ntrks, decimal_sign::none) || ntrks < 1 ||
        ntrks > DB_MAX_TRACKS || a.nwords != ntrks + 5 ||
        !parse_decimal_word(a.words[a.nwords - 1], nsecs, decimal_sign::minus) ||
        !parse_offsets(a, 4, static_cast<int>(ntrks), offsets)) {
        syntax_error(s);
        return;
    }
    const int n = static_cast<int>(ntrks);

    int collisions = 0;
    match_list exact = db_exact_search(id, n, offsets, nsecs, collisions);
    const std::vector<std::string>& cats = categories();

    if (exact.size() > 1 && s.has_feature(FEAT_MULTI_EXACT)) {
        reply(s.io, "210 Found exact matches, list follows (until terminating `.')\r\n");
        for (const match_record& m : exact)
            reply(s.io, "%s %08x %s\r\n", cats[m.category].c_str(), static_cast<unsigned>(id),
                  m.title);
        reply(s.io, ".\r\n");
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: %08x found %d exact matches",
                static_cast<unsigned>(id), static_cast<int>(exact.size()));
        return;
    }
    if (!exact.empty()) {
        const match_record& m = exact.front();
        reply(s.io, "200 %s %08x %s\r\n", cats[m.category].c_str(), static_cast<unsigned>(id),
              m.title);
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: successful %s %08x", cats[m.category].c_str(),
                static_cast<unsigned>(id));
        return;
    }
    if (collisions > 0)
        log_msg(LOG_INFO | LOG_COLLISION, "Discid collision on DB entry: %08x", static_cast<unsigned>(id));
    reply_inexact(s, id, n, offsets, nsecs);
}

void cmd_read(session& s, arg_record& a) {
    // velk read <category> <discid>
    std::uint32_t id = 0;
    if (a.nwords != 4 || !parse_discid_word(a.words[3], id)) {
        syntax_error(s);
        return;
    }
    const char* category = a.words[2];
    if (category_index(category) < 0) {
        reply(s.io, "501 Invalid category: %s\r\n", category);
        return;
    }
    const unsigned uid = static_cast<unsigned>(id);
    bool opened = false;
    db_entry_ptr e = db_read_file(category, id, opened);
    if (!opened) {
        reply(s.io, "401 %s %08x No such CD entry in database.\r\n", category, uid);
        log_msg(LOG_INFO, "Read: %s %08x failed", category, uid);
        return;
    }
    if (!e) {
        reply(s.io, "403 %s %08x CD database entry corrupt.\r\n", category, uid);
        return;
    }
    // Only the copy sent is stripped; the file keeps its data.
    if (cfg().strip_ext && (e->flags & EF_EXT_DATA) != 0 && !db_strip_ext(*e)) {
        reply(s.io, "402 Server error while reading database.\r\n");
        log_msg(LOG_ERRORS, "Memory error during read.");
        return;
    }
    reply(s.io, "210 %s %08x CD database entry follows (until terminating `.')\r\n", category, uid);
    db_write_entry(s.io.out, *e, entry_form::connection);
    reply(s.io, ".\r\n");

    char title[256];
    db_field_text(*e, SEC_DTITLE, 0, title, sizeof title);
    log_msg(LOG_ACCESS | LOG_READ, "Read: %s %08x user:%08x %.65s", category, uid,
            static_cast<unsigned>(s.user_id), title);
}
