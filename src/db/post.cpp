// Posting entries into a directory under one disc ID, and the velk write
// command that validates a client's entry and posts it into postdir.
#include "db/post.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/categories.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/handlers.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/lookup.h"
#include "log/log.h"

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

namespace {

constexpr char POST_TEMP_PREFIX[] = ".velkd_post.";

// Deletes the temporary files of dead writers in dir (a writer killed
// between creating and renaming its file leaves one behind).
void clean_stale_post_temps(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const std::size_t plen = sizeof POST_TEMP_PREFIX - 1;
    while (struct dirent* de = readdir(d)) {
        if (std::strncmp(de->d_name, POST_TEMP_PREFIX, plen) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(de->d_name + plen, &end, 10);
        if (end == de->d_name + plen || *end != '.' || pid <= 0) continue;
        if (pid != getpid() && !pid_alive(static_cast<pid_t>(pid)))
            unlink((dir + "/" + de->d_name).c_str());
    }
    closedir(d);
}

// Creates an empty temporary file for a post into dir/name beside dir, in
// its parent directory: that directory holds category directories only, so
// neither an update nor a category scan takes the file for an entry (both
// skip names beginning with "."), and the rename stays on one file system.
// Gives the open descriptor and its path, or -1 when no file can be made.
int create_post_temp(const char* dir, std::string& temp) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    std::optional<std::string> parent = dir_name(d);
    if (!parent || parent->empty()) return -1;
    clean_stale_post_temps(*parent);
    static unsigned counter = 0;
    for (int tries = 0; tries < 10; tries++) {
        std::string path = *parent + "/" + POST_TEMP_PREFIX + std::to_string(getpid()) + "." +
                           std::to_string(counter++);
        if (path.size() > 255) return -1;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, cfg().db_file_mode);
        if (fd >= 0) {
            temp = path;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Writes the entry to f and closes it; false when any write failed.
bool write_and_close(std::FILE* f, const db_entry& entry) {
    bool ok = db_write_entry(f, entry, entry_form::file);
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace

bool db_post_entry(const db_entry& entry, const char* dir, std::uint32_t id, char* reason) {
    if (!db_has_discid(entry, id)) {
        char text[DB_REASON_SIZE];
        bounded_format(text, sizeof text, "discid %08x is not in the DB entry", static_cast<unsigned>(id));
        return fail(reason, text, DB_ERR_INVALID);
    }
    if (!db_make_post_dir(dir)) return fail(reason, "file access failed", DB_ERR_FILE);

    char path[256];
    bounded_format(path, sizeof path, "%s/%08x", dir, static_cast<unsigned>(id));

    // A file with other names (a database entry and its alias links, which
    // the database check rewrites through here) is replaced in place so that
    // every name sees the new text. Anything else is written whole to a
    // temporary file and renamed over the old name: a reader (an update
    // running at the same moment) sees the old or the new file, never a
    // partial one, and a failed write leaves the old file as it was.
    struct stat st {};
    bool in_place = lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
    if (!in_place) {
        std::string temp;
        int fd = create_post_temp(dir, temp);
        // No room even for the new name: the old file must not be touched.
        if (fd < 0 && (errno == ENOSPC || errno == EDQUOT))
            return fail(reason, "server filesystem full", DB_ERR_FILE);
        std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (fd >= 0 && f == nullptr) close(fd);
        if (f != nullptr) {
            if (!write_and_close(f, entry)) {
                unlink(temp.c_str());
                return fail(reason, "server filesystem full", DB_ERR_FILE);
            }
            db_file_perms(temp.c_str());
            if (rename(temp.c_str(), path) == 0) {
                db_set_errno(DB_OK);
                return true;
            }
            unlink(temp.c_str());
        } else if (!temp.empty()) {
            unlink(temp.c_str());
        }
        // No temporary file could be made or renamed here: write in place.
    }

    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        log_msg(LOG_ERRORS, "Couldn't open post file: %s (%d).", path, errno);
        return fail(reason, "file access failed", DB_ERR_FILE);
    }
    if (!write_and_close(f, entry)) {
        unlink(path);
        return fail(reason, "server filesystem full", DB_ERR_FILE);
    }
    db_file_perms(path);
    db_set_errno(DB_OK);
    return true;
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
