/*
 * Reads the header of one mail message into a mail_header record, decodes the body into a
 * temporary file, and checks the checksum and MAC that the header announced against that body. The
 * order matters: mail_parse_header leaves the stream at the first body byte and sets the flags,
 * boundary and encoding row that mail_decode_body goes by. The reply address and subject it stores
 * are then hashed together with the decoded body by mail_check_checksum, which may lift the
 * password demand in the session's permission record. Failures travel as a return value, with the
 * text in the caller's err buffer.
 */
#include "frontends/mail_in.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "codec/crc.h"
#include "codec/validation.h"
#include "core/format.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/session.h"
#include "core/settings.h"
#include "replication/sites.h"

// Indexed by the MN_ constants, so the order here must follow theirs. The same strings serve to
// match header lines and to name the header in error texts.
const char* const mail_names[MN_COUNT] = {
    "boundary",     "charset",      "Content-Transfer-Encoding",
    "Content-Length", "Content-Type", "Expires",
    "From",         "Mime-Version", "multipart/alternative",
    "Return-Path",  "Subject",      "text/plain",
    "To",           "X-Velkd-CRC",  "X-Velkd-From",
    "X-Velkd-Echo", "X-Velkd-Note", "X-Sender",
    "X-Velkd-MAC",
};

namespace {

constexpr const char* WHITE = " \t\n\v\f\r";

// strchr also finds the terminating zero of WHITE, so '\0' is ruled out first. Without that, loops
// that skip white space would run past the end of a line.
bool is_ws(char c) { return c != '\0' && std::strchr(WHITE, c) != nullptr; }
// Plain ASCII ranges, so the result does not depend on the locale.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns failed so that a caller can report and leave in one statement. A null err drops the
// text, and a long text is cut to MAIL_ERR_LEN.
__attribute__((format(printf, 2, 3))) mail_rc fail(char* err, const char* fmt, ...) {
    if (err != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err, MAIL_ERR_LEN, fmt, ap);
        va_end(ap);
    }
    return mail_rc::failed;
}

// Copies src into dst (size bytes), cut to fit.
void copy_text(char* dst, std::size_t size, std::string_view src) {
    // size must be at least 1, since size - 1 would wrap at 0. With size 4, "abcdef" is stored as
    // "abc".
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Reads like fgets: up to size - 1 bytes, or through a line feed. Returns
// false at end of input with nothing read; *n is the byte count (the piece
// may hold zero bytes of its own).
bool read_piece(std::FILE* f, char* buf, std::size_t size, std::size_t* n) {
    // A line longer than the buffer comes back in several pieces, and only the last of them holds
    // the line feed. The stream is read without locking, so no other thread may use it meanwhile.
    std::size_t i = 0;
    while (i + 1 < size) {
        int c = getc_unlocked(f);
        if (c == EOF) break;
        buf[i++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[i] = '\0';
    *n = i;
    return i > 0;
}

bool starts_with(const char* line, const char* name) {
    return std::strncmp(line, name, std::strlen(name)) == 0;
}
bool starts_with_nocase(const char* line, const char* name) {
    return str_ncasecmp(line, name, std::strlen(name)) == 0;
}

// The header value: past the first word (the name and its colon) and the
// white space after it.
const char* header_value(const char* line) {
    while (*line != '\0' && !is_ws(*line)) line++;
    while (is_ws(*line)) line++;
    return line;
}

// Position just after the header name and the one character that follows
// it (the colon), never past the end of the line.
const char* after_name(const char* line, int name) {
    // The line must already be known to start with this name, as only the step over the colon is
    // guarded.
    const char* p = line + std::strlen(mail_names[name]);
    return *p != '\0' ? p + 1 : p;
}

void strip_line_ends(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

// The result points into the caller's text and is valid only as long as that text is. For "  ab "
// b is 2 and e is 3, which gives the two characters "ab".
std::string_view trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(WHITE);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(WHITE);
    return s.substr(b, e - b + 1);
}

// A part that is empty after trimming counts as absent.
std::optional<std::string_view> part(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    return s;
}

// Text from just after open up to the first of closers, or the end.
std::string_view until(std::string_view v, std::size_t open, const char* closers) {
    // open must be the index of a character in v. For "<u@h>" with open 0 the closer is at 4, so 4
    // - 0 - 1 = 3 characters, "u@h", are returned.
    std::size_t end = v.find_first_of(closers, open + 1);
    return v.substr(open + 1, end == std::string_view::npos ? std::string_view::npos
                                                             : end - open - 1);
}

// Lives for one mail_parse_header call. The encoding and charset names are only noted here and
// looked up after the whole header was read, so a missing subject is reported before an
// unsupported encoding.
struct header_state {
    int senders = 0;
    int subjects = 0;
    bool pending = false;  // a boundary was declared, its line not yet seen
    bool have_enc = false;
    bool have_charset = false;
    char enc_name[MAIL_TEXT_LEN] = {};
    char charset_name[MAIL_TEXT_LEN] = {};
};

mail_rc take_subject(const char* line, mail_header* h, char* err) {
    const char* v = header_value(line);
    char request[MAIL_REQUEST_MAX + 1];
    char category[MAIL_TEXT_LEN];
    unsigned id = 0;
    // The command form has to be tried first: "velk #command abc" would also fit the second
    // pattern, as category "#command" with id 0xabc. The width in each pattern must stay one below
    // the size of its buffer.
    if (std::sscanf(v, "velk #command %16s", request) == 1) {
        h->kind = MAIL_KIND_COMMAND;
        copy_text(h->request, sizeof h->request, request);
    } else if (std::sscanf(v, "velk %255s %08x", category, &id) == 2) {
        // "velk rock 0012ab34" arrives here as category "rock" and id 0x0012ab34.
        h->kind = MAIL_KIND_SUBMIT;
        copy_text(h->category, sizeof h->category, category);
        h->disc_id = id;
    } else {
        return fail(err, "Malformed subject in header");
    }
    // The subject is kept without its line end because the checksum and the MAC are computed over
    // exactly this text.
    copy_text(h->subject, sizeof h->subject, v);
    strip_line_ends(h->subject);
    h->flags |= MH_SUBJECT;
    return mail_rc::ok;
}

// The checksum and the MAC header: a run of letters and digits from the
// first hexadecimal digit after the colon, of exactly the value's length.
mail_rc take_hex_value(const char* line, int name, char* dst, std::size_t len, unsigned flag,
                       mail_header* h, char* err) {
    // dst must have room for len + 1 bytes. A value that is too long is refused and not cut, so
    // the flag is set only for a value of full length.
    const char* p = after_name(line, name);
    while (*p != '\0' && !is_hex_digit(*p)) p++;
    char val[MAIL_TEXT_LEN];
    if (std::sscanf(p, "%255[a-zA-Z0-9]", val) != 1 || std::strlen(val) != len)
        return fail(err, "Malformed %s in header", mail_names[name]);
    copy_text(dst, len + 1, val);
    h->flags |= flag;
    return mail_rc::ok;
}

// Whether a comma-separated list of password labels holds the label.
bool label_listed(const std::string& list, const std::string& label) {
    // Whole elements are compared, spaces included: in "a,bc" the label "bc" is found but "b" is
    // not. Empty elements are passed over, so an empty label never matches.
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start && list.compare(start, end - start, label) == 0) return true;
        start = end + 1;
    }
    return false;
}

mail_rc take_short_text(const char* line, int name, char* dst, unsigned flag, mail_header* h,
                        char* err) {
    char val[MAIL_TEXT_LEN];
    // At least one character is needed, and a text above MAIL_ECHO_MAX is refused, so the copy
    // below never cuts. The echo and the note share this limit.
    if (std::sscanf(after_name(line, name), " %255[^\n\r]", val) != 1 ||
        std::strlen(val) > MAIL_ECHO_MAX)
        return fail(err, "Invalid %s in header", mail_names[name]);
    copy_text(dst, MAIL_ECHO_MAX + 1, val);
    h->flags |= flag;
    return mail_rc::ok;
}

mail_rc take_content_type(const char* line, mail_header* h, header_state& st, char* err) {
    // Charset and boundary are looked for independently and may stand in either order. A line with
    // neither is accepted and changes nothing.
    if (const char* c = str_casestr(line, mail_names[MN_CHARSET])) {
        const char* p = c + std::strlen(mail_names[MN_CHARSET]);
        while (*p != '\0' && !is_alnum(*p)) p++;
        if (std::sscanf(p, "%255[a-zA-Z0-9_-]", st.charset_name) != 1)
            return fail(err, "Malformed %s in header", mail_names[MN_CONTENT_TYPE]);
        st.have_charset = true;
    }
    if (const char* b = str_casestr(line, mail_names[MN_BOUNDARY])) {
        const char* p = std::strchr(b + std::strlen(mail_names[MN_BOUNDARY]), '=');
        char val[MAIL_TEXT_LEN];
        int got = 0;
        if (p != nullptr) {
            p++;
            // A quoted value runs to its closing quote and may hold spaces; an unquoted one stops
            // at white space. So boundary=abc; is read as "abc;" and loses its semicolon below.
            got = *p == '"' ? std::sscanf(p + 1, "%255[^\"]", val) : std::sscanf(p, "%255s", val);
        }
        if (got != 1) return fail(err, "Malformed %s in header", mail_names[MN_CONTENT_TYPE]);
        // The scan matched at least one character, so n is 1 or more and val[n - 1] exists.
        std::size_t n = std::strlen(val);
        if (val[n - 1] == '"' || val[n - 1] == ';') val[--n] = '\0';
        // An empty boundary would be found in every line.
        if (n == 0) return fail(err, "Malformed %s in header", mail_names[MN_CONTENT_TYPE]);
        copy_text(h->boundary, sizeof h->boundary, val);
        h->flags |= MH_BOUNDARY;
        // From here on mail_parse_header reads past blank lines until the boundary turns up,
        // because the first part brings a header of its own.
        st.pending = true;
    }
    return mail_rc::ok;
}

mail_rc take_encoding(const char* line, header_state& st, char* err) {
    const char* p = line + std::strlen(mail_names[MN_CTE]);
    while (*p != '\0' && !is_alnum(*p)) p++;
    if (std::sscanf(p, "%255[a-zA-Z0-9_-]", st.enc_name) != 1)
        return fail(err, "Malformed %s in header", mail_names[MN_CTE]);
    st.have_enc = true;
    return mail_rc::ok;
}

}  // namespace

// The comparison comes before the end test, so the position of the terminator is tried as well. A
// null text or word counts as not found.
const char* str_casestr(const char* text, const char* word) {
    if (text == nullptr || word == nullptr) return nullptr;
    std::size_t n = std::strlen(word);
    for (const char* p = text;; p++) {
        if (str_ncasecmp(p, word, n) == 0) return p;
        if (*p == '\0') return nullptr;
    }
}

// A null pointer, an empty text and a bare line end such as "\r\n" all count as blank.
bool is_blank_line(const char* text) {
    if (text == nullptr) return true;
    for (; *text != '\0'; text++)
        if (!is_ws(*text)) return false;
    return true;
}

// Splits a sender value into address, display text and host. "Name <u@h>" gives the reply address
// "u@h", the sender "u@h (Name)" and the host "h"; "u@h (Name)" gives the same three. Each output
// must hold MAIL_TEXT_LEN bytes.
void parse_sender(const char* value, char* reply_addr, char* sender, char* host) {
    // A header value ends at its line end; a carriage return inside it would
    // otherwise reach the SMTP envelope and the log.
    std::string_view v(value, std::strcspn(value, "\r\n"));

    std::optional<std::string_view> angle, comment, plain;
    if (std::size_t lt = v.find('<'); lt != std::string_view::npos)
        angle = part(until(v, lt, ">"));
    if (std::size_t op = v.find_first_of("(\""); op != std::string_view::npos)
        comment = part(until(v, op, ")\""));
    // The text outside brackets, parentheses and quotes matters only when the address or the name
    // is still lacking.
    if (!angle || !comment) {
        if (std::size_t b = v.find_first_not_of(WHITE); b != std::string_view::npos) {
            std::size_t e = v.find_first_of("<(\"", b);
            plain = part(v.substr(b, e == std::string_view::npos ? e : e - b));
        }
    }

    // An address in angle brackets wins over plain text, and a comment wins over plain text as the
    // name. Plain text becomes the name only when the brackets gave the address.
    std::optional<std::string_view> address = angle ? angle : plain;
    std::optional<std::string_view> name = comment;
    if (!name && plain && angle) name = plain;  // the plain part was not the address

    // Nothing usable as an address, as in "(x)": the whole value stands for both texts, and host
    // is left as it was.
    if (!address) {
        copy_text(reply_addr, MAIL_TEXT_LEN, v);
        copy_text(sender, MAIL_TEXT_LEN, v);
        return;
    }
    std::string_view a = *address;
    copy_text(reply_addr, MAIL_TEXT_LEN, a);
    if (name) {
        std::string s(a);
        s += " (";
        s += *name;
        s += ')';
        copy_text(sender, MAIL_TEXT_LEN, s);
    } else {
        copy_text(sender, MAIL_TEXT_LEN, a);
    }
    // The last "@" decides first, then the first "!", then the last "%": "h!u" and "u%h" both give
    // "h". An address with none of them counts as local.
    if (std::size_t at = a.rfind('@'); at != std::string_view::npos)
        copy_text(host, MAIL_TEXT_LEN, a.substr(at + 1));
    else if (std::size_t bang = a.find('!'); bang != std::string_view::npos)
        copy_text(host, MAIL_TEXT_LEN, a.substr(0, bang));
    else if (std::size_t pc = a.rfind('%'); pc != std::string_view::npos)
        copy_text(host, MAIL_TEXT_LEN, a.substr(pc + 1));
    else
        copy_text(host, MAIL_TEXT_LEN, "localhost");
}

// On success the stream stands just behind the blank line that ended the header, or the first
// part's header in a multipart message. mail_decode_body must go on from that point.
mail_rc mail_parse_header(session& s, std::FILE* mail, mail_header* h, char* err) {
    *h = mail_header{};
    header_state st;
    char line[MAIL_LINE_LEN] = {};
    char in[MAIL_LINE_LEN];
    bool continued = false;
    bool replay = false;  // the line in `in` is still to be handled

    for (;;) {
        std::size_t n = 0;
        // A replayed line is still in the buffer, so nothing is read for it. Input that ends
        // before the closing blank line is always a failure.
        if (!replay && !read_piece(mail, in, sizeof in, &n))
            return fail(err, st.pending ? "Missing boundary string" : "Malformed email header");
        replay = false;

        // A line ending in ";" continues on the next one, unless that is
        // blank: a blank line always ends a header. The held line is then
        // taken as it stands and the blank line after it.
        bool blank;
        // Takes two passes: with "Content-Type: text/plain;" held and a blank line read, this pass
        // handles the held line and the next one the blank line.
        bool flush_held = continued && is_blank_line(in);
        if (flush_held) {
            blank = false;
            continued = false;
            replay = true;
        } else if (continued) {
            // The held line was cut right after its ";", so the new text joins there. What does
            // not fit in the buffer is dropped.
            std::size_t have = std::strlen(line);
            copy_text(line + have, sizeof line - have, in);
            blank = false;
        } else {
            copy_text(line, sizeof line, in);
            blank = is_blank_line(line);
        }
        std::size_t end = std::strlen(line);
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' ||
                           line[end - 1] == ' ' || line[end - 1] == '\t'))
            end--;
        // A flushed line still ends in ";". Without the flush_held test it would be held again and
        // the same blank line replayed without end.
        if (!flush_held && end > 0 && line[end - 1] == ';') {
            line[end] = '\0';
            continued = true;
            continue;
        }
        continued = false;

        mail_rc rc = mail_rc::ok;
        // Return-Path serves only until a sender is known, while a later From or X-Velkd-From line
        // replaces the earlier one. The first of these lines with a value also opens the rest of
        // the header for reading.
        if (starts_with(line, mail_names[MN_FROM]) || starts_with(line, mail_names[MN_VELKD_FROM]) ||
            (st.senders == 0 && starts_with(line, mail_names[MN_RETURN_PATH]))) {
            const char* v = header_value(line);
            if (*v != '\0') {
                parse_sender(v, h->reply_addr, h->sender, h->sender_host);
                h->flags |= MH_SENDER;
                st.senders++;
            }
        } else if (st.senders == 0) {
            // Everything before the first sender line is ignored.
        } else if (starts_with(line, mail_names[MN_SUBJECT])) {
            rc = take_subject(line, h, err);
            st.subjects++;
        } else if (starts_with_nocase(line, mail_names[MN_CRC])) {
            rc = take_hex_value(line, MN_CRC, h->checksum, MAIL_CRC_LEN, MH_CRC, h, err);
        } else if (starts_with_nocase(line, mail_names[MN_MAC])) {
            rc = take_hex_value(line, MN_MAC, h->mac, MAIL_MAC_LEN, MH_MAC, h, err);
        } else if (starts_with_nocase(line, mail_names[MN_ECHO])) {
            rc = take_short_text(line, MN_ECHO, h->echo, MH_ECHO, h, err);
        } else if (starts_with_nocase(line, mail_names[MN_NOTE])) {
            rc = take_short_text(line, MN_NOTE, h->note, MH_NOTE, h, err);
        } else if (starts_with_nocase(line, mail_names[MN_CONTENT_TYPE])) {
            rc = take_content_type(line, h, st, err);
        } else if (starts_with_nocase(line, mail_names[MN_CTE])) {
            rc = take_encoding(line, st, err);
        } else if (st.pending && std::strstr(line, h->boundary) != nullptr) {
            // With the boundary found, the next blank line ends the header. Until then blank lines
            // match no branch and are skipped.
            st.pending = false;  // the first part's own header follows
        } else if (blank && !st.pending) {
            break;
        }
        if (rc != mail_rc::ok) return rc;
    }

    // Waits for the end of the loop because later sender lines can still change the host. It comes
    // ahead of the remaining checks, so it also runs for a message they then refuse.
    identify_remote(s, s.interface, h->sender_host);
    if (st.subjects == 0) return fail(err, "Missing subject in header");
    if (st.have_enc && lookup_encoding(st.enc_name, h, err) != mail_rc::ok) return mail_rc::failed;
    if (st.have_charset && lookup_charset(st.charset_name, h, err) != mail_rc::ok)
        return mail_rc::failed;
    return mail_rc::ok;
}

// Stores the table row, which mail_decode_body later uses to pick the decoder. An unknown name
// fails and leaves the record as it was; a null name shows up as empty text in the message.
mail_rc lookup_encoding(const char* name, mail_header* h, char* err) {
    int row = encoding_index(name);
    if (row < 0)
        return fail(err, "Unsupported %s in header: %s", mail_names[MN_CTE], name ? name : "");
    h->encoding = row;
    return mail_rc::ok;
}

mail_rc lookup_charset(const char* name, mail_header* h, char* err) {
    int row = charset_index(name);
    if (row < 0)
        return fail(err, "Unsupported %s in header: %s", mail_names[MN_CHARSET], name ? name : "");
    h->charset = row;
    return mail_rc::ok;
}

// Returns the decoded body open at its start, and the caller has to close it. On failure the
// stream is closed and the result null, but the file at path is not removed here.
std::FILE* mail_decode_body(std::FILE* mail, const mail_header* h, const char* path, char* err) {
    // Empties an existing file and allows reading back through the same stream.
    std::FILE* out = std::fopen(path, "w+");
    if (out == nullptr) {
        fail(err, "Can't open mail tmp file %s (%d)", path, errno);
        return nullptr;
    }
    auto bail = [out]() -> std::FILE* {
        std::fclose(out);
        return nullptr;
    };
    auto write = [&](const char* data, std::size_t len) {
        // Zero bytes is a success, since a decoding step may have nothing to put out.
        if (len == 0 || std::fwrite(data, 1, len, out) == len) return true;
        fail(err, "Can't write mail tmp file %s (%d)", path, errno);
        return false;
    };

    // A row outside the table means no decoder, and the body is then copied byte for byte.
    codec_fn dec = h->encoding >= 0 && h->encoding < ENCODING_ROWS
                       ? encoding_table[h->encoding].decoder
                       : nullptr;
    const char* o = nullptr;
    std::size_t len = 0;
    // A decoder is driven in three steps: start once, decode for each piece, finish once. The
    // finish step must not be skipped, as its output is written too.
    if (dec != nullptr && dec(codec_step::start, nullptr, &o, &len) != codec_rc::ok) {
        fail(err, "Failed to initiate email decoding.");
        return bail();
    }

    const bool multipart = (h->flags & MH_BOUNDARY) != 0;
    bool boundary_seen = false;
    char buf[MAIL_LINE_LEN];
    std::size_t n = 0;
    while (read_piece(mail, buf, sizeof buf, &n)) {
        // The match may be anywhere in the piece, so leading dashes don't matter. The boundary
        // line itself is not written, and reading stops there, so only the first part is decoded.
        if (multipart && std::strstr(buf, h->boundary) != nullptr) {
            boundary_seen = true;
            break;
        }
        // These defaults are what gets written when there is no decoder. The length comes from the
        // read count, so zero bytes in the body are kept.
        o = buf;
        len = n;
        if (dec != nullptr && dec(codec_step::decode, buf, &o, &len) != codec_rc::ok) {
            fail(err, "Failed to perform email decoding.");
            return bail();
        }
        if (!write(o, len)) return bail();
    }

    if (dec != nullptr) {
        // Cleared so that a finish step which sets no output does not write the last piece again.
        len = 0;
        if (dec(codec_step::finish, nullptr, &o, &len) != codec_rc::ok) {
            fail(err, "Failed to terminate email decoding.");
            return bail();
        }
        if (!write(o, len)) return bail();
    }
    // A multipart body that ends without its boundary is incomplete and refused, even though all
    // its bytes were decoded.
    if (multipart && !boundary_seen) {
        fail(err, "End boundary not found in mail.");
        return bail();
    }
    // Write errors may show only when the buffer is flushed, so this has to succeed before the
    // body is handed on.
    if (std::fflush(out) != 0) {
        fail(err, "Can't write mail tmp file %s (%d)", path, errno);
        return bail();
    }
    std::rewind(out);
    return out;
}

// The three CRCs are taken separately and combined by exclusive or: 0F, F0 and 01 would give FE.
// The body is read from its start but not rewound afterwards, which is left to the caller.
mail_rc mail_checksum(std::uint32_t* sum, std::FILE* body, const char* sender, const char* subject,
                      char* err) {
    if (body == nullptr || sum == nullptr) return fail(err, "Can't calculate email CRC (%d)", EINVAL);
    std::rewind(body);
    std::uint32_t c_body = 0, c_sender = 0, c_subject = 0;
    if (cksum_crc(crc_mode::stream, body, &c_body, nullptr) != crc_rc::ok ||
        cksum_crc(crc_mode::text, sender, &c_sender, nullptr) != crc_rc::ok ||
        cksum_crc(crc_mode::text, subject, &c_subject, nullptr) != crc_rc::ok)
        return fail(err, "Can't calculate email CRC (%d)", errno);
    *sum = c_body ^ c_sender ^ c_subject;
    return mail_rc::ok;
}

// A host with a required password must bring a checksum, and a MAC as well unless its label is
// listed in mail_crc_only. For other hosts both are optional, but one that is present must match.
mail_rc mail_check_checksum(session& s, std::FILE* body, const mail_header* h, char* err) {
    host_perms& rec = s.perms;
    bool keyed = rec.pw == PW_REQUIRED;
    bool has_crc = (h->flags & MH_CRC) != 0;
    if (!has_crc && keyed) return fail(err, "Required CRC missing from email header");

    std::optional<tea_key> key;
    if (keyed) {
        // The key is fetched before anything is compared, so a label without a key refuses the
        // message whatever its checksum.
        key = password_lookup(rec.pw_label.c_str());
        if (!key) return fail(err, "Validation string lookup failed");
    }
    // Points into the local optional and is valid only inside this call. Null stands for a host
    // without a key.
    const tea_key* k = key ? &*key : nullptr;

    if (has_crc) {
        std::uint32_t expected = 0;
        if (mail_checksum(&expected, body, h->reply_addr, h->subject, err) != mail_rc::ok)
            return mail_rc::failed;
        std::rewind(body);
        // Read with the same key pointer as the MAC below. A value that can't be read counts as a
        // mismatch and appears as 00000000 in the error text.
        std::optional<std::uint32_t> got = read_validation_string(h->checksum, 0, k);
        if (!got || *got != expected)
            return fail(err, "CRC in email (%08X) differs from expected CRC (%08X)",
                        got.value_or(0), expected);
    }

    // The CRC is linear, so anyone who saw one signed mail can make another
    // with the same checksum: only the MAC authenticates a keyed sender.
    if ((h->flags & MH_MAC) != 0) {
        char expected_mac[MAIL_MAC_LEN + 1];
        if (!mail_mac(expected_mac, body, h->reply_addr, h->subject, k))
            return fail(err, "Can't calculate email CRC (%d)", errno);
        // Hashing moved the position in the body, so it is put back for whoever reads it next.
        std::rewind(body);
        if (!mail_mac_equal(h->mac, expected_mac))
            return fail(err, "MAC in email differs from expected MAC");
    } else if (keyed && !label_listed(cfg().mail_crc_only, rec.pw_label)) {
        return fail(err, "Required MAC missing from email header");
    }

    // A keyed host without a checksum was turned away at the top, so one that gets here always has
    // its demand lifted. This comes last, after the MAC check, so that no failure leaves the
    // record changed.
    if (has_crc) rec.pw = PW_NONE;
    return mail_rc::ok;
}
