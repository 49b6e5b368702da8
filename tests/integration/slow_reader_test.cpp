// A client that sends commands but stops reading the replies: with small
// socket buffers velkd soon cannot write, and such a write must end the
// connection under the timers like an idle client, never hold the process
// (and its place among the users, or a lock) for ever.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;

namespace {

const socket_options SMALL_BUFFERS{"", 4096};

// A work-directory file far larger than both socket buffers.
std::string big_file() {
    std::string text;
    for (int i = 0; text.size() < 600000; i++)
        text += "line " + std::to_string(i) + " of a file no client wants to read\n";
    return text;
}

bool hello(inetd_session& s) {
    return s.read_reply().code() == 200 && s.send_line("velk hello me here test 1.0") &&
           s.read_reply().code() == 200;
}

TEST(SlowReader, StalledWriteEndsLikeAnIdleClientAndFreesItsPlace) {
    struct {
        const char* what;
        std::vector<std::string> lines;  // sent without reading a reply
    } cases[] = {
        {"one large reply", {"get bigfile"}},
        {"many small replies", std::vector<std::string>(400, "help")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install_options o;
        o.settings = {{"users", "1"}, {"input_time", "2"}, {"access_time", "30"},
                      {"connect_time", "60"}};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        ASSERT_TRUE(inst.write_file(inst.workdir() + "/bigfile", big_file()));

        inetd_session stalled(inst, {}, {}, SMALL_BUFFERS);
        ASSERT_TRUE(stalled.started());
        ASSERT_TRUE(hello(stalled));
        std::string burst;
        for (const std::string& l : c.lines) burst += l + "\r\n";
        ASSERT_TRUE(stalled.send_raw(burst));

        // While it is stuck in its write, it holds the one place.
        {
            inetd_session other(inst);
            EXPECT_EQ(other.read_reply().line,
                      "433 No connections allowed: 1 users allowed, 1 currently active.\r\n");
        }

        // The write that cannot progress ends the connection after the
        // input timer's time, as the timer ends an idle one.
        long long t0 = now_ms();
        EXPECT_EQ(stalled.wait_exit(10000), std::optional<int>(1));
        EXPECT_LT(now_ms() - t0, 8000);
        EXPECT_TRUE(log_has(inst, "] Input timeout."));

        inetd_session later(inst);
        EXPECT_EQ(later.read_reply().code(), 200);
    }
}

TEST(SlowReader, StalledGetKeepsNoLock) {
    install_options o;
    o.settings = {{"input_time", "30"}, {"access_time", "30"}, {"connect_time", "60"},
                  {"lock_wait", "2"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    const std::string big = big_file();
    ASSERT_TRUE(inst.write_file(inst.workdir() + "/bigfile", big));
    ASSERT_TRUE(inst.write_file(inst.workdir() + "/small", "one\ntwo\n"));

    inetd_session stalled(inst, {}, {}, SMALL_BUFFERS);
    ASSERT_TRUE(hello(stalled));
    ASSERT_TRUE(stalled.send_line("get bigfile"));
    usleep(500 * 1000);  // let it fill both buffers

    // Other gets are served at once, not after lock_wait.
    for (int i = 0; i < 2; i++) {
        inetd_session other(inst);
        ASSERT_TRUE(hello(other));
        long long t0 = now_ms();
        ASSERT_TRUE(other.send_line("get small"));
        reply r = other.read_reply(5000);
        EXPECT_EQ(r.line, "210 OK, small follows (until terminating `.')\r\n");
        EXPECT_EQ(r.body, (std::vector<std::string>{"one\n", "two\n"}));
        EXPECT_LT(now_ms() - t0, 1500);
    }

    // The stalled client still gets the whole file once it reads.
    reply r = stalled.read_reply(20000);
    ASSERT_TRUE(r.complete);
    std::string got;
    for (const std::string& l : r.body) got += l;
    EXPECT_EQ(got, big);
    ASSERT_TRUE(stalled.send_line("quit"));
    EXPECT_EQ(stalled.wait_exit(5000), std::optional<int>(0));
}

}  // namespace
