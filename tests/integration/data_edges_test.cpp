// Edges where data once lost its place: the CGI reply when the log cannot
// be opened, mail headers whose last line ends in ";", quoted-printable
// soft breaks before CR CR LF, the all-ones address, and the "no
// handshake" note after sites and for mails rejected in their header.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "replication_peers.h"
#include "support/harness.h"

using namespace velktest;

namespace {

// Runs velkd against temporary installations and judges it from outside, by exit status, output,
// posted files and log lines. Input is built by small helpers: one wraps a body in a fixed mail
// header, another rewrites line ends. The two log helpers read the log afresh at each call, so
// they belong after the program has ended. A run_velkd call already returns an exit status,
// whereas the inetd session must first be told to quit and then waited for.
const std::string ENTRY_FILE = std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt";

// Each line in header_lines must bring its own newline, because the single "\n" added after them
// is the blank line that ends the header. With an empty header_lines that blank line directly
// follows the Subject.
std::string mail(const std::string& header_lines, const std::string& body) {
    return "Return-Path: <joe@localhost>\nFrom: Joe Tester <joe@localhost>\nTo: velk@localhost\n"
           "Subject: velk rock 10025602\n" + header_lines + "\n" + body;
}

// The entry with every line end replaced.
std::string with_line_ends(const std::string& text, const std::string& eol) {
    // With eol "\r\r\n", "a\nb\n" becomes "a\r\r\nb\r\r\n"; a CR already in the text is kept.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

bool logged(const temp_install& inst, const std::string& text) {
    for (const std::string& l : read_log(inst))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(DataEdges, CgiReplyStaysCleanWhenTheLogCannotBeOpened) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // A directory where the log should be: it cannot be opened for writing.
    ASSERT_TRUE(mkdir((inst.workdir() + "/server").c_str(), 0755) == 0 || errno == EEXIST);
    // Unlike its parent, which may already exist, the log path itself must be new here, or the
    // directory would not be what blocks the log.
    ASSERT_EQ(mkdir(inst.log_path().c_str(), 0755), 0);
    run_result r = run_velkd({"-a", inst.access_path()},
                             {{"GATEWAY_INTERFACE", "CGI/1.1"},
                              {"REMOTE_ADDR", "127.0.0.1"},
                              {"REQUEST_METHOD", "GET"},
                              {"QUERY_STRING", "cmd=ver&hello=joe+localhost+xcd+1.0&proto=1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Warning: can't open log file"), std::string::npos) << r.out;
    // rfind with position 0 matches only at the very start, so even one stray byte ahead of the
    // CGI header fails the test.
    EXPECT_EQ(r.out.rfind("Content-Type: text/plain\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n\n200 velkd v"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Warning: can't open log file: " + inst.log_path()), std::string::npos)
        << r.err;
}

TEST(DataEdges, MailBodiesThatMustPost) {
    const std::string entry = read_file(ENTRY_FILE);
    ASSERT_FALSE(entry.empty());
    std::string qp;
    // Only "=" is encoded, as it is the escape character; the soft break goes in afterwards, since
    // its own "=" would otherwise turn into "=3D".
    for (char c : with_line_ends(entry, "\r\r\n")) qp += c == '=' ? std::string("=3D") : std::string(1, c);
    std::size_t title = qp.find("Some Album");
    ASSERT_NE(title, std::string::npos);
    // Offset 4 is just past "Some", so the blank before "Album" opens the continuation line and
    // must survive the joining.
    qp.insert(title + 4, "=\r\r\n");  // "Some =" soft break "Album"
    struct row {
        const char* name;
        std::string header, body;
    } rows[] = {
        {"header ending in ';'", "Content-Type: text/plain; charset=us-ascii;\n", entry},
        {"first part's header ending in ';'",
         "Content-Type: multipart/mixed; boundary=\"zz\"\n",
         "--zz\nContent-Type: text/plain; charset=us-ascii;\n\n" + entry + "--zz--\n"},
        {"quoted-printable with CR CR LF", "Content-Transfer-Encoding: quoted-printable\n", qp},
        {"plain with CR CR LF", "", with_line_ends(entry, "\r\r\n")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install_options o;
        o.settings = {{"smtphost", "127.0.0.1"}};
        // A new installation for each row keeps an entry posted by an earlier row from satisfying
        // the checks of a later one.
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        run_result got = run_velkd({"-m", "-a", inst.access_path()}, {}, mail(r.header, r.body));
        EXPECT_EQ(got.status, 0) << got.err;
        std::string posted = read_file(inst.postdir() + "/rock/10025602");
        // The newline right after "Album" matters: a leftover CR or an unjoined soft break would
        // keep this from matching.
        EXPECT_NE(posted.find("DTITLE=Some Artist / Some Album\n"), std::string::npos) << posted;
        EXPECT_TRUE(logged(inst, "Write (via SMTP - joe@localhost (Joe Tester)): rock 10025602"));
    }
}

TEST(DataEdges, AllOnesAddressIsAnUnknownHost) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // All ones is also the bit pattern of INADDR_NONE, the value inet_addr returns on failure.
    peers::use_site_file(inst, "255.255.255.255 velkp 888\n");
    run_result r = run_velkd({"-a", inst.access_path(), "-l", "255.255.255.255"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(logged(inst, "] Failed to open 255.255.255.255 server: unknown host."));
}

// Connection lines ("Connect [", LOG_HELLO) of the installation's log.
std::vector<std::string> connection_lines(const temp_install& inst) {
    std::vector<std::string> out;
    for (const std::string& l : read_log(inst)) {
        int f[7];
        unsigned flags = 0;
        // Flags are tested only after all eight conversions succeed, so a log line of another
        // shape is skipped and a zero never passes for a parsed value.
        if (std::sscanf(l.c_str(), LOG_LINE_SCAN, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6],
                        &flags) == 8 &&
            (flags & LOG_HELLO) != 0)
            out.push_back(l);
    }
    return out;
}

TEST(DataEdges, NoHandshakeNoteOnlyForConnectionsOfNoUse) {
    struct row {
        const char* command;  // the one command of the session
        bool note;
    } rows[] = {{"sites", false}, {"proto", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        peers::use_site_file(inst, "far.example info velkp 888 - N0.0 W0.0 Far\n");
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        s.send_line(r.command);
        EXPECT_LT(s.read_reply().code(), 300);
        s.send_line("quit");
        // Draining the output and waiting for the exit come before the log is read, so that a line
        // written at the end of the session is counted.
        s.read_all(3000);
        s.wait_exit();
        EXPECT_EQ(connection_lines(inst).size(), r.note ? 1u : 0u);
    }

    // A mail rejected while its header is read is no connection either.
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    run_result m = run_velkd({"-m", "-a", inst.access_path()}, {},
                             "From: joe@localhost\nTo: velk@localhost\n\nno subject\n");
    // Finding this message also shows that the log was written, so the empty list below cannot
    // come from a missing log.
    EXPECT_TRUE(logged(inst, "Missing subject in header"));
    EXPECT_EQ(connection_lines(inst), std::vector<std::string>{});
}

}  // namespace
