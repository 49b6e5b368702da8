// The SMTP client against a scripted relay on a loopback port: the greeting
// and the two forms of "helo", the exact transcript of a 7-bit message, the
// checksum header, dot-stuffing, and the failure paths (refused commands,
// output from the relay before the final ".").
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "codec/crc.h"
#include "codec/mail_mac.h"
#include "codec/validation.h"
#include "log/log.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "net_env.h"
#include "scripted_peer.h"

namespace {

using peer::scripted_peer;

// Gives the tests a relay name and an admin address on top of the base fixture, and builds peer
// scripts in layers: accepting() extends greeted(), which plays the opening exchange.
class Smtp : public net_test {
protected:
    void SetUp() override {
        net_test::SetUp();
        // The name returns in every expected log message. The admin address below returns in the
        // X-Velkd-From header and goes into the checksum and the MAC, so changing either one
        // changes the expected texts.
        cfg_mut().smtphost = "peer.test";
        cfg_mut().admin_email = "admin@here";
    }
    void TearDown() override {
        // The port is kept outside the fixture object, so without this reset the port of a
        // finished peer would carry over into the next test.
        smtp_set_port(0);
        net_test::TearDown();
    }
    // Greeting and a bare "helo" accepted, then the given steps.
    static std::vector<peer::step> greeted(std::vector<peer::step> more) {
        // line() takes whatever line the client sends and does not compare it with "helo"; the
        // wording is checked later, through received().
        std::vector<peer::step> s = {peer::send("220 relay ready\r\n"), peer::line(),
                                     peer::send("250 relay\r\n")};
        s.insert(s.end(), more.begin(), more.end());
        return s;
    }
    // The envelope and data commands accepted, the message read to its end.
    static std::vector<peer::step> accepting() {
        // The three reads before the 354 reply take "mail from", "rcpt to" and "data". until()
        // compares whole lines, so a stuffed "..\r\n" in the body does not end the read, only
        // ".\r\n" does. The last line() takes "quit".
        return greeted({peer::line(), peer::send("250 sender ok\r\n"), peer::line(),
                        peer::send("250 recipient ok\r\n"), peer::line(),
                        peer::send("354 go ahead\r\n"), peer::until(".\r\n"),
                        peer::send("250 queued\r\n"), peer::line()});
    }
};

TEST_F(Smtp, OpenGreetsBareThenWithHostName) {
    // The second form of "helo" carries this machine's own name, so the expected text is built at
    // run time.
    const std::string host = proc().local_host;
    struct row {
        const char* name;
        std::vector<peer::step> script;
        bool result;
        std::string sent;  // before "quit"
        // Left empty in the rows that succeed, where the log is not looked at.
        std::string message;
    } rows[] = {
        {"bare helo accepted",
         {peer::send("220 ready\r\n"), peer::line(), peer::send("250 hi\r\n")}, true, "helo\r\n", ""},
        {"multi-line greeting",
         {peer::send("220-first\r\n220 ready\r\n"), peer::line(), peer::send("250 hi\r\n")}, true,
         "helo\r\n", ""},
        {"bare helo refused",
         {peer::send("220 ready\r\n"), peer::line(), peer::send("501 Syntax: HELO hostname\r\n"),
          peer::line(), peer::send("250 hi\r\n")},
         true, "helo\r\nhelo " + host + "\r\n", ""},
        {"both forms refused",
         {peer::send("220 ready\r\n"), peer::line(), peer::send("501 Syntax\r\n"), peer::line(),
          peer::send("550 go away\r\n")},
         false, "helo\r\nhelo " + host + "\r\n",
         "Failed to handshake with peer.test SMTP server: unexpected server response: 550 go "
         "away"},
        {"no number in the reply",
         {peer::send("220 ready\r\n"), peer::line(), peer::send("what?\r\n")}, false, "helo\r\n",
         "Failed to handshake with peer.test SMTP server: unexpected server response: what?"},
        {"greeting refused", {peer::send("554 no service\r\n")}, false, "",
         "Failed to init peer.test SMTP server: unexpected server response: 554 no service"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Opening with trunc empties the log, so the count of exactly one message below belongs to
        // this row alone.
        std::ofstream(cfg().log_path, std::ios::trunc);
        // The constructor is already listening when it returns, so the client can connect even if
        // the peer's thread has not reached accept() yet. The port is known only from here on,
        // which is why smtp_set_port() follows in each row.
        scripted_peer p(r.script);
        smtp_set_port(p.port());
        EXPECT_EQ(smtp_open(), r.result);
        if (r.result) {
            // Quit comes before received(), because received() joins the peer's thread, and that
            // thread reads on until the client closes or the 4000 ms limit runs out. These scripts
            // have no step for "quit"; the peer's final read loop records it.
            smtp_quit();
            EXPECT_EQ(p.received(), r.sent + "quit\r\n");
        } else {
            // A failed open must leave no descriptor behind, and the exact comparison below also
            // shows that no "quit" was sent after the refusal.
            EXPECT_EQ(remote().fd, -1);
            EXPECT_EQ(p.received(), r.sent);
            EXPECT_EQ(logged(r.message).size(), 1u);
            EXPECT_EQ(flags_of(r.message), LOG_ERRORS | LOG_NET_ERR);
        }
    }
    // No peer runs here: with nothing listening on the port, connect() itself fails, and the log
    // message must carry the errno number in parentheses.
    smtp_set_port(unused_port());
    EXPECT_FALSE(smtp_open());
    EXPECT_EQ(logged("Failed to open peer.test SMTP server: connect failed (" +
                     std::to_string(ECONNREFUSED) + ")")
                  .size(),
              1u);
}

// The transcript with the value of one header (a run of upper-case
// hexadecimal digits of the given length) replaced by "<placeholder>"; the
// values found.
std::string without_value(const std::string& s, const std::string& name, int digits,
                          const std::string& placeholder, std::vector<std::string>* found) {
    // A value of another length or with lower-case digits does not match and stays in the text, so
    // the caller's comparison fails on it. Example: "A: 0F\r\nB" with name "A", 2 digits and
    // placeholder "<p>" gives "A: <p>\r\nB" and adds "0F" to found. The name goes into the pattern
    // unescaped, so it must not hold regex operators.
    const std::regex value(name + ": ([0-9A-F]{" + std::to_string(digits) + "})\r\n");
    std::string out;
    auto it = std::sregex_iterator(s.begin(), s.end(), value);
    std::size_t at = 0;
    for (; it != std::sregex_iterator(); ++it) {
        // Copies the text between the previous match and this one. position() counts from the
        // start of s, and at always stands just past the last match.
        out += s.substr(at, static_cast<std::size_t>(it->position()) - at);
        out += name + ": " + placeholder + "\r\n";
        at = static_cast<std::size_t>(it->position() + it->length());
        // Values are appended for every match, so a header that was sent twice shows up as a size
        // of 2 in the caller's check.
        found->push_back((*it)[1]);
    }
    // The tail after the last match; with no match at all this is the whole input, unchanged.
    return out + s.substr(at);
}

// The transcript with the checksum text replaced by "<crc>" and the MAC by
// "<mac>"; the texts found.
std::string without_crc(const std::string& s, std::vector<std::string>* crcs,
                        std::vector<std::string>* macs) {
    return without_value(without_value(s, "X-Velkd-CRC", 16, "<crc>", crcs), "X-Velkd-MAC", 64,
                         "<mac>", macs);
}

// The MAC of a body text under the key, as the receiving site computes it.
std::string mac_of(const std::string& body, const char* sender, const char* subject,
                   const tea_key* key) {
    // mail_mac() reads from a stream, so the text goes through a file first. If it fails,
    // "<failed>" is returned, which cannot equal a run of 64 hexadecimal digits, so the comparison
    // fails visibly.
    std::FILE* f = text_file(body);
    char mac[MAIL_MAC_LEN + 1] = {};
    bool ok = mail_mac(mac, f, sender, subject, key);
    std::fclose(f);
    return ok ? mac : "<failed>";
}

std::uint32_t text_crc(const std::string& s) {
    // Both the running checksum, started at 0, and the length are passed by pointer, hence the
    // local variables.
    std::uint32_t crc = 0;
    std::size_t len = s.size();
    cksum_crc(crc_mode::buffer, s.data(), &crc, &len);
    return crc;
}

TEST_F(Smtp, SevenBitMessageTranscript) {
    // Each line tries one case of dot-stuffing: "." becomes "..", "..two" becomes "...two" and
    // ".three" becomes "..three", while "first" stays as it is. The last line has no line feed and
    // must still go out with "\r\n", or the final "." would not stand on a line of its own.
    const std::string body = "first\n.\n..two\n.three\nlast without end";
    struct row {
        const char* name;
        // Passed through to Content-Length as given: the body has 37 bytes, yet the header must
        // say 42. Zero leaves the header out, as a null echo does for X-Velkd-Echo.
        long length;
        const char* echo;
        std::string extra_headers;
    } rows[] = {
        {"with length and echo", 42, "e1", "X-Velkd-Echo: e1\r\n"},
        {"no length, no echo", 0, nullptr, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scripted_peer p(accepting());
        smtp_set_port(p.port());
        ASSERT_TRUE(smtp_open());
        std::FILE* f = text_file(body);
        std::fseek(f, 0, SEEK_END);  // the body is read from its start anyway
        // In order, the texts end up in "Subject:", "rcpt to:", "To:" and the sender lines. The
        // envelope recipient and the displayed one differ on purpose here, so a mix-up shows in
        // the transcript.
        EXPECT_TRUE(smtp_send_mail(f, "velk rock 10025602", "inbox@beta", "To Beta <inbox@beta>",
                                   "sender@here", r.echo, 0, r.length, nullptr));
        std::fclose(f);
        smtp_quit();
        std::vector<std::string> crcs, macs;
        std::string got = without_crc(p.received(), &crcs, &macs);
        std::string want = "helo\r\n"
                           "mail from: sender@here\r\n"
                           "rcpt to: inbox@beta\r\n"
                           "data\r\n"
                           "Return-Path: sender@here\r\n"
                           "From: sender@here\r\n"
                           "X-Velkd-From: admin@here\r\n" +
                           r.extra_headers +
                           "X-Sender: VELKD v1.4b41PL0\r\n"
                           "To: To Beta <inbox@beta>\r\n"
                           "Subject: velk rock 10025602\r\n"
                           "Mime-Version: 1.0\r\n" +
                           (r.length > 0 ? "Content-Length: 42\r\n" : "") +
                           "Content-Type: text/plain; charset=us-ascii\r\n"
                           "Content-Transfer-Encoding: 7bit\r\n"
                           "X-Velkd-CRC: <crc>\r\n"
                           "X-Velkd-MAC: <mac>\r\n"
                           "\r\n"
                           "first\r\n"
                           "..\r\n"
                           "...two\r\n"
                           "..three\r\n"
                           "last without end\r\n"
                           ".\r\n"
                           "quit\r\n";
        EXPECT_EQ(got, want);
        ASSERT_EQ(crcs.size(), 1u);
        // The checksum covers the body, this server's address and the subject,
        // under the default key.
        std::uint32_t sum =
            text_crc(body) ^ text_crc("admin@here") ^ text_crc("velk rock 10025602");
        // The header text is decoded back to the 32-bit sum and compared as a number. The sum
        // joins the three checksums by exclusive or, so their order does not matter.
        EXPECT_EQ(read_validation_string(crcs[0].c_str(), 0, nullptr),
                  std::optional<std::uint32_t>(sum));
        ASSERT_EQ(macs.size(), 1u);
        // The sender in the MAC is the admin address, not the "sender@here" of the envelope.
        EXPECT_EQ(macs[0], mac_of(body, "admin@here", "velk rock 10025602", nullptr));
    }
}

TEST_F(Smtp, ChecksumUsesTheGivenKey) {
    const tea_key key = {{1, 2, 3, 4}};
    scripted_peer p(accepting());
    smtp_set_port(p.port());
    ASSERT_TRUE(smtp_open());
    std::FILE* f = text_file("x\n");
    ASSERT_TRUE(smtp_send_mail(f, "s", "r@x", "r@x", "a@x", nullptr, MAIL_MODE_QP, 0, &key));
    std::fclose(f);
    smtp_quit();
    std::vector<std::string> crcs, macs;
    std::string got = without_crc(p.received(), &crcs, &macs);
    ASSERT_EQ(crcs.size(), 1u);
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0], mac_of("x\n", "admin@here", "s", &key));
    // Without this check a client that ignored the key, and a mac_of() that did too, would still
    // agree with each other.
    EXPECT_NE(macs[0], mac_of("x\n", "admin@here", "s", nullptr));
    // The sum is taken over the file's own "x\n", although the line travels as "x\r\n".
    std::uint32_t sum = text_crc("x\n") ^ text_crc("admin@here") ^ text_crc("s");
    EXPECT_EQ(read_validation_string(crcs[0].c_str(), 0, &key), std::optional<std::uint32_t>(sum));
    // Under the default key the text may decode to another number or to nothing; both pass.
    EXPECT_NE(read_validation_string(crcs[0].c_str(), 0, nullptr),
              std::optional<std::uint32_t>(sum));
    // One quoted-printable part continues the message header.
    EXPECT_NE(got.find("Mime-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                       "Content-Transfer-Encoding: quoted-printable\r\n"
                       "X-Velkd-CRC: <crc>\r\nX-Velkd-MAC: <mac>\r\n\r\nx\r\n.\r\n"),
              std::string::npos)
        << got;
}

TEST_F(Smtp, SendFailuresStopBeforeTheFinalDot) {
    struct row {
        const char* name;
        std::vector<peer::step> steps;
        // Texts that end in "(" are only the start of the logged message; the part in parentheses
        // is left unchecked.
        std::string message;
    } rows[] = {
        {"sender refused", {peer::line(), peer::send("553 no such sender\r\n")},
         "Failed to handshake with peer.test SMTP server: unexpected server response: 553 no such "
         "sender"},
        {"recipient refused",
         {peer::line(), peer::send("250 ok\r\n"), peer::line(), peer::send("550 unknown user\r\n")},
         "Failed to handshake with peer.test SMTP server: unexpected server response: 550 unknown "
         "user"},
        {"data refused",
         {peer::line(), peer::send("250 ok\r\n"), peer::line(), peer::send("250 ok\r\n"),
          peer::line(), peer::send("451 try later\r\n")},
         "Failed \"data\" command on peer.test SMTP server ("},
        {"early output",
         {peer::line(), peer::send("250 ok\r\n"), peer::line(), peer::send("250 ok\r\n"),
          peer::line(), peer::send("354 go ahead\r\n554 rejected early\r\n")},
         "Premature output from peer.test SMTP server: 554 rejected early"},
        {"message refused",
         {peer::line(), peer::send("250 ok\r\n"), peer::line(), peer::send("250 ok\r\n"),
          peer::line(), peer::send("354 go ahead\r\n"), peer::until(".\r\n"),
          peer::send("552 too big\r\n")},
         "Failed to send data to peer.test SMTP server ("},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(cfg().log_path, std::ios::trunc);
        // greeted() plays the opening, so each row's steps begin with the reply to "mail from" and
        // smtp_open() has to succeed. In the early output row one send holds both the 354 and the
        // 554 line, so the rejection follows the go-ahead without waiting for the client.
        scripted_peer p(greeted(r.steps));
        smtp_set_port(p.port());
        ASSERT_TRUE(smtp_open());
        std::FILE* f = text_file("line\n");
        EXPECT_FALSE(smtp_send_mail(f, "s", "r@x", "r@x", "a@x", nullptr, 0, 0, nullptr));
        std::fclose(f);
        smtp_quit();
        std::string sent = p.received();
        EXPECT_EQ(logged(r.message).size(), 1u);
        EXPECT_EQ(flags_of(r.message), LOG_ERRORS | LOG_NET_ERR);
        // Only this row lets the message run to its end; the other four must never send the final
        // dot. The flag depends on the row's name, so renaming the row in the table means changing
        // it here as well, and the same goes for "early output" below.
        bool finished = std::string(r.name) == "message refused";
        EXPECT_EQ(sent.find("\r\n.\r\n") != std::string::npos, finished) << sent;
        if (std::string(r.name) == "early output") {
            // Stopped before the first body line.
            EXPECT_EQ(sent.find("line\r\n"), std::string::npos) << sent;
        }
    }
}

TEST_F(Smtp, ContentTypeAndBoundaryLines) {
    // With no further steps the peer just records after the "helo" exchange, so the header and
    // boundary helpers can be called directly, without a message around them.
    scripted_peer p(greeted({}));
    smtp_set_port(p.port());
    ASSERT_TRUE(smtp_open());
    EXPECT_TRUE(mail_content_type("text/plain", nullptr, "us-ascii"));
    EXPECT_TRUE(mail_content_type("multipart/alternative", "B1", "iso-8859-1"));
    EXPECT_TRUE(mail_boundary("B1", false));
    EXPECT_TRUE(mail_boundary("B1", true));
    // Closes without the "quit" that smtp_quit() would send, so the transcript ends with the
    // closing boundary.
    remote_close();
    EXPECT_EQ(p.received(),
              "helo\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Type: multipart/alternative; charset=iso-8859-1;\r\n"
              "\tboundary=\"B1\"\r\n"
              "--B1\r\n"
              "--B1--\r\n");
    // A closed connection: the failure is logged.
    EXPECT_FALSE(mail_boundary("B1", false));
    EXPECT_EQ(logged("Failed to write mail boundary to peer.test SMTP server (").size(), 1u);
    // The header writer reports a failed write with a message of its own, so it is checked apart
    // from the boundary.
    EXPECT_FALSE(mail_header("X: y\n"));
    EXPECT_EQ(logged("Failed to write email header to peer.test SMTP server (").size(), 1u);
}

}  // namespace
