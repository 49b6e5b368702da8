// Escapes of the form <escape character><two hexadecimal digits>, as used by
// quoted-printable ("=") and by HTML form data ("%"), and the form-field
// encoder and decoder built on them. Pure byte computation, no I/O.
#pragma once

#include <string>

// An escape: the escape character and the byte as two upper-case
// hexadecimal digits, zero-terminated.
struct hex_code {
    char text[4];
};
hex_code hex_escape(unsigned char byte, char esc);

// The byte value when pos holds esc followed by two hexadecimal digits
// (either case), else -1. pos must be zero-terminated.
int hex_unescape(const char* pos, char esc);

// Decodes "%XX" escapes in place, left to right; a decoded "%" is not decoded
// again and a "%" without two hexadecimal digits stays as it is. An escaped
// zero byte ends the resulting text. "+" is not touched.
void url_decode(char* text);

// Writes text to *out with "&", "+", "?", "%" and every byte outside
// printable ASCII (32 to 126) replaced by its "%XX" escape; spaces are kept.
// Returns false when memory runs out (*out is then unspecified).
bool url_encode(const char* text, std::string* out);
