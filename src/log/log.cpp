// The log writer: filter, line format, the "log" lock, fallback stream and
// automatic paring.
//
// Every message opens the log for appending, writes whole lines with single
// writes and closes it again, so lines of concurrent processes never mix. The
// outermost log_msg of a process takes the "log" lock; messages written while
// one is already active (from the lock code, from file-mode changes, from
// paring) append directly. Nothing here ends the process: only a failure of
// the lock module itself does.
//
// Until the access file has given the work directory there is no log path:
// messages go to standard error (no lock file, no warning). Log text never
// goes to a network connection. The log is opened without following a
// symbolic link in its last component and its mode and owner are set on the
// open descriptor, so a name planted in a shared directory cannot redirect
// either.
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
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

    void put(const std::string& text) const {
        if (fd >= 0) {
            const char* p = text.data();
            std::size_t left = text.size();
            while (left > 0) {
                ssize_t n = write(fd, p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                p += n;
                left -= static_cast<std::size_t>(n);
            }
        } else if (stream != nullptr) {
            std::fputs(text.c_str(), stream);
        }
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

// size: the log's size, taken from the descriptor the message was just
// written to (no other process appends while the "log" lock is held), or
// nullopt when that failed, with the error number in stat_err.
void pare_log(std::optional<off_t> size, int stat_err) {
    const settings_t& c = cfg();
    const char* path = c.log_path.c_str();
    if (!size) {
        log_msg(LOG_ERRORS, "Can't stat logfile: %s (%d).", path, stat_err);
        return;
    }
    if (c.log_hiwat == 0 || *size < c.log_hiwat) return;

    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
        log_msg(LOG_ERRORS, "Can't open logfile %s for reading (%d).", path, errno);
        return;
    }
    if (std::fseek(in, -c.log_lowat, SEEK_END) != 0) {
        log_msg(LOG_ERRORS, "Can't truncate log file: %s. Seek failed (%d)", path, errno);
        std::fclose(in);
        return;
    }
    std::string tmp = temp_file_create();
    std::FILE* out = std::fopen(tmp.c_str(), "w");
    if (out == nullptr) {
        log_msg(LOG_ERRORS, "Can't open temp logfile %s for writing (%d).", tmp.c_str(), errno);
        temp_file_remove(tmp);
        std::fclose(in);
        return;
    }

    // Drop the rest of the line the seek landed in, so the kept part starts
    // at a line.
    static char buf[PARE_BLOCK];
    int next = EOF;
    if (std::fgets(buf, sizeof buf, in) != nullptr) next = std::getc(in);
    if (next == EOF) {
        temp_file_remove(tmp);
        std::fclose(out);
        std::fclose(in);
        return;
    }
    std::ungetc(next, in);

    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            log_msg(LOG_ERRORS, "Can't write temp logfile: %s (%d).", tmp.c_str(), errno);
            temp_file_remove(tmp);
            std::fclose(out);
            std::fclose(in);
            return;
        }
    }
    std::fclose(in);
    if (std::fclose(out) != 0) {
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

void log_msg(std::uint32_t flags, const char* fmt, ...) {
    const settings_t& c = cfg();
    const process_state& p = proc();
    if ((flags & c.log_flags) == 0 && !p.debug) return;
    if (p.quiet) return;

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

    named_lock* lock = nullptr;
    sink out;
    if (!p.debug && !c.log_path.empty()) {
        if (depth == 1) {
            lock = lock_find("log");
            if (lock != nullptr) lock_acquire(lock, true);
        }
        out.fd = open(c.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      c.file_mode);
        int err = errno;
        if (out.fd >= 0) {
            if (depth == 1) set_fd_mode(out.fd, c.log_path.c_str(), c.file_mode, c.user, c.group);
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

    std::uint32_t super = flags & LOG_SUPERFLAGS;
    if (super == 0)
        out.put(make_line(WARNING_FLAGS, "No log superflag in following message.", p.debug));
    else if (std::popcount(super) > 1)
        out.put(make_line(WARNING_FLAGS, "Multiple log superflags in following message.", p.debug));

    // The prefix carries the time of writing, so it is made under the lock.
    out.put(make_line(flags, text, p.debug));

    if (out.fd >= 0) {
        std::optional<off_t> size;
        int stat_err = 0;
        if (depth == 1) {
            struct stat st;
            if (fstat(out.fd, &st) == 0)
                size = st.st_size;
            else
                stat_err = errno;
        }
        close(out.fd);
        if (depth == 1) pare_log(size, stat_err);
    }
    if (lock != nullptr) lock_release(lock);
    --depth;
}
