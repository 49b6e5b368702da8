// The velk write command: validates a client's entry and posts it into
// postdir.
#include <cstdint>
#include <string>

#include "core/categories.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/lookup.h"
#include "db/post.h"
#include "log/log.h"
#include "protocol/handlers.h"

// Takes one entry from the client in two steps: the command line is checked first, then a 320
// prompt invites the data, which is read, checked and posted under postdir in the directory of its
// category. Whatever can be refused without the entry is refused before the prompt, so the client
// does not send data in vain.
void cmd_write(session& s, arg_record& a) {
    // velk write <category> <discid>
    std::uint32_t id = 0;
    if (a.nwords != 4 || !parse_discid_word(a.words[3], id)) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    const char* category = a.words[2];
    if (category_index(category) < 0) {
        reply(s.io, "501 Invalid category: %s\r\n", category);
        return;
    }
    // A host whose rule names a password posts only after it has validated,
    // as get and put do; the greeting (201) already tells it so.
    if (s.perms.post_denied || s.perms.pw != PW_NONE) {
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }
    const std::string& postdir = cfg().postdir;
    if (postdir.empty() || !db_make_post_dir(postdir.c_str())) {
        reply(s.io, "402 File access failed.\r\n");
        return;
    }

    reply(s.io, "320 OK, input VELK data (terminate with `.')\r\n");
    // The client waits for this prompt before it sends, so it must leave the buffer before reading
    // starts.
    reply_flush(s.io);

    char reason[DB_REASON_SIZE] = "";
    auto [entry, read_err] =
        db_read_entry_lines({read_line_from, &s.io}, reason, DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT);
    if (!entry) {
        // Only an invalid entry is the client's fault and gets 501 with the reason; other read
        // errors are reported as 402 and logged.
        if (read_err == db_err::invalid) {
            reply(s.io, "501 Entry rejected: %s.\r\n", reason);
        } else {
            const char* text = db_err_text(read_err);
            reply(s.io, "402 Internal server error: %s.\r\n", text);
            log_msg(LOG_ERRORS, "Failed to write DB entry: %s.", text);
        }
        return;
    }

    char dir[256];
    // The category comes from the client, but category_index has already matched it to a
    // configured one, so it can serve as a directory name.
    bounded_format(dir, sizeof dir, "%s/%s", postdir.c_str(), category);
    const db_err posted = db_post_entry(*entry, dir, id, reason);
    if (posted == db_err::ok) {
        char title[256];
        db_field_text(*entry, SEC_DTITLE, 0, title, sizeof title);
        log_msg(LOG_INFO | LOG_POST, "Write: (via VELKP - %s) %s %08x %s",
                s.remote.name.c_str(), category, static_cast<unsigned>(id), title);
        reply(s.io, "200 VELK entry accepted.\r\n");
    } else {
        log_msg(LOG_ERRORS, "Failed to write DB entry: %s.", reason);
        if (posted == db_err::invalid)
            reply(s.io, "501 Entry rejected: %s.\r\n", reason);
        else
            reply(s.io, "402 Server error: %s.\r\n", reason);
    }
}
