// Quoted-printable encoder and decoder, and qp_needed.

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_buffer.h"
#include "codec/escape.h"

namespace {

// Encoded lines are cut so that they hold at most this many characters
// before the "=" of a soft line break.
constexpr int QP_LINE_MAX = 74;

bool is_line_end(unsigned char c) { return c == '\r' || c == '\n'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Bytes that quoted-printable sends as they are ("=" is not one of them).
bool qp_literal(unsigned char c) {
    return (c >= 33 && c <= 60) || (c >= 62 && c <= 126) || is_blank(c) || is_line_end(c);
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Worst case per input byte: a soft break, then another soft break and an
// escape (only one of the two breaks can happen, but stay generous).
constexpr std::size_t QP_OUT_PER_BYTE = 7;

struct qp_encode_state {
    bool started = false;
    int column = 0;
    // A blank at the end of a chunk waits for the next byte: it must be
    // escaped when a line end follows, even in the next chunk.
    bool blank_pending = false;
    unsigned char blank = 0;
    codec_buffer out;
};

enum class qp_phase { text, equals, first_digit, equals_cr };

struct qp_decode_state {
    bool started = false;
    qp_phase phase = qp_phase::text;
    int high = 0;  // first hexadecimal digit of an escape
    // The data so far ends in a soft line break.
    bool soft_break_last = false;
    codec_buffer out;
};

constinit qp_encode_state qp_enc;
constinit qp_decode_state qp_dec;

void soft_break(qp_encode_state& s, char*& w) {
    *w++ = '=';
    *w++ = '\n';
    s.column = 0;
}

void encode_byte(qp_encode_state& s, char*& w, unsigned char c, bool line_end_follows) {
    if (s.column > QP_LINE_MAX) soft_break(s, w);
    if (is_line_end(c)) s.column = 0;
    bool literal = qp_literal(c) && !(is_blank(c) && line_end_follows);
    if (literal) {
        if (s.column + 1 > QP_LINE_MAX) soft_break(s, w);
        *w++ = static_cast<char>(c);
        s.column += 1;
    } else {
        if (s.column + 3 > QP_LINE_MAX) soft_break(s, w);
        hex_code h = hex_escape(c, '=');
        std::memcpy(w, h.text, 3);
        w += 3;
        s.column += 3;
    }
}

codec_rc encode_chunk(qp_encode_state& s, const unsigned char* in, std::size_t n,
                      const char** out, std::size_t* len) {
    if (n > static_cast<std::size_t>(-1) / QP_OUT_PER_BYTE - 2) return codec_rc::failed;
    if (!s.out.reserve((n + 1) * QP_OUT_PER_BYTE + 1)) return codec_rc::failed;
    char* w = s.out.data;
    if (n > 0) {
        if (s.blank_pending) {
            s.blank_pending = false;
            encode_byte(s, w, s.blank, is_line_end(in[0]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 == n && is_blank(in[i])) {
                s.blank_pending = true;
                s.blank = in[i];
                break;
            }
            encode_byte(s, w, in[i], i + 1 < n && is_line_end(in[i + 1]));
        }
    }
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    return codec_rc::ok;
}

codec_rc finish_encode(qp_encode_state& s, const char** out, std::size_t* len) {
    if (!s.out.reserve(QP_OUT_PER_BYTE + 1)) return codec_rc::failed;
    char* w = s.out.data;
    // A blank that ends the data has no line end after it: it stays literal.
    if (s.blank_pending) encode_byte(s, w, s.blank, false);
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    s.started = false;
    s.column = 0;
    s.blank_pending = false;
    return codec_rc::ok;
}

codec_rc decode_chunk(qp_decode_state& s, const char* in, std::size_t n, const char** out,
                      std::size_t* len) {
    n = strnlen(in, n);
    if (n == static_cast<std::size_t>(-1)) return codec_rc::failed;
    if (!s.out.reserve(n + 1)) return codec_rc::failed;
    char* w = s.out.data;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (s.phase == qp_phase::equals_cr) {
            // "=" and a carriage return: a soft break, with or without a
            // line feed after the carriage return.
            s.phase = qp_phase::text;
            s.soft_break_last = true;
            if (c == '\n') continue;
        }
        switch (s.phase) {
        case qp_phase::text:
            if (c == '=') {
                s.phase = qp_phase::equals;
            } else {
                *w++ = static_cast<char>(c);
                s.soft_break_last = false;
            }
            break;
        case qp_phase::equals:
            if (hex_value(c) >= 0) {
                s.high = hex_value(c);
                s.phase = qp_phase::first_digit;
            } else if (c == '\n') {
                s.phase = qp_phase::text;
                s.soft_break_last = true;
            } else if (c == '\r') {
                s.phase = qp_phase::equals_cr;
            } else {
                s.phase = qp_phase::text;
                *out = "";
                *len = 0;
                return codec_rc::malformed;
            }
            break;
        case qp_phase::first_digit:
            s.phase = qp_phase::text;
            if (hex_value(c) < 0) {
                *out = "";
                *len = 0;
                return codec_rc::malformed;
            }
            *w++ = static_cast<char>(s.high * 16 + hex_value(c));
            s.soft_break_last = false;
            break;
        case qp_phase::equals_cr:
            break;  // handled above
        }
    }
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    return codec_rc::ok;
}

codec_rc finish_decode(qp_decode_state& s, const char** out, std::size_t* len) {
    // Ending in a soft line break or inside an escape means the data was cut.
    bool cut = s.soft_break_last || s.phase != qp_phase::text;
    s.started = false;
    s.phase = qp_phase::text;
    s.soft_break_last = false;
    *out = "";
    *len = 0;
    return cut ? codec_rc::malformed : codec_rc::ok;
}

}  // namespace

codec_rc qp_encoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    qp_encode_state& s = qp_enc;
    if (out == nullptr || len == nullptr) return codec_rc::failed;
    switch (step) {
    case codec_step::start:
        s.started = true;
        s.column = 0;
        s.blank_pending = false;
        *out = "";
        *len = 0;
        return codec_rc::ok;
    case codec_step::finish:
        if (!s.started) return codec_rc::failed;
        return finish_encode(s, out, len);
    case codec_step::encode:
        if (!s.started || (in == nullptr && *len > 0)) return codec_rc::failed;
        return encode_chunk(s, reinterpret_cast<const unsigned char*>(in), *len, out, len);
    default:
        return codec_rc::failed;
    }
}

codec_rc qp_decoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    qp_decode_state& s = qp_dec;
    if (out == nullptr || len == nullptr) return codec_rc::failed;
    switch (step) {
    case codec_step::start:
        s.started = true;
        s.phase = qp_phase::text;
        s.soft_break_last = false;
        *out = "";
        *len = 0;
        return codec_rc::ok;
    case codec_step::finish:
        if (!s.started) return codec_rc::failed;
        return finish_decode(s, out, len);
    case codec_step::decode:
        if (!s.started || (in == nullptr && *len > 0)) return codec_rc::failed;
        if (*len == 0) {
            *out = "";
            return codec_rc::ok;
        }
        return decode_chunk(s, in, *len, out, len);
    default:
        return codec_rc::failed;
    }
}

bool qp_needed(const char* text, bool equals_ok, bool blanks_ok) {
    if (text == nullptr) return false;
    std::size_t seen = 0;
    std::size_t blanks = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!qp_literal(c) && !(c == '=' && equals_ok)) return true;
        if (is_line_end(c) && blanks > 0) return true;
        if (++seen > static_cast<std::size_t>(QP_LINE_MAX)) return true;
        if (!is_blank(c))
            blanks = 0;
        else if (!blanks_ok)
            ++blanks;
    }
    return blanks > 0;
}
