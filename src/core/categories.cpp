// The category list: the subdirectories of velkdir, in the order the
// directory listing gives them, at most 50, names of at most 32 characters.
#include "core/categories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"

namespace {

std::vector<std::string>& list() {
    // Never destroyed: processes end through exit() in server_exit.
    static auto* l = new std::vector<std::string>;
    return *l;
}

// True when the entry names a directory. The entry's own type answers for
// plain directories and other plain files; a symbolic link (which may lead
// to a directory) or an unknown type is asked of the file system.
bool names_directory(const std::string& root, unsigned char type, const char* name) {
    if (type == DT_DIR) return true;
    if (type != DT_UNKNOWN && type != DT_LNK) return false;
    std::string path = root + "/" + name;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void build_category_list() {
    std::vector<std::string>& cats = list();
    cats.clear();
    const std::string& root = cfg().velkdir;
    // Read with getdents64 into a buffer on the stack: the same entries in
    // the same order as a directory stream gives, without its heap buffer.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_msg(LOG_ERRORS, "Can't open database directory: %s (%d).", root.c_str(), errno);
        server_exit(1);
    }
    alignas(8) char buf[4096];
    ssize_t got;
    while (static_cast<int>(cats.size()) < MAX_CATEGORIES &&
           (got = ::getdents64(fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < got && static_cast<int>(cats.size()) < MAX_CATEGORIES;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_ino == 0) continue;  // a directory stream passes these over too
            std::size_t len = std::strlen(e->d_name);
            if (len > MAX_CATEGORY_LEN || e->d_name[0] == '.') continue;
            if (!names_directory(root, e->d_type, e->d_name)) continue;
            cats.emplace_back(e->d_name, len);
        }
    }
    ::close(fd);
    if (cats.empty()) log_msg(LOG_ERRORS, "Database is empty.");
}

const std::vector<std::string>& categories() { return list(); }

int category_index(const char* name) {
    if (name == nullptr) return -1;
    const std::vector<std::string>& cats = list();
    for (std::size_t i = 0; i < cats.size(); i++)
        if (cats[i] == name) return static_cast<int>(i);
    return -1;
}

void set_categories(std::vector<std::string> names) { list() = std::move(names); }
