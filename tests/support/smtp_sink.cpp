// The capturing SMTP server of the tests: one thread, connections served
// one after the other, every read bounded by the server's deadline.
#include "support/smtp_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "support/harness.h"
#include "support/net.h"

namespace velktest {

namespace {

// How long the server thread runs at most.
constexpr int SINK_LIFETIME_MS = 30000;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The text after the first colon, without the blanks that lead it.
std::string after_colon(const std::string& line) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    std::string v = line.substr(colon + 1);
    // With nothing but blanks the search gives npos, and min turns that into erasing the whole
    // text. "MAIL FROM: <a@b>" yields "<a@b>".
    v.erase(0, std::min(v.size(), v.find_first_not_of(' ')));
    return v;
}

// MSG_NOSIGNAL keeps a client that has already gone from killing the test process with SIGPIPE.
void say(int fd, const std::string& text) {
    std::string t = text + "\r\n";
    (void)!send(fd, t.data(), t.size(), MSG_NOSIGNAL);
}

}  // namespace

// Looks only at lines before the first empty one, so body text cannot match. The name is compared
// with its case, folded lines are not joined, and an absent header gives "".
std::string smtp_message::header(const std::string& name) const {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        std::string line = data.substr(pos, nl == std::string::npos ? nl : nl - pos);
        if (line.empty()) break;
        if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return "";
}

// Undoes quoted-printable only when the header names it exactly so; other bodies are returned as
// stored. "=" before LF is a soft line break and vanishes, and "=" with two hex digits becomes one
// byte: "a=3Db=\nc" gives "a=bc".
std::string smtp_message::body() const {
    std::size_t at = data.find("\n\n");
    std::string b = at == std::string::npos ? "" : data.substr(at + 2);
    if (header("Content-Transfer-Encoding") != "quoted-printable") return b;
    std::string out;
    for (std::size_t i = 0; i < b.size(); i++) {
        if (b[i] == '=' && i + 1 < b.size() && b[i + 1] == '\n') {
            i++;
        } else if (b[i] == '=' && i + 2 < b.size()) {
            out += static_cast<char>(std::stoi(b.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += b[i];
        }
    }
    return out;
}

// With port 0 the system chooses, and port_ receives the actual number. On failure why_ is set and
// no thread starts.
smtp_sink::smtp_sink(const std::string& addr, int port) {
    lfd_ = listen_tcp(addr, port, &port_, 5);
    if (lfd_ < 0) {
        why_ = "cannot listen on " + addr + ":" + std::to_string(port);
        return;
    }
    host_ = addr;
    start();
}

smtp_sink::smtp_sink(on_smtp_port where) {
    for (int attempt = 0; attempt < 20 && lfd_ < 0; attempt++) {
        // The pid spreads parallel test processes over different addresses, and each attempt moves
        // on by one. Pid 1000 gives n = 7000, so the last two octets are 28 and 1, then 28 and 2.
        // The modulo keeps both within 1 to 250.
        unsigned n = static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(attempt);
        std::string addr = "127." + std::to_string(where.second_octet) + "." +
                           std::to_string((n >> 8) % 250 + 1) + "." + std::to_string(n % 250 + 1);
        int fd = listen_tcp(addr, 25, &port_, 5);
        if (fd >= 0) {
            lfd_ = fd;
            host_ = addr;
            break;
        }
        // Missing permission would be the same on every address, so trying further is pointless.
        // errno still comes from the failed listen_tcp call.
        if (errno == EACCES || errno == EPERM) {
            why_ = "binding the SMTP port needs root";
            return;
        }
    }
    if (lfd_ < 0) {
        why_ = "no free loopback address for the SMTP port";
        return;
    }
    start();
}

smtp_sink::~smtp_sink() { stop(); }

void smtp_sink::start() {
    listening_ = true;
    // Must be set before the thread starts, since run() and serve() read it without a lock.
    deadline_ = now_ms() + SINK_LIFETIME_MS;
    thread_ = std::thread([this] { run(); });
}

// The thread is joined before the socket is closed, so it never polls a closed or reused
// descriptor. A conversation in progress is not cut off: the join waits until it ends or the
// deadline passes. Calling this again does nothing more.
void smtp_sink::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
    lfd_ = -1;
}

int smtp_sink::count() const {
    std::lock_guard<std::mutex> hold(mu_);
    return static_cast<int>(messages_.size());
}

std::optional<smtp_message> smtp_sink::wait_message(int n, int timeout_ms) const {
    // The mutex is not held while waiting, because count() takes it and the server thread needs it
    // to store a message. The range check afterwards covers a time-out.
    eventually([&] { return count() > n; }, timeout_ms, 10);
    std::lock_guard<std::mutex> hold(mu_);
    if (n < 0 || static_cast<std::size_t>(n) >= messages_.size()) return std::nullopt;
    return messages_[static_cast<std::size_t>(n)];
}

// Ends the server first; with the thread joined, the list can be read without the lock. No further
// mail is accepted afterwards. commands() works the same way.
std::vector<smtp_message> smtp_sink::messages() {
    stop();
    return messages_;
}

std::vector<std::string> smtp_sink::commands() {
    stop();
    return commands_;
}

// Takes over fd and closes it at the end. Command lines are recorded, lines of message data are
// not.
void smtp_sink::serve(int fd) {
    std::string pending, line;
    smtp_message m;
    say(fd, "220 sink ready");
    while (recv_line(fd, pending, line, deadline_)) {
        {
            std::lock_guard<std::mutex> hold(mu_);
            commands_.push_back(line);
        }
        std::string verb = lower(line.substr(0, 4));
        if (verb == "helo" || verb == "ehlo") {
            say(fd, "250 sink");
        } else if (verb == "mail") {
            // Starts afresh, so recipients of an earlier message on the same connection do not
            // carry over.
            m = smtp_message{};
            m.from = after_colon(line);
            say(fd, "250 ok");
        } else if (verb == "rcpt") {
            m.rcpt = after_colon(line);
            m.rcpts.push_back(m.rcpt);
            say(fd, "250 ok");
        } else if (verb == "data") {
            say(fd, "354 go on");
            bool ended = false;
            while (recv_line(fd, pending, line, deadline_)) {
                if (line == ".") {
                    ended = true;
                    break;
                }
                // A line the client began with "." had that dot doubled.
                m.data += (line.compare(0, 1, ".") == 0 ? line.substr(1) : line) + "\n";
            }
            if (!ended) break;  // a cut message is not delivered
            {
                // Stored before the 250 is sent, so a client that has seen the reply can rely on
                // the message being counted.
                std::lock_guard<std::mutex> hold(mu_);
                messages_.push_back(m);
            }
            m.data.clear();
            say(fd, "250 queued");
        } else if (verb == "quit") {
            say(fd, "221 bye");
            break;
        } else {
            say(fd, "500 what");
        }
    }
    close(fd);
}

void smtp_sink::run() {
    while (!stopping_ && now_ms() < deadline_) {
        pollfd p{lfd_, POLLIN, 0};
        // The short poll lets the loop notice stopping_ within about 50 ms while no client
        // connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
    }
}

}  // namespace velktest
