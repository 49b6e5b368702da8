// Process core through the velkd binary: command line and usage text, the
// greeting and closing lines, the input checks and error limit of the
// connection loop, the three timers, access-file errors, debug and quiet
// logging, and automatic paring of the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/harness.h"

using namespace velktest;

namespace {

std::string local_host() {
    char buf[256] = {0};
    // The buffer is zeroed and its last byte held back, since gethostname() need not terminate a
    // name that it cuts short. The 64-character cut and the "unknown" fallback go straight into
    // the expected lines, so they have to agree with the name velkd prints.
    if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    std::string h(buf);
    return h.substr(0, 64);
}

// The closing line of a connection.
std::string goodbye() { return "230 " + local_host() + " Closing connection.  Goodbye.\r\n"; }

// Sends quit and expects the closing line and exit status 0; `what` names
// the case in failure messages.
void quit_with_goodbye(inetd_session& s, const std::string& what = "") {
    // Also shows that the connection was still usable after the steps before it, because a closed
    // one would give no line to read.
    s.send_line("quit");
    EXPECT_EQ(s.read_line(), goodbye()) << what;
    EXPECT_EQ(s.wait_exit(), 0) << what;
}

// Compared byte for byte with velkd's output, so a change to the usage text there, even of
// spacing, has to be repeated here. `prog` is the name velkd was run under, without its directory.
std::string usage_text(const std::string& prog) {
    return "usage: " + prog + " [-uef] [<-l|t <rhost|\"all\">> |\n"
           "       <-T <rhost|\"all\"> <hh[mm[ss[MM[DD[YY]]]]]>>]\n"
           "       [-c <check_lev|\"default\"> <fix_lev|\"default\">]\n"
           "       [-p <rhost|\"all\"> <file>] [-dqv] [-a access_file]\n"
           "or:    " + prog + " <-m|-M> [-dqv] [-a access_file]\n"
           "or:    " + prog + " -s <port|\"default\"> [-dqv] [-a access_file]\n"
           "or:    " + prog + " -C <rhost|\"all\"> <velkp_command> <proto_lev>\n"
           "or:    " + prog + " -k\n";
}

const std::regex& greeting_re() {
    // Built once and shared, as compiling a std::regex is slow. Group 1 is the code and group 2
    // the host, and greet() reads them by number, so a new group ahead of them would shift both.
    // The seconds pattern admits 60, a leap second.
    static const std::regex re(
        "^(200|201) (\\S+) VELKP server v1\\.4b41PL0 ready at "
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\r\n$");
    return re;
}

// Reads the greeting; returns its code (200/201) or -1.
int greet(inetd_session& s, std::string* line = nullptr) {
    auto l = s.read_line();
    if (!l) return -1;
    // Copied out before the checks, so that a caller can still print a greeting that did not
    // match. `m` holds iterators into *l, so `l` must stay alive and unchanged until the return.
    if (line) *line = *l;
    std::smatch m;
    if (!std::regex_match(*l, m, greeting_re())) return -1;
    if (m[2] != local_host()) return -1;
    return std::stoi(m[1]);
}

// Lines the connection sends up to its end (bounded by the time-out).
std::vector<std::string> rest_lines(inetd_session& s, int timeout_ms = 5000) {
    std::vector<std::string> out;
    // One deadline covers all the reads, so a slow trickle of lines cannot stretch the wait. The
    // loop stops at the first missing line, which may mean the end of the connection or the
    // time-out; callers that need to know which check s.eof() afterwards. The cap of 1000 lines
    // bounds a peer that keeps on sending.
    long long deadline = now_ms() + timeout_ms;
    for (int i = 0; i < 1000; ++i) {
        long long left = deadline - now_ms();
        auto l = s.read_line(static_cast<int>(left > 0 ? left : 0));
        if (!l) break;
        out.push_back(*l);
    }
    return out;
}

// The size test comes first because l.size() - tail.size() is unsigned and would wrap. For a
// 51-character line, the 16 characters of "] Input timeout." are compared from position 35.
// Starting a tail with "] " ties it to the end of the prefix, so the whole message has to match.
bool log_has_line_ending(const temp_install& inst, const std::string& tail) {
    for (const auto& l : read_log(inst))
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// Leaves the rules as install_options has them; the overload below replaces the list.
install_options with_settings(std::vector<std::pair<std::string, std::string>> settings) {
    install_options o;
    o.settings = std::move(settings);
    return o;
}

install_options with_settings(std::vector<std::pair<std::string, std::string>> settings,
                              std::vector<std::string> rules) {
    install_options o = with_settings(std::move(settings));
    o.rules = std::move(rules);
    return o;
}

// These include the CR LF because read_line() returns a line with its ending. kTooMany comes as an
// extra line after the reply to the last error, not in place of it.
const std::string kUnrecognized = "500 Unrecognized command.\r\n";
const std::string kTooLong = "500 Input too long.\r\n";
const std::string kIllegal = "500 Illegal input.\r\n";
const std::string kTooMany = "530 Too many errors, closing connection.\r\n";

// ------------------------------------------------------------ command line

// Every refused command line prints the usage text on standard output, byte
// for byte, and one line on standard error naming the word at fault.
TEST(CoreCommandLine, UsageTextAndStatus) {
    const env_list cgi = {{"GATEWAY_INTERFACE", "CGI/1.1"}};
    // Where two options conflict, the message names the later one first: -u -m gives "-m cannot be
    // combined with -u". From a bundle such as -dz it names just the faulty letter. The time 1261
    // reads as hh 12 and mm 61, so the minute is out of range. The last row alone sets the CGI
    // variable, which makes an otherwise ordinary -u fail.
    struct {
        std::vector<std::string> args;
        env_list env;
        const char* err;
    } cases[] = {
        {{"x"}, {}, "unexpected argument x"},
        {{"-dq", "x"}, {}, "unexpected argument x"},
        {{"-Z"}, {}, "unknown option -Z"},
        {{"-dz"}, {}, "unknown option -z"},
        {{"-a"}, {}, "-a needs an access file"},
        {{"-s"}, {}, "-s needs a port"},
        {{"-s", "0"}, {}, "bad port for -s: 0"},
        {{"-s", "8x"}, {}, "bad port for -s: 8x"},
        {{"-c", "1"}, {}, "-c needs a check level and a fix level"},
        {{"-c", "3", "1"}, {}, "bad check level for -c: 3"},
        {{"-c", "1", "4"}, {}, "bad fix level for -c: 4"},
        {{"-l"}, {}, "-l needs a site"},
        {{"-t"}, {}, "-t needs a site"},
        {{"-p", "all"}, {}, "-p needs a site and a file"},
        {{"-T", "all"}, {}, "-T needs a site and a time"},
        {{"-T", "all", "1261"}, {}, "bad time for -T: 1261"},
        {{"-C", "all", "ver"}, {}, "-C needs a site, a command and a protocol level"},
        {{"-t", "all", "-l", "all"}, {}, "-l cannot be combined with -t"},
        {{"-t", "a", "-t", "b"}, {}, "-t given twice"},
        {{"-u", "-m"}, {}, "-m cannot be combined with -u"},
        {{"-s", "default", "-f"}, {}, "-f cannot be combined with -s"},
        {{"-k", "-u"}, {}, "-u cannot be combined with -k"},
        {{"-u"}, cgi, "-u cannot be used in CGI mode (GATEWAY_INTERFACE is set)"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        run_result r = run_velkd(c.args, c.env);
        EXPECT_FALSE(r.timed_out) << label;
        EXPECT_EQ(r.status, 1) << label;
        // Both streams are compared whole, so a stray extra line on either one fails the case.
        EXPECT_EQ(r.out, usage_text("velkd")) << label;
        EXPECT_EQ(r.err, std::string("velkd: ") + c.err + "\n") << label;
    }
}

TEST(CoreCommandLine, UsageNamesLastPathComponent) {
    spawn_options o;
    // The real binary runs under a made-up argv[0], so nothing has to exist at this path.
    o.argv0 = "/opt/some/dir/cdserv";
    run_result r = run_program(velkd_binary(), {"x"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_text("cdserv"));
    EXPECT_EQ(r.err, "cdserv: unexpected argument x\n");
}

// ------------------------------------------------------------ greeting, end

TEST(CoreConnection, GreetingCodeFollowsPostingRights) {
    // Code 200 depends on the postdir setting and on the host rule together: losing posting
    // through either one is enough for 201.
    struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> rules;
        int code;
    } cases[] = {
        {"posting allowed", {}, temp_install::default_rules(), 200},
        {"no post directory", {{"postdir", ""}}, temp_install::default_rules(), 201},
        {"nopost rule",
         {},
         {"host_perms: - default connect nopost update get put nopasswd"},
         201},
    };
    for (const auto& c : cases) {
        temp_install inst(with_settings(c.settings, c.rules));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        std::string line;
        // The macro calls greet() before it builds the message, so `line` already holds the
        // greeting when a mismatch is printed.
        EXPECT_EQ(greet(s, &line), c.code) << c.label << ": " << line;
        quit_with_goodbye(s, c.label);
    }
}

TEST(CoreConnection, QuitClosesWithGoodbye) {
    // Letter case, surrounding blanks and extra words make no difference to quit. Each spelling
    // needs its own connection, since the command ends it.
    for (const char* quit : {"quit", "QUIT", "QuIt extra words", "  quit  "}) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_EQ(greet(s), 200) << quit;
        s.send_line(quit);
        EXPECT_EQ(rest_lines(s), std::vector<std::string>{goodbye()}) << quit;
        EXPECT_TRUE(s.eof()) << quit;
        EXPECT_EQ(s.wait_exit(), 0) << quit;
        EXPECT_TRUE(log_has_line_ending(inst, "] Connect [velkp]: localhost, no handshake."))
            << quit;
    }
}

TEST(CoreConnection, ClientDisconnectEndsQuietlyWithStatusZero) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    s.send_raw("unfinished line without end");
    // Closes the sending side alone: the server sees the end of input, while the test can still
    // read whatever it answers.
    s.shutdown_write();
    EXPECT_EQ(s.read_all(), "");
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(s.wait_exit(), 0);
    // The partial line was dropped, not executed.
    for (const auto& l : read_log(inst)) EXPECT_EQ(l.find("unfinished"), std::string::npos) << l;
}

// ------------------------------------------------------------ error limit

TEST(CoreConnection, ThreeErrorsInARowClose) {
    const std::string longline(2047, 'a');  // the CR LF after it is a blank line
    // The counter rises with a bad line and returns to 0 on a recognised command. For foo, bar,
    // velk nosuch, baz, qux it runs 1, 2, 0, 1, 2 and stays below 3, although the middle line
    // draws the same 500 reply as the others. Had that line merely not counted, baz would have
    // been the third error. Blank lines behave in that other way: foo, blank, bar, blank, baz runs
    // 1, 1, 2, 2, 3 and closes.
    struct {
        const char* label;
        std::vector<std::string> lines;
        std::vector<std::string> replies;
        bool closes;
    } cases[] = {
        {"three unrecognised",
         {"foo", "bar", "baz"},
         {kUnrecognized, kUnrecognized, kUnrecognized, kTooMany},
         true},
        {"recognised command in between",
         {"foo", "bar", "velk query 1", "baz", "qux"},
         {kUnrecognized, kUnrecognized, "409 No handshake.\r\n", kUnrecognized, kUnrecognized},
         false},
        {"unknown subcommand is no error",
         {"foo", "bar", "velk nosuch", "baz", "qux"},
         {kUnrecognized, kUnrecognized, kUnrecognized, kUnrecognized, kUnrecognized},
         false},
        {"over-long line then two unrecognised",
         {longline, "foo", "bar"},
         {kTooLong, kUnrecognized, kUnrecognized, kTooMany},
         true},
        {"blank lines neither count nor reset",
         {"foo", "     ", "bar", "\t \t", "baz"},
         {kUnrecognized, kUnrecognized, kUnrecognized, kTooMany},
         true},
        {"illegal input counts",
         {"foo\fbar", "x\x7f", "y"},
         {kIllegal, kIllegal, kUnrecognized, kTooMany},
         true},
    };
    for (const auto& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_EQ(greet(s), 200) << c.label;
        // All lines go out in one burst, before any reply is read. Cases that close send no quit,
        // because the third error itself must end the connection.
        for (const auto& l : c.lines) s.send_line(l);
        if (!c.closes) s.send_line("quit");
        std::vector<std::string> got = rest_lines(s);
        std::vector<std::string> want = c.replies;
        if (!c.closes) want.push_back(goodbye());
        EXPECT_EQ(got, want) << c.label;
        EXPECT_TRUE(s.eof()) << c.label;
        // Status 1 marks an end forced by the server, 0 one that the client asked for.
        EXPECT_EQ(s.wait_exit(), c.closes ? 1 : 0) << c.label;
    }
}

// ------------------------------------------------------------ input checks

TEST(CoreConnection, LineAndWordLimits) {
    // Builds "zz" and n - 1 one-letter words. words(128) is 2 + 127 * 2 = 256 bytes, far below the
    // line limit, so the row tests the word count alone.
    auto words = [](int n) {
        std::string l = "zz";
        for (int i = 1; i < n; ++i) l += " w";
        return l;
    };
    // kUnrecognized is the passing result here: the line got through the input checks and failed
    // just on its name. The longest accepted line is "zz", 2042 blanks and CR LF, 2 + 2042 + 2 =
    // 2046 bytes; one more blank and it is refused. A hex escape in C++ swallows the hex digits
    // that follow it, so the text after one must begin with some other character, as the z does in
    // "\x9fzz".
    struct {
        const char* label;
        std::string line;
        std::string reply;
    } cases[] = {
        {"127 words", words(127), kUnrecognized},
        {"128 words", words(128), kTooLong},
        {"128-character word", std::string(128, 'q'), kUnrecognized},
        {"129-character word", std::string(129, 'q'), kTooLong},
        // 2046 bytes with CR LF is the longest line taken whole.
        {"line of 2046 bytes", "zz" + std::string(2042, ' '), kUnrecognized},
        {"line of 2047 bytes", "zz" + std::string(2043, ' '), kTooLong},
        {"form feed", "zz\fzz", kIllegal},
        {"byte 0x85", "zz\x85", kIllegal},
        {"byte 0x9f", "\x9fzz", kIllegal},
        {"byte 0x01", "zz\x01", kIllegal},
        {"byte 0xe9", "caf\xe9", kUnrecognized},
        {"byte 0xa0", "zz\xa0", kUnrecognized},
        {"vertical tab and CR inside", "zz\v\rzz", kUnrecognized},
    };
    for (const auto& c : cases) {
        // A new connection for each row, since three refused lines in a row would close a shared
        // one.
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_EQ(greet(s), 200) << c.label;
        s.send_line(c.line);
        EXPECT_EQ(s.read_line(), c.reply) << c.label;
        quit_with_goodbye(s, c.label);
    }
}

TEST(CoreConnection, LfOnlyLineEndsAreAccepted) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    // The empty line draws no reply, so three line ends give two replies.
    s.send_raw("foo\n\nquit\n");
    EXPECT_EQ(rest_lines(s),
              (std::vector<std::string>{kUnrecognized, goodbye()}));
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(CoreConnection, InputIsLoggedWithPrefixAndHighBytes) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    s.send_line("caf\xe9 au lait");
    EXPECT_EQ(s.read_line(), kUnrecognized);
    s.send_line("quit");
    s.read_line();
    // The log is read after the process has ended, so the line cannot still be on its way to the
    // file.
    ASSERT_EQ(s.wait_exit(), 0);
    char pid[16];
    // The log pads the process id to five digits, so 42 appears as 00042. The byte 0xe9 stands in
    // the pattern just as it was sent; if the log escaped or dropped it, the line would not match.
    // Counting the matches also catches a line logged twice.
    snprintf(pid, sizeof pid, "%05d", static_cast<int>(s.pid()));
    const std::regex re("^[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\[" +
                        std::string(pid) + ",00000010\\] Input: \"caf\xe9 au lait\"$");
    int found = 0;
    for (const auto& l : read_log(inst))
        if (std::regex_match(l, re)) ++found;
    EXPECT_EQ(found, 1);
}

// Dispatch: names match without regard to case; the velk subcommand checks
// come before any handler runs.
TEST(CoreConnection, DispatchChecks) {
    // A bare velk is a syntax error, an unknown subcommand is unrecognised, and a known one is
    // refused with 409 until there is a handshake. The loop's "velk query" has no arguments and
    // still gets 409, so the handshake is checked before the arguments. A longer word such as
    // velkx is not taken for velk.
    struct {
        std::string line, reply;
    } cases[] = {
        {"velk", "500 Command syntax error.\r\n"},
        {"VELK", "500 Command syntax error.\r\n"},
        {"velk nosuch", kUnrecognized},
        {"velk query 12345678 1 150 300", "409 No handshake.\r\n"},
        {"Velk LsCat", "409 No handshake.\r\n"},
        {"VELK READ rock 12345678", "409 No handshake.\r\n"},
        {"velk srch x title", "409 No handshake.\r\n"},
        {"velk write rock 12345678", "409 No handshake.\r\n"},
        {"velkx", kUnrecognized},
    };
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    for (const auto& c : cases) {
        s.send_line(c.line);
        EXPECT_EQ(s.read_line(), c.reply) << c.line;
        s.send_line("velk query");  // recognised: keeps the error counter at 0
        EXPECT_EQ(s.read_line(), "409 No handshake.\r\n") << c.line;
    }
    quit_with_goodbye(s);
}

// Quotes are ordinary characters at level 1 and group words from level 2
// on; a backslash is removed at every level. Observed through proto.
TEST(CoreConnection, QuotingFollowsProtocolLevel) {
    // The steps share one connection and depend on their order. At level 1 the quotes belong to
    // the word, so "2" in quotes is no valid level. With its backslashes removed, pro\to \2
    // becomes proto 2 and sets level 2. Now the quotes group, and the first line sent again reads
    // as 2, which is already set. An escaped quote stays in the word even at level 3, giving the
    // unknown name proto". The last step shows that the level is still 3.
    struct {
        std::string line, reply;
    } steps[] = {
        {"proto \"2\"", "500 Command syntax error.\r\n"},
        {"pro\\to \\2", "201 OK, VELK protocol level now: 2\r\n"},
        {"proto \"2\"", "502 VELK protocol level already 2.\r\n"},
        {"\"proto\" \"3\"", "201 OK, VELK protocol level now: 3\r\n"},
        {"proto\\\" 3", kUnrecognized},
        {"proto", "200 VELK protocol level: current 3, supported 4\r\n"},
    };
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    for (const auto& st : steps) {
        s.send_line(st.line);
        EXPECT_EQ(s.read_line(), st.reply) << st.line;
    }
    s.send_line("quit");
    s.read_line();
    EXPECT_EQ(s.wait_exit(), 0);
}

// ------------------------------------------------------------ timers

TEST(CoreTimers, ExpiryLines) {
    const std::string h = local_host();
    // In each row one timer is due well before the others, so the closing line shows which one
    // fired. The first two rows leave connect_time unset and rely on posting being allowed, which
    // keeps that timer off. The last row tests this directly: connect_time is 1 second, yet the
    // connection lasts until input_time ends it after 2. Its access_time of 0 takes the access
    // timer out of play.
    struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> rules;
        std::string line, log;
    } cases[] = {
        {"input",
         {{"input_time", "1"}, {"access_time", "20"}},
         temp_install::default_rules(),
         "530 " + h + " Inactivity timeout after 1 seconds, closing connection.\r\n",
         "] Input timeout."},
        {"access",
         {{"input_time", "20"}, {"access_time", "1"}},
         temp_install::default_rules(),
         "530 " + h + " Database access timeout after 1 seconds, closing connection.\r\n",
         "] Access timeout."},
        {"connect, posting denied",
         {{"input_time", "20"}, {"access_time", "20"}, {"connect_time", "1"}},
         {"host_perms: - default connect nopost update get put nopasswd"},
         "530 " + h + " Server expiration timeout after 1 seconds, closing connection.\r\n",
         "] Connect timeout."},
        {"connect timer off while posting is allowed",
         {{"input_time", "2"}, {"access_time", "0"}, {"connect_time", "1"}},
         temp_install::default_rules(),
         "530 " + h + " Inactivity timeout after 2 seconds, closing connection.\r\n",
         "] Input timeout."},
    };
    for (const auto& c : cases) {
        temp_install inst(with_settings(c.settings, c.rules));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        // Taken before the greeting is read, so the measured span is not cut short by a slow first
        // read.
        long long t0 = now_ms();
        ASSERT_GT(greet(s), 0) << c.label;
        EXPECT_EQ(rest_lines(s, 6000), std::vector<std::string>{c.line}) << c.label;
        // The shortest limit is 1 second; 900 ms leaves some slack for clock granularity.
        EXPECT_GE(now_ms() - t0, 900) << c.label;
        EXPECT_TRUE(s.eof()) << c.label;
        EXPECT_EQ(s.wait_exit(), 1) << c.label;
        EXPECT_TRUE(log_has_line_ending(inst, c.log)) << c.label;
    }
}

// Input restarts the input timer but not the access timer: a client that
// keeps typing non-database commands is closed by the access timer.
TEST(CoreTimers, InputDoesNotRestartAccessTimer) {
    temp_install inst(with_settings({{"input_time", "2"}, {"access_time", "3"}}));
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    long long t0 = now_ms();
    ASSERT_EQ(greet(s), 200);
    std::optional<std::string> got;
    // A blank line goes out at most about 700 ms after the last one, well inside the 2-second
    // input limit, so that timer keeps being restarted. Twenty rounds allow up to 14 seconds,
    // ample for the 3-second access limit, and the loop ends as soon as a line arrives.
    for (int i = 0; i < 20 && !got; ++i) {
        s.send_line("   ");  // input, no reply
        got = s.read_line(700);
    }
    EXPECT_EQ(got, "530 " + local_host() +
                       " Database access timeout after 3 seconds, closing connection.\r\n");
    // Three ticks span at least two full intervals, 2000 ms, less 100 ms of slack.
    EXPECT_GE(now_ms() - t0, 1900);  // three whole-second ticks
    EXPECT_EQ(s.wait_exit(), 1);
}

TEST(CoreTimers, ZeroTurnsTimersOff) {
    temp_install inst(
        with_settings({{"input_time", "0"}, {"access_time", "0"}, {"connect_time", "0"}}));
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    // The wait has to end by time-out. A closed connection would give no line either, so the eof()
    // check below tells an idle connection from an ended one.
    EXPECT_FALSE(s.read_line(2500).has_value());
    EXPECT_FALSE(s.eof());
    quit_with_goodbye(s);
}

// ------------------------------------------------------------ access file

TEST(CoreAccessFile, ErrorsStopWithMessage) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string a = inst.access_path();
    const std::string w = "workdir: " + inst.workdir();
    const std::string d = "velkdir: " + inst.dbdir();
    struct {
        std::vector<std::string> lines;
        std::string message;
    } cases[] = {
        {{w, d, "Workdir: /srv/w"}, "Syntax error, line 3 in " + a + "."},
        {{w, "workdir: srv/w", d}, "Absolute path required for workdir on line 2 in " + a + "."},
        {{w, d, "users: -1"}, "Illegal value for users (-1), line 3 in " + a + "."},
        {{w, d, "fuzzy_div: 0"}, "Illegal value for fuzzy_div (0), line 3 in " + a + "."},
        {{w, d, "users: many"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "users: 1 2"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "strip_ext: 2"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "file_mode: 1777"}, "Illegal mode for file_mode (1777), line 3 in " + a + "."},
        {{w, d, "no_such_key: 1"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "logging:"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "logging: errors loud"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "dup_policy: Never"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "input_time: -1"}, "Illegal input value, line 3."},
        {{w, d, "access_time: soon"}, "Syntax error, line 3 in " + a + "."},
        {{w, d, "host_perms: x default connect post update get put nopasswd"},
         "Syntax error, line 3 in " + a + "."},
        {{w, d, "host_perms: c default connect post update get put"},
         "Syntax error, line 3 in " + a + "."},
        {{w, d, "host_perms: c default open post update get put nopasswd"},
         "Syntax error, line 3 in " + a + "."},
        {{w, d, "host_perms: cc default connect post update get put nopasswd"},
         "Interface flag 'c' multiply defined on line 3 in " + a + "."},
        {{w, d, "host_perms: -sech default connect post update get put nopasswd"},
         "No interface flag defined on line 3 in " + a + "."},
        {{w, d, "client_perms: c allow xcd 2.0 1.0"},
         "Lower bound > upper bound in perms rule on line 3 in " + a + "."},
        {{w, d, "client_perms: c Allow xcd - -"}, "Syntax error, line 3 in " + a + "."},
        {{d, "users: 3"}, "No work directory specified in " + a + "."},
        {{w, "users: 3"}, "No VELK directory specified in " + a + "."},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(inst.write_access_lines(c.lines));
        run_result r = run_velkd({"-d", "-a", a});
        EXPECT_EQ(r.status, 1) << c.message;
        // With -d the messages go to standard error, where other debug text may surround them, so
        // this searches instead of comparing whole. The added newline makes sure that the message
        // ends there. Standard output is the client's side and must hold the 530 line and nothing
        // else.
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos)
            << c.message << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, "530 " + local_host() + " Server error, closing connection.\r\n")
            << c.message;
    }
    run_result r = run_velkd({"-d", "-a", inst.root() + "/missing"});
    EXPECT_EQ(r.status, 1);
    // The 2 is the errno value ENOENT, for a file that does not exist.
    EXPECT_NE(r.err.find("Can't open access file: " + inst.root() + "/missing (2).\n"),
              std::string::npos)
        << r.err;
}

TEST(CoreAccessFile, AcceptedLines) {
    // Counterparts to the refused lines above. Keywords match without regard to case, elapse_time
    // may be negative although users may not, and equal bounds 1.0 1.0 pass where 2.0 1.0 fails.
    // The host_perms rows must keep connect and post, or the greeting would not be 200.
    const char* lines[] = {
        "HOST_PERMS: - default connect post update get put nopasswd",
        "elapse_time: -5",
        "strip_ext: TRUE",
        "strip_ext: no",
        "client_perms: c allow xcd - 1.0",
        "client_perms: c allow xcd 1.0 1.0",
        "host_perms: -e default connect post update noget noput nopasswd",
        "logging: errors none info",
        "dup_policy: never",
        "Input_Time: 30",
        "# comment line",
        "   ",
    };
    for (const char* line : lines) {
        install_options o;
        o.extra_lines = {line};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        EXPECT_EQ(greet(s), 200) << line;
        quit_with_goodbye(s, line);
    }
}

TEST(CoreAccessFile, WorkDirectoryLayoutIsCreated) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(greet(s), 200);
    s.send_line("quit");
    s.read_line();
    EXPECT_EQ(s.wait_exit(), 0);
    for (const char* sub : {"locks", "server", "tmp"}) {
        struct stat st;
        std::string p = inst.workdir() + "/" + sub;
        // An ASSERT, because `st` is uninitialised if stat() fails and the checks below read it.
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        // The mask 07777 keeps the set-id and sticky bits beside the permissions, so a mode such
        // as 1755 fails too.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
}

// ------------------------------------------------------------ logging

// Debug text goes to the process's terminal, never into the connection:
// under a super-server the client sees the replies alone whatever the flags.
TEST(CoreLogging, DebugAndQuiet) {
    // Either flag alone keeps the input line out of the log file, and -dq means the same as the
    // two given apart. The replies are checked in full in each case: the greeting must be the
    // first line, and after the reply to marker there may be just the goodbye.
    struct {
        std::vector<std::string> flags;
        bool in_log;  // Input line written to the log file
    } cases[] = {
        {{}, true},
        {{"-d"}, false},
        {{"-q"}, false},
        {{"-d", "-q"}, false},
        {{"-dq"}, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& f : c.flags) label += f + " ";
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst, c.flags);
        auto greeting = s.read_line();
        ASSERT_TRUE(greeting.has_value()) << label;
        EXPECT_TRUE(std::regex_match(*greeting, greeting_re())) << label << *greeting;
        s.send_line("marker");
        EXPECT_EQ(s.read_line(), kUnrecognized) << label;
        s.send_line("quit");
        EXPECT_EQ(rest_lines(s), std::vector<std::string>{goodbye()}) << label;
        EXPECT_EQ(s.wait_exit(), 0) << label;
        bool logged = false;
        for (const auto& l : read_log(inst))
            if (l.find("Input: \"marker\"") != std::string::npos) logged = true;
        EXPECT_EQ(logged, c.in_log) << label;
        if (!c.in_log) {
            // Stricter than the marker check: with a flag set, no other line may reach the log
            // either.
            EXPECT_TRUE(read_log(inst).empty()) << label;
        }
    }
}

TEST(CoreLogging, ParingKeepsLogBetweenWaterMarks) {
    // Paring needs a low mark below the high one. 1000/600 qualifies; equal marks and 500/600 do
    // not, so there the log grows past its high mark and a warning is written instead.
    struct {
        const char* hiwat;
        const char* lowat;
        bool pared;
    } cases[] = {
        {"1000", "600", true},
        {"1000", "1000", false},
        {"500", "600", false},
    };
    // Applied to each line that remains. Paring that cut into the middle of a line would leave a
    // fragment without date and prefix, which fails here.
    const std::regex prefix(
        "^[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\[[0-9]{5},[0-9A-F]{8}\\] "
        ".*$");
    for (const auto& c : cases) {
        temp_install inst(with_settings({{"log_hiwat", c.hiwat}, {"log_lowat", c.lowat}}));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_EQ(greet(s), 200) << c.hiwat << "/" << c.lowat;
        // Forty input lines of distinct lengths, about 3 KB of log; blank
        // lines are logged but draw no reply.
        for (int i = 0; i < 40; ++i) s.send_line(std::string(10 + i, ' '));
        s.send_line("quit");
        EXPECT_EQ(s.read_line(), goodbye());
        ASSERT_EQ(s.wait_exit(), 0);

        std::string text = read_file(inst.log_path());
        std::vector<std::string> lines = read_log(inst);
        ASSERT_FALSE(lines.empty());
        for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefix)) << "[" << l << "]";
        // `want` includes the opening quote. Without it, the search for 10 blanks would also match
        // the tail of a line with 49, and the oldest line would seem to have survived.
        auto has_input = [&](int n) {
            std::string want = "Input: \"" + std::string(n, ' ') + "\"";
            for (const auto& l : lines)
                if (l.size() >= want.size() &&
                    l.compare(l.size() - want.size(), want.size(), want) == 0)
                    return true;
            return false;
        };
        EXPECT_TRUE(has_input(49)) << "newest input line kept";
        bool warned = log_has_line_ending(
            inst,
            "] Log file low water mark is not lower than the high water mark - disabling "
            "auto-paring.");
        if (c.pared) {
            EXPECT_LT(text.size(), 1000u);
            EXPECT_FALSE(has_input(10)) << "oldest input line pared away";
            EXPECT_FALSE(warned);
        } else {
            // Without paring, an input line takes 47 fixed bytes plus its blanks. Forty of them
            // make 40 * 47 + (10 + ... + 49) = 1880 + 1180 = 3060 bytes, so 2000 is passed with
            // room to spare.
            EXPECT_GT(text.size(), 2000u);
            EXPECT_TRUE(has_input(10));
            EXPECT_TRUE(warned);
        }
        // Paring leaves no temporary file behind.
        std::error_code ec;
        int tmp_files = 0;
        // The error_code forms make a failure to open or advance end the loop instead of throwing
        // out of the test.
        for (auto it = std::filesystem::directory_iterator(inst.workdir() + "/tmp", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++tmp_files;
        EXPECT_EQ(tmp_files, 0);
    }
}

}  // namespace
