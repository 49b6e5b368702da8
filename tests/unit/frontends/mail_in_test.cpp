/*
 * Tests the path of a mailed entry: the header is parsed from a stream, the body is decoded from
 * the same stream into a work file, and the checksum and MAC are then checked against that file.
 * The order matters, because header parsing must leave the stream at the first body byte, and the
 * record it fills tells the decoder which encoding and boundary to use. Sender, host and password
 * state travel in the session, which the checksum check also updates. Failures come back as a
 * return code or a null stream plus a text in a shared error buffer, and the tests compare that
 * text exactly.
 */
#include "frontends/mail_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/validation.h"
#include "core/process.h"
#include "core/session.h"
#include "core/settings.h"
#include "support/unit_env.h"

namespace {

// Closes the stream when its owner goes out of scope, so a failed ASSERT that leaves a test early
// does not leak it.
struct file_closer {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// A read stream over the text (which must outlive it and not be empty).
file_ptr mem(const std::string& text) {
    // The stream reads straight from the string's memory without a copy. Mode "r" does not write
    // to it, which is what makes the const_cast acceptable, and passing the size lets text with
    // embedded NUL bytes through.
    return file_ptr(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
}

// Reads from the current position, not from the start. After header parsing it therefore shows
// where the parser stopped, and on a decoded file it shows that the stream was handed back at its
// beginning.
std::string rest(std::FILE* f) {
    std::string out;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) out += static_cast<char>(c);
    return out;
}

class MailIn : public workdir_test {
protected:
    session sn;  // the mail of the case

    // The base class goes first because the cases rely on its work directory. PW_NONE is the
    // starting state of a sender that owes no password; the checksum test overrides it for each
    // row.
    void SetUp() override {
        workdir_test::SetUp();
        sn.interface = IF_UNKNOWN;  // no peer or name lookups
        sn.perms = host_perms{};
        sn.perms.pw = PW_NONE;
    }

    // Clears err first, so an empty text after the call means that this parse reported nothing.
    // When body is given, it receives what the parser left unread. The stream check is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    mail_rc parse(const std::string& text, mail_header* h, std::string* body = nullptr) {
        file_ptr f = mem(text);
        EXPECT_NE(f, nullptr);
        err[0] = '\0';
        mail_rc rc = mail_parse_header(sn, f.get(), h, err);
        if (body != nullptr) *body = rest(f.get());
        return rc;
    }

    // Decodes body with the record into a file in the work directory.
    file_ptr decode(const std::string& body, const mail_header& h) {
        // The output path is the same for each call, so a result should be read before the next
        // decode reuses the file. The caller owns the returned stream; null means failure, with
        // the reason in err.
        file_ptr f = mem(body);
        EXPECT_NE(f, nullptr);
        err[0] = '\0';
        return file_ptr(mail_decode_body(f.get(), &h, (dir + "/body").c_str(), err));
    }

    // Creates the file in which a sender's label is looked up, one "label: key" pair to a line,
    // readable by its owner alone. The setting is changed last, so a failed chmod leaves the old
    // path in place.
    void write_password_file(const std::string& content) {
        std::string path = dir + "/passwords";
        std::ofstream(path) << content;
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        cfg_mut().pwdfile = path;
    }

    // Shared by the helpers and by direct calls; whoever calls the mail functions directly must
    // clear it if an empty text is to mean success.
    char err[MAIL_ERR_LEN] = {};
};

TEST(MailText, BlankLineAndCaseInsensitiveSearch) {
    struct {
        const char* text;
        bool blank;
    } blanks[] = {{"", true}, {" \t\r\n", true}, {"\v\f", true}, {" x \n", false}, {".", false}};
    for (const auto& c : blanks) EXPECT_EQ(is_blank_line(c.text), c.blank) << c.text;

    // An empty word is found at offset 0, as with strstr, and a word that runs past the end of the
    // text is not found. The offsets count from 0: CharSet starts at 26 and the ascii within
    // us-ascii at 37.
    const char* text = "Content-Type: text/plain; CharSet=us-ascii";
    struct {
        const char* word;
        long at;  // -1: absent
    } finds[] = {{"charset", 26}, {"CONTENT", 0}, {"ascii", 37}, {"boundary", -1}, {"", 0},
                 {"us-asciix", -1}};
    for (const auto& c : finds) {
        const char* p = str_casestr(text, c.word);
        EXPECT_EQ(p == nullptr ? -1 : p - text, c.at) << c.word;
    }
}

TEST(MailSender, Parts) {
    struct {
        const char* value;
        const char* reply;
        const char* sender;
        const char* host;  // "prev": left unchanged
    } cases[] = {
        {"John Doe <john@example.org>\n", "john@example.org", "john@example.org (John Doe)",
         "example.org"},
        {"john@example.org (John Doe)\n", "john@example.org", "john@example.org (John Doe)",
         "example.org"},
        {"\"John Doe\" <john@example.org>", "john@example.org", "john@example.org (John Doe)",
         "example.org"},
        {"  Jo <jo@a.b> (Joe)  ", "jo@a.b", "jo@a.b (Joe)", "a.b"},
        {"<only@angle.net>", "only@angle.net", "only@angle.net", "angle.net"},
        {"bare@example.net\n", "bare@example.net", "bare@example.net", "example.net"},
        {"gateway!user", "gateway!user", "gateway!user", "gateway"},
        {"a!b!c", "a!b!c", "a!b!c", "a"},
        {"user%relay.example", "user%relay.example", "user%relay.example", "relay.example"},
        {"user%inner@outer.example", "user%inner@outer.example", "user%inner@outer.example",
         "outer.example"},
        {"localuser", "localuser", "localuser", "localhost"},
        {"<unclosed@x.y", "unclosed@x.y", "unclosed@x.y", "x.y"},
        {"(Only A Name)\n", "(Only A Name)", "(Only A Name)", "prev"},
        {"<>\n", "<>", "<>", "prev"},
        // A carriage return ends the value: nothing after it reaches the
        // envelope address or the log.
        {"evil@x.org\rRCPT TO:<victim@y.org>", "evil@x.org", "evil@x.org", "x.org"},
        {"Name <a@b.c>\r\n", "a@b.c", "a@b.c (Name)", "b.c"},
    };
    for (const auto& c : cases) {
        // The buffers start with known text, so a part that was not written shows up; for the
        // host, "prev" surviving is the expected result in two rows.
        char reply[MAIL_TEXT_LEN] = "x", sender[MAIL_TEXT_LEN] = "x", host[MAIL_TEXT_LEN] = "prev";
        parse_sender(c.value, reply, sender, host);
        EXPECT_STREQ(reply, c.reply) << c.value;
        EXPECT_STREQ(sender, c.sender) << c.value;
        EXPECT_STREQ(host, c.host) << c.value;
    }
}

// The address is 300 letters plus @h.example, so it fills both buffers and leaves no room for the
// name in the sender. The host is still expected whole although it starts 301 characters into the
// address, so it must not be taken from the shortened copy.
TEST(MailSender, LongPartsAreCut) {
    std::string name(300, 'n'), addr = std::string(300, 'u') + "@h.example";
    char reply[MAIL_TEXT_LEN], sender[MAIL_TEXT_LEN], host[MAIL_TEXT_LEN];
    parse_sender((name + " <" + addr + ">").c_str(), reply, sender, host);
    EXPECT_EQ(std::string(reply), addr.substr(0, MAIL_TEXT_LEN - 1));
    EXPECT_EQ(std::string(sender), addr.substr(0, MAIL_TEXT_LEN - 1));
    EXPECT_STREQ(host, "h.example");
}

// The last word of a submission's subject is read as a hexadecimal disc id in either letter case,
// so ABCDEF12 gives 0xabcdef12 and a lone 1 gives 1. A command fills request instead and leaves
// category and disc id empty; its name is cut to 16 characters, which is why the 20-letter one
// ends at p.
TEST_F(MailIn, SubjectsAndSenders) {
    struct {
        const char* text;
        int kind;
        const char* reply;
        const char* subject;
        const char* category;
        unsigned disc;
        const char* request;
    } cases[] = {
        {"From: a@b.c\nSubject: velk rock 0a0b0c0d\n\nbody\n", MAIL_KIND_SUBMIT, "a@b.c",
         "velk rock 0a0b0c0d", "rock", 0x0a0b0c0du, ""},
        {"From: a@b.c\r\nSubject: velk jazz ABCDEF12\r\n\r\n", MAIL_KIND_SUBMIT, "a@b.c",
         "velk jazz ABCDEF12", "jazz", 0xabcdef12u, ""},
        {"From: a@b.c\nSubject: velk #command remote-cmd\n\n", MAIL_KIND_COMMAND, "a@b.c",
         "velk #command remote-cmd", "", 0, "remote-cmd"},
        {"From: a@b.c\nSubject: velk #command abcdefghijklmnopqrst\n\n", MAIL_KIND_COMMAND,
         "a@b.c", "velk #command abcdefghijklmnopqrst", "", 0, "abcdefghijklmnop"},
        // Header lines before the first sender line are ignored; Return-Path
        // counts only until a sender is found; a later sender replaces it.
        {"X-Junk: 1\nReturn-Path: <rp@h.org>\nFrom: x@y.org\nSubject: velk a 1\n\n",
         MAIL_KIND_SUBMIT, "x@y.org", "velk a 1", "a", 1, ""},
        {"From: x@y.org\nReturn-Path: <rp@h.org>\nSubject: velk a 2\n\n", MAIL_KIND_SUBMIT,
         "x@y.org", "velk a 2", "a", 2, ""},
        {"Return-Path: <rp@h.org>\nSubject: velk a 3\n\n", MAIL_KIND_SUBMIT, "rp@h.org",
         "velk a 3", "a", 3, ""},
        {"From x@mbox.org Sat Jan  1\nX-Velkd-From: site@peer.org\nSubject: velk a 4\n\n",
         MAIL_KIND_SUBMIT, "site@peer.org", "velk a 4", "a", 4, ""},
    };
    for (const auto& c : cases) {
        mail_header h;
        ASSERT_EQ(parse(c.text, &h), mail_rc::ok) << c.text << ": " << err;
        EXPECT_EQ(h.kind, c.kind) << c.text;
        EXPECT_EQ(h.flags & (MH_SENDER | MH_SUBJECT), MH_SENDER | MH_SUBJECT) << c.text;
        EXPECT_STREQ(h.reply_addr, c.reply) << c.text;
        EXPECT_STREQ(h.subject, c.subject) << c.text;
        EXPECT_STREQ(h.category, c.category) << c.text;
        EXPECT_EQ(h.disc_id, c.disc) << c.text;
        EXPECT_STREQ(h.request, c.request) << c.text;
        // None of these messages has MIME headers, so the record must come back with the defaults.
        EXPECT_EQ(h.encoding, ENC_7BIT);
        EXPECT_EQ(h.charset, CHARSET_US_ASCII);
    }
}

TEST_F(MailIn, NulInSenderLineIsCut) {
    // The array's own terminator is dropped by the - 1, but the NUL inside the From line must
    // stay, which is why the string is built with an explicit length. The text after that NUL must
    // not reach the address, while the Subject on the next line must still be read.
    static const char raw[] = "From: a@b.c\0<evil@e.f>\nSubject: velk a 5\n\n";
    const std::string text(raw, sizeof raw - 1);
    mail_header h;
    ASSERT_EQ(parse(text, &h), mail_rc::ok) << err;
    EXPECT_STREQ(h.reply_addr, "a@b.c");
    EXPECT_STREQ(h.sender_host, "b.c");
}

// The parser writes the sender's host into the session as well as into the record. The second
// message has no subject and fails, yet its host must already have replaced the first one.
TEST_F(MailIn, SenderHostBecomesRemoteHost) {
    mail_header h;
    ASSERT_EQ(parse("From: Someone <s@mail.peer.example>\nSubject: velk a 1\n\n", &h),
              mail_rc::ok);
    EXPECT_EQ(sn.remote.name, "mail.peer.example");
    // The remote party is identified even when the header is then rejected.
    ASSERT_EQ(parse("From: t@other.example\n\n", &h), mail_rc::failed);
    EXPECT_EQ(sn.remote.name, "other.example");
}

TEST_F(MailIn, MimeParameters) {
    // Prefix for the rows with just a charset; its leading newline ends the Subject line it is
    // appended to.
    const std::string cs = "\nContent-Type: text/plain; charset=";
    struct {
        std::string text;
        const char* boundary;  // "" when none
        int encoding;
        // The plain numbers are rows of the charset table that LookupTables also checks: 3 is the
        // row found for iso-8859-2, and the bare iso8859 has its own row, 1.
        int charset;
        const char* body;  // what follows the header
    } cases[] = {
        // Folding after ";" joins the parameter line; quotes are removed and
        // the first part's own header lines win over the message's.
        {"From: a@b.c\nSubject: velk a 1\nContent-Type: multipart/alternative;\n"
         "\tboundary=\"XyZ-1\"\nContent-Transfer-Encoding: 8bit\n\nThis is MIME.\n"
         "--XyZ-1\nContent-Type: text/plain; charset=ISO_8859-1\n"
         "content-transfer-encoding: BASE64\n\nYWJj\n--XyZ-1--\n",
         "XyZ-1", ENC_BASE64, CHARSET_ISO_8859_1, "YWJj\n--XyZ-1--\n"},
        {"From: a@b.c\nSubject: velk a 1\n"
         "Content-Type: multipart/mixed; boundary=bare; charset=iso-8859-2\n"
         "\n--bare\n\npart\n--bare\n",
         "bare", ENC_7BIT, 3, "part\n--bare\n"},
        {"From: a@b.c\nSubject: velk a 1\nCONTENT-TYPE: Multipart/Mixed;   \r\n"
         " BOUNDARY=\"q\"\r\n\r\n--q\r\n\r\nx\r\n",
         "q", ENC_7BIT, CHARSET_US_ASCII, "x\r\n"},
        {"From: a@b.c\nSubject: velk a 1" + cs + "iso8859\n\nbody\n", "", ENC_7BIT, 1,
         "body\n"},
        {"From: a@b.c\nSubject: velk a 1" + cs + "\"X-ROMAN-8\"\n\n", "", ENC_7BIT, 7, ""},
        {"From: a@b.c\nSubject: velk a 1\nContent-Transfer-Encoding: Quoted-Printable\n\n", "",
         ENC_QUOTED_PRINTABLE, CHARSET_US_ASCII, ""},
    };
    for (const auto& c : cases) {
        mail_header h;
        std::string body;
        ASSERT_EQ(parse(c.text, &h, &body), mail_rc::ok) << c.text << ": " << err;
        EXPECT_STREQ(h.boundary, c.boundary) << c.text;
        EXPECT_EQ((h.flags & MH_BOUNDARY) != 0, *c.boundary != '\0') << c.text;
        EXPECT_EQ(h.encoding, c.encoding) << c.text;
        EXPECT_EQ(h.charset, c.charset) << c.text;
        // The remainder must begin exactly where decoding starts. For a multipart message that
        // means the preamble, the opening boundary and the first part's header lines have been
        // consumed; in the first row "This is MIME." is gone and YWJj comes next.
        EXPECT_EQ(body, c.body) << c.text;
    }
}

// Header names match in any letter case, and the spaces before a value and the carriage return
// after it are dropped. The echo value has 64 characters, the longest accepted, as Rejections
// shows 65 failing.
TEST_F(MailIn, SiteHeaders) {
    const std::string head = "From: a@b.c\nSubject: velk a 1\n";
    const std::string e64(64, 'e');
    mail_header h;
    ASSERT_EQ(parse(head + "X-Velkd-CRC: 0123456789abcdef\nx-velkd-echo:   " + e64 +
                        "\r\nX-VELKD-NOTE: remote note\n\n",
                    &h),
              mail_rc::ok)
        << err;
    EXPECT_EQ(h.flags & (MH_CRC | MH_ECHO | MH_NOTE), MH_CRC | MH_ECHO | MH_NOTE);
    EXPECT_STREQ(h.checksum, "0123456789abcdef");
    EXPECT_EQ(std::string(h.echo), e64);
    EXPECT_STREQ(h.note, "remote note");

    // The checksum value starts at its first hexadecimal digit.
    ASSERT_EQ(parse(head + "X-Velkd-CRC: <0123456789ABCDEF>\n\n", &h), mail_rc::ok) << err;
    // The digits are stored as sent, capitals included, and the closing bracket is not part of the
    // value.
    EXPECT_STREQ(h.checksum, "0123456789ABCDEF");

    // So does the MAC, in a header named in any letter case.
    const std::string mac = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
    ASSERT_EQ(parse(head + "x-velkd-mac: <" + mac + ">\n\n", &h), mail_rc::ok) << err;
    EXPECT_EQ(h.flags & MH_MAC, MH_MAC);
    EXPECT_EQ(std::string(h.mac), mac);
}

// The first row has a subject, but it stands before the sender line and is ignored, so it counts
// as missing. A header that ends without a blank line is malformed even when its lines are good.
// Checksums must have exactly 16 digits and MACs exactly 64, so the rows try one fewer and one
// more. An unsupported encoding or charset is named in the message, while an empty one is reported
// as malformed.
TEST_F(MailIn, Rejections) {
    const std::string head = "From: a@b.c\nSubject: velk a 1\n";
    struct {
        std::string text;
        const char* err;
    } cases[] = {
        {"Subject: velk a 1\nFrom: a@b.c\n\n", "Missing subject in header"},
        {"Subject: velk a 1\n\nbody\n", "Malformed email header"},
        {"From: a@b.c\nSubject: hello there\n\n", "Malformed subject in header"},
        {"From: a@b.c\nSubject: velk rock zz\n\n", "Malformed subject in header"},
        {"From: a@b.c\nSubject: velk #command\n\n", "Malformed subject in header"},
        {"From: a@b.c\nSubject: velk a 1\n", "Malformed email header"},
        {head + "Content-Transfer-Encoding: x-uuencode\n\n",
         "Unsupported Content-Transfer-Encoding in header: x-uuencode"},
        {head + "Content-Transfer-Encoding: \n\n", "Malformed Content-Transfer-Encoding in header"},
        {head + "Content-Type: text/plain; charset=KOI8-R\n\n",
         "Unsupported charset in header: KOI8-R"},
        {head + "Content-Type: text/plain; charset=\n\n", "Malformed Content-Type in header"},
        {head + "Content-Type: multipart/mixed; boundary=\"\"\n\n",
         "Malformed Content-Type in header"},
        {head + "Content-Type: multipart/mixed; boundary=\";\"\n\n",
         "Malformed Content-Type in header"},
        {head + "Content-Type: multipart/mixed; boundary\n\n", "Malformed Content-Type in header"},
        {head + "Content-Type: multipart/mixed; boundary=zz\n\nno part here\n",
         "Missing boundary string"},
        {head + "X-Velkd-CRC: 0123456789abcde\n\n", "Malformed X-Velkd-CRC in header"},
        {head + "X-Velkd-CRC: 0123456789abcdef0\n\n", "Malformed X-Velkd-CRC in header"},
        {head + "X-Velkd-CRC:\n\n", "Malformed X-Velkd-CRC in header"},
        {head + "X-Velkd-MAC: " + std::string(63, 'A') + "\n\n", "Malformed X-Velkd-MAC in header"},
        {head + "X-Velkd-MAC: " + std::string(65, 'A') + "\n\n", "Malformed X-Velkd-MAC in header"},
        {head + "X-Velkd-Echo: " + std::string(65, 'e') + "\n\n", "Invalid X-Velkd-Echo in header"},
        {head + "X-Velkd-Note:   \n\n", "Invalid X-Velkd-Note in header"},
    };
    for (const auto& c : cases) {
        mail_header h;
        EXPECT_EQ(parse(c.text, &h), mail_rc::failed) << c.text;
        EXPECT_STREQ(err, c.err) << c.text;
    }
}

// Size alone must not cause a failure: 10000 extra lines, a 10000-line folded parameter and 100
// KiB lines pass as long as the header is complete. The first row fails because it lacks the blank
// line, and the multipart row because its boundary does not turn up in the body.
TEST_F(MailIn, HostileHeaders) {
    const std::string head = "From: a@b.c\nSubject: velk a 1\n";
    std::string many = head;
    for (int i = 0; i < 10000; i++) many += "X-Filler: " + std::to_string(i) + "\n";
    std::string folded = head + "Content-Type: a;\n";
    for (int i = 0; i < 10000; i++) folded += "b;\n";
    const std::string huge(100 * 1024, 'x');
    struct {
        std::string text;
        mail_rc rc;
        const char* err;
    } cases[] = {
        {many, mail_rc::failed, "Malformed email header"},
        {many + "\nbody\n", mail_rc::ok, ""},
        // The blank line after the ";" lines still ends the header.
        {folded + "\n", mail_rc::ok, ""},
        {head + "X-Long: " + huge + "\n\n", mail_rc::ok, ""},
        {"From: a@b.c\nSubject: velk a 1 " + huge + "\n\n", mail_rc::ok, ""},
        {head + "Content-Type: multipart/mixed; boundary=zz\n\n" + huge + "\n" + huge + "\n",
         mail_rc::failed, "Missing boundary string"},
        // The pieces after the first of a long sender line are other lines.
        {"From: " + huge + "\n\n", mail_rc::failed, "Missing subject in header"},
    };
    for (const auto& c : cases) {
        mail_header h;
        // Printing the first 80 characters keeps a failure message readable when the text is over
        // 100 KiB.
        EXPECT_EQ(parse(c.text, &h), c.rc) << c.text.substr(0, 80);
        EXPECT_STREQ(err, c.err) << c.text.substr(0, 80);
        // Checked after failures too: whatever the outcome, the record's strings must be
        // terminated within their buffers.
        EXPECT_LT(std::strlen(h.subject), MAIL_TEXT_LEN);
        EXPECT_LT(std::strlen(h.boundary), MAIL_TEXT_LEN);
    }
}

// Base64 groups may cross line ends, so YW and Jj on separate lines give abc. In quoted-printable,
// =3D becomes an equals sign, and a trailing = joins two lines, giving "a=bc". Bad input has two
// messages: a wrong character or padding fails at once, while an incomplete group such as YWJ, or
// a soft break with nothing after it, is noticed when the body ends. With a boundary, output stops
// at the next boundary line, and never reaching one is an error.
TEST_F(MailIn, BodyDecoding) {
    mail_header plain, b64, qp, multi;
    b64.encoding = ENC_BASE64;
    qp.encoding = ENC_QUOTED_PRINTABLE;
    multi.flags = MH_BOUNDARY;
    std::strcpy(multi.boundary, "==B==");
    const std::string long_line(100 * 1024, 'z');
    struct {
        const mail_header* h;
        std::string body;
        const char* out;  // null: fails with err
        const char* err;
    } cases[] = {
        {&plain, "line one\n\nline three\n", "line one\n\nline three\n", ""},
        {&b64, "YWJj\nZGVm\nZw==\n", "abcdefg", ""},
        {&b64, "YW\nJj\n", "abc", ""},
        {&qp, "caf=E9 a=3Db=\nc\n", "caf\xE9 a=bc\n", ""},
        {&multi, "first part\n--==B==\nsecond part\n--==B==--\n", "first part\n", ""},
        {&multi, "never closed\n", nullptr, "End boundary not found in mail."},
        {&b64, "Y===\n", nullptr, "Failed to perform email decoding."},
        {&b64, "YWJ\n", nullptr, "Failed to terminate email decoding."},
        {&qp, "bad =G1 escape\n", nullptr, "Failed to perform email decoding."},
        {&qp, "soft break at the end=\n", nullptr, "Failed to terminate email decoding."},
    };
    for (const auto& c : cases) {
        file_ptr out = decode(c.body, *c.h);
        if (c.out == nullptr) {
            EXPECT_EQ(out, nullptr) << c.body;
            EXPECT_STREQ(err, c.err) << c.body;
        } else {
            ASSERT_NE(out, nullptr) << c.body << ": " << err;
            EXPECT_EQ(rest(out.get()), c.out) << c.body;
        }
    }

    // A long line passes in pieces and arrives whole.
    file_ptr out = decode(long_line + "\n", plain);
    ASSERT_NE(out, nullptr) << err;
    EXPECT_EQ(rest(out.get()), long_line + "\n");

    // The temporary string and stream live until the end of this statement, long enough for the
    // call that reads them. The 2 in the message is errno for a path that does not exist.
    file_ptr bad(mail_decode_body(mem("x\n").get(), &plain, "/nonexistent/dir/body", err));
    EXPECT_EQ(bad, nullptr);
    EXPECT_STREQ(err, "Can't open mail tmp file /nonexistent/dir/body (2)");
}

// Runs both steps on one stream, so the decoder depends on the parser having stopped after the
// first part's header. The encoding comes from that part: =0A adds a newline before the line's
// own, which makes the empty line in the result, and =3D becomes the equals sign. The HTML part is
// left out, because decoding ends at the second --SEP.
TEST_F(MailIn, WholeMultipartMessage) {
    const std::string text =
        "From: a@b.c\nSubject: velk a 1\nMime-Version: 1.0\n"
        "Content-Type: multipart/alternative;\n boundary=\"SEP\"\n\n"
        "--SEP\nContent-Type: text/plain; charset=us-ascii\n"
        "Content-Transfer-Encoding: quoted-printable\n\n"
        "# qorn=0A\nDTITLE=3DA / B\n--SEP\nContent-Type: text/html\n\n<p>x</p>\n--SEP--\n";
    file_ptr in = mem(text);
    mail_header h;
    ASSERT_EQ(mail_parse_header(sn, in.get(), &h, err), mail_rc::ok) << err;
    file_ptr out(mail_decode_body(in.get(), &h, (dir + "/body").c_str(), err));
    ASSERT_NE(out, nullptr) << err;
    EXPECT_EQ(rest(out.get()), "# qorn\n\nDTITLE=A / B\n");
}

// Because the parts are combined by XOR, two equal ones cancel to 0 and a third brings the value
// back, as the last two rows show.
TEST_F(MailIn, ChecksumValue) {
    // CRC("abc") = 0xB755875D and CRC("") = 0: the sum is the XOR of the
    // body's, the sender's and the subject's CRCs.
    struct {
        std::string body;
        const char* sender;
        const char* subject;
        std::uint32_t sum;
    } cases[] = {
        {"abc", "", "", 0xB755875Du},
        {"", "abc", "", 0xB755875Du},
        {"", "", "abc", 0xB755875Du},
        {"abc", "abc", "", 0u},
        {"abc", "abc", "abc", 0xB755875Du},
    };
    for (const auto& c : cases) {
        std::string path = dir + "/sum";
        std::ofstream(path) << c.body;
        file_ptr f(std::fopen(path.c_str(), "r"));
        ASSERT_NE(f, nullptr);
        std::fgetc(f.get());  // the body is rewound first
        // Starts at a value that no row expects, so the row with sum 0 proves that the result was
        // written.
        std::uint32_t sum = 1;
        ASSERT_EQ(mail_checksum(&sum, f.get(), c.sender, c.subject, err), mail_rc::ok) << err;
        EXPECT_EQ(sum, c.sum) << c.body << "/" << c.sender << "/" << c.subject;
    }
}

// Each row builds a message with the chosen headers, parses and decodes it, then checks it under
// the row's password state. The checksum and MACs are made from the untouched body, so rows that
// send extra text must fail. A tampered body with both headers reports the checksum, which shows
// that it is compared before the MAC.
TEST_F(MailIn, ChecksumVerification) {
    const char* shared_text = "0123456789abcdef0011223344556677";
    const tea_key shared = *key_parse(shared_text);
    const tea_key other = *key_parse("ffeeddccbbaa99887766554433221100");
    write_password_file(std::string("peer: ") + shared_text + "\n");

    const std::string body = "DISCID=0a0b0c0d\nDTITLE=A / B\n";
    const std::string reply = "site@peer.example", subject = "velk rock 0a0b0c0d";
    std::uint32_t sum = 0;
    enum key_use { NO_HEADER, DEFAULT, SHARED, OTHER };
    // Indexed by key_use, so both lists must stay in the same order. A null key stands for the
    // built-in default; the NO_HEADER slot is also null, but what is made with it is not sent.
    const tea_key* keys[] = {nullptr, nullptr, &shared, &other};
    std::string macs[4];
    {
        std::string path = dir + "/expected";
        std::ofstream(path) << body;
        file_ptr f(std::fopen(path.c_str(), "r"));
        ASSERT_EQ(mail_checksum(&sum, f.get(), reply.c_str(), subject.c_str(), err), mail_rc::ok);
        for (int k = DEFAULT; k <= OTHER; k++) {
            // One byte more than the MAC's digits, for the terminator. macs[NO_HEADER] is left
            // empty.
            char m[MAIL_MAC_LEN + 1];
            ASSERT_TRUE(mail_mac(m, f.get(), reply.c_str(), subject.c_str(), keys[k]));
            macs[k] = m;
        }
    }

    const char* mac_differs = "MAC in email differs from expected MAC";
    const char* mac_missing = "Required MAC missing from email header";
    struct {
        int pw;
        // Names the line of the password file that holds the sender's key. Just "peer" is in the
        // file, so "nobody" fails at the lookup although its headers were made with the right key.
        const char* label;
        key_use crc, mac;   // what each header was made with
        // A comma-separated list of labels. "old,peer" lets peer send the checksum alone, but
        // "peers,pee" does not, though one name contains peer and the other is part of it.
        const char* crc_only;  // mail_crc_only
        std::string body;   // as sent
        const char* err;    // "" success
    } cases[] = {
        {PW_NONE, "", NO_HEADER, NO_HEADER, "", body, ""},
        {PW_REQUIRED, "peer", NO_HEADER, SHARED, "", body, "Required CRC missing from email header"},
        {PW_NONE, "", DEFAULT, NO_HEADER, "", body, ""},
        {PW_NONE, "", DEFAULT, DEFAULT, "", body, ""},
        {PW_NONE, "", NO_HEADER, DEFAULT, "", body, ""},
        {PW_NONE, "", NO_HEADER, OTHER, "", body, mac_differs},
        {PW_FAILED, "", DEFAULT, NO_HEADER, "", body, ""},
        {PW_REQUIRED, "peer", SHARED, SHARED, "", body, ""},
        // A keyed sender must authenticate the whole message...
        {PW_REQUIRED, "peer", SHARED, NO_HEADER, "", body, mac_missing},
        {PW_REQUIRED, "peer", SHARED, DEFAULT, "", body, mac_differs},
        {PW_REQUIRED, "peer", SHARED, OTHER, "", body, mac_differs},
        {PW_REQUIRED, "peer", SHARED, SHARED, "", body + "tampered\n", "differs"},
        // ...unless its label may send the checksum alone; a MAC it does
        // send is still checked, and labels are matched whole.
        {PW_REQUIRED, "peer", SHARED, NO_HEADER, "old,peer", body, ""},
        {PW_REQUIRED, "peer", SHARED, OTHER, "peer", body, mac_differs},
        {PW_REQUIRED, "peer", SHARED, NO_HEADER, "peers,pee", body, mac_missing},
        {PW_REQUIRED, "nobody", SHARED, SHARED, "", body, "Validation string lookup failed"},
        {PW_NONE, "", OTHER, NO_HEADER, "", body, "differs"},
        {PW_NONE, "", SHARED, NO_HEADER, "", body, "differs"},
        {PW_REQUIRED, "peer", DEFAULT, SHARED, "", body, "differs"},
        {PW_NONE, "", DEFAULT, NO_HEADER, "", body + "tampered\n", "differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.err) + " / crc " + std::to_string(c.crc) + " mac " +
                     std::to_string(c.mac) + " crc_only " + c.crc_only);
        // Set anew for each row, because a successful check changes the password state in the
        // session.
        sn.perms.pw = c.pw;
        sn.perms.pw_label = c.label;
        cfg_mut().mail_crc_only = c.crc_only;
        std::string vs = make_validation_string(sum, 0, keys[c.crc]);
        std::string text = "From: Peer Site <" + reply + ">\nSubject: " + subject + "\n" +
                           (c.crc == NO_HEADER ? "" : "X-Velkd-CRC: " + vs + "\n") +
                           (c.mac == NO_HEADER ? "" : "X-Velkd-MAC: " + macs[c.mac] + "\n") +
                           "\n" + c.body;
        file_ptr in = mem(text);
        mail_header h;
        ASSERT_EQ(mail_parse_header(sn, in.get(), &h, err), mail_rc::ok) << err;
        file_ptr dec(mail_decode_body(in.get(), &h, (dir + "/body").c_str(), err));
        ASSERT_NE(dec, nullptr) << err;

        err[0] = '\0';
        mail_rc rc = mail_check_checksum(sn, dec.get(), &h, err);
        std::string want = c.err;
        // "differs" is a marker for the message that quotes both checksums, which has to be built
        // here. The header value is read back with the shared key when a password is required and
        // with the default key otherwise, so a value made with another key reads as a different
        // number even though the body is intact.
        if (want == "differs") {
            std::uint32_t read = *read_validation_string(vs.c_str(), 0,
                                                         c.pw == PW_REQUIRED ? &shared : nullptr);
            std::uint32_t computed = 0;
            ASSERT_EQ(mail_checksum(&computed, dec.get(), reply.c_str(), subject.c_str(), err),
                      mail_rc::ok);
            char buf[MAIL_ERR_LEN];
            std::snprintf(buf, sizeof buf, "CRC in email (%08X) differs from expected CRC (%08X)",
                          read, computed);
            want = buf;
            // Confirms that the row really produces two different sums; otherwise the expected
            // text would describe a mismatch that does not exist.
            EXPECT_NE(read, computed);
        }
        EXPECT_EQ(rc, want.empty() ? mail_rc::ok : mail_rc::failed) << vs;
        EXPECT_EQ(err, want);
        // A verified checksum accepts the sender; a failure leaves the state.
        int pw_after = want.empty() && c.crc != NO_HEADER ? PW_NONE : c.pw;
        EXPECT_EQ(sn.perms.pw, pw_after);
    }
    // The settings are shared through cfg_mut, so the last row's list is removed once the loop is
    // done.
    cfg_mut().mail_crc_only.clear();
}

// Letter case does not matter for either table, and charset names also match with their separators
// left out or changed: Iso88592 finds the same row 3 as iso-8859-2 does in MimeParameters. Names
// without a row fail.
TEST_F(MailIn, LookupTables) {
    struct {
        const char* name;
        bool encoding;  // else charset
        int row;        // -1: unsupported
    } cases[] = {
        {"BASE64", true, ENC_BASE64}, {"quoted-PRINTABLE", true, ENC_QUOTED_PRINTABLE},
        {"Binary", true, ENC_BINARY},  {"x-gzip", true, -1},
        {"ISO_8859-1", false, 2},      {"Iso88592", false, 3},
        {"US-ASCII", false, 0},        {"utf-8", false, -1},
    };
    for (const auto& c : cases) {
        mail_header h;
        mail_rc rc = c.encoding ? lookup_encoding(c.name, &h, err) : lookup_charset(c.name, &h, err);
        EXPECT_EQ(rc, c.row < 0 ? mail_rc::failed : mail_rc::ok) << c.name;
        if (c.row >= 0) {
            EXPECT_EQ(c.encoding ? h.encoding : h.charset, c.row) << c.name;
        } else {
            // The message must repeat the name exactly as it was given, without changing its
            // letter case or punctuation.
            std::string want = std::string("Unsupported ") +
                               (c.encoding ? "Content-Transfer-Encoding" : "charset") +
                               " in header: " + c.name;
            EXPECT_EQ(err, want);
        }
    }
}

}  // namespace
