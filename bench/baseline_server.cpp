// baseline_server: the least a fork-per-connection velkp server can do, to
// measure velkd's lookup sessions against.
//
//   baseline_server -p port [-b backlog]
//
// Listens on 127.0.0.1 (backlog 5 by default, as velkd's listener) and forks
// one child per connection, as velkd -s does. The child plays the lookup
// dialogue with canned replies of the same sizes as velkd's: greeting,
// "velk hello", "velk query" (one exact match under the queried disc ID),
// "velk read" (a 15-track entry), "quit"; anything else gets the syntax
// error reply. It reads no files and writes no log. Runs in the foreground
// until SIGTERM or SIGINT; finished children are reaped on SIGCHLD.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop = 0;

void on_stop(int) { stop = 1; }

void on_child(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

std::string canned_entry() {
    std::string e = "# qorn CD database file\r\n#\r\n# Track frame offsets:\r\n";
    long off = 182;
    for (int i = 0; i < 15; i++) {
        e += "#\t" + std::to_string(off) + "\r\n";
        off += 13000 + 977 * i;
    }
    e += "#\r\n# Disc length: " + std::to_string(off / 75 + 2) + " seconds\r\n#\r\n# Revision: 3\r\n";
    e += "# Processed by: velkd v1.4b41PL0 (CD database server)\r\n# Submitted via: benchclient 2.1\r\n#\r\n";
    e += "DISCID=ab0f2e0f\r\nDTITLE=The Example Ensemble / Songs From The Long Hall\r\n";
    for (int i = 0; i < 15; i++)
        e += "TTITLE" + std::to_string(i) + "=Track number " + std::to_string(i + 1) + " of the evening\r\n";
    e += "EXTD=\r\n";
    for (int i = 0; i < 15; i++) e += "EXTT" + std::to_string(i) + "=\r\n";
    e += "PLAYORDER=\r\n.\r\n";
    return e;
}

bool send_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// The word after the first two words of a line ("velk query <id> ...").
std::string word(const std::string& line, int index) {
    std::size_t p = 0;
    for (int i = 0;; i++) {
        p = line.find_first_not_of(" \t\r\n", p);
        if (p == std::string::npos) return "";
        const std::size_t e = line.find_first_of(" \t\r\n", p);
        if (i == index) return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (e == std::string::npos) return "";
        p = e;
    }
}

void serve(int fd) {
    const std::string entry = canned_entry();
    if (!send_all(fd, "200 localhost VELKP server v1.4b41PL0 ready at Tue Dec 22 13:00:00 2026\r\n")) return;
    std::string buf;
    char chunk[2048];
    for (;;) {
        const std::size_t nl = buf.find('\n');
        if (nl == std::string::npos) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        const std::string w0 = word(line, 0), w1 = word(line, 1);
        std::string reply;
        if (w0 == "quit") {
            send_all(fd, "230 localhost Closing connection.  Goodbye.\r\n");
            return;
        } else if (w0 == "velk" && w1 == "hello") {
            reply = "200 Hello and welcome " + word(line, 2) + "@" + word(line, 3) + " running " + word(line, 4) +
                    " " + word(line, 5) + ".\r\n";
        } else if (w0 == "velk" && w1 == "query") {
            reply = "200 misc " + word(line, 2) + " The Example Ensemble / Songs From The Long Hall\r\n";
        } else if (w0 == "velk" && w1 == "read") {
            reply = "210 " + word(line, 2) + " " + word(line, 3) +
                    " CD database entry follows (until terminating `.')\r\n" + entry;
        } else {
            reply = "500 Command syntax error.\r\n";
        }
        if (!send_all(fd, reply)) return;
    }
}

int usage() {
    std::fprintf(stderr, "usage: baseline_server -p port [-b backlog]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, backlog = 5, opt;
    while ((opt = getopt(argc, argv, "p:b:")) != -1) {
        switch (opt) {
            case 'p': port = std::atoi(optarg); break;
            case 'b': backlog = std::atoi(optarg); break;
            default: return usage();
        }
    }
    if (port <= 0 || port > 65535 || backlog < 1) return usage();

    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        std::perror("socket");
        return 1;
    }
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        return 1;
    }
    if (listen(ls, backlog) != 0) {
        std::perror("listen");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;  // no SA_RESTART: accept wakes up, as in velkd
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = on_stop;
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("baseline_server listening on 127.0.0.1:%d, backlog %d\n", port, backlog);
    std::fflush(stdout);

    while (stop == 0) {
        const int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("accept");
            return 1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(ls);
            signal(SIGTERM, SIG_DFL);
            serve(fd);
            close(fd);
            _exit(0);
        }
        if (pid < 0) std::perror("fork");
        close(fd);
    }
    close(ls);
    return 0;
}
