// SMTP client and MIME writer over the remote connection.

#include "net/smtp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "codec/crc.h"
#include "codec/mail_mac.h"
#include "codec/validation.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "net/listener.h"
#include "net/remote.h"

namespace {

// Delivers mail to a relay over the process's one remote connection. smtp_open connects and
// greets, smtp_send_mail goes through envelope, headers, body and closing dot, and smtp_quit
// closes; they depend on that order, because sending needs an open connection. Text passes through
// smtp_send, which puts CR LF on the wire, and a body that needs encoding is first rendered to a
// temporary file and then sent like a plain one. When smtp_send_mail fails it leaves the
// connection open, possibly in the middle of a message, so another mail must not be started on it.
constexpr std::uint32_t SMTP_FLAGS = LOG_ERRORS | LOG_NET_ERR;
constexpr std::size_t HEADER_LINE_SIZE = 1024;

// Header and parameter names, content types and character sets of the
// messages written here.
constexpr const char* H_RETURN_PATH = "Return-Path";
constexpr const char* H_FROM = "From";
constexpr const char* H_VELKD_FROM = "X-Velkd-From";
constexpr const char* H_ECHO = "X-Velkd-Echo";
constexpr const char* H_X_SENDER = "X-Sender";
constexpr const char* H_TO = "To";
constexpr const char* H_SUBJECT = "Subject";
constexpr const char* H_MIME_VERSION = "Mime-Version";
constexpr const char* H_CONTENT_TYPE = "Content-Type";
constexpr const char* H_CTE = "Content-Transfer-Encoding";
constexpr const char* H_CONTENT_LENGTH = "Content-Length";
constexpr const char* H_CRC = "X-Velkd-CRC";
constexpr const char* H_MAC = "X-Velkd-MAC";
constexpr const char* P_CHARSET = "charset";
constexpr const char* P_BOUNDARY = "boundary";
constexpr const char* T_TEXT_PLAIN = "text/plain";
constexpr const char* T_MULTIPART_ALT = "multipart/alternative";

// Passed to remote_open, where 0 selects the service's port.
int smtp_port = 0;

const char* host() { return cfg().smtphost.c_str(); }

// Sends text whose last line feed becomes CR LF on the wire (text already
// ending in CR LF is sent as it is).
bool smtp_send(const char* text, std::size_t len, bool echo) {
    if (len == 0) len = std::strlen(text);
    // Text with no line feed at its end goes out untouched, which is what the leading pieces of a
    // split long line need.
    if (len == 0 || text[len - 1] != '\n' || (len > 1 && text[len - 2] == '\r'))
        return remote_send(text, len, echo);
    char buf[HEADER_LINE_SIZE + 2];
    // "helo\n" has 5 bytes: 4 are copied, CR LF is added and 6 are sent. The longest line
    // send_header can build, 1023 characters, also fits, so a header goes out in one write.
    if (len < sizeof buf - 1) {
        std::memcpy(buf, text, len - 1);
        std::memcpy(buf + len - 1, "\r\n", 2);
        return remote_send(buf, len + 1, echo);
    }
    // len is at least 1025 here, so len - 1 cannot be 0, which remote_send would take as a request
    // for strlen.
    return remote_send(text, len - 1, echo) && remote_send("\r\n", 2, false);
}

bool send_header(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool send_header(const char* fmt, ...) {
    char line[HEADER_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    return mail_header(line);
}

// Sends a command; logs "<what> to %s SMTP server (%d)" when it fails.
bool smtp_command(const char* what, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool smtp_command(const char* what, const char* fmt, ...) {
    char line[REMOTE_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    bounded_vformat(line, sizeof line, fmt, ap);
    va_end(ap);
    // Commands are echoed to the verbose log; header and body lines are sent without echo.
    if (smtp_send(line, 0, true)) return true;
    log_msg(SMTP_FLAGS, "%s %s SMTP server (%d)", what, host(), errno);
    return false;
}

// Reads one reply line and gives its code, or -1. The continuation lines of
// a reply that is not taken are read too, so the next reply starts clean.
int read_code(char* buf, std::size_t size, int expected, char* reason) {
    if (remote_read_reply(buf, size, expected, reason)) return expected;
    int code = 0;
    char next = 0;
    int got = std::sscanf(buf, "%d%c", &code, &next);
    // A failed read leaves buf empty, so nothing is parsed and the result is -1, with the reason
    // already filled in.
    if (got < 1) return -1;
    // If 250 is expected and "500-no" comes, then "500 end", the first line is refused and this
    // loop reads the second, giving 500. Left unread, "500 end" would be taken as the answer to
    // the next command. The guard stops a relay that continues without end after 100 lines.
    for (int guard = 0; got == 2 && next == '-' && guard < 100; guard++) {
        if (!remote_read_line(buf, size, true)) break;
        got = std::sscanf(buf, "%d%c", &code, &next);
    }
    return code;
}

// The encoded rendering of the body in a temporary file, rewound.
struct encoded_body {
    // Both members stay empty until encode_body sets them, so the destructor works after a failure
    // at any step. The struct owns the stream and the file, so pass it by reference: a copy would
    // close the stream twice.
    std::string path;
    std::FILE* file = nullptr;
    ~encoded_body() {
        if (file != nullptr) std::fclose(file);
        if (!path.empty()) temp_file_remove(path);
    }
};

bool write_chunk(encoded_body& e, const char* out, std::size_t len) {
    // An encoder may have no output for a piece; that counts as success, and out is not looked at.
    if (len == 0 || std::fwrite(out, 1, len, e.file) == len) return true;
    log_msg(SMTP_FLAGS, "Can't write SMTP tmp file %s (%d)", e.path.c_str(), errno);
    return false;
}

bool encode_body(std::FILE* body, codec_fn encoder, encoded_body& e) {
    e.path = temp_file_create();
    // There is no O_CREAT, so the file made by temp_file_create must still be there, and
    // O_NOFOLLOW refuses a symbolic link in its place. It is opened for reading too because
    // send_body reads back through the same stream.
    int fd = ::open(e.path.c_str(), O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    e.file = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
    if (e.file == nullptr) {
        log_msg(SMTP_FLAGS, "Can't open SMTP tmp file %s (%d)", e.path.c_str(), errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    const char* out = nullptr;
    std::size_t len = 0;
    // The encoder is driven in a fixed order: start once, encode for each piece, finish once.
    if (encoder(codec_step::start, nullptr, &out, &len) != codec_rc::ok) {
        log_msg(SMTP_FLAGS, "Failed to initiate email encoding.");
        return false;
    }
    std::rewind(body);
    char piece[REMOTE_BUF_SIZE];
    while (std::fgets(piece, sizeof piece, body) != nullptr) {
        // len carries the input length into the encoder and the output length back out.
        len = std::strlen(piece);
        if (encoder(codec_step::encode, piece, &out, &len) != codec_rc::ok) {
            log_msg(SMTP_FLAGS, "Failed to perform email encoding.");
            // The encoder has been started, so a failed run still ends with finish; whatever it
            // returns is dropped.
            len = 0;
            encoder(codec_step::finish, nullptr, &out, &len);
            return false;
        }
        if (!write_chunk(e, out, len)) {
            len = 0;
            encoder(codec_step::finish, nullptr, &out, &len);
            return false;
        }
    }
    len = 0;
    if (encoder(codec_step::finish, nullptr, &out, &len) != codec_rc::ok) {
        log_msg(SMTP_FLAGS, "Failed to perform email encoding.");
        return false;
    }
    // Finish can hand over the last of the encoded text, so its output has to be written as well.
    if (!write_chunk(e, out, len)) return false;
    // Flushing brings out a full disk or other write error now, before any of the encoded body is
    // sent.
    if (std::fflush(e.file) != 0) {
        log_msg(SMTP_FLAGS, "Can't write SMTP tmp file %s (%d)", e.path.c_str(), errno);
        return false;
    }
    return true;
}

// Fails when the relay has spoken during the data phase.
bool premature_output() {
    // No reply is due until the closing dot, so waiting data, or a closed connection, means the
    // relay has given up on the message. The result is true in that case, and the caller stops.
    if (!remote_pending()) return false;
    char line[REMOTE_BUF_SIZE];
    if (remote_read_line(line, sizeof line, true)) {
        char shown[REMOTE_BUF_SIZE];
        bounded_format(shown, sizeof shown, "%s", line);
        std::size_t n = std::strlen(shown);
        while (n > 0 && (shown[n - 1] == '\n' || shown[n - 1] == '\r')) shown[--n] = '\0';
        log_msg(SMTP_FLAGS, "Premature output from %s SMTP server: %s", host(), shown);
    } else {
        log_msg(SMTP_FLAGS, "Premature output from %s SMTP server.", host());
    }
    return true;
}

bool send_body(std::FILE* text) {
    // The file has been read or written to its end before this point, by the checksum code or by
    // encode_body.
    std::rewind(text);
    char piece[REMOTE_BUF_SIZE];
    bool line_start = true;
    std::size_t n = 0;
    while (std::fgets(piece, sizeof piece, text) != nullptr) {
        n = std::strlen(piece);
        // Also protects piece[n - 1] below, which needs at least one character.
        if (n == 0) continue;
        // Checked before every piece, so a long body is not pushed at a relay that has already
        // refused it.
        if (premature_output()) return false;
        // The relay removes one leading "." from every line that has one.
        bool ok = (!line_start || piece[0] != '.' || remote_send(".", 1, false)) &&
                  smtp_send(piece, n, false);
        if (!ok) {
            log_msg(SMTP_FLAGS, "Failed to write mail to %s SMTP server (%d)", host(), errno);
            return false;
        }
        // A 300-byte line arrives as pieces of 255 and 45; a "." opening the second is inside the
        // line and must not be doubled.
        line_start = piece[n - 1] == '\n';
    }
    // The boundary or closing dot that follows must begin its own line. An empty body needs no
    // line end.
    if (!line_start && !smtp_send("\n", 1, false)) {
        log_msg(SMTP_FLAGS, "Failed to write mail to %s SMTP server (%d)", host(), errno);
        return false;
    }
    return true;
}

}  // namespace

// Takes effect at the next smtp_open.
void smtp_set_port(int port) { smtp_port = port; }

bool mail_crc(std::uint32_t* sum, std::FILE* body, const char* sender, const char* subject,
              char* reason) {
    std::uint32_t body_crc = 0, sender_crc = 0, subject_crc = 0;
    std::rewind(body);
    // Evaluation stops at the first failure, so errno belongs to that step, and *sum is written
    // only when all three succeed. The body is left at the position where reading ended; later
    // readers rewind it.
    if (cksum_crc(crc_mode::stream, body, &body_crc, nullptr) != crc_rc::ok ||
        cksum_crc(crc_mode::text, sender, &sender_crc, nullptr) != crc_rc::ok ||
        cksum_crc(crc_mode::text, subject, &subject_crc, nullptr) != crc_rc::ok) {
        bounded_format(reason, REMOTE_REASON_SIZE, "Can't calculate email CRC (%d)", errno);
        return false;
    }
    *sum = body_crc ^ sender_crc ^ subject_crc;
    return true;
}

bool smtp_open() {
    if (proc().verbose) log_msg(LOG_INFO, "Opening SMTP server: %s", host());

    char reason[REMOTE_REASON_SIZE];
    char buf[REMOTE_BUF_SIZE];
    if (!remote_open(host(), SERVICE_SMTP, smtp_port, reason)) {
        log_msg(SMTP_FLAGS, "Failed to open %s SMTP server: %s", host(), reason);
        return false;
    }
    if (read_code(buf, sizeof buf, 220, reason) != 220) {
        log_msg(SMTP_FLAGS, "Failed to init %s SMTP server: %s", host(), reason);
        // Each failure after connecting closes the connection, so a false result leaves nothing
        // for the caller to clean up.
        remote_close();
        return false;
    }
    if (!smtp_command("Failed to handshake with", "helo\n")) {
        remote_close();
        return false;
    }
    int code = read_code(buf, sizeof buf, 250, reason);
    if (code == 250) return true;
    // A negative code means no number could be read, so a second greeting is pointless; a refusal
    // such as 500 goes on to the form with the host name.
    if (code < 0) {
        log_msg(SMTP_FLAGS, "Failed to handshake with %s SMTP server: %s", host(), reason);
        remote_close();
        return false;
    }
    // The bare form was refused: greet with our host name.
    if (!smtp_command("Failed to handshake with", "helo %s\n", proc().local_host.c_str())) {
        remote_close();
        return false;
    }
    if (read_code(buf, sizeof buf, 250, reason) != 250) {
        log_msg(SMTP_FLAGS, "Failed to handshake with %s SMTP server: %s", host(), reason);
        remote_close();
        return false;
    }
    return true;
}

void smtp_quit() {
    // The result is ignored because the connection is closed either way.
    smtp_send("quit\n", 0, true);
    remote_close();
}

bool mail_header(const char* line) {
    if (smtp_send(line, 0, false)) return true;
    log_msg(SMTP_FLAGS, "Failed to write email header to %s SMTP server (%d)", host(), errno);
    return false;
}

bool mail_content_type(const char* type, const char* boundary, const char* charset) {
    if (boundary == nullptr)
        return send_header("%s: %s; %s=%s\n", H_CONTENT_TYPE, type, P_CHARSET, charset);
    // The second line starts with a tab, which makes it a continuation of the same header. The
    // boundary is quoted because it contains "=", which MIME does not allow in a bare parameter
    // value.
    return send_header("%s: %s; %s=%s;\n", H_CONTENT_TYPE, type, P_CHARSET, charset) &&
           send_header("\t%s=\"%s\"\n", P_BOUNDARY, boundary);
}

bool mail_boundary(const char* boundary, bool final) {
    // The dashes, line feed and terminating null take at most 6 of the 8 extra bytes.
    char line[REMOTE_BUF_SIZE + 8];
    bounded_format(line, sizeof line, final ? "--%s--\n" : "--%s\n", boundary);
    if (smtp_send(line, 0, false)) return true;
    log_msg(SMTP_FLAGS, "Failed to write mail boundary to %s SMTP server (%d)", host(), errno);
    return false;
}

bool mail_send_part(std::FILE* body, int encoding, const char* charset, const char* checksum,
                    const char* mac) {
    // An encoding outside the table falls back to 7-bit, so the index below stays in range.
    if (encoding < 0 || encoding >= ENCODING_ROWS) encoding = ENC_7BIT;
    const encoding_row& row = encoding_table[encoding];
    // The checksum and MAC come from the caller and cover the body before encoding, so both halves
    // of a multipart message carry the same values. The empty line ends the part's headers.
    if (!mail_content_type(T_TEXT_PLAIN, nullptr, charset) ||
        !send_header("%s: %s\n", H_CTE, row.name) || !send_header("%s: %s\n", H_CRC, checksum) ||
        !send_header("%s: %s\n", H_MAC, mac) || !mail_header("\n"))
        return false;

    if (row.encoder == nullptr) return send_body(body);
    // Its destructor removes the temporary file on both return paths, after send_body has finished
    // reading.
    encoded_body e;
    if (!encode_body(body, row.encoder, e)) return false;
    return send_body(e.file);
}

bool smtp_send_mail(std::FILE* body, const char* subject, const char* recipient,
                    const char* to_addr, const char* sender, const char* echo, int mode,
                    long length, const tea_key* key) {
    const settings_t& c = cfg();
    char reason[REMOTE_REASON_SIZE];
    char buf[REMOTE_BUF_SIZE];

    std::uint32_t sum = 0;
    // Checksum and MAC are made before the first command, so a failure here leaves no transaction
    // begun at the relay. Both use admin_email, the value sent in X-Velkd-From, and not the sender
    // argument.
    if (!mail_crc(&sum, body, c.admin_email.c_str(), subject, reason)) {
        log_msg(SMTP_FLAGS, "Failed to generate email crc: %s", reason);
        return false;
    }
    char checksum[VALIDATION_STRING_LEN + 1];
    bounded_format(checksum, sizeof checksum, "%s", make_validation_string(sum, 0, key));
    char mac[MAIL_MAC_LEN + 1];
    if (!mail_mac(mac, body, c.admin_email.c_str(), subject, key)) {
        log_msg(SMTP_FLAGS, "Failed to generate email crc: Can't calculate email CRC (%d)", errno);
        return false;
    }

    if (!smtp_command("Failed to specify return addr to", "mail from: %s\n", sender)) return false;
    if (read_code(buf, sizeof buf, 250, reason) != 250) {
        log_msg(SMTP_FLAGS, "Failed to handshake with %s SMTP server: %s", host(), reason);
        return false;
    }
    if (!smtp_command("Failed to specify recipient to", "rcpt to: %s\n", recipient)) return false;
    if (read_code(buf, sizeof buf, 250, reason) != 250) {
        log_msg(SMTP_FLAGS, "Failed to handshake with %s SMTP server: %s", host(), reason);
        return false;
    }
    if (!smtp_command("Failed to send data to", "data\n")) return false;
    // After 354 the relay takes everything as message text until a line with a single dot, so no
    // reply is read again before that line is sent.
    if (read_code(buf, sizeof buf, 354, reason) != 354) {
        log_msg(SMTP_FLAGS, "Failed \"data\" command on %s SMTP server (%d)", host(), errno);
        return false;
    }

    // The chain stops at the first header that fails, and mail_header has then logged it.
    bool ok = send_header("%s: %s\n", H_RETURN_PATH, sender) &&
              send_header("%s: %s\n", H_FROM, sender) &&
              send_header("%s: %s\n", H_VELKD_FROM, c.admin_email.c_str()) &&
              (echo == nullptr || send_header("%s: %s\n", H_ECHO, echo)) &&
              send_header("%s: VELKD v%sPL%d\n", H_X_SENDER, VELKD_VERSION, VELKD_PATCHLEVEL) &&
              send_header("%s: %s\n", H_TO, to_addr) &&
              send_header("%s: %s\n", H_SUBJECT, subject) &&
              send_header("%s: %s\n", H_MIME_VERSION, "1.0");
    if (!ok) return false;

    const char* latin1 = charset_table[CHARSET_ISO_8859_1];
    if (mode & MAIL_MODE_MULTIPART) {
        char boundary[64];
        std::uint32_t w1 = random_word(), w2 = random_word();
        // Each word gives 8 hex digits: 0x1A and 0xFF make "---=====velkd_0000001A000000FF_", 31
        // characters. Standard base64 has no "-" or "_", and quoted-printable writes a literal "="
        // as "=3D", so an encoded body cannot contain this line.
        bounded_format(boundary, sizeof boundary, "---=====velkd_%08X%08X_", w1, w2);
        // The empty line closes the message headers before the first boundary. Each part encodes
        // the same body afresh, and the final boundary ends the list.
        ok = mail_content_type(T_MULTIPART_ALT, boundary, latin1) && mail_header("\n") &&
             mail_boundary(boundary, false) &&
             mail_send_part(body, ENC_BASE64, latin1, checksum, mac) &&
             mail_boundary(boundary, false) &&
             mail_send_part(body, ENC_QUOTED_PRINTABLE, latin1, checksum, mac) &&
             mail_boundary(boundary, true);
    } else if (mode & MAIL_MODE_QP) {
        ok = mail_send_part(body, ENC_QUOTED_PRINTABLE, latin1, checksum, mac);
    } else {
        // Only this form can carry a length, since encoding would change the size of the body; 0
        // or less leaves the header out.
        ok = (length <= 0 || send_header("%s: %ld\n", H_CONTENT_LENGTH, length)) &&
             mail_send_part(body, ENC_7BIT, charset_table[CHARSET_US_ASCII], checksum, mac);
    }
    if (!ok) return false;

    // The dot bypasses send_body, which would double it. The mail counts as sent only once the
    // relay answers 250.
    if (!smtp_send(".\n", 0, false) || read_code(buf, sizeof buf, 250, reason) != 250) {
        log_msg(SMTP_FLAGS, "Failed to send data to %s SMTP server (%d)", host(), errno);
        return false;
    }
    return true;
}
