// Shared test harness: temporary installations, running a program with
// bounded waits, and velkd started on an accepted loopback connection the
// way an Internet super-server starts it.
//
// Every process started here is waited for by its pid with a deadline and
// killed (SIGKILL) when the deadline passes, so no test can hang or leave a
// child behind. Network use is limited to 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velktest {

// Path of the velkd binary under test and of the source tree.
const char* velkd_binary();
const char* source_dir();

// Environment changes for a child: each pair sets NAME to VALUE. The child
// starts from the test's environment without the CGI variables
// (GATEWAY_INTERFACE, REQUEST_METHOD, QUERY_STRING, CONTENT_LENGTH,
// REMOTE_ADDR), so a test only gets CGI mode when it asks for it.
using env_list = std::vector<std::pair<std::string, std::string>>;

struct spawn_options {
    env_list env;
    std::vector<std::string> unset_env;  // further names removed
    std::string stdin_text;              // written to the child, then closed
    int timeout_ms = 10000;              // whole run, then SIGKILL
    std::string argv0;                   // empty: the program path
    std::string cwd;                     // empty: unchanged
};

struct run_result {
    int status = -1;         // exit status; 128 + signal number when killed
    bool timed_out = false;  // the deadline passed and the child was killed
    std::string out, err;
};

// Runs a program with the given arguments (not including argv[0]).
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const spawn_options& opts = {});

// Runs velkd with the given arguments, environment changes and input.
run_result run_velkd(const std::vector<std::string>& args, const env_list& env = {},
                     const std::string& stdin_text = "", int timeout_ms = 10000);

// A temporary installation under a fresh mkdtemp directory:
//   <root>/work         work directory (locks, server, tmp made by velkd)
//   <root>/db/<cat>     database directory with the given categories
//   <root>/post, dup    post and duplicate directories
//   <root>/access       access file written from `settings` and `rules`
// The destructor removes the whole tree.
struct install_options {
    std::vector<std::string> categories = {"misc", "rock"};
    // Added to or replacing the default settings; an empty value removes
    // the key from the file.
    std::vector<std::pair<std::string, std::string>> settings;
    // Replaces the default rule lines when given.
    std::optional<std::vector<std::string>> rules;
    // Lines written verbatim after the settings and rules.
    std::vector<std::string> extra_lines;
};

class temp_install {
public:
    explicit temp_install(const install_options& opts = {});
    ~temp_install();
    temp_install(const temp_install&) = delete;
    temp_install& operator=(const temp_install&) = delete;

    bool ok() const { return ok_; }
    const std::string& root() const { return root_; }
    const std::string& workdir() const { return workdir_; }
    const std::string& dbdir() const { return dbdir_; }
    const std::string& postdir() const { return postdir_; }
    const std::string& dupdir() const { return dupdir_; }
    const std::string& access_path() const { return access_; }
    std::string log_path() const { return workdir_ + "/server/log"; }

    // Key (without the colon) -> value, written as "key: value" lines.
    std::map<std::string, std::string> settings;
    // Rule lines (host_perms:, client_perms:), written after the settings.
    std::vector<std::string> rules;
    std::vector<std::string> extra_lines;

    void set(const std::string& key, const std::string& value) { settings[key] = value; }
    void unset(const std::string& key) { settings.erase(key); }
    // (Re)writes the access file from settings, rules and extra lines.
    bool write_access() const;
    // Writes an access file with exactly these lines instead.
    bool write_access_lines(const std::vector<std::string>& lines) const;
    // Writes a file (path absolute or relative to the root), making parents.
    bool write_file(const std::string& path, const std::string& content) const;
    // Stores an entry file in the database: <db>/<category>/<discid>.
    bool add_entry(const std::string& category, const std::string& discid,
                   const std::string& text) const;

    // The defaults every installation starts from (before the options).
    static std::vector<std::string> default_rules();

private:
    bool ok_ = false;
    std::string root_, workdir_, dbdir_, postdir_, dupdir_, access_;
};

// The lines of the installation's log file (server/log in the work
// directory), without their line feeds; empty when there is no log.
std::vector<std::string> read_log(const temp_install& inst);
// Whether some line of the installation's log holds the text.
bool log_has(const temp_install& inst, const std::string& text);
// Whole file as text; empty when it cannot be read.
std::string read_file(const std::string& path);

// Lines of a file generated from a template (an access file with @WORD@
// placeholders) that repeat a line of the template's first paragraph, the
// one that explains the template itself: a generated file has a header of
// its own instead. A placeholder in the template line matches any text.
std::vector<std::string> template_header_lines(const std::string& template_text,
                                               const std::string& generated_text);

// One reply of the server: its first line and, for codes whose second digit
// is 1, the body lines up to (not including) the ".\r\n" terminator. Lines
// keep their line ends so tests compare them byte for byte.
struct reply {
    std::string line;
    std::vector<std::string> body;
    bool complete = false;  // the whole reply arrived before EOF / time-out
    int code() const;       // the three-digit code, or -1
};

// A line-oriented conversation over a stream socket the object owns: sends
// text, reads lines and replies with deadlines. The socket is closed when
// the object goes away.
class line_conn {
public:
    line_conn() = default;
    explicit line_conn(int fd) : fd_(fd) {}
    virtual ~line_conn();
    line_conn(const line_conn&) = delete;
    line_conn& operator=(const line_conn&) = delete;

    // Whether there is a socket.
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends text followed by CR LF; false when the connection is gone.
    bool send_line(std::string_view text);
    // Sends the bytes as they are.
    bool send_raw(std::string_view bytes);
    // Next line including its line feed; none on end of input or time-out
    // (eof() tells which). A partial line at end of input is returned.
    std::optional<std::string> read_line(int timeout_ms = 5000);
    // One reply (multi-line for x1x codes).
    reply read_reply(int timeout_ms = 5000);
    // Everything until the peer closes the connection or the time-out.
    std::string read_all(int timeout_ms = 5000);
    bool eof() const { return eof_; }

    // Closes the client end (the peer sees end of input).
    void close_client();
    // Half-closes: the peer sees end of input, the test can still read.
    void shutdown_write();

protected:
    // Takes over fd (closing a socket held before) and forgets what was read.
    void adopt(int fd);

private:
    // Reads once into the buffer, waiting at most until the deadline.
    bool fill(long long deadline_ms);

    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// A program started on an accepted loopback TCP connection: the test
// listens on 127.0.0.1:0, connects, accepts, forks, puts the accepted
// socket on descriptors 0, 1 and 2 and execs the program. The test keeps
// the client end and talks line by line.
// How the test's end of the connection is made.
struct socket_options {
    std::string client_addr;  // loopback address the client binds to; empty: 127.0.0.1
    int buffer_bytes = 0;     // > 0: the client's receive and the program's send buffer
};

class inetd_session : public line_conn {
public:
    // velkd -a <access> <extra...>
    explicit inetd_session(const temp_install& inst, const std::vector<std::string>& extra = {},
                           const env_list& env = {}, const socket_options& sock = {});
    // Any program (argv[0] = path).
    inetd_session(const std::string& path, const std::vector<std::string>& args,
                  const env_list& env = {}, const socket_options& sock = {});
    ~inetd_session() override;

    bool started() const { return pid_ > 0 && connected(); }
    pid_t pid() const { return pid_; }

    // Waits for the child by pid; kills it when the time-out passes. The
    // result is the exit status (128 + signal when killed by a signal), or
    // none after a time-out (the child was killed and reaped).
    std::optional<int> wait_exit(int timeout_ms = 5000);

private:
    void start(const std::string& path, const std::vector<std::string>& argv, const env_list& env,
               const socket_options& sock);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// Milliseconds on a monotonic clock.
long long now_ms();

}  // namespace velktest
