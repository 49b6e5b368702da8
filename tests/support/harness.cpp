// Test harness implementation: fork/exec with pipes or an accepted
// loopback socket, poll-bounded reads, reaping by pid with a kill on
// time-out, and temporary installations.
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Runs programs for tests with bounded waits and lays out temporary installations for them. Both
// ways of starting a child share the same steps: the environment and the argument arrays are built
// before fork, signals are reset in the child, and reap collects the status or kills at a deadline
// taken from now_ms. run_program feeds and drains three pipes until the outputs close, while
// inetd_session gives the child one accepted socket and leaves the dialogue to line_conn, whose
// buffer carries unread bytes from one call to the next. A temp_install must outlive the programs
// that use its files, because its destructor deletes them.
extern char** environ;

namespace velktest {

namespace {

// Dropped from the inherited environment even when the test itself runs under a web server or a
// CGI wrapper. A test that wants one of them passes it in env.
const char* const kCgiVars[] = {"GATEWAY_INTERFACE", "REQUEST_METHOD", "QUERY_STRING",
                                "CONTENT_LENGTH", "REMOTE_ADDR"};

// The child's environment: ours without the CGI variables and the removed
// names, then the given settings.
std::vector<std::string> build_env(const env_list& env, const std::vector<std::string>& unset) {
    // Names in env are dropped here as well, because they are appended later. Otherwise the child
    // would hold two entries of the same name, and getenv commonly finds the first, which is the
    // inherited one.
    auto dropped = [&](const std::string& name) {
        for (const char* v : kCgiVars)
            if (name == v) return true;
        for (const auto& u : unset)
            if (name == u) return true;
        for (const auto& kv : env)
            if (name == kv.first) return true;
        return false;
    };
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // For an entry without '=', find gives npos and substr keeps the whole entry as the name.
        std::string name = entry.substr(0, entry.find('='));
        if (!dropped(name)) out.push_back(entry);
    }
    // Runs after the filter, so a name that is in both unset and env ends up set.
    for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// Builds the null-terminated pointer array that execve needs. The pointers refer to the strings in
// v, so v must outlive the result and must not be changed while it is in use.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In a freshly forked child: default signal dispositions and an empty mask,
// so the program starts as it would from a super-server or a shell.
void reset_signals_in_child() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, and run_program ignores SIGPIPE in the test
    // process. Without this loop the program would inherit that.
    for (int s = 1; s < NSIG; ++s) {
        // The dispositions of these two cannot be changed.
        if (s == SIGKILL || s == SIGSTOP) continue;
        signal(s, SIG_DFL);
    }
}

// Folds both endings into one number: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137. A program that itself exits with 137 looks the same.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Waits for pid until the deadline, then kills and reaps it. Returns the
// decoded status, or none when it had to be killed for the deadline.
std::optional<int> reap(pid_t pid, long long deadline, int* killed_status) {
    for (;;) {
        int st = 0;
        // WNOHANG keeps the loop in charge of the time. The status is asked for before the
        // deadline is checked, so a child that has already ended is collected even when the
        // deadline has passed.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return decode_status(st);
        // For instance ECHILD, when the pid is not a child or was already reaped. The caller gets
        // -1 as a status, not the empty result that means a time-out.
        if (r < 0 && errno != EINTR) return -1;
        if (now_ms() >= deadline) break;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // After SIGKILL a blocking wait is enough. It also removes the zombie, and it is repeated only
    // when a signal interrupts it.
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Usually 137, but it can be an ordinary exit status if the child ended between the last check
    // and the kill.
    if (killed_status) *killed_status = decode_status(st);
    return std::nullopt;
}

// Replaces the content of an existing file. The parent directory must already exist; write_file
// creates it before calling here.
bool write_text(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << content;
    return static_cast<bool>(f);
}

}  // namespace

// The monotonic clock does not jump when the system time is set, so deadlines computed from it
// stay valid. 12 s and 345678901 ns give 12345.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// VELKD_TEST_BINARY replaces the binary under test, for instance with a
// wrapper that runs it under a memory checker (scripts/valgrind).
const char* velkd_binary() {
    // Only an absolute path is taken, and an unset, empty or relative value falls back to
    // VELKD_BINARY. An absolute path still holds after run_program has changed the child's
    // directory.
    const char* wrapped = std::getenv("VELKD_TEST_BINARY");
    return wrapped != nullptr && *wrapped == '/' ? wrapped : VELKD_BINARY;
}
const char* source_dir() { return VELKD_SOURCE_DIR; }

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const spawn_options& opts) {
    // A child that exits before reading all of its input must give the test
    // EPIPE, not kill it; the child gets default dispositions back.
    std::signal(SIGPIPE, SIG_IGN);
    // Starts with status -1 and timed_out false, which is what a test sees when a pipe or the fork
    // fails.
    run_result res;
    std::vector<std::string> argv_s;
    argv_s.push_back(opts.argv0.empty() ? path : opts.argv0);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Everything that allocates memory is done before fork, so the child only makes system calls
    // between fork and execve.
    std::vector<std::string> env_s = build_env(opts.env, opts.unset_env);
    std::vector<char*> argv = c_array(argv_s);
    std::vector<char*> envp = c_array(env_s);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe descriptors out of the program, and out of programs
    // forked elsewhere in the test. The copies that dup2 makes on 0, 1 and 2 do not carry the flag
    // and survive exec.
    if (pipe2(in, O_CLOEXEC) != 0) return res;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return res;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return res;
    }
    // One deadline covers both the pipe traffic and the wait for the exit.
    long long deadline = now_ms() + opts.timeout_ms;
    pid_t pid = fork();
    if (pid == 0) {
        reset_signals_in_child();
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // _exit skips the atexit handlers and the stdio flush, which belong to the test process
        // and would otherwise run a second time in its copy.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
        execve(path.c_str(), argv.data(), envp.data());
        const char msg[] = "exec failed\n";
        // Reached only when execve failed. The text arrives in res.err and tells this case from a
        // program that itself exits with 127.
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        _exit(127);
    }
    // The parent must drop the child's ends. If it kept the write ends of out and err, read would
    // never report end of input; if it kept in[0], writing to a child that has gone would not give
    // EPIPE.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return res;
    }

    int fds[3] = {in[1], out[0], err[0]};
    // POLLOUT promises room for some bytes, not for the whole text. A blocking write of a long
    // input could stall while the child is itself stuck writing output that nobody reads.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    // With no input the pipe is closed at once, so a child that reads standard input sees its end
    // and does not wait until the deadline.
    if (opts.stdin_text.empty()) {
        close(fds[0]);
        fds[0] = -1;
    }
    char chunk[8192];
    // Ends when both outputs are closed, even if input is still unsent, or at the deadline.
    while ((fds[1] >= 0 || fds[2] >= 0) && now_ms() < deadline) {
        struct pollfd p[3];
        for (int i = 0; i < 3; ++i) {
            // poll skips negative descriptors, so a finished stream stays in the array as -1 and
            // the indexes keep their meaning.
            p[i].fd = fds[i];
            p[i].events = i == 0 ? POLLOUT : POLLIN;
            p[i].revents = 0;
        }
        long long left = deadline - now_ms();
        int n = poll(p, 3, static_cast<int>(left > 0 ? left : 0));
        if (n < 0 && errno == EINTR) continue;
        // A time-out or an error goes back to the loop condition, which decides by the deadline.
        if (n <= 0) continue;
        if (fds[0] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(fds[0], opts.stdin_text.data() + written,
                              opts.stdin_text.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A real error, such as EPIPE from a child that stopped reading, counts as all
            // written. The pipe is then closed below and the output is still collected.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = opts.stdin_text.size();
            if (written >= opts.stdin_text.size()) {
                close(fds[0]);
                fds[0] = -1;
            }
        }
        for (int i = 1; i < 3; ++i) {
            // POLLHUP can be reported while data is still in the pipe, so it leads to a read. The
            // stream is closed only when read returns 0 or fails for good.
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(fds[i], chunk, sizeof chunk);
            if (r > 0) {
                (i == 1 ? res.out : res.err).append(chunk, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    int killed = -1;
    // Closed outputs do not mean that the child has ended. One that closes them and runs on is
    // still killed at the same deadline.
    auto st = reap(pid, deadline, &killed);
    if (st) {
        res.status = *st;
    } else {
        res.timed_out = true;
        res.status = killed;
    }
    return res;
}

run_result run_velkd(const std::vector<std::string>& args, const env_list& env,
                     const std::string& stdin_text, int timeout_ms) {
    spawn_options o;
    o.env = env;
    o.stdin_text = stdin_text;
    o.timeout_ms = timeout_ms;
    return run_program(velkd_binary(), args, o);
}

// ---------------------------------------------------------------- install

std::vector<std::string> temp_install::default_rules() {
    // Every host may connect, post, update, get and put without a password.
    return {"host_perms: - default connect post update get put nopasswd"};
}

temp_install::temp_install(const install_options& opts) {
    // A relative or empty TMPDIR is passed over, so root_ and every path built from it are
    // absolute.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/velkt.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    // Each early return leaves ok_ false, so a test has to check ok() before it uses the
    // installation.
    if (!mkdtemp(t.data())) return;
    // Set as soon as the directory exists, so the destructor also removes a tree that was only
    // half built.
    root_ = t.data();
    // mkdtemp creates the directory with mode 0700. This opens it for reading and searching, so
    // that a program running as another user can reach the files.
    chmod(root_.c_str(), 0755);
    workdir_ = root_ + "/work";
    dbdir_ = root_ + "/db";
    postdir_ = root_ + "/post";
    dupdir_ = root_ + "/dup";
    access_ = root_ + "/access";
    for (const auto* d : {&workdir_, &dbdir_, &postdir_, &dupdir_})
        if (mkdir(d->c_str(), 0755) != 0) return;
    // A category name with a slash needs its parent listed first, since mkdir creates one level
    // only.
    for (const auto& c : opts.categories)
        if (mkdir((dbdir_ + "/" + c).c_str(), 0755) != 0) return;

    settings = {
        {"workdir", workdir_},
        {"velkdir", dbdir_},
        {"postdir", postdir_},
        {"dupdir", dupdir_},
        {"users", "0"},
        {"max_hangs", "0"},
        {"lock_wait", "2"},
        {"lock_time", "50"},
        {"hang_time", "1"},
        {"input_time", "10"},
        {"access_time", "10"},
        {"connect_time", "30"},
    };
    // Applied in order, so for a repeated key the last pair wins, and an empty value removes a key
    // that an earlier pair had set.
    for (const auto& kv : opts.settings) {
        if (kv.second.empty())
            settings.erase(kv.first);
        else
            settings[kv.first] = kv.second;
    }
    // An empty list that was given differs from no list: it produces an access file without any
    // rule lines, while no list brings in the defaults.
    rules = opts.rules ? *opts.rules : default_rules();
    extra_lines = opts.extra_lines;
    ok_ = write_access();
}

temp_install::~temp_install() {
    // Empty when mkdtemp failed, and then there is nothing to remove.
    if (root_.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(root_, ec);
}

// Settings come out sorted by key because they are held in a map, while rules and extra lines keep
// their order. Changes made with set or unset reach the file only when this is called again.
bool temp_install::write_access() const {
    std::vector<std::string> lines;
    lines.push_back("# access file written by the test harness");
    for (const auto& kv : settings) lines.push_back(kv.first + ": " + kv.second);
    lines.insert(lines.end(), rules.begin(), rules.end());
    lines.insert(lines.end(), extra_lines.begin(), extra_lines.end());
    return write_access_lines(lines);
}

bool temp_install::write_access_lines(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return write_text(access_, text);
}

bool temp_install::write_file(const std::string& path, const std::string& content) const {
    // "a/b" becomes <root>/a/b, and a path that starts with '/' is used as it stands, even outside
    // the root.
    std::string full = !path.empty() && path[0] == '/' ? path : root_ + "/" + path;
    std::error_code ec;
    // Directories that already exist are not an error here.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    if (ec) return false;
    return write_text(full, content);
}

bool temp_install::add_entry(const std::string& category, const std::string& discid,
                             const std::string& text) const {
    // dbdir_ is absolute, so write_file does not put the root in front again. A category that was
    // not in the options is created on the way.
    return write_file(dbdir_ + "/" + category + "/" + discid, text);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream ss;
    // Copies until end of input without asking for the size first, which also suits files under
    // /proc that report size 0.
    ss << f.rdbuf();
    return ss.str();
}

// Turns each line of the template's first paragraph into a regular expression and returns the
// generated lines that match one of them in full, in their order and with repeats.
std::vector<std::string> template_header_lines(const std::string& template_text,
                                               const std::string& generated_text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    static const std::regex word("@[A-Z]+@");
    // In the replacement text "$&" stands for the matched character, so a '.' becomes "\." and
    // matches only itself.
    auto quote = [](const std::string& text) { return std::regex_replace(text, special, "\\$&"); };
    std::vector<std::regex> header;
    std::istringstream tin(template_text);
    // The first blank line ends the paragraph, and later template lines are not looked at.
    for (std::string l; std::getline(tin, l) && !l.empty();) {
        // A bare "#" is likely in any commented file, so a match on it would say nothing.
        if (l == "#") continue;
        // The line as a pattern: literal text, each @WORD@ any text.
        std::string pat;
        std::size_t last = 0;
        for (std::sregex_iterator it(l.begin(), l.end(), word), end; it != end; ++it) {
            // Quotes the text between placeholders and puts ".*" for each placeholder. "# @NAME@
            // v1.0" becomes "# .* v1\.0".
            pat += quote(l.substr(last, static_cast<std::size_t>(it->position()) - last)) + ".*";
            last = static_cast<std::size_t>(it->position() + it->length());
        }
        header.emplace_back(pat + quote(l.substr(last)));
    }
    std::vector<std::string> out;
    std::istringstream gin(generated_text);
    for (std::string l; std::getline(gin, l);)
        for (const std::regex& h : header)
            if (std::regex_match(l, h)) {
                out.push_back(l);
                break;
            }
    return out;
}

std::vector<std::string> read_log(const temp_install& inst) {
    std::vector<std::string> lines;
    std::string text = read_file(inst.log_path());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a line feed, perhaps one still being written, is returned too.
        // "a\n\nb" gives "a", "" and "b", and a final line feed adds no empty line.
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Looks at one line at a time, so a text that contains a line feed is not found. The file is read
// afresh on each call, which lets a test poll for a line.
bool log_has(const temp_install& inst, const std::string& text) {
    for (const std::string& l : read_log(inst))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------------- session

int reply::code() const {
    // Needs three leading digits and ignores what follows them: "210 OK" gives 210, while an empty
    // line or "21x" gives -1.
    if (line.size() < 3) return -1;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

inetd_session::inetd_session(const temp_install& inst, const std::vector<std::string>& extra,
                             const env_list& env, const socket_options& sock) {
    // argv[0] is the same path that is executed. A failure inside start is not thrown but shows as
    // started() being false.
    std::vector<std::string> argv = {velkd_binary(), "-a", inst.access_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    start(velkd_binary(), argv, env, sock);
}

inetd_session::inetd_session(const std::string& path, const std::vector<std::string>& args,
                             const env_list& env, const socket_options& sock) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    start(path, argv, env, sock);
}

void inetd_session::start(const std::string& path, const std::vector<std::string>& argv_in,
                          const env_list& env, const socket_options& sock) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return;
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose, and getsockname below writes the chosen port into a for the
    // connect.
    a.sin_port = 0;
    socklen_t alen = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        close(lfd);
        return;
    }
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool prepared = cfd >= 0;
    // Set before connect, because the receive buffer affects the window that TCP offers during the
    // handshake.
    if (prepared && sock.buffer_bytes > 0)
        prepared = setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &sock.buffer_bytes,
                              sizeof sock.buffer_bytes) == 0;
    // Binding the client end decides which peer address the program sees. inet_pton takes numeric
    // addresses only, so a host name makes the start fail.
    if (prepared && !sock.client_addr.empty()) {
        struct sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        prepared = inet_pton(AF_INET, sock.client_addr.c_str(), &from.sin_addr) == 1 &&
                   bind(cfd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    }
    // This works in one thread because the kernel completes the handshake from the listen backlog,
    // before accept is called.
    if (!prepared || connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (cfd >= 0) close(cfd);
        close(lfd);
        return;
    }
    int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // Only one connection is needed, so the listener goes away at once and later connects to that
    // port are refused.
    close(lfd);
    if (sfd < 0 || (sock.buffer_bytes > 0 &&
                    setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &sock.buffer_bytes,
                               sizeof sock.buffer_bytes) != 0)) {
        if (sfd >= 0) close(sfd);
        close(cfd);
        return;
    }
    std::vector<std::string> argv_s = argv_in;
    std::vector<std::string> env_s = build_env(env, {});
    std::vector<char*> argv = c_array(argv_s);
    std::vector<char*> envp = c_array(env_s);
    pid_t pid = fork();
    if (pid == 0) {
        reset_signals_in_child();
        dup2(sfd, 0);
        dup2(sfd, 1);
        // Error output also goes to the socket, so anything the program prints there turns up
        // among the replies. The client end is close-on-exec; if the program kept a copy, it would
        // not see end of input when the test closes its own.
        dup2(sfd, 2);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the test held this copy, the client end would not see end of input after the program
    // exits.
    close(sfd);
    if (pid < 0) {
        close(cfd);
        return;
    }
    pid_ = pid;
    adopt(cfd);
}

inetd_session::~inetd_session() {
    // Closing first gives the program end of input and a chance to leave by itself. wait_exit then
    // allows two seconds before it kills.
    close_client();
    if (pid_ > 0 && !reaped_) wait_exit(2000);
}

line_conn::~line_conn() { close_client(); }

void line_conn::adopt(int fd) {
    // Closes the old socket and drops its unread bytes, so replies of two connections cannot mix.
    // With -1 the object simply ends up unconnected.
    close_client();
    fd_ = fd;
    eof_ = false;
    buf_.clear();
}

bool line_conn::send_raw(std::string_view bytes) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    long long deadline = now_ms() + 5000;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of SIGPIPE.
        ssize_t w = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && now_ms() < deadline) continue;
        return false;
    }
    return true;
}

bool line_conn::send_line(std::string_view text) {
    std::string l(text);
    l += "\r\n";
    return send_raw(l);
}

// True only when new bytes were added. False means a time-out when eof_ is still false, and
// otherwise that the stream has ended or failed.
bool line_conn::fill(long long deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
        long long left = deadline - now_ms();
        // With no time left, poll still looks once, so bytes that have already arrived are
        // delivered.
        if (left < 0) left = 0;
        struct pollfd p = {fd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char chunk[4096];
        ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(r));
        return true;
    }
}

std::optional<std::string> line_conn::read_line(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // The buffer is searched before the socket is read, since one recv can bring several
        // lines. From "a\r\nb" this returns "a\r\n" and keeps "b" for the next call.
        std::size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline)) break;
    }
    // Only end of input releases a partial line. After a time-out it stays in the buffer, and a
    // later call can complete it.
    if (eof_ && !buf_.empty()) {
        std::string rest;
        rest.swap(buf_);
        return rest;
    }
    return std::nullopt;
}

reply line_conn::read_reply(int timeout_ms) {
    reply r;
    long long deadline = now_ms() + timeout_ms;
    auto first = read_line(timeout_ms);
    if (!first) return r;
    r.line = *first;
    // The second digit decides: 210 is followed by a body, 200 is not. Reading a body after the
    // wrong code would wait until the time-out.
    bool multi = r.code() >= 0 && r.line[1] == '1';
    if (!multi) {
        r.complete = r.line.size() >= 2 && r.line.compare(r.line.size() - 2, 2, "\r\n") == 0;
        return r;
    }
    for (;;) {
        // All lines share the one deadline, so a server that sends slowly cannot extend the wait
        // with each line. If it passes, the body read so far is returned with complete still
        // false.
        long long left = deadline - now_ms();
        auto l = read_line(static_cast<int>(left > 0 ? left : 0));
        if (!l) return r;
        if (*l == ".\r\n") {
            r.complete = true;
            return r;
        }
        r.body.push_back(*l);
    }
}

// Returns what earlier calls left in the buffer followed by the rest. eof() tells whether the peer
// closed or the time ran out.
std::string line_conn::read_all(int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (fill(deadline)) {
    }
    std::string rest;
    rest.swap(buf_);
    return rest;
}

// May be called repeatedly, as fd_ becomes -1 after the first close. Bytes already buffered stay
// readable through read_line.
void line_conn::close_client() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void line_conn::shutdown_write() {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

std::optional<int> inetd_session::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return std::nullopt;
    // A pid is waited for once only, because the system may reuse it afterwards. After a time-out
    // the first call returns none, and later calls return the status of the killed child, usually
    // 137.
    if (reaped_) return status_;
    int killed = -1;
    auto st = reap(pid_, now_ms() + timeout_ms, &killed);
    reaped_ = true;
    status_ = st ? *st : killed;
    return st;
}

}  // namespace velktest
