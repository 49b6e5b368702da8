// Quoted-printable encoder and decoder, and qp_needed.

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_buffer.h"
#include "codec/escape.h"
#include "core/parse.h"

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

    void restart() {
        column = 0;
        blank_pending = false;
    }

    void soft_break(char*& w) {
        *w++ = '=';
        *w++ = '\n';
        column = 0;
    }

    void encode_byte(char*& w, unsigned char c, bool line_end_follows) {
        if (column > QP_LINE_MAX) soft_break(w);
        if (is_line_end(c)) column = 0;
        bool literal = qp_literal(c) && !(is_blank(c) && line_end_follows);
        if (literal) {
            if (column + 1 > QP_LINE_MAX) soft_break(w);
            *w++ = static_cast<char>(c);
            column += 1;
        } else {
            if (column + 3 > QP_LINE_MAX) soft_break(w);
            hex_code h = hex_escape(c, '=');
            std::memcpy(w, h.text, 3);
            w += 3;
            column += 3;
        }
    }

    codec_rc chunk(const char* text, std::size_t n, const char** o, std::size_t* len) {
        if (n > static_cast<std::size_t>(-1) / QP_OUT_PER_BYTE - 2) return codec_rc::failed;
        if (!out.reserve((n + 1) * QP_OUT_PER_BYTE + 1)) return codec_rc::failed;
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        char* w = out.data;
        if (blank_pending) {
            blank_pending = false;
            encode_byte(w, blank, is_line_end(in[0]));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 == n && is_blank(in[i])) {
                blank_pending = true;
                blank = in[i];
                break;
            }
            encode_byte(w, in[i], i + 1 < n && is_line_end(in[i + 1]));
        }
        return out.emit(w, o, len);
    }

    codec_rc finish(const char** o, std::size_t* len) {
        if (!out.reserve(QP_OUT_PER_BYTE + 1)) return codec_rc::failed;
        char* w = out.data;
        // A blank that ends the data has no line end after it: it stays literal.
        if (blank_pending) encode_byte(w, blank, false);
        return out.emit(w, o, len);
    }
};

enum class qp_phase { text, equals, first_digit, equals_cr };

struct qp_decode_state {
    bool started = false;
    qp_phase phase = qp_phase::text;
    int high = 0;  // first hexadecimal digit of an escape
    // The data so far ends in a soft line break.
    bool soft_break_last = false;
    codec_buffer out;

    void restart() {
        phase = qp_phase::text;
        soft_break_last = false;
    }

    // A chunk is text: it ends at its first zero byte.
    codec_rc chunk(const char* in, std::size_t n, const char** o, std::size_t* len) {
        n = strnlen(in, n);
        if (n == static_cast<std::size_t>(-1)) return codec_rc::failed;
        if (!out.reserve(n + 1)) return codec_rc::failed;
        char* w = out.data;
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (phase == qp_phase::equals_cr) {
                // "=" and carriage returns: a soft break, with or without a
                // line feed after them; every carriage return is dropped.
                if (c == '\r') continue;
                phase = qp_phase::text;
                soft_break_last = true;
                if (c == '\n') continue;
            }
            switch (phase) {
            case qp_phase::text:
                if (c == '=') {
                    phase = qp_phase::equals;
                } else {
                    *w++ = static_cast<char>(c);
                    soft_break_last = false;
                }
                break;
            case qp_phase::equals:
                if (is_hex_digit(static_cast<char>(c))) {
                    high = hex_value(static_cast<char>(c));
                    phase = qp_phase::first_digit;
                } else if (c == '\n') {
                    phase = qp_phase::text;
                    soft_break_last = true;
                } else if (c == '\r') {
                    phase = qp_phase::equals_cr;
                } else {
                    phase = qp_phase::text;
                    return codec_no_output(codec_rc::malformed, o, len);
                }
                break;
            case qp_phase::first_digit:
                phase = qp_phase::text;
                if (!is_hex_digit(static_cast<char>(c)))
                    return codec_no_output(codec_rc::malformed, o, len);
                *w++ = static_cast<char>(high * 16 + hex_value(static_cast<char>(c)));
                soft_break_last = false;
                break;
            case qp_phase::equals_cr:
                break;  // handled above
            }
        }
        return out.emit(w, o, len);
    }

    // Ending in a soft line break or inside an escape means the data was cut.
    codec_rc finish(const char** o, std::size_t* len) {
        bool cut = soft_break_last || phase != qp_phase::text;
        return codec_no_output(cut ? codec_rc::malformed : codec_rc::ok, o, len);
    }
};

constinit qp_encode_state qp_enc;
constinit qp_decode_state qp_dec;

}  // namespace

codec_rc qp_encoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    return codec_run_step(qp_enc, codec_step::encode, step, in, out, len);
}

codec_rc qp_decoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    return codec_run_step(qp_dec, codec_step::decode, step, in, out, len);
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
