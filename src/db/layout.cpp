/*
 * Maps entries to names on disk and keeps those names consistent. An entry is a file in a category
 * directory named by its disc ID, and its other disc IDs are further hard links to the same inode.
 * The link check takes one name as the reference and compares the others with it, working relative
 * to an open directory descriptor; the path-based variant only opens and closes that descriptor
 * around it. Counting goes by names, so an entry linked under two disc IDs counts twice.
 */
#include "db/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "log/log.h"

// The ID is zero-padded lowercase hexadecimal: root "/db", category "rock" and ID 0x1a2b give
// "/db/rock/00001a2b".
std::string db_entry_path(const std::string& root, const std::string& category, std::uint32_t id) {
    char path[256];
    bounded_format(path, sizeof path, "%s/%s/%08x", root.c_str(), category.c_str(),
                   static_cast<unsigned>(id));
    return path;
}

bool db_is_entry_name(const char* name) {
    // Only the length decides, not the characters: "notes.tx" passes here, though db_entry_name_id
    // turns it down.
    return std::strlen(name) == 8 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool db_entry_name_id(const char* name, std::uint32_t* id) {
    return std::strlen(name) == 8 && parse_hex_fixed(name, 8, *id);
}

int db_file_perms(const char* path) {
    const settings_t& s = cfg();
    return set_file_mode(path, s.db_file_mode, s.db_user, s.db_group);
}

int db_dir_perms(const char* path) {
    const settings_t& s = cfg();
    // Through the opened directory: a link put in its place is not followed.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A symbolic link or a non-directory also ends here, because of O_NOFOLLOW and O_DIRECTORY.
    if (fd < 0) {
        log_msg(LOG_ERRORS, "Can't stat: %s (%d).", path, errno);
        return 1;
    }
    const int r = set_fd_mode(fd, path, s.db_dir_mode, s.db_user, s.db_group);
    close(fd);
    return r;
}

void db_check_links_at(int dfd, const std::string& dir, const char* file, const db_entry& entry,
                       bool fix) {
    char p[256];
    bounded_format(p, sizeof p, "%s/%s", dir.c_str(), file);
    struct stat ps {};
    // ps is the reference for every comparison below, so without it nothing can be checked.
    if (fstatat(dfd, file, &ps, AT_SYMLINK_NOFOLLOW) != 0) {
        log_msg(LOG_ERRORS, "Can't stat DB entry: %s.", p);
        return;
    }
    const bool verbose = proc().verbose;
    const list_head* ids = entry.sections[SEC_DISCID];
    if (ids == nullptr) return;
    for (const list_entry* d = ids->sentinel.next; d != &ids->sentinel; d = d->next) {
        char name[16];
        bounded_format(name, sizeof name, "%08x", static_cast<unsigned>(entry_discid(d)));
        // The reference name is itself normally in the list and needs no link.
        if (std::strcmp(name, file) == 0) continue;
        char a[256];
        bounded_format(a, sizeof a, "%s/%s", dir.c_str(), name);
        struct stat as {};
        if (fstatat(dfd, name, &as, AT_SYMLINK_NOFOLLOW) == 0) {
            // Inode numbers are unique only within one device, so both are compared. A name that
            // belongs to another file is only reported, even with fix: replacing it could drop the
            // last name of a different entry.
            if (verbose && (as.st_ino != ps.st_ino || as.st_dev != ps.st_dev)) {
                log_msg(LOG_ERRORS, "Warning: %s (ino %u) not linked to %s (ino %u)", a,
                        static_cast<unsigned>(as.st_ino), p, static_cast<unsigned>(ps.st_ino));
            }
        } else if (errno == ENOENT) {
            // Only a name known to be absent is created. With IDs 0000000a and 0000000b and file
            // "0000000a", the first is skipped and the second is linked.
            if (fix) {
                // linkat without AT_SYMLINK_FOLLOW links the name itself.
                if (linkat(dfd, file, dfd, name, 0) != 0)
                    log_msg(LOG_ERRORS, "Can't link %s to %s", a, p);
                else if (verbose)
                    log_msg(LOG_INFO, "Linked %s to %s.", a, p);
            } else if (verbose) {
                log_msg(LOG_INFO, "Link from %s to %s missing.", a, p);
            }
        } else {
            log_msg(LOG_ERRORS, "Can't stat DB entry: %s", a);
        }
    }
}

void db_check_links(const db_entry& entry, const std::string& dir, const std::string& file, bool fix) {
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        char p[256];
        bounded_format(p, sizeof p, "%s/%s", dir.c_str(), file.c_str());
        log_msg(LOG_ERRORS, "Can't stat DB entry: %s.", p);
        return;
    }
    db_check_links_at(dfd, dir, file.c_str(), entry, fix);
    close(dfd);
}

long db_count_entries(std::vector<int>* per_category) {
    const std::vector<std::string>& cats = categories();
    // Zeroing first discards old contents and leaves 0 for categories skipped below. Three names,
    // an unopenable directory and two names give {3, 0, 2} and a total of 5.
    if (per_category != nullptr) per_category->assign(cats.size(), 0);
    long total = 0;
    for (std::size_t i = 0; i < cats.size(); i++) {
        char path[256];
        bounded_format(path, sizeof path, "%s/%s", cfg().velkdir.c_str(), cats[i].c_str());
        DIR* d = opendir(path);
        if (d == nullptr) continue;
        int n = 0;
        while (const dirent* de = readdir(d)) {
            if (db_is_entry_name(de->d_name)) n++;
        }
        closedir(d);
        if (per_category != nullptr) (*per_category)[i] = n;
        total += n;
    }
    return total;
}
