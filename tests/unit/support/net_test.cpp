// Checks of the socket and process helpers and of the capturing SMTP server
// of the test harness, with /bin/sh children and loopback sockets only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/net.h"
#include "support/smtp_sink.h"

using namespace velktest;

namespace {

// Exercises the socket helpers, the process helpers and the SMTP sink with real loopback
// connections and short shell scripts. The socket tests play both ends of a connection in one
// thread, which works because the kernel completes a connect before accept is called and buffers
// the short texts. The process tests start children through sh or spawn_background, whose argument
// list begins with argv[0], and then check both the reported status and that no child is left to
// reap. The sink tests hold a dialogue through converse and compare the stored message with what
// was sent.
pid_t sh(const std::string& script, const background_io& io = {}) {
    return spawn_background("/bin/sh", {"sh", "-c", script}, io);
}

TEST(NetSockets, ListenConnectAndLines) {
    int port = -1;
    // Port 0 lets the kernel choose a free port, and the number chosen comes back through the last
    // argument.
    int lfd = listen_tcp("127.0.0.1", 0, &port);
    ASSERT_GE(lfd, 0);
    ASSERT_GT(port, 0);
    // A port it offers can be listened on.
    int other = free_port();
    ASSERT_GT(other, 0);
    int ofd = listen_tcp("127.0.0.1", other);
    EXPECT_GE(ofd, 0);
    if (ofd >= 0) close(ofd);
    int cfd = connect_loopback(port);
    ASSERT_GE(cfd, 0);
    int sfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(sfd, 0);

    // Sent in one piece, so bytes beyond the first line may arrive with it; pending has to carry
    // them over to the next recv_line call.
    const std::string sent = "one\r\ntwo\nthree\r\npartial";
    ASSERT_EQ(send(cfd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // Ends the input, so the failed read of "partial" below comes from the end of the stream and
    // not from the deadline.
    shutdown(cfd, SHUT_WR);
    std::string pending, line;
    const long long deadline = now_ms() + 2000;
    ASSERT_TRUE(recv_line(sfd, pending, line, deadline));
    EXPECT_EQ(line, "one");
    // The last argument keeps the line end. Without it both "\r\n" and a bare "\n" are stripped,
    // as "one" and "three" show.
    ASSERT_TRUE(recv_line(sfd, pending, line, deadline, true));
    EXPECT_EQ(line, "two\n");
    ASSERT_TRUE(recv_line(sfd, pending, line, deadline));
    EXPECT_EQ(line, "three");
    // A line without its line feed at end of input is no line.
    EXPECT_FALSE(recv_line(sfd, pending, line, deadline));
    EXPECT_EQ(pending, "partial");
    close(cfd);
    close(sfd);

    // Nothing arrives: the deadline ends the wait.
    cfd = connect_loopback(port);
    ASSERT_GE(cfd, 0);
    sfd = accept(lfd, nullptr, nullptr);
    long long t0 = now_ms();
    // The first connection left "partial" here, which would otherwise be taken for the start of
    // this connection's first line.
    pending.clear();
    EXPECT_FALSE(recv_line(sfd, pending, line, now_ms() + 200));
    // Shows that the call really waited; 150 instead of 200 leaves room for timer rounding.
    EXPECT_GE(now_ms() - t0, 150);
    close(cfd);
    close(sfd);

    EXPECT_TRUE(port_accepts(port));
    close(lfd);
    EXPECT_FALSE(port_accepts(port));
    EXPECT_EQ(connect_loopback(port), -1);
    EXPECT_EQ(listen_tcp("not an address", 0), -1);
}

TEST(NetSockets, LineClientReadsWholeLines) {
    int port = -1;
    int lfd = listen_tcp("127.0.0.1", 0, &port);
    ASSERT_GE(lfd, 0);
    line_client c(port);
    ASSERT_TRUE(c.ok());
    int sfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(sfd, 0);
    ASSERT_TRUE(c.send("hello\r\n"));
    std::string pending, got;
    ASSERT_TRUE(recv_line(sfd, pending, got, now_ms() + 2000));
    EXPECT_EQ(got, "hello");
    const std::string reply = "200 first\r\nno end";
    ASSERT_EQ(send(sfd, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    // The request has been read in full, so this close is a plain end of input and the reply
    // already sent can still be read.
    close(sfd);
    EXPECT_EQ(c.line(2000), "200 first\r\n");
    EXPECT_EQ(c.line(2000), "");  // a cut line at end of input
    EXPECT_EQ(c.line(200), "");
    close(lfd);

    line_client none(port);  // nothing listens any more
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.send("x"));
    EXPECT_EQ(none.line(100), "");
}

TEST(NetProcesses, WaitAndStopByPid) {
    struct {
        // exec makes the sleeping program take over the shell's pid, so the signal reaches it and
        // not just a parent shell. An ignored signal stays ignored across exec, which is how the
        // third script survives SIGTERM. In the first, the shell runs its trap once the current
        // 0.05 second sleep ends, far inside the grace time.
        const char* script;
        int grace_ms;
        std::optional<int> status;  // of stop_pid
    } cases[] = {
        // Exits on its own when told to.
        {"trap 'exit 4' TERM; while :; do sleep 0.05; done", 2000, 4},
        {"exec sleep 5", 2000, 128 + SIGTERM},              // ends on SIGTERM
        {"trap '' TERM; exec sleep 5", 300, std::nullopt},  // ignores it: killed
        {"exec sleep 5", 0, std::nullopt},                  // no grace: killed at once
    };
    for (const auto& c : cases) {
        pid_t pid = sh(c.script);
        ASSERT_GT(pid, 0) << c.script;
        usleep(100 * 1000);  // let the shell set its trap
        long long t0 = now_ms();
        EXPECT_EQ(stop_pid(pid, c.grace_ms), c.status) << c.script;
        // Less than the five seconds the children sleep, so a pass means that stop_pid ended the
        // child and did not just wait for it to finish.
        EXPECT_LT(now_ms() - t0, 4000) << c.script;
        // -1 means there is no such child any more. A running child would give 0, and one that
        // ended but was not collected would give its pid.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << c.script << ": not reaped";
    }
    pid_t done = sh("exit 7");
    ASSERT_GT(done, 0);
    EXPECT_EQ(wait_pid(done, 5000), std::optional<int>(7));
    // A running child: wait_pid gives up, wait_or_kill kills and reaps.
    pid_t pid = sh("exec sleep 5");
    ASSERT_GT(pid, 0);
    // A wait of 0 just polls. The child is left running, so the next two calls can use the same
    // pid.
    EXPECT_EQ(wait_pid(pid, 0), std::nullopt);
    EXPECT_EQ(wait_pid(pid, 100), std::nullopt);
    EXPECT_EQ(wait_or_kill(pid, 100), std::nullopt);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    // To waitpid and kill, -1 means any child or every process that may be signalled, so the
    // helpers must turn it away and not pass it on.
    EXPECT_EQ(wait_pid(-1, 10), std::nullopt);
    EXPECT_EQ(stop_pid(-1), std::nullopt);
}

TEST(NetProcesses, ChildrenByMarkerAndKilled) {
    // The test's own pid keeps the marker apart from that of another test run at the same time.
    const std::string marker = "velk-marker-" + std::to_string(getpid());
    pid_t a = spawn_background("/bin/sleep", {marker, "5"});  // marker as argv[0]
    pid_t b = sh("exec sleep 5");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Polled because the child shows the marker only once it has become /bin/sleep.
    EXPECT_TRUE(eventually([&] {
        std::vector<pid_t> m = children_with(getpid(), marker);
        return m.size() == 1 && m[0] == a;
    }));
    // An empty marker matches every child, including the one that doesn't carry the marker.
    std::vector<pid_t> all = children_with(getpid(), "");
    EXPECT_NE(std::find(all.begin(), all.end(), b), all.end());
    bool seen = false;
    for (const proc_info& p : children_of(getpid())) seen = seen || p.pid == a;
    EXPECT_TRUE(seen);

    kill_children_with(marker);
    EXPECT_EQ(waitpid(a, nullptr, WNOHANG), -1) << "marked child not killed and reaped";
    EXPECT_EQ(wait_pid(b, 0), std::nullopt) << "unmarked child touched";
    stop_pid(b, 0);
}

TEST(NetProcesses, BackgroundFilesAndListening) {
    char tmpl[] = "/tmp/velknet.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    background_io io;
    // Both streams go to one path, and the expected text shows that neither overwrites the other.
    io.out = io.err = dir + "/both";
    io.env = {{"VELK_NET_TEST", "from-env"}};
    // No input file is given, so read must meet end of file at once; a child that inherited a
    // terminal could block here until the wait runs out.
    pid_t pid = sh("echo out $VELK_NET_TEST; echo err >&2; read x || echo eof", io);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_pid(pid, 5000), std::optional<int>(0));
    EXPECT_EQ(read_file(dir + "/both"), "out from-env\nerr\neof\n");

    io.append = true;
    io.err = dir + "/err";
    pid = sh("echo again; echo apart >&2", io);
    EXPECT_EQ(wait_pid(pid, 5000), std::optional<int>(0));
    EXPECT_EQ(read_file(dir + "/both"), "out from-env\nerr\neof\nagain\n");
    EXPECT_EQ(read_file(dir + "/err"), "apart\n");

    io = {};
    io.out = dir + "/no/such/dir/file";
    pid = sh("echo never", io);
    // 126 says that the output file could not be opened; the script itself never ran.
    EXPECT_EQ(wait_pid(pid, 5000), std::optional<int>(126));

    // A process that exits instead of listening ends the wait early.
    int port = free_port();
    ASSERT_GT(port, 0);
    pid = sh("exit 3");
    bool exited = false;
    long long t0 = now_ms();
    // Given the pid, the wait notices that the child is gone and returns well before its 3000 ms.
    // It also reaps the child, so the caller has no status left to collect.
    EXPECT_FALSE(wait_listening(port, 3000, pid, "127.0.0.1", &exited));
    EXPECT_TRUE(exited);
    EXPECT_LT(now_ms() - t0, 2500);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);

    int lfd = listen_tcp("127.0.0.1", port);
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(wait_listening(port, 1000));
    close(lfd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Plays one SMTP client conversation against the sink: the greeting and
// the reply to every line outside the data.
std::vector<std::string> converse(int port, const std::vector<std::string>& lines) {
    std::vector<std::string> replies;
    line_client c(port);
    if (!c.ok()) return {"no connection"};
    replies.push_back(c.line(2000));
    bool in_data = false;
    for (const std::string& l : lines) {
        c.send(l + "\r\n");
        // Lines inside the data get no reply, so reading one would cost the full two seconds for
        // each of them.
        if (in_data && l != ".") continue;
        replies.push_back(c.line(2000));
        // Turned on by "data" and off again by the "." that ends it, which is not skipped above
        // because its own reply has to be read.
        in_data = l == "data";
    }
    return replies;
}

TEST(SmtpSink, CapturesEnvelopeAndUnstuffedData) {
    smtp_sink sink;
    ASSERT_TRUE(sink.ok()) << sink.why();
    EXPECT_EQ(sink.host(), "127.0.0.1");
    // Ten lines give eight replies: the greeting plus one for each of the seven lines that are not
    // message text.
    std::vector<std::string> replies =
        converse(sink.port(), {"helo me", "mail from: a@x", "rcpt to: b@y", "rcpt to: c@z", "data",
                               "Subject: hi", "", "..dot", ".", "quit"});
    EXPECT_EQ(replies, (std::vector<std::string>{"220 sink ready\r\n", "250 sink\r\n",
                                                 "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                                 "354 go on\r\n", "250 queued\r\n",
                                                 "221 bye\r\n"}));
    std::optional<smtp_message> m = sink.wait_message(0, 2000);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->from, "a@x");
    // rcpt holds the last recipient, rcpts all of them in order.
    EXPECT_EQ(m->rcpt, "c@z");
    EXPECT_EQ(m->rcpts, (std::vector<std::string>{"b@y", "c@z"}));
    // Line ends become "\n", the doubled dot loses one dot, and the final "." is not part of the
    // data.
    EXPECT_EQ(m->data, "Subject: hi\n\n.dot\n");
    EXPECT_EQ(m->header("Subject"), "hi");
    EXPECT_EQ(m->header("To"), "");
    EXPECT_EQ(m->body(), ".dot\n");

    // A message cut off before its final dot is not delivered.
    {
        line_client c(sink.port());
        ASSERT_TRUE(c.ok());
        c.line(2000);
        c.send("mail from: d@x\r\nrcpt to: e@y\r\ndata\r\ncut off\r\n");
        // This answers "mail from", the first of the four lines sent together. The client then
        // closes at the end of the block, in the middle of the data.
        EXPECT_EQ(c.line(2000), "250 ok\r\n");
    }
    EXPECT_FALSE(sink.wait_message(1, 300).has_value());
    EXPECT_EQ(sink.count(), 1);
    std::vector<std::string> cmds = sink.commands();
    EXPECT_EQ(cmds.front(), "helo me");
    // The commands of both connections are in one list, and message text is not recorded there, so
    // "cut off" does not follow "data".
    EXPECT_EQ(cmds.back(), "data");
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(SmtpSink, QuotedPrintableBodyIsDecoded) {
    smtp_message m;
    // "=E9" stands for the single byte 0xE9, and "=" at the end of a line joins it to the next, so
    // two lines become one.
    m.data = "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9 =\nau lait\n";
    EXPECT_EQ(m.body(), "Caf\xE9 au lait\n");
    m.data = "Content-Transfer-Encoding: 8bit\n\nCaf=E9\n";
    EXPECT_EQ(m.body(), "Caf=E9\n");
}

}  // namespace
