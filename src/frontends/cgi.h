// The HTTP CGI front end and the form-command step.
//
// cgi_main answers one HTTP request: it writes the HTTP header (bare line
// feeds), reads the form data from QUERY_STRING (GET) or standard input
// (POST), and hands it to run_form_command. It always ends the process.
//
// run_form_command turns form text "cmd=...&hello=...&proto=..." into a
// handshake and one command of the line protocol. It knows nothing of CGI:
// the mail front end calls it as well. Replies go to the session's
// connection with CR LF line ends; the current interface names the mode in
// the "unsupported mode" reply.
#pragma once

#include <cstddef>
#include <string>

#include "core/args.h"
#include "core/session.h"

// Form data is at most this many bytes (a 2048-byte buffer with its end).
constexpr int FORM_MAX_LEN = 2047;

// Runs the whole CGI request and ends the process.
[[noreturn]] void cgi_main(session& s);

// The value of an environment variable the request needs. When it is
// missing: "408 CGI environment error." to the session's client and exit
// status 1.
const char* cgi_getenv(session& s, const char* name);

// Handshake and command from form text (at most FORM_MAX_LEN bytes are
// used) for the session. Every reply is written to the output stream; the
// result is 0.
int run_form_command(session& s, const char* form);

void remove_char(char* text, char c);
void replace_char(char* text, char from, char to);

// ---- The parsing steps of run_form_command, apart from any I/O -------------

enum class form_status {
    ok,
    arg_count,      // not exactly three fields
    bad_prefix,     // a field does not start with its prefix
    illegal_char,   // a decoded value fails the input check
    proto_count,    // the proto value is not one word
    proto_level,    // the proto value is not 1 to 4
    hello_count,    // the hello value is not four words
    empty_command,  // the command value has no words
};

// The three fields in their fixed order.
enum form_field : int { FORM_CMD = 0, FORM_HELLO = 1, FORM_PROTO = 2, FORM_FIELDS = 3 };
extern const char* const form_prefixes[FORM_FIELDS];

struct form_request {
    arg_record fields[FORM_FIELDS];
    int bad_field = -1;   // bad_prefix: the field's index
    int level = 0;        // the protocol level once the proto value was read
    bool level_read = false;  // the level is valid: the command is logged
    std::string command;  // the decoded command value (before splitting)
};

// Parses form text into the request. The records are split for the level
// when the result is ok, hello_count or empty_command.
form_status parse_form(const char* form, form_request& req);

// The reply line for a parse failure (empty for ok).
std::string form_error_reply(form_status st, const form_request& req);
