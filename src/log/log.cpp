// The log writer: filter, line format, the log's kernel lock, fallback
// stream and automatic paring.
//
// A process keeps the log open for appending (O_APPEND) and writes each
// message, warning lines included, with one write, so lines of concurrent
// processes interleave only as whole lines. Appenders hold a shared flock on
// the log file while they write; paring holds it exclusively while it copies
// the newest part and renames the copy over the log, so no line appended
// meanwhile is lost. After taking its lock an appender checks that its
// descriptor is still the file the log path names, and opens the path anew
// when paring (or anyone) replaced it. Where the file system refuses flock,
// the "log" named lock serialises appending and paring as before. Messages
// written while one is already active (from the lock code, from file-mode
// changes, from paring) append under the lock already held. Nothing here
// ends the process: only a failure of the lock module itself does.
//
// Until the access file has given the work directory there is no log path:
// messages go to standard error (no lock file, no warning). Log text never
// goes to a network connection. The log is opened without following a
// symbolic link in its last component and its mode and owner are set on the
// open descriptor, so a name planted in a shared directory cannot redirect
// either.
#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timefmt.h"

namespace {

int depth = 0;

constexpr std::uint32_t WARNING_FLAGS = LOG_ERRORS | LOG_INTERNAL_ERR;  // 0x20004
constexpr std::size_t FORMAT_MAX = 256;                                 // 255 characters used
constexpr std::size_t MESSAGE_MAX = 4096;  // > 255 + 9 conversions of 255: never cuts
constexpr std::size_t PARE_BLOCK = 5120;
// How far below the high-water mark a line's writer asks the file for its
// size instead of reckoning it. That covers the lines other appenders add
// between its current-file check and its write; should more than this come
// in between, a later line finds paring due.
constexpr off_t PARE_NEAR = 16 * 1024;

log_flag_row flag_table[LOG_FLAG_ROWS] = {
    {LOG_NONE, 0, false, "none", nullptr},
    {LOG_INPUT, 0, false, "input", nullptr},
    {LOG_INFO, 0, false, "info", nullptr},
    {LOG_ALL, 0, false, "all", nullptr},
    {LOG_ACCESS, 0, false, "access", "Accesses"},
    {LOG_QUERY_OK, 0, false, "", "    Successful queries"},
    {LOG_QUERY_FAIL, 0, false, "", "    Unsuccessful queries"},
    {LOG_FUZZY, 0, false, "", "    Fuzzy matches"},
    {LOG_READ, 0, false, "", "    Entries read"},
    {LOG_POST, 0, true, "post", "    Entries posted"},
    {LOG_SITES, 0, true, "", "    Site list downloads"},
    {LOG_ADMIN, 0, true, "", "    Admin downloads"},
    {LOG_ERRORS, 0, false, "errors", "Errors"},
    {LOG_XMIT_ERR, 0, true, "", "    Transmit errors"},
    {LOG_NET_ERR, 0, true, "", "    Network errors"},
    {LOG_LOCK_ERR, 0, true, "", "    Locking errors"},
    {LOG_HASH_ERR, 0, true, "", "    Hash file errors"},
    {LOG_UPDATE_ERR, 0, true, "", "    Update errors"},
    {LOG_MAIL_ERR, 0, true, "", "    Mail errors"},
    {LOG_INTERNAL_ERR, 0, true, "", "Internal errors"},
    {LOG_REJECTED, 0, true, "", "Rejected connections"},
    {LOG_COLLISION, 0, true, "", "Disc ID collisions"},
    {LOG_VALIDATION, 0, true, "", "Validation attempts"},
    {LOG_HELLO, 0, false, "hello", "Connections"},
};

// Where one message goes: the log file descriptor or the fallback stream.
struct sink {
    int fd = -1;
    std::FILE* stream = nullptr;

    // The whole text in one write (a short write is finished, so a
    // message is never cut). Gives the bytes written to the descriptor.
    std::size_t put(const std::string& text) const {
        std::size_t done = 0;
        if (fd >= 0) {
            while (done < text.size()) {
                ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        } else if (stream != nullptr) {
            std::fputs(text.c_str(), stream);
        }
        return done;
    }
};

// Standard error, or nullptr when it is a network connection: standard error
// of a connection process is the client's socket (under a super-server, and
// in a connection child of the standalone daemon), and a connection never
// carries log text.
std::FILE* error_stream() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode)) return nullptr;
    return stderr;
}

// The log as this process keeps it open between messages, and the lock it
// holds on it during one message.
struct open_log {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;       // the log path it was opened as
    off_t seen_size = 0;    // its size when is_current last found it current
    int held = 0;           // LOCK_SH or LOCK_EX while held, else 0
    named_lock* named = nullptr;  // the "log" lock, where flock is refused
};
open_log& the_log() {
    static open_log* l = new open_log;  // never destroyed: processes end with exit()
    return *l;
}

void close_log() {
    open_log& l = the_log();
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
    l.held = 0;
}

// In a forked child: the parent's descriptor stays the parent's (a lock
// taken through a shared descriptor would be the parent's lock).
void forget_inherited_log() {
    open_log& l = the_log();
    if (l.fd >= 0) close(l.fd);
    l = open_log{};
}

// Opens the log path for appending when this process has it not open (or
// open as another path). errno is kept from a failed open.
bool ensure_open(bool set_mode) {
    static const bool tracked = pthread_atfork(nullptr, nullptr, forget_inherited_log) == 0;
    (void)tracked;
    const settings_t& c = cfg();
    open_log& l = the_log();
    if (l.fd >= 0 && l.path == c.log_path) return true;
    close_log();
    if (c.log_path.empty()) {
        errno = ENOENT;
        return false;
    }
    int fd = open(c.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                  c.file_mode);
    fd = keep_above_std(fd);  // kept open: never where a later dup2 goes
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    l.fd = fd;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.path = c.log_path;
    if (set_mode) set_fd_mode(fd, c.log_path.c_str(), c.file_mode, c.user, c.group, &st);
    return true;
}

// True when the open descriptor is the file the log path names now; its
// size at that moment is kept in seen_size.
bool is_current() {
    open_log& l = the_log();
    struct stat st;
    if (lstat(l.path.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) return false;
    l.seen_size = st.st_size;
    return true;
}

void unlock_log() {
    open_log& l = the_log();
    if (l.named != nullptr) {
        lock_release(l.named);
        l.named = nullptr;
    } else if (l.held != 0 && l.fd >= 0) {
        flock(l.fd, LOCK_UN);
    }
    l.held = 0;
}

// Takes the flock op on a descriptor of the log, or, where the file system
// refuses flock, the "log" named lock (then *named is set). Ends the process
// when the deadline passes, as the lock module does.
void take_log_lock(int fd, int op, long long deadline, named_lock** named) {
    switch (kernel_lock_wait(fd, op, deadline, true)) {
    case kernel_wait::held:
        return;
    case kernel_wait::unsupported:
        *named = lock_find("log");
        if (*named != nullptr) lock_acquire(*named, true);
        return;
    default:
        log_msg(LOG_ERRORS | LOG_LOCK_ERR, "Failed to acquire lock: %s", "log");
        server_exit(1);
    }
}

// Takes the log's lock (op: LOCK_SH or LOCK_EX) on the current log, opening
// or reopening it as needed: true with the lock held, false when the log
// cannot be opened (errno set). Waits up to lock_wait and ends the process
// past it, as the lock module does.
bool lock_current_log(int op, bool set_mode) {
    open_log& l = the_log();
    long long deadline = now_ms_monotonic() + static_cast<long long>(cfg().lock_wait) * 1000;
    for (;;) {
        if (!ensure_open(set_mode)) return false;
        take_log_lock(l.fd, op, deadline, &l.named);
        l.held = l.named != nullptr ? LOCK_EX : op;
        if (is_current()) return true;
        // Replaced while we were not holding it: the next round opens the
        // file that is the log now.
        unlock_log();
        close_log();
    }
}

// Converts the shared lock held for an append into the exclusive one that
// paring needs. Not atomic: another process may pare in between, so the
// caller checks afterwards whether paring is still due.
bool upgrade_log_lock() {
    open_log& l = the_log();
    if (l.held == LOCK_EX) return true;
    long long deadline = now_ms_monotonic() + static_cast<long long>(cfg().lock_wait) * 1000;
    if (kernel_lock_wait(l.fd, LOCK_EX, deadline, true) != kernel_wait::held) return false;
    l.held = LOCK_EX;
    return is_current();
}

// The fallback stream of the run mode.
std::FILE* fallback_stream() { return mode_non_interactive() ? stdout : error_stream(); }

// Where lines go when the log cannot be opened. In CGI mode standard output
// is the reply to the web client, so they go to standard error, which web
// servers keep in their error log.
std::FILE* open_failure_stream() { return proc().mode == run_mode::cgi ? stderr : fallback_stream(); }

}  // namespace

void log_escape_text(std::string& out, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        }
    }
}

namespace {

// One line: prefix (unless debug mode), text with its control bytes
// escaped (so a message is always one line), line feed.
std::string make_line(std::uint32_t flags, const char* text, bool debug) {
    std::string line;
    if (!debug) {
        char prefix[96];
        bounded_format(prefix, sizeof prefix, "%s [%05d,%08X] ", now_str(false),
                       static_cast<int>(self_pid()), flags);
        line = prefix;
    }
    log_escape_text(line, text);
    line += '\n';
    return line;
}

// Paring's buffer (touched only when it runs).
char copy_buf[64 * 1024];

// Copies the rest of in, from its position, to out: inside the kernel
// where the file systems allow it, else through a buffer. The count of
// bytes copied, or -1 with errno set when a read or a write failed.
long long copy_rest(int in, int out) {
    long long total = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0) return total;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return -1;
        break;  // not between these files: copy through the buffer
    }
    for (;;) {
        ssize_t got = read(in, copy_buf, sizeof copy_buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0 ? total : -1;
        for (ssize_t done = 0; done < got;) {
            ssize_t n = write(out, copy_buf + done, static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ENOSPC;
                return -1;
            }
            done += n;
        }
        total += got;
    }
}

// Runs with the log's lock held exclusively (no other process appends).
// size: the log's size, or nullopt when it could not be had, with the error
// number in stat_err.
void pare_log(std::optional<off_t> size, int stat_err) {
    const settings_t& c = cfg();
    const char* path = c.log_path.c_str();
    if (!size) {
        log_msg(LOG_ERRORS, "Can't stat logfile: %s (%d).", path, stat_err);
        return;
    }
    if (c.log_hiwat == 0 || *size < c.log_hiwat) return;

    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        log_msg(LOG_ERRORS, "Can't open logfile %s for reading (%d).", path, errno);
        return;
    }
    off_t from = lseek(in, -static_cast<off_t>(c.log_lowat), SEEK_END);
    if (from < 0) {
        log_msg(LOG_ERRORS, "Can't truncate log file: %s. Seek failed (%d)", path, errno);
        close(in);
        return;
    }
    std::string tmp = temp_file_create();
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        log_msg(LOG_ERRORS, "Can't open temp logfile %s for writing (%d).", tmp.c_str(), errno);
        temp_file_remove(tmp);
        close(in);
        return;
    }
    auto give_up = [&] {
        temp_file_remove(tmp);
        close(out);
        close(in);
    };

    // Drop the rest of the line the seek landed in (at most one block less
    // its terminating byte, as one line read through a block-sized buffer
    // takes), so the kept part starts at a line.
    std::size_t got = 0;
    while (got < PARE_BLOCK - 1) {
        ssize_t n = read(in, copy_buf + got, PARE_BLOCK - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const void* eol = std::memchr(copy_buf, '\n', got);
    std::size_t skip = eol != nullptr ? static_cast<const char*>(eol) - copy_buf + 1 : got;
    long long copied = 0;
    if (got > 0 && lseek(in, from + static_cast<off_t>(skip), SEEK_SET) >= 0)
        copied = copy_rest(in, out);
    if (copied == 0) {
        give_up();  // nothing after the dropped line
        return;
    }
    if (copied < 0) {
        log_msg(LOG_ERRORS, "Can't write temp logfile: %s (%d).", tmp.c_str(), errno);
        give_up();
        return;
    }
    close(in);
    if (close(out) != 0) {
        log_msg(LOG_ERRORS, "Can't write temp logfile: %s (%d).", tmp.c_str(), errno);
        temp_file_remove(tmp);
        return;
    }

    if (temp_file_commit(tmp, path)) return;
    if (unlink(path) != 0 && errno != ENOENT) {
        log_msg(LOG_ERRORS, "Can't unlink %s (%d).", path, errno);
    } else if (link_file(tmp.c_str(), path) != 0) {
        log_msg(LOG_ERRORS, "Can't link %s to %s (%d).", tmp.c_str(), path, errno);
    }
    temp_file_remove(tmp);
}

}  // namespace

log_flag_row* log_flag_table() { return flag_table; }

const log_flag_row* log_flag_by_name(const char* word) {
    if (word == nullptr) return nullptr;
    for (const log_flag_row& row : flag_table)
        if (row.name[0] != '\0' && str_casecmp(row.name, word) == 0) return &row;
    return nullptr;
}

int log_depth() { return depth; }

std::FILE* log_open_reading(long* size) {
    const settings_t& c = cfg();
    long long deadline = now_ms_monotonic() + static_cast<long long>(c.lock_wait) * 1000;
    for (int round = 0; round < 8; round++) {
        int fd = open(c.log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        named_lock* named = nullptr;
        take_log_lock(fd, LOCK_SH, deadline, &named);
        struct stat st {}, now {};
        bool current = fstat(fd, &st) == 0 && lstat(c.log_path.c_str(), &now) == 0 &&
                       st.st_dev == now.st_dev && st.st_ino == now.st_ino;
        if (named != nullptr)
            lock_release(named);
        else
            flock(fd, LOCK_UN);
        if (!current) {
            close(fd);  // pared between the open and the lock: open the new one
            continue;
        }
        *size = static_cast<long>(st.st_size);
        std::FILE* f = fdopen(fd, "r");
        if (f == nullptr) close(fd);
        return f;
    }
    return nullptr;
}

void log_msg(std::uint32_t flags, const char* fmt, ...) {
    const settings_t& c = cfg();
    const process_state& p = proc();
    if ((flags & c.log_flags) == 0 && !p.debug) return;
    if (p.quiet) return;

    // Callers set errno and log before returning it (a timeout, a refused
    // read): what opening, locking, timestamping or paring the log leaves in
    // errno must not replace theirs.
    const int caller_errno = errno;
    ++depth;

    // The text is expanded before the "log" lock is taken: it needs nothing
    // the lock guards, and every moment the lock is held makes other
    // processes back off for lock_time. At most 255 characters of the
    // format are used, without trailing line ends.
    char format[FORMAT_MAX];
    std::size_t flen = 0;
    if (fmt != nullptr)
        while (flen + 1 < FORMAT_MAX && fmt[flen] != '\0') {
            format[flen] = fmt[flen];
            ++flen;
        }
    while (flen > 0 && (format[flen - 1] == '\r' || format[flen - 1] == '\n')) --flen;
    format[flen] = '\0';

    char text[MESSAGE_MAX];
    va_list ap;
    va_start(ap, fmt);
    bounded_vformat(text, sizeof text, format, ap);
    va_end(ap);

    sink out;
    open_log& l = the_log();
    bool locked_here = false;
    if (!p.debug && !c.log_path.empty()) {
        bool have;
        if (l.held != 0) {
            have = l.fd >= 0;  // inside a message that holds the lock
        } else if (depth == 1) {
            have = lock_current_log(LOCK_SH, true);
            locked_here = have;
        } else {
            // Inside a message still waiting for its lock: no second wait.
            have = ensure_open(false);
            if (have && flock(l.fd, LOCK_SH | LOCK_NB) == 0) {
                l.held = LOCK_SH;
                locked_here = true;
            }
        }
        int err = errno;
        if (have) {
            out.fd = l.fd;
        } else {
            out.stream = open_failure_stream();
            char warn[512];
            bounded_format(warn, sizeof warn, "Warning: can't open log file: %s (%d)",
                           c.log_path.c_str(), err);
            out.put(make_line(LOG_ERRORS, warn, false));
        }
    } else if (p.debug) {
        out.stream = fallback_stream();
    } else {
        // No work directory known yet (a start-up or configuration error):
        // standard error alone, with no lock file taken. In CGI and mail
        // mode too, where standard output is the reply.
        out.stream = error_stream();
    }

    // A warning line and the message go out in one write. The prefix
    // carries the time of writing, so it is made under the lock.
    std::string lines;
    std::uint32_t super = flags & LOG_SUPERFLAGS;
    if (super == 0)
        lines = make_line(WARNING_FLAGS, "No log superflag in following message.", p.debug);
    else if ((super & (super - 1)) != 0)  // more than one bit set
        lines = make_line(WARNING_FLAGS, "Multiple log superflags in following message.", p.debug);
    lines += make_line(flags, text, p.debug);
    std::size_t written = out.put(lines);

    if (locked_here && depth == 1 && c.log_hiwat != 0) {
        // The log is now at least the size the current-file check saw plus
        // this line (other appenders may have added theirs meanwhile), so
        // paring is due at once when that reaches the high-water mark. Only
        // near it is the descriptor asked for the size with their lines.
        std::optional<off_t> size = l.seen_size + static_cast<off_t>(written);
        int stat_err = 0;
        struct stat st;
        if (*size < c.log_hiwat && *size + PARE_NEAR >= c.log_hiwat) {
            if (fstat(out.fd, &st) == 0) {
                size = st.st_size;
            } else {
                size.reset();
                stat_err = errno;
            }
        }
        bool due = !size || *size >= c.log_hiwat;
        if (due && upgrade_log_lock()) {
            // Another process may have pared while the lock was converted.
            if (fstat(out.fd, &st) == 0) size = st.st_size;
            pare_log(size, stat_err);
        }
    }
    if (locked_here) unlock_log();
    --depth;
    errno = caller_errno;
}
