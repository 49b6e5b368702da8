// Posting entries into a directory under one disc ID, and the velk write
// command that validates a client's entry and posts it into postdir.
#include "db/post.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/categories.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/lookup.h"
#include "db/store.h"
#include "log/log.h"
#include "protocol/handlers.h"

namespace {

void set_reason(char* reason, const char* text) {
    if (reason != nullptr) bounded_format(reason, DB_REASON_SIZE, "%s", text);
}

bool fail(char* reason, const char* text, db_err e) {
    set_reason(reason, text);
    db_set_errno(e);
    return false;
}

}  // namespace

bool db_make_post_dir(const char* dir) {
    struct stat st {};
    if (stat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        log_msg(LOG_ERRORS, "%s is not a directory.", dir);
        return false;
    }
    if (mkdir(dir, cfg().db_dir_mode) != 0) {
        log_msg(LOG_ERRORS, "Failed to create post dir %s.", dir);
        return false;
    }
    // mkdir's mode is narrowed by the umask; give the configured one.
    db_dir_perms(dir);
    return true;
}

bool db_post_entry(const db_entry& entry, const char* dir, std::uint32_t id, char* reason) {
    if (!db_has_discid(entry, id)) {
        char text[DB_REASON_SIZE];
        bounded_format(text, sizeof text, "discid %08x is not in the DB entry", static_cast<unsigned>(id));
        return fail(reason, text, DB_ERR_INVALID);
    }
    if (!db_make_post_dir(dir)) return fail(reason, "file access failed", DB_ERR_FILE);
    // The directory itself is never a symbolic link: a planted link would
    // make the file land wherever it points.
    const int dfd = db_open_dir(dir);
    if (dfd < 0) {
        log_msg(LOG_ERRORS, "%s is not a directory.", dir);
        return fail(reason, "file access failed", DB_ERR_FILE);
    }
    char name[16];
    bounded_format(name, sizeof name, "%08x", static_cast<unsigned>(id));
    // Written whole beside the old file and renamed over it, file and
    // directory on the disk before the caller reports the entry accepted.
    const bool ok = db_store_entry(dfd, dir, name, entry, store_sync::now, false);
    const int err = errno;
    close(dfd);
    if (ok) {
        db_set_errno(DB_OK);
        return true;
    }
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        return fail(reason, "server filesystem full", DB_ERR_FILE);
    char path[256];
    bounded_format(path, sizeof path, "%s/%s", dir, name);
    log_msg(LOG_ERRORS, "Couldn't open post file: %s (%d).", path, err);
    return fail(reason, "file access failed", DB_ERR_FILE);
}

void cmd_write(session& s, arg_record& a) {
    // velk write <category> <discid>
    std::uint32_t id = 0;
    if (a.nwords != 4 || !parse_discid_word(a.words[3], id)) {
        reply("500 Command syntax error.\r\n");
        return;
    }
    const char* category = a.words[2];
    if (category_index(category) < 0) {
        reply("501 Invalid category: %s\r\n", category);
        return;
    }
    // A host whose rule names a password posts only after it has validated,
    // as get and put do; the greeting (201) already tells it so.
    if (s.perms.post_denied || s.perms.pw != PW_NONE) {
        reply("401 Permission denied.\r\n");
        return;
    }
    const std::string& postdir = cfg().postdir;
    if (postdir.empty() || !db_make_post_dir(postdir.c_str())) {
        reply("402 File access failed.\r\n");
        return;
    }

    reply("320 OK, input VELK data (terminate with `.')\r\n");
    reply_flush();

    char reason[DB_REASON_SIZE] = "";
    db_entry_ptr entry =
        db_read_entry(nullptr, reason, DBR_CONNECTION | DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT);
    if (!entry) {
        if (db_errno() == DB_ERR_INVALID) {
            reply("501 Entry rejected: %s.\r\n", reason);
        } else {
            const char* text = db_err_text(db_errno());
            reply("402 Internal server error: %s.\r\n", text);
            log_msg(LOG_ERRORS, "Failed to write DB entry: %s.", text);
        }
        return;
    }

    char dir[256];
    bounded_format(dir, sizeof dir, "%s/%s", postdir.c_str(), category);
    if (db_post_entry(*entry, dir, id, reason)) {
        char title[256];
        db_field_text(*entry, SEC_DTITLE, 0, title, sizeof title);
        log_msg(LOG_INFO | LOG_POST, "Write: (via VELKP - %s) %s %08x %s",
                proc().remote_host.c_str(), category, static_cast<unsigned>(id), title);
        reply("200 VELK entry accepted.\r\n");
    } else {
        log_msg(LOG_ERRORS, "Failed to write DB entry: %s.", reason);
        if (db_errno() == DB_ERR_INVALID)
            reply("501 Entry rejected: %s.\r\n", reason);
        else
            reply("402 Server error: %s.\r\n", reason);
    }
}
