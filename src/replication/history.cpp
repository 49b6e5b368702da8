// Transmit history file, held transmit queue and update-history file.
#include "replication/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/categories.h"
#include "core/list.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "replication/sites.h"

namespace {

// One section of the file as read: its site and its entry lines as packed
// pairs (see pack), in file order, repeats kept.
struct hist_section {
    std::string site;
    std::vector<std::uintptr_t> pairs;
};
using hist_sections = std::vector<hist_section>;
// Lines per pair of one site; map order is queue order.
using pair_counts = std::map<std::uintptr_t, int>;

struct hist_state {
    list_head* queue = nullptr;  // the held queue; user data = malloc'ed site name
    pair_counts taken;           // lines per pair of its sections at hist_load
    // Pairs given out by hist_next and not yet settled by hist_done.
    std::vector<std::uintptr_t> in_flight;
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

// Eight hex digits at p followed only by an optional line end.
bool parse_eight_hex(const char* p, std::uint32_t& out) {
    std::uint32_t v = 0;
    if (!parse_hex_fixed(p, 8, v)) return false;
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

// Reads the history file into sections. Entry lines before the first
// "Start" line, lines that do not parse, over-long lines and entries of
// categories not in the category list are dropped. False (logged) when the
// file cannot be opened.
bool read_sections(const char* path, hist_sections& out) {
    std::FILE* in = std::fopen(path, "re");
    if (in == nullptr) {
        log_msg(LOG_ERRORS, "Can't open history file: %s.", path);
        return false;
    }
    char buf[HIST_LINE_MAX + 2];
    bool longer = false;
    while (read_line(in, buf, &longer)) {
        if (longer) continue;
        hist_line l = hist_parse_line(buf);
        if (l.kind == hist_line_kind::start) {
            out.push_back({std::move(l.name), {}});
        } else if (l.kind == hist_line_kind::entry && !out.empty()) {
            int ci = category_index(l.name.c_str());
            if (ci >= 0) out.back().pairs.push_back(pack(ci, l.discid));
        }
    }
    std::fclose(in);
    return true;
}

// Removes the site's sections and gives the lines each pair had in them.
pair_counts take_site(hist_sections& secs, const std::string& site) {
    pair_counts counts;
    std::erase_if(secs, [&](const hist_section& s) {
        if (s.site != site) return false;
        for (std::uintptr_t p : s.pairs) counts[p]++;
        return true;
    });
    return counts;
}

// Appends a section for the site with each pair repeated as counted, in
// queue order; nothing when no pair is left.
void put_site(hist_sections& secs, const std::string& site, const pair_counts& counts) {
    if (counts.empty()) return;
    hist_section s{site, {}};
    for (const auto& [p, n] : counts) s.pairs.insert(s.pairs.end(), static_cast<std::size_t>(n), p);
    secs.push_back(std::move(s));
}

void sync_or_fail(int fd, const std::string& tmp) {
    if (::fsync(fd) != 0) tmp_write_failed(tmp);
}

// Writes the sections to a temporary file and puts it in the history
// file's place, durably. False (logged) when no temporary file can be
// opened; other failures end the process.
bool write_sections(const char* path, const hist_sections& secs) {
    std::string tmp = temp_file_create();
    std::FILE* out = std::fopen(tmp.c_str(), "we");
    if (out == nullptr) {
        log_msg(LOG_ERRORS, "Can't open tmp history file: %s.", tmp.c_str());
        temp_file_remove(tmp);
        return false;
    }
    const std::vector<std::string>& cats = categories();
    for (const hist_section& s : secs) {
        if (std::fprintf(out, HIST_START_FMT, s.site.c_str()) < 0) tmp_write_failed(tmp);
        for (std::uintptr_t p : s.pairs) {
            int ci = pair_cat(p);
            if (ci < 0 || static_cast<std::size_t>(ci) >= cats.size()) continue;
            if (std::fprintf(out, HIST_ENTRY_FMT, cats[ci].c_str(),
                             static_cast<unsigned>(pair_id(p))) < 0)
                tmp_write_failed(tmp);
        }
    }
    bool write_ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (write_ok) sync_or_fail(fileno(out), tmp);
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
    // The new name must outlive a power loss like the content it names.
    std::optional<std::string> dir = dir_name(path);
    int dfd = ::open(dir && !dir->empty() ? dir->c_str() : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        sync_or_fail(dfd, tmp);
        ::close(dfd);
    }
    return true;
}

// Takes the "hist" lock and reads the history file, with create first
// creating it on first use. False (logged, lock released) when it cannot be
// opened; otherwise the caller holds the lock.
bool lock_and_read(hist_sections& secs, bool create = true) {
    const settings_t& c = cfg();
    const char* path = c.hist_path.c_str();
    lock_acquire(hist_lock(), true);
    int fd = create ? ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, c.file_mode)
                    : -1;
    if (fd >= 0) {
        ::close(fd);
        set_file_mode(path, c.file_mode, c.user, c.group);
    }
    if (!read_sections(path, secs)) {
        lock_release(hist_lock());
        return false;
    }
    return true;
}

// The read-modify-write of the history file: edit changes the sections
// read (and says whether anything changed); the result replaces the file.
// True when the file was read and, where needed, rewritten.
template <typename Edit>
bool hist_rewrite(Edit edit) {
    hist_sections secs;
    if (!lock_and_read(secs)) return false;
    bool ok = !edit(secs) || write_sections(cfg().hist_path.c_str(), secs);
    lock_release(hist_lock());
    return ok;
}

// The pairs of the update-history file, each once, in queue order.
std::set<std::uintptr_t> uhist_pairs() {
    hist_state& st = state();
    std::set<std::uintptr_t> out;
    if (st.uhist_path.empty()) return out;
    if (st.uhist != nullptr) std::fflush(st.uhist);
    std::FILE* in = std::fopen(st.uhist_path.c_str(), "re");
    if (in == nullptr) return out;
    char buf[HIST_LINE_MAX + 2];
    bool longer = false;
    std::string cat;
    std::uint32_t id = 0;
    while (read_line(in, buf, &longer)) {
        if (longer || !uhist_parse_line(buf, cat, id)) continue;
        int ci = category_index(cat.c_str());
        if (ci >= 0) out.insert(pack(ci, id));
    }
    std::fclose(in);
    return out;
}

// Adds the update-history file to the queues of the sites in one rewrite:
// one more line per pair, so that a process holding a site's queue keeps a
// pair queued again meanwhile. keep clear: the file's pairs replace the
// queue (a holder's pairs still unsent come back with its commit).
bool uhist_apply_all(const std::vector<std::string>& sites, bool keep) {
    if (sites.empty()) return true;
    const std::set<std::uintptr_t> fresh = uhist_pairs();
    bool ok = hist_rewrite([&](hist_sections& secs) {
        for (const std::string& site : sites) {
            pair_counts counts = take_site(secs, site);
            if (!keep) counts.clear();
            for (std::uintptr_t p : fresh) counts[p]++;
            put_site(secs, site, counts);
        }
        return true;
    });
    if (ok) return true;
    for (const std::string& site : sites)
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Failed to update history for %s.", site.c_str());
    return false;
}

// Logs why the site file cannot be read; true when it cannot.
bool site_file_unreadable() {
    int err = site_file_error();
    if (err == 0) return false;
    log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't open site file: %s (%d).", cfg().sitefile.c_str(),
            err);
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

bool hist_load(const char* site) {
    hist_state& st = state();
    if (st.queue != nullptr || site == nullptr) return false;
    hist_sections secs;
    if (!lock_and_read(secs)) return false;
    char* name = strdup(site);
    if (name == nullptr) fatal_xmit("Can't malloc list string.");
    list_head* q =
        list_init(reinterpret_cast<std::uintptr_t>(name), pair_compare, nullptr, free_site_name);
    if (q == nullptr) {
        std::free(name);
        fatal_xmit("Can't malloc linked list.");
    }
    st.queue = q;
    st.taken = take_site(secs, site);
    st.in_flight.clear();
    exit_hooks_registry().write_held_history = [] {
        if (state().queue != nullptr && !lock_held(lock_find("hist"))) hist_commit();
    };
    // The map is in queue order already.
    for (const auto& kv : st.taken)
        if (list_add_tail(q, kv.first) == nullptr) fatal_xmit("Can't malloc transmit list entry.");
    lock_release(hist_lock());
    return true;
}

bool hist_commit() {
    hist_state& st = state();
    if (st.queue == nullptr) return false;
    const std::string site = queue_site(st.queue);
    std::set<std::uintptr_t> queued(st.in_flight.begin(), st.in_flight.end());
    for (list_entry* e = st.queue->first(); e != st.queue->head(); e = e->next)
        queued.insert(e->data);
    bool ok = hist_rewrite([&](hist_sections& secs) {
        pair_counts kept;
        for (const auto& [p, n] : take_site(secs, site)) {
            auto t = st.taken.find(p);
            if (queued.contains(p) || t == st.taken.end() || n > t->second) kept[p] = n;
        }
        for (std::uintptr_t p : queued) kept.emplace(p, 1);
        put_site(secs, site, kept);
        return true;
    });
    if (!ok) return false;
    hist_drop();
    return true;
}

bool hist_next(char* category, std::size_t size, std::uint32_t* discid) {
    list_head* q = state().queue;
    if (q == nullptr || q->count == 0) return false;
    list_entry* e = q->first();
    int ci = pair_cat(e->data);
    const std::vector<std::string>& cats = categories();
    const char* name =
        (ci >= 0 && static_cast<std::size_t>(ci) < cats.size()) ? cats[ci].c_str() : "";
    if (category != nullptr && size > 0) std::snprintf(category, size, "%s", name);
    if (discid != nullptr) *discid = pair_id(e->data);
    state().in_flight.push_back(e->data);
    list_delete(q, e);
    return true;
}

void hist_done() {
    std::vector<std::uintptr_t>& f = state().in_flight;
    if (!f.empty()) f.pop_back();
}

bool hist_add(const char* category, std::uint32_t discid) {
    list_head* q = state().queue;
    if (q == nullptr) return false;
    int ci = category_index(category);
    if (ci < 0) return false;
    std::uintptr_t key = pack(ci, discid);
    if (list_find(q, key) != nullptr) return true;
    if (list_add_cur(q, key) == nullptr) {
        log_msg(LOG_ERRORS | LOG_XMIT_ERR, "Can't malloc linked list entry.");
        server_exit(1);
    }
    return true;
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
    st.taken.clear();
    st.in_flight.clear();
}

bool hist_clear(const char* site) {
    if (site == nullptr) return false;
    return hist_rewrite([&](hist_sections& secs) { return !take_site(secs, site).empty(); });
}

// ---- Purge and count ------------------------------------------------------------------

bool hist_purge() {
    const char* path = cfg().hist_path.c_str();
    struct stat sb;
    if (::stat(path, &sb) != 0 && errno == ENOENT) return true;
    // Every section would look like one of a site no longer named.
    if (site_file_unreadable()) return false;
    bool ok = hist_rewrite([](hist_sections& secs) {
        std::size_t before = secs.size();
        std::map<std::string, bool> gone;
        for (const hist_section& s : secs) {
            if (gone.contains(s.site)) continue;
            const site_record* rec = site_find(s.site.c_str(), site_scan::transmit);
            gone[s.site] = rec == nullptr || (rec->flags & SITE_NOXMIT) != 0;
        }
        std::erase_if(secs, [&](const hist_section& s) { return gone[s.site]; });
        return secs.size() != before;
    });
    site_close();
    return ok;
}

int hist_count(const char* site) {
    hist_sections secs;
    if (!lock_and_read(secs, false)) return -1;
    lock_release(hist_lock());
    return site != nullptr ? static_cast<int>(take_site(secs, site).size()) : 0;
}

// ---- Update history --------------------------------------------------------------------

const std::string& uhist_path() { return state().uhist_path; }

bool uhist_add(const char* category, const char* file) {
    hist_state& st = state();
    if (st.uhist == nullptr) {
        std::string path = temp_file_create();
        st.uhist = std::fopen(path.c_str(), "ae");
        if (st.uhist == nullptr) {
            log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't open update-history file: %s.",
                    path.c_str());
            temp_file_remove(path);
            return false;
        }
        st.uhist_path = path;
    }
    if (std::fprintf(st.uhist, UHIST_LINE_FMT, category, file) < 0 || std::fflush(st.uhist) != 0) {
        log_msg(LOG_ERRORS | LOG_UPDATE_ERR, "Can't write update-history file: %s.",
                st.uhist_path.c_str());
        return false;
    }
    return true;
}

bool uhist_apply(const char* site, bool keep) {
    return site != nullptr && uhist_apply_all({site}, keep);
}

bool uhist_commit(const char* target, bool keep) {
    hist_state& st = state();
    if (st.uhist_path.empty()) return true;
    if (target == nullptr) return false;

    bool result = true;
    if (std::strcmp(target, "all") == 0) {
        if (site_file_unreadable()) {
            result = false;
        } else {
            std::vector<std::string> sites;
            site_rewind();
            while (const site_record* rec = site_next(site_scan::transmit)) sites.push_back(rec->name);
            result = uhist_apply_all(sites, keep);
        }
    } else if (group_load(target) > 0) {
        // Groups are not accepted as a target here.
        group_free();
        return false;
    } else if (const site_record* rec = site_find(target, site_scan::transmit)) {
        result = uhist_apply_all({rec->name}, keep);
    } else {
        result = false;
    }

    if (st.uhist != nullptr) std::fclose(st.uhist);
    st.uhist = nullptr;
    temp_file_remove(st.uhist_path);
    st.uhist_path.clear();
    site_close();
    return result;
}
