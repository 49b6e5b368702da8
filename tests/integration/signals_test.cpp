// Signals reaching a connection process started as by a super-server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/harness.h"

namespace {

using namespace velktest;

// The name expected in the closing lines. gethostname is given 127 of the 128 zeroed bytes, so a
// cut name still ends in a null; a failure or an empty name gives "unknown", and longer names are
// cut to 64 characters.
std::string host_name() {
    char buf[128] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    return std::string(buf).substr(0, 64);
}

struct signal_case {
    const char* name;
    int sig;
    int status;
    const char* closing;  // "" for none
    bool logged;          // "Received signal %d."
};

TEST(ConnectionSignals, EndTheProcessAsSpecified) {
    const signal_case cases[] = {
        {"termination", SIGTERM, 1, "530 %s Server error, closing connection.\r\n", true},
        {"user signal", SIGUSR2, 1, "530 %s Server error, closing connection.\r\n", true},
        {"broken pipe", SIGPIPE, 0, "230 %s Closing connection.  Goodbye.\r\n", false},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        // Reading the greeting first shows that the process is up and talking before the signal
        // arrives, and leaves only the closing line for read_all to compare.
        std::optional<std::string> greeting = s.read_line();
        ASSERT_TRUE(greeting.has_value());
        ASSERT_EQ(kill(s.pid(), c.sig), 0);
        std::string want = c.closing;
        // An empty closing has no %s and stays empty, so read_all must then return nothing.
        std::size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, host_name());
        EXPECT_EQ(s.read_all(), want);
        EXPECT_EQ(s.wait_exit(), c.status);
        EXPECT_EQ(log_has(inst, "Received signal " + std::to_string(c.sig) + "."), c.logged);
    }
}

TEST(ConnectionSignals, HangUpIsIgnored) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.read_line().has_value());
    ASSERT_EQ(kill(s.pid(), SIGHUP), 0);
    // The answers to two more commands show that the process outlived the signal; status 0 is that
    // of an ordinary quit.
    ASSERT_TRUE(s.send_line("nosuch"));
    EXPECT_EQ(s.read_line(), std::optional<std::string>("500 Unrecognized command.\r\n"));
    ASSERT_TRUE(s.send_line("quit"));
    EXPECT_EQ(s.read_line(),
              std::optional<std::string>("230 " + host_name() + " Closing connection.  Goodbye.\r\n"));
    EXPECT_EQ(s.wait_exit(), 0);
}

}  // namespace
