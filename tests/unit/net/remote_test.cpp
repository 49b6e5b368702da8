// The remote connection and the velkp client against a scripted peer on a
// loopback port: reply codes with continuation lines, time-outs, host
// resolution, dot-stuffing, and the client operations' results and messages
// on the paths a real server does not easily produce.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "codec/validation.h"
#include "db/entry.h"
#include "log/log.h"
#include "net/client.h"
#include "net/remote.h"
#include "net_env.h"
#include "scripted_peer.h"

namespace {

using peer::scripted_peer;

// Built on net_test, so each test starts with "peer.test" resolving to loopback and any connection
// still open is closed in TearDown, even when an ASSERT leaves the test early.
class Remote : public net_test {
protected:
    // A failed open is reported with EXPECT, because the ASSERT macros need a function returning
    // void. The result is passed back so that callers can wrap the call in ASSERT_TRUE and stop
    // before they read from a connection that is not there.
    bool connect_to(const scripted_peer& p, const char* host = "peer.test") {
        char reason[REMOTE_REASON_SIZE] = "";
        bool ok = remote_open(host, 0, p.port(), reason);
        EXPECT_TRUE(ok) << reason;
        return ok;
    }
};

// The last line of a reply decides, not the first. With 250 expected, "250-one" is read past as a
// continuation and "550 bad" then fails the call. A code followed by "-" means that more lines
// follow, and buf ends up holding just the final line.
TEST_F(Remote, ReadReplyChecksCodeAfterContinuationLines) {
    struct row {
        const char* name;
        std::string served;
        int expected;
        bool result;
        // What buf must hold after the call, with its line end and leading blanks kept. The reason
        // text, by contrast, carries the same line without CR LF.
        std::string last_line;
        std::string reason;  // checked when result is false
    } rows[] = {
        {"single line", "200 OK\r\n", 200, true, "200 OK\r\n", ""},
        {"leading blanks", "  200 OK\r\n", 200, true, "  200 OK\r\n", ""},
        {"continuation lines", "250-one\r\n250-two\r\n250 last\r\n", 250, true, "250 last\r\n", ""},
        {"wrong code", "500 no\r\n", 200, false, "500 no\r\n", "unexpected server response: 500 no"},
        {"wrong code after continuation", "250-one\r\n550 bad\n", 250, false, "550 bad\n",
         "unexpected server response: 550 bad"},
        {"no number", "hello there\r\n", 200, false, "hello there\r\n",
         "unexpected server response: hello there"},
        {"closed before a line", "", 200, false, "", "socket read error (0)"},
        {"partial line then close", "200 OK", 200, false, "", "socket read error (0)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_peer p({peer::send(r.served), peer::close_now()});
        ASSERT_TRUE(connect_to(p));
        // Deliberate lack of an initial value matters for the rows with an empty last_line: the
        // reader itself has to leave an empty string there. "200 OK" without a line feed counts as
        // no line at all, so its six bytes must not show up in buf.
        char buf[REMOTE_BUF_SIZE];
        char reason[REMOTE_REASON_SIZE] = "";
        EXPECT_EQ(remote_read_reply(buf, sizeof buf, r.expected, reason), r.result);
        EXPECT_EQ(std::string(buf), r.last_line);
        if (!r.result) {
            EXPECT_EQ(std::string(reason), r.reason);
        }
        remote_close();
    }
}

// Neither buffer may overflow when a line is longer than it. The line is 4 + 300 characters plus
// CR LF; the first read takes 255 of them, "500 " and 251 x's, and the code is still checked on
// that piece.
TEST_F(Remote, LongReplyLineIsSplitAndReasonCut) {
    std::string line = "500 " + std::string(300, 'x') + "\r\n";
    scripted_peer p({peer::send(line + "200 OK\r\n")});
    ASSERT_TRUE(connect_to(p));
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    EXPECT_FALSE(remote_read_reply(buf, sizeof buf, 200, reason));
    EXPECT_EQ(std::strlen(buf), 255u);
    // The 28 characters of "unexpected server response: " and the 255 of the piece would make 283,
    // so the reason is cut to 255 and the terminating null still fits.
    EXPECT_EQ(std::strlen(reason), 255u);
    EXPECT_EQ(std::string(reason).rfind("unexpected server response: 500 xxx", 0), 0u);
    // The rest of the long line is the next read.
    ASSERT_TRUE(remote_read_line(buf, sizeof buf, false));
    // 300 - 251 leaves 49 x's and the line end. The tail stays in the connection after the failed
    // reply, so a caller that goes on reading meets it before "200 OK".
    EXPECT_EQ(std::string(buf), std::string(300 - 251, 'x') + "\r\n");
    remote_close();
}

TEST_F(Remote, SilentServerTimesOutAfterXmitTime) {
    cfg_mut().xmit_time = 1;
    // The pause of 1300 ms outlasts the limit of 1 second, so the peer is still silent when the
    // time-out strikes. A shorter pause could end the script first and test something else.
    scripted_peer p({peer::pause(1300)});
    ASSERT_TRUE(connect_to(p));
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    EXPECT_FALSE(remote_read_reply(buf, sizeof buf, 200, reason));
    // A time-out shares the wording of a closed connection and differs in the number: ETIMEDOUT
    // here, 0 when the peer has closed.
    EXPECT_EQ(std::string(reason), "socket read error (" + std::to_string(ETIMEDOUT) + ")");
    remote_close();
    EXPECT_EQ(logged("Read timeout after 1 seconds.").size(), 1u);
    EXPECT_EQ(flags_of("Read timeout"), LOG_ERRORS | LOG_XMIT_ERR);
}

// An xmit_time of 0 means no limit, not a limit that expires at once. The fixture sets 2 seconds,
// so the value has to be changed before the read.
TEST_F(Remote, WaitsWithoutLimitWhenXmitTimeIsZero) {
    cfg_mut().xmit_time = 0;
    // The reply comes later than a 1-second limit would allow.
    scripted_peer p({peer::pause(1200), peer::send("200 late\r\n")});
    ASSERT_TRUE(connect_to(p));
    char buf[REMOTE_BUF_SIZE];
    char reason[REMOTE_REASON_SIZE];
    EXPECT_TRUE(remote_read_reply(buf, sizeof buf, 200, reason)) << reason;
    remote_close();
    EXPECT_TRUE(logged("Read timeout").empty());
}

TEST_F(Remote, OpenResolvesNamesAndDottedQuads) {
    scripted_peer listening({peer::send("220 hi\r\n")});
    int refused = unused_port();
    struct row {
        const char* host;
        int port;
        bool result;
        std::string reason;
    } rows[] = {
        {"peer.test", listening.port(), true, ""},
        // Not known to the resolver: taken as a literal; 0177 is octal 127.
        {"0177.0.0.1", listening.port(), true, ""},
        {"127.0.0.1", refused, false, "connect failed (" + std::to_string(ECONNREFUSED) + ")"},
        {"nosuch.test", listening.port(), false, "unknown host"},
        {"255.255.255.255", listening.port(), false, "unknown host"},
        {"127.0.1", listening.port(), false, "unknown host"},
        {"127.0.0.1.5", listening.port(), false, "unknown host"},
        {"127.0.0.", listening.port(), false, "unknown host"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        char reason[REMOTE_REASON_SIZE] = "";
        EXPECT_EQ(remote_open(r.host, 0, r.port, reason), r.result);
        if (!r.result) {
            EXPECT_EQ(std::string(reason), r.reason);
            // The refused row comes right after a successful one, so -1 here also shows that a
            // failed open does not leave the descriptor of the previous connection in place.
            EXPECT_EQ(remote().fd, -1);
        } else {
            EXPECT_GE(remote().fd, 0);
        }
    }
    // Each open closed the connection before it; nothing was sent.
    remote_close();
    EXPECT_EQ(listening.received(), "");
}

// A command or "." line written right after a body must not wait for the
// peer's acknowledgement of the body (Nagle's algorithm against a delayed
// acknowledgement costs 40 ms an entry in a transmission).
TEST_F(Remote, OpenTurnsOffSmallSegmentDelay) {
    scripted_peer listening({peer::send("220 hi\r\n")});
    ASSERT_TRUE(connect_to(listening));
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(remote().fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    // Compared with 0 and not with 1, since a system may report a set option as another non-zero
    // value. As on starts at 0, the value must come from getsockopt.
    EXPECT_NE(on, 0);
    remote_close();
}

// A length of 0 means the whole C string, while any other length is a byte count: 5 of
// "tail\nignored" sends "tail\n". The 10000 bytes are many times the reply buffer and must still
// arrive complete and in order.
TEST_F(Remote, SendWritesAllBytesAndEchoesInVerboseMode) {
    scripted_peer p({peer::send("250 fine\r\n"), peer::line()});
    ASSERT_TRUE(connect_to(p));
    // An echo needs both verbose mode and a true last argument. The big block is sent with false,
    // so it is missing from the echoed list although verbose is on.
    proc().verbose = true;
    char buf[REMOTE_BUF_SIZE];
    ASSERT_TRUE(remote_read_line(buf, sizeof buf, true));
    std::string big(10000, 'a');
    EXPECT_TRUE(remote_send("helo\r\n", 0, true));
    EXPECT_TRUE(remote_send(big.c_str(), big.size(), false));
    EXPECT_TRUE(remote_send("tail\nignored", 5, true));
    remote_close();
    EXPECT_EQ(p.received(), "helo\r\n" + big + "tail\n");
    // Just the messages with an arrow prefix are kept, so anything else logged meanwhile does not
    // disturb the comparison. The echoed text has lost its line end.
    std::vector<std::string> echoed;
    for (const std::string& m : log_messages())
        if (m.rfind("<- ", 0) == 0 || m.rfind("-> ", 0) == 0) echoed.push_back(m);
    EXPECT_EQ(echoed, (std::vector<std::string>{"<- 250 fine", "-> helo", "-> tail"}));
    EXPECT_FALSE(remote_send("x", 1, false));  // closed
}

// A dot is added to a line that is a lone "." and to a line that begins with "..", while ".x" goes
// out unchanged. A missing final line feed is supplied, so "a\n." becomes "a\n..\n" and a
// terminating "." can follow on its own line. No connection is needed, hence a plain TEST.
TEST(SendFileDotted, StuffsLinesAtLineStartOnly) {
    // At 303 characters this line spans more than one piece of 255. It must gain one dot in total,
    // at its start, and its later piece must pass unchanged.
    std::string long_dots = ".." + std::string(300, 'y') + "\n";
    // A piece boundary after 255 characters: the second piece begins "..".
    std::string split = std::string(255, 'z') + "..w\n";
    struct row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"lone dot", "a\n.\nb\n", "a\n..\nb\n"},
        {"lone dot with CR LF", ".\r\n", "..\r\n"},
        {"two dots", "..x\n", "...x\n"},
        {"one dot and text", ".x\n", ".x\n"},
        {"last line without line feed", "a\n.", "a\n..\n"},
        {"long line starting with dots", long_dots, "." + long_dots},
        {"dots after a piece boundary", split, split},
        {"empty file", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::FILE* in = text_file(r.in);
        ASSERT_NE(in, nullptr);
        // Set inside the lambda, because stream_output returns just the text. It stays false if
        // the temporary output file cannot be made and the lambda is not run.
        bool ok = false;
        std::string out = stream_output([&](std::FILE* f) { ok = send_file_dotted(in, f); });
        std::fclose(in);
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, r.out);
    }
}

// ---- velkp client against scripted servers ----

constexpr const char* GREETING = "200 peer.test VELKP server ready\r\n";

// Adds the handshake to Remote: a site description, the hello line expected from the client, and
// the script steps that answer it. Tests append their own steps with opening() and cut hello() off
// what the peer received to look at the rest.
class Client : public Remote {
protected:
    // The port of 0 is a placeholder that tests replace with the peer's port. Validation stays off
    // unless a test sets validate and pw_label.
    remote_site site() {
        remote_site s;
        s.name = "peer.test";
        s.port = 0;
        return s;
    }
    // Must match the client's hello byte for byte. Several tests drop it by its length, so a wrong
    // length here would shift their comparisons too.
    std::string hello() const {
        return "velk hello " + proc().local_user + " " + proc().local_host +
               " velkd 1.4b41PL0\n";
    }
    // Opens the scripted server with the standard greeting and hello.
    bool open(scripted_peer& p) {
        // The key lookup may be null because this site does not ask for validation.
        remote_site s = site();
        s.port = p.port();
        return server_open(s, nullptr);
    }
    // The steps in more run after the welcome, so they normally begin with peer::line() to take in
    // the first command. Without that step the scripted reply would go out before the command was
    // read.
    static std::vector<peer::step> opening(std::vector<peer::step> more) {
        std::vector<peer::step> s = {peer::send(GREETING), peer::line(),
                                     peer::send("200 Hello and welcome\r\n")};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
};

// The wording tells how far the open got: "Failed to init" for a bad or absent greeting, "Failed
// to open" for a refused hello or connection. The log is not emptied between rows, so the count of
// 1 relies on each row having its own message.
TEST_F(Client, OpenReportsEachFailingStep) {
    struct row {
        const char* name;
        std::vector<peer::step> script;
        std::string message;
    } rows[] = {
        {"greeting not 2xx", {peer::send("432 No connections allowed\r\n")},
         "Failed to init peer.test server: unexpected server response: 432 No connections "
         "allowed."},
        {"closed at once", {peer::close_now()},
         "Failed to init peer.test server: connection closed."},
        {"hello refused",
         {peer::send(GREETING), peer::line(), peer::send("431 No handshake\r\n")},
         "Failed to open peer.test server: unexpected server response: 431 No handshake"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_peer p(r.script);
        remote_site s = site();
        s.port = p.port();
        EXPECT_FALSE(server_open(s, nullptr));
        EXPECT_EQ(remote().fd, -1);
        EXPECT_EQ(logged(r.message).size(), 1u);
        EXPECT_EQ(flags_of(r.message), LOG_ERRORS | LOG_NET_ERR);
        p.received();
    }
    remote_site nowhere = site();
    nowhere.port = unused_port();
    EXPECT_FALSE(server_open(nowhere, nullptr));
    EXPECT_EQ(logged("Failed to open peer.test server: connect failed (" +
                     std::to_string(ECONNREFUSED) + ").")
                  .size(),
              1u);
}

TEST_F(Client, OpenSendsHelloAndRemembersServerName) {
    scripted_peer p(opening({}));
    // A stale name from an earlier server, to show that a successful open replaces it.
    std::strcpy(remote().server_name, "old");
    ASSERT_TRUE(open(p));
    EXPECT_STREQ(remote().server_name, "peer.test");
    server_quit();
    EXPECT_EQ(remote().fd, -1);
    EXPECT_EQ(p.received(), hello() + "quit\n");
    // The name outlives the connection.
    EXPECT_STREQ(remote().server_name, "peer.test");
}

// Known to both sides of the test: the client encodes its answer with it, and the test decodes
// that answer with the same key.
const tea_key TEST_KEY = {{0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u}};

// Stands in for the password file. It knows one label; an empty result for any other makes the
// open fail before "validate" is sent.
std::optional<tea_key> key_for_alpha(const char* label) {
    if (std::strcmp(label, "alpha") == 0) return TEST_KEY;
    return std::nullopt;
}

// The salt is read as hexadecimal in either case, so "0badF00d" is 0x0badf00d, and the text after
// it is ignored. Decoding the answer with that salt and the key must give validation_constant(),
// which fails if the client used another salt or key.
TEST_F(Client, ValidationAnswersTheChallengeWithTheSiteKey) {
    scripted_peer p(opening(
        {peer::line(), peer::send("320 OK, input validation string, salt=0badF00d (terminate)\r\n"),
         peer::line(), peer::send("200 Validation successful.\r\n")}));
    remote_site s = site();
    s.port = p.port();
    s.validate = true;
    s.pw_label = "alpha";
    // Needed for the last check: with verbose off, nothing would be echoed and the absence of the
    // answer from the log would prove nothing.
    proc().verbose = true;
    ASSERT_TRUE(server_open(s, key_for_alpha));
    remote_close();
    const std::vector<std::string>& lines = p.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "validate\n");
    // 16 characters of answer and the line feed.
    ASSERT_EQ(lines[2].size(), 17u);
    std::optional<std::uint32_t> v =
        read_validation_string(lines[2].c_str(), 0x0badf00d, &TEST_KEY);
    EXPECT_EQ(v, std::optional<std::uint32_t>(validation_constant()));
    // The answer is not echoed to the log.
    EXPECT_TRUE(logged(lines[2].substr(0, 16)).empty());
}

// Each failure closes the connection, but at a different point. A missing label sends nothing
// more, a refusal stops after "validate", and a salt of two digits is answered with an empty line,
// which gives "validate\n\n".
TEST_F(Client, ValidationFailures) {
    const std::string malformed = "320 OK, input validation string, salt=12 (x)\r\n";
    const std::size_t answer = VALIDATION_STRING_LEN + 1;
    struct row {
        const char* name;
        const char* label;
        std::vector<peer::step> more;
        std::string message;
        std::string sent_after_hello;  // followed by an answer of `extra` bytes
        std::size_t extra;
    } rows[] = {
        {"label not in the password file", "beta", {},
         "No password label \"beta\" found for site: peer.test", "", 0},
        {"validate refused", "alpha", {peer::line(), peer::send("500 Unrecognized command.\r\n")},
         "Failed to perform validation with server: peer.test", "validate\n", 0},
        {"no salt", "alpha", {peer::line(), peer::send(malformed), peer::line()},
         "Malformed validation response from peer.test server: " +
             malformed.substr(0, malformed.size() - 2),
         "validate\n\n", 0},
        {"answer rejected", "alpha",
         {peer::line(), peer::send("320 OK, salt=00000001\r\n"), peer::line(),
          peer::send("502 Validation failed.\r\n")},
         "Failed to perform validation with server: peer.test", "validate\n", answer},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Two rows log the same "Failed to perform validation" message. Without emptying the log,
        // the second of them would count 2.
        std::ofstream(cfg().log_path, std::ios::trunc);
        scripted_peer p(opening(r.more));
        remote_site s = site();
        s.port = p.port();
        s.validate = true;
        s.pw_label = r.label;
        EXPECT_FALSE(server_open(s, key_for_alpha));
        EXPECT_EQ(remote().fd, -1);
        EXPECT_EQ(logged(r.message).size(), 1u);
        std::string after = p.received().substr(hello().size());
        EXPECT_EQ(after.substr(0, r.sent_after_hello.size()), r.sent_after_hello);
        // The answer itself is checked by length alone. For the rejected one this is the 9 bytes
        // of "validate\n" plus VALIDATION_STRING_LEN and a line feed.
        EXPECT_EQ(after.size(), r.sent_after_hello.size() + r.extra);
    }
}

// The command is sent only once the level is settled, and both 201 and "502 already" count as
// settled. A 200 reply prints the rest of its line without the code and blanks; a 210 reply prints
// the body up to "." with "..dot" turned back into ".dot". Other 2xx codes fail.
TEST_F(Client, CommandPrintsOneLineOrBody) {
    struct row {
        const char* name;
        std::vector<peer::step> reply;
        bool result;
        std::string printed;
        std::string message;
    } rows[] = {
        {"level set, one line", {peer::send("201 OK, level 3\r\n"), peer::line(),
                                 peer::send("200  velkd v1.4b41PL0\r\n")},
         true, "velkd v1.4b41PL0\n", ""},
        {"level current, body", {peer::send("502 Protocol level already 3.\r\n"), peer::line(),
                                 peer::send("210 OK\r\nline one\r\n..dot\r\n.\r\n")},
         true, "line one\n.dot\n", ""},
        {"level refused", {peer::send("501 Illegal protocol level.\r\n")}, false, "",
         "Failed to set protocol level (3) on peer.test server: 501 Illegal protocol level."},
        {"command failed", {peer::send("201 OK\r\n"), peer::line(),
                            peer::send("500 Unrecognized command.\r\n")},
         false, "",
         "Unexpected response from server peer.test for command \"ver\": 500 Unrecognized "
         "command."},
        {"unknown 2xx kind", {peer::send("201 OK\r\n"), peer::line(), peer::send("230 Bye\r\n")},
         false, "", "Failed to send command \"ver\" to peer.test server: 230 ("},
        {"body cut off", {peer::send("201 OK\r\n"), peer::line(),
                          peer::send("210 OK\r\npartial\r\n"), peer::close_now()},
         false, "partial\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The added line step takes in "proto 3"; each row's reply therefore starts with the
        // answer to that, not to "ver".
        std::vector<peer::step> script = opening({peer::line()});
        script.insert(script.end(), r.reply.begin(), r.reply.end());
        scripted_peer p(script);
        ASSERT_TRUE(open(p));
        testing::internal::CaptureStdout();
        bool rc = server_command("ver", 3);
        // Taken before any check, so the capture is over when a failure is reported. In the
        // cut-off row the text already printed stays printed although the call fails.
        std::string out = testing::internal::GetCapturedStdout();
        remote_close();
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(out, r.printed);
        if (!r.message.empty()) {
            EXPECT_EQ(logged(r.message).size(), 1u);
        }
        EXPECT_EQ(p.lines()[1], "proto 3\n");
    }
}

// A 500 to the longer form is not yet a failure: the client asks again on the same connection
// without "-l 200". The peer's lines show the order, after the hello at index 0.
TEST_F(Client, LogStatsFallsBackToPlainLogCommand) {
    scripted_peer p(opening({peer::line(), peer::send("500 Command syntax error.\r\n"),
                             peer::line(),
                             peer::send("210 OK, log summary follows\r\nLog summary\r\n.\r\n")}));
    ASSERT_TRUE(open(p));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(server_log_stats());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Log summary\n");
    remote_close();
    const std::vector<std::string>& l = p.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "log -l 200 day\n");
    EXPECT_EQ(l[2], "log day\n");
}

// When both forms are refused, the reason reported is that of the second, 401, and not the first
// 500. A close inside the body is a failure even though the reply code was good.
TEST_F(Client, LogStatsFailures) {
    struct row {
        const char* name;
        std::vector<peer::step> reply;
        std::string message;
    } rows[] = {
        {"both forms refused",
         {peer::send("500 Command syntax error.\r\n"), peer::line(),
          peer::send("401 Permission denied.\r\n")},
         "Failed to get log stats from peer.test server: unexpected server response: 401 "
         "Permission denied."},
        {"closed in the body", {peer::send("210 OK\r\nsome\r\n"), peer::close_now()},
         "Failed to get log stats from peer.test server: connection closed (0)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<peer::step> script = opening({peer::line()});
        script.insert(script.end(), r.reply.begin(), r.reply.end());
        scripted_peer p(script);
        ASSERT_TRUE(open(p));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(server_log_stats());
        // The text is not wanted, but the capture has to be ended: the next row starts another,
        // and only one may be active at a time.
        testing::internal::GetCapturedStdout();
        remote_close();
        EXPECT_EQ(logged(r.message).size(), 1u);
        p.received();
    }
}

// Null when the fixture file cannot be opened, so the caller asserts on the result before it uses
// the entry.
db_entry_ptr fixture_entry() {
    std::FILE* f = std::fopen(VELKD_FIXTURES "/entries/good_two_tracks.txt", "r");
    if (f == nullptr) return nullptr;
    char reason[256] = "";
    db_entry_ptr e = db_read_entry(f, reason, 0).entry;
    std::fclose(f);
    return e;
}

// The second reply separates the outcomes: 501 means the entry was refused, 402 that the write
// failed. A 401 to the command itself is also a failure, and then no body may follow. The doubled
// full stop in some messages is the server's own plus the one the message adds.
TEST_F(Client, WriteEntryResults) {
    db_entry_ptr entry = fixture_entry();
    ASSERT_NE(entry, nullptr);
    std::string text = stream_output([&](std::FILE* f) { db_write_entry(f, *entry); });
    struct row {
        const char* name;
        std::vector<peer::step> reply;
        write_result result;
        std::string message;
        std::uint32_t flags;
    } rows[] = {
        {"stored", {peer::send("320 OK\r\n"), peer::until(".\n"), peer::send("200 Stored\r\n")},
         write_result::stored, "", 0},
        {"refused entry",
         {peer::send("320 OK\r\n"), peer::until(".\n"), peer::send("501 Entry rejected: x\r\n")},
         write_result::refused,
         "Failed to write DB entry to peer.test server: unexpected server response: 501 "
         "Entry rejected: x.",
         LOG_ERRORS | LOG_XMIT_ERR},
        {"other failure",
         {peer::send("320 OK\r\n"), peer::until(".\n"), peer::send("402 File access failed\r\n")},
         write_result::failed,
         "Failed to write DB entry to peer.test server: unexpected server response: 402 File "
         "access failed.",
         LOG_ERRORS | LOG_XMIT_ERR},
        {"write refused", {peer::send("401 Permission denied.\r\n")}, write_result::failed,
         "Failed to send write command to peer.test server: unexpected server response: 401 "
         "Permission denied..",
         LOG_ERRORS | LOG_XMIT_ERR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<peer::step> script = opening({peer::line()});
        script.insert(script.end(), r.reply.begin(), r.reply.end());
        script.push_back(peer::line());
        scripted_peer p(script);
        ASSERT_TRUE(open(p));
        // The number goes out as hexadecimal text, so 0x10025602 appears as "10025602" in the
        // command.
        EXPECT_EQ(server_write_entry(*entry, "rock", 0x10025602), r.result);
        // The connection stays usable after a refused entry.
        EXPECT_TRUE(remote_send("next\n", 0, false));
        remote_close();
        std::string body = p.received().substr(hello().size());
        std::string want = "velk write rock 10025602\n";
        // The name is compared as a std::string, since == on two char pointers would compare
        // addresses. In this row the peer must see "next" straight after the command.
        if (r.name != std::string("write refused")) want += text + ".\n";
        EXPECT_EQ(body, want + "next\n");
        if (!r.message.empty()) {
            EXPECT_EQ(logged(r.message).size(), 1u);
            EXPECT_EQ(flags_of(r.message), r.flags);
        }
    }
}

// The body is dot-stuffed and closed by ".": the lone dot becomes "..", "..two" becomes "...two",
// and "last" gains a line feed. Unlike in an entry write, a 501 here is an ordinary failure.
TEST_F(Client, PutFileSendsDottedBody) {
    struct row {
        const char* name;
        const char* final_reply;
        bool result;
    } rows[] = {
        {"accepted", "200 Put successful.\r\n", true},
        // The peer may have run the rest of the data as commands.
        {"too long", "501 Input too long.\r\n", false},
        {"file error", "402 File access failed.\r\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_peer p(opening({peer::line(), peer::send("320 OK, input file data\r\n"),
                                 peer::until(".\n"), peer::send(r.final_reply)}));
        ASSERT_TRUE(open(p));
        // Opened anew for each row, since sending reads the file to its end.
        std::FILE* f = text_file("Welcome\n.\n..two\nlast");
        EXPECT_EQ(server_put_file(f, "motd"), r.result);
        std::fclose(f);
        remote_close();
        EXPECT_EQ(p.received().substr(hello().size()),
                  "put motd\nWelcome\n..\n...two\nlast\n.\n");
    }
    EXPECT_EQ(logged("Failed to write motd to peer.test server: unexpected server response: 501 "
                     "Input too long..")
                  .size(),
              1u);
}

// Only the 401 is logged with LOG_INFO; a 500 remains a transmission error. The call returns false
// for both, so the flag word is what tells them apart.
TEST_F(Client, UpdateRefusalIsOnlyInformation) {
    struct row {
        const char* reply;
        bool result;
        std::uint32_t flags;
    } rows[] = {
        {"200 Updating the database.\r\n", true, 0},
        {"401 Permission denied.\r\n", false, LOG_INFO},
        {"500 Command unimplemented.\r\n", false, LOG_ERRORS | LOG_XMIT_ERR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reply);
        std::ofstream(cfg().log_path, std::ios::trunc);
        scripted_peer p(opening({peer::line(), peer::send(r.reply)}));
        ASSERT_TRUE(open(p));
        EXPECT_EQ(server_update(), r.result);
        remote_close();
        EXPECT_EQ(p.lines().back(), "update\n");
        // Drops the CR LF, which the message does not carry. "401 Permission denied." is then
        // followed by the message's own full stop.
        std::string shown(r.reply, std::strlen(r.reply) - 2);
        std::string message =
            "Failed to initiate update on peer.test server: unexpected server response: " + shown +
            ".";
        // On success the same text, built from the 200 reply, must not be in the log at all.
        EXPECT_EQ(logged(message).size(), r.result ? 0u : 1u);
        if (!r.result) {
            EXPECT_EQ(flags_of(message), r.flags);
        }
    }
}

}  // namespace
