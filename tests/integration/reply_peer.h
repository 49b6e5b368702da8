// A velkp peer for one connection, in a child process of the test on
// loopback: it greets, answers the hello as told and "proto" with 201, and
// answers the first other line with a scripted reply that may never end
// (a line repeated for ever, or a text dripped a byte every half second).
// It stops when the client goes or after 30 seconds, and is stopped by its
// pid when the object goes away.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/harness.h"
#include "support/net.h"

namespace peers {

struct peer_reply {
    std::string first;   // the answer to the first other command,
    std::string repeat;  // then this for ever ("": nothing)
    bool drip = false;   // repeat's bytes one at a time
    std::string hello = "200 hello\r\n";  // the answer to "velk hello"
};

class reply_peer {
public:
    int port = -1;

    explicit reply_peer(const peer_reply& reply) {
        int fd = velktest::listen_tcp("127.0.0.1", 0, &port);
        pid_ = fork();
        if (pid_ == 0) serve(fd, reply);
        if (fd >= 0) close(fd);
    }
    ~reply_peer() { velktest::stop_pid(pid_); }
    reply_peer(const reply_peer&) = delete;
    reply_peer& operator=(const reply_peer&) = delete;
    bool ok() const { return pid_ > 0 && port > 0; }

private:
    pid_t pid_ = -1;

    static bool put(int fd, const std::string& text) {
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    [[noreturn]] static void serve(int listener, const peer_reply& reply) {
        using velktest::now_ms;
        long long end = now_ms() + 30000;
        int fd = -1;
        while (fd < 0 && now_ms() < end) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) fd = accept(listener, nullptr, nullptr);
        }
        if (fd < 0 || !put(fd, "200 scripted peer ready\r\n")) _exit(0);
        std::string pending, l;
        for (;;) {
            if (!velktest::recv_line(fd, pending, l, end)) _exit(0);
            if (l.rfind("velk hello", 0) == 0) put(fd, reply.hello);
            else if (l.rfind("proto", 0) == 0) put(fd, "201 OK, level set\r\n");
            else break;
        }
        put(fd, reply.first);
        for (std::size_t sent = 0; !reply.repeat.empty() && now_ms() < end; sent++) {
            if (!reply.drip) {
                if (!put(fd, reply.repeat)) break;
                continue;
            }
            if (!put(fd, std::string(1, reply.repeat[sent % reply.repeat.size()]))) break;
            usleep(500 * 1000);
        }
        while (velktest::recv_line(fd, pending, l, end)) {
        }
        _exit(0);
    }
};

}  // namespace peers
