// The general protocol commands: help, ver, proto, whom, motd, get and put,
// and the registered but unimplemented velk srch. quit lives with the
// connection loop.
//
// get and put touch only plain files directly inside the work directory:
// names with "/" or "." are refused, symbolic links are not followed, and
// put writes only the configured message-of-the-day and site files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/conn.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/put_data.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/handlers.h"
#include "protocol/help_texts.h"

namespace {

constexpr std::size_t PIECE_SIZE = 256;  // pieces of at most 255 bytes
// Longest path accepted, in bytes without the closing null: 255 passes and 256 is refused.
// work_path and cmd_put both apply it.
constexpr std::size_t PATH_LIMIT = 255;

void syntax_error(session& s) { reply(s.io, "500 Command syntax error.\r\n"); }

// Sends a nullptr-terminated list, adding the line ends. An empty string inside the list becomes a
// blank line and does not end it; a null list sends nothing. Leading dots are not doubled, and the
// closing "." is left to the caller.
void send_lines(session& s, const char* const* lines) {
    for (const char* const* l = lines; l != nullptr && *l != nullptr; l++)
        reply(s.io, "%s\r\n", *l);
}

// Holds a named lock for the life of a scope.
class lock_hold {
public:
    explicit lock_hold(const char* name) : lock_(lock_find(name)) { lock_acquire(lock_, true); }
    ~lock_hold() {
        if (lock_ != nullptr) lock_release(lock_);
    }
    // A copy would release the same lock a second time, so copying is ruled out.
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

private:
    named_lock* lock_;
};

// A temporary file removed when the scope ends.
class temp_file {
public:
    temp_file() : path_(temp_file_create()) {}
    // Runs on each early return of cmd_put, so a refused or failed upload leaves no temporary file
    // behind. After a successful commit the path has been renamed away and is left alone.
    ~temp_file() {
        if (!committed_) temp_file_remove(path_);
    }
    // Renames the file to target (see temp_file_commit); true when done.
    bool commit_to(const std::string& target) {
        committed_ = !committed_ && temp_file_commit(path_, target);
        return committed_;
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool committed_ = false;
};

// The whole content of a regular file, opened without following a link.
bool read_whole(const std::string& path, std::string* out) {
    // O_NOFOLLOW makes open fail if the last path component is a symbolic link, even one put there
    // after the lstat in cmd_get.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    ssize_t n;
    // The loop ends with n at 0 on end of file and at -1 on a real error, while an interrupted
    // read is tried again. The return value tests n for that reason. On failure, out may already
    // hold part of the file, so callers must not use it.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n > 0)
            out->append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(fd);
    return n == 0;
}

// A file name get and put accept: a single name inside the work directory.
bool plain_name(const char* name) {
    // Refusing dots anywhere rules out "." and "..", but also ordinary names such as "motd.txt".
    // The name must not be null; both callers check the word count first.
    return *name != '\0' && std::strchr(name, '/') == nullptr && std::strchr(name, '.') == nullptr;
}

// The work directory checks of get and put; logs and replies on failure.
bool work_dir_ok(session& s) {
    const std::string& w = cfg().workdir;
    struct stat st {};
    // stat follows links, so the work directory itself may be a symbolic link to a directory.
    if (stat(w.c_str(), &st) != 0) {
        log_msg(LOG_ERRORS, "Work directory does not exist: %s.", w.c_str());
        reply(s.io, "402 File access failed.\r\n");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_msg(LOG_ERRORS, "%s is not a directory.", w.c_str());
        reply(s.io, "402 File access failed.\r\n");
        return false;
    }
    return true;
}

// workdir + "/" + name, or empty (logged) when it would exceed the limit.
std::string work_path(const char* name) {
    std::string p = cfg().workdir + "/" + name;
    // With a 10-byte workdir, a 244-byte name makes 10 + 1 + 244 = 255 and passes; one byte more
    // is refused. A valid path holds at least the "/", so an empty string can only mean failure.
    if (p.size() > PATH_LIMIT) {
        log_msg(LOG_INFO, "File name too long: %s.", name);
        return std::string();
    }
    return p;
}

}  // namespace

void cmd_help(session& s, arg_record& a) {
    if (a.nwords <= 1) {
        reply(s.io, "210 OK, help information follows (until terminating `.')\r\n");
        reply(s.io, "The following commands are supported:\r\n\r\n");
        // Prints the usage line, lines[0], of each entry. The list comes from help_command_order,
        // not command_table, so a command added to the table alone would answer to "help name" but
        // be missing here.
        for (const help_entry* e = help_command_order; e->name != nullptr; e++)
            reply(s.io, "%s\r\n", e->lines[0]);
        send_lines(s, help_trailer_lines);
        reply(s.io, "Please send questions and comments by e-mail to %s.\r\n",
              cfg().admin_email.c_str());
        reply(s.io, ".\r\n");
        return;
    }

    const command_row* row = find_command(command_table, a.word(1));
    if (row == nullptr) {
        reply(s.io, "500 Unknown HELP subcommand.\r\n");
        return;
    }
    bool has_sub = (row->flags & CMD_SUBCOMMANDS) != 0;
    // Words are counted with "help" itself: "help velk read" has 3 and is accepted, while "help
    // get x" also has 3 and is refused because get has no subcommands.
    if (a.nwords > (has_sub ? 3 : 2)) {
        reply(s.io, "500 Too many args to HELP command.\r\n");
        return;
    }

    if (has_sub && a.nwords == 3) {
        const command_row* sub = find_command(subcommand_table, a.word(2));
        if (sub == nullptr) {
            reply(s.io, "500 Unknown VELK HELP subcommand.\r\n");
            return;
        }
        reply(s.io, "210 OK, help information follows (until terminating `.')\r\n");
        send_lines(s, sub->help);
        reply(s.io, ".\r\n");
        return;
    }

    reply(s.io, "210 OK, help information follows (until terminating `.')\r\n");
    send_lines(s, row->help);
    if (has_sub) {
        // Bare "help velk" gets the subcommand usage lines appended, under the "Subcommands are:"
        // heading that closes help_velk.
        for (const help_entry* e = help_subcommand_order; e->name != nullptr; e++)
            reply(s.io, "%s\r\n", e->lines[0]);
    }
    reply(s.io, ".\r\n");
}

void cmd_ver(session& s, arg_record&) {
    reply(s.io, "200 velkd v%sPL%d %s\r\n", VELKD_VERSION, VELKD_PATCHLEVEL, server_notice());
}

void cmd_proto(session& s, arg_record& a) {
    if (a.nwords == 1) {
        reply(s.io, "200 VELK protocol level: current %d, supported %d\r\n", s.level,
              PROTO_MAX_LEVEL);
        return;
    }
    if (a.nwords != 2) {
        syntax_error(s);
        return;
    }
    // A decimal word outside the int range is an illegal level, not a syntax error.
    const char* text = a.word(1);
    if (!is_decimal_word(text, decimal_sign::any)) {
        syntax_error(s);
        return;
    }
    const int v = atoi_clamped(text);
    // Both ends of the range are valid levels. This comes before the comparison with the current
    // level, so an illegal number gets 501 and a repeated one 502.
    if (v < 1 || v > PROTO_MAX_LEVEL) {
        reply(s.io, "501 Illegal VELK protocol level.\r\n");
        return;
    }
    if (v == s.level) {
        reply(s.io, "502 VELK protocol level already %d.\r\n", s.level);
        return;
    }
    // Reached after all checks have passed, so a refused request leaves the session at its old
    // level.
    s.level = v;
    reply(s.io, "201 OK, VELK protocol level now: %d\r\n", s.level);
}

void cmd_whom(session& s, arg_record& a) {
    if (a.nwords > 1) {
        syntax_error(s);
        return;
    }
    // This first call takes no connection and just tells whether the list is available. It has to
    // come before the 210 line, because once that is sent the client expects a list and a 401
    // could no longer be given. The second call writes the users to the connection.
    if (count_users() == -1) {
        reply(s.io, "401 No user information available.\r\n");
        return;
    }
    reply(s.io, "210 OK, user list follows (until terminating `.')\r\n");
    reply(s.io, "Pid:   Client:   User:\r\n");
    count_users(&s.io);
    reply(s.io, ".\r\n");
}

void cmd_motd(session& s, arg_record& a) {
    if (a.nwords > 1) {
        syntax_error(s);
        return;
    }
    const std::string& path = cfg().motdfile;
    struct stat st {};
    // The file is looked up on each request, so an edited message shows up without a restart. An
    // unset path and a missing file get the same 401.
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        reply(s.io, "401 No message of the day available.\r\n");
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        log_msg(LOG_ERRORS, "Can't open motd file: %s (%d).", path.c_str(), errno);
        reply(s.io, "401 No message of the day available.\r\n");
        return;
    }
    std::time_t mtime = st.st_mtime;
    struct tm tmv {};
    localtime_r(&mtime, &tmv);
    // This reply has no line end: it and the next one together form the single 210 line.
    reply(s.io, "210 Last modified: %s ", date_str(&tmv));
    reply(s.io, "MOTD follows (until terminating `.')\r\n");
    char piece[PIECE_SIZE];
    // Each piece goes out as a line of its own. A 300-byte line is therefore sent as two, of 255
    // and 45 bytes, and the dot test is made for both. cmd_get, by contrast, keeps long lines
    // whole.
    while (read_file_piece(f, piece, sizeof piece) > 0) {
        // The extra dot keeps a line of the text from being taken for the "." that ends the reply.
        if (needs_dot(piece)) reply_raw(s.io, ".", 1);
        strip_eol(piece);
        reply(s.io, "%s\r\n", piece);
    }
    std::fclose(f);
    reply(s.io, ".\r\n");
}

void cmd_get(session& s, arg_record& a) {
    if (a.nwords != 2) {
        syntax_error(s);
        return;
    }
    const char* name = a.word(1);
    // Any password state other than PW_NONE refuses, as does the get_denied permission. A name
    // that is not plain gets the same 401, before the disk is touched.
    if (s.perms.pw != PW_NONE || s.perms.get_denied || !plain_name(name)) {
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }
    if (!work_dir_ok(s)) return;
    std::string path = work_path(name);
    if (path.empty()) {
        reply(s.io, "402 File access failed.\r\n");
        return;
    }

    // The file is read whole under the lock and sent without it: a client
    // that is slow to take the reply must not keep puts (and other gets)
    // waiting.
    std::string data;
    {
        // cmd_put holds the same lock while it replaces its target, so a get cannot run into the
        // moment between its unlink and link. The early returns in this block release it through
        // the destructor.
        lock_hold put_lock("put");
        struct stat st {};
        // lstat looks at the link itself, so a symbolic link is answered below as not a regular
        // file.
        if (lstat(path.c_str(), &st) != 0) {
            reply(s.io, "402 File not found.\r\n");
            return;
        }
        // Tests the owner's read bit in the mode rather than trying to open the file, so clearing
        // that bit withholds the file even from a server running as root, which could open it
        // anyway.
        if ((st.st_mode & S_IRUSR) == 0) {
            reply(s.io, "401 Permission denied.\r\n");
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            reply(s.io, "402 Not a regular file.\r\n");
            return;
        }
        if (!read_whole(path, &data)) {
            log_msg(LOG_INFO, "Can't open %s for reading.", path.c_str());
            reply(s.io, "402 File access failed.\r\n");
            return;
        }
    }

    // An empty file gets no stream, since fmemopen may refuse a size of zero; the loop is then
    // skipped and the client receives the 210 line followed by ".". The stream reads straight from
    // data's buffer, so data must stay unchanged until fclose.
    std::FILE* f = data.empty() ? nullptr : fmemopen(data.data(), data.size(), "r");
    if (!data.empty() && f == nullptr) {
        log_msg(LOG_INFO, "Can't open %s for reading.", path.c_str());
        reply(s.io, "402 File access failed.\r\n");
        return;
    }

    log_msg(LOG_INFO | LOG_ADMIN, "File downloaded from %s: %s.", s.remote.name.c_str(),
            path.c_str());
    reply(s.io, "210 OK, %s follows (until terminating `.')\r\n", name);
    char piece[PIECE_SIZE];
    // Tells whether the next piece begins a line. In a 300-byte line whose 256th byte is a dot,
    // the second piece starts with that dot but is mid-line, and doubling it would corrupt the
    // file.
    bool line_start = true;
    std::size_t n;
    while (f != nullptr && (n = read_file_piece(f, piece, sizeof piece)) > 0) {
        if (line_start && needs_dot(piece)) reply_raw(s.io, ".", 1);
        // Sent by byte count rather than through a format, so percent signs in the file go out as
        // they are.
        reply_raw(s.io, piece, n);
        // The loop condition guarantees n is at least 1, so the index is valid.
        line_start = piece[n - 1] == '\n';
    }
    if (f != nullptr) std::fclose(f);
    // A last line without its line end still gets one, so the terminator
    // stands on a line of its own.
    if (!line_start) reply(s.io, "\r\n");
    reply(s.io, ".\r\n");
}

void cmd_put(session& s, arg_record& a) {
    if (a.nwords != 2) {
        syntax_error(s);
        return;
    }
    if (s.perms.pw != PW_NONE || s.perms.put_denied) {
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }
    if (!work_dir_ok(s)) return;

    const settings_t& c = cfg();
    const char* name = a.word(1);
    std::string target = c.workdir + "/" + name;
    temp_file tmp;

    // The target must equal a configured path character for character. With workdir "/w" and
    // motdfile "/w/motd", "put motd" is allowed; were motdfile "/w/motd.txt", plain_name would
    // refuse the name for its dot. A motdfile outside the work directory can never match.
    bool allowed = plain_name(name) && target.size() <= PATH_LIMIT &&
                   ((!c.motdfile.empty() && target == c.motdfile) ||
                    (!c.sitefile.empty() && target == c.sitefile));
    if (!allowed) {
        log_msg(LOG_INFO, "Attempt to write disallowed file %s.", target.c_str());
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }

    struct stat st {};
    // A target that does not exist yet is fine, so put can create the file. The type and write-bit
    // checks apply to an existing one.
    if (lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            log_msg(LOG_INFO, "Attempt to write non-file %s.", target.c_str());
            reply(s.io, "402 Not a regular file.\r\n");
            return;
        }
        if ((st.st_mode & S_IWUSR) == 0) {
            log_msg(LOG_INFO, "Attempt to write protected file %s.", target.c_str());
            reply(s.io, "401 Permission denied.\r\n");
            return;
        }
    }

    reply(s.io, "320 OK, input file data (terminate with `.')\r\n");
    // The client waits for the 320 line before sending its data. Left in the buffer, it would have
    // both sides waiting for each other.
    reply_flush(s.io);

    std::FILE* f = std::fopen(tmp.path().c_str(), "w");
    if (f == nullptr) {
        log_msg(LOG_INFO, "Can't open %s for writing.", tmp.path().c_str());
        reply(s.io, "402 File access failed.\r\n");
        return;
    }

    // Lets put_receive pull input lines without knowing about connections. It captures the session
    // by reference, so it must not outlive this call.
    put_piece_reader from_client = [&s](char* buf, std::size_t size, std::size_t* len) {
        return read_line(s.io, buf, size, len);
    };
    put_result r = put_receive(from_client, f, {c.post_lines, c.put_size});
    // fclose stands first so that it runs whatever put_receive returned. It also flushes buffered
    // data, so a full disk may show up only here and has to count as a failed write.
    bool write_failed = std::fclose(f) != 0 || r == put_result::write_failed;
    // The input ended before the upload was complete, so no reply is sent. The target has not been
    // touched yet and keeps its old content.
    if (r == put_result::end_of_input) server_exit(1);
    if (r == put_result::too_large) {
        log_msg(LOG_INFO, "File put too large: %s.", target.c_str());
        reply(s.io, "501 Input too long.\r\n");
        return;
    }
    if (write_failed) {
        log_msg(LOG_INFO, "Can't write %s.", tmp.path().c_str());
        reply(s.io, "402 File access failed.\r\n");
        return;
    }

    // Taken after the whole upload has arrived, so a slow sender does not keep gets waiting.
    lock_hold put_lock("put");
    if (tmp.commit_to(target)) {
        reply(s.io, "200 Put successful.\r\n");
        return;
    }
    // Fallback when the rename did not work: the old target is removed to free its name for the
    // link. A target that is already absent is no error.
    if (unlink(target.c_str()) != 0 && errno != ENOENT) {
        log_msg(LOG_ERRORS, "Can't unlink %s (%d).", target.c_str(), errno);
        reply(s.io, "402 File access failed.\r\n");
        return;
    }
    // tmp was not committed on this path, so its destructor still removes the temporary name
    // afterwards.
    if (link_file(tmp.path().c_str(), target.c_str()) == 0) {
        reply(s.io, "200 Put successful.\r\n");
    } else {
        log_msg(LOG_ERRORS, "Can't link %s to %s (%d).", tmp.path().c_str(), target.c_str(),
                errno);
        reply(s.io, "402 File access failed.\r\n");
    }
}

// The srch row carries CMD_HANDSHAKE, so a client that has not said hello gets 409 from run_row
// instead of this reply.
void cmd_srch(session& s, arg_record&) { reply(s.io, "500 Command unimplemented.\r\n"); }
