// Hostile input, each attack with the reply it must draw: paths through
// categories, disc IDs and server file names; NUL bytes, C1 control bytes
// and 100 KB lines on the connection and in CGI requests; printf
// directives in fields that reach replies and log lines; history lines that
// name paths; an unprivileged invoker of a set-user-id copy; a password
// file readable by others; validation by brute force; a silent client.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/validation.h"
#include "support/harness.h"

using namespace velktest;

namespace {

// One row of the table for the connection test. There must be at least one reply, because the test
// looks at the last one to decide whether an entry was accepted.
struct line_attack {
    const char* name;
    bool hello;                          // shake hands first
    // A std::string and not a C string, since some rows contain a NUL byte. Rows bring their own
    // line ends.
    std::string input;                   // sent as it is
    std::vector<std::string> replies;    // first lines of the replies, in order
    std::string logged;                  // text the log must hold ("" for none)
};

// velk write with the disc title line given; the title is line 13.
std::string write_with_title(const std::string& title_line) {
    return "velk write rock 10025602\r\n# qorn CD database file\r\n#\r\n"
           "# Track frame offsets:\r\n#\t150\r\n#\t20000\r\n#\r\n"
           "# Disc length: 600 seconds\r\n#\r\n# Revision: 1\r\n"
           "# Submitted via: hostile 1.0\r\n#\r\nDISCID=10025602\r\n" +
           title_line + "\r\nTTITLE0=A\r\nTTITLE1=B\r\nEXTD=\r\nEXTT0=\r\nEXTT1=\r\n"
           "PLAYORDER=\r\n.\r\n";
}

// Each row gets a fresh installation and connection, so the log text and the state of the post
// directory belong to that row alone. Fields with printf directives must come back character for
// character; a directive that was interpreted would change the reply.
TEST(Hostile, ConnectionLines) {
    // 100 * 1024 is 102400 characters, sent as a command and again as a title. As a command it
    // draws several errors and then the closing 530 line.
    const std::string long_line(100 * 1024, 'a');
    const std::string too_long = "500 Input too long.\r\n";
    const std::string send_data = "320 OK, input VELK data (terminate with `.')\r\n";
    // Strings with a NUL byte are given with their length, 7 for the command and 14 for the title,
    // because the constructor would otherwise stop at the NUL and the byte would never be sent.
    const std::vector<line_attack> attacks = {
        {"category path in read", true, "velk read ../../etc 10025602\r\n",
         {"501 Invalid category: ../../etc\r\n"}, ""},
        {"disc ID path in read", true, "velk read rock ../../../etc/passwd\r\n",
         {"500 Command syntax error.\r\n"}, ""},
        {"disc ID with a slash", true, "velk read rock 1002/../x\r\n",
         {"500 Command syntax error.\r\n"}, ""},
        {"category path in write", true, "velk write ../../x 10025602\r\n",
         {"501 Invalid category: ../../x\r\n"}, ""},
        {"dots in a get name", false, "get ../access\r\n", {"401 Permission denied.\r\n"}, ""},
        {"absolute get name", false, "get /etc/passwd\r\n", {"401 Permission denied.\r\n"}, ""},
        {"put outside the put targets", false, "put ../access\r\n",
         {"401 Permission denied.\r\n"}, ""},
        {"absolute put name", false, "put /etc/passwd\r\n", {"401 Permission denied.\r\n"},
         "Attempt to write disallowed file"},
        {"NUL byte", false, std::string("he\0lp\r\n", 7), {"500 Illegal input.\r\n"}, ""},
        {"byte 0x80", false, "help\x80\r\n", {"500 Illegal input.\r\n"}, ""},
        {"byte 0x85", false, "he\x85lp\r\n", {"500 Illegal input.\r\n"}, ""},
        {"byte 0x9F", false, "\x9f\r\n", {"500 Illegal input.\r\n"}, ""},
        {"100 KB line", false, long_line + "\r\n",
         {too_long, too_long, too_long, "530 Too many errors, closing connection.\r\n"}, ""},
        {"directives in hello", false, "velk hello %s%n%x %n%n %x%x %s%d\r\n",
         {"200 Hello and welcome %s%n%x@%n%n running %x%x %s%d.\r\n"},
         "] Connect [velkp]: %s%n%x@%n%n ("},
        {"directives as a command", false, "%s%n%x%p\r\n", {"500 Unrecognized command.\r\n"},
         "Input: \"%s%n%x%p\""},
        {"directives in a category", true, "velk read %s%n%x 10025602\r\n",
         {"501 Invalid category: %s%n%x\r\n"}, ""},
        {"directives in a get name", false, "get %s%n%x\r\n", {"402 File not found.\r\n"}, ""},
        {"NUL byte in entry data", true, write_with_title(std::string("DTITLE=A\0B / C", 14)),
         {send_data, "501 Entry rejected: garbage character on line 13.\r\n"}, ""},
        {"byte 0x85 in entry data", true, write_with_title("DTITLE=A\x85 / C"),
         {send_data, "501 Entry rejected: garbage character on line 13.\r\n"}, ""},
        {"100 KB line in entry data", true, write_with_title("DTITLE=" + long_line),
         {send_data, "501 Entry rejected: unrecognized input on line 14.\r\n"}, ""},
        {"directives in entry data", true, write_with_title("DTITLE=%s%n / %x%n"),
         {send_data, "200 VELK entry accepted.\r\n"},
         "rock 10025602 %s%n / %x%n"},
    };
    for (const line_attack& a : attacks) {
        SCOPED_TRACE(a.name);
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        // The greeting has to be read first, or it would be taken for the first reply to the row's
        // input.
        ASSERT_EQ(s.read_reply().code(), 200);
        if (a.hello) {
            ASSERT_TRUE(s.send_line("velk hello h localhost hostile 1.0"));
            ASSERT_EQ(s.read_reply().code(), 200);
        }
        // send_raw leaves the bytes alone; the input already holds its line ends and, for write
        // rows, the entry and the final dot.
        ASSERT_TRUE(s.send_raw(a.input));
        // A write row sends everything at once but still draws two replies, the 320 line and the
        // verdict, and they are read in that order.
        for (const std::string& want : a.replies) EXPECT_EQ(s.read_reply().line, want);
        // The result is not checked, because the server may have closed the connection already, as
        // it does after "Too many errors".
        s.send_line("quit");
        s.read_all(3000);
        // The server has to be done before its log and the post directory are examined.
        s.wait_exit();
        if (!a.logged.empty()) {
            EXPECT_TRUE(log_has(inst, a.logged)) << a.logged;
        }
        // Nothing was written outside the installation's own directories.
        EXPECT_FALSE(std::filesystem::exists(inst.root() + "/x"));
        // Only the accepted entry may leave something in the post directory. For the other rows it
        // must still be empty, including those whose write got as far as the 320 reply.
        if (a.replies.back() != "200 VELK entry accepted.\r\n") {
            EXPECT_TRUE(std::filesystem::is_empty(inst.postdir()));
        }
    }
}

// The same kinds of input as on the connection, but hidden behind URL escapes: "%2F" becomes a
// slash, "%25s" becomes "%s" and "%85" a control byte. The checks must therefore act on the
// decoded text.
TEST(Hostile, CgiRequests) {
    struct cgi_attack {
        const char* name;
        std::string query;
        std::string reply;  // a line of the body
        // The exit status expected of the process. Only the query that is too long ends with 1;
        // the other refusals are ordinary answers with status 0.
        int status;
    };
    // A valid handshake and level appended to most queries, so that the command is the only thing
    // left to object to.
    const std::string hello = "&hello=u+localhost+hostile+1.0&proto=1";
    // In the escaped NUL row the bad byte %85 stands behind the zero byte and is dropped with it,
    // so ver answers normally. In the hello row the cut leaves two of the four words, hence the
    // wrong argument count.
    const std::vector<cgi_attack> attacks = {
        {"100 KB query", std::string(100 * 1024, 'a'),
         "500 Invalid input length: max 2047, min 0, actual 102400.\r\n", 1},
        {"byte 0x85", "cmd=help%85" + hello, "500 Illegal character in input.\r\n", 0},
        {"form feed", "cmd=help%0C" + hello, "500 Illegal character in input.\r\n", 0},
        // An escaped zero byte ends the value; what follows it is dropped.
        {"escaped NUL", "cmd=ver%00+help+%85" + hello, "200 velkd v1.4b41PL0", 0},
        {"escaped NUL in hello", "cmd=ver&hello=u+localhost%00+hostile+1.0&proto=1",
         "500 Command syntax error: incorrect arg count forhandshake.\r\n", 0},
        {"category path", "cmd=velk+read+..%2F..%2Fetc+10025602" + hello,
         "501 Invalid category: ../../etc\r\n", 0},
        {"directives", "cmd=velk+read+%25s%25n%25x+10025602" + hello,
         "501 Invalid category: %s%n%x\r\n", 0},
        {"dots in a get name", "cmd=get+..%2Faccess" + hello, "401 Permission denied.\r\n", 0},
    };
    for (const cgi_attack& a : attacks) {
        SCOPED_TRACE(a.name);
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        // The request reaches the program through its environment alone; the arguments only name
        // the access file.
        run_result r = run_velkd({"-a", inst.access_path()},
                                 {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                  {"REQUEST_METHOD", "GET"},
                                  {"QUERY_STRING", a.query},
                                  {"REMOTE_ADDR", "127.0.0.1"}});
        EXPECT_EQ(r.status, a.status) << r.err;
        // The empty line ends the CGI header, so the reply has to be the first thing in the body.
        // The version row gives no line end and so matches just the start of its line.
        EXPECT_NE(r.out.find("\n\n" + a.reply), std::string::npos) << r.out;
    }
}

// History lines that name paths never reach a rewritten history file.
TEST(Hostile, HistoryLinesWithPaths) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    ASSERT_TRUE(inst.write_file("sites", "localhost velkp 9\n"));
    const std::string hist = inst.workdir() + "/server/history";
    // Besides the Start line there are five lines, each with ".." in it or with a leading slash.
    // "rock/10025602/../x" begins like a valid line, so a check of the first two parts alone would
    // let it through.
    ASSERT_TRUE(inst.write_file(hist,
                                "Start localhost\n../../etc/10025602\nrock/../../10025602\n"
                                "rock/10025602/../x\n/etc/10025602\nmisc/1002/../\n"));
    // An update that stores an entry rewrites the history.
    ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/10025602",
                                "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n"
                                "#\t20000\n#\n# Disc length: 600 seconds\n#\n# Revision: 1\n"
                                "# Submitted via: t 1\n#\nDISCID=10025602\nDTITLE=X\n"
                                "TTITLE0=A\nTTITLE1=B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n"));
    // Runs the update as a job of its own, without a connection.
    run_result r = run_velkd({"-a", inst.access_path(), "-u"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(hist);
    // This check and the next are covered by the full comparison after them, but they show at once
    // which kind of path got through.
    EXPECT_EQ(got.find(".."), std::string::npos) << got;
    EXPECT_EQ(got.find("/etc"), std::string::npos) << got;
    // The Start line survives, the five path lines are gone, and the entry just stored is added as
    // category and disc ID.
    EXPECT_EQ(got, "Start localhost\nrock/10025602\n");
}

// An unprivileged invoker of a set-user-id copy may run the server, CGI and
// mail modes but no admin job and no other access file.
TEST(Hostile, SetUserIdInstallation) {
    // Giving the copy to root and letting the child change its user both need root, so other users
    // skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "making a set-user-id copy needs root";
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string copy = inst.root() + "/velkd-suid";
    // A copy is used so that the owner and mode of the built program stay as they are.
    std::filesystem::copy_file(velkd_binary(), copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    // Set after chown, since a change of owner can clear the set-user-id bit.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const uid_t nobody = 65534;

    struct invocation {
        const char* name;
        std::vector<std::string> args;
        env_list env;
        bool refused;
    };
    const std::string msg = "Your UID != EUID. Only server mode is permitted.\n";
    // The row with only -a shows that naming an access file is refused even when no admin job is
    // asked for. The permitted modes run without -a, so whatever they print about their own setup
    // is not judged; they just must not print the refusal.
    const std::vector<invocation> cases = {
        {"update", {"-u"}, {}, true},
        {"hash build", {"-f"}, {}, true},
        {"check", {"-c", "1", "1"}, {}, true},
        {"other access file", {"-a", inst.access_path()}, {}, true},
        {"transmit", {"-t", "all"}, {}, true},
        {"server", {}, {}, false},
        {"mail", {"-m"}, {}, false},
        {"CGI", {}, {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"},
                     {"QUERY_STRING", "cmd=ver&hello=a+b+c+d&proto=1"}}, false},
    };
    for (const invocation& c : cases) {
        SCOPED_TRACE(c.name);
        // A child that drops to nobody (keeping nothing privileged) runs the copy.
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Standard output and standard error go into the same pipe, so the message is found on
            // either.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            // The order matters: once setuid has given up root, the groups and the group ID can no
            // longer be changed. Status 125 marks a failure here, so that it is not mistaken for
            // an answer of the program.
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
            for (const auto& kv : c.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>("velkd")};
            // execv wants non-const pointers but does not write through them. The strings belong
            // to the table row and outlive the call.
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(copy.c_str(), argv.data());
            // Reached only if execv failed. _exit leaves at once, without running the test
            // program's own exit handlers in the child.
            _exit(127);
        }
        // The parent must give up its write end, or read would never report the end of the output.
        close(out[1]);
        std::string text;
        char buf[4096];
        long long end = now_ms() + 10000;
        // Collects output until the pipe is closed; the ten-second limit is looked at before each
        // read.
        for (ssize_t n; now_ms() < end && (n = read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int st = 0;
        // Polls for up to 1000 * 10 ms, which is ten seconds, and st receives the status when the
        // child is reaped.
        for (int i = 0; i < 1000 && waitpid(pid, &st, WNOHANG) == 0; i++) usleep(10000);
        // Returns 0 only if the child is still running. If the loop has reaped it, the call gives
        // -1 instead, st keeps its value and nothing is killed.
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        // A child that had to be killed did not exit by itself and fails here, before its status
        // is read.
        ASSERT_TRUE(WIFEXITED(st));
        ASSERT_NE(WEXITSTATUS(st), 125);
        if (c.refused) {
            // The whole output must equal the message, so a refused mode may print nothing before
            // or after it.
            EXPECT_EQ(text, msg);
            EXPECT_EQ(WEXITSTATUS(st), 1);
        } else {
            EXPECT_EQ(text.find(msg), std::string::npos) << text;
        }
    }
}

// Used on both sides: it is written to the password file and also used to compute the right
// answer, so the two agree by construction.
const char* const KEY = "0123456789ABCDEF00112233445566FF";

// An installation that asks for validation. The last word of its host rule, alpha, is the name
// under which the password file holds the key.
struct validating {
    temp_install inst;
    validating(mode_t pwd_mode)
        : inst([] {
              install_options o;
              o.rules = std::vector<std::string>{
                  "host_perms: - default connect post update get put alpha"};
              return o;
          }()) {
        const std::string pwd = inst.root() + "/passwords";
        inst.write_file(pwd, std::string("alpha: ") + KEY + "\n");
        // The mode is set explicitly after the file is written, so it does not depend on the
        // umask.
        chmod(pwd.c_str(), pwd_mode);
        inst.set("pwdfile", pwd);
        inst.write_access();
    }
};

// Sends validate and answers the challenge with the key, or with garbage.
std::string validate(inetd_session& s, bool right) {
    s.send_line("validate");
    reply r = s.read_reply();
    static const std::regex form("320 OK, input validation string, salt=([0-9A-F]{8}) .*\r\n");
    std::smatch m;
    if (!std::regex_match(r.line, m, form)) return "no challenge: " + r.line;
    // The salt is eight hexadecimal digits, so the number always fits into 32 bits. The right
    // answer depends on it and has to be computed anew for each challenge.
    auto challenge = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    s.send_line(right ? make_validation_string(validation_constant(), challenge, key_parse(KEY))
                      : "0123456789abcdef");
    // Given five seconds, because a wrong answer is held back for about one.
    return s.read_reply(5000).line;
}

// The right answer is given in each row, so a refusal can only come from the file's mode. Write
// permission for the group, 0620, counts as much as read permission.
TEST(Hostile, PasswordFileReadableByOthers) {
    struct c {
        mode_t mode;
        const char* reply;
    } cases[] = {
        {0600, "200 Validation successful.\r\n"},
        {0640, "502 Invalid validation string.\r\n"},
        {0604, "502 Invalid validation string.\r\n"},
        {0620, "502 Invalid validation string.\r\n"},
    };
    for (const c& tc : cases) {
        // The trace prints the mode as a decimal number: 0640 appears as 416 and 0604 as 388.
        SCOPED_TRACE(tc.mode);
        validating v(tc.mode);
        ASSERT_TRUE(v.inst.ok());
        inetd_session s(v.inst);
        ASSERT_TRUE(s.started());
        // The greeting is 201 here, not the 200 of an installation without a password rule.
        ASSERT_EQ(s.read_reply().code(), 201);
        EXPECT_EQ(validate(s, true), tc.reply);
        s.send_line("quit");
        s.read_all(3000);
        s.wait_exit();
        char want[64];
        std::snprintf(want, sizeof want, "Insecure permissions (%04o) on password file",
                      static_cast<unsigned>(tc.mode));
        // Works both ways: the line must be in the log for the three open modes and must be
        // missing for 0600. The mode is logged as four octal digits, such as 0640.
        EXPECT_EQ(log_has(v.inst, want), tc.mode != 0600);
    }
}

// Each wrong answer costs a second, and after one the connection can no
// longer succeed, not even with the right answer.
TEST(Hostile, ValidationBruteForce) {
    // Mode 0600 rules out the file's permissions as a reason for the refusals below.
    validating v(0600);
    ASSERT_TRUE(v.inst.ok());
    inetd_session s(v.inst);
    ASSERT_TRUE(s.started());
    ASSERT_EQ(s.read_reply().code(), 201);
    long long t0 = now_ms();
    for (int i = 0; i < 2; i++) EXPECT_EQ(validate(s, false), "502 Invalid validation string.\r\n");
    // Two answers at a second each should take 2000 ms; 1900 leaves a little room for timing.
    EXPECT_GE(now_ms() - t0, 1900);
    EXPECT_EQ(validate(s, true), "502 Invalid validation string.\r\n");
    // The right answer is refused too and takes its second like the others, so three attempts last
    // about 3000 ms and the delay does not reveal that the answer was correct.
    EXPECT_GE(now_ms() - t0, 2900);
    s.send_line("velk hello h localhost hostile 1.0");
    EXPECT_EQ(s.read_reply().code(), 200);
    s.send_line("velk write rock 10025602");
    // The session goes on and accepts the handshake, but posting stays closed: 401 comes in place
    // of the 320 that would ask for data.
    EXPECT_EQ(s.read_reply().line, "401 Permission denied.\r\n");
    s.send_line("quit");
    s.read_all(3000);
    s.wait_exit();
}

// A client that connects and sends nothing, or only part of a line, is
// closed by the input timer.
TEST(Hostile, SilentClientIsClosedByTheTimer) {
    // The second case leaves a line without its end, so receiving some bytes must not be enough to
    // keep the connection open.
    for (const char* partial : {"", "velk he"}) {
        SCOPED_TRACE(partial);
        install_options o;
        // The access timer is longer, so that the input timer alone can fire.
        o.settings = {{"input_time", "1"}, {"access_time", "3"}, {"connect_time", "4"}};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        if (*partial != '\0') s.send_raw(partial);
        long long t0 = now_ms();
        // Waits longer than the longest timer set above, so a closing line sent by another timer
        // is still read and then fails the comparison.
        std::string line = s.read_reply(5000).line;
        // The 1 in the text is the input_time set above; the part between 530 and the message is
        // left open.
        EXPECT_TRUE(std::regex_match(line, std::regex("530 .* Inactivity timeout after 1 seconds, "
                                                      "closing connection\\.\r\n")))
            << line;
        EXPECT_LT(now_ms() - t0, 3500);
        // Compared as an optional, so a server without an exit status fails here just as one with
        // the wrong status does.
        EXPECT_EQ(s.wait_exit(3000), std::optional<int>(1));
        EXPECT_TRUE(log_has(inst, "Input timeout."));
    }
}

}  // namespace
