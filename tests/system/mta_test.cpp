// velkd as the delivery program of a real mail transfer agent: exim4 in the
// foreground on a loopback address of its own, configured by the test with
// the router and transport of docs/mail.md, delivers mail sent to it over
// SMTP to "velkd -m" and "velkd -M", and takes velkd's replies back (velkd
// always uses the SMTP port, hence the address of its own and root).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"

using namespace velktest;

namespace {

const char* const EXIM = "/usr/sbin/exim4";
const char* const EXIM_USER = "Debian-exim";

// Returns the text between the opening fence line and the next three backticks. The newline before
// the closing fence is kept, so a block can be joined directly to further configuration lines. A
// missing opening or closing fence gives an empty string, which the test asserts against.
std::string fenced_block(const std::string& doc, const std::string& fence) {
    std::size_t at = doc.find("```" + fence + "\n");
    if (at == std::string::npos) return "";
    // Skips the three backticks, the fence name and the newline: for "exim-router" that is 11 + 4
    // = 15 characters.
    at += fence.size() + 4;
    std::size_t end = doc.find("```", at);
    return end == std::string::npos ? "" : doc.substr(at, end - at);
}

// Replaces from left to right and resumes the search behind the inserted text, so a replacement
// that itself contains the searched text is not expanded again. The searched text must not be
// empty, and a string without a match comes back unchanged, with no error.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A loopback address whose SMTP port is free (bound and released).
std::string free_smtp_address() {
    for (int attempt = 0; attempt < 20; attempt++) {
        unsigned n = static_cast<unsigned>(getpid()) * 11u + static_cast<unsigned>(attempt);
        std::string addr =
            "127.26." + std::to_string((n >> 8) % 250 + 1) + "." + std::to_string(n % 250 + 1);
        int fd = listen_tcp(addr, 25);
        if (fd >= 0) {
            close(fd);
            return addr;
        }
    }
    return "";
}

int connect_smtp(const std::string& addr) { return connect_tcp(addr, 25); }

// A minimal SMTP client: one message, every reply awaited with a deadline.
class smtp_client {
public:
    explicit smtp_client(const std::string& addr) : fd_(connect_smtp(addr)) {}
    ~smtp_client() {
        if (fd_ >= 0) close(fd_);
    }
    smtp_client(const smtp_client&) = delete;
    smtp_client& operator=(const smtp_client&) = delete;

    // Runs the whole SMTP dialogue and stops at the first unexpected reply. True means only that
    // the server took the message over; delivery happens afterwards, so callers have to poll for
    // its effects.
    bool send_mail(const std::string& from, const std::string& rcpt, const std::string& text) {
        std::string data;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
            // SMTP needs CRLF line ends and a doubled leading dot, since a line with a single dot
            // ends the message: ".x" is sent as "..x".
            data += (line.compare(0, 1, ".") == 0 ? "." : "") + line + "\r\n";
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        // The greeting has to be read before EHLO. The data ends in CRLF, so the added "." and the
        // CRLF from command() form the end-of-message line.
        return fd_ >= 0 && expect(220) && command("EHLO tester.localhost", 250) &&
               command("MAIL FROM:<" + from + ">", 250) && command("RCPT TO:<" + rcpt + ">", 250) &&
               command("DATA", 354) && command(data + ".", 250) && command("QUIT", 221);
    }
    const std::string& transcript() const { return transcript_; }

private:
    bool command(const std::string& text, int code) {
        std::string t = text + "\r\n";
        // Only the first 60 characters are recorded, which keeps a whole message body out of the
        // failure output.
        transcript_ += "> " + text.substr(0, 60) + "\n";
        if (send(fd_, t.data(), t.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(t.size()))
            return false;
        return expect(code);
    }
    // Reads one (possibly multi-line) reply and compares its code.
    bool expect(int code) {
        // One deadline of 10 s covers the complete reply, not each line of it.
        const long long deadline = now_ms() + 10000;
        std::string line;
        while (recv_line(fd_, pending_, line, deadline, true)) {
            transcript_ += line;
            // A dash after the code marks a continuation: "250-SIZE" is skipped, "250 HELP" is the
            // final line whose code counts.
            if (line.size() >= 4 && line[3] == '-') continue;
            return line.compare(0, 3, std::to_string(code)) == 0;
        }
        return false;
    }

    int fd_;
    std::string pending_, transcript_;
};

// exim4 as a foreground daemon in a process group of its own; stopped by
// its pid (then the group, for delivery processes still running).
class exim_daemon {
public:
    exim_daemon(const std::string& conf, const std::string& log, const std::string& addr) {
        background_io io;
        io.out = io.err = log;
        io.append = true;
        // The destructor's kill of the negative pid depends on this group.
        io.own_group = true;
        pid_ = spawn_background(EXIM, {"exim4", "-C", conf, "-bdf"}, io);
        // Up to 5 s for the listener.
        bool exited = false;
        listening_ = pid_ > 0 && wait_listening(25, 5000, pid_, addr, &exited);
        // The process is already gone, so its pid is dropped and the destructor signals nothing.
        if (exited) pid_ = -1;
    }
    ~exim_daemon() {
        // Without this check a pid_ of -1 would turn the group kill below into kill(1, SIGKILL),
        // aimed at process 1.
        if (pid_ <= 0) return;
        stop_pid(pid_, 3000);
        kill(-pid_, SIGKILL);
    }
    exim_daemon(const exim_daemon&) = delete;
    exim_daemon& operator=(const exim_daemon&) = delete;

    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// Changes the owner of the root and everything below it, stopping at the first failure. Symbolic
// links below the root are changed themselves, not their targets. An error while walking the tree
// ends the loop and is reported through ec.
bool chown_tree(const std::string& root, uid_t uid, gid_t gid) {
    std::error_code ec;
    if (chown(root.c_str(), uid, gid) != 0) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (lchown(it->path().c_str(), uid, gid) != 0) return false;
    return !ec;
}

// Waits up to 15 s for the file to hold the text.
bool wait_for_text(const std::string& path, const std::string& text) {
    long long deadline = now_ms() + 15000;
    while (now_ms() < deadline) {
        if (read_file(path).find(text) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

std::string message(const std::string& to, const std::string& subject, const std::string& body) {
    return "From: Joe Tester <joe@localhost>\nTo: " + to + "\nSubject: " + subject + "\n\n" + body;
}

TEST(MtaDelivery, SubmissionsThroughExim) {
    if (access(EXIM, X_OK) != 0) GTEST_SKIP() << "exim4 is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "an MTA on the SMTP port needs root";
    const passwd* pw = getpwnam(EXIM_USER);
    if (pw == nullptr) GTEST_SKIP() << "no " << EXIM_USER << " account";
    // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    std::string doc = read_file(std::string(source_dir()) + "/docs/mail.md");
    // The router and transport come from the documentation itself, so the test also fails when the
    // documented blocks disappear or stop working.
    std::string routers = fenced_block(doc, "exim-router");
    std::string transports = fenced_block(doc, "exim-transport");
    ASSERT_FALSE(routers.empty());
    ASSERT_FALSE(transports.empty());

    std::string addr = free_smtp_address();
    ASSERT_FALSE(addr.empty()) << "no free loopback address for the SMTP port";

    install_options opts;
    // Points velkd's outgoing mail at the same exim that hands it the submissions.
    opts.settings = {{"smtphost", addr}, {"admin_email", "velk-admin@localhost"}};
    temp_install inst(opts);
    ASSERT_TRUE(inst.ok());
    const std::string mta = inst.root() + "/mta";
    // The empty entry creates the mta directory first; the others need it as their parent.
    for (const char* d : {"", "/spool", "/log", "/mail"})
        ASSERT_EQ(mkdir((mta + d).c_str(), 0755), 0) << d;
    // velkd and the local deliveries run as exim's own account.
    ASSERT_TRUE(chown_tree(inst.root(), uid, gid));
    // Must follow chown_tree, which would otherwise undo these root ownerships.
    ASSERT_EQ(chown(inst.root().c_str(), 0, 0), 0);
    ASSERT_EQ(chown(mta.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(inst.access_path().c_str(), 0, 0), 0);
    const std::string mailbox = mta + "/mail/mailbox";

    // The build tree may lie below a directory exim's account cannot enter
    // (a 0700 temporary directory): deliver to a copy inside the install.
    const std::string binary = inst.root() + "/velkd";
    std::filesystem::copy_file(velkd_binary(), binary);
    // The copy is made after chown_tree and so isn't covered by it; this mode lets exim's account
    // execute it.
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    // These replacements match the documentation's exact wording; a changed path or user there
    // would be left in place silently.
    transports = replace_all(transports, "/usr/local/sbin/velkd", binary);
    transports = replace_all(transports, "/velk/access", inst.access_path());
    transports = replace_all(transports, "user = velk", std::string("user = ") + EXIM_USER);
    transports = replace_all(transports, "group = velk", std::string("group = ") + EXIM_USER);
    // Exim tries routers in order, so the documented ones must precede the mailbox router, which
    // accepts every remaining localhost address. "<;" makes the semicolon the list separator, and
    // ".25" after the address is the port. The %s in the log path yields the mainlog and paniclog
    // read on failures. envelope_to_add writes the Envelope-to line checked at the end.
    std::string conf =
        "primary_hostname = velk-test.localhost\n"
        "qualify_domain = localhost\n"
        "domainlist local_domains = localhost\n"
        "local_interfaces = <; " + addr + ".25\n"
        "daemon_smtp_ports = 25\n"
        "disable_ipv6 = true\n"
        "spool_directory = " + mta + "/spool\n"
        "log_file_path = " + mta + "/log/%slog\n"
        "pid_file_path = " + mta + "/exim.pid\n"
        "host_lookup =\n"
        "rfc1413_hosts =\n"
        "rfc1413_query_timeout = 0s\n"
        "tls_advertise_hosts =\n"
        "keep_environment =\n"
        "acl_smtp_rcpt = acl_rcpt\n"
        "begin acl\n"
        "acl_rcpt:\n"
        "  accept domains = +local_domains\n"
        "  deny message = relay not permitted\n"
        "begin routers\n" + routers +
        "mailbox:\n"
        "  driver = accept\n"
        "  domains = +local_domains\n"
        "  transport = mbox\n"
        "begin transports\n" + transports +
        "mbox:\n"
        "  driver = appendfile\n"
        "  file = " + mailbox + "\n"
        "  user = " + EXIM_USER + "\n"
        "  envelope_to_add\n";
    ASSERT_TRUE(inst.write_file("mta/exim.conf", conf));
    ASSERT_EQ(chown(mta.c_str(), uid, gid), 0);

    // Declared after inst and therefore destroyed first, so the daemon is stopped before the
    // install object goes away.
    exim_daemon exim(mta + "/exim.conf", mta + "/log/daemon.out", addr);
    ASSERT_TRUE(exim.listening()) << read_file(mta + "/log/daemon.out")
                                  << read_file(mta + "/log/paniclog");

    const std::string entry = read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt");
    struct c {
        const char* label;
        std::string rcpt, subject;
        std::string posted;   // a post file that must appear, or empty
        std::string in_mail;  // text that must reach the sender's mailbox, or empty
    } cases[] = {
        {"submission", "velk@localhost", "velk rock 10025602", "rock/10025602", ""},
        {"broken submission", "velk@localhost", "velk jazz 10025602", "",
         "Subject: Rejected VELK submission\n"},
        {"test submission", "velk-test@localhost", "velk misc 10025602", "",
         "Subject: Successful VELK test submission\n"},
    };
    for (const c& tc : cases) {
        SCOPED_TRACE(tc.label);
        // A new connection for each case, since send_mail ends with QUIT.
        smtp_client client(addr);
        ASSERT_TRUE(client.send_mail("joe@localhost", tc.rcpt, message(tc.rcpt, tc.subject, entry)))
            << client.transcript();
        if (!tc.posted.empty()) {
            // Waits for a line of the entry, not merely for the file to exist.
            EXPECT_TRUE(wait_for_text(inst.postdir() + "/" + tc.posted,
                                      "DTITLE=Some Artist / Some Album\n"))
                << read_file(mta + "/log/mainlog");
        }
        if (!tc.in_mail.empty()) {
            // The mailbox collects mail from all cases; the expected subjects differ, so an
            // earlier reply can't satisfy a later case.
            EXPECT_TRUE(wait_for_text(mailbox, tc.in_mail)) << read_file(mta + "/log/mainlog");
            EXPECT_NE(read_file(mailbox).find("> Subject: " + tc.subject), std::string::npos);
        }
    }
    std::string box = read_file(mailbox);
    EXPECT_NE(box.find("Invalid DB category: jazz"), std::string::npos) << box;
    EXPECT_NE(box.find("Envelope-to: joe@localhost"), std::string::npos);
    // The quoted original has "> " before its header, so only an unquoted Subject line at the
    // start of a line matches here.
    EXPECT_EQ(box.find("\nSubject: velk"), std::string::npos) << "a submission itself was bounced";
    // The test submission was answered, as awaited in the loop, but must not have been posted.
    EXPECT_FALSE(std::filesystem::exists(inst.postdir() + "/misc/10025602"));
}

}  // namespace
