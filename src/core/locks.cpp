// Named locks, the work directory, temporary files, file modes, fork, link
// and random numbers.
//
// A lock is held by a process exactly while its own lock file
// "<lockdir>/<name>.<pid>" is the only live file of that name: a taker
// creates its file, scans, and withdraws on a collision, so two simultaneous
// takers both back off and retry after lock_time milliseconds. Files of dead
// processes are removed by whoever scans. Until the work directories are
// known (before the access file is read) no lock file is made and no
// temporary directory is swept.
//
// Before the files, a velkd taker takes an exclusive flock on the sentinel
// file "<workdir>/sentinels/<name>" and keeps it for as long as it holds the
// lock, so velkd processes queue in the kernel instead of colliding and
// sleeping; only a file of another kind of taker (or of a dead process) is
// still met at the scan. flock has no time-out: a wait runs under an
// interval timer whose signal only interrupts the wait, and the kernel lock
// goes with the process, so it needs no stale-file rule. Sentinels are
// never inherited: a forked child closes them at once.
#include "core/locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/dir_reader.h"
#include "core/format.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/timefmt.h"
#include "log/log.h"

namespace {

constexpr std::size_t LOCK_NAME_MAX = 8;
constexpr long WAIT_TICK_MS = 20;  // how often a kernel-lock wait looks at the clock
constexpr const char* TEMP_PREFIX = "velkd_";
constexpr int TEMP_ATTEMPTS = 10;

// Registry in registration order. Never destroyed: processes end with exit().
std::vector<named_lock*>* registry = nullptr;

int temp_counter = 0;
int temp_in_use = 0;
bool temp_made = false;  // this process made a temporary file (and so cleans up)

const std::string& base_or_tmp(const std::string& dir) {
    static const std::string tmp = "/tmp";
    return dir.empty() ? tmp : dir;
}

// Only called once the lock directory is known (no lock file is made before).
std::string lock_path(const named_lock* lock, pid_t pid) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s/%s.%05d", cfg().lock_dir.c_str(), lock->name,
                  static_cast<int>(pid));
    return buf;
}

// Parses "<prefix><digits>" (the whole of name after prefix is digits).
bool parse_pid_suffix(const char* name, std::size_t prefix_len, pid_t* pid) {
    const char* p = name + prefix_len;
    if (*p == '\0') return false;
    long v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (v < 100000000L) v = v * 10 + (*p - '0');
    }
    *pid = static_cast<pid_t>(v);
    return true;
}

// Parses "velkd_<number>.<pid>".
bool parse_temp_name(const char* name, pid_t* pid) {
    std::size_t plen = std::strlen(TEMP_PREFIX);
    if (std::strncmp(name, TEMP_PREFIX, plen) != 0) return false;
    const char* p = name + plen;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || *p != '.') return false;
    return parse_pid_suffix(name, static_cast<std::size_t>(p + 1 - name), pid);
}

long long now_ms() { return now_ms_monotonic(); }

// The lock directory stays open between the scans of one process (a scan
// rewinds it, which lists the directory as it is now); a fresh open costs
// more than the scan itself, and it falls inside the time a lock file
// stands. Opened anew when asked, for another path, and in a forked child,
// whose inherited descriptor shares its position with the parent's. A child
// leaves the inherited one alone: its number may have been given to
// something else since the fork (the connection child puts its socket on
// 0 to 2).
struct lock_dir_handle {
    int fd = -1;
    pid_t owner = 0;
    std::string path;
};

// In a forked child: the parent's sentinels stay the parent's. Closing a
// copy never releases the parent's kernel lock (only its last descriptor
// or an unlock would), and a child that kept one would hold the lock on
// after the parent died.
void close_inherited_sentinels() {
    if (registry == nullptr) return;
    for (named_lock* l : *registry) {
        if (l->queue_fd >= 0) close(l->queue_fd);
        l->queue_fd = -1;
    }
}

// The wait timer's signal: a real-time signal nothing else uses. It only
// interrupts the blocked flock; the same signal from anyone else goes to
// the server's handler as before.
void wait_tick(int sig, siginfo_t* info, void* ctx) {
    (void)ctx;
    if (info != nullptr && info->si_code == SI_TIMER) return;
    server_signal_handler(sig);
}

// An interval timer for one blocking wait: first expiry after at most one
// tick, then every tick, so a wait never outlives its deadline by more than
// a tick, and a signal that came just before the wait blocked is still seen.
class wait_timer {
public:
    wait_timer() {
        sig_ = SIGRTMIN;
        struct sigaction sa {};
        sa.sa_sigaction = wait_tick;
        sa.sa_flags = SA_SIGINFO;  // no restart: the wait must see the interruption
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig_, &sa, &saved_) != 0) return;
        installed_ = true;
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = sig_;
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        armed_ = true;
        itimerspec its{};
        its.it_value.tv_nsec = WAIT_TICK_MS * 1000000L;
        its.it_interval = its.it_value;
        timer_settime(timer_, 0, &its, nullptr);
    }
    ~wait_timer() {
        if (armed_) timer_delete(timer_);
        if (installed_) sigaction(sig_, &saved_, nullptr);
    }
    bool ok() const { return armed_; }
    wait_timer(const wait_timer&) = delete;
    wait_timer& operator=(const wait_timer&) = delete;

private:
    int sig_;
    struct sigaction saved_ {};
    timer_t timer_{};
    bool installed_ = false, armed_ = false;
};

bool flock_unsupported(int err) { return err != EWOULDBLOCK && err != EINTR; }

// The sentinel of a lock name, opened for reading only (flock needs no
// more, so processes of other users can share it), or -1. A sentinel that
// is not a plain file (a planted link or a FIFO) is not used.
int open_sentinel(const char* name) {
    const settings_t& c = cfg();
    if (c.sentinel_dir.empty()) return -1;
    std::string path = c.sentinel_dir + "/" + name;
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, c.file_mode);
        if (fd >= 0)
            set_fd_mode(fd, path.c_str(), c.file_mode, c.user, c.group);
        else if (errno == EEXIST)
            fd = open(path.c_str(), flags);
    }
    fd = keep_above_std(fd);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

[[noreturn]] void lock_timed_out(const char* name) {
    log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Failed to acquire lock: %s", name);
    server_exit(1);
}

}  // namespace

long long now_ms_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

kernel_wait kernel_lock_wait(int fd, int op, long long deadline_ms, bool wait) {
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) return kernel_wait::held;
        if (errno != EINTR) break;
    }
    if (flock_unsupported(errno)) return kernel_wait::unsupported;
    if (!wait) return kernel_wait::busy;
    wait_timer timer;
    if (!timer.ok()) return kernel_wait::unsupported;
    for (;;) {
        signal_checkpoint();  // a termination signal ends the wait here
        if (now_ms() >= deadline_ms) return kernel_wait::timed_out;
        if (flock(fd, op) == 0) return kernel_wait::held;
        if (flock_unsupported(errno)) return kernel_wait::unsupported;
    }
}

int sentinel_lock(const char* name) {
    int fd = open_sentinel(name);
    if (fd < 0) return -1;
    long long deadline = now_ms() + static_cast<long long>(cfg().lock_wait) * 1000;
    switch (kernel_lock_wait(fd, LOCK_EX, deadline, true)) {
    case kernel_wait::held:
        return fd;
    case kernel_wait::timed_out:
        lock_timed_out(name);
    default:
        close(fd);
        return -1;
    }
}

void sentinel_unlock(int fd) {
    if (fd >= 0) close(fd);
}

int keep_above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return high;
}

int create_own_file(const std::string& path, mode_t mode) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), flags, mode);
    return keep_above_std(fd);
}

int lock_dir_listing(const std::string& path, bool fresh) {
    static lock_dir_handle* h = new lock_dir_handle;  // never destroyed
    pid_t self = self_pid();
    if (h->fd >= 0 && !fresh && h->owner == self && h->path == path) {
        if (lseek(h->fd, 0, SEEK_SET) == 0) return h->fd;
    }
    if (h->fd >= 0 && h->owner == self) close(h->fd);
    h->fd = keep_above_std(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (h->fd < 0) return -1;
    h->owner = self;
    h->path = path;
    return h->fd;
}

named_lock* lock_create(const char* name) {
    static const bool tracked = pthread_atfork(nullptr, nullptr, close_inherited_sentinels) == 0;
    (void)tracked;
    if (registry == nullptr) {
        registry = new (std::nothrow) std::vector<named_lock*>;
        if (registry == nullptr) {
            log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Can't allocate lock head.");
            server_exit(1);
        }
    }
    if (std::strlen(name) > LOCK_NAME_MAX) {
        log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Lock name %s too long.", name);
        server_exit(1);
    }
    named_lock* lock = new (std::nothrow) named_lock;
    if (lock == nullptr) {
        log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Can't allocate %s lock memory.", name);
        server_exit(1);
    }
    std::snprintf(lock->name, sizeof lock->name, "%s", name);
    lock->holds = 0;
    registry->push_back(lock);
    return lock;
}

named_lock* lock_find(const char* name) {
    if (registry == nullptr || name == nullptr) return nullptr;
    for (named_lock* l : *registry)
        if (std::strcmp(l->name, name) == 0) return l;
    return nullptr;
}

void lock_register_defaults() {
    static const char* const names[] = {"fuzzy", "mkfuzz", "hist", "log", "nus", "put", "update"};
    for (const char* n : names)
        if (lock_find(n) == nullptr) lock_create(n);
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

int lock_acquire(named_lock* lock, bool wait) {
    if (lock == nullptr) return 1;
    if (lock->holds > 0) {
        lock->holds++;
        return 1;
    }
    const settings_t& c = cfg();
    // Until the work directory is known nothing shared is in use, and no
    // lock file is made (nor any other process's file swept) elsewhere.
    if (c.lock_dir.empty()) {
        lock->holds = 1;
        return 1;
    }
    const std::string& dir = c.lock_dir;
    long long deadline = now_ms() + static_cast<long long>(c.lock_wait) * 1000;
    pid_t self = self_pid();
    std::string own = lock_path(lock, self);
    std::size_t name_len = std::strlen(lock->name);

    // First in the kernel's queue of velkd takers; a file system that
    // refuses flock leaves the file protocol alone.
    int queue = open_sentinel(lock->name);
    if (queue >= 0) {
        switch (kernel_lock_wait(queue, LOCK_EX, deadline, wait)) {
        case kernel_wait::held:
            break;
        case kernel_wait::busy:
            close(queue);
            return 0;
        case kernel_wait::timed_out:
            lock_timed_out(lock->name);
        case kernel_wait::unsupported:
            close(queue);
            queue = -1;
            break;
        }
    }

    for (;;) {
        int fd = create_own_file(own, c.file_mode);
        if (fd < 0) {
            log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Can't create lock file: %s (%d).", own.c_str(),
                    errno);
            server_exit(1);
        }
        close(fd);

        // Our own file was just made, so a listing without it is not of the
        // directory the name stands for now (it was replaced): list anew.
        bool own_seen = false;
        int others = 0;
        for (int pass = 0; pass < 2 && !own_seen; pass++) {
            int d = lock_dir_listing(dir, pass > 0);
            if (d < 0) {
                int err = errno;
                unlink(own.c_str());
                log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Can't open lock dir: %s (%d).", dir.c_str(),
                        err);
                server_exit(1);
            }
            others = 0;
            dir_reader listing(d);
            while (const dirent64* e = listing.next()) {
                if (std::strncmp(e->d_name, lock->name, name_len) != 0 ||
                    e->d_name[name_len] != '.')
                    continue;
                pid_t pid;
                if (!parse_pid_suffix(e->d_name, name_len + 1, &pid)) continue;
                if (pid == self) {
                    own_seen = true;
                } else if (!pid_alive(pid)) {
                    std::string stale = dir + "/" + e->d_name;
                    unlink(stale.c_str());
                } else {
                    others++;
                }
            }
        }

        // Held only when our own file is the one live file of this lock.
        if (own_seen && others == 0) {
            lock->holds = 1;
            lock->queue_fd = queue;
            return 1;
        }
        unlink(own.c_str());
        if (!wait) {
            sentinel_unlock(queue);
            return 0;
        }
        // A taker that follows only the files holds it (velkd takers wait
        // in the kernel queue, where this one keeps its place). The pause
        // is drawn from lock_time/2 .. 3*lock_time/2 (lock_time on
        // average): takers that collided do not retry in step and collide
        // again, which with many waiting processes would never end.
        long pause = c.lock_time;
        if (pause > 1) pause = pause / 2 + static_cast<long>(random_word() % static_cast<std::uint32_t>(pause + 1));
        sleep_ms(pause);
        signal_checkpoint();
        if (now_ms() > deadline) break;
    }
    lock_timed_out(lock->name);
}

void lock_release(named_lock* lock) {
    if (lock == nullptr || lock->holds == 0) return;
    if (--lock->holds == 0) {
        // The file goes first, so the next taker in the queue finds none.
        if (!cfg().lock_dir.empty()) unlink(lock_path(lock, self_pid()).c_str());
        sentinel_unlock(lock->queue_fd);
        lock->queue_fd = -1;
    }
}

bool lock_held(const named_lock* lock) { return lock != nullptr && lock->holds > 0; }

void lock_free(named_lock* lock) {
    bool found = false;
    if (registry != nullptr) {
        for (auto it = registry->begin(); it != registry->end(); ++it) {
            if (*it == lock) {
                registry->erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Attempt to free unknown lock %s.",
                lock != nullptr ? lock->name : "(null)");
        server_exit(1);
    }
    if (lock->holds > 1) lock->holds = 1;
    lock_release(lock);
    delete lock;
}

void lock_free_all() {
    if (registry == nullptr) return;
    while (!registry->empty()) lock_free(registry->back());
}

pid_t fork_child() {
    pid_t pid = fork();
    if (pid == 0) {
        proc().pid = self_pid();
        // The lock files, the user file and the temporary files belong to the parent.
        if (registry != nullptr)
            for (named_lock* l : *registry) l->holds = 0;
        if (exit_hooks_registry().forget_user_file != nullptr)
            exit_hooks_registry().forget_user_file();
        temp_in_use = 0;
        temp_made = false;
    }
    return pid;
}

// The platform generator is the kernel's random source, so values (keys,
// challenges, boundaries) cannot be guessed from the time and process id.
// Should it be unavailable, the 15-bit C generator seeded per process with
// time plus pid is used instead.
std::uint32_t random_word() {
    std::uint32_t w;
    if (getrandom(&w, sizeof w, 0) == static_cast<ssize_t>(sizeof w)) return w;
    static pid_t seeded_pid = 0;
    pid_t self = self_pid();
    if (seeded_pid != self) {
        std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(self));
        seeded_pid = self;
    }
    std::uint32_t r1 = static_cast<std::uint32_t>(std::rand()) & 0x7FFF;
    std::uint32_t r2 = static_cast<std::uint32_t>(std::rand()) & 0x7FFF;
    std::uint32_t r3 = static_cast<std::uint32_t>(std::rand()) & 0x7FFF;
    return r1 ^ (r2 << 10) ^ (r3 << 21);
}

namespace {
// Makes new_path a copy of old_path (for file systems without hard links).
bool copy_file(const char* old_path, const char* new_path) {
    int in = open(old_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    int out = open(new_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) unlink(new_path);
    return ok;
}
}  // namespace

// A name that already exists is not made a second name of old_path, so an
// existing new_path is a failure, not a success.
int link_file(const char* old_path, const char* new_path) {
    if (link(old_path, new_path) != 0) {
        int err = errno;
        bool no_links = err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
        if (!no_links || !copy_file(old_path, new_path)) {
            errno = err;
            return 1;
        }
    }
    struct stat a, b;
    return (stat(old_path, &a) == 0 && stat(new_path, &b) == 0) ? 0 : 1;
}

namespace {
int apply_mode(int fd, const char* path, mode_t mode, uid_t uid, gid_t gid,
               const struct stat* known) {
    struct stat st;
    int r = 0;
    if (known != nullptr)
        st = *known;
    else
        r = fd >= 0 ? fstat(fd, &st) : stat(path, &st);
    if (r != 0) {
        log_msg(LOG_ERRORS, "Can't stat: %s (%d).", path, errno);
        return 1;
    }
    mode_t cur = st.st_mode & 07777;
    if (cur != (mode & 07777)) {
        r = fd >= 0 ? fchmod(fd, mode & 07777) : chmod(path, mode & 07777);
        if (r != 0) {
            log_msg(LOG_ERRORS, "Can't change permissions on: %s (%d). Current: %o, wanted: %o.",
                    path, errno, static_cast<unsigned>(cur), static_cast<unsigned>(mode & 07777));
            return 1;
        }
    }
    if (st.st_uid != uid || st.st_gid != gid) {
        r = fd >= 0 ? fchown(fd, uid, gid) : chown(path, uid, gid);
        if (r != 0) {
            log_msg(LOG_ERRORS,
                    "Can't change owner/group on: %s (%d). Current: %d/%d, wanted: %d/%d.", path,
                    errno, static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
                    static_cast<int>(uid), static_cast<int>(gid));
            return 1;
        }
    }
    return 0;
}
}  // namespace

int set_file_mode(const char* path, mode_t mode, uid_t uid, gid_t gid) {
    return apply_mode(-1, path, mode, uid, gid, nullptr);
}

int set_fd_mode(int fd, const char* path, mode_t mode, uid_t uid, gid_t gid,
                const struct stat* known) {
    return apply_mode(fd, path, mode, uid, gid, known);
}

bool make_work_dirs(std::string* err) {
    settings_t& c = cfg_mut();
    static const char* const subdirs[] = {"locks", "server", "tmp"};
    std::string* targets[] = {&c.lock_dir, &c.server_dir, &c.tmp_dir};
    auto failed = [err](const std::string& msg) {
        if (err != nullptr) {
            *err = msg;
            return false;
        }
        log_msg(LOG_ERRORS | LOG_LOCK_ERR, "%s", msg.c_str());
        server_exit(1);
    };
    std::vector<std::string> paths;
    for (const char* sub : subdirs) {
        std::string path = c.workdir + "/" + sub;
        char msg[600];
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                bounded_format(msg, sizeof msg, "%s is not a directory.", path.c_str());
                return failed(msg);
            }
        } else {
            if (mkdir(path.c_str(), c.dir_mode) != 0) {
                bounded_format(msg, sizeof msg, "Failed to create %s (%d).", path.c_str(), errno);
                return failed(msg);
            }
            set_file_mode(path.c_str(), c.dir_mode, c.user, c.group);
        }
        paths.push_back(path);
    }
    // The sentinels only speed the locks up: without their directory the
    // file protocol alone serves.
    std::string sentinels = c.workdir + "/sentinels";
    struct stat st;
    c.sentinel_dir.clear();
    if (lstat(sentinels.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) c.sentinel_dir = sentinels;
    } else if (mkdir(sentinels.c_str(), c.dir_mode) == 0) {
        set_file_mode(sentinels.c_str(), c.dir_mode, c.user, c.group);
        c.sentinel_dir = sentinels;
    }
    struct stat locks_st;
    c.user_file_spares = !c.sentinel_dir.empty() && stat(paths[0].c_str(), &locks_st) == 0 &&
                         stat(c.sentinel_dir.c_str(), &st) == 0 && st.st_dev == locks_st.st_dev;
    // The directories in force change only once all three are there.
    for (int i = 0; i < 3; ++i) *targets[i] = paths[static_cast<std::size_t>(i)];
    return true;
}

void set_server_files() {
    settings_t& c = cfg_mut();
    // Until the server directory is known there are no server files: early
    // log messages go to the fallback stream.
    auto in_server_dir = [&c](const char* name) {
        return c.server_dir.empty() ? std::string() : c.server_dir + "/" + name;
    };
    c.fuzzy_path = in_server_dir("fuzzy_index");
    c.hist_path = in_server_dir("history");
    c.log_path = in_server_dir("log");
}

std::string temp_file_create() {
    const settings_t& c = cfg();
    const std::string& dir = base_or_tmp(c.tmp_dir);
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s/%s%d.%d", dir.c_str(), TEMP_PREFIX, temp_counter++,
                      static_cast<int>(self_pid()));
        // A fresh file only: a name left behind (or planted) is skipped.
        int fd = open(buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, c.file_mode);
        if (fd < 0) continue;
        close(fd);
        temp_in_use++;
        temp_made = true;
        set_file_mode(buf, c.file_mode, c.user, c.group);
        return buf;
    }
    log_msg(LOG_ERRORS, "Couldn't make temp file.");
    server_exit(1);
}

void temp_file_remove(const std::string& path) {
    if (temp_in_use > 0) temp_in_use--;
    if (unlink(path.c_str()) != 0) log_msg(LOG_ERRORS, "Couldn't unlink %s (%d).", path.c_str(), errno);
}

bool temp_file_commit(const std::string& path, const std::string& target) {
    if (rename(path.c_str(), target.c_str()) != 0) return false;
    if (temp_in_use > 0) temp_in_use--;
    return true;
}

int temp_file_count() { return temp_in_use; }

// Removes this process's temporary files and those of dead processes. A
// process that made any runs it, even when all of its own were committed,
// so what a killed process left goes with the next one that works there.
void temp_dir_clean() {
    // Only the work directory's own temporary directory is swept.
    if ((temp_in_use <= 0 && !temp_made) || cfg().tmp_dir.empty()) return;
    const std::string& dir = cfg().tmp_dir;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        log_msg(LOG_ERRORS, "Can't open tmp dir: %s (%d).", dir.c_str(), errno);
        return;
    }
    pid_t self = self_pid();
    while (struct dirent* e = readdir(d)) {
        pid_t pid;
        if (!parse_temp_name(e->d_name, &pid)) continue;
        if (pid == self || !pid_alive(pid)) {
            std::string path = dir + "/" + e->d_name;
            unlink(path.c_str());
        }
    }
    closedir(d);
}

std::optional<std::string> dir_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash);
}
