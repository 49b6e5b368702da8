// velkd as a CGI program: the environment of a web server, the form data in
// QUERY_STRING or on standard input, the HTTP header and the protocol reply
// in the body.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;

namespace {

// Four words, separated by "+": user, host, client and client version. The handshake refuses three
// or five of them.
const std::string HELLO = "hello=joe+my.host+xcd+1.0";

// Without an empty line has_header stays false and body holds the whole output.
// RefusedHostGetsNoHeader depends on such a reply being possible.
struct http_reply {
    bool has_header = false;
    std::string header, body;
};

// Splits the output at the first empty line (the header uses bare LFs).
http_reply split_http(const std::string& out) {
    http_reply r;
    // The protocol reply ends its lines with CR LF, and "\r\n\r\n" does not contain "\n\n". A
    // reply sent without the header is therefore not split by mistake.
    std::size_t end = out.find("\n\n");
    if (end == std::string::npos) {
        r.body = out;
        return r;
    }
    r.has_header = true;
    // Both line feeds stay with the header, because the pattern in header_ok ends with them.
    r.header = out.substr(0, end + 2);
    r.body = out.substr(end + 2);
    return r;
}

// The header exactly: content type, then the expiry time as ctime writes it.
bool header_ok(const std::string& header) {
    // ctime pads a one-digit day with a blank, as in "Jun  1", hence the blank in the day's first
    // set. Its own line feed ends the Expires line and the second one is the empty line. The
    // pattern is static so that it is compiled once for the many calls.
    static const std::regex re(
        "Content-Type: text/plain\n"
        "Expires: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n\n");
    return std::regex_match(header, re);
}

// The variables common to both methods. The request data is left out on purpose: cgi_get and
// cgi_post add their own, and EnvironmentErrors uses this list as it is to leave the data missing.
env_list cgi_env(const std::string& method) {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REMOTE_ADDR", "127.0.0.1"},
            {"REQUEST_METHOD", method}};
}

run_result cgi_get(const temp_install& inst, const std::string& query) {
    env_list env = cgi_env("GET");
    env.emplace_back("QUERY_STRING", query);
    return run_velkd({"-a", inst.access_path()}, env);
}

// The length is passed apart from the body, as text, so that a test can announce too much, too
// little or something that is no number.
run_result cgi_post(const temp_install& inst, const std::string& length, const std::string& body) {
    env_list env = cgi_env("POST");
    env.emplace_back("CONTENT_LENGTH", length);
    return run_velkd({"-a", inst.access_path()}, env, body);
}

const std::string VER_PREFIX = "200 velkd v1.4b41PL0 ";

// The body is the ver reply: one line with the version.
bool is_ver_reply(const std::string& body) {
    // The first CR LF has to be the last two bytes, which proves a single line. The size test
    // keeps size() - 2 from wrapping: for one byte it would equal npos, the very value of a failed
    // find.
    return body.compare(0, VER_PREFIX.size(), VER_PREFIX) == 0 && body.size() > 2 &&
           body.find("\r\n") == body.size() - 2;
}

struct form_case {
    const char* label;
    std::string query;
    std::string body;  // exact body; empty: the ver reply
};

TEST(CgiForm, FieldsAndTheirReplies) {
    // The three fields are required in the order cmd, hello, proto. Several rows hold two errors
    // to fix which is reported first: a bad handshake comes before an empty command, and an
    // illegal byte in the first field before a wrong prefix in the second. Command words ignore
    // case, prefixes do not.
    const form_case cases[] = {
        {"ver", "cmd=ver&" + HELLO + "&proto=3", ""},
        {"command case ignored", "cmd=VeR&" + HELLO + "&proto=1", ""},
        {"hello first", HELLO + "&cmd=ver&proto=3",
         "500 Command syntax error: arg 0, expected prefix \"cmd=\".\r\n"},
        {"proto second", "cmd=ver&proto=3&" + HELLO,
         "500 Command syntax error: arg 1, expected prefix \"hello=\".\r\n"},
        {"prefix case matters", "cmd=ver&" + HELLO + "&PROTO=3",
         "500 Command syntax error: arg 2, expected prefix \"proto=\".\r\n"},
        {"two fields", "cmd=ver&" + HELLO,
         "500 Command syntax error: incorrect number of arguments.\r\n"},
        {"four fields", "cmd=ver&" + HELLO + "&proto=3&x=1",
         "500 Command syntax error: incorrect number of arguments.\r\n"},
        {"empty form", "", "500 Command syntax error: incorrect number of arguments.\r\n"},
        {"proto 5", "cmd=ver&" + HELLO + "&proto=5", "501 Illegal VELK protocol level: 5.\r\n"},
        {"proto 0", "cmd=ver&" + HELLO + "&proto=0", "501 Illegal VELK protocol level: 0.\r\n"},
        {"proto -1", "cmd=ver&" + HELLO + "&proto=-1", "501 Illegal VELK protocol level: -1.\r\n"},
        {"proto two words", "cmd=ver&" + HELLO + "&proto=1+2",
         "500 Command syntax error: incorrect arg count toproto command.\r\n"},
        {"proto empty", "cmd=ver&" + HELLO + "&proto=",
         "500 Command syntax error: incorrect arg count toproto command.\r\n"},
        {"three-word hello, empty command", "cmd=&hello=joe+my.host+xcd&proto=3",
         "500 Command syntax error: incorrect arg count forhandshake.\r\n"},
        {"five-word hello", "cmd=ver&hello=joe+my.host+xcd+1.0+x&proto=3",
         "500 Command syntax error: incorrect arg count forhandshake.\r\n"},
        {"empty command", "cmd=&" + HELLO + "&proto=3", "500 Empty command input.\r\n"},
        {"blank command", "cmd=+%20+&" + HELLO + "&proto=3", "500 Empty command input.\r\n"},
        {"unknown command", "cmd=bogus&" + HELLO + "&proto=3", "500 Unrecognized command.\r\n"},
        {"quit refused", "cmd=quit&" + HELLO + "&proto=3",
         "500 Unsupported http mode command.\r\n"},
        {"proto refused", "cmd=proto+2&" + HELLO + "&proto=3",
         "500 Unsupported http mode command.\r\n"},
        {"put refused", "cmd=put+motd&" + HELLO + "&proto=3",
         "500 Unsupported http mode command.\r\n"},
        {"update refused", "cmd=update&" + HELLO + "&proto=3",
         "500 Unsupported http mode command.\r\n"},
        {"validate refused", "cmd=validate&" + HELLO + "&proto=3",
         "500 Unsupported http mode command.\r\n"},
        {"velk write refused", "cmd=velk+write+rock+10025602&" + HELLO + "&proto=3",
         "500 Unsupported CGI mode command.\r\n"},
        {"velk hello refused", "cmd=velk+hello+a+b+c+d&" + HELLO + "&proto=3",
         "500 Unsupported CGI mode command.\r\n"},
        {"motd runs", "cmd=motd&" + HELLO + "&proto=3", "401 No message of the day available.\r\n"},
        // Escapes: %20 is a space before splitting, %2B a literal plus.
        {"escaped space splits", "cmd=velk%20bogus&" + HELLO + "&proto=3",
         "500 Unrecognized command.\r\n"},
        {"escaped plus stays", "cmd=ve%2Br&" + HELLO + "&proto=3", "500 Unrecognized command.\r\n"},
        {"escaped plus joins hello words", "cmd=ver&hello=joe%2Bmy.host+xcd+1.0&proto=3",
         "500 Command syntax error: incorrect arg count forhandshake.\r\n"},
        {"escaped letters", "cmd=%76%45r&" + HELLO + "&proto=3", ""},
        // Raw CR and LF vanish before anything else.
        {"raw CR LF dropped", "cmd=v\r\ne\nr&" + HELLO + "\r\n&proto=3", ""},
        {"raw CR LF in prefix", "c\nmd=ver&" + HELLO + "&pro\rto=3", ""},
        // Escaped bytes are judged after decoding.
        {"escaped LF is a blank", "cmd=ver%0A&" + HELLO + "&proto=3", ""},
        {"escaped LF splits", "cmd=velk%0Abogus&" + HELLO + "&proto=3",
         "500 Unrecognized command.\r\n"},
        {"escaped control byte", "cmd=ver%01&" + HELLO + "&proto=3",
         "500 Illegal character in input.\r\n"},
        {"escaped control in hello", "cmd=ver&hello=joe+my.host+xcd+1.%7F&proto=3",
         "500 Illegal character in input.\r\n"},
        {"escaped control in proto", "cmd=ver&" + HELLO + "&proto=3%1B",
         "500 Illegal character in input.\r\n"},
        {"illegal before later bad prefix", "cmd=%02&x=1&proto=3",
         "500 Illegal character in input.\r\n"},
        {"escaped NUL ends the value", "cmd=ver%00junk&" + HELLO + "&proto=3", ""},
        {"escaped NUL empties the value", "cmd=%00ver&" + HELLO + "&proto=3",
         "500 Empty command input.\r\n"},
        // Quoting applies from level 2 on.
        {"quoted hello word at level 2", "cmd=ver&hello=%22joe+smith%22+h+xcd+1.0&proto=2", ""},
        {"quotes are plain at level 1", "cmd=ver&hello=%22joe+smith%22+h+xcd+1.0&proto=1",
         "500 Command syntax error: incorrect arg count forhandshake.\r\n"},
    };
    // One install serves the whole table, as each request is a velkd process of its own that ends
    // after its reply.
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    for (const form_case& c : cases) {
        run_result r = cgi_get(inst, c.query);
        http_reply h = split_http(r.out);
        // A missing header ends the test here, since the header and body checks would then compare
        // the wrong pieces.
        ASSERT_TRUE(h.has_header) << c.label << ": " << r.out;
        EXPECT_TRUE(header_ok(h.header)) << c.label << ": " << h.header;
        if (c.body.empty()) {
            EXPECT_TRUE(is_ver_reply(h.body)) << c.label << ": " << h.body;
        } else {
            EXPECT_EQ(h.body, c.body) << c.label;
        }
        // A refused command or a malformed form still counts as a completed request and exits with
        // 0. Status 1 belongs to unusable request data, as in the length tests below.
        EXPECT_EQ(r.status, 0) << c.label;
        EXPECT_FALSE(r.timed_out) << c.label;
    }
}

TEST(CgiForm, InputLoggedOnlyWithValidLevel) {
    // The command decodes to ver "a b", quotes included. The level is the last field, yet it
    // decides whether the first one is logged: 7 and an empty level leave no trace, while a bad
    // hello with level 3 does.
    struct {
        std::string query;
        bool logged;
    } cases[] = {
        {"cmd=ver+%22a+b%22&" + HELLO + "&proto=3", true},
        {"cmd=ver+%22a+b%22&hello=x&proto=3", true},  // logged before the hello check
        {"cmd=ver+%22a+b%22&" + HELLO + "&proto=7", false},
        {"cmd=ver+%22a+b%22&" + HELLO + "&proto=", false},
    };
    for (const auto& c : cases) {
        // A new install per row gives an empty log; otherwise the line written by the first row
        // would make the later ones look logged.
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        run_result r = cgi_get(inst, c.query);
        EXPECT_EQ(r.status, 0) << c.query;
        // The decoded value, before splitting.
        EXPECT_EQ(log_has(inst, "Input: \"ver \"a b\"\""), c.logged) << c.query;
    }
}

TEST(CgiForm, HandshakeLogsTheHelloWords) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    run_result r = cgi_get(inst, "cmd=ver&hello=a%2Bb+my.host+xcd+1.0&proto=3");
    EXPECT_TRUE(is_ver_reply(split_http(r.out).body)) << r.out;
    // %2B became a plus inside the user name and did not split the words. The host in brackets is
    // the one found for REMOTE_ADDR, not the my.host that the client claims.
    EXPECT_TRUE(log_has(inst, "Connect [http]: a+b@my.host (localhost) using xcd 1.0")) << r.out;
    // No greeting was sent: the body is the command's reply alone.
    EXPECT_EQ(split_http(r.out).body.find("Hello and welcome"), std::string::npos);
}

TEST(CgiForm, RefusedClientGetsItsReplyOnly) {
    install_options o;
    // The default rules are copied in first so that the added line extends them.
    // RefusedHostGetsNoHeader instead replaces the whole list with its single rule.
    o.rules = temp_install::default_rules();
    o.rules->push_back("client_perms: h disallow xcd - -");
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    run_result r = cgi_get(inst, "cmd=ver&" + HELLO + "&proto=3");
    http_reply h = split_http(r.out);
    ASSERT_TRUE(h.has_header) << r.out;
    // The client is judged by the name in the hello field, so this refusal can come only after the
    // form was read and the HTTP header was sent.
    EXPECT_EQ(h.body, "433 Unauthorized client: xcd 1.0\r\n");
    EXPECT_EQ(r.status, 0);
    // Another client name passes the same rules.
    r = cgi_get(inst, "cmd=ver&hello=joe+my.host+ycd+1.0&proto=3");
    EXPECT_TRUE(is_ver_reply(split_http(r.out).body)) << r.out;
}

TEST(CgiRequest, RefusedHostGetsNoHeader) {
    install_options o;
    // "noconnect" turns the host away before any CGI output is produced, so the bare protocol line
    // is the entire output and split_http is not used here.
    o.rules = {"host_perms: h default noconnect nopost noupdate noget noput nopasswd"};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    run_result r = cgi_get(inst, "cmd=ver&" + HELLO + "&proto=3");
    EXPECT_EQ(r.out, "432 Unauthorized host: localhost\r\n");
    EXPECT_EQ(r.status, 0);
}

TEST(CgiRequest, QueryStringLength) {
    const std::string form = "cmd=ver&" + HELLO + "&proto=3";
    // 2047 is the largest length accepted, so the first two rows sit on either side of the limit
    // and 5000 lies well beyond it.
    struct {
        std::size_t length;
        bool accepted;
    } cases[] = {{2047, true}, {2048, false}, {5000, false}};
    for (const auto& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        // "&" is a field separator, so padding with it keeps the form valid.
        std::string query = form + std::string(c.length - form.size(), '&');
        run_result r = cgi_get(inst, query);
        http_reply h = split_http(r.out);
        ASSERT_TRUE(h.has_header) << c.length;
        EXPECT_TRUE(header_ok(h.header)) << c.length;
        if (c.accepted) {
            EXPECT_TRUE(is_ver_reply(h.body)) << c.length << ": " << h.body;
            EXPECT_EQ(r.status, 0);
        } else {
            std::string n = std::to_string(c.length);
            // The reply and the log both give the actual length, while a valid form inside the
            // overlong query is not evaluated at all.
            EXPECT_EQ(h.body, "500 Invalid input length: max 2047, min 0, actual " + n + ".\r\n");
            // Unlike a protocol error, an illegal length makes the process end with status 1.
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(log_has(inst, "CGI environment error: illegal QUERY_STRING: " + n + "."));
        }
    }
}

TEST(CgiRequest, PostBodies) {
    const std::string form = "cmd=ver&" + HELLO + "&proto=3";
    // The form has 41 characters, so "exact" announces exactly what is sent.
    const std::string sz = std::to_string(form.size());
    // The announced length sets how much is read. With 10, just "cmd=ver&he" arrives, which is two
    // fields and thus the wrong number. "abc" counts as 0 and gives an empty form. With 900, the
    // end of the input completes the body. Values beyond int are held at its limit, so 99999999999
    // is reported as 2147483647. Raw CR LF at the end is dropped as in a query.
    struct {
        const char* label;
        std::string length, body;
        std::string reply;  // empty: the ver reply
        int status;
    } cases[] = {
        {"exact", sz, form, "", 0},
        {"line ends in the body", std::to_string(form.size() + 2), form + "\r\n", "", 0},
        {"body shorter than announced", "900", form, "", 0},
        {"body longer than announced", "10", form,
         "500 Command syntax error: incorrect number of arguments.\r\n", 0},
        {"zero length", "0", form, "500 Command syntax error: incorrect number of arguments.\r\n",
         0},
        {"not a number", "abc", form,
         "500 Command syntax error: incorrect number of arguments.\r\n", 0},
        {"largest", "2047", form + std::string(2047 - form.size(), '&'), "", 0},
        {"too large", "2048", form, "500 Invalid input length: max 2047, min 0, actual 2048.\r\n",
         1},
        {"negative", "-1", form, "500 Invalid input length: max 2047, min 0, actual -1.\r\n", 1},
        {"beyond int", "99999999999", form,
         "500 Invalid input length: max 2047, min 0, actual 2147483647.\r\n", 1},
        {"far negative", "-2147483648", form,
         "500 Invalid input length: max 2047, min 0, actual -2147483648.\r\n", 1},
    };
    for (const auto& c : cases) {
        // The log check further down needs a log that holds this row's request alone.
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        run_result r = cgi_post(inst, c.length, c.body);
        http_reply h = split_http(r.out);
        ASSERT_TRUE(h.has_header) << c.label << ": " << r.out;
        EXPECT_TRUE(header_ok(h.header)) << c.label;
        if (c.reply.empty()) {
            EXPECT_TRUE(is_ver_reply(h.body)) << c.label << ": " << h.body;
        } else {
            EXPECT_EQ(h.body, c.reply) << c.label;
        }
        // A mismatch between length and body is no failure of the request; status 1 is reserved
        // for a length outside 0 to 2047.
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_FALSE(r.timed_out) << c.label;
        if (c.status == 1) {
            // Just the fixed start of the message is looked for, since the number after it changes
            // with the row and is already checked in the reply.
            EXPECT_TRUE(log_has(inst, "CGI environment error: illegal CONTENT_LENGTH: ")) << c.label;
        }
    }
}

TEST(CgiRequest, PostReadFailure) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    env_list env = cgi_env("POST");
    // 20 is within the limits, so the request passes the length check and gets as far as the read
    // that is meant to fail.
    env.emplace_back("CONTENT_LENGTH", "20");
    // Standard input open for writing only: the read fails with EBADF.
    run_result r = run_program("/bin/sh",
                               {"-c", "exec \"$0\" -a \"$1\" 0>/dev/null", velkd_binary(),
                                inst.access_path()},
                               spawn_options{env, {}, "", 10000, "", ""});
    // The shell replaces itself with velkd through exec, passing the binary as $0 and the access
    // file as $1. Output, status and the write-only descriptor 0 are therefore velkd's own.
    http_reply h = split_http(r.out);
    ASSERT_TRUE(h.has_header) << r.out;
    // The header was out before the read was tried, so the error still reaches the web client as a
    // proper body. The errno, 9 for EBADF, goes to the log alone.
    EXPECT_EQ(h.body, "402 Server error.\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(log_has(inst, "Can't read CGI POST data (9)."));
}

TEST(CgiRequest, PostBodyArrivingInPieces) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // The cut falls after the first field, so a server that stopped after one short read would see
    // a form with a single field and refuse it.
    const std::string first = "cmd=ver&", second = HELLO + "&proto=3";
    env_list env = cgi_env("POST");
    // The length covers both pieces, 8 and 33 bytes. A pipe read returns what is there, so velkd
    // has to go on reading until 41 bytes have come in.
    env.emplace_back("CONTENT_LENGTH", std::to_string(first.size() + second.size()));
    // The web server's writes reach the pipe 0.2 s apart.
    const std::string script = "{ printf '%s' \"$2\"; sleep 0.2; printf '%s' \"$3\"; } | "
                               "exec \"$0\" -a \"$1\"";
    // printf '%s' adds no line feed, which keeps the sent bytes equal to the announced length. The
    // pieces are passed as $2 and $3, so the shell does not interpret the "&" in them.
    run_result r = run_program("/bin/sh",
                               {"-c", script, velkd_binary(), inst.access_path(), first, second},
                               spawn_options{env, {}, "", 10000, "", ""});
    EXPECT_TRUE(is_ver_reply(split_http(r.out).body)) << r.out;
    // A pipeline's status is that of its last command, here velkd.
    EXPECT_EQ(r.status, 0);
}

TEST(CgiRequest, EnvironmentErrors) {
    // The client gets the same 408 line in each case and the cause is told apart only in the log.
    // Method names match in upper case alone. An unknown method ends with status 0, a missing
    // variable with 1.
    struct {
        const char* label;
        env_list env;
        std::vector<std::string> unset;
        std::string log;
        int status;
    } cases[] = {
        {"no method", {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REMOTE_ADDR", "127.0.0.1"}}, {},
         "CGI environment error: no REQUEST_METHOD.", 1},
        {"GET without query", cgi_env("GET"), {}, "CGI environment error: no QUERY_STRING.", 1},
        {"POST without length", cgi_env("POST"), {}, "CGI environment error: no CONTENT_LENGTH.",
         1},
        {"lower-case method", cgi_env("get"), {},
         "CGI environment error: unknown REQUEST_METHOD: \"get\".", 0},
        {"HEAD", cgi_env("HEAD"), {}, "CGI environment error: unknown REQUEST_METHOD: \"HEAD\".",
         0},
    };
    for (const auto& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        // Standard input holds data in these runs too. Without CONTENT_LENGTH it must not be taken
        // as the form, and the POST row still has to report the missing variable.
        run_result r = run_velkd({"-a", inst.access_path()}, c.env, "cmd=ver");
        http_reply h = split_http(r.out);
        ASSERT_TRUE(h.has_header) << c.label << ": " << r.out;
        EXPECT_TRUE(header_ok(h.header)) << c.label;
        EXPECT_EQ(h.body, "408 CGI environment error.\r\n") << c.label;
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_TRUE(log_has(inst, c.log)) << c.label;
    }
}

TEST(CgiLookup, QueryAndRead) {
    const std::string entry =
        read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt");
    // An unreadable fixture has to stop the test here and not show up later as a puzzling lookup
    // failure.
    ASSERT_FALSE(entry.empty());
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // The id belongs to the disc that the query and discid rows describe. Offsets 150 and 20000 at
    // 75 frames a second are seconds 2 and 266, with digit sums 2 + 14 = 16, hex 10. The playing
    // time is 600 - 2 = 598, hex 0256, and there are 02 tracks: 10025602.
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry));
    // Commands that refuse or follow up with several lines are both covered, so the table states
    // the first line alone. The full text of an entry is examined after the loop.
    struct {
        const char* label;
        std::string cmd;
        std::string first_line;
    } cases[] = {
        {"query", "velk+query+10025602+2+150+20000+600",
         "200 rock 10025602 Some Artist / Some Album\r\n"},
        {"read", "velk+read+rock+10025602",
         "210 rock 10025602 CD database entry follows (until terminating `.')\r\n"},
        {"read missing", "velk+read+misc+10025602",
         "401 misc 10025602 No such CD entry in database.\r\n"},
        {"read bad category", "velk+read+nosuchcat+10025602", "501 Invalid category: nosuchcat\r\n"},
        {"lscat", "velk+lscat", "210 OK, category list follows (until terminating `.')\r\n"},
        {"discid", "discid+2+150+20000+600", "200 Disc ID is 10025602\r\n"},
    };
    for (const auto& c : cases) {
        // The command goes into the first field with "+" for its blanks, and no greeting or
        // session surrounds it: one request gives one reply.
        run_result r = cgi_get(inst, "cmd=" + c.cmd + "&" + HELLO + "&proto=3");
        http_reply h = split_http(r.out);
        ASSERT_TRUE(h.has_header) << c.label;
        // Without a line feed, npos + 1 is 0 and the compared text is empty, so an unterminated
        // reply fails the check.
        EXPECT_EQ(h.body.substr(0, h.body.find('\n') + 1), c.first_line) << c.label;
        // A missing entry and an invalid category are ordinary replies and leave the status at 0
        // as well.
        EXPECT_EQ(r.status, 0) << c.label;
    }
    // The read body is the entry with CR LF line ends and the terminator.
    run_result r = cgi_get(inst, "cmd=velk+read+rock+10025602&" + HELLO + "&proto=3");
    std::string body = split_http(r.out).body;
    // The CR LF in front of DTITLE shows that the line before it was converted too, not just the
    // title line.
    EXPECT_NE(body.find("\r\nDTITLE=Some Artist / Some Album\r\n"), std::string::npos) << body;
    // The last three bytes must be the terminating period and its line end. The size test matters
    // for a shorter body, where size() - 3 would wrap and substr would throw instead of letting
    // the check fail.
    EXPECT_EQ(body.substr(body.size() < 3 ? 0 : body.size() - 3), ".\r\n") << body;
}

}  // namespace
