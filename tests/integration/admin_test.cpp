// Remote administration against a real velkd site on loopback: log
// statistics (-l), commands (-C, over velkp and by mail), putting server
// files (-p) and resetting transmit queues by modification time (-T), with
// group, single-site and unknown targets.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "replication/admin.h"
#include "replication/sites.h"
#include "replication_peers.h"
#include "support/codec_text.h"
#include "support/unit_env.h"

using namespace velktest;
using namespace peers;

namespace {

// The operation's own arguments follow "-a" and the access file of the given install, so {"-l",
// "all"} runs as -a, path, -l, all. The vector is taken by value, which leaves the argument lists
// in a test's table unchanged.
run_result velkd_on(const temp_install& inst, std::vector<std::string> args) {
    args.insert(args.begin(), {"-a", inst.access_path()});
    return run_velkd(args);
}

// The text of one reply of the site's own server to a command, after its
// code, without the line end.
std::string direct_reply(const temp_install& inst, const std::string& command) {
    inetd_session s(inst);
    if (!s.started()) return "<not started>";
    // The server speaks first. Its greeting has to be read off before the command goes out, or it
    // would be taken for the command's reply.
    s.read_reply();
    s.send_line(command);
    std::string l = s.read_reply().line;
    s.send_line("quit");
    s.wait_exit();
    // Three digits and a blank in front and CR LF behind make six characters around the text. "200
    // x" with its line end is 7 long and yields substr(4, 1), "x"; below 6 the subtraction would
    // wrap around.
    if (l.size() < 6) return "<short reply>";
    return l.substr(4, l.size() - 6);
}

// ---- Pieces ---------------------------------------------------------------------

TEST(AdminPieces, CommandFormEncoding) {
    // A blank travels as "+", so a literal plus has to become %2B or it would come back as a
    // blank. The rows also fix upper-case hex digits, "-" and "!" passing unchanged, and a byte
    // above 127 escaped as one byte.
    struct row {
        const char* command;
        const char* field;
    } rows[] = {
        {"a+b c", "a%2Bb+c"},
        {"stat", "stat"},
        {"x&y?z%", "x%26y%3Fz%25"},
        {"log -l 5 day", "log+-l+5+day"},
        {"caf\xe9\t!", "caf%E9%09!"},
    };
    for (const row& r : rows) {
        std::string out;
        ASSERT_TRUE(form_encode_command(r.command, &out));
        EXPECT_EQ(out, r.field) << r.command;
    }
}

// "default" means level 1 and matches in exactly this spelling. Other text without a number gives
// 0, which the "x" row of CommandRepliesOverVelkp shows being refused. 12 comes back as 12, so no
// upper limit is applied at this point.
TEST(AdminPieces, CommandLevelWord) {
    struct row {
        const char* word;
        int level;
    } rows[] = {{"default", 1}, {"3", 3}, {"0", 0}, {"x", 0}, {"", 0}, {"Default", 0}, {"12", 12}};
    for (const row& r : rows) EXPECT_EQ(command_level(r.word), r.level) << r.word;
}

// ---- Against a velkd site -------------------------------------------------------------

class Admin : public testing::Test {
protected:
    // The subreaper attribute belongs to the whole test process and outlives a single test. Left
    // set, orphaned descendants of later tests would still be reparented to it. TearDown also runs
    // after a failed ASSERT.
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(Admin, LogStatisticsPerVelkpSite) {
    daemon_site b;
    ASSERT_TRUE(b.start());
    temp_install a;
    // On Linux the whole 127 network is loopback, so connecting to a port without a listener there
    // is refused at once and the test does not wait for a timeout.
    int closed = closed_port();
    use_site_file(a, velkp_line("localhost", b.port) + "beta.test smtp inbox\n" +
                         velkp_line("127.0.0.2", closed));

    run_result r = velkd_on(a, {"-l", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "Log statistics for localhost:\n\n";
    // The two leading line feeds are the gap between sites. The unreachable site still gets its
    // heading, and its failure text takes the place of the statistics.
    const std::string tail = "\n\nLog statistics for 127.0.0.2:\n\n"
                             "Unknown host 127.0.0.2 or host unavailable.\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The statistics differ from run to run, so just the fixed head and tail are compared and then
    // cut away. This check has to precede the subtractions: the sizes are unsigned and would wrap
    // for a shorter output.
    ASSERT_GT(r.out.size(), head.size() + tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    std::string body = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    EXPECT_EQ(body.rfind("Log status between", 0), 0u) << body;
    EXPECT_EQ(body.find("Unable to get log stats."), std::string::npos);
    EXPECT_EQ(r.out.find("beta.test"), std::string::npos) << "mail site listed";
    EXPECT_TRUE(has_message(a, "Failed to open 127.0.0.2 for log acquisition."));

    // One site by name; a mail site is no target of -l.
    r = velkd_on(a, {"-l", "localhost"});
    EXPECT_EQ(r.out.rfind(head + "Log status between", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("127.0.0.2"), std::string::npos);
    r = velkd_on(a, {"-l", "beta.test"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has_message(a, "Site \"beta.test\" is not defined in " + a.root() + "/sites."));
}

TEST_F(Admin, CommandRepliesOverVelkp) {
    daemon_site b;
    ASSERT_TRUE(b.start());
    temp_install a;
    use_site_file(a, velkp_line("localhost", b.port) + velkp_line("127.0.0.2", closed_port()));
    // The expected replies are fetched from the same server over a direct session, so the table
    // below needs no version text or highest level written into it.
    const std::string ver = direct_reply(b.inst, "ver");
    const std::string proto1 = direct_reply(b.inst, "proto");  // level 1 is the start level
    ASSERT_EQ(proto1.rfind("VELK protocol level: current 1, ", 0), 0u) << proto1;
    std::string proto3 = proto1;
    // The ASSERT above guarantees that find succeeds, and 9 is the length of "current 1". A
    // command sent at level 3 must differ from the level 1 reply in this number alone.
    proto3.replace(proto3.find("current 1"), 9, "current 3");

    // A refused level and an unreachable site are reported on standard output, while an unknown
    // target prints nothing and is logged. For "all", two line feeds separate the sites, after the
    // one that ends the reply. The heading appears with -v.
    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"-C", "localhost", "ver", "default"}, ver + "\n"},
        {{"-C", "localhost", "proto", "default"}, proto1 + "\n"},
        {{"-C", "localhost", "proto", "3"}, proto3 + "\n"},
        {{"-C", "localhost", "proto", "x"}, "Unable to issue command.\n"},
        {{"-v", "-C", "localhost", "ver", "1"}, "Issuing command to localhost:\n\n" + ver + "\n"},
        {{"-C", "127.0.0.2", "ver", "default"}, "Unknown host 127.0.0.2 or host unavailable.\n"},
        {{"-C", "all", "ver", "default"},
         ver + "\n\n\nUnknown host 127.0.0.2 or host unavailable.\n"},
        {{"-C", "nosuch", "ver", "default"}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[1] + " " + r.args[2] + " " + r.args[3]);
        run_result got = velkd_on(a, r.args);
        // The exit status is 0 even for the rows that fail, so a caller has to judge by the
        // output.
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.out);
    }
    EXPECT_TRUE(has_message(a, "Site \"nosuch\" is not defined in " + a.root() + "/sites."));
}

TEST_F(Admin, PutsFilesAndDirectories) {
    struct row {
        const char* word;
        const char* source;  // the file whose text must arrive
    } rows[] = {{"motd", "motd"}, {"sub/motd", "sub/motd"}, {"pack", "pack/motd"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        // Both installs are new for each row; otherwise a motd stored by an earlier row could
        // satisfy the check of a later one.
        daemon_site b;
        // The server stores the file under the path of its own motdfile setting, so the sender's
        // directory plays no part: "sub/motd" also arrives as motd. The setting and the write
        // access are in place before the server starts.
        b.inst.set("motdfile", b.inst.workdir() + "/motd");
        ASSERT_TRUE(b.inst.write_access());
        ASSERT_TRUE(b.start());
        temp_install a;
        use_site_file(a, velkp_line("localhost", b.port) + "beta.test smtp inbox\n" +
                             velkp_line("127.0.0.2", closed_port()));
        // The text names its source path, so comparing the stored file also proves which of the
        // files was sent.
        const std::string text = std::string("Message of the day from ") + r.source + "\n";
        ASSERT_TRUE(a.write_file(a.workdir() + "/" + r.source, text));
        std::string fifo = a.workdir() + "/pack/fifo";
        bool pack = std::string(r.word) == "pack";
        if (pack) {
            // mkfifo does not create directories, so pack/motd has to be written first. Opening a
            // FIFO for reading blocks until a writer appears; a directory put that opened its
            // members unchecked would hang here.
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }

        run_result got = velkd_on(a, {"-p", "all", r.word});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(read_file(b.inst.workdir() + "/motd"), text);
        EXPECT_TRUE(has_message(a, "Putting " + a.workdir() + "/" + r.source + " on localhost."));
        EXPECT_TRUE(has_message(a, "Failed to open 127.0.0.2 for putting."));
        // Comparing with pack tests both directions: the message must appear for the directory and
        // be absent for the two single files.
        EXPECT_EQ(has_message(a, "Can't put " + fifo + " on localhost: not a regular file"), pack);
    }
}

TEST_F(Admin, PutOfAMissingFileIsReported) {
    daemon_site b;
    ASSERT_TRUE(b.start());
    temp_install a;
    use_site_file(a, velkp_line("localhost", b.port));
    run_result got = velkd_on(a, {"-p", "localhost", "nothere"});
    EXPECT_EQ(got.status, 0);
    // The 2 is errno ENOENT. The failure goes to the log while the run still ends with status 0.
    EXPECT_TRUE(has_message(a, "Can't stat file: " + a.workdir() + "/nothere (2)."));
}

// ---- History reset ----------------------------------------------------------------

std::time_t local_time(int year, int month, int day) {
    // The tm fields count years from 1900 and months from 0, so (2020, 6, 1) becomes 120, 5, 1 at
    // midnight. A tm_isdst of -1 lets mktime work out daylight saving itself.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST_F(Admin, ResetQueuesByModificationTime) {
    test_entry old_e = make_entry(700, "Old / One"), new_e = make_entry(701, "New / Two");
    const std::string o = "misc/" + old_e.id + "\n", n = "misc/" + new_e.id + "\n";
    // A rebuilt queue is expected in ascending id order. Which id is smaller depends on
    // make_entry, so the expectation is put together at run time.
    const std::string both = old_e.id < new_e.id ? o + n : n + o;
    const std::string start = "Start beta\n" + o + "Start gamma\n" + o;
    // The time's last two digits are the year. With entries from June 2020 and June 2022, a cutoff
    // of January 2020 queues both, 2021 just the newer, and 2030 none, which removes the section
    // as "now" does. A rebuilt section goes to the end of the file, hence gamma before beta. The
    // group resets both members, and a refused target leaves the history untouched.
    struct row {
        const char* target;
        const char* time;
        std::string history;
        std::string message;
    } rows[] = {
        {"beta", "now", "Start gamma\n" + o, ""},
        {"beta", "000000010120", "Start gamma\n" + o + "Start beta\n" + both, ""},
        {"beta", "000000010121", "Start gamma\n" + o + "Start beta\n" + n,
         "Resetting transmit history for beta to 01/01/2021 00:00:00."},
        {"beta", "000000010130", "Start gamma\n" + o, ""},
        {"two", "000000010121", "Start beta\n" + n + "Start gamma\n" + n, ""},
        {"delta", "now", start, "Remote host delta is not configured for transmits."},
        {"nosuch", "now", start, "Site \"nosuch\" is not defined in "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.target) + " " + r.time);
        temp_install a;
        use_site_file(a, "beta velkp\ngamma velkp\ndelta velkp - t\ntwo group beta gamma\n");
        ASSERT_TRUE(a.add_entry("misc", old_e.id, old_e.text));
        ASSERT_TRUE(a.add_entry("misc", new_e.id, new_e.text));
        // The scan of the database complains about this file, which makes its log message a sign
        // of whether a scan took place.
        ASSERT_TRUE(a.write_file(a.dbdir() + "/misc/README", "not an entry\n"));
        // utimes takes the access time first and the modification time second; both are set alike.
        // The dates lie months away from the cutoffs, so time zones cannot tip a comparison.
        struct timeval tv[2] = {{local_time(2020, 6, 1), 0}, {local_time(2020, 6, 1), 0}};
        ASSERT_EQ(utimes((a.dbdir() + "/misc/" + old_e.id).c_str(), tv), 0);
        tv[0].tv_sec = tv[1].tv_sec = local_time(2022, 6, 1);
        ASSERT_EQ(utimes((a.dbdir() + "/misc/" + new_e.id).c_str(), tv), 0);
        ASSERT_TRUE(a.write_file(history_path(a), start));

        run_result got = velkd_on(a, {"-T", r.target, r.time});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_file(history_path(a)), r.history);
        std::string msg = r.message;
        if (msg.rfind("Site ", 0) == 0) msg += a.root() + "/sites.";
        if (!msg.empty()) {
            EXPECT_TRUE(has_message(a, msg)) << msg;
        }
        // "now" empties the queue without reading the database, and the last two targets are
        // refused beforehand, so the README message must be absent in those rows.
        bool scanned = std::string(r.time) != "now" && std::string(r.target) != "delta" &&
                       std::string(r.target) != "nosuch";
        EXPECT_EQ(has_message(a, "Non-VELK file: " + a.dbdir() + "/misc/README"), scanned);
    }
}

// ---- Commands by mail (in-process, through a capturing SMTP server) -----------

class MailedCommand : public workdir_test {
protected:
    std::unique_ptr<smtp_capture> relay;
    std::unique_ptr<daemon_site> b;

    void SetUp() override {
        workdir_test::SetUp();
        // The mail and velkp connections are made inside the test process here. Without this, a
        // write to a connection closed by the peer would kill the whole test program instead of
        // returning EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        relay = std::make_unique<smtp_capture>();
        ASSERT_TRUE(relay->ok());
        b = std::make_unique<daemon_site>();
        ASSERT_TRUE(b->start());
        settings_t& c = cfg_mut();
        c.sitefile = dir + "/sites";
        c.pwdfile = dir + "/passwords";
        c.smtphost = "localhost";
        c.admin_email = "velk-admin@localhost";
        c.xmit_time = 3;
        smtp_set_port(relay->port);
        // These two names are not mere decoration: they come back as the first words of the hello
        // field in the mailed form.
        proc().local_host = "alpha.test";
        proc().local_user = "velkd";
        // keyed.test names a password label that the password file below does not contain, which
        // is the failure FailuresAreReportedAndNothingIsSent relies on.
        write(c.sitefile, velkp_line("localhost", b->port) + "beta.test smtp inbox\n" +
                              "keyed.test smtp inbox - nolabel\n" +
                              "pair group localhost beta.test\n");
        write(c.pwdfile, "other: 0123456789abcdef0123456789abcdef\n");
        chmod(c.pwdfile.c_str(), 0600);
    }

    // The client side lets go of its connection and the site file before the servers are
    // destroyed. Port and host name are process-wide and would otherwise carry over into later
    // tests; the base class finishes last.
    void TearDown() override {
        remote_close();
        site_close();
        smtp_set_port(0);
        proc().local_host = "unknown";
        relay.reset();
        b.reset();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        workdir_test::TearDown();
    }

    static void write(const std::string& path, const std::string& text) {
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }

    // command_run prints its replies, so standard output is captured around the call. The two
    // capture calls have to stay paired, since googletest allows one capture at a time.
    static std::string run(const char* target, const char* command, const char* level) {
        testing::internal::CaptureStdout();
        command_run(target, command, level);
        return testing::internal::GetCapturedStdout();
    }
};

// The quoted-printable part of a captured two-part message, decoded.
std::string qp_part(const std::string& msg) {
    std::size_t h = msg.find("Content-Transfer-Encoding: quoted-printable\n");
    if (h == std::string::npos) return "<no qp part>";
    std::size_t start = msg.find("\n\n", h);
    std::size_t end = msg.find("\n--", start);
    if (start == std::string::npos || end == std::string::npos) return "<malformed>";
    // The part's text starts after the blank line and runs through the line feed in front of the
    // boundary. That line feed is kept, which is why the expected bodies end in "\n".
    return decode_text(qp_decoder, msg.substr(start + 2, end + 1 - (start + 2)));
}

TEST_F(MailedCommand, GroupOfVelkpAndMailSite) {
    const std::string ver = direct_reply(b->inst, "ver");
    EXPECT_EQ(run("pair", "ver", "default"),
              ver + "\n\n\nEmail command sent to inbox@beta.test, return addr velk-admin@localhost.\n");
    std::string m = relay->message(0);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.substr(0, m.find('\n')), "RCPT:inbox@beta.test");
    // "default" was turned into proto=1. The form carries the same three fields, in the same
    // order, that the CGI side expects.
    EXPECT_EQ(qp_part(m), "cmd=ver&hello=velkd+alpha.test+velkd+1.4b41PL0&proto=1\n");
}

TEST_F(MailedCommand, CommandIsMailedAsFormField) {
    struct row {
        const char* command;
        const char* level;
        const char* body;
    } rows[] = {
        {"a+b c", "default", "cmd=a%2Bb+c&hello=velkd+alpha.test+velkd+1.4b41PL0&proto=1\n"},
        {"log day", "4", "cmd=log+day&hello=velkd+alpha.test+velkd+1.4b41PL0&proto=4\n"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(run("beta.test", r.command, r.level),
                  "Email command sent to inbox@beta.test, return addr velk-admin@localhost.\n");
        // The relay keeps its messages across rows, so the index moves on by one per command.
        std::string m = relay->message(n++);
        ASSERT_FALSE(m.empty());
        std::string subject = header_of(m, "Subject");
        // The fixed prefix is 18 characters long and 8 hex digits follow, 26 in total. The digits
        // vary, so the search below, starting at 18, checks just their alphabet.
        ASSERT_EQ(subject.size(), std::string("velk #command cmd_").size() + 8) << subject;
        EXPECT_EQ(subject.rfind("velk #command cmd_", 0), 0u);
        EXPECT_EQ(subject.find_first_not_of("0123456789abcdef", 18), std::string::npos) << subject;
        EXPECT_EQ(header_of(m, "To"), "inbox@beta.test");
        EXPECT_EQ(qp_part(m), r.body);
    }
}

TEST_F(MailedCommand, FailuresAreReportedAndNothingIsSent) {
    EXPECT_EQ(run("keyed.test", "stat", "default"), "Unable to issue command.\n");
    std::vector<std::string> logged = log_messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "No password label \"nolabel\" found for site: keyed.test"),
              logged.end());
    // The relay itself keeps running while the client is pointed at a port without a listener. The
    // final count of 0 therefore covers both failures, the missing key and the refused connection.
    smtp_set_port(closed_port());
    EXPECT_EQ(run("beta.test", "stat", "default"), "Unknown host beta.test or host unavailable.\n");
    EXPECT_EQ(relay->count(), 0);
}

}  // namespace
