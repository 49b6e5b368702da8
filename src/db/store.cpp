// Whole-file replacement of entry files relative to an opened directory.
#include "db/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/format.h"
#include "core/locks.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "log/log.h"

namespace {

constexpr char TEMP_PREFIX[] = ".velkd_tmp.";
constexpr std::size_t TEMP_PREFIX_LEN = sizeof TEMP_PREFIX - 1;

// A temporary name of this process that it has not used before; tag keeps
// names for different uses apart.
std::string next_temp_name(const char* tag) {
    static unsigned counter = 0;
    return std::string(TEMP_PREFIX) + std::to_string(getpid()) + "." + tag +
           std::to_string(counter++);
}

// Creates a new empty temporary file in dfd, exclusively; its name goes to
// out. The descriptor, or -1 when none can be made.
int create_temp(int dfd, std::string& out) {
    for (int tries = 0; tries < 10; tries++) {
        out = next_temp_name("");
        int fd = openat(dfd, out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        cfg().db_file_mode & 07777);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the entry to fd with the database mode and owner; closes fd.
bool write_temp(int fd, const char* path, const db_entry& entry, store_sync sync) {
    std::FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    bool ok = db_write_entry(f, entry, entry_form::file) && std::fflush(f) == 0;
    const settings_t& c = cfg();
    if (ok) set_fd_mode(fd, path, c.db_file_mode, c.db_user, c.db_group);
    if (ok && sync == store_sync::now && fsync(fd) != 0) ok = false;
    int err = errno;
    if (std::fclose(f) != 0) ok = false;
    else errno = err;
    return ok;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of the entry's disc IDs that were names of the replaced file
// are moved to the new file, each by a link under a temporary name renamed
// over it; one that cannot be moved keeps the old entry whole.
void repoint_aliases(int dfd, const std::string& dir, const char* name, const db_entry& entry,
                     const struct stat& old) {
    const list_head* ids = entry.sections[SEC_DISCID];
    if (ids == nullptr) return;
    for (const list_entry* d = ids->sentinel.next; d != &ids->sentinel; d = d->next) {
        char alias[16];
        bounded_format(alias, sizeof alias, "%08x", static_cast<unsigned>(entry_discid(d)));
        if (std::strcmp(alias, name) == 0) continue;
        struct stat as {};
        if (fstatat(dfd, alias, &as, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(as, old)) continue;
        const std::string tmp = next_temp_name("l");
        if (linkat(dfd, name, dfd, tmp.c_str(), 0) == 0 &&
            renameat(dfd, tmp.c_str(), dfd, alias) == 0)
            continue;
        unlinkat(dfd, tmp.c_str(), 0);
        char a[256], p[256];
        bounded_format(a, sizeof a, "%s/%s", dir.c_str(), alias);
        bounded_format(p, sizeof p, "%s/%s", dir.c_str(), name);
        log_msg(LOG_ERRORS, "Can't link %s to %s", a, p);
    }
}

struct noted_fs {
    dev_t dev;
    int fd;
};

std::vector<noted_fs>& noted() {
    static std::vector<noted_fs>* v = new std::vector<noted_fs>;
    return *v;
}

}  // namespace

fd_closer::~fd_closer() {
    if (fd >= 0) close(fd);
}

int db_open_dir(const char* path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int db_open_category_dir(const char* path) {
    const int fd = db_open_dir(path);
    if (fd < 0 && errno != ENOENT) {
        const int err = errno;
        struct stat st {};
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            log_msg(LOG_ERRORS, "Warning: %s is a symbolic link; skipped.", path);
        errno = err;
    }
    return fd;
}

bool db_temp_name(int dfd, const char* name, bool remove_stale) {
    if (std::strncmp(name, TEMP_PREFIX, TEMP_PREFIX_LEN) != 0) return false;
    char* end = nullptr;
    const long pid = std::strtol(name + TEMP_PREFIX_LEN, &end, 10);
    if (end == name + TEMP_PREFIX_LEN || *end != '.' || pid <= 0) return false;
    if (remove_stale && pid != getpid() && !pid_alive(static_cast<pid_t>(pid)))
        unlinkat(dfd, name, 0);
    return true;
}

bool db_store_entry(int dfd, const std::string& dir, const char* name, const db_entry& entry,
                    store_sync sync, bool link_aliases, struct stat* written) {
    struct stat old {};
    const bool had_names = fstatat(dfd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode) && old.st_nlink > 1;
    std::string tmp;
    const int fd = create_temp(dfd, tmp);
    if (fd < 0) return false;
    const std::string tmp_path = dir + "/" + tmp;
    if (written != nullptr) fstat(fd, written);
    if (!write_temp(fd, tmp_path.c_str(), entry, sync) ||
        renameat(dfd, tmp.c_str(), dfd, name) != 0) {
        const int err = errno;
        unlinkat(dfd, tmp.c_str(), 0);
        errno = err;
        return false;
    }
    if (sync == store_sync::now)
        fsync(dfd);
    else
        db_sync_note(dfd);
    if (had_names) repoint_aliases(dfd, dir, name, entry, old);
    if (link_aliases) db_check_links_at(dfd, dir, name, entry, true);
    return true;
}

void db_sync_note(int dfd) {
    struct stat st {};
    if (fstat(dfd, &st) != 0) return;
    for (const noted_fs& n : noted())
        if (n.dev == st.st_dev) return;
    const int fd = fcntl(dfd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) noted().push_back({st.st_dev, fd});
}

bool db_sync_noted() {
    bool ok = true;
    for (const noted_fs& n : noted()) {
        if (syncfs(n.fd) != 0) ok = false;
        close(n.fd);
    }
    noted().clear();
    return ok;
}
