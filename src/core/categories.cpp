// The category list: the subdirectories of velkdir, in the order the
// directory listing gives them, at most 50, names of at most 32 characters.
#include "core/categories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dir_reader.h"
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
bool names_directory(const std::string& root, const dirent64* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    std::string path = root + "/" + e->d_name;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void build_category_list() {
    std::vector<std::string>& cats = list();
    cats.clear();
    const std::string& root = cfg().velkdir;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_msg(LOG_ERRORS, "Can't open database directory: %s (%d).", root.c_str(), errno);
        server_exit(1);
    }
    dir_reader listing(fd);
    while (static_cast<int>(cats.size()) < MAX_CATEGORIES) {
        const dirent64* e = listing.next();
        if (e == nullptr) break;
        std::size_t len = std::strlen(e->d_name);
        if (len > MAX_CATEGORY_LEN || e->d_name[0] == '.') continue;
        if (!names_directory(root, e)) continue;
        cats.emplace_back(e->d_name, len);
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
