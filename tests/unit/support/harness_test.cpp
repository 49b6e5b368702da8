// Checks of the shared test harness against small system programs, so that
// a failing velkd test points at velkd and not at the harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/harness.h"

using namespace velktest;

namespace {

// Runs small system programs through the harness and compares what comes back with what those
// programs are known to do. The one-shot tests check run_program's status, output, environment and
// time limit; the install test checks the files a temp_install writes and that they vanish with
// it; the session tests talk to a shell over a socket and then collect its exit status. The tests
// build their own objects and share no state. is_dir is false for a missing path as well as for a
// plain file, which is what the check after cleanup needs.
bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(HarnessRun, StatusOutputsAndInput) {
    struct {
        std::vector<std::string> args;
        std::string input, out, err;
        // The exit code, or 128 plus the signal number when a signal ended the child: SIGTERM is
        // 15, so the last case expects 143.
        int status;
    } cases[] = {
        {{"-c", "cat"}, "line one\nline two\n", "line one\nline two\n", "", 0},
        {{"-c", "echo oops >&2; exit 3"}, "", "", "oops\n", 3},
        {{"-c", "read a; read b; printf '%s|%s' \"$b\" \"$a\""}, "x\ny\n", "y|x", "", 0},
        {{"-c", "kill -TERM $$"}, "", "", "", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        spawn_options o;
        o.stdin_text = c.input;
        run_result r = run_program("/bin/sh", c.args, o);
        EXPECT_FALSE(r.timed_out) << c.args[1];
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

TEST(HarnessRun, LargeInputDoesNotDeadlock) {
    spawn_options o;
    // With 1 MiB, a harness that wrote all its input before reading would hang: cat stops reading
    // once its own output is full.
    o.stdin_text.assign(1 << 20, 'v');
    run_result r = run_program("/bin/cat", {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), o.stdin_text.size());
    EXPECT_EQ(r.out, o.stdin_text);
}

TEST(HarnessRun, EnvironmentIsControlled) {
    // Set in the test's own environment and not listed in unset_env, so the expected "none"
    // requires run_program to drop it unasked.
    setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
    setenv("VELKT_DROP_ME", "1", 1);
    spawn_options o;
    o.env = {{"VELKT_SET", "given"}};
    o.unset_env = {"VELKT_DROP_ME"};
    // ${X-none} gives "none" only for an unset variable, so a variable passed on as an empty
    // string would not pass.
    run_result r = run_program(
        "/bin/sh", {"-c", "printf '%s,%s,%s' \"${GATEWAY_INTERFACE-none}\" \"$VELKT_SET\" "
                          "\"${VELKT_DROP_ME-none}\""},
        o);
    unsetenv("GATEWAY_INTERFACE");
    unsetenv("VELKT_DROP_ME");
    EXPECT_EQ(r.out, "none,given,none");
}

TEST(HarnessRun, Argv0AndMissingProgram) {
    spawn_options o;
    // Only the name shown to the child changes: /bin/sh still runs, and without further operands
    // sh -c reports argv[0] as $0.
    o.argv0 = "/some/where/velkd";
    run_result r = run_program("/bin/sh", {"-c", "printf %s \"$0\""}, o);
    EXPECT_EQ(r.out, "/some/where/velkd");
    run_result m = run_program("/nonexistent/program", {});
    EXPECT_EQ(m.status, 127);
}

TEST(HarnessRun, TimeoutKillsChild) {
    spawn_options o;
    o.timeout_ms = 300;
    long long t0 = now_ms();
    run_result r = run_program("/bin/sleep", {"30"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_LT(now_ms() - t0, 5000);
}

TEST(HarnessInstall, LayoutAccessFileAndCleanup) {
    // Kept outside the block so that the path can still be checked after the install object is
    // destroyed.
    std::string root;
    {
        install_options o;
        o.categories = {"rock", "jazz"};
        o.settings = {{"users", "5"}, {"postdir", ""}, {"log_hiwat", "1000"}};
        o.rules = std::vector<std::string>{"host_perms: c default noconnect post update get put nopasswd"};
        o.extra_lines = {"logging: all"};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        root = inst.root();
        for (const auto& d : {inst.workdir(), inst.dbdir() + "/rock", inst.dbdir() + "/jazz",
                              inst.dupdir()})
            EXPECT_TRUE(is_dir(d)) << d;
        EXPECT_EQ(inst.log_path(), inst.workdir() + "/server/log");
        std::string text = read_file(inst.access_path());
        // The leading and trailing line feeds pin the match to a whole line, so "users: 5" can't
        // be found inside "users: 50".
        EXPECT_NE(text.find("\nworkdir: " + inst.workdir() + "\n"), std::string::npos);
        EXPECT_NE(text.find("\nvelkdir: " + inst.dbdir() + "\n"), std::string::npos);
        EXPECT_NE(text.find("\nusers: 5\n"), std::string::npos);
        EXPECT_NE(text.find("\nlog_hiwat: 1000\n"), std::string::npos);
        // An empty setting value must leave the line out altogether, not write "postdir:" with
        // nothing after it.
        EXPECT_EQ(text.find("postdir:"), std::string::npos);
        EXPECT_NE(text.find("\nhost_perms: c default noconnect"), std::string::npos);
        EXPECT_TRUE(text.ends_with("nopasswd\nlogging: all\n")) << text;

        inst.set("users", "7");
        ASSERT_TRUE(inst.write_access());
        EXPECT_NE(read_file(inst.access_path()).find("\nusers: 7\n"), std::string::npos);

        ASSERT_TRUE(inst.add_entry("rock", "10025602", "# qorn\n"));
        EXPECT_EQ(read_file(inst.dbdir() + "/rock/10025602"), "# qorn\n");
        // The text holds an empty line and a last line without a line feed; both must come back as
        // elements, which makes four.
        ASSERT_TRUE(inst.write_file("work/server/log", "a\nb c\n\nlast"));
        EXPECT_EQ(read_log(inst), (std::vector<std::string>{"a", "b c", "", "last"}));
    }
    EXPECT_FALSE(is_dir(root));
}

TEST(HarnessSession, SocketIsStdinStdoutAndStderr) {
    inetd_session s("/bin/sh",
                    {"-c",
                     "read l; printf 'got %s\\r\\n' \"$l\"; echo err >&2; "
                     "printf '210 body\\r\\nA\\r\\n..B\\r\\n.\\r\\n200 done\\r\\n'; "
                     "read l2; exit 4"});
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.send_line("hello"));
    // send_line ends the line with CRLF and the shell's read strips only the line feed, so $l is
    // "hello\r" and the reply has two carriage returns.
    EXPECT_EQ(s.read_line(), "got hello\r\r\n");
    EXPECT_EQ(s.read_line(), "err\n");
    // A 210 reply has a body up to the lone dot, which is dropped, while line ends and the doubled
    // dot stay as received. The 200 reply after it is complete without a body.
    reply r = s.read_reply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.code(), 210);
    EXPECT_EQ(r.body, (std::vector<std::string>{"A\r\n", "..B\r\n"}));
    reply d = s.read_reply();
    EXPECT_EQ(d.line, "200 done\r\n");
    EXPECT_TRUE(d.complete);
    EXPECT_TRUE(d.body.empty());
    // The child is waiting in its second read; end of input lets it go on to exit 4.
    s.close_client();
    EXPECT_EQ(s.wait_exit(), 4);
}

TEST(HarnessSession, HalfCloseStillReads) {
    inetd_session s("/bin/sh", {"-c", "cat; echo done"});
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.send_line("x"));
    s.shutdown_write();
    EXPECT_EQ(s.read_all(), "x\r\ndone\n");
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(HarnessSession, ReadTimesOutAndWaitKills) {
    inetd_session s("/bin/sleep", {"30"});
    ASSERT_TRUE(s.started());
    long long t0 = now_ms();
    EXPECT_FALSE(s.read_line(200).has_value());
    // eof is what tells a read that ran out of time from one that met the end of the stream.
    EXPECT_FALSE(s.eof());
    EXPECT_FALSE(s.wait_exit(200).has_value());
    EXPECT_LT(now_ms() - t0, 5000);
}

TEST(HarnessSession, EndOfInputAndPartialLine) {
    inetd_session s("/bin/sh", {"-c", "printf 'no newline'"});
    ASSERT_TRUE(s.started());
    // Unlike recv_line, read_line hands over an unfinished last line at end of input; only the
    // next call returns nothing.
    EXPECT_EQ(s.read_line(), "no newline");
    EXPECT_FALSE(s.read_line(1000).has_value());
    EXPECT_TRUE(s.eof());
    EXPECT_EQ(s.wait_exit(), 0);
}

}  // namespace
