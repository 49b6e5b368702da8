// Posting entries into a directory under one disc ID.
#include "db/post.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/categories.h"
#include "core/format.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/lookup.h"
#include "db/store.h"
#include "log/log.h"

namespace {

void set_reason(char* reason, const char* text) {
    if (reason != nullptr) bounded_format(reason, DB_REASON_SIZE, "%s", text);
}

db_err fail(char* reason, const char* text, db_err e) {
    set_reason(reason, text);
    return e;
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

db_err db_post_entry(const db_entry& entry, const char* dir, std::uint32_t id, char* reason) {
    if (!db_has_discid(entry, id)) {
        char text[DB_REASON_SIZE];
        bounded_format(text, sizeof text, "discid %08x is not in the DB entry", static_cast<unsigned>(id));
        return fail(reason, text, db_err::invalid);
    }
    if (!db_make_post_dir(dir)) return fail(reason, "file access failed", db_err::file);
    // The directory itself is never a symbolic link: a planted link would
    // make the file land wherever it points.
    const int dfd = db_open_dir(dir);
    if (dfd < 0) {
        log_msg(LOG_ERRORS, "%s is not a directory.", dir);
        return fail(reason, "file access failed", db_err::file);
    }
    char name[16];
    bounded_format(name, sizeof name, "%08x", static_cast<unsigned>(id));
    // Written whole beside the old file and renamed over it, file and
    // directory on the disk before the caller reports the entry accepted.
    const bool ok = db_store_entry(dfd, dir, name, entry, store_sync::now, false);
    const int err = errno;
    close(dfd);
    if (ok) return db_err::ok;
    if (err == ENOSPC || err == EDQUOT || err == EFBIG)
        return fail(reason, "server filesystem full", db_err::file);
    char path[256];
    bounded_format(path, sizeof path, "%s/%s", dir, name);
    log_msg(LOG_ERRORS, "Couldn't open post file: %s (%d).", path, err);
    return fail(reason, "file access failed", db_err::file);
}
