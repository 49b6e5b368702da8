// Outgoing mail through a real SMTP server (Debian's python3-aiosmtpd) on a
// loopback port, with the harness's capturing handler: envelope,
// helo name, header order, the three body forms, the checksum header and
// dot-stuffing as the relay saw them. Skipped when aiosmtpd is missing.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/mail_mac.h"
#include "codec/tea.h"
#include "codec/validation.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "support/codec_text.h"
#include "support/harness.h"
#include "support/smtp_relay.h"
#include "support/unit_env.h"

using namespace velktest;

namespace {

// Drives the SMTP client against a relay started anew for each test and compares what the relay
// captured with what the codec functions give for the same text. SetUp points process-wide state
// (settings, SMTP port, local host name) at the relay. A test then opens the connection, sends,
// quits, and reads the captured mails by index in sending order. Expected checksums and MACs are
// recomputed from the same temporary files, so these stay open until after the sends. The refusal
// test captures nothing and looks at the connection state and the log instead.
class RealRelay : public workdir_test {
protected:
    std::optional<aiosmtpd_relay> relay;

    void SetUp() override {
        workdir_test::SetUp();
        // With SIGPIPE ignored, a write to a connection the relay has already dropped comes back
        // as an error instead of killing the whole test program.
        std::signal(SIGPIPE, SIG_IGN);
        // Skipping returns from SetUp with relay still empty; TearDown runs all the same and its
        // reset() of an empty optional does nothing.
        if (!aiosmtpd_available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
        relay.emplace(dir);
        ASSERT_TRUE(relay->ok()) << relay->errors();

        settings_t& c = cfg_mut();
        c.smtphost = "localhost";
        c.admin_email = "velk-admin@alpha.test";
        c.xmit_time = 5;
        smtp_set_port(relay->port());
        proc().local_host = "alpha.test";
    }

    void TearDown() override {
        // A test that stops at a failed ASSERT never reaches smtp_quit, so the connection is
        // closed here, before the relay goes away. The port and host name are process-wide and
        // must be put back for later tests.
        remote_close();
        smtp_set_port(0);
        proc().local_host = "unknown";
        relay.reset();
        workdir_test::TearDown();
    }

    // The n-th captured message, waiting a little for the handler to write it.
    std::optional<captured_mail> message(int n) { return relay->message(n); }

    // Returns null if no temporary file can be made, which callers must check. The stream is left
    // positioned after the text, so whoever reads it has to start from the beginning. The caller
    // closes it, and that also removes the file.
    static FILE* body_file(const std::string& text) {
        FILE* f = std::tmpfile();
        if (f != nullptr) std::fwrite(text.data(), 1, text.size(), f);
        return f;
    }
};

// Order matters: the captured header names are compared with this list as a whole vector.
const std::vector<std::string> ENVELOPE_HEADERS = {
    "Return-Path", "From", "X-Velkd-From", "X-Velkd-Echo", "X-Sender", "To", "Subject",
    "Mime-Version"};

TEST_F(RealRelay, ThreeBodyFormsOverOneConnection) {
    // Each line strains an encoding: lone and leading dots need dot-stuffing in plain text, the
    // byte E9 and the "=" need escaping in quoted-printable, and the 300-character line exceeds
    // its 76-character limit and needs soft breaks.
    const std::string body = "DISCID=10025602\n.\n..two\n.one\nCaf\xE9 au lait = 1\n" +
                             std::string(300, 'w') + "\nend\n";
    const tea_key key = {{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}};
    ASSERT_TRUE(smtp_open());
    FILE* f = body_file(body);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(smtp_send_mail(f, "velk rock 10025602", "inbox@beta.test", "inbox@beta.test",
                               "velk-admin@alpha.test", "echo-1", MAIL_MODE_MULTIPART, 0, &key));
    // The same stream is sent a second time, now with the default key (null) and no echo text. The
    // address and the To text are separate arguments, so they can differ.
    EXPECT_TRUE(smtp_send_mail(f, "velk rock 10025602", "inbox@beta.test", "Beta <inbox@beta.test>",
                               "velk-admin@alpha.test", nullptr, MAIL_MODE_QP, 0, nullptr));
    const std::string plain = "line one\n.\n..x\n.y\nno final line feed";
    FILE* g = body_file(plain);
    ASSERT_NE(g, nullptr);
    // The 77 is not the length of this 36-byte text, so finding it in Content-Length shows that
    // the argument is passed through. The sender also differs from admin_email on purpose, to tell
    // From and X-Velkd-From apart.
    EXPECT_TRUE(smtp_send_mail(g, "velk #command cmd_1", "cmd@beta.test", "cmd@beta.test",
                               "bounce@alpha.test", nullptr, 0, 77, nullptr));
    smtp_quit();

    char reason[256];
    std::uint32_t sum = 0, plain_sum = 0;
    ASSERT_TRUE(mail_crc(&sum, f, "velk-admin@alpha.test", "velk rock 10025602", reason));
    ASSERT_TRUE(mail_crc(&plain_sum, g, "velk-admin@alpha.test", "velk #command cmd_1", reason));
    char mac[MAIL_MAC_LEN + 1], default_mac[MAIL_MAC_LEN + 1];
    ASSERT_TRUE(mail_mac(mac, f, "velk-admin@alpha.test", "velk rock 10025602", &key));
    ASSERT_TRUE(mail_mac(default_mac, f, "velk-admin@alpha.test", "velk rock 10025602", nullptr));
    std::fclose(f);
    std::fclose(g);

    // Two-part form.
    std::optional<captured_mail> m = message(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->helo, "alpha.test");  // the bare "helo" was refused
    EXPECT_EQ(m->mail_from, "velk-admin@alpha.test");
    EXPECT_EQ(m->rcpt, std::vector<std::string>{"inbox@beta.test"});
    std::vector<std::string> want = ENVELOPE_HEADERS;
    want.push_back("Content-Type");
    EXPECT_EQ(m->header_names(), want);
    EXPECT_EQ(m->header("X-Velkd-Echo"), "echo-1");
    EXPECT_EQ(m->header("X-Sender"), "VELKD v1.4b41PL0");
    std::string ct = m->header("Content-Type");
    std::size_t q = ct.find("boundary=\"");
    ASSERT_NE(q, std::string::npos) << ct;
    // The marker boundary=" is 10 characters long; dropping one more for the closing quote gives
    // size - q - 11. This relies on the boundary being the last parameter, which the next check
    // confirms by rebuilding the whole header.
    std::string boundary = ct.substr(q + 10, ct.size() - q - 11);
    EXPECT_EQ(ct, "multipart/alternative; charset=iso-8859-1;\n\tboundary=\"" + boundary + "\"");
    ASSERT_EQ(boundary.size(), std::strlen("---=====velkd_") + 16 + 1);
    EXPECT_EQ(boundary.rfind("---=====velkd_", 0), 0u);

    std::vector<std::string> parts;
    std::size_t at = m->body.find("--" + boundary + "\r\n");
    ASSERT_EQ(at, 0u) << m->body.substr(0, 200);
    while (at != std::string::npos) {
        // The 4 skips the leading "--" and the CRLF that surround the boundary in a delimiter
        // line.
        std::size_t start = at + boundary.size() + 4;
        std::size_t next = m->body.find("\r\n--" + boundary, start);
        if (next == std::string::npos) break;
        // The part keeps the CRLF in front of the next delimiter (next + 2), so that the decoded
        // text can be compared with the body including its last line feed.
        parts.push_back(m->body.substr(start, next + 2 - start));
        // The closing delimiter is the boundary plus 6 characters: "--" before it, "--" and CRLF
        // after. Finding it ends the loop; otherwise next + 2 is the start of the following part's
        // delimiter.
        at = m->body.compare(next + 2, boundary.size() + 6, "--" + boundary + "--\r\n") == 0
                 ? std::string::npos
                 : next + 2;
    }
    ASSERT_EQ(parts.size(), 2u);
    std::string crcs[2];
    const char* encodings[2] = {"base64", "quoted-printable"};
    codec_fn decoders[2] = {b64_decoder, qp_decoder};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(encodings[i]);
        captured_mail part;
        split_mail(parts[i], part.headers, part.body);
        EXPECT_EQ(part.header_names(), (std::vector<std::string>{
                                           "Content-Type", "Content-Transfer-Encoding",
                                           "X-Velkd-CRC", "X-Velkd-MAC"}));
        // One MAC is expected in both parts, as it was computed from the unencoded text and so
        // does not depend on the transfer encoding.
        EXPECT_EQ(part.header("X-Velkd-MAC"), mac);
        EXPECT_EQ(part.header("Content-Type"), "text/plain; charset=iso-8859-1");
        EXPECT_EQ(part.header("Content-Transfer-Encoding"), encodings[i]);
        crcs[i] = part.header("X-Velkd-CRC");
        EXPECT_EQ(decode_text(decoders[i], crlf_to_lf(part.body)), body);
    }
    EXPECT_EQ(crcs[0], crcs[1]);
    // The header text must be read back with the key it was sent under; the result is then the
    // plain sum that mail_crc gave for the file.
    EXPECT_EQ(read_validation_string(crcs[0].c_str(), 0, &key), std::optional<std::uint32_t>(sum));

    // One quoted-printable part under the default key.
    m = message(1);
    ASSERT_TRUE(m);
    want = ENVELOPE_HEADERS;
    want.erase(want.begin() + 3);  // no echo text
    for (const char* h : {"Content-Type", "Content-Transfer-Encoding", "X-Velkd-CRC", "X-Velkd-MAC"})
        want.push_back(h);
    EXPECT_EQ(m->header_names(), want);
    EXPECT_EQ(m->header("To"), "Beta <inbox@beta.test>");
    EXPECT_EQ(m->header("Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(decode_text(qp_decoder, crlf_to_lf(m->body)), body);
    EXPECT_EQ(read_validation_string(m->header("X-Velkd-CRC").c_str(), 0, nullptr),
              std::optional<std::uint32_t>(sum));
    EXPECT_EQ(m->header("X-Velkd-MAC"), default_mac);

    // Plain 7-bit text: dot-stuffed lines arrive as they were, the last line
    // gets its line feed.
    m = message(2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mail_from, "bounce@alpha.test");
    EXPECT_EQ(m->header("From"), "bounce@alpha.test");
    EXPECT_EQ(m->header("X-Velkd-From"), "velk-admin@alpha.test");
    EXPECT_EQ(m->header("Content-Length"), "77");
    EXPECT_EQ(m->header("Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(m->header("Content-Transfer-Encoding"), "7bit");
    EXPECT_EQ(m->body, "line one\r\n.\r\n..x\r\n.y\r\nno final line feed\r\n");
    EXPECT_EQ(read_validation_string(m->header("X-Velkd-CRC").c_str(), 0, nullptr),
              std::optional<std::uint32_t>(plain_sum));
}

TEST_F(RealRelay, RefusedRecipientLeavesConnectionForQuit) {
    ASSERT_TRUE(smtp_open());
    FILE* f = body_file("x\n");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(smtp_send_mail(f, "s", "nobody@beta.test", "nobody@beta.test",
                                "velk-admin@alpha.test", nullptr, 0, 0, nullptr));
    std::fclose(f);
    // A refused recipient fails the send but must not drop the connection: the descriptor stays
    // valid until smtp_quit sets it to -1.
    EXPECT_GE(remote().fd, 0);
    smtp_quit();
    EXPECT_EQ(remote().fd, -1);
    bool logged = false;
    for (const std::string& l : log_messages())
        logged = logged || l.find("Failed to handshake with localhost SMTP server: unexpected "
                                  "server response: 550 5.1.1 No such user here") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(relay->count(), 0);
}

}  // namespace
