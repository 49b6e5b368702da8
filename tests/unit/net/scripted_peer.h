// A scripted peer on a loopback port for the client tests: a thread accepts
// one connection and plays a script of sends and line reads, then records
// whatever else the client sends until it closes (or the time limit). Every
// wait is bounded; the destructor joins the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace peer {

struct step {
    enum kind_t { send, read_line, read_until, pause, close } kind;
    std::string text;  // send: bytes; read_until: the line that ends the read
    int ms = 0;        // pause: milliseconds
};

inline step send(std::string text) { return {step::send, std::move(text), 0}; }
inline step line() { return {step::read_line, "", 0}; }
inline step until(std::string end_line) { return {step::read_until, std::move(end_line), 0}; }
inline step pause(int ms) { return {step::pause, "", ms}; }
// Closes the connection at once (the rest of the script is not played).
inline step close_now() { return {step::close, "", 0}; }

class scripted_peer {
public:
    explicit scripted_peer(std::vector<step> script, int limit_ms = 4000)
        : script_(std::move(script)), limit_ms_(limit_ms) {
        lfd_ = velktest::listen_tcp("127.0.0.1", 0, &port_, 1);
        if (lfd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_peer() { join(); }
    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;

    int port() const { return port_; }
    // Waits for the peer to finish; everything the client sent.
    const std::string& received() {
        join();
        return received_;
    }
    // The lines the script read, in order.
    const std::vector<std::string>& lines() {
        join();
        return lines_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) ::close(lfd_);
        lfd_ = -1;
    }

    long long left() const {
        auto now = std::chrono::steady_clock::now();
        return limit_ms_ -
               std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    }

    // One more chunk into pending_; false at end of input or time limit.
    bool fill(int fd) {
        long long l = left();
        if (l <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(l)) <= 0) return false;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    bool next_line(int fd, std::string& out) {
        for (;;) {
            std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                out = pending_.substr(0, nl + 1);
                pending_.erase(0, nl + 1);
                return true;
            }
            if (!fill(fd)) return false;
        }
    }

    void run() {
        start_ = std::chrono::steady_clock::now();
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, limit_ms_) <= 0) return;
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        bool alive = true;
        for (const step& s : script_) {
            if (!alive) break;
            std::string l;
            switch (s.kind) {
            case step::send:
                alive = ::send(fd, s.text.data(), s.text.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(s.text.size());
                break;
            case step::read_line:
                alive = next_line(fd, l);
                if (alive) lines_.push_back(l);
                break;
            case step::read_until:
                while ((alive = next_line(fd, l)) && l != s.text) {
                }
                if (alive) lines_.push_back(l);
                break;
            case step::pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                break;
            case step::close:
                alive = false;
                break;
            }
        }
        while (alive && fill(fd)) {
        }
        ::close(fd);
    }

    std::vector<step> script_;
    int limit_ms_;
    int lfd_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::chrono::steady_clock::time_point start_;
    std::string received_, pending_;
    std::vector<std::string> lines_;
};

}  // namespace peer
