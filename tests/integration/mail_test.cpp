// velkd in mail mode as a mail system runs it: one message on standard input,
// -m or -M, replies sent through the relay named by smtphost. The relay is a
// capturing SMTP server in a thread of the test, on a loopback address of its
// own (127.25.x.y) at the SMTP port, which velkd always uses; binding that
// port needs root, so the tests that need replies skip without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;

namespace {

// ---- A capturing SMTP server ----------------------------------------------

struct smtp_message {
    std::string from, rcpt;  // envelope, as the client sent them
    std::string data;        // the message, LF line ends, dots unstuffed

    // Walks the message line by line and returns the value of the first line that starts with the
    // name and ": ". The match is case-sensitive. The first empty line ends the search, so text in
    // the body is not taken for a header. A missing header and an empty one both give "".
    std::string header(const std::string& name) const {
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t nl = data.find('\n', pos);
            std::string line = data.substr(pos, nl == std::string::npos ? nl : nl - pos);
            if (line.empty()) break;
            // For "To" this compares the first 4 characters with "To: " and returns what follows
            // them. A line shorter than that compares unequal, so substr is not reached with a
            // start past the end.
            if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return "";
    }
    // The body after the header block, quoted-printable decoded when the
    // message says so.
    std::string body() const {
        // The first empty line separates headers from body. This works on LF line ends, which
        // serve() has already produced.
        std::size_t at = data.find("\n\n");
        std::string b = at == std::string::npos ? "" : data.substr(at + 2);
        if (header("Content-Transfer-Encoding") != "quoted-printable") return b;
        std::string out;
        for (std::size_t i = 0; i < b.size(); i++) {
            // An "=" at the end of a line is a soft line break: both the "=" and the newline are
            // dropped, which joins the two pieces again.
            if (b[i] == '=' && i + 1 < b.size() && b[i + 1] == '\n') {
                i++;
            } else if (b[i] == '=' && i + 2 < b.size()) {
                // Two hexadecimal digits follow the "=", so "=3D" becomes character 0x3D, "=".
                // std::stoi throws if the first of them is not a hexadecimal digit.
                out += static_cast<char>(std::stoi(b.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += b[i];
            }
        }
        return out;
    }
};

// The constructor binds and starts the thread, and the thread alone fills messages_ and commands_.
// There is no lock on them: messages() and commands() join the thread before they read.
// Connections are served one after another, so the messages stand in the order they were received.
class smtp_sink {
public:
    // Listens on 127.25.x.y:25, x.y chosen from the process id.
    smtp_sink() {
        for (int attempt = 0; attempt < 20 && lfd_ < 0; attempt++) {
            unsigned n = static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(attempt);
            std::string addr = "127.25." + std::to_string((n >> 8) % 250 + 1) + "." +
                               std::to_string(n % 250 + 1);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            // A test with several cases binds the same address again for each case. Without this
            // option, connections of the previous case still in TIME_WAIT could make bind fail.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(25);
            inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 5) == 0) {
                lfd_ = fd;
                host_ = addr;
                break;
            }
            // Saved before close(), which may overwrite errno.
            int e = errno;
            close(fd);
            // Missing permission would be the same for each address, so trying further ones is
            // pointless. Other errors, such as an address in use, move on to the next attempt.
            if (e == EACCES || e == EPERM) {
                why_ = "binding the SMTP port needs root";
                return;
            }
        }
        // With no listener the constructor leaves the thread unstarted. ok() is then false and
        // why() gives the text that NEED_SINK shows for the skipped test.
        if (lfd_ < 0) {
            why_ = "no free loopback address for the SMTP port";
            return;
        }
        // Started last, when lfd_ is set and the members are all initialised, because run() uses
        // them at once.
        thread_ = std::thread([this] { run(); });
    }
    // Destroying a std::thread that is still joinable ends the process, so the join has to happen
    // even when a test returns early.
    ~smtp_sink() { stop(); }
    // The thread holds this pointer and the object owns a descriptor, so a copy would close the
    // listener twice.
    smtp_sink(const smtp_sink&) = delete;
    smtp_sink& operator=(const smtp_sink&) = delete;

    // Also false once stop() has run, since that resets lfd_. Check it before asking for
    // messages() or commands().
    bool ok() const { return lfd_ >= 0; }
    const std::string& why() const { return why_; }
    const std::string& host() const { return host_; }

    // Stops accepting, waits for the thread and gives every message received.
    std::vector<smtp_message> messages() {
        // Ends the sink for good: later connections are not accepted. Call it after velkd has
        // exited, or replies still on their way are missed.
        stop();
        return messages_;
    }
    std::vector<std::string> commands() {
        stop();
        return commands_;
    }

private:
    // The order matters: closing the listener before the join would leave the thread polling a
    // closed descriptor, or one reused for something else. A second call finds nothing to join or
    // close, so messages(), commands() and the destructor may follow each other. The join waits
    // for a connection in service to end, because only run() looks at stopping_.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (lfd_ >= 0) close(lfd_);
        lfd_ = -1;
    }

    // The next line without its line end; false at end of input, stop or
    // the deadline.
    bool read_line(int fd, std::string& pending, std::string& line) {
        // One read may bring several lines or part of one, so the rest stays in pending for the
        // next call. From "MAIL a\r\nRC" this returns "MAIL a" and keeps "RC". A last line without
        // its newline is not returned when input ends.
        for (;;) {
            std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                // Only a carriage return at the very end is removed. One inside the line stays, so
                // a test can see text that was smuggled in behind it.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, nl + 1);
                return true;
            }
            if (now_ms() > deadline_) return false;
            pollfd p{fd, POLLIN, 0};
            // Waits in steps of 100 ms so that the deadline is looked at again even when the
            // client stays silent.
            int r = poll(&p, 1, 100);
            if (r < 0) return false;
            if (r == 0) continue;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            // Zero means the client closed the connection, a negative value an error; both end the
            // session.
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // MSG_NOSIGNAL keeps a client that has hung up from killing the whole test process with
    // SIGPIPE. The result is ignored because the next read_line() notices a lost client.
    void say(int fd, const std::string& text) {
        std::string t = text + "\r\n";
        (void)!send(fd, t.data(), t.size(), MSG_NOSIGNAL);
    }

    // Speaks the server side of one SMTP session and owns fd, which it closes at the end. The
    // message m builds up over MAIL, RCPT and DATA and is stored when its data ends.
    void serve(int fd) {
        std::string pending, line;
        smtp_message m;
        say(fd, "220 sink ready");
        while (read_line(fd, pending, line)) {
            // Records command lines only. Lines of message text are read by the inner loop under
            // "data" and do not appear here.
            commands_.push_back(line);
            std::string verb = line.substr(0, 4);
            std::transform(verb.begin(), verb.end(), verb.begin(), ::tolower);
            if (verb == "helo" || verb == "ehlo") {
                say(fd, "250 sink");
            } else if (verb == "mail") {
                // A client may send several messages over one connection; starting afresh keeps
                // the data of the previous one out of the next.
                m = smtp_message{};
                // Keeps what follows the colon, without leading spaces but otherwise as sent. If
                // there is no colon, npos + 1 wraps to 0 and the whole line is kept.
                m.from = line.substr(line.find(':') + 1);
                m.from.erase(0, m.from.find_first_not_of(' '));
                say(fd, "250 ok");
            } else if (verb == "rcpt") {
                // A further RCPT for the same message replaces the earlier one, so only the last
                // recipient is kept.
                m.rcpt = line.substr(line.find(':') + 1);
                m.rcpt.erase(0, m.rcpt.find_first_not_of(' '));
                say(fd, "250 ok");
            } else if (verb == "data") {
                say(fd, "354 go on");
                // A lone "." ends the text. The client doubles a dot that starts a line, so "..x"
                // is stored as ".x". If the connection breaks first, the text received so far is
                // stored all the same.
                while (read_line(fd, pending, line) && line != ".")
                    m.data += (line.compare(0, 2, "..") == 0 ? line.substr(1) : line) + "\n";
                messages_.push_back(m);
                say(fd, "250 queued");
            } else if (verb == "quit") {
                say(fd, "221 bye");
                break;
            } else {
                say(fd, "500 what");
            }
        }
        close(fd);
    }

    void run() {
        // One limit of 20 seconds covers accepting and waiting for input together, so that a stuck
        // client cannot hold up stop() and the test for ever.
        deadline_ = now_ms() + 20000;
        while (!stopping_ && now_ms() < deadline_) {
            pollfd p{lfd_, POLLIN, 0};
            // The short wait bounds how long stop() waits for an idle thread to see the flag. A
            // timeout and a poll error both go back to the loop condition.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve(fd);
        }
    }

    // -1 means not listening.
    int lfd_ = -1;
    std::string host_, why_;
    std::thread thread_;
    // Atomic because the test's thread sets it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    // Set and read by the server thread only.
    long long deadline_ = 0;
    std::vector<smtp_message> messages_;
    std::vector<std::string> commands_;
};

// ---- Installations and messages -------------------------------------------

const std::string ADMIN = "velk-admin@localhost";
// Appended directly to the command word, as in "cmd=ver" + HELLO, with "+" standing for a space.
const std::string HELLO = "&hello=joe+localhost+xcd+1.0&proto=1";
// The same sender as it arrives in the mail; SENDER_TEXT is the form expected in the To header of
// a reply and in the log. Change both together.
const std::string SENDER_LINE = "From: Joe Tester <joe@localhost>";
const std::string SENDER_TEXT = "joe@localhost (Joe Tester)";

std::string fixture(const std::string& name) {
    return read_file(std::string(VELKD_FIXTURES) + "/entries/" + name);
}

// The parameter from is a complete header line, not just an address. Tests keep the returned text,
// since replies quote the mail in full, headers included.
std::string message(const std::string& subject, const std::string& body,
                    const std::string& from = SENDER_LINE) {
    std::string m = "Return-Path: <joe@localhost>\n" + from + "\n";
    m += "To: velk@localhost\n";
    m += "Subject: " + subject + "\n";
    m += "\n" + body;
    return m;
}

struct mail_site {
    temp_install inst;
    explicit mail_site(const std::string& smtphost,
                       std::vector<std::pair<std::string, std::string>> extra = {})
        : inst(make_options(smtphost, std::move(extra))) {}

    static install_options make_options(const std::string& smtphost,
                                        std::vector<std::pair<std::string, std::string>> extra) {
        // A lock_wait of 1 keeps the case that meets a held lock short. The extra settings go
        // behind the three fixed ones. The function is static because it runs while inst is still
        // being constructed.
        install_options o;
        o.settings = {{"smtphost", smtphost}, {"admin_email", ADMIN}, {"lock_wait", "1"}};
        o.settings.insert(o.settings.end(), extra.begin(), extra.end());
        return o;
    }

    run_result run(const std::string& option, const std::string& text) const {
        return run_velkd({option, "-a", inst.access_path()}, {}, text);
    }
    // Looks for the text anywhere in a line, so whatever else the log puts on that line does not
    // matter.
    bool log_has(const std::string& text) const {
        for (const std::string& l : read_log(inst))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Every file below the root that is not in the work directory.
    std::set<std::string> files() const {
        // The work directory is left out because lock files come and go there. Only paths are
        // collected: comparing two sets shows files added or removed, not changed contents. If the
        // root cannot be opened, the set is empty.
        std::set<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(inst.root(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string p = it->path().string();
            if (p.compare(0, inst.workdir().size(), inst.workdir()) != 0) out.insert(p);
        }
        return out;
    }
};

// The category list as velkd builds it: the database subdirectories in
// directory order.
std::string category_words(const temp_install& inst) {
    // Each word carries a leading space, so the result can be put straight after "Valid categories
    // are:". The names are not sorted, since the order of readdir() is what is compared.
    std::string out;
    DIR* d = opendir(inst.dbdir().c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out += std::string(" ") + e->d_name;
    closedir(d);
    return out;
}

// The message as the reply quotes it: read in pieces of at most 255 bytes
// (a longer line becomes several), each as "> piece", blank ones as ">".
std::string quote_lines(const std::string& raw) {
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t nl = raw.find('\n', pos);
        // The newline counts towards the 255 bytes. A line of 300 characters becomes pieces of 255
        // and 45 characters. A line of exactly 255 leaves its newline as a piece of its own, which
        // is quoted as a bare ">".
        std::size_t len = std::min<std::size_t>(nl == std::string::npos ? raw.size() - pos
                                                                         : nl - pos + 1,
                                                255);
        std::string piece = raw.substr(pos, len);
        pos += len;
        // The newline goes first, so that a carriage return before it is then the last character
        // and goes too.
        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        out += piece.find_first_not_of(" \t\r") == std::string::npos ? ">\n" : "> " + piece + "\n";
    }
    return out;
}

// The full reply to a refused submission. Tests compare it exactly, so line breaks and spacing
// count. quote_lines() ends with a newline, and the "\n" after it makes the blank line.
std::string rejection_body(const std::string& reason, const std::string& raw) {
    return "Your VELK submission was rejected for the following reason:\n\n" + reason +
           "\n\nPlease fix the problem before you resubmit it. Only the first\n"
           "error in your submission was noted - there may be others. If you\n"
           "continue to have trouble, it may be due to a bug in your CD\n"
           "player software. If you suspect this, try acquiring a newer version.\n\n"
           "The rejected submission follows:\n" +
           quote_lines(raw) + "\nIf you need assistance, send email to: " + ADMIN +
           "\n\nResponse generated by the VELK daemon.\n\n";
}

// The reply when the mail as such is refused, for a malformed subject or a command that is not
// run, rather than the entry inside it.
std::string mail_failed_body(const std::string& reason, const std::string& raw) {
    return "Your mail to the VELK daemon failed for the following reason:\n\n" + reason +
           "\n\nPlease fix the problem before you resend it. If you continue to\n"
           "have trouble, it may be due to a bug in the software used to\n"
           "send the mail.\n\nThe rejected mail follows:\n" +
           quote_lines(raw) + "\nIf you need assistance, send email to: " + ADMIN +
           "\n\nResponse generated by the VELK daemon.\n\n";
}

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test
// itself. Inside a loop over cases it therefore ends the whole test, not just one case.
#define NEED_SINK(sink)                                    \
    do {                                                   \
        if (!(sink).ok()) GTEST_SKIP() << (sink).why();    \
    } while (0)

// Checks one reply's envelope and headers.
void expect_reply(const smtp_message& m, const std::string& rcpt, const std::string& to,
                  const std::string& subject) {
    // rcpt is the bare envelope address, while to may also carry the sender's name. These checks
    // do not stop at the first mismatch, so one run shows them all.
    EXPECT_EQ(m.from, ADMIN);
    EXPECT_EQ(m.rcpt, rcpt);
    EXPECT_EQ(m.header("To"), to);
    EXPECT_EQ(m.header("Subject"), subject);
    EXPECT_EQ(m.header("X-Velkd-From"), ADMIN);
}

// ---- Submissions -----------------------------------------------------------

TEST(MailSubmission, AcceptedEntryLandsInPostDirWithoutReply) {
    struct c {
        const char* label;
        std::string body;
    } cases[] = {
        {"bare entry", fixture("good_two_tracks.txt")},
        {"entry inside a letter", fixture("good_mail_body_skip_leading.txt")},
    };
    for (const c& tc : cases) {
        SCOPED_TRACE(tc.label);
        // A new sink for each case, because asking for its messages shuts it down.
        smtp_sink sink;
        NEED_SINK(sink);
        mail_site site(sink.host());
        run_result r = site.run("-m", message("velk rock 10025602", tc.body));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string posted = read_file(site.inst.postdir() + "/rock/10025602");
        EXPECT_NE(posted.find("DTITLE=Some Artist / Some Album\n"), std::string::npos) << posted;
        // Text of the letter around the entry must not end up in the stored file.
        EXPECT_EQ(posted.find("Regards"), std::string::npos);
        EXPECT_TRUE(site.log_has("Write (via SMTP - " + SENDER_TEXT + "): rock 10025602"));
        EXPECT_TRUE(sink.messages().empty());
    }
}

TEST(MailSubmission, RejectedSubmissionIsAnsweredAndNothingIsStored) {
    // Makes a subject line of 323 characters, which also exercises the splitting in quote_lines():
    // the quoted mail shows it as pieces of 255 and 68 characters.
    const std::string long_cat(300, 'a');
    struct c {
        const char* label;
        std::string subject, body;
        const char* reply_subject;
        std::string reason;  // empty: only the prefix is checked
        std::string reason_prefix;
    } cases[] = {
        {"unknown category", "velk jazz 10025602", fixture("good_two_tracks.txt"),
         "Rejected VELK submission", "", "Invalid DB category: jazz\nValid categories are:"},
        {"category with a path", "velk ../x 10025602", fixture("good_two_tracks.txt"),
         "Rejected VELK submission", "", "Invalid DB category: ../x\nValid categories are:"},
        {"disc ID not in the entry", "velk rock 12345678", fixture("good_two_tracks.txt"),
         "Rejected VELK submission", "Invalid DB file: discid 12345678 is not in the DB entry",
         ""},
        {"entry without submitter", "velk rock 10025602", fixture("reject_missing_submitter.txt"),
         "Rejected VELK submission", "", "Invalid DB submission: "},
        {"300-character subject", "velk " + long_cat + " 10025602",
         fixture("good_two_tracks.txt"), "Rejected VELK email", "Malformed subject in header",
         ""},
    };
    for (const c& tc : cases) {
        SCOPED_TRACE(tc.label);
        smtp_sink sink;
        NEED_SINK(sink);
        mail_site site(sink.host());
        // Taken after the installation is made and before velkd runs, so any difference afterwards
        // comes from the run.
        std::set<std::string> before = site.files();
        std::string raw = message(tc.subject, tc.body);
        run_result r = site.run("-m", raw);
        // A rejection that could be answered counts as handled mail, so the exit status is 0 here.
        // Compare the test with an unreachable relay, where it is 1.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(site.files(), before);

        std::vector<smtp_message> got = sink.messages();
        // Fatal, because got[0] is used next.
        ASSERT_EQ(got.size(), 1u);
        expect_reply(got[0], "joe@localhost", SENDER_TEXT, tc.reply_subject);
        std::string reason = tc.reason;
        if (reason.empty()) {
            // The reason is the one line after the intro's first two lines.
            std::string b = got[0].body();
            // Cuts the reason out of the reply, from the first blank line to "Please fix". The
            // whole body is then rebuilt around it below, so everything except the reason's own
            // wording is still compared exactly.
            std::size_t start = b.find("\n\n") + 2;
            reason = b.substr(start, b.find("\n\nPlease fix") - start);
            EXPECT_EQ(reason.compare(0, tc.reason_prefix.size(), tc.reason_prefix), 0) << reason;
            EXPECT_GT(reason.size(), tc.reason_prefix.size());
        }
        if (reason.find("Valid categories are:") != std::string::npos) {
            // The first colon, after "Invalid DB category", is at index 19. With a category of
            // four characters, index 25 is the newline behind it, so the search finds the colon
            // after "are". Both category cases here have four characters.
            EXPECT_EQ(reason.substr(reason.find(':', 25) + 1), category_words(site.inst));
        }
        bool submission = std::string(tc.reply_subject) == "Rejected VELK submission";
        EXPECT_EQ(got[0].body(), submission ? rejection_body(reason, raw)
                                            : mail_failed_body(reason, raw));
        // The log is searched for the first line of the reason only, so the list of valid
        // categories is not looked for there.
        if (submission) {
            EXPECT_TRUE(
                site.log_has("Email submission failed: " + reason.substr(0, reason.find('\n'))));
        }
    }
}

TEST(MailSubmission, RejectionCopyGoesToBounceAddress) {
    smtp_sink sink;
    NEED_SINK(sink);
    mail_site site(sink.host(), {{"bounce_email", "bounces@localhost"}});
    run_result r = site.run("-m", message("velk jazz 10025602", fixture("good_two_tracks.txt")));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<smtp_message> got = sink.messages();
    // The sender's reply comes first and the copy second. The copy is a message of its own, with
    // its own envelope, and differs in recipient and subject but not in body.
    ASSERT_EQ(got.size(), 2u);
    expect_reply(got[0], "joe@localhost", SENDER_TEXT, "Rejected VELK submission");
    expect_reply(got[1], "bounces@localhost", "bounces@localhost", "Rejected VELK submission (fwd)");
    EXPECT_EQ(got[1].body(), got[0].body());
}

TEST(MailSubmission, SenderLineCannotRedirectTheReply) {
    struct c {
        const char* label;
        // The NUL case passes its length, 21, explicitly: 6 characters of "From: ", the NUL and 14
        // of address. Without it the string would end at the NUL.
        std::string from;
        int status;
        std::string rcpt;  // empty: no reply at all
    } cases[] = {
        {"carriage return ends the address", "From: joe@localhost\rRCPT TO: evil@elsewhere", 0,
         "joe@localhost"},
        {"NUL before the address", std::string("From: \0evil@elsewhere", 21), 1, ""},
        {"no sender line", "X-Mailer: nothing", 1, ""},
    };
    for (const c& tc : cases) {
        SCOPED_TRACE(tc.label);
        smtp_sink sink;
        NEED_SINK(sink);
        mail_site site(sink.host());
        // Built by hand because message() adds a Return-Path line, which would put a second sender
        // address into the header.
        std::string raw = "To: velk@localhost\n" + tc.from + "\nSubject: velk jazz 10025602\n\n" +
                          fixture("good_two_tracks.txt");
        run_result r = site.run("-m", raw);
        EXPECT_EQ(r.status, tc.status);
        std::vector<std::string> cmds = sink.commands();
        // Since read_line() keeps a carriage return inside a line, a recipient added behind one
        // would show up here as part of the recorded command.
        for (const std::string& l : cmds) EXPECT_EQ(l.find("evil"), std::string::npos) << l;
        std::vector<smtp_message> got = sink.messages();
        if (tc.rcpt.empty()) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(r.err, "Unable to process email: Malformed email header\n");
            EXPECT_TRUE(site.log_has("Unable to process email: Malformed email header"));
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rcpt, tc.rcpt);
        }
    }
}

// Needs no SMTP port: the relay is a loopback address nobody listens on.
TEST(MailSubmission, UnanswerableFailureIsReportedToTheMailSystem) {
    // Outside the 127.25.x.y range, so it cannot meet the address of a sink.
    mail_site site("127.250.0.1");
    run_result r = site.run("-m", message("velk jazz 10025602", fixture("good_two_tracks.txt")));
    // With no way to tell the sender, the failure goes to standard error and the exit status,
    // where the calling mail system can pick it up.
    EXPECT_EQ(r.status, 1);
    std::string want = "Unable to process email: Invalid DB category: jazz\nValid categories are:" +
                       category_words(site.inst) + "\n";
    EXPECT_EQ(r.err, want);
    // Two log lines are expected: one for the rejected submission and one for the mail that could
    // not be answered.
    EXPECT_TRUE(site.log_has("Email submission failed: Invalid DB category: jazz"));
    EXPECT_TRUE(site.log_has("Unable to process email: Invalid DB category: jazz"));

    // A message without a sender needs no relay at all.
    run_result n = site.run("-m", "Subject: velk rock 10025602\n\nx\n");
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.err, "Unable to process email: Malformed email header\n");

    // A good submission does not need the relay either.
    run_result g = site.run("-m", message("velk rock 10025602", fixture("good_two_tracks.txt")));
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_FALSE(read_file(site.inst.postdir() + "/rock/10025602").empty());
}

// ---- Test-response mode ----------------------------------------------------

TEST(MailTestMode, ValidSubmissionGetsTestResponseAndIsNotStored) {
    smtp_sink sink;
    NEED_SINK(sink);
    mail_site site(sink.host(), {{"test_email", "tests@localhost"}});
    std::set<std::string> before = site.files();
    std::string raw = message("velk rock 10025602", fixture("good_two_tracks.txt"));
    run_result r = site.run("-M", raw);
    EXPECT_EQ(r.status, 0) << r.err;
    // A valid entry sent with -M is checked and answered, but no file may appear outside the work
    // directory.
    EXPECT_EQ(site.files(), before);
    EXPECT_TRUE(site.log_has("Test email submission (from " + SENDER_TEXT + "): rock 10025602"));

    std::vector<smtp_message> got = sink.messages();
    ASSERT_EQ(got.size(), 2u);
    expect_reply(got[0], "joe@localhost", SENDER_TEXT, "Successful VELK test submission");
    EXPECT_EQ(got[0].body(),
              "Your VELK test submission was accepted.\n\nThe test submission follows:\n" +
                  quote_lines(raw) + "\nResponse generated by the VELK daemon.\n\n");
    expect_reply(got[1], "tests@localhost", "tests@localhost", "Successful VELK test submission (fwd)");
    EXPECT_EQ(got[1].body(), got[0].body());
}

TEST(MailTestMode, CommandMailIsRefused) {
    smtp_sink sink;
    NEED_SINK(sink);
    mail_site site(sink.host());
    std::string raw = message("velk #command ver", "cmd=ver" + HELLO + "\n");
    run_result r = site.run("-M", raw);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<smtp_message> got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    // The words after "#command" in the subject come back in the reply's subject, here "ver".
    expect_reply(got[0], "joe@localhost", SENDER_TEXT, "velk #response failed ver");
    const std::string reason = "Email commands not accepted at this address";
    EXPECT_EQ(got[0].body(), mail_failed_body(reason, raw));
    EXPECT_TRUE(site.log_has("Email command failed: " + reason));
}

TEST(MailTestMode, InvalidEntryGetsRejectedTestSubmission) {
    smtp_sink sink;
    NEED_SINK(sink);
    mail_site site(sink.host());
    std::string raw = message("velk rock 10025602", fixture("reject_missing_submitter.txt"));
    run_result r = site.run("-M", raw);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<smtp_message> got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    expect_reply(got[0], "joe@localhost", SENDER_TEXT, "Rejected VELK test submission");
    std::string b = got[0].body();
    std::size_t start = b.find("\n\n") + 2;
    std::string reason = b.substr(start, b.find("\n\nPlease fix") - start);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reason.rfind("Invalid DB submission: ", 0), 0u) << reason;
    EXPECT_EQ(b, rejection_body(reason, raw));
    EXPECT_TRUE(site.log_has("Test email submission failed: " + reason));
}

// ---- Commands --------------------------------------------------------------

TEST(MailCommand, OutputIsMailedBackQuotedPrintable) {
    struct c {
        const char* label;
        std::string request, body;
        std::string want;  // exact reply body; empty: checked by want_re
        std::string want_re;
        // Makes the case plant a lock file before velkd runs.
        bool hold_put_lock;
    } cases[] = {
        {"ver", "ver", "Please run this:\ncmd=ver" + HELLO + "\n", "",
         "200 velkd v1\\.4b41PL0 [^\r\n]*\n", false},
        {"velk write", "write", "cmd=velk+write+rock+10025602" + HELLO + "\n",
         "500 Unsupported CGI mode command.\n", "", false},
        {"top-level command outside the set", "quit", "cmd=quit" + HELLO + "\n",
         "500 Unsupported email mode command.\n", "", false},
        {"command that ends without output", "get", "cmd=get+motd" + HELLO + "\n",
         "403 Server error.\n", "", true},
    };
    for (const c& tc : cases) {
        SCOPED_TRACE(tc.label);
        smtp_sink sink;
        NEED_SINK(sink);
        mail_site site(sink.host());
        if (tc.hold_put_lock) {
            // A live holder of the "put" lock: get gives up after lock_wait
            // and ends before it writes anything.
            char name[32];
            // The name carries the process id of the test, padded to five digits (123 gives
            // "put.00123"). The test is running, so the lock's holder counts as alive.
            std::snprintf(name, sizeof name, "locks/put.%05d", static_cast<int>(getpid()));
            ASSERT_TRUE(site.inst.write_file("work/" + std::string(name), ""));
        }
        run_result r = site.run("-m", message("velk #command " + tc.request, tc.body));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<smtp_message> got = sink.messages();
        ASSERT_EQ(got.size(), 1u);
        // "ok" means that the command was run and its output mailed. The output itself may be an
        // error, as the 500 and 403 cases show.
        expect_reply(got[0], "joe@localhost", SENDER_TEXT, "velk #response ok " + tc.request);
        EXPECT_EQ(got[0].header("Content-Transfer-Encoding"), "quoted-printable");
        if (!tc.want.empty()) {
            EXPECT_EQ(got[0].body(), tc.want);
        } else {
            // regex_match must cover the whole body, so the reply is exactly one line with nothing
            // before or after it.
            EXPECT_TRUE(std::regex_match(got[0].body(), std::regex(tc.want_re))) << got[0].body();
        }
    }
}

TEST(MailCommand, MailWithoutCommandLineIsRejected) {
    smtp_sink sink;
    NEED_SINK(sink);
    mail_site site(sink.host(), {{"bounce_email", "bounces@localhost"}});
    // "cmd=" must begin a line.
    std::string raw = message("velk #command ver", "Please run  cmd=ver" + HELLO + "\n");
    run_result r = site.run("-m", raw);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<smtp_message> got = sink.messages();
    // Refused command mail is copied to the bounce address too, just like a rejected submission.
    ASSERT_EQ(got.size(), 2u);
    expect_reply(got[0], "joe@localhost", SENDER_TEXT, "velk #response failed ver");
    EXPECT_EQ(got[0].body(), mail_failed_body("No VELKP command found in mail body", raw));
    expect_reply(got[1], "bounces@localhost", "bounces@localhost", "velk #response failed ver (fwd)");
    EXPECT_TRUE(site.log_has("Email command failed: No VELKP command found in mail body"));
}

}  // namespace
