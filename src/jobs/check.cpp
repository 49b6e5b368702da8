// Database check and match check runs.
#include "jobs/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/format.h"
#include "core/list.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/match.h"
#include "db/store.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"

namespace {

constexpr const char* DISCID_NAME = "DISCID";

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

struct list_freer {
    void operator()(list_head* l) const { list_free(l); }
};
using set_ptr = std::unique_ptr<list_head, list_freer>;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool is_dot_name(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Puts "dir/name" into path and its status, read without following a
// symbolic link, into st. True for a regular file; otherwise logs why the
// file is skipped (counting it in unreadable when it cannot be stat'ed) and
// returns false.
bool stat_regular(int dfd, const std::string& dir, const char* name, char (&path)[256],
                  struct stat& st, int& unreadable) {
    bounded_format(path, sizeof path, "%s/%s", dir.c_str(), name);
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        log_msg(LOG_ERRORS, "Warning: can't stat file: %s", path);
        unreadable++;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (!is_dot_name(name)) log_msg(LOG_ERRORS, "Warning: ignoring non-file: %s", path);
        return false;
    }
    return true;
}

// An empty ordered set of numbers; logs msg and ends the process when
// memory is short.
set_ptr new_set(const char* msg) {
    list_head* l = list_init(0, nullptr, nullptr, nullptr);
    if (l == nullptr) {
        log_msg(LOG_ERRORS, "%s", msg);
        server_exit(1);
    }
    return set_ptr(l);
}

bool set_has(list_head* set, std::uintptr_t key) { return list_find(set, key) != nullptr; }

// Adds key to the ordered set; true when it was there already.
bool set_insert(list_head* set, std::uintptr_t key) {
    if (list_find(set, key) != nullptr) return true;
    if (list_add_cur(set, key) == nullptr) {
        log_msg(LOG_ERRORS, "Can't malloc linked list entry.");
        server_exit(1);
    }
    return false;
}

std::uintptr_t inode_key(const struct stat& st) { return static_cast<std::uintptr_t>(st.st_ino); }

// Opens an entry file for reading, never through a symbolic link and never
// blocking on something that is not a regular file.
int open_entry_fd(int dfd, const char* name) {
    return ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

file_ptr open_entry(int dfd, const char* name) {
    int fd = open_entry_fd(dfd, name);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) ::close(fd);
    return file_ptr(f);
}

// Reads the entry at path with the given read mode. Logs nothing: the
// result says which failure it was, for the caller's own message.
enum class read_result { ok, cannot_open, invalid, unreadable };

struct entry_read {
    read_result result = read_result::ok;
    db_entry_ptr entry;
    char reason[DB_REASON_SIZE] = {};
    int error = 0;
};

entry_read read_entry_file(int dfd, const char* name, unsigned mode) {
    entry_read r;
    file_ptr f = open_entry(dfd, name);
    if (!f) {
        r.result = read_result::cannot_open;
        r.error = errno;
        return r;
    }
    errno = 0;
    db_read_result got = db_read_entry(f.get(), r.reason, mode);
    r.error = errno;
    r.entry = std::move(got.entry);
    if (!r.entry) r.result = got.err == db_err::invalid ? read_result::invalid : read_result::unreadable;
    return r;
}

// Deletes a file at fix level 3 (a link itself, never what it points to);
// logs the removal only when it happened.
bool remove_file(int dfd, const char* name, const char* path) {
    if (::unlinkat(dfd, name, 0) == 0) return true;
    log_msg(LOG_ERRORS, "Warning: Couldn't remove %s (%d).", path, errno);
    return false;
}

// Logs and counts an entry file that did not read; false when it read. With
// remove_invalid (fix level 3) an invalid entry is deleted, not reported.
bool read_failed(const entry_read& r, int dfd, const char* name, const char* path,
                 bool remove_invalid, int& invalid, int& unreadable) {
    switch (r.result) {
    case read_result::ok: return false;
    case read_result::cannot_open:
        log_msg(LOG_ERRORS, "Warning: can't read VELK file: %s", path);
        unreadable++;
        return true;
    case read_result::invalid:
        if (!remove_invalid)
            log_msg(LOG_ERRORS, "Warning: invalid DB file: %s: %s", path, r.reason);
        else if (remove_file(dfd, name, path))
            log_msg(LOG_INFO, "Removing invalid DB file: %s: %s", path, r.reason);
        invalid++;
        return true;
    case read_result::unreadable:
        log_msg(LOG_ERRORS, "Warning: Can't read %s: %s (%d)", path, r.reason, r.error);
        unreadable++;
        return true;
    }
    return false;
}

// ---- db_check ----------------------------------------------------------------

struct check_counts {
    int checked = 0, links = 0, normal = 0, invalid = 0, unreadable = 0;
};

// The mode and owner of one database file: reported at fix level 1,
// repaired above, through a descriptor of that very file (opened without
// following a link), never by its path.
void check_mode_owner(int dfd, const char* name, const char* path, const struct stat& st,
                      int fix_lev) {
    const settings_t& c = cfg();
    const mode_t bits = st.st_mode & 0777;
    const bool mode_wrong = bits != (c.db_file_mode & 0777);
    const bool owner_wrong = st.st_uid != c.db_user || st.st_gid != c.db_group;
    fd_closer fd;
    if (fix_lev >= 2 && (mode_wrong || owner_wrong)) {
        fd.fd = open_entry_fd(dfd, name);
        struct stat now {};
        if (fd.fd >= 0 && (::fstat(fd.fd, &now) != 0 || now.st_ino != st.st_ino ||
                           now.st_dev != st.st_dev)) {
            ::close(fd.fd);
            fd.fd = -1;
        }
    }
    if (mode_wrong) {
        if (fix_lev >= 2) {
            if (fd.fd >= 0 && ::fchmod(fd.fd, c.db_file_mode & 0777) == 0)
                log_msg(LOG_INFO, "Set file mode on DB file: %s", path);
            else
                log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: Couldn't change perms on %s.", path);
        } else {
            log_msg(LOG_ERRORS, "Warning: incorrect mode %04o on DB file: %s",
                    static_cast<unsigned>(bits), path);
        }
    }
    if (owner_wrong) {
        if (fix_lev >= 2) {
            if (fd.fd >= 0 && ::fchown(fd.fd, c.db_user, c.db_group) == 0)
                log_msg(LOG_INFO, "Set owner/grp on DB file: %s", path);
            else
                log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Warning: Couldn't change owner on DB file: %s",
                        path);
        } else {
            log_msg(LOG_ERRORS, "Warning: incorrect owner/group on DB file: %s", path);
        }
    }
}

// Fix level 2 and 3: the repairs of one valid entry, then its rewrite.
void fix_entry(db_entry& e, int dfd, const std::string& dir, const char* name, const char* path,
               std::uint32_t id, list_head* inodes) {
    const settings_t& c = cfg();
    int changes = 0;
    if (!db_has_discid(e, id)) {
        // Only an ID whose low byte is the entry's track count may be added:
        // any other makes the entry unreadable under every name.
        if ((id & 0xffu) != static_cast<std::uint32_t>(e.track_count)) {
            log_msg(LOG_ERRORS, "Warning: DB entry %s missing %s", DISCID_NAME, name);
        } else {
            if (!db_add_discid(e, id)) {
                log_msg(LOG_ERRORS, "Can't malloc list entry");
                server_exit(1);
            }
            log_msg(LOG_INFO, "Added %s %08x to DB entry: %s", DISCID_NAME,
                    static_cast<unsigned>(id), path);
            changes++;
        }
    } else {
        db_check_links_at(dfd, dir, name, e, true);
    }
    if ((e.flags & EF_REVISION) == 0) {
        log_msg(LOG_INFO, "Added revision to DB entry: %s", path);
        changes++;
    }
    // The reader always renews the processed-by comment, so every valid
    // entry is rewritten and carries this server's mark afterwards.
    changes++;
    if (c.strip_ext && (e.flags & EF_EXT_DATA) != 0) {
        log_msg(LOG_ERRORS, "Stripping optional fields in DB entry: %s", path);
        if (!db_strip_ext(e)) {
            log_msg(LOG_ERRORS, "Failed to allocate memory to strip entry.");
            server_exit(1);
        }
        changes++;
    }
    // Replaced whole under every name (a failed write keeps the old file);
    // the file system is flushed once at the end of the run. The new file
    // joins the examined ones, so that its alias names count as links.
    struct stat st {};
    if (changes > 0) {
        if (!db_store_entry(dfd, dir, name, e, store_sync::later, false, &st))
            log_msg(LOG_ERRORS, "Warning: can't fix DB entry: %s", path);
        else
            set_insert(inodes, inode_key(st));
    }
}

// Fix level 1: what would be repaired is only reported.
void report_entry(const db_entry& e, int dfd, const std::string& dir, const char* name,
                  const char* path, std::uint32_t id) {
    if (!db_has_discid(e, id))
        log_msg(LOG_ERRORS, "Warning: DB entry %s missing %s", DISCID_NAME, name);
    if (proc().verbose) {
        if ((e.flags & EF_REVISION) == 0) log_msg(LOG_ERRORS, "Warning: DB entry missing rev: %s", path);
        if (cfg().strip_ext && (e.flags & EF_EXT_DATA) != 0)
            log_msg(LOG_ERRORS, "Warning: strippable optional fields in DB entry: %s", path);
    }
    db_check_links_at(dfd, dir, name, e, false);
}

void check_one(int dfd, const std::string& dir, const char* name, int fix_lev, list_head* inodes,
               check_counts& n) {
    // A rewrite in progress, or one a killed run left (then removed).
    if (name[0] == '.' && db_temp_name(dfd, name)) return;
    char path[256];
    struct stat st {};
    if (!stat_regular(dfd, dir, name, path, st, n.unreadable)) return;
    std::uint32_t id = 0;
    if (!db_entry_name_id(name, &id)) {
        if (fix_lev >= 3) {
            if (remove_file(dfd, name, path)) log_msg(LOG_INFO, "Removing non-VELK file: %s", path);
        } else {
            log_msg(LOG_ERRORS, "Warning: ignoring non-VELKfile: %s", path);
        }
        return;
    }

    n.checked++;
    if (st.st_nlink > 1 && set_insert(inodes, inode_key(st))) {
        n.links++;
        return;
    }
    check_mode_owner(dfd, name, path, st, fix_lev);

    entry_read r = read_entry_file(dfd, name, DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT);
    if (read_failed(r, dfd, name, path, fix_lev >= 3, n.invalid, n.unreadable)) return;

    if (fix_lev >= 2)
        fix_entry(*r.entry, dfd, dir, name, path, id, inodes);
    else
        report_entry(*r.entry, dfd, dir, name, path, id);
    n.normal++;
}

// ---- db_match_check ------------------------------------------------------------

struct match_counts {
    int total = 0, valid = 0, links = 0, invalid = 0, unreadable = 0;
    int matches = 0, cross = 0, with_matches = 0;
};

struct match_state {
    std::vector<set_ptr> ids;     // per category: disc IDs examined
    std::vector<set_ptr> inodes;  // per category: inodes examined
    match_counts n;
    bool reported = false;  // a match line was logged earlier in the run
};

// The matches of one valid entry (category ci, name id, status st).
void report_matches(match_state& s, int ci, const std::string& dir, std::uint32_t id,
                    const struct stat& st, const db_entry& e) {
    const std::vector<std::string>& cats = categories();
    long offsets[DB_MAX_TRACKS] = {};
    const int ntrks = e.track_count;
    for (int t = 0; t < ntrks && t < DB_MAX_TRACKS; t++) offsets[t] = e.offsets[t];
    match_list found = fuzzy_search(ntrks, offsets, e.disc_length);
    if (found.empty()) return;

    bool header = false;
    bool same_category = false;
    auto group_header = [&]() {
        if (header) return;
        header = true;
        if (s.reported) log_msg(LOG_INFO, "----------------");
        char title[256] = {};
        db_field_text(e, SEC_DTITLE, 0, title, sizeof title);
        log_msg(LOG_INFO, "--> %s/%08x: %s", cats[static_cast<std::size_t>(ci)].c_str(),
                static_cast<unsigned>(id), title);
        s.reported = true;
    };

    for (const match_record& m : found) {
        const int mc = m.category;
        if (mc < 0 || static_cast<std::size_t>(mc) >= cats.size()) continue;
        // Examined already (the pair was reported then), or this entry itself.
        if (set_has(s.ids[static_cast<std::size_t>(mc)].get(), m.discid)) continue;
        const char* mcat = cats[static_cast<std::size_t>(mc)].c_str();
        if (mc != ci) {
            group_header();
            log_msg(LOG_INFO, "*   %s/%08x: %s", mcat, static_cast<unsigned>(m.discid), m.title);
            s.n.matches++;
            s.n.cross++;
            continue;
        }
        char other[256];
        bounded_format(other, sizeof other, "%s/%08x", dir.c_str(), static_cast<unsigned>(m.discid));
        struct stat ost {};
        if (::stat(other, &ost) != 0) {
            log_msg(LOG_ERRORS, "Warning: can't stat file: %s", other);
            continue;
        }
        // An alias name of this entry.
        if (db_has_discid(e, id) && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino) continue;
        group_header();
        log_msg(LOG_INFO, "    %s/%08x: %s", mcat, static_cast<unsigned>(m.discid), m.title);
        s.n.matches++;
        same_category = true;
    }
    if (same_category) s.n.with_matches++;
}

void match_one(match_state& s, int ci, int dfd, const std::string& dir, const char* name) {
    match_counts& n = s.n;
    // An entry being written; the match check changes nothing, not even a
    // temporary file a killed run left.
    if (name[0] == '.' && db_temp_name(dfd, name, false)) return;
    char path[256];
    struct stat st {};
    if (!stat_regular(dfd, dir, name, path, st, n.unreadable)) return;
    std::uint32_t id = 0;
    if (!db_entry_name_id(name, &id)) {
        log_msg(LOG_ERRORS, "Warning: ignoring non-DB entry: %s", path);
        return;
    }

    n.total++;
    const auto c = static_cast<std::size_t>(ci);
    set_insert(s.ids[c].get(), id);
    if (st.st_nlink > 1 && set_insert(s.inodes[c].get(), inode_key(st))) {
        n.links++;
        return;
    }

    entry_read r = read_entry_file(dfd, name, 0);
    if (read_failed(r, dfd, name, path, false, n.invalid, n.unreadable)) return;
    n.valid++;
    report_matches(s, ci, dir, id, st, *r.entry);
}

// Opens a category directory; ends the process when it cannot. For a run
// that writes (no_links), a category that is a symbolic link is logged and
// skipped (an empty result).
dir_ptr open_category(const std::string& dir, bool no_links = false) {
    DIR* d = nullptr;
    if (no_links) {
        const int fd = db_open_category_dir(dir.c_str());
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return nullptr;
        d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (d == nullptr && fd >= 0) ::close(fd);
    } else {
        d = ::opendir(dir.c_str());
    }
    if (d == nullptr) {
        log_msg(LOG_ERRORS, "Can't open %s for reading.", dir.c_str());
        server_exit(1);
    }
    return dir_ptr(d);
}

std::string category_dir(const std::string& cat) {
    char dir[256];
    bounded_format(dir, sizeof dir, "%s/%s", cfg().velkdir.c_str(), cat.c_str());
    return dir;
}

}  // namespace

void db_check(int check_lev, int fix_lev) {
    (void)check_lev;  // accepted for the command line; the check is the same
    // The fixing levels rewrite entries, as the update does: they take its
    // lock, so that neither run's rewrite of an entry undoes the other's.
    named_lock* update = nullptr;
    if (fix_lev >= 2) {
        update = lock_find("update");
        if (update == nullptr) update = lock_create("update");
        if (lock_acquire(update, false) == 0) {
            log_msg(LOG_INFO, "Update already in progress.");
            server_exit(2);
        }
    }
    check_counts n;
    log_msg(LOG_INFO, "Checking the database.");
    const std::vector<std::string>& cats = categories();
    progress_start("Database check", cats.size());
    unsigned long done = 0;
    for (const std::string& cat : cats) {
        const std::string dir = category_dir(cat);
        log_msg(LOG_INFO, "Scanning %s.", dir.c_str());
        dir_ptr d = open_category(dir, fix_lev >= 2);
        if (!d) {
            progress_tick(++done, static_cast<unsigned long>(n.checked));
            continue;
        }
        set_ptr inodes = new_set("Can't malloc linked list.");
        while (const dirent* de = ::readdir(d.get())) {
            check_one(::dirfd(d.get()), dir, de->d_name, fix_lev, inodes.get(), n);
            progress_tick(done, static_cast<unsigned long>(n.checked));
        }
        progress_tick(++done, static_cast<unsigned long>(n.checked));
    }
    if (fix_lev >= 2 && !db_sync_noted())
        log_msg(LOG_ERRORS, "Warning: can't flush the database to disk (%d).", errno);
    lock_release(update);
    if (n.normal == 0) {
        log_msg(LOG_ERRORS, "No valid database entries.");
        server_exit(1);
    }
    progress_finish();
    progress_summary(LOG_INFO, "Checked %d database entries.", n.checked);
    progress_summary(LOG_INFO, "Found %d normal files, %d links, %d invalid, %d unreadable.",
                     n.normal, n.links, n.invalid, n.unreadable);
    progress_report();
    log_msg(LOG_INFO, "Done checking the database.");
}

void db_match_check() {
    log_msg(LOG_INFO, "Checking the database for matching entries.");
    const std::vector<std::string>& cats = categories();
    match_state s;
    try {
        s.ids.resize(cats.size());
        s.inodes.resize(cats.size());
    } catch (const std::bad_alloc&) {
        log_msg(LOG_ERRORS, "Can't allocate list heads.");
        server_exit(1);
    }
    for (std::size_t i = 0; i < cats.size(); i++) {
        s.ids[i] = new_set("Can allocate list head.");
        s.inodes[i] = new_set("Can't malloc linked list.");
    }

    progress_start("Match check", cats.size());
    for (std::size_t i = 0; i < cats.size(); i++) {
        const std::string dir = category_dir(cats[i]);
        dir_ptr d = open_category(dir);
        while (const dirent* de = ::readdir(d.get())) {
            match_one(s, static_cast<int>(i), ::dirfd(d.get()), dir, de->d_name);
            progress_tick(i, static_cast<unsigned long>(s.n.total));
        }
        progress_tick(i + 1, static_cast<unsigned long>(s.n.total));
    }

    const match_counts& n = s.n;
    if (n.valid == 0) {
        log_msg(LOG_ERRORS, "No valid database entries.");
        server_exit(1);
    }
    progress_finish();
    progress_summary(LOG_INFO,
                     "Found %d matches and %d cross-categorizations for %d database entries of %d.",
                     n.matches, n.cross, n.with_matches, n.total);
    progress_summary(LOG_INFO, "Ignored %d files: %d links, %d invalid, %d unreadable.",
                     n.total - n.valid, n.links, n.invalid, n.unreadable);
    progress_report();
    log_msg(LOG_INFO, "Done checking the database.");
}
