// The database update run.
#include "jobs/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/store.h"
#include "db/toc.h"
#include "log/log.h"
#include "replication/history.h"

namespace {

update_counts& counts() {
    static update_counts c;
    return c;
}

enum class action { replace, merge, duplicate };

// A post file whose entry is stored; it is removed only once the stored
// entries are on the disk and queued for every site (the end of the run).
struct done_post {
    std::size_t category;
    std::string name;
    dev_t dev;
    ino_t ino;
};

std::vector<done_post>& done_posts() {
    static std::vector<done_post>* v = new std::vector<done_post>;
    return *v;
}

// The directories of one category: the database's, the post directory's
// (open while its names are walked) and the duplicate directory's (opened
// when first needed).
struct category_dirs {
    std::size_t index;
    std::string cat, D, P, U;
    int dfd = -1, pfd = -1;
    fd_closer dup;
};

// Opens a post file for reading: only a regular file, never through a
// symbolic link. nullptr (errno set) otherwise.
std::FILE* open_regular_at(int dfd, const char* name) {
    int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
// process when it cannot. A symbolic link is not a directory here.
void ensure_dup_dir(const std::string& dir, bool follow) {
    const settings_t& c = cfg();
    struct stat st;
    if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) == 0) {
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

// The category's duplicate directory, opened without following a link.
int dup_dir(category_dirs& cd) {
    if (cd.dup.fd >= 0) return cd.dup.fd;
    ensure_dup_dir(cfg().dupdir, true);
    ensure_dup_dir(cd.U, false);
    cd.dup.fd = db_open_dir(cd.U.c_str());
    if (cd.dup.fd < 0) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "%s is not a directory.", cd.U.c_str());
        server_exit(1);
    }
    return cd.dup.fd;
}

// Removes a name of the post directory that is not an entry (a link is
// removed itself, never what it points to); true when it is counted (its
// status could be read).
bool remove_non_entry(const category_dirs& cd, const char* name) {
    const std::string path = cd.P + "/" + name;
    struct stat st;
    if (::fstatat(cd.pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        log_msg(LOG_ERRORS, "Warning: can't stat %s", path.c_str());
        return false;
    }
    ::unlinkat(cd.pfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    log_msg(LOG_INFO | LOG_UPDATE_ERR, "Non-VELK file: %s", path.c_str());
    return true;
}

// Deletes the post file only while it is still the file that was read: a
// submission stored since then (renamed over the name) stays for the next
// run instead of being lost.
void unlink_post_if_same(int pfd, const char* name, dev_t dev, ino_t ino) {
    struct stat now {};
    if (::fstatat(pfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (now.st_dev != dev || now.st_ino != ino) return;
    ::unlinkat(pfd, name, 0);
}

// Adds to target the disc IDs of source that fit it (whose low byte is its
// track count): an ID of another track count would make it unreadable.
void merge_fitting_discids(db_entry& target, const db_entry& source) {
    const list_head* from = source.sections[SEC_DISCID];
    if (from == nullptr) return;
    for (const list_entry* e = from->sentinel.next; e != &from->sentinel; e = e->next) {
        const std::uint32_t id = entry_discid(e);
        if ((id & 0xffu) != static_cast<std::uint32_t>(target.track_count)) continue;
        if (!db_add_discid(target, id)) {
            log_msg(LOG_ERRORS, "Can't malloc linked list entry.");
            server_exit(1);
        }
    }
}

// The entry as it is written to a file.
std::string file_text(const db_entry& e) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    if (f == nullptr) return {};
    db_write_entry(f, e);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Steps 5.2 to 5.10 for one post file P/f.
void update_one(category_dirs& cd, const char* f, std::uint32_t fid) {
    const settings_t& c = cfg();
    update_counts& n = counts();
    const bool verbose = proc().verbose;
    const std::string post = cd.P + "/" + f;
    char reason[DB_REASON_SIZE] = {};

    n.processed++;
    std::FILE* pf = open_regular_at(cd.pfd, f);
    if (pf == nullptr) {
        log_msg(LOG_INFO | LOG_UPDATE_ERR, "Can't read VELK file: %s", post.c_str());
        return;
    }
    struct stat post_st {};
    ::fstat(::fileno(pf), &post_st);
    auto [ne, ne_err] = db_read_entry(pf, reason, 0);
    int read_err = errno;
    std::fclose(pf);
    if (!ne) {
        if (ne_err == db_err::invalid) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Invalid DB file: %s: %s", post.c_str(), reason);
            n.bad++;
            unlink_post_if_same(cd.pfd, f, post_st.st_dev, post_st.st_ino);
        } else {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", post.c_str(), reason,
                    read_err);
            n.unreadable++;
        }
        return;
    }

    // The entry is stored under the name lookups open (a post file named
    // in upper case is the same disc ID).
    char name[16];
    bounded_format(name, sizeof name, "%08x", static_cast<unsigned>(fid));
    const std::string T = cd.D + "/" + name;
    db_entry_ptr oe;
    struct stat tst {};
    const bool t_is_link =
        ::fstatat(cd.dfd, name, &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tst.st_mode);
    // A symbolic link in the entry's place is no old entry: it is replaced
    // by the new file, never read or written through.
    if (!t_is_link) {
        if (std::FILE* tf = open_regular_at(cd.dfd, name)) {
            db_read_result old = db_read_entry(tf, reason, 0);
            int err = errno;
            std::fclose(tf);
            oe = std::move(old.entry);
            if (!oe && old.err != db_err::invalid) {
                log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", T.c_str(), reason,
                        err);
                return;
            }
        } else if (errno != ENOENT) {
            // An existing entry we cannot read is not replaced blindly.
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't read %s: %s (%d)", T.c_str(),
                    db_err_text(db_err::file), errno);
            return;
        }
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

    db_entry* written = ne.get();
    if (oe) {
        if (act == action::merge) {
            merge_fitting_discids(*oe, *ne);
            written = oe.get();
        } else {
            merge_fitting_discids(*ne, *oe);
            // The database already holds exactly this entry: a run stopped
            // after storing it and before queueing it. It is stored and
            // queued again rather than saved as its own duplicate.
            if (act == action::duplicate && file_text(*ne) == file_text(*oe)) act = action::replace;
        }
    }

    int tdfd = cd.dfd;
    std::string tdir = cd.D;
    if (act == action::duplicate) {
        if (!c.save_dups || c.dupdir.empty()) return;  // not saved: the post file stays
        tdfd = dup_dir(cd);
        tdir = cd.U;
    }
    if (!db_store_entry(tdfd, tdir, name, *written, store_sync::later, act != action::duplicate)) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't write VELK file: %s/%s", tdir.c_str(), name);
        return;
    }

    if (act == action::duplicate) {
        if (verbose) log_msg(LOG_INFO, "Duped %s/%s.", tdir.c_str(), name);
        n.duplicate++;
    } else {
        if (!uhist_add(cd.cat.c_str(), name)) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: couldn't update the history for %s/%08x",
                    cd.cat.c_str(), static_cast<unsigned>(fid));
            // Not queued: the post file stays, and the next run stores and
            // queues the entry again.
            n.updated++;
            return;
        }
        if (verbose) log_msg(LOG_INFO, "Updated %s.", T.c_str());
        n.updated++;
    }
    try {
        done_posts().push_back({cd.index, f, post_st.st_dev, post_st.st_ino});
    } catch (const std::bad_alloc&) {
        // Kept: the next run merges it again.
    }
}

// Removes the stale temporary files of killed writers from the database
// directory of a category.
void clean_db_temps(int dfd) {
    const int fd = ::fcntl(dfd, F_DUPFD_CLOEXEC, 3);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (const dirent* de = ::readdir(d))
        if (de->d_name[0] == '.') db_temp_name(dfd, de->d_name);
    ::closedir(d);
}

// The post files of every stored entry, once the database is on the disk
// and the entries are queued.
void remove_done_posts(const std::vector<std::string>& cats) {
    const settings_t& c = cfg();
    std::size_t open_cat = SIZE_MAX;
    fd_closer pdir;
    for (const done_post& d : done_posts()) {
        if (d.category != open_cat) {
            if (pdir.fd >= 0) ::close(pdir.fd);
            open_cat = d.category;
            pdir.fd = db_open_dir((c.postdir + "/" + cats[d.category]).c_str());
        }
        if (pdir.fd >= 0) unlink_post_if_same(pdir.fd, d.name.c_str(), d.dev, d.ino);
    }
    done_posts().clear();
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
    done_posts().clear();
    progress_start("Database update", cats.size());
    unsigned long done = 0;
    for (std::size_t ci = 0; ci < cats.size(); ci++) {
        category_dirs cd;
        cd.index = ci;
        cd.cat = cats[ci];
        cd.D = c.velkdir + "/" + cd.cat;
        cd.P = c.postdir + "/" + cd.cat;
        cd.U = c.dupdir + "/" + cd.cat;
        fd_closer pdir, ddir;
        pdir.fd = cd.pfd = db_open_category_dir(cd.P.c_str());
        if (cd.pfd >= 0) ddir.fd = cd.dfd = db_open_category_dir(cd.D.c_str());
        const int walk_fd = cd.dfd >= 0 ? ::fcntl(cd.pfd, F_DUPFD_CLOEXEC, 3) : -1;
        DIR* dir = walk_fd >= 0 ? ::fdopendir(walk_fd) : nullptr;
        if (dir == nullptr) {
            if (walk_fd >= 0) ::close(walk_fd);
            progress_tick(++done, static_cast<unsigned long>(n.processed));
            continue;
        }
        log_msg(LOG_INFO, "Updating %s.", cd.D.c_str());
        clean_db_temps(cd.dfd);
        while (struct dirent* de = ::readdir(dir)) {
            const char* f = de->d_name;
            if (std::strcmp(f, ".") == 0 || std::strcmp(f, "..") == 0) continue;
            // A post being written at this moment, or one a killed writer left.
            if (db_temp_name(cd.pfd, f)) continue;
            std::uint32_t id = 0;
            // Post files are named by their disc ID; any other name is not an
            // entry and would only land in the database under a name no
            // lookup uses.
            if (!db_entry_name_id(f, &id)) {
                if (remove_non_entry(cd, f)) n.bad++;
                continue;
            }
            update_one(cd, f, id);
            progress_tick(done, static_cast<unsigned long>(n.processed));
        }
        ::closedir(dir);
        progress_tick(++done, static_cast<unsigned long>(n.processed));
    }
    progress_finish();

    // The post files go only when what they hold is on the disk and queued
    // for every site; until then a crash leaves them for the next run.
    const bool synced = db_sync_noted();
    if (!synced) log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: can't flush the database to disk (%d).", errno);
    const bool queued = uhist_commit("all", true);
    if (!queued)
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: couldn't merge the xmit history update.");
    if (synced && queued) remove_done_posts(cats);
    done_posts().clear();
    lock_release(lock);
    progress_summary(LOG_INFO, "Processed %d database entries.", n.processed);
    progress_summary(LOG_INFO, "Updated %d, %d duplicate, %d bad, %d unreadable.", n.updated,
                     n.duplicate, n.bad, n.unreadable);
    progress_report();
    log_msg(LOG_INFO, "Done updating the database.");
}
