// Access control: who the remote host is, which host rule applies to it,
// refusing and hanging, the per-connection user file and the user limit,
// and the client rules.
#include "core/perms.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "core/conn.h"
#include "core/dir_reader.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/resolver.h"
#include "core/startup.h"
#include "core/version.h"
#include "log/log.h"

namespace {

// The user file the exit hooks remove, or forget in a forked child: the
// record of the session that made it. server_exit and fork_child run from
// anywhere, without the session at hand, so they reach the record only
// through this registration, made when the file is made and dropped once
// the file is gone or forgotten.
user_file_state* registered_user_file = nullptr;

// Spare user files. An ended connection moves its user file aside to
// "<sentinel dir>/spare.<n>", and the next connection writes its text into
// one and moves it back under its own name, so that the lock directory sees
// the same names come and go as with a create and an unlink, without an
// inode made and freed per connection (on ext4 without a journal a new
// inode is found only after passing every inode freed in the last minutes,
// which costs more than the rest of a session). Renames never replace a
// name; where they cannot be made, the user file is created and removed as
// before.
constexpr int SPARE_SLOTS = 4;

// False when spares cannot be used.
bool spare_path(char* buf, std::size_t size, int slot) {
    const settings_t& c = cfg();
    if (!c.user_file_spares) return false;
    bounded_format(buf, size, "%s/spare.%d", c.sentinel_dir.c_str(), slot);
    return true;
}

// Moves the user file aside as a spare: true when it is gone from the lock
// directory.
bool set_aside(const user_file_state& u) {
    if (u.fd < 0) return false;
    char spare[512];
    for (int slot = 0; slot < SPARE_SLOTS && spare_path(spare, sizeof spare, slot); slot++) {
        if (renameat2(AT_FDCWD, u.path.c_str(), AT_FDCWD, spare, RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// A spare made the user file at path, holding just text: its descriptor,
// or -1 when there is none to take. Only a plain file of the server's with
// no other name is taken; anything else planted there is left alone. Runs
// under the user count's exclusive lock, so no other connection takes the
// same spare.
int take_spare(const std::string& path, const char* text, std::size_t len, ssize_t* written) {
    char spare[512];
    for (int slot = 0; slot < SPARE_SLOTS && spare_path(spare, sizeof spare, slot); slot++) {
        int fd = keep_above_std(open(spare, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            (st.st_uid != cfg().user && st.st_uid != geteuid())) {
            close(fd);
            continue;
        }
        // The text is in place before the name appears, as a created
        // file's is right after it.
        ssize_t wr = pwrite(fd, text, len, 0);
        bool ok = wr == static_cast<ssize_t>(len) &&
                  (st.st_size <= wr || ftruncate(fd, wr) == 0);
        int moved = -1;
        if (ok) {
            moved = renameat2(AT_FDCWD, spare, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
            if (moved != 0 && errno == EEXIST && unlink(path.c_str()) == 0)
                moved = renameat2(AT_FDCWD, spare, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        }
        if (moved == 0) {
            *written = wr;
            return fd;
        }
        unlink(spare);  // its text is no one's now
        close(fd);
        return -1;
    }
    return -1;
}

// Closes the file's descriptor, empties the record and drops the registration.
void release_user_file() {
    user_file_state& u = *registered_user_file;
    if (u.fd >= 0) close(u.fd);
    u.path.clear();
    u.fd = -1;
    u.size = 0;
    registered_user_file = nullptr;
}

void remove_user_file() {
    if (registered_user_file == nullptr) return;
    const user_file_state& u = *registered_user_file;
    if (!u.path.empty() && !set_aside(u)) unlink(u.path.c_str());
    release_user_file();
}

// After fork_child: the parent owns the file and deletes it.
void forget_user_file() {
    if (registered_user_file != nullptr) release_user_file();
}

void register_user_file(user_file_state& u, std::string path, int fd) {
    u.path = std::move(path);
    u.fd = fd;
    registered_user_file = &u;
    exit_hooks& h = exit_hooks_registry();
    h.remove_user_file = remove_user_file;
    h.forget_user_file = forget_user_file;
}

// The default host permission record of this process.
host_perms& default_record() {
    static host_perms* rec = new host_perms;
    return *rec;
}

bool ends_with_domain(const std::string& name, const std::string& domain) {
    if (name == domain) return true;
    if (name.size() <= domain.size()) return false;
    std::size_t at = name.size() - domain.size();
    return name[at - 1] == '.' && name.compare(at, std::string::npos, domain) == 0;
}

bool names_host(const host_entry& h, const std::string& name) {
    if (h.name == name) return true;
    for (const std::string& a : h.aliases)
        if (a == name) return true;
    return false;
}

// An IPv6 peer address into r: a v4-mapped one as its IPv4 address.
void set_peer6(remote_identity& r, const in6_addr& a6) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::memcpy(&r.addr, &a6.s6_addr[12], 4);
        r.no_addr = false;
    } else {
        r.v6 = true;
        r.addr6 = a6;
    }
}

// The reverse lookup of the peer address in r.
std::optional<host_entry> lookup_peer(remote_identity& r);

// The peer address of descriptor fd into r: IPv4 (an IPv4-mapped IPv6
// address counts as its IPv4 address) or native IPv6. False when fd is not
// a network connection.
bool peer_address(int fd, remote_identity& r) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    if (ss.ss_family == AF_INET) {
        r.addr = reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr;
        r.no_addr = false;
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        set_peer6(r, reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
        return true;
    }
    return false;
}

std::string addr6_text(const in6_addr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::string();
    return buf;
}

// Splits text into at most max words separated by white space.
std::vector<std::string> first_words(const char* text, std::size_t max) {
    std::vector<std::string> words;
    const char* p = text;
    while (*p != '\0' && words.size() < max) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
        words.emplace_back(start, p);
    }
    return words;
}

// The pid of a user file name "db_lck.<digits>", or -1.
long user_file_pid(const char* name) {
    static const char prefix[] = "db_lck.";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return -1;
    const char* digits = name + sizeof prefix - 1;
    if (*digits == '\0') return -1;
    long v = 0;
    for (const char* d = digits; *d != '\0'; d++) {
        if (*d < '0' || *d > '9') return -1;
        if (v > 99999999) return -1;
        v = v * 10 + (*d - '0');
    }
    return v;
}

class lock_hold {
public:
    explicit lock_hold(const char* name) : lock_(lock_find(name)) {
        lock_acquire(lock_, true);
    }
    ~lock_hold() { release(); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;
    void release() {
        if (lock_ != nullptr) lock_release(lock_);
        lock_ = nullptr;
    }

private:
    named_lock* lock_;
};

// The resolver's answer for a host name, an address or a network name,
// asked once per identification (see remote_identity).
std::optional<host_entry> lookup_name(remote_identity& r, const std::string& name) {
    for (const auto& a : r.by_name)
        if (a.first == name) return a.second;
    std::optional<host_entry> e = host_resolver().by_name(name);
    r.by_name.emplace_back(name, e);
    return e;
}

std::optional<host_entry> lookup_addr(remote_identity& r, std::uint32_t addr) {
    for (const auto& a : r.by_addr)
        if (a.first == addr) return a.second;
    std::optional<host_entry> e = host_resolver().by_addr(addr);
    r.by_addr.emplace_back(addr, e);
    return e;
}

std::optional<std::uint32_t> lookup_net(remote_identity& r, const std::string& name) {
    for (const auto& a : r.by_net)
        if (a.first == name) return a.second;
    std::optional<std::uint32_t> n = host_resolver().net_by_name(name);
    r.by_net.emplace_back(name, n);
    return n;
}

std::optional<host_entry> lookup_peer(remote_identity& r) {
    return r.v6 ? host_resolver().by_addr6(r.addr6) : lookup_addr(r, r.addr);
}

}  // namespace

std::string identify_remote(session& s, int iface, const char* name) {
    remote_identity& r = s.remote;
    r = remote_identity{};
    std::optional<host_entry> found;

    if (iface == IF_VELKP) {
        if (peer_address(STDIN_FILENO, r)) {
            found = lookup_peer(r);
        } else {
            found = lookup_name(r, proc().local_host);
        }
    } else if (iface == IF_HTTP) {
        const char* env = std::getenv("REMOTE_ADDR");
        in_addr a{};
        in6_addr a6{};
        if (env != nullptr && inet_pton(AF_INET, env, &a) == 1) {
            r.no_addr = false;
            r.addr = a.s_addr;
            found = lookup_addr(r, a.s_addr);
        } else if (env != nullptr && inet_pton(AF_INET6, env, &a6) == 1) {
            set_peer6(r, a6);
            found = lookup_peer(r);
        }
    }

    // A reverse record is written by whoever owns the address block, so its
    // name is believed only when that name's own addresses include the
    // peer's (forward-confirmed); otherwise the peer is known by its address.
    bool forged = false;
    if (found && !found->name.empty() && !r.no_addr) {
        std::optional<host_entry> fwd = lookup_name(r, found->name);
        forged = !fwd || std::find(fwd->addrs.begin(), fwd->addrs.end(), r.addr) == fwd->addrs.end();
        if (forged) {
            std::string dotted = addr_to_dotted(r.addr);
            log_msg(LOG_INFO, "Host name %s of %s not confirmed by forward lookup.",
                    found->name.c_str(), dotted.c_str());
        }
    }

    std::string host;
    if (forged) {
        r.name_unresolved = true;
        host = addr_to_dotted(r.addr);
    } else if (found && !found->name.empty()) {
        host = found->name;
    } else if (name != nullptr && *name != '\0') {
        host = name;
    } else {
        r.name_unresolved = true;
        host = r.v6 ? addr6_text(r.addr6) : r.no_addr ? "localhost" : addr_to_dotted(r.addr);
    }
    if (host.size() > HOST_NAME_MAX_LEN) host.resize(HOST_NAME_MAX_LEN);
    r.name = host;
    return host;
}

bool is_dotted_addr(const char* text) {
    if (text == nullptr) return false;
    int dots = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '.') {
            if (++dots > 3) return false;
        } else if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return dots == 3;
}

bool net_match(const char* addr, const char* pattern) {
    if (!is_dotted_addr(addr) || !is_dotted_addr(pattern)) return false;
    if (std::strlen(pattern) > 255) return false;
    std::string p = pattern;
    // Drop trailing groups made only of zeros, each with the dot before it.
    for (;;) {
        std::size_t dot = p.rfind('.');
        std::size_t start = dot == std::string::npos ? 0 : dot + 1;
        bool zeros = start < p.size() && p.find_first_not_of('0', start) == std::string::npos;
        if (!zeros) break;
        if (dot == std::string::npos) return false;  // only zeros: matches nothing
        p.resize(dot);
    }
    std::size_t n = p.size();
    if (std::strncmp(addr, p.c_str(), n) != 0) return false;
    return addr[n] == '\0' || addr[n] == '.';
}

int domain_components(const char* domain) {
    int n = 0;
    bool in_part = false;
    for (const char* p = domain; *p != '\0'; p++) {
        if (*p == '.') {
            in_part = false;
        } else if (!in_part) {
            in_part = true;
            n++;
        }
    }
    return n;
}

bool host_pattern_match(session& s, const char* pattern) {
    host_match_state& m = s.match;
    remote_identity& r = s.remote;
    const std::string& h = r.name;

    if (std::strcmp(pattern, "default") == 0) {
        if (m.best_level > 1) return false;
        m.best_level = 1;
        return true;
    }

    if (pattern[0] == '*' && pattern[1] == '.') {
        std::string domain = pattern + 2;
        int comps = domain_components(domain.c_str());
        if (m.best_level > 2 || comps < m.best_domain_comps || r.name_unresolved ||
            is_dotted_addr(h.c_str()))
            return false;
        bool hit = false;
        if (std::optional<host_entry> e = lookup_name(r, h)) {
            hit = ends_with_domain(e->name, domain);
            for (std::size_t i = 0; !hit && i < e->aliases.size(); i++)
                hit = ends_with_domain(e->aliases[i], domain);
        } else {
            hit = ends_with_domain(h, domain);
        }
        if (!hit) return false;
        m.best_level = 2;
        m.best_domain_comps = comps;
        return true;
    }

    if (m.best_level <= 3 && !r.name_unresolved) {
        bool hit = false;
        if (is_dotted_addr(pattern)) {
            if (!r.no_addr && addr_to_dotted(r.addr) == pattern) {
                hit = true;
            } else {
                in_addr a{};
                if (inet_pton(AF_INET, pattern, &a) == 1) {
                    if (std::optional<host_entry> e = lookup_addr(r, a.s_addr)) hit = names_host(*e, h);
                }
            }
        } else if (std::optional<host_entry> e = lookup_name(r, pattern)) {
            hit = names_host(*e, h);
        }
        if (hit) {
            m.best_level = 4;
            return true;
        }
    }

    // An IPv6 peer has no networks of the network database; an IPv6 address
    // as the pattern matches that one address, at the network level.
    in6_addr p6{};
    if (m.best_level <= 2 && r.v6 && inet_pton(AF_INET6, pattern, &p6) == 1 &&
        std::memcmp(&p6, &r.addr6, sizeof p6) == 0) {
        m.best_level = 3;
        return true;
    }

    if (m.best_level <= 2 && !r.no_addr) {
        std::string a = addr_to_dotted(r.addr);
        bool hit = net_match(a.c_str(), pattern);
        if (!hit) {
            if (std::optional<std::uint32_t> net = lookup_net(r, pattern))
                hit = net_match(a.c_str(), net_to_dotted(*net).c_str());
        }
        if (hit) {
            m.best_level = 3;
            return true;
        }
    }
    return false;
}

int choose_host_rule(session& s, const std::vector<host_perms>& rules) {
    int chosen = -1;
    for (std::size_t i = 0; i < rules.size(); i++)
        if (host_pattern_match(s, rules[i].pattern.c_str())) chosen = static_cast<int>(i);
    return chosen;
}

host_perms host_perms_lookup(session& s, int iface) {
    const interface_row& row = interface_table[iface];
    host_perms& def = default_record();
    if ((row.props & IFP_REMOTE) != 0)
        def.get_denied = def.put_denied = def.post_denied = def.update_denied = true;
    def.connect = CONNECT_OK;
    def.pw = PW_NONE;

    host_perms rec = def;
    if (iface < IF_WITH_RULES && (row.props & IFP_NO_RULES) == 0) {
        const std::vector<host_perms>& rules = cfg().host_rules[iface];
        int i = choose_host_rule(s, rules);
        if (i >= 0) rec = rules[static_cast<std::size_t>(i)];
    }

    if ((row.props & IFP_REMOTE) == 0) {
        bool denied = !proc().privileged;
        rec.get_denied = rec.put_denied = rec.post_denied = rec.update_denied = denied;
    }

    const char* remote = s.remote.name.c_str();
    switch (rec.connect) {
    case CONNECT_REFUSE:
        reply(s.io, "432 Unauthorized host: %s\r\n", remote);
        log_msg(LOG_INFO | LOG_REJECTED, "Rejected connect [%s]: %s", row.name, remote);
        server_exit(0, false);
    case CONNECT_HANG:
        log_msg(LOG_INFO | LOG_REJECTED, "Rejected connect [%s]: %s", row.name, remote);
        user_limit_check(s);
        hang_client(s);
    case CONNECT_OK:
        break;
    default:
        log_msg(LOG_ERRORS | LOG_INTERNAL_ERR, "Invalid connect permissions for %s: %d.",
                rec.pattern.c_str(), rec.connect);
        break;
    }

    check_post_dirs(rec);
    if ((row.props & IFP_LOCAL) == 0) start_timers(s.io, rec);
    return rec;
}

void check_post_dirs(host_perms& rec) {
    const settings_t& c = cfg();
    bool verbose = proc().verbose;
    if (c.postdir.empty() && rec.pw == PW_NONE && !rec.post_denied) {
        if (verbose) log_msg(LOG_ERRORS, "No post directory - disallowing posting.");
        rec.post_denied = true;
    }
    if (c.dupdir.empty()) {
        if (rec.pw != PW_NONE) return;
        if (!rec.update_denied) {
            if (verbose) log_msg(LOG_ERRORS, "No dup directory - ignoring dups.");
            cfg_mut().save_dups = false;
            return;
        }
    }
    if (rec.pw == PW_NONE && !rec.update_denied) cfg_mut().save_dups = true;
}

namespace {

// The text of a user file for the whom listing: only a plain file with no
// other name (never through a symbolic or a hard link) owned by the
// server's user, so that a name planted in the lock directory shows nothing
// of another file.
std::string user_file_text(int dir_fd, const char* name) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        (st.st_uid == cfg().user || st.st_uid == geteuid())) {
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// Counts the live user files of the lock directory open at dir_fd (read
// from where it stands to its end), removing those of dead processes; with
// list_to, writes the whom lines to it. Names are taken relative to the
// directory listed.
int count_listed(int dir_fd, connection* list_to) {
    int count = 0;
    dir_reader listing(dir_fd);
    while (const dirent64* e = listing.next()) {
        long pid = user_file_pid(e->d_name);
        if (pid < 0) continue;
        // A pid of 0 names no process (a probe would hit our own group).
        if (pid == 0 || !pid_alive(static_cast<pid_t>(pid))) {
            unlinkat(dir_fd, e->d_name, 0);
            continue;
        }
        count++;
        if (list_to == nullptr) continue;
        std::vector<std::string> w = first_words(user_file_text(dir_fd, e->d_name).c_str(), 4);
        if (w.size() == 4)
            reply(*list_to, "%-5ld  %-8.8s  %s@%s (%s)\r\n", pid, w[2].c_str(), w[0].c_str(),
                  w[1].c_str(), w[3].c_str());
        else
            reply(*list_to, "%-5ld  -         unknown\r\n", pid);
    }
    return count;
}

}  // namespace

std::string user_file_path(int pid) {
    char buf[256];
    bounded_format(buf, sizeof buf, "%s/%s.%05d", cfg().lock_dir.c_str(), "db_lck", pid);
    return buf;
}

void user_limit_check(session& s) {
    const settings_t& c = cfg();
    if (c.users == 0) return;
    // Checked once per session: a second check (the hang path after the
    // server job's own) would count the session's own user file.
    if (!s.user_file.path.empty()) return;

    std::string path = user_file_path(static_cast<int>(proc().pid));
    char text[256];
    std::size_t len = bounded_format(text, sizeof text, "unknown unknown - %s",
                                     s.remote.name.c_str());
    // The lock directory is opened before the lock (its errors are the
    // count's to report).
    int listing = lock_dir_listing(c.lock_dir, true);

    // Counting and the appearance of the connection's name (a spare taken,
    // or the file created) under one exclusive kernel lock; the "nus" lock
    // file protocol where the kernel lock cannot be had.
    int queue = sentinel_lock("nus");
    std::optional<lock_hold> nus;
    if (queue < 0) nus.emplace("nus");
    int n = queue >= 0 && listing >= 0 ? count_listed(listing, nullptr) : count_users();
    s.active_users = n;
    if (n >= c.users) {
        sentinel_unlock(queue);
        log_msg(LOG_INFO, "Service rejected: nus (%d) >= max_users (%d).", n, c.users);
        reply(s.io, "433 No connections allowed: %d users allowed, %d currently active.\r\n",
              c.users, n);
        server_exit(1, false);
    }
    ssize_t wr = -1;
    int fd = take_spare(path, text, len, &wr);
    bool taken = fd >= 0;
    if (!taken) fd = create_own_file(path, c.file_mode);
    int err = errno;
    sentinel_unlock(queue);
    nus.reset();

    if (fd < 0) {
        log_msg(LOG_ERRORS, "Can't create lock file: %s (%d).", path.c_str(), err);
        server_exit(1);
    }
    // A created file gets its text right after it appears, as always.
    if (!taken) wr = write(fd, text, len);
    register_user_file(s.user_file, std::move(path), fd);
    if (wr > 0) s.user_file.size = wr;
    // Mode and owner through the descriptor that made or took the file.
    set_fd_mode(fd, s.user_file.path.c_str(), c.file_mode, c.user, c.group);
}

int count_users(connection* list_to) {
    const std::string& dir = cfg().lock_dir;
    // Under the "nus" lock the kept listing has just been checked by the
    // lock's own scan; otherwise the directory is opened anew.
    int d = lock_dir_listing(dir, !lock_held(lock_find("nus")));
    if (d < 0) {
        log_msg(LOG_ERRORS, "Can't open lock dir: %s (%d).", dir.c_str(), errno);
        return -1;
    }
    return count_listed(d, list_to);
}

void hang_client(session& s) {
    const settings_t& c = cfg();
    s.perms.connect = CONNECT_REFUSE;
    if (s.active_users < c.max_hangs) {
        log_msg(LOG_INFO, "Hanging client.");
    } else {
        log_msg(LOG_INFO, "Too many users to hang client.");
        server_exit(0, false);
    }

    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::seconds(c.hang_time);
    const int fd = s.io.in_fd;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc;
        {
            // A terminating signal ends the hang at once.
            signal_safe_point guard;
            rc = poll(&p, 1, static_cast<int>(left.count() < 1000 ? left.count() : 1000));
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (rc == 0) continue;
        char discard[256];
        ssize_t got = read(fd, discard, sizeof discard);
        if (got <= 0) break;
    }
    server_exit(0, false);
}

void user_file_record(session& s, const char* user, const char* host, const char* client,
                      const char* remote) {
    user_file_state& u = s.user_file;
    if (cfg().users != 0 && u.fd >= 0) {
        // Rewritten through the descriptor that created it: the name is
        // not looked up again. The new text goes over the old and the file
        // is then cut to its length, unless the new text covers all of the
        // old.
        char text[1024];
        std::size_t n = bounded_format(text, sizeof text, "%s %s %s %s ", user, host, client,
                                       remote);
        ssize_t wr = pwrite(u.fd, text, n, 0);
        if (wr >= u.size) {
            u.size = wr;
        } else if (wr >= 0 && ftruncate(u.fd, wr) == 0) {  // cut what is left of the old text
            u.size = wr;
        }
    }
}

int ck_client_perms(const char* client, const char* version, int iface) {
    if (iface < 0 || iface >= IF_WITH_RULES || (interface_table[iface].props & IFP_NO_RULES) != 0)
        return CLIENT_ALLOW;
    int result = CLIENT_ALLOW;
    for (const client_perms& rule : cfg().client_rules[iface]) {
        bool hit;
        if (rule.client == "-") {
            hit = true;
        } else {
            hit = rule.client == client &&
                  (rule.low == "-" || version_compare(version, rule.low.c_str(), 0)) &&
                  (rule.high == "-" || version_compare(version, rule.high.c_str(), 1));
        }
        if (hit) result = rule.permission;
    }
    return result;
}
