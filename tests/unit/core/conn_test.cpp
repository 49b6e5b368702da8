/*
 * Drives the connection code and the line handler inside one process. A test writes client bytes
 * into one end of a socketpair, read_line takes them from the other, and replies land in a memory
 * stream where they can be compared exactly; other tests hand a line straight to handle_line.
 * Paths that end the process run in the child of EXPECT_EXIT, with replies sent to stderr because
 * that is the output gtest matches. The fixture also sets shared process state, among it a pointer
 * to its own session that must be cleared before the session dies.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/args.h"
#include "core/conn.h"
#include "core/process.h"
#include "core/session.h"
#include "core/settings.h"
#include "protocol/loop.h"

namespace {

// ---- Line checks -------------------------------------------------------

struct check_case {
    std::string text;
    // A line ends the text only if it is a lone dot followed by an end of line, so "." without one
    // has end_line false. The dot flag is wider: it is set for a lone dot with or without an end
    // of line, and for text that starts with two dots, but not for ".text".
    bool legal, end_line, dot;
};

TEST(LineChecks, Table) {
    const check_case cases[] = {
        {"plain text\r\n", true, false, false},
        {"tab\tvt\v", true, false, false},
        {"form\ffeed", false, false, false},
        {"del\x7f", false, false, false},
        {"c1\x85", false, false, false},
        {"c1\x9f", false, false, false},
        {"nbsp\xa0 e\xe9 y\xff", true, false, false},
        {"bell\x07", false, false, false},
        {".\n", true, true, true},
        {".\r\n", true, true, true},
        {".", true, false, true},
        {"..\n", true, false, true},
        {"..text", true, false, true},
        {".text\n", true, false, false},
        {". \n", true, false, false},
        {"", true, false, false},
        {"x.\n", true, false, false},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_legal_input(c.text.c_str()), c.legal);
        EXPECT_EQ(is_end_line(c.text.c_str()), c.end_line);
        EXPECT_EQ(needs_dot(c.text.c_str()), c.dot);
    }
}

// The whole run of CR and LF at the end goes, in any mix, while a CR with text after it stays:
// "a\rb\n" gives "a\rb".
TEST(LineChecks, StripEol) {
    const std::pair<std::string, std::string> cases[] = {
        {"ab\r\n", "ab"}, {"ab\n", "ab"}, {"ab\n\r\n\r", "ab"}, {"a\rb\n", "a\rb"},
        {"\r\n", ""},     {"", ""},       {"ab", "ab"},
    };
    for (const auto& [in, out] : cases) {
        std::string buf = in;
        strip_eol(buf.data());
        // strip_eol shortens the text in place and cannot change the size the string object holds,
        // so the comparison must stop at the first NUL.
        EXPECT_STREQ(buf.c_str(), out.c_str()) << "input " << testing::PrintToString(in);
    }
}

// ---- Connection fixture: a socketpair for input, a memory stream for output.

class Conn : public testing::Test {
protected:
    // The connection reads from sv[0] and the test plays the client on sv[1]. The value -1 marks
    // an end that is not open, which lets TearDown run after a SetUp that failed early.
    int sv[2] = {-1, -1};
    char* outbuf = nullptr;
    std::size_t outlen = 0;
    FILE* out = nullptr;
    session sn;  // the connection of the case, fresh for each

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        out = open_memstream(&outbuf, &outlen);
        ASSERT_NE(out, nullptr);
        sn.io = connection(sv[0], out);
        // server_exit says goodbye on the connection of the served session.
        exit_hooks_registry().served = &sn;
        proc().quiet = true;
        proc().local_host = "testhost";
        proc().privileged = false;
    }
    void TearDown() override {
        // The registry outlives the fixture, so a pointer left here would refer to a destroyed
        // session.
        exit_hooks_registry().served = nullptr;
        // The stream must be closed before its buffer is freed, because closing flushes into that
        // buffer and updates outbuf and outlen.
        if (out != nullptr) std::fclose(out);
        std::free(outbuf);
        for (int fd : sv)
            if (fd >= 0) ::close(fd);
    }
    // Writing first and reading later works in a single thread because the kernel holds these
    // small inputs until read_line fetches them.
    void send(const std::string& s) {
        ASSERT_EQ(::write(sv[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void close_peer() {
        ::close(sv[1]);
        // Stops TearDown from closing the same descriptor number a second time.
        sv[1] = -1;
    }
    std::string output() {
        // A memory stream brings outbuf and outlen up to date only on a flush or close. Nothing is
        // cleared, so the result is all output since the test began.
        std::fflush(out);
        return std::string(outbuf, outlen);
    }
};

TEST_F(Conn, ReadLineSplitsAndEndsAtEof) {
    // One write carries two whole lines and a part of a third, so read_line has to keep what it
    // read beyond the first newline for the next call.
    send("abc\ndef\r\nxyz");
    close_peer();
    char buf[LINE_BUF_SIZE];
    ASSERT_TRUE(read_line(sn.io, buf, sizeof buf));
    EXPECT_STREQ(buf, "abc\n");
    ASSERT_TRUE(read_line(sn.io, buf, sizeof buf));
    EXPECT_STREQ(buf, "def\r\n");
    EXPECT_FALSE(read_line(sn.io, buf, sizeof buf));  // partial line dropped
}

TEST_F(Conn, ReadLineReturnsLongLineInPieces) {
    send(std::string(3000, 'a') + "\n");
    close_peer();
    char buf[LINE_BUF_SIZE];
    ASSERT_TRUE(read_line(sn.io, buf, sizeof buf));
    // A true result does not promise a whole line: this piece has no newline, and the remaining
    // characters arrive with theirs on the next call.
    EXPECT_EQ(std::string(buf).size(), LINE_BUF_SIZE - 1);
    ASSERT_TRUE(read_line(sn.io, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), std::string(3000 - (LINE_BUF_SIZE - 1), 'a') + "\n");
    EXPECT_FALSE(read_line(sn.io, buf, sizeof buf));
}

// An extra dot is added in just the cases that needs_dot accepts, so ".y" goes out unchanged.
// Whatever end the line had, even none, it leaves with one CR LF.
TEST_F(Conn, ReplyBodyLineDotEscapes) {
    reply_body_line(sn.io, "..x\n");
    reply_body_line(sn.io, ".\n");
    reply_body_line(sn.io, ".y\r\n");
    reply_body_line(sn.io, "plain");
    EXPECT_EQ(output(), "...x\r\n..\r\n.y\r\nplain\r\n");
}

// Two connections in one process: each reads its own input through its own
// buffer, replies on its own stream, and keeps its own timers and notes.
TEST(Connections, EachKeepsItsOwnInputOutputAndTimers) {
    struct end {
        int sv[2] = {-1, -1};
        char* text = nullptr;
        std::size_t len = 0;
        FILE* out = nullptr;
        session sn;
        // A destructor does the clean-up because a failing ASSERT returns from the test at once,
        // possibly with only one of the two ends set up.
        ~end() {
            if (out != nullptr) std::fclose(out);
            std::free(text);
            for (int fd : sv)
                if (fd >= 0) ::close(fd);
        }
    } one, two;
    for (end* e : {&one, &two}) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, e->sv), 0);
        e->out = open_memstream(&e->text, &e->len);
        ASSERT_NE(e->out, nullptr);
        e->sn.io = connection(e->sv[0], e->out);
    }
    const std::string in_one = "a1\na2\n", in_two = "b1\n";
    ASSERT_EQ(::write(one.sv[1], in_one.data(), in_one.size()), static_cast<ssize_t>(in_one.size()));
    ASSERT_EQ(::write(two.sv[1], in_two.data(), in_two.size()), static_cast<ssize_t>(in_two.size()));

    // The first read of one takes both of its lines into its buffer; two's
    // line is still two's.
    char buf[LINE_BUF_SIZE];
    ASSERT_TRUE(read_line(one.sn.io, buf, sizeof buf));
    EXPECT_STREQ(buf, "a1\n");
    ASSERT_TRUE(read_line(two.sn.io, buf, sizeof buf));
    EXPECT_STREQ(buf, "b1\n");
    ASSERT_TRUE(read_line(one.sn.io, buf, sizeof buf));
    EXPECT_STREQ(buf, "a2\n");

    reply(one.sn.io, "to %s\r\n", "one");
    reply_body_line(two.sn.io, "..two\n");
    // The text and len members are valid only after a flush, so both streams are flushed before
    // they are compared.
    reply_flush(one.sn.io);
    reply_flush(two.sn.io);
    EXPECT_EQ(std::string(one.text, one.len), "to one\r\n");
    EXPECT_EQ(std::string(two.text, two.len), "...two\r\n");

    // Each connection gets a different call, so state shared between them would show up as a wrong
    // flag on the other one.
    note_db_access(one.sn.io);
    start_timers(two.sn.io, host_perms{});
    EXPECT_TRUE(one.sn.io.db_access_noted);
    EXPECT_FALSE(two.sn.io.db_access_noted);
    EXPECT_FALSE(one.sn.io.timers_enabled);
    EXPECT_TRUE(two.sn.io.timers_enabled);
}

// ---- Main loop over single lines ---------------------------------------

struct line_case {
    const char* name;
    std::string line;
    const char* reply;  // exact reply, "" for none
    int errors_after;   // error counter after the line, starting at 1
};

class LoopLine : public Conn, public testing::WithParamInterface<line_case> {};

TEST_P(LoopLine, Replies) {
    const line_case& c = GetParam();
    // Starting at 1 keeps the three outcomes apart: 0 means the line reset the counter, 1 that it
    // left it alone, and 2 that it counted as an error. It also stays below the third error, which
    // would end the process.
    sn.error_count = 1;
    std::string line = c.line;
    // handle_line wants a writable buffer, so it gets a copy padded with NULs to full buffer size
    // and the case data stays untouched.
    line.resize(LINE_BUF_SIZE, '\0');
    handle_line(sn, line.data());
    EXPECT_EQ(output(), c.reply);
    EXPECT_EQ(sn.error_count, c.errors_after);
}

std::string many_words(int n) {
    // The command itself counts as a word, so many_words(128) is "help" and 127 times "w", the
    // first count that is refused.
    std::string s = "help";
    for (int i = 1; i < n; i++) s += " w";
    return s + "\n";
}

// The longest accepted line has 2046 characters with its newline (4 + 2041 + 1); one more blank
// makes it too long. A known first word resets the counter even when the command then fails, as
// "velk nosuch" shows, and a blank line leaves it as it was. For "velk write" the missing
// handshake is reported ahead of the missing privilege.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopLine,
    testing::Values(
        line_case{"Blank", "    \r\n", "", 1},
        line_case{"Unknown", "nosuch\n", "500 Unrecognized command.\r\n", 2},
        line_case{"FormFeed", "help\f\n", "500 Illegal input.\r\n", 2},
        line_case{"C1Byte", "help \x85\n", "500 Illegal input.\r\n", 2},
        line_case{"HighByteAccepted", "x\xe9\n", "500 Unrecognized command.\r\n", 2},
        line_case{"TooLong", std::string(2047, 'a'), "500 Input too long.\r\n", 2},
        line_case{"Longest", "velk" + std::string(2041, ' ') + "\n", "500 Command syntax error.\r\n", 0},
        line_case{"OneTooLong", "velk" + std::string(2042, ' ') + "\n", "500 Input too long.\r\n", 2},
        line_case{"Words128", many_words(128), "500 Input too long.\r\n", 2},
        line_case{"Word129", "help " + std::string(129, 'w') + "\n", "500 Input too long.\r\n", 2},
        line_case{"VelkAlone", "velk\n", "500 Command syntax error.\r\n", 0},
        line_case{"VelkUnknownSub", "velk nosuch\n", "500 Unrecognized command.\r\n", 0},
        line_case{"SubcommandCaseless", "Velk LsCat\n", "409 No handshake.\r\n", 0},
        line_case{"PrivilegedTop", "PUT x\n", "401 Permission denied.\r\n", 0},
        line_case{"HandshakeBeforePrivilege", "velk write", "409 No handshake.\r\n", 0}),
    [](const testing::TestParamInfo<line_case>& i) { return i.param.name; });

TEST_F(Conn, PrivilegedSubcommandNeedsPrivilege) {
    // Counts as a handshake done, which gets the line past the 409 reply and on to the privilege
    // check.
    sn.hello_count = 1;
    std::string line = "velk write misc 12345678\n";
    line.resize(LINE_BUF_SIZE, '\0');
    handle_line(sn, line.data());
    EXPECT_EQ(output(), "401 Permission denied.\r\n");
}

TEST_F(Conn, HelpAnyCaseIsRecognised) {
    for (const char* l : {"HELP\n", "help\n", "HeLp\r\n"}) {
        // With two errors already counted, a spelling that was not recognised would be the third
        // and close the connection.
        sn.error_count = 2;
        std::string line = l;
        line.resize(LINE_BUF_SIZE, '\0');
        handle_line(sn, line.data());
        EXPECT_EQ(sn.error_count, 0) << l;
    }
    EXPECT_EQ(output().find("500 Unrecognized"), std::string::npos);
}

TEST_F(Conn, RecognisedLineResetsCounter) {
    // The counter runs 1, 2, 0, 1, 2. The 409 reply still belongs to a recognised command; without
    // the reset the fourth line would be the third error and end the process.
    for (const char* l : {"x\n", "y\n", "velk query\n", "x\n", "y\n"}) {
        std::string line = l;
        line.resize(LINE_BUF_SIZE, '\0');
        handle_line(sn, line.data());
    }
    EXPECT_EQ(sn.error_count, 2);
    EXPECT_EQ(output(),
              "500 Unrecognized command.\r\n500 Unrecognized command.\r\n409 No handshake.\r\n"
              "500 Unrecognized command.\r\n500 Unrecognized command.\r\n");
}

using ConnDeath = Conn;

TEST_F(ConnDeath, ThreeErrorsClose) {
    const char* sequences[][3] = {
        {"a\n", "b\n", "c\n"},
        {"help\f\n", "b\n", "c\n"},
    };
    for (auto& seq : sequences) {
        // Code 7 is reached only if the connection is still open after all three lines, and it
        // cannot be mistaken for the expected 1. In the second sequence the first error is illegal
        // input, which shows that both kinds of error share one counter.
        EXPECT_EXIT(
            {
                sn.io = connection(sv[0], stderr);
                for (const char* l : seq) {
                    std::string line = l;
                    line.resize(LINE_BUF_SIZE, '\0');
                    handle_line(sn, line.data());
                }
                std::_Exit(7);
            },
            testing::ExitedWithCode(1),
            "500 .*\r\n500 Unrecognized command.\r\n500 Unrecognized command.\r\n"
            "530 Too many errors, closing connection.\r\n$");
    }
}

TEST_F(ConnDeath, OverLongLineCountsTowardsClose) {
    EXPECT_EXIT(
        {
            sn.io = connection(sv[0], stderr);
            std::string l = std::string(2047, 'a');
            l.resize(LINE_BUF_SIZE, '\0');
            handle_line(sn, l.data());
            for (const char* s : {"b\n", "c\n"}) {
                std::string line = s;
                line.resize(LINE_BUF_SIZE, '\0');
                handle_line(sn, line.data());
            }
            std::_Exit(7);
        },
        testing::ExitedWithCode(1), "500 Input too long.\r\n.*530 Too many errors");
}

TEST_F(ConnDeath, QuitSaysGoodbye) {
    // Set before EXPECT_EXIT so that the child runs in this mode. The child replaces only sn.io,
    // so the registered pointer to sn still leads server_exit to the new stream.
    proc().mode = run_mode::server;
    EXPECT_EXIT(
        {
            sn.io = connection(sv[0], stderr);
            std::string line = "quit extra words\n";
            line.resize(LINE_BUF_SIZE, '\0');
            handle_line(sn, line.data());
            std::_Exit(7);
        },
        testing::ExitedWithCode(0), "230 testhost Closing connection.  Goodbye.\r\n$");
}

// ---- Timers --------------------------------------------------------------

struct timer_case {
    const char* name;
    // In order: the wait for input, the wait for a database access, and the life of the whole
    // connection. A value of 0 turns that timer off.
    int secs[TIMER_COUNT];
    bool post_allowed;  // record allows posting, no password
    bool send_input;    // the client sends a line every 200 ms
    bool note_access;   // each line counts as a database access
    // Twelve rounds last about 2.4 s, enough for a 2 s timer to fire. Seven last about 1.4 s,
    // enough to show that a 1 s timer stayed off.
    int rounds;         // lines read, 200 ms apart
    int status;         // expected exit status (0: no timer fired)
    const char* message;
};

class Timers : public Conn, public testing::WithParamInterface<timer_case> {};

TEST_P(Timers, FireAsConfigured) {
    const timer_case& c = GetParam();
    // Every timer is written for each case, so none keeps a value from the case before.
    for (int i = 0; i < TIMER_COUNT; i++) cfg_mut().timer_secs[i] = c.secs[i];
    EXPECT_EXIT(
        {
            sn.io = connection(sv[0], stderr);
            host_perms rec;
            rec.post_denied = !c.post_allowed;
            start_timers(sn.io, rec);
            char buf[LINE_BUF_SIZE];
            // Every timer under test is 1 or 2 s. Time is
            // kept in whole seconds, so a restarted timer may lose up to one
            // second: timers restarted on every line are 2 s here.
            for (int i = 0; i < c.rounds; i++) {
                // When nothing is sent the client end is still open, so read_line waits for input
                // and does not see an end of file.
                if (c.send_input) send("x\n");
                if (!read_line(sn.io, buf, sizeof buf)) std::_Exit(8);
                // Restarts the access timer. In the "Connect" case both timers are 2 s, and this
                // is what leaves the connection timer as the one that fires.
                if (c.note_access) note_db_access(sn.io);
                ::usleep(200 * 1000);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(c.status), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timers,
    testing::Values(
        timer_case{"Input", {1, 0, 0}, false, false, false, 12, 1,
                   "^530 testhost Inactivity timeout after 1 seconds, closing connection.\r\n$"},
        timer_case{"AccessWithoutDbCommands", {3, 1, 0}, false, true, false, 12, 1,
                   "^530 testhost Database access timeout after 1 seconds, closing connection.\r\n$"},
        timer_case{"Connect", {3, 2, 2}, false, true, true, 12, 1,
                   "^530 testhost Server expiration timeout after 2 seconds, closing connection.\r\n$"},
        timer_case{"ConnectOffForPosters", {3, 2, 1}, true, true, true, 7, 0, "^$"},
        timer_case{"AllOff", {0, 0, 0}, false, true, false, 7, 0, "^$"}),
    [](const testing::TestParamInfo<timer_case>& i) { return i.param.name; });

}  // namespace
