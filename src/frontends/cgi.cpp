// The HTTP CGI front end and the form-command step shared with mail.
#include "frontends/cgi.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "codec/escape.h"
#include "core/conn.h"
#include "core/parse.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/session.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/hello.h"

// Indexed by form_field: parse_form checks word i of the form against entry i and skips that
// entry's length, so this order and the enum must change together.
const char* const form_prefixes[FORM_FIELDS] = {"cmd=", "hello=", "proto="};

namespace {

// Both GET and POST end here for a length out of range. It does not return, so cgi_main can go
// straight on to fill its buffer after the test.
[[noreturn]] void bad_length(session& s, const char* var, int n) {
    reply(s.io, "500 Invalid input length: max %d, min %d, actual %d.\r\n", FORM_MAX_LEN, 0, n);
    log_msg(LOG_ERRORS, "CGI environment error: illegal %s: %d.", var, n);
    server_exit(1);
}

// Reads the announced body. A pipe may deliver it in pieces, so reads go on
// until the announced count or the end of input; fewer bytes than announced
// are simply the form data. -1 with errno set when a read fails.
ssize_t read_body(session& s, char* buf, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(s.io.in_fd, buf + got, want - got);
        if (n < 0) {
            // A signal that interrupts the read is no failure. Any other error returns at once
            // with errno still set, which cgi_main saves before it replies.
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// Works in place: out never gets ahead of p, so no byte is overwritten before it has been read,
// and the text can only get shorter.
void remove_char(char* text, char c) {
    char* out = text;
    for (const char* p = text; *p != '\0'; p++)
        if (*p != c) *out++ = *p;
    *out = '\0';
}

void replace_char(char* text, char from, char to) {
    for (char* p = text; *p != '\0'; p++)
        if (*p == from) *p = to;
}

// The result is never null, because a missing variable ends the process here. Callers pass it to
// strcmp and strlen unchecked.
const char* cgi_getenv(session& s, const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        reply(s.io, "408 CGI environment error.\r\n");
        log_msg(LOG_ERRORS, "CGI environment error: no %s.", name);
        server_exit(1);
    }
    return v;
}

void cgi_main(session& s) {
    s.interface = IF_HTTP;
    s.perms = host_perms_lookup(s, IF_HTTP);  // a refused host ends here

    // The header; ctime's text brings the line feed of the empty line.
    std::time_t now = std::time(nullptr);
    // ctime_r needs at least 26 bytes. The fallback text ends in a line feed too, since that one
    // plus the format's own makes the empty line that closes the header.
    char when[64];
    if (ctime_r(&now, when) == nullptr) std::strcpy(when, "Thu Jan  1 00:00:00 1970\n");
    reply(s.io, "%s: text/plain\n", "Content-Type");
    reply(s.io, "%s: %s\n", "Expires", when);

    // One byte more than the longest form, for the terminator that both branches below put in.
    char form[FORM_MAX_LEN + 1];
    const char* method = cgi_getenv(s, "REQUEST_METHOD");
    if (std::strcmp(method, "GET") == 0) {
        const char* query = cgi_getenv(s, "QUERY_STRING");
        // The length is tested before the copy. The longest query, 2047 bytes, is copied as 2048
        // with its terminator and just fills the buffer.
        std::size_t len = std::strlen(query);
        if (len > static_cast<std::size_t>(FORM_MAX_LEN))
            bad_length(s, "QUERY_STRING", len > INT_MAX ? INT_MAX : static_cast<int>(len));
        std::memcpy(form, query, len + 1);
    } else if (std::strcmp(method, "POST") == 0) {
        int n = atoi_clamped(cgi_getenv(s, "CONTENT_LENGTH"));
        // The unsigned comparison catches both ends in one test: a length of -1 turns into
        // 4294967295, which is above 2047.
        if (static_cast<unsigned>(n) > static_cast<unsigned>(FORM_MAX_LEN))
            bad_length(s, "CONTENT_LENGTH", n);
        ssize_t got = read_body(s, form, static_cast<std::size_t>(n));
        if (got < 0) {
            int err = errno;
            reply(s.io, "402 Server error.\r\n");
            log_msg(LOG_ERRORS, "Can't read CGI POST data (%d).", err);
            server_exit(1);
        }
        // got is at most n, and n at most FORM_MAX_LEN, so this index stays inside the buffer.
        form[got] = '\0';
    } else {
        reply(s.io, "408 CGI environment error.\r\n");
        log_msg(LOG_ERRORS, "CGI environment error: unknown %s: \"%s\".", "REQUEST_METHOD",
                method);
        server_exit(0);
    }

    run_form_command(s, form);
    server_exit(0);
}

// Stops at the first fault, and the fields from there on are not filled in. level_read stays false
// until the level has passed its check, so run_form_command neither sets the session level nor
// logs a command for earlier faults.
form_status parse_form(const char* form, form_request& req) {
    req.bad_field = -1;
    req.level = 0;
    req.level_read = false;
    req.command.clear();

    // 1, 2: the raw form data as three words.
    auto whole = std::make_unique<arg_record>();
    std::size_t len = strnlen(form, FORM_MAX_LEN);
    std::memcpy(whole->line, form, len);
    whole->line[len] = '\0';
    remove_char(whole->line, '\n');
    remove_char(whole->line, '\r');
    // Fields are separated before any escape is decoded, so an encoded "&" stays in its value:
    // "cmd=a%26b" is still one word here and becomes "a&b" later.
    replace_char(whole->line, '&', ' ');
    split_args(*whole, SPLIT_NO_CUT);
    if (whole->nwords != FORM_FIELDS) return form_status::arg_count;

    // 3: each field after its prefix, "+" as space, then the escapes.
    for (int i = 0; i < FORM_FIELDS; i++) {
        const char* word = whole->words[i];
        std::size_t plen = std::strlen(form_prefixes[i]);
        // Fields are known by position, not looked up by name: "hello=" in first place fails with
        // bad_field 0.
        if (std::strncmp(word, form_prefixes[i], plen) != 0) {
            req.bad_field = i;
            return form_status::bad_prefix;
        }
        char* value = req.fields[i].line;
        std::size_t vlen = std::strlen(word + plen);  // < LINE_BUF_SIZE: the form fits
        std::memcpy(value, word + plen, vlen + 1);
        // This must come before url_decode. A "+" sent as "%2B" is still escaped now and so
        // survives as a plus sign, while a bare "+" becomes a space.
        replace_char(value, '+', ' ');
        url_decode(value);
        if (!is_legal_input(value)) return form_status::illegal_char;
    }

    // 4: the protocol level.
    arg_record& proto = req.fields[FORM_PROTO];
    split_args(proto, 0);
    if (proto.nwords != 1) return form_status::proto_count;
    req.level = atoi_clamped(proto.words[0]);
    // An illegal level stays in req.level for the error reply, but level_read is still false, so
    // it never reaches the session.
    if (req.level < 1 || req.level > PROTO_MAX_LEVEL) return form_status::proto_level;
    req.level_read = true;

    // 5, 6, 7: the command (kept for the log) and the hello, split for the level.
    req.command = req.fields[FORM_CMD].line;
    unsigned mode =
        (level_features(req.level) & FEAT_QUOTING) != 0 ? (SPLIT_QUOTES | SPLIT_QUOTE_BLANKS) : 0;
    split_args(req.fields[FORM_CMD], mode);
    split_args(req.fields[FORM_HELLO], mode);
    // The hello is judged before the command, so a form with both wrong gets the hello reply.
    if (req.fields[FORM_HELLO].nwords != 4) return form_status::hello_count;
    if (req.fields[FORM_CMD].nwords == 0) return form_status::empty_command;
    return form_status::ok;
}

// The request must be the one parse_form filled for this status: bad_field is a valid index only
// for bad_prefix, and level is a number from the form only once the proto value was read.
std::string form_error_reply(form_status st, const form_request& req) {
    char buf[160];
    switch (st) {
    case form_status::ok: return "";
    case form_status::arg_count:
        return "500 Command syntax error: incorrect number of arguments.\r\n";
    case form_status::bad_prefix:
        std::snprintf(buf, sizeof buf, "500 Command syntax error: arg %d, expected prefix \"%s\".\r\n",
                      req.bad_field, form_prefixes[req.bad_field]);
        return buf;
    case form_status::illegal_char: return "500 Illegal character in input.\r\n";
    case form_status::proto_count:
        return "500 Command syntax error: incorrect arg count toproto command.\r\n";
    case form_status::proto_level:
        std::snprintf(buf, sizeof buf, "501 Illegal VELK protocol level: %d.\r\n", req.level);
        return buf;
    case form_status::hello_count:
        return "500 Command syntax error: incorrect arg count forhandshake.\r\n";
    case form_status::empty_command: return "500 Empty command input.\r\n";
    }
    return "";
}

// Parse, handshake and dispatch run in that order, and each failure ends the run with its reply
// flushed. The result is 0 in all cases, so a caller can't tell a refusal from success by it.
int run_form_command(session& s, const char* form) {
    auto req = std::make_unique<form_request>();
    form_status st = parse_form(form, *req);
    // This also runs when the hello count is wrong or the command is empty, as both are found
    // after the level was accepted.
    if (req->level_read) {
        s.level = req->level;
        log_msg(LOG_INPUT, "Input: \"%s\"", req->command.c_str());
    }
    if (st != form_status::ok) {
        std::string text = form_error_reply(st, *req);
        // The text may quote a prefix or number but is already complete, so it goes out by pointer
        // and length and not as a format.
        reply_raw(s.io, text.data(), text.size());
        reply_flush(s.io);
        return 0;
    }

    // 8: the handshake sends no greeting here; a refusal has replied.
    arg_record& hello = req->fields[FORM_HELLO];
    hello.cur = 0;
    if (do_hello(s, hello) != 0) {
        reply_flush(s.io);
        return 0;
    }

    // 9: the dispatcher runs only rows allowed for remote front ends.
    dispatch_command(s, req->fields[FORM_CMD], dispatch_from::form);
    reply_flush(s.io);
    return 0;
}
