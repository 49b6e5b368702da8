// The message authentication code of mail between sites: HMAC-SHA-256
// under the 128-bit key the sites share, over the sender, the subject and
// the body as sent (before any transfer encoding), written as 64 upper-case
// hexadecimal digits in the X-Velkd-MAC header beside X-Velkd-CRC.
//
// The MAC input is unambiguous: the sender and the subject each preceded
// by its length as four bytes, most significant first, then the body bytes
// to the end of the file. The key bytes are the key's four words in order,
// each most significant byte first (the order of its 32-digit text).
#pragma once

#include <cstddef>
#include <cstdio>

#include "codec/tea.h"

constexpr std::size_t MAIL_MAC_LEN = 64;

// Writes the MAC text (MAIL_MAC_LEN digits and a terminator) of the body
// file (rewound first and read to its end), the sender and the subject.
// key nullptr: the default key. False when the body cannot be read (errno
// tells why).
bool mail_mac(char out[MAIL_MAC_LEN + 1], std::FILE* body, const char* sender,
              const char* subject, const tea_key* key);

// True when two MAC texts name the same code (hexadecimal digits of either
// case); the time taken does not depend on where they differ.
bool mail_mac_equal(const char* a, const char* b);
