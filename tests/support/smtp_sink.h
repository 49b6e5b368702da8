// A capturing SMTP server for tests: a thread of the test accepts
// connections one after the other on a loopback address, answers HELO,
// EHLO, MAIL, RCPT, DATA and QUIT, and keeps every command line and every
// complete message (envelope and data, transparency dots removed, LF line
// ends). Every wait is bounded: the thread gives up 30 s after it started;
// the destructor stops and joins it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velktest {

struct smtp_message {
    std::string from;                // MAIL FROM: address as the client sent it
    std::string rcpt;                // the last RCPT TO: address
    std::vector<std::string> rcpts;  // every RCPT TO: address, in order
    std::string data;                // the message, LF line ends, dots unstuffed

    // The value of the first header line "name: value", or "".
    std::string header(const std::string& name) const;
    // The body after the header block, quoted-printable decoded when the
    // message says so.
    std::string body() const;
};

// Asks for the SMTP port (25) of a loopback address of its own,
// 127.<second_octet>.x.y with x.y picked from the process id: for programs
// that always use the SMTP port. Binding it needs root.
struct on_smtp_port {
    int second_octet;
};

class smtp_sink {
public:
    // Listens on addr:port (port 0: any free port). ok() tells whether it
    // does; why() says why not.
    explicit smtp_sink(const std::string& addr = "127.0.0.1", int port = 0);
    explicit smtp_sink(on_smtp_port where);
    ~smtp_sink();
    smtp_sink(const smtp_sink&) = delete;
    smtp_sink& operator=(const smtp_sink&) = delete;

    bool ok() const { return listening_; }
    const std::string& why() const { return why_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // While it runs: complete messages so far, and the n-th (0-based) once
    // it has come, waiting up to timeout_ms.
    int count() const;
    std::optional<smtp_message> wait_message(int n, int timeout_ms) const;

    // Stops accepting, waits for the thread and gives everything received.
    std::vector<smtp_message> messages();
    std::vector<std::string> commands();

private:
    void start();
    void stop();
    void run();
    void serve(int fd);

    int lfd_ = -1;
    int port_ = -1;
    bool listening_ = false;
    std::string host_, why_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    long long deadline_ = 0;
    mutable std::mutex mu_;
    std::vector<smtp_message> messages_;
    std::vector<std::string> commands_;
};

}  // namespace velktest
