// Arbitrary bytes as a velkp peer's replies to the client operations that
// read them: a reply with its continuation lines, a command's reply and
// body (-C), the log statistics (-l) and a put (-p). The peer's bytes come
// through a socket that ends after them. Every operation must end, buffers
// stay terminated, and nothing is read past the bounds of a reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/process.h"
#include "core/settings.h"
#include "net/client.h"
#include "net/remote.h"

namespace {

bool init() {
    proc().quiet = true;            // no log lines
    cfg_mut().xmit_time = 1;        // a peer that stops talking ends the read soon
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // -C and -l print
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = init();
    (void)ready;
    if (size < 1) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const char* peer = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    while (left > 0) {
        ssize_t n = write(sv[1], peer, left);
        if (n <= 0) std::abort();
        peer += n;
        left -= static_cast<std::size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);

    remote_conn& r = remote();
    r.fd = sv[0];
    r.stream = fdopen(sv[0], "r+");
    r.index = r.fill = 0;
    std::strcpy(r.server_name, "peer.test");

    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    switch (data[0] % 4) {
    case 0:
        remote_send("ver\n", 0, false);  // a reply is read after a command
        remote_read_reply(buf, sizeof buf, 200, reason);
        if (strnlen(buf, sizeof buf) >= sizeof buf || strnlen(reason, sizeof reason) >= sizeof reason)
            std::abort();
        break;
    case 1: server_command("ver", 1); break;
    case 2: server_log_stats(); break;
    case 3: {
        std::FILE* f = std::tmpfile();
        if (f == nullptr) std::abort();
        std::fputs("line\n.\n..\n", f);
        std::rewind(f);
        server_put_file(f, "motd");
        std::fclose(f);
        break;
    }
    }
    remote_close();
    close(sv[1]);
    return 0;
}
