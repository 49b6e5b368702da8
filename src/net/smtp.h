// The SMTP client and the writer of outgoing MIME mail, over the remote
// connection (net/remote.h) to the relay named by smtphost. A message is
// plain 7-bit text, one quoted-printable part, or a multipart/alternative
// pair of a base64 and a quoted-printable rendering of the same body; every
// text part carries the checksum header X-Velkd-CRC (the validation string
// of the body, sender and subject CRC, under the key shared with the
// receiving site) and beside it X-Velkd-MAC, the message authentication
// code of the same three under the same key (codec/mail_mac.h).
//
// Lines go out with CR LF on the wire, as SMTP requires; body lines are
// dot-stuffed whenever they begin with ".". Failures are logged here
// (LOG_ERRORS and LOG_NET_ERR) and return false; nothing ends the process.
// Settings read: smtphost, admin_email, xmit_time. The temporary encoding
// file lives in the work directory's tmp and never outlives a call.
//
// Errors: bool, true for success and false for failure, as in net/remote.h;
// mail_crc's failure comes with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/tea.h"

// Message forms for smtp_send_mail; 4 wins when both are set.
constexpr int MAIL_MODE_MULTIPART = 4;
constexpr int MAIL_MODE_QP = 8;

// Connects to smtphost and greets it ("helo", then "helo <host>" when the
// bare form is refused).
bool smtp_open();
// Sends one message over the open connection. body: an open, seekable text
// file, read from its start. echo: the X-Velkd-Echo value or nullptr.
// length: a Content-Length for the 7-bit form (0: none). key: nullptr for
// the default key.
bool smtp_send_mail(std::FILE* body, const char* subject, const char* recipient,
                    const char* to_addr, const char* sender, const char* echo, int mode,
                    long length, const tea_key* key);
// Sends "quit" and closes without reading a reply.
void smtp_quit();

// One text part: its headers, a blank line and the body in the encoding
// (a row of the encoding table) with the character set named, and the
// X-Velkd-CRC and X-Velkd-MAC values.
bool mail_send_part(std::FILE* body, int encoding, const char* charset, const char* checksum,
                    const char* mac);
// The Content-Type header; with a boundary it is continued on a second line.
bool mail_content_type(const char* type, const char* boundary, const char* charset);
// "--boundary" or, when final, "--boundary--".
bool mail_boundary(const char* boundary, bool final);
// Sends one prepared header line (ending in "\n").
bool mail_header(const char* line);

// The message checksum: the CRC of the whole body file (rewound first) XOR
// the CRCs of the sender and of the subject texts. False with a reason
// (256 bytes) when a CRC cannot be computed.
bool mail_crc(std::uint32_t* sum, std::FILE* body, const char* sender, const char* subject,
              char* reason);

// Test seam: the port used for the relay; 0 (the default) means the SMTP
// service's port.
void smtp_set_port(int port);
