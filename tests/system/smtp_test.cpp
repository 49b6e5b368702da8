// Outgoing mail through a real SMTP server (Debian's python3-aiosmtpd) on a
// loopback port, with a capturing handler written by the test: envelope,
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
#include "codec/tea.h"
#include "codec/validation.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/unit_env.h"

using namespace velktest;

namespace {

// Refuses recipients "nobody@..."; writes each message to <dir>/msgN: the
// helo name, envelope lines, a blank line and the data exactly as received
// (transparency dots removed).
constexpr const char* CAPTURE_PY = R"(import os

class Capture:
    @classmethod
    def from_cli(cls, parser, *args):
        h = cls()
        h.outdir = args[0]
        h.count = 0
        return h

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith('nobody@'):
            return '550 5.1.1 No such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        tmp = os.path.join(self.outdir, '.part')
        with open(tmp, 'wb') as f:
            f.write(('HELO:%s\n' % session.host_name).encode())
            f.write(('MAIL FROM:%s\n' % envelope.mail_from).encode())
            for r in envelope.rcpt_tos:
                f.write(('RCPT TO:%s\n' % r).encode())
            f.write(b'\n')
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(self.outdir, 'msg%d' % self.count))
        self.count += 1
        return '250 OK captured'
)";

std::vector<std::string> split_crlf(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t e = s.find("\r\n", at);
        if (e == std::string::npos) {
            out.push_back(s.substr(at));
            break;
        }
        out.push_back(s.substr(at, e - at));
        at = e + 2;
    }
    return out;
}

// One captured message.
struct captured {
    std::string helo, mail_from;
    std::vector<std::string> rcpt;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;  // after the blank line, CR LF kept
};

// Headers (continuation lines joined to their header) and the rest.
void split_message(const std::string& data, std::vector<std::pair<std::string, std::string>>& h,
                   std::string& body) {
    std::size_t end = data.find("\r\n\r\n");
    std::string head = end == std::string::npos ? data : data.substr(0, end);
    body = end == std::string::npos ? "" : data.substr(end + 4);
    for (const std::string& l : split_crlf(head)) {
        if (!l.empty() && (l[0] == '\t' || l[0] == ' ') && !h.empty()) {
            h.back().second += "\n" + l;
            continue;
        }
        std::size_t colon = l.find(": ");
        if (colon == std::string::npos)
            h.emplace_back(l, "");
        else
            h.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }
}

std::optional<captured> parse_capture(const std::string& raw) {
    std::size_t blank = raw.find("\n\n");
    if (blank == std::string::npos) return std::nullopt;
    captured c;
    std::size_t at = 0;
    while (at < blank) {
        std::size_t nl = raw.find('\n', at);
        std::string l = raw.substr(at, nl - at);
        at = nl + 1;
        if (l.rfind("HELO:", 0) == 0) c.helo = l.substr(5);
        if (l.rfind("MAIL FROM:", 0) == 0) c.mail_from = l.substr(10);
        if (l.rfind("RCPT TO:", 0) == 0) c.rcpt.push_back(l.substr(8));
    }
    split_message(raw.substr(blank + 2), c.headers, c.body);
    return c;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& h) {
    std::vector<std::string> out;
    for (const auto& kv : h) out.push_back(kv.first);
    return out;
}

std::string header(const std::vector<std::pair<std::string, std::string>>& h,
                   const std::string& name) {
    for (const auto& kv : h)
        if (kv.first == name) return kv.second;
    return "<missing>";
}

std::string lf_lines(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

std::string decode(codec_fn fn, const std::string& text) {
    std::string out;
    const char* o = nullptr;
    std::size_t len = 0;
    if (fn(codec_step::start, nullptr, &o, &len) != codec_rc::ok) return "<start failed>";
    len = text.size();
    if (fn(codec_step::decode, text.c_str(), &o, &len) != codec_rc::ok) return "<decode failed>";
    out.append(o, len);
    len = 0;
    if (fn(codec_step::finish, nullptr, &o, &len) != codec_rc::ok) return "<finish failed>";
    out.append(o, len);
    return out;
}

class RealRelay : public workdir_test {
protected:
    pid_t relay = -1;
    int port = -1;
    std::string spool, py_dir;

    void SetUp() override {
        workdir_test::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        run_result probe = run_program("/usr/bin/python3", {"-c", "import aiosmtpd"}, {});
        if (probe.status != 0) GTEST_SKIP() << "python3-aiosmtpd is not installed";

        spool = dir + "/spool";
        py_dir = dir + "/py";
        std::filesystem::create_directories(spool);
        std::filesystem::create_directories(py_dir);
        FILE* f = std::fopen((py_dir + "/velk_capture.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(CAPTURE_PY, f);
        std::fclose(f);

        port = free_port();
        ASSERT_GT(port, 0);
        std::string listen = "127.0.0.1:" + std::to_string(port);
        background_io io;
        io.out = "/dev/null";
        io.err = dir + "/relay.err";
        io.env = {{"PYTHONPATH", py_dir}};
        relay = spawn_background("/usr/bin/python3",
                                 {"python3", "-m", "aiosmtpd", "-n", "-l", listen, "-c",
                                  "velk_capture.Capture", spool},
                                 io);
        ASSERT_GT(relay, 0);
        bool exited = false;
        bool up = wait_listening(port, 10000, relay, "127.0.0.1", &exited);
        if (exited) relay = -1;  // reaped already
        ASSERT_TRUE(up) << read_file(dir + "/relay.err");

        settings_t& c = cfg_mut();
        c.smtphost = "localhost";
        c.admin_email = "velk-admin@alpha.test";
        c.xmit_time = 5;
        smtp_set_port(port);
        proc().local_host = "alpha.test";
    }

    void TearDown() override {
        remote_close();
        smtp_set_port(0);
        proc().local_host = "unknown";
        stop_pid(relay, 3000);
        workdir_test::TearDown();
    }

    // The n-th captured message, waiting a little for the handler to write it.
    std::optional<captured> message(int n) {
        std::string path = spool + "/msg" + std::to_string(n);
        eventually([&] { return access(path.c_str(), F_OK) == 0; }, 3000, 10);
        return parse_capture(read_file(path));
    }

    static FILE* body_file(const std::string& text) {
        FILE* f = std::tmpfile();
        if (f != nullptr) std::fwrite(text.data(), 1, text.size(), f);
        return f;
    }
};

const std::vector<std::string> ENVELOPE_HEADERS = {
    "Return-Path", "From", "X-Velkd-From", "X-Velkd-Echo", "X-Sender", "To", "Subject",
    "Mime-Version"};

TEST_F(RealRelay, ThreeBodyFormsOverOneConnection) {
    const std::string body = "DISCID=10025602\n.\n..two\n.one\nCaf\xE9 au lait = 1\n" +
                             std::string(300, 'w') + "\nend\n";
    const tea_key key = {{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}};
    ASSERT_EQ(smtp_open(), 1);
    FILE* f = body_file(body);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(smtp_send_mail(f, "velk rock 10025602", "inbox@beta.test", "inbox@beta.test",
                             "velk-admin@alpha.test", "echo-1", MAIL_MODE_MULTIPART, 0, &key),
              1);
    EXPECT_EQ(smtp_send_mail(f, "velk rock 10025602", "inbox@beta.test", "Beta <inbox@beta.test>",
                             "velk-admin@alpha.test", nullptr, MAIL_MODE_QP, 0, nullptr),
              1);
    const std::string plain = "line one\n.\n..x\n.y\nno final line feed";
    FILE* g = body_file(plain);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(smtp_send_mail(g, "velk #command cmd_1", "cmd@beta.test", "cmd@beta.test",
                             "bounce@alpha.test", nullptr, 0, 77, nullptr),
              1);
    smtp_quit();

    char reason[256];
    std::uint32_t sum = 0, plain_sum = 0;
    ASSERT_TRUE(mail_crc(&sum, f, "velk-admin@alpha.test", "velk rock 10025602", reason));
    ASSERT_TRUE(mail_crc(&plain_sum, g, "velk-admin@alpha.test", "velk #command cmd_1", reason));
    std::fclose(f);
    std::fclose(g);

    // Two-part form.
    std::optional<captured> m = message(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->helo, "alpha.test");  // the bare "helo" was refused
    EXPECT_EQ(m->mail_from, "velk-admin@alpha.test");
    EXPECT_EQ(m->rcpt, std::vector<std::string>{"inbox@beta.test"});
    std::vector<std::string> want = ENVELOPE_HEADERS;
    want.push_back("Content-Type");
    EXPECT_EQ(names(m->headers), want);
    EXPECT_EQ(header(m->headers, "X-Velkd-Echo"), "echo-1");
    EXPECT_EQ(header(m->headers, "X-Sender"), "VELKD v1.4b41PL0");
    std::string ct = header(m->headers, "Content-Type");
    std::size_t q = ct.find("boundary=\"");
    ASSERT_NE(q, std::string::npos) << ct;
    std::string boundary = ct.substr(q + 10, ct.size() - q - 11);
    EXPECT_EQ(ct, "multipart/alternative; charset=iso-8859-1;\n\tboundary=\"" + boundary + "\"");
    ASSERT_EQ(boundary.size(), std::strlen("---=====velkd_") + 16 + 1);
    EXPECT_EQ(boundary.rfind("---=====velkd_", 0), 0u);

    std::vector<std::string> parts;
    std::size_t at = m->body.find("--" + boundary + "\r\n");
    ASSERT_EQ(at, 0u) << m->body.substr(0, 200);
    while (at != std::string::npos) {
        std::size_t start = at + boundary.size() + 4;
        std::size_t next = m->body.find("\r\n--" + boundary, start);
        if (next == std::string::npos) break;
        parts.push_back(m->body.substr(start, next + 2 - start));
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
        std::vector<std::pair<std::string, std::string>> h;
        std::string text;
        split_message(parts[i], h, text);
        EXPECT_EQ(names(h), (std::vector<std::string>{"Content-Type", "Content-Transfer-Encoding",
                                                      "X-Velkd-CRC"}));
        EXPECT_EQ(header(h, "Content-Type"), "text/plain; charset=iso-8859-1");
        EXPECT_EQ(header(h, "Content-Transfer-Encoding"), encodings[i]);
        crcs[i] = header(h, "X-Velkd-CRC");
        EXPECT_EQ(decode(decoders[i], lf_lines(text)), body);
    }
    EXPECT_EQ(crcs[0], crcs[1]);
    EXPECT_EQ(read_validation_string(crcs[0].c_str(), 0, &key), std::optional<std::uint32_t>(sum));

    // One quoted-printable part under the default key.
    m = message(1);
    ASSERT_TRUE(m);
    want = ENVELOPE_HEADERS;
    want.erase(want.begin() + 3);  // no echo text
    for (const char* h : {"Content-Type", "Content-Transfer-Encoding", "X-Velkd-CRC"})
        want.push_back(h);
    EXPECT_EQ(names(m->headers), want);
    EXPECT_EQ(header(m->headers, "To"), "Beta <inbox@beta.test>");
    EXPECT_EQ(header(m->headers, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(decode(qp_decoder, lf_lines(m->body)), body);
    EXPECT_EQ(read_validation_string(header(m->headers, "X-Velkd-CRC").c_str(), 0, nullptr),
              std::optional<std::uint32_t>(sum));

    // Plain 7-bit text: dot-stuffed lines arrive as they were, the last line
    // gets its line feed.
    m = message(2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mail_from, "bounce@alpha.test");
    EXPECT_EQ(header(m->headers, "From"), "bounce@alpha.test");
    EXPECT_EQ(header(m->headers, "X-Velkd-From"), "velk-admin@alpha.test");
    EXPECT_EQ(header(m->headers, "Content-Length"), "77");
    EXPECT_EQ(header(m->headers, "Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(header(m->headers, "Content-Transfer-Encoding"), "7bit");
    EXPECT_EQ(m->body, "line one\r\n.\r\n..x\r\n.y\r\nno final line feed\r\n");
    EXPECT_EQ(read_validation_string(header(m->headers, "X-Velkd-CRC").c_str(), 0, nullptr),
              std::optional<std::uint32_t>(plain_sum));
}

TEST_F(RealRelay, RefusedRecipientLeavesConnectionForQuit) {
    ASSERT_EQ(smtp_open(), 1);
    FILE* f = body_file("x\n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(smtp_send_mail(f, "s", "nobody@beta.test", "nobody@beta.test",
                             "velk-admin@alpha.test", nullptr, 0, 0, nullptr),
              0);
    std::fclose(f);
    EXPECT_GE(remote().fd, 0);
    smtp_quit();
    EXPECT_EQ(remote().fd, -1);
    bool logged = false;
    for (const std::string& l : log_messages())
        logged = logged || l.find("Failed to handshake with localhost SMTP server: unexpected "
                                  "server response: 550 5.1.1 No such user here") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(std::filesystem::exists(spool + "/msg0"));
}

}  // namespace
