// Replication and remote commands through a real SMTP server (aiosmtpd on a
// loopback port, tests/support/smtp_relay.h): a mail site's queue goes out
// as one message per entry, and the captured message, delivered to a second
// site's "velkd -m", lands in its post directory only under the key both
// sites share; a command for a group of one velkp site (a real standalone
// velkd on loopback) and one mail site is answered by the first and mailed,
// form-encoded, to the second. The sending side runs in-process so the
// relay's port can be set; skipped when aiosmtpd is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/validation.h"
#include "core/categories.h"
#include "core/process.h"
#include "core/settings.h"
#include "integration/replication_peers.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "replication/admin.h"
#include "replication/history.h"
#include "replication/sites.h"
#include "replication/transmit.h"
#include "support/codec_text.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/replication_env.h"
#include "support/smtp_relay.h"
#include "support/unit_env.h"

using namespace velktest;
using namespace peers;

namespace {

const char* const SHARED_KEY = "0123456789abcdef00112233445566ff";
const char* const OTHER_KEY = "ffeeddccbbaa99887766554433221100";
const char* const ADMIN = "velk-admin@alpha.test";

void write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// One MIME part: its headers and its body decoded by its transfer encoding.
struct mime_part {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
    std::string header(const std::string& name) const {
        for (const auto& kv : headers)
            if (kv.first == name) return kv.second;
        return "<missing>";
    }
};

// The parts of a two-part message (an empty list when it is not one).
std::vector<mime_part> parts_of(const captured_mail& m) {
    std::vector<mime_part> out;
    std::string ct = m.header("Content-Type");
    std::size_t q = ct.find("boundary=\"");
    if (q == std::string::npos || ct.back() != '"') return out;
    const std::string delim = "--" + ct.substr(q + 10, ct.size() - q - 11);
    std::size_t at = m.body.find(delim + "\r\n");
    for (int guard = 0; at != std::string::npos && guard < 8; guard++) {
        std::size_t start = at + delim.size() + 2;
        std::size_t next = m.body.find("\r\n" + delim, start);
        if (next == std::string::npos) break;
        mime_part p;
        std::string text;
        split_mail(m.body.substr(start, next + 2 - start), p.headers, text);
        std::string enc = p.header("Content-Transfer-Encoding");
        codec_fn fn = enc == "base64" ? b64_decoder : enc == "quoted-printable" ? qp_decoder : nullptr;
        p.text = fn == nullptr ? "<encoding " + enc + ">" : decode_text(fn, crlf_to_lf(text));
        out.push_back(p);
        at = m.body.compare(next + 2, delim.size() + 4, delim + "--\r\n") == 0 ? std::string::npos
                                                                                : next + 2;
    }
    return out;
}

// A loopback address on whose SMTP port nothing answers, for the replies a
// receiving site mails: as root the test binds the port itself without
// listening (connections are refused and no other process can take the
// port meanwhile); otherwise an address nothing accepts on. The socket is
// closed when the object goes away.
class refused_smtp_address {
public:
    std::string addr;

    refused_smtp_address() {
        for (int attempt = 0; attempt < 20 && addr.empty(); attempt++) {
            unsigned n = static_cast<unsigned>(getpid()) * 13u + static_cast<unsigned>(attempt);
            std::string a = "127.27." + std::to_string((n >> 8) % 250 + 1) + "." +
                            std::to_string(n % 250 + 1);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(25);
            if (fd < 0 || inet_pton(AF_INET, a.c_str(), &sa.sin_addr) != 1) {
                if (fd >= 0) close(fd);
                continue;
            }
            if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                fd_ = fd;
                addr = a;
            } else {
                int e = errno;
                close(fd);
                if ((e == EACCES || e == EPERM) && !port_accepts(25, a)) addr = a;
            }
        }
    }
    ~refused_smtp_address() {
        if (fd_ >= 0) close(fd_);
    }
    refused_smtp_address(const refused_smtp_address&) = delete;
    refused_smtp_address& operator=(const refused_smtp_address&) = delete;

private:
    int fd_ = -1;
};

bool logged(const std::vector<std::string>& messages, const std::string& m) {
    for (const std::string& l : messages)
        if (l == m) return true;
    return false;
}

// The sending site in this process, with the relay as its SMTP server.
class RealRelaySite : public workdir_test {
protected:
    std::unique_ptr<aiosmtpd_relay> relay;

    void SetUp() override {
        workdir_test::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        if (!aiosmtpd_available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        std::filesystem::create_directories(dir + "/relay");
        relay = std::make_unique<aiosmtpd_relay>(dir + "/relay");
        ASSERT_TRUE(relay->ok()) << relay->errors();
        settings_t& c = cfg_mut();
        c.sitefile = dir + "/sites";
        c.pwdfile = dir + "/passwords";
        c.smtphost = "localhost";
        c.admin_email = ADMIN;
        c.xmit_time = 3;
        c.email_time = 1;
        smtp_set_port(relay->port());
        proc().local_host = "alpha.test";
        proc().local_user = "velkd";
        write_text(c.pwdfile, std::string("shared: ") + SHARED_KEY + "\n");
        ASSERT_EQ(chmod(c.pwdfile.c_str(), 0600), 0);
    }

    void TearDown() override {
        replication_reset();
        relay.reset();
        workdir_test::TearDown();
    }
};

// ---- Entries by mail ------------------------------------------------------------

class MailReplication : public RealRelaySite {
protected:
    void SetUp() override {
        RealRelaySite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settings_t& c = cfg_mut();
        c.velkdir = dir + "/db";
        for (const char* cat : {"misc", "rock"}) std::filesystem::create_directories(c.velkdir + "/" + cat);
        set_categories({"misc", "rock"});
    }

    // A receiving site whose mail interface requires the checksum made with
    // the key stored under "shared" in its own password file (mode 0600).
    static std::unique_ptr<temp_install> receiver(const std::string& key,
                                                  const std::string& reply_host) {
        install_options o;
        o.rules = std::vector<std::string>{
            "host_perms: ceh default connect post update get put nopasswd",
            "host_perms: s default connect post update get put shared"};
        auto b = std::make_unique<temp_install>(o);
        b->set("pwdfile", b->root() + "/passwords");
        b->set("smtphost", reply_host);
        if (!b->write_access() || !b->write_file("passwords", "shared: " + key + "\n") ||
            chmod((b->root() + "/passwords").c_str(), 0600) != 0)
            return nullptr;
        return b;
    }
};

TEST_F(MailReplication, OneMessagePerEntryAcceptedUnderTheSharedKeyOnly) {
    struct queued {
        std::string cat, title;
        test_entry e;
    };
    // Queue order: category position, then disc ID.
    std::vector<queued> q = {{"misc", "Mail / Misc", make_entry(700, "Mail / Misc")},
                             {"rock", "Mail / Rock", make_entry(701, "Mail / Rock")}};
    std::string history = "Start beta.test\n";
    for (const queued& x : q) {
        write_text(cfg().velkdir + "/" + x.cat + "/" + x.e.id, x.e.text);
        history += x.cat + "/" + x.e.id + "\n";
    }
    write_text(cfg().hist_path, history);
    write_text(cfg().sitefile, "beta.test smtp inbox - shared\n");
    const site_record* r = site_find("beta.test", site_scan::transmit);
    ASSERT_NE(r, nullptr);
    site_record rec = *r;
    site_close();
    transmit_site(rec);

    std::vector<std::string> log = log_messages();
    EXPECT_TRUE(logged(log, "Completed transmit to beta.test.")) << log_text();
    EXPECT_EQ(read_file(cfg().hist_path), "");
    EXPECT_EQ(hist_count("beta.test"), 0);
    ASSERT_EQ(relay->count(), 2);

    std::optional<tea_key> key = password_lookup("shared");
    ASSERT_TRUE(key);
    std::vector<std::string> relayed;
    for (std::size_t i = 0; i < q.size(); i++) {
        SCOPED_TRACE(q[i].cat + "/" + q[i].e.id);
        std::optional<captured_mail> m = relay->message(static_cast<int>(i));
        ASSERT_TRUE(m);
        const std::string subject = "velk " + q[i].cat + " " + q[i].e.id;
        EXPECT_EQ(m->helo, "alpha.test");
        EXPECT_EQ(m->mail_from, ADMIN);
        EXPECT_EQ(m->rcpt, std::vector<std::string>{"inbox@beta.test"});
        EXPECT_EQ(m->header("Subject"), subject);
        EXPECT_EQ(m->header("To"), "inbox@beta.test");
        EXPECT_EQ(m->header("From"), ADMIN);

        // Both parts carry the entry and the same checksum, made with the
        // shared key over the entry, the sender and the subject.
        std::vector<mime_part> parts = parts_of(*m);
        ASSERT_EQ(parts.size(), 2u) << m->data.substr(0, 400);
        std::FILE* f = std::fopen((cfg().velkdir + "/" + q[i].cat + "/" + q[i].e.id).c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::uint32_t sum = 0;
        char reason[256];
        bool summed = mail_crc(&sum, f, ADMIN, subject.c_str(), reason);
        std::fclose(f);
        ASSERT_TRUE(summed) << reason;
        for (const mime_part& p : parts) {
            EXPECT_EQ(p.text, q[i].e.text);
            std::string crc = p.header("X-Velkd-CRC");
            EXPECT_EQ(read_validation_string(crc.c_str(), 0, &*key), std::optional<std::uint32_t>(sum))
                << crc;
            EXPECT_NE(read_validation_string(crc.c_str(), 0, nullptr), std::optional<std::uint32_t>(sum))
                << "checksum not made with the shared key";
        }
        relayed.push_back(m->data);
    }

    // Each message handed to the receiver's "velkd -m" as a mail system
    // delivers it to a program (LF line ends) and as the relay received it.
    struct row {
        const char* name;
        const char* key;
        bool lf;
        bool lands;
    } rows[] = {{"same key, LF", SHARED_KEY, true, true},
                {"same key, CR LF", SHARED_KEY, false, true},
                {"other key, LF", OTHER_KEY, true, false}};
    refused_smtp_address reply_host;
    if (reply_host.addr.empty())
        GTEST_SKIP() << "every loopback address tried has a server on the SMTP port";
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        std::unique_ptr<temp_install> b = receiver(rw.key, reply_host.addr);
        ASSERT_TRUE(b && b->ok());
        for (std::size_t i = 0; i < q.size(); i++) {
            std::string message = rw.lf ? crlf_to_lf(relayed[i]) : relayed[i];
            run_result got = run_velkd({"-a", b->access_path(), "-m"}, {}, message);
            EXPECT_FALSE(got.timed_out);
            std::string posted = b->postdir() + "/" + q[i].cat + "/" + q[i].e.id;
            if (rw.lands) {
                EXPECT_EQ(got.status, 0) << got.err;
                ASSERT_TRUE(exists(posted)) << got.err << read_file(b->log_path());
                std::string text = read_file(posted);
                EXPECT_NE(text.find("DISCID=" + q[i].e.id + "\n"), std::string::npos) << text;
                EXPECT_NE(text.find("\nDTITLE=" + q[i].title + "\n"), std::string::npos) << text;
            } else {
                EXPECT_FALSE(exists(posted));
                std::string log_text = read_file(b->log_path());
                EXPECT_NE(log_text.find("CRC in email"), std::string::npos) << log_text << got.err;
            }
        }
    }
}

// ---- Commands by mail ----------------------------------------------------------

class MailedGroupCommand : public RealRelaySite {
protected:
    std::unique_ptr<daemon_site> b;

    void SetUp() override {
        RealRelaySite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        b = std::make_unique<daemon_site>();
        ASSERT_TRUE(b->start());
        write_text(cfg().sitefile, velkp_line("localhost", b->port) + "beta.test smtp inbox\n" +
                                       "pair group localhost beta.test\n");
    }

    void TearDown() override {
        b.reset();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        RealRelaySite::TearDown();
    }

    // The text of the daemon's one-line reply to a command, after its code.
    std::string direct_reply(const std::string& command) {
        line_client c(b->port, 2000);
        if (!c.ok()) return "<no connection>";
        c.read_reply();
        c.send_line(command);
        std::string l = c.read_reply().line;
        c.send_line("quit");
        if (l.size() < 6) return "<short reply>";
        return l.substr(4, l.size() - 6);
    }
};

TEST_F(MailedGroupCommand, VelkpSiteAnswersAndMailSiteGetsTheFormEncodedCommand) {
    const std::string ver = direct_reply("ver");
    ASSERT_NE(ver.find("1.4b41"), std::string::npos) << ver;
    const std::string mailed = "Email command sent to inbox@beta.test, return addr " +
                               std::string(ADMIN) + ".\n";
    struct row {
        const char* command;
        const char* level;
        std::string velkp_out;  // what the velkp site's part prints
        const char* body;       // the mailed request line
        const char* logged;     // logged for the velkp site, or nullptr
    } rows[] = {
        {"ver", "default", ver + "\n",
         "cmd=ver&hello=velkd+alpha.test+velkd+1.4b41PL0&proto=1\n", nullptr},
        // Not a command the velkp site knows; the mail site still gets it.
        {"a+b c", "2", "Unable to issue command.\n",
         "cmd=a%2Bb+c&hello=velkd+alpha.test+velkd+1.4b41PL0&proto=2\n",
         "Unexpected response from server localhost for command \"a+b c\": "},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        testing::internal::CaptureStdout();
        command_run("pair", r.command, r.level);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, r.velkp_out + "\n\n" + mailed);
        if (r.logged != nullptr) {
            bool found = false;
            for (const std::string& l : log_messages()) found = found || l.rfind(r.logged, 0) == 0;
            EXPECT_TRUE(found) << log_text();
        }

        std::optional<captured_mail> m = relay->message(n++);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->mail_from, ADMIN);
        EXPECT_EQ(m->rcpt, std::vector<std::string>{"inbox@beta.test"});
        EXPECT_EQ(m->header("To"), "inbox@beta.test");
        std::string subject = m->header("Subject");
        const std::string prefix = "velk #command cmd_";
        ASSERT_EQ(subject.size(), prefix.size() + 8) << subject;
        EXPECT_EQ(subject.rfind(prefix, 0), 0u) << subject;
        EXPECT_EQ(subject.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos)
            << subject;
        std::vector<mime_part> parts = parts_of(*m);
        ASSERT_EQ(parts.size(), 2u) << m->data.substr(0, 400);
        for (const mime_part& p : parts) EXPECT_EQ(p.text, r.body) << p.header("Content-Transfer-Encoding");
    }
    EXPECT_EQ(relay->count(), n);
}

}  // namespace
