// Database update run and the update command.
#include "db/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/categories.h"
#include "core/conn.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"
#include "replication/history.h"

namespace {

update_counts& counts() {
    static update_counts c;
    return c;
}

enum class action { replace, merge, duplicate };

// Opens a post file for reading: only a regular file, never through a
// symbolic link. nullptr (errno set) otherwise.
std::FILE* open_post_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) ::close(fd);
    return f;
}

// Makes sure dir exists as a directory (duplicate directories); ends the
// process when it cannot.
void ensure_dup_dir(const std::string& dir) {
    const settings_t& c = cfg();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "%s is not a directory.", dir.c_str());
            server_exit(1);
        }
        return;
    }
    if (::mkdir(dir.c_str(), c.db_dir_mode) != 0) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Failed to create dup dir %s (%d).", dir.c_str(),
                errno);
        server_exit(1);
    }
    db_dir_perms(dir.c_str());
}

// Removes a name of the post directory that is not an entry; true when
// it is counted (its status could be read).
bool remove_non_entry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        log_msg(LOG_ERRORS, "Warning: can't stat %s", path.c_str());
        return false;
    }
    if (S_ISDIR(st.st_mode))
        ::rmdir(path.c_str());
    else
        ::unlink(path.c_str());
    log_msg(LOG_INFO | LOG_UPDATE_ERR, "Non-VELK file: %s", path.c_str());
    return true;
}

// Deletes the post file only while it is still the file that was read: a
// submission stored since then (renamed over the name) stays for the next
// run instead of being lost.
void unlink_post_if_same(const std::string& post, const struct stat& read_st) {
    struct stat now {};
    if (::lstat(post.c_str(), &now) != 0) return;
    if (now.st_dev != read_st.st_dev || now.st_ino != read_st.st_ino) return;
    ::unlink(post.c_str());
}

// Steps 5.2 to 5.10 for one post file P/f.
void update_one(const std::string& cat, const std::string& D, const std::string& P,
                const std::string& U, const char* f, std::uint32_t fid) {
    const settings_t& c = cfg();
    update_counts& n = counts();
    const bool verbose = proc().verbose;
    const std::string post = P + "/" + f;
    char reason[DB_REASON_SIZE] = {};

    n.processed++;
    std::FILE* pf = open_post_file(post);
    if (pf == nullptr) {
        log_msg(LOG_INFO | LOG_UPDATE_ERR, "Can't read VELK file: %s", post.c_str());
        return;
    }
    struct stat post_st {};
    ::fstat(::fileno(pf), &post_st);
    db_entry_ptr ne = db_read_entry(pf, reason, 0);
    int read_err = errno;
    std::fclose(pf);
    if (!ne) {
        if (db_errno() == DB_ERR_INVALID) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Invalid DB file: %s: %s", post.c_str(), reason);
            n.bad++;
            unlink_post_if_same(post, post_st);
        } else {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", post.c_str(), reason,
                    read_err);
            n.unreadable++;
        }
        return;
    }

    const std::string T = D + "/" + f;
    db_entry_ptr oe;
    if (std::FILE* tf = std::fopen(T.c_str(), "re")) {
        oe = db_read_entry(tf, reason, 0);
        int err = errno;
        std::fclose(tf);
        if (!oe && db_errno() != DB_ERR_INVALID) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", T.c_str(), reason, err);
            return;
        }
    } else if (errno != ENOENT) {
        // An existing entry we cannot read is not replaced blindly.
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", T.c_str(),
                db_err_text(DB_ERR_FILE), errno);
        return;
    }

    action act;
    switch (c.dup_policy) {
    case DUP_ALWAYS: act = action::replace; break;
    case DUP_NEVER: act = oe ? action::duplicate : action::replace; break;
    case DUP_COMPARE:
        if (!oe) {
            act = action::replace;
        } else {
            int cmp = db_compare_entries(*ne, *oe);
            act = cmp == 0 ? action::merge : (cmp > 0 ? action::replace : action::duplicate);
        }
        break;
    default:
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Unknown dup policy: %d", c.dup_policy);
        server_exit(1);
    }

    std::string target;
    if (act == action::duplicate) {
        if (!c.save_dups || c.dupdir.empty()) return;  // not saved: the post file stays
        ensure_dup_dir(c.dupdir);
        ensure_dup_dir(U);
        target = U + "/" + f;
    } else {
        target = T;
    }

    db_entry* written = ne.get();
    if (oe) {
        if (act == action::merge) {
            db_merge_discids(*oe, *ne);
            written = oe.get();
        } else {
            db_merge_discids(*ne, *oe);
        }
    }

    std::FILE* out = std::fopen(target.c_str(), "we");
    if (out == nullptr) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't write VELK file: %s", target.c_str());
        return;
    }
    bool ok = db_write_entry(out, *written);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't write VELK file: %s", target.c_str());
        ::unlink(target.c_str());
        return;
    }
    db_file_perms(target.c_str());

    if (act == action::duplicate) {
        if (verbose) log_msg(LOG_INFO, "Duped %s.", target.c_str());
        n.duplicate++;
    } else {
        db_check_links(*written, D, f, true);
        if (uhist_add(cat.c_str(), f) == 0)
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: couldn't update the history for %s/%08x",
                    cat.c_str(), static_cast<unsigned>(fid));
        if (verbose) log_msg(LOG_INFO, "Updated %s.", target.c_str());
        n.updated++;
    }
    unlink_post_if_same(post, post_st);
}

}  // namespace

int db_compare_entries(const db_entry& ne, const db_entry& oe) {
    if (ne.track_count != oe.track_count ||
        !toc_match(ne.offsets, oe.offsets, ne.disc_length, oe.disc_length, ne.track_count))
        return -1;
    if (ne.revision == -1) return oe.revision == -1 ? 0 : 1;
    if (oe.revision == -1) return -1;
    long long diff = static_cast<long long>(ne.revision) - oe.revision;
    if (diff > INT_MAX) return INT_MAX;
    if (diff < INT_MIN) return INT_MIN;
    return static_cast<int>(diff);
}

const update_counts& db_update_counts() { return counts(); }

void db_update() {
    const settings_t& c = cfg();
    // Without a post directory there is nothing to merge (and category
    // names must not be taken as directories of the root).
    if (c.velkdir == c.postdir || c.postdir.empty()) return;

    named_lock* lock = lock_find("update");
    if (lock == nullptr) lock = lock_create("update");
    if (lock_acquire(lock, false) == 0) {
        log_msg(LOG_INFO, "Update already in progress.");
        server_exit(2);
    }

    log_msg(LOG_INFO, "Updating the database:");
    update_counts& n = counts();
    n = update_counts{};

    const std::vector<std::string>& cats = categories();
    progress_start("Database update", cats.size());
    unsigned long done = 0;
    for (const std::string& cat : cats) {
        const std::string D = c.velkdir + "/" + cat;
        const std::string P = c.postdir + "/" + cat;
        const std::string U = c.dupdir + "/" + cat;
        DIR* dir = ::opendir(P.c_str());
        if (dir == nullptr) {
            progress_tick(++done, static_cast<unsigned long>(n.processed));
            continue;
        }
        log_msg(LOG_INFO, "Updating %s.", D.c_str());
        while (struct dirent* de = ::readdir(dir)) {
            const char* f = de->d_name;
            if (std::strcmp(f, ".") == 0 || std::strcmp(f, "..") == 0) continue;
            std::uint32_t id = 0;
            // Post files are written as "%08x"; any other name is not an entry
            // and would only land in the database under a name no lookup uses.
            if (!db_entry_name_id(f, &id)) {
                if (remove_non_entry(P + "/" + f)) n.bad++;
                continue;
            }
            update_one(cat, D, P, U, f, id);
            progress_tick(done, static_cast<unsigned long>(n.processed));
        }
        ::closedir(dir);
        progress_tick(++done, static_cast<unsigned long>(n.processed));
    }
    progress_finish();

    if (uhist_commit("all", true) == 0)
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: couldn't merge the xmit history update.");
    lock_release(lock);
    progress_summary(LOG_INFO, "Processed %d database entries.", n.processed);
    progress_summary(LOG_INFO, "Updated %d, %d duplicate, %d bad, %d unreadable.", n.updated,
                     n.duplicate, n.bad, n.unreadable);
    progress_report();
    log_msg(LOG_INFO, "Done updating the database.");
}

void cmd_update(session& s, arg_record& a) {
    if (a.nwords != 1) {
        reply("500 Command syntax error.\r\n");
        return;
    }
    // As for posting: a host whose rule names a password updates only after
    // it has validated.
    if (s.perms.update_denied || s.perms.pw != PW_NONE) {
        reply("401 Permission denied.\r\n");
        return;
    }
    // Flush what is pending so the child has nothing of the parent's to send.
    reply_flush();
    pid_t pid = fork_child();
    if (pid < 0) {
        int err = errno;
        reply("402 Unable to update the database.\r\n");
        log_msg(LOG_ERRORS, "Can't fork child for update (%d).", err);
        return;
    }
    if (pid > 0) {
        // SIGCHLD is ignored, so the system reaps the child: no wait here.
        reply("200 Updating the database.\r\n");
        return;
    }
    // The child lets go of the connection. Descriptors 0-2 are put on
    // /dev/null rather than left closed, so that no file opened later can
    // take their numbers and receive stray output.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; fd++) {
        if (null_fd >= 0)
            ::dup2(null_fd, fd);
        else
            ::close(fd);
    }
    if (null_fd > 2) ::close(null_fd);
    db_update();
    fuzzy_build();
    server_exit(0, false);
}
