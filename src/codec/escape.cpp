// Hexadecimal escapes and form-field encoding.

#include "codec/escape.h"

#include <cstring>
#include <new>

#include "core/parse.h"

namespace {

// The unsigned parameter matters: bytes from 128 up compare greater than 126 and are escaped,
// where a signed char would be negative.
bool needs_form_escape(unsigned char c) {
    return c < 32 || c > 126 || c == '&' || c == '+' || c == '?' || c == '%';
}

}  // namespace

hex_code hex_escape(unsigned char byte, char esc) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return hex_code{{esc, digits[byte >> 4], digits[byte & 0x0F], '\0'}};
}

int hex_unescape(const char* pos, char esc) {
    // Rejecting a zero byte covers an esc of zero. Each later position is read only after the one
    // before it proved to be a hexadecimal digit, so the reads stop at the terminator.
    if (pos == nullptr || pos[0] != esc || pos[0] == '\0') return -1;
    int high = hex_value(pos[1]);
    if (high < 0) return -1;
    int low = hex_value(pos[2]);
    if (low < 0) return -1;
    return high * 16 + low;
}

void url_decode(char* text) {
    if (text == nullptr) return;
    // Walk by length: a decoded zero byte must not end the walk early nor
    // let it run past the original end.
    std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i + 2 < n; ++i) {
        int v = hex_unescape(text + i, '%');
        if (v < 0) continue;
        text[i] = static_cast<char>(v);
        // Moves the tail together with its terminator. For "%41b", n is 4 and i is 0: "A" is
        // stored, two bytes ("b" and the zero) move to index 1, and n becomes 2.
        std::memmove(text + i + 1, text + i + 3, n - (i + 3) + 1);
        n -= 2;
    }
}

bool url_encode(const char* text, std::string* out) {
    if (text == nullptr || out == nullptr) return false;
    try {
        out->clear();
        // Reserves the worst case, three characters per byte, so the appends need not reallocate.
        out->reserve(std::strlen(text) * 3 + 1);
        for (const char* p = text; *p != '\0'; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (needs_form_escape(c))
                out->append(hex_escape(c, '%').text, 3);
            else
                out->push_back(static_cast<char>(c));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
