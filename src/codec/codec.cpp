// The encoding and character-set tables and their lookups.

#include "codec/codec.h"

#include "core/format.h"

// Row order must match the ENC_ constants, since rows are referred to by index.
const encoding_row encoding_table[ENCODING_ROWS] = {
    {"quoted-printable", qp_encoder, qp_decoder},
    {"base64", b64_encoder, b64_decoder},
    {"7bit", nullptr, nullptr},
    {"8bit", nullptr, nullptr},
    {"binary", nullptr, nullptr},
};

const char* const charset_table[CHARSET_ROWS] = {
    "us-ascii",  "iso-8859",   "iso-8859-1", "iso-8859-2",
    "x-iso8859", "x-iso88591", "x-iso88592", "x-roman-8",
};

int encoding_index(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < ENCODING_ROWS; ++i)
        if (str_casecmp(name, encoding_table[i].name) == 0) return i;
    return -1;
}

int charset_index(const char* name) {
    if (name == nullptr) return -1;
    // Punctuation is ignored here: "ISO_8859-1" reduces to "ISO88591" and finds row 2, while
    // "x-iso8859-1" finds row 5. The first matching row wins.
    for (int i = 0; i < CHARSET_ROWS; ++i)
        if (alnum_casecmp(name, charset_table[i]) == 0) return i;
    return -1;
}

namespace {

constexpr int ALNUM_KEEP = 255;

// Fixed ASCII ranges keep the result independent of the locale, which isalnum would not.
bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies the letters and digits of s, at most ALNUM_KEEP of them.
void keep_alnum(const char* s, char (&out)[ALNUM_KEEP + 1]) {
    // n counts kept characters only, so skipped punctuation does not use up the limit. Names that
    // differ only after 255 kept characters compare equal.
    int n = 0;
    for (; *s != '\0' && n < ALNUM_KEEP; ++s)
        if (ascii_alnum(static_cast<unsigned char>(*s))) out[n++] = *s;
    out[n] = '\0';
}

}  // namespace

int alnum_casecmp(const char* a, const char* b) {
    // keep_alnum would dereference a null pointer, so str_casecmp decides the result for null
    // arguments.
    if (a == nullptr || b == nullptr) return str_casecmp(a, b);
    char ka[ALNUM_KEEP + 1];
    char kb[ALNUM_KEEP + 1];
    keep_alnum(a, ka);
    keep_alnum(b, kb);
    return str_casecmp(ka, kb);
}
