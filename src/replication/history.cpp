// Transmit history file, held transmit queue and update-history file.
#include "replication/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/categories.h"
#include "core/list.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "replication/sites.h"

namespace {

struct hist_state {
    list_head* queue = nullptr;  // the held queue; user data = malloc'ed site name
    std::string uhist_path;      // update-history file, empty when none
    std::FILE* uhist = nullptr;  // its append stream
};

// Never destroyed: server_exit may use it after static destructors ran.
hist_state& state() {
    static hist_state* s = new hist_state;
    return *s;
}

named_lock* hist_lock() {
    named_lock* l = lock_find("hist");
    return l != nullptr ? l : lock_create("hist");
}

// Queue pairs are packed into the data word: category position in the high
// half, disc ID in the low half, so numeric order is the queue's order.
std::uintptr_t pack(int cat, std::uint32_t id) {
    return (static_cast<std::uintptr_t>(static_cast<unsigned>(cat)) << 32) | id;
}
int pair_cat(std::uintptr_t d) { return static_cast<int>(d >> 32); }
std::uint32_t pair_id(std::uintptr_t d) { return static_cast<std::uint32_t>(d & 0xFFFFFFFFu); }

int pair_compare(std::uintptr_t data, std::uintptr_t key) {
    return data < key ? -1 : (data > key ? 1 : 0);
}
void free_site_name(std::uintptr_t p) { std::free(reinterpret_cast<void*>(p)); }

const char* queue_site(const list_head* q) { return reinterpret_cast<const char*>(q->user_data); }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eight hex digits at p followed only by an optional line end.
bool parse_eight_hex(const char* p, std::uint32_t& out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (!is_hex(p[i])) return false;
        char c = p[i];
        unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = (v << 4) | d;
    }
    const char* rest = p + 8;
    if (*rest == '\r') rest++;
    if (*rest == '\n') rest++;
    if (*rest != '\0') return false;
    out = v;
    return true;
}

// Reads one line of at most HIST_LINE_MAX characters into buf (line feed
// removed). An over-long line is consumed whole and reported by *longer.
bool read_line(std::FILE* f, char (&buf)[HIST_LINE_MAX + 2], bool* longer) {
    *longer = false;
    if (std::fgets(buf, sizeof buf, f) == nullptr) return false;
    std::size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[--len] = '\0';
    } else if (!std::feof(f)) {
        *longer = true;
        for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
        }
    }
    if (len > HIST_LINE_MAX) *longer = true;
    return true;
}

[[noreturn]] void fatal_xmit(const char* msg) {
    log_msg(LOG_ERRORS | LOG_XMIT_ERR, "%s", msg);
    server_exit(1);
}

[[noreturn]] void tmp_write_failed(const std::string& tmp) {
    log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't write tmp history file: %s.", tmp.c_str());
    server_exit(1);
}

void put_entry(std::FILE* out, const std::string& tmp, const char* cat, std::uint32_t id) {
    if (std::fprintf(out, HIST_ENTRY_FMT, cat, static_cast<unsigned>(id)) < 0)
        tmp_write_failed(tmp);
}

enum class rewrite_op { load, commit };

// The read-modify-write of the history file shared by hist_load and
// hist_commit (see history.h). True when the file was rewritten.
bool hist_rewrite(rewrite_op op, const char* site) {
    hist_state& st = state();
    const settings_t& c = cfg();
    const char* path = c.hist_path.c_str();
    named_lock* lock = hist_lock();
    lock_acquire(lock, true);

    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, c.file_mode);
    if (fd >= 0) {
        ::close(fd);
        set_file_mode(path, c.file_mode, c.user, c.group);
    }

    std::FILE* in = std::fopen(path, "re");
    if (in == nullptr) {
        log_msg(LOG_ERRORS, "Can't open history file: %s.", path);
        lock_release(lock);
        return false;
    }
    std::string tmp = temp_file_create();
    std::FILE* out = std::fopen(tmp.c_str(), "we");
    if (out == nullptr) {
        log_msg(LOG_ERRORS, "Can't open tmp history file: %s.", tmp.c_str());
        std::fclose(in);
        temp_file_remove(tmp);
        lock_release(lock);
        return false;
    }

    if (op == rewrite_op::load) {
        char* name = strdup(site);
        if (name == nullptr) fatal_xmit("Can't malloc list string.");
        list_head* q = list_init(reinterpret_cast<std::uintptr_t>(name), pair_compare, nullptr,
                                 free_site_name);
        if (q == nullptr) {
            std::free(name);
            fatal_xmit("Can't malloc linked list.");
        }
        st.queue = q;
        exit_hooks_registry().write_held_history = [] {
            if (state().queue != nullptr && !lock_held(lock_find("hist"))) hist_commit();
        };
    }
    const char* own = queue_site(st.queue);

    enum class mode { none, copying, taking } m = mode::none;
    char buf[HIST_LINE_MAX + 2];
    bool longer = false;
    while (read_line(in, buf, &longer)) {
        if (longer) continue;
        hist_line l = hist_parse_line(buf);
        if (l.kind == hist_line_kind::start) {
            if (l.name == own) {
                m = mode::taking;
            } else {
                m = mode::copying;
                if (std::fprintf(out, HIST_START_FMT, l.name.c_str()) < 0) tmp_write_failed(tmp);
            }
        } else if (l.kind == hist_line_kind::entry && m != mode::none) {
            if (category_index(l.name.c_str()) < 0) continue;
            if (m == mode::copying)
                put_entry(out, tmp, l.name.c_str(), l.discid);
            else
                hist_add(l.name.c_str(), l.discid);
        }
    }

    if (op == rewrite_op::commit && st.queue->count > 0) {
        if (std::fprintf(out, HIST_START_FMT, own) < 0) tmp_write_failed(tmp);
        const std::vector<std::string>& cats = categories();
        for (list_entry* e = st.queue->first(); e != st.queue->head(); e = e->next) {
            int ci = pair_cat(e->data);
            if (ci < 0 || static_cast<std::size_t>(ci) >= cats.size()) continue;
            put_entry(out, tmp, cats[ci].c_str(), pair_id(e->data));
        }
    }

    std::fclose(in);
    bool write_ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !write_ok) tmp_write_failed(tmp);

    if (!temp_file_commit(tmp, path)) {
        if (::unlink(path) != 0 && errno != ENOENT) {
            log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't unlink %s (%d).", path, errno);
            server_exit(1);
        }
        if (link_file(tmp.c_str(), path) != 0) {
            log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't link %s to %s (%d).", tmp.c_str(), path,
                    errno);
            server_exit(1);
        }
        temp_file_remove(tmp);
    }

    if (op == rewrite_op::commit) hist_drop();
    lock_release(lock);
    return true;
}

}  // namespace

// ---- Line formats ----------------------------------------------------------------

hist_line hist_parse_line(const char* text) {
    hist_line l;
    if (text == nullptr) return l;
    std::size_t start_len = std::strlen(HIST_START_WORD);
    if (std::strncmp(text, HIST_START_WORD, start_len) == 0) {
        std::string name = text + start_len;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        l.kind = hist_line_kind::start;
        l.name = std::move(name);
        return l;
    }
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr || slash == text) return l;
    std::uint32_t id;
    if (!parse_eight_hex(slash + 1, id)) return l;
    l.kind = hist_line_kind::entry;
    l.name.assign(text, slash);
    l.discid = id;
    return l;
}

bool uhist_parse_line(const char* text, std::string& category, std::uint32_t& discid) {
    if (text == nullptr) return false;
    const char* sp = std::strchr(text, ' ');
    if (sp == nullptr || sp == text) return false;
    for (const char* p = text; p < sp; p++)
        if (*p == '\t' || *p == '\n' || *p == '\r') return false;
    std::uint32_t id;
    if (!parse_eight_hex(sp + 1, id)) return false;
    category.assign(text, sp);
    discid = id;
    return true;
}

// ---- The held queue ----------------------------------------------------------------

int hist_load(const char* site) {
    if (state().queue != nullptr || site == nullptr) return 0;
    return hist_rewrite(rewrite_op::load, site) ? 1 : 0;
}

int hist_commit() {
    if (state().queue == nullptr) return 0;
    return hist_rewrite(rewrite_op::commit, nullptr) ? 1 : 0;
}

int hist_next(char* category, std::size_t size, std::uint32_t* discid) {
    list_head* q = state().queue;
    if (q == nullptr || q->count == 0) return 0;
    list_entry* e = q->first();
    int ci = pair_cat(e->data);
    const std::vector<std::string>& cats = categories();
    const char* name =
        (ci >= 0 && static_cast<std::size_t>(ci) < cats.size()) ? cats[ci].c_str() : "";
    if (category != nullptr && size > 0) std::snprintf(category, size, "%s", name);
    if (discid != nullptr) *discid = pair_id(e->data);
    list_delete(q, e);
    return 1;
}

int hist_add(const char* category, std::uint32_t discid) {
    list_head* q = state().queue;
    if (q == nullptr) return 0;
    int ci = category_index(category);
    if (ci < 0) return 0;
    std::uintptr_t key = pack(ci, discid);
    if (list_find(q, key) != nullptr) return 1;
    if (list_add_cur(q, key) == nullptr) {
        log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't malloc linked list entry.");
        server_exit(1);
    }
    return 1;
}

int hist_queue_length() { return state().queue != nullptr ? state().queue->count : -1; }

const char* hist_queue_site() {
    return state().queue != nullptr ? queue_site(state().queue) : nullptr;
}

void hist_drop() {
    hist_state& st = state();
    if (st.queue == nullptr) return;
    list_free(st.queue);
    st.queue = nullptr;
}

// ---- Purge and count ------------------------------------------------------------------

int hist_purge() {
    const char* path = cfg().hist_path.c_str();
    struct stat sb;
    if (::stat(path, &sb) != 0 && errno == ENOENT) return 1;

    named_lock* lock = hist_lock();
    lock_acquire(lock, true);
    int result = 1;
    // Each pass either ends the scan or takes one section out of the file,
    // so the number of passes is bounded by the number of sections.
    for (bool again = true; again;) {
        again = false;
        std::FILE* in = std::fopen(path, "re");
        if (in == nullptr) {
            log_msg(LOG_ERRORS, "Can't open history file: %s.", path);
            result = 0;
            break;
        }
        char buf[HIST_LINE_MAX + 2];
        bool longer = false;
        std::string victim;
        while (read_line(in, buf, &longer)) {
            if (longer) continue;
            hist_line l = hist_parse_line(buf);
            if (l.kind != hist_line_kind::start) continue;
            const site_record* rec = site_find(l.name.c_str(), site_scan::transmit);
            if (rec == nullptr || (rec->flags & SITE_NOXMIT) != 0) {
                victim = l.name;
                again = true;
                break;
            }
        }
        std::fclose(in);
        if (!again) break;
        if (hist_load(victim.c_str()) == 0) {
            result = 0;
            break;
        }
        hist_drop();
    }
    site_close();
    lock_release(lock);
    return result;
}

int hist_count(const char* site) {
    const char* path = cfg().hist_path.c_str();
    named_lock* lock = hist_lock();
    lock_acquire(lock, true);
    std::FILE* in = std::fopen(path, "re");
    if (in == nullptr) {
        log_msg(LOG_ERRORS, "Can't open history file: %s.", path);
        lock_release(lock);
        return -1;
    }
    int count = 0;
    bool inside = false;
    char buf[HIST_LINE_MAX + 2];
    bool longer = false;
    while (read_line(in, buf, &longer)) {
        hist_line l = longer ? hist_line{} : hist_parse_line(buf);
        if (l.kind == hist_line_kind::start)
            inside = site != nullptr && l.name == site;
        else if (inside)
            count++;
    }
    std::fclose(in);
    lock_release(lock);
    return count;
}

// ---- Update history --------------------------------------------------------------------

const std::string& uhist_path() { return state().uhist_path; }

int uhist_add(const char* category, const char* file) {
    hist_state& st = state();
    if (st.uhist == nullptr) {
        std::string path = temp_file_create();
        st.uhist = std::fopen(path.c_str(), "ae");
        if (st.uhist == nullptr) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't open update-history file: %s.",
                    path.c_str());
            temp_file_remove(path);
            return 0;
        }
        st.uhist_path = path;
    }
    if (std::fprintf(st.uhist, UHIST_LINE_FMT, category, file) < 0 || std::fflush(st.uhist) != 0) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't write update-history file: %s.",
                st.uhist_path.c_str());
        return 0;
    }
    return 1;
}

int uhist_apply(const char* site, bool keep) {
    hist_state& st = state();
    if (hist_load(site) == 0) return 0;
    if (!keep) {
        hist_drop();
        if (hist_load(site) == 0) return 0;
    }
    if (!st.uhist_path.empty()) {
        if (st.uhist != nullptr) std::fflush(st.uhist);
        if (std::FILE* in = std::fopen(st.uhist_path.c_str(), "re")) {
            char buf[HIST_LINE_MAX + 2];
            bool longer = false;
            std::string cat;
            std::uint32_t id = 0;
            while (read_line(in, buf, &longer))
                if (!longer && uhist_parse_line(buf, cat, id)) hist_add(cat.c_str(), id);
            std::fclose(in);
        }
    }
    if (hist_commit() == 0) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Failed to update history for %s.", site);
        return 0;
    }
    return 1;
}

int uhist_commit(const char* target, bool keep) {
    hist_state& st = state();
    if (st.uhist_path.empty()) return 1;
    if (target == nullptr) return 0;

    int result = 1;
    if (std::strcmp(target, "all") == 0) {
        site_rewind();
        while (const site_record* rec = site_next(site_scan::transmit)) {
            char name[SITE_NAME_MAX + 1];
            std::snprintf(name, sizeof name, "%s", rec->name);
            if (uhist_apply(name, keep) == 0) result = 0;
        }
    } else if (group_load(target) > 0) {
        // Groups are not accepted as a target here.
        group_free();
        return 0;
    } else if (const site_record* rec = site_find(target, site_scan::transmit)) {
        char name[SITE_NAME_MAX + 1];
        std::snprintf(name, sizeof name, "%s", rec->name);
        result = uhist_apply(name, keep);
    } else {
        result = 0;
    }

    if (st.uhist != nullptr) std::fclose(st.uhist);
    st.uhist = nullptr;
    temp_file_remove(st.uhist_path);
    st.uhist_path.clear();
    site_close();
    return result;
}
