// velkd started by a real Internet super-server (xinetd) on a loopback port,
// with the configuration shipped in docs/xinetd.conf.example.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"

using namespace velktest;

namespace {

// Runs one client session through xinetd and compares the replies with the expected text. The test
// adapts the example configuration to a temporary install with configure, starts xinetd on the
// result and talks to its port through line_client, collecting replies with read_lines. The
// replies are stored first and checked only after xinetd has been stopped, so a failed check does
// not return with it still running. If none of the paths tried here is executable, the test is
// skipped.
const char* xinetd_path() {
    for (const char* p : {"/usr/sbin/xinetd", "/sbin/xinetd", "/usr/bin/xinetd"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// The example configuration with the given attributes replaced.
std::string configure(const std::string& example, const std::map<std::string, std::string>& set) {
    std::istringstream in(example);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t key_at = line.find_first_not_of(" \t");
        std::size_t eq = line.find('=');
        if (key_at != std::string::npos && eq != std::string::npos && line[key_at] != '#') {
            std::string key = line.substr(key_at, line.find_first_of(" \t=", key_at) - key_at);
            auto it = set.find(key);
            // Everything through the `=' stays, so "\tport = 888" with port set to 4000 becomes
            // "\tport = 4000". A key that the example lacks is not added.
            if (it != set.end()) line = line.substr(0, eq + 1) + " " + it->second;
        }
        out << line << "\n";
    }
    return out.str();
}

// Up to n lines (line feeds kept) of one reply; fewer when the peer closes
// or 5 s pass.
std::string read_lines(line_client& c, int lines) {
    const long long deadline = now_ms() + 5000;
    std::string out;
    for (int i = 0; i < lines; i++) {
        // The lines share one deadline: if the first takes 3 s, the second gets at most 2 s. Once
        // it has passed, the timeout is 0, not negative.
        long long left = std::max(0LL, deadline - now_ms());
        std::optional<std::string> l = c.read_line(static_cast<int>(left));
        if (!l) break;
        out += *l;
    }
    return out;
}

TEST(SuperServer, XinetdStartsVelkdPerConnection) {
    const char* xinetd = xinetd_path();
    if (xinetd == nullptr) GTEST_SKIP() << "xinetd is not installed";

    install_options o;
    o.settings = {{"users", "5"}, {"max_hangs", "5"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());

    std::string example = read_file(std::string(source_dir()) + "/docs/xinetd.conf.example");
    ASSERT_FALSE(example.empty());
    int port = free_port();
    ASSERT_GT(port, 0);
    // The service must run as the test's own account, since without root rights xinetd cannot
    // switch to another user.
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    std::string conf = inst.root() + "/xinetd.conf";
    std::string pidfile = inst.root() + "/xinetd.pid";
    ASSERT_TRUE(inst.write_file(
        conf, configure(example, {{"user", pw->pw_name},
                                  {"bind", "127.0.0.1"},
                                  {"port", std::to_string(port)},
                                  {"server", velkd_binary()},
                                  {"server_args", "-a " + inst.access_path()},
                                  {"log_type", "FILE " + inst.root() + "/xinetd.log"}})));

    background_io io;
    io.in.clear();  // the super-server keeps the test's descriptors
    pid_t pid =
        spawn_background(xinetd, {"xinetd", "-dontfork", "-f", conf, "-pidfile", pidfile}, io);
    ASSERT_GE(pid, 0);

    // Wait (bounded) until it listens.
    line_client c(port, 5000);
    // Kept in a flag, since a fatal assertion here would return from the test and skip stop_pid
    // below.
    const bool listened = c.ok();
    std::string greeting, hello, whom, bye;
    if (listened) {
        greeting = read_lines(c, 1);
        c.send("velk hello tester box.example xcd 1.0\r\n");
        hello = read_lines(c, 1);
        c.send("whom\r\n");
        // Four lines are the status, the column heading, one user and the final `.'. With a second
        // user listed, the `.' would not be among them and the check below would fail.
        whom = read_lines(c, 4);
        c.send("quit\r\n");
        bye = read_lines(c, 1);
        c.close_client();
    }

    stop_pid(pid, 5000);

    ASSERT_TRUE(listened) << "xinetd did not listen; its log:\n"
                          << read_file(inst.root() + "/xinetd.log");
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(greeting.rfind("200 ", 0), 0u) << greeting;
    EXPECT_NE(greeting.find(" VELKP server v1.4b41PL0 ready at "), std::string::npos) << greeting;
    EXPECT_EQ(hello, "200 Hello and welcome tester@box.example running xcd 1.0.\r\n");
    EXPECT_EQ(whom.rfind("210 OK, user list follows (until terminating `.')\r\n"
                         "Pid:   Client:   User:\r\n",
                         0),
              0u)
        << whom;
    EXPECT_NE(whom.find("  xcd       tester@box.example (localhost)\r\n.\r\n"), std::string::npos)
        << whom;
    EXPECT_EQ(bye.rfind("230 ", 0), 0u) << bye;
    EXPECT_NE(bye.find("Closing connection.  Goodbye."), std::string::npos) << bye;
}

}  // namespace
