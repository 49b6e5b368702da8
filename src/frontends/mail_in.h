// Intake of one incoming mail message: the header is read into a
// mail_header record (sender, subject of a submission or a command, MIME
// parameters, the site headers), the body's transfer encoding is decoded
// into a plain file (only the first part of a multipart message), and the
// checksum and MAC headers are verified against the current host permission
// record: a keyed sender (its host rule names a password label) must send a
// correct X-Velkd-MAC unless the label is listed in mail_crc_only.
//
// Parsing reads from a caller's FILE* and writes nothing but the record, so
// it runs on any stream (fmemopen in tests). Failures leave a one-line text
// in the caller's 256-byte error buffer (which may be null); nothing is
// logged here and nothing ends the process. mail_parse_header sets the
// remote host identity (identify_remote) to the sender's mail host.
//
// The header-name table and mail_checksum are shared with the sending side.
//
// Errors: the parsing steps return mail_rc (ok 0, failed 1) with the reason
// in the error buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/mail_mac.h"
#include "core/session.h"

constexpr std::size_t MAIL_ERR_LEN = 256;    // caller's error buffer
constexpr std::size_t MAIL_LINE_LEN = 256;   // header and body line buffer
constexpr std::size_t MAIL_TEXT_LEN = 256;   // sender, subject, boundary ...
constexpr std::size_t MAIL_REQUEST_MAX = 16;
constexpr std::size_t MAIL_CRC_LEN = 16;
constexpr std::size_t MAIL_ECHO_MAX = 64;

// Result of the intake operations: 0 success, 1 failure.
enum class mail_rc : int { ok = 0, failed = 1 };

// Header names, in their fixed order.
enum mail_name : int {
    MN_BOUNDARY,
    MN_CHARSET,
    MN_CTE,
    MN_CONTENT_LENGTH,
    MN_CONTENT_TYPE,
    MN_EXPIRES,
    MN_FROM,
    MN_MIME_VERSION,
    MN_MULTIPART_ALT,
    MN_RETURN_PATH,
    MN_SUBJECT,
    MN_TEXT_PLAIN,
    MN_TO,
    MN_CRC,
    MN_VELKD_FROM,
    MN_ECHO,
    MN_NOTE,
    MN_X_SENDER,
    MN_MAC,
    MN_COUNT
};
extern const char* const mail_names[MN_COUNT];

// Subject scan formats.
constexpr const char* MAIL_SUBJ_SUBMIT = "velk %255s %08x";
constexpr const char* MAIL_SUBJ_COMMAND = "velk #command %16s";

// Record flags.
constexpr unsigned MH_SENDER = 0x01;
constexpr unsigned MH_SUBJECT = 0x02;
constexpr unsigned MH_BOUNDARY = 0x04;
constexpr unsigned MH_CRC = 0x08;
constexpr unsigned MH_ECHO = 0x10;
constexpr unsigned MH_NOTE = 0x20;
constexpr unsigned MH_MAC = 0x40;

// Record kinds.
constexpr int MAIL_KIND_NONE = 0;
constexpr int MAIL_KIND_SUBMIT = 1;
constexpr int MAIL_KIND_COMMAND = 2;

struct mail_header {
    unsigned flags = 0;
    int kind = MAIL_KIND_NONE;
    int charset = 0;   // row of charset_table
    int encoding = 2;  // row of encoding_table ("7bit")
    std::uint32_t disc_id = 0;
    char sender[MAIL_TEXT_LEN] = {};      // "address (name)" or the address
    char reply_addr[MAIL_TEXT_LEN] = {};  // bare address; checksum input
    char subject[MAIL_TEXT_LEN] = {};
    char sender_host[MAIL_TEXT_LEN] = {};
    char category[MAIL_TEXT_LEN] = {};
    char boundary[MAIL_TEXT_LEN] = {};
    char request[MAIL_REQUEST_MAX + 1] = {};
    char checksum[MAIL_CRC_LEN + 1] = {};
    char mac[MAIL_MAC_LEN + 1] = {};
    char echo[MAIL_ECHO_MAX + 1] = {};
    char note[MAIL_ECHO_MAX + 1] = {};
};

// Reads the header from the current position of mail into *h (reset first)
// and leaves the stream at the first body line (of the first part, in a
// multipart message). On success identifies the session's remote party by
// the sender's host.
mail_rc mail_parse_header(session& s, std::FILE* mail, mail_header* h, char* err);

// Decodes the body from the current position of mail into a new file at
// path; returns it open ("w+") and rewound, or null. The caller closes it
// and removes the file, also after a failure.
std::FILE* mail_decode_body(std::FILE* mail, const mail_header* h, const char* path, char* err);

// Splits a sender header value into the reply address, the sender text and
// the sender host (each MAIL_TEXT_LEN bytes). The value ends at its first
// carriage return or line feed. Without an address the host is unchanged.
void parse_sender(const char* value, char* reply_addr, char* sender, char* host);

// The message checksum: the CRC of the whole body file (rewound first) XOR
// the CRCs of the sender and of the subject texts.
mail_rc mail_checksum(std::uint32_t* sum, std::FILE* body, const char* sender, const char* subject,
                      char* err);

// Verifies the checksum header against the password state of the current
// host permission record (s.perms); a match sets the state to accepted. A
// required password takes its key from the password file, and then the MAC
// header is required too (unless the record's label is listed in
// mail_crc_only); a MAC header that is present is always verified.
mail_rc mail_check_checksum(session& s, std::FILE* body, const mail_header* h, char* err);

// Set the record's encoding or character set by name.
mail_rc lookup_encoding(const char* name, mail_header* h, char* err);
mail_rc lookup_charset(const char* name, mail_header* h, char* err);

// First position of word in text, ASCII case ignored; null when absent.
const char* str_casestr(const char* text, const char* word);

// True when text holds only space, tab, line feed, vertical tab, form feed
// and carriage return, or nothing.
bool is_blank_line(const char* text);
