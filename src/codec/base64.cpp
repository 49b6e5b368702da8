// Base64 encoder and decoder (standard alphabet, "=" padding).

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_buffer.h"

namespace {

constexpr char B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A line feed follows every 75th character.
constexpr int B64_LINE_MAX = 74;

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void put_char(int& line, char*& w, char c) {
    *w++ = c;
    if (++line > B64_LINE_MAX) {
        *w++ = '\n';
        line = 0;
    }
}

struct b64_encode_state {
    bool started = false;
    int line = 0;              // characters on the current output line
    unsigned char group[3]{};  // bytes of the partial group
    int grouped = 0;
    codec_buffer out;

    void restart() {
        line = 0;
        grouped = 0;
    }

    void put_group(char*& w) {
        std::uint32_t v = (std::uint32_t{group[0]} << 16) | (std::uint32_t{group[1]} << 8) |
                          std::uint32_t{group[2]};
        put_char(line, w, B64_ALPHABET[(v >> 18) & 0x3F]);
        put_char(line, w, B64_ALPHABET[(v >> 12) & 0x3F]);
        put_char(line, w, grouped > 1 ? B64_ALPHABET[(v >> 6) & 0x3F] : '=');
        put_char(line, w, grouped > 2 ? B64_ALPHABET[v & 0x3F] : '=');
    }

    // Room for the characters of n more input bytes, their line feeds, one
    // final line feed and the terminating zero.
    bool reserve_encoded(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / 2 - 16) return false;
        std::size_t chars = (n + 3) / 3 * 4;
        return out.reserve(chars + chars / (B64_LINE_MAX + 1) + 3);
    }

    codec_rc chunk(const char* text, std::size_t n, const char** o, std::size_t* len) {
        if (!reserve_encoded(n)) return codec_rc::failed;
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        char* w = out.data;
        for (std::size_t i = 0; i < n; ++i) {
            group[grouped++] = in[i];
            if (grouped == 3) {
                put_group(w);
                grouped = 0;
            }
        }
        return out.emit(w, o, len);
    }

    codec_rc finish(const char** o, std::size_t* len) {
        if (!reserve_encoded(0)) return codec_rc::failed;
        char* w = out.data;
        if (grouped > 0) {
            for (int i = grouped; i < 3; ++i) group[i] = 0;
            put_group(w);
        }
        if (line > 0) *w++ = '\n';
        return out.emit(w, o, len);
    }
};

struct b64_decode_state {
    bool started = false;
    bool padded = false;  // padding seen: the rest of the data is ignored
    int sextets = 0;      // 0 to 3 in the current group
    std::uint32_t bits = 0;
    codec_buffer out;

    void restart() {
        padded = false;
        sextets = 0;
        bits = 0;
    }

    codec_rc chunk(const char* text, std::size_t n, const char** o, std::size_t* len) {
        if (n > static_cast<std::size_t>(-1) / 2) return codec_rc::failed;
        // Sextets left from the last chunk can complete a group with one
        // byte: at most three bytes more than the input, plus the
        // terminating zero.
        if (!out.reserve(n + 4)) return codec_rc::failed;
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        char* w = out.data;
        for (std::size_t i = 0; i < n && !padded; ++i) {
            int v = b64_value(in[i]);
            if (v >= 0) {
                bits = (bits << 6) | static_cast<std::uint32_t>(v);
                if (++sextets == 4) {
                    *w++ = static_cast<char>((bits >> 16) & 0xFF);
                    *w++ = static_cast<char>((bits >> 8) & 0xFF);
                    *w++ = static_cast<char>(bits & 0xFF);
                    sextets = 0;
                    bits = 0;
                }
            } else if (in[i] == '=') {
                if (sextets < 2) return codec_no_output(codec_rc::malformed, o, len);
                if (sextets == 2) {
                    *w++ = static_cast<char>((bits >> 4) & 0xFF);
                } else {
                    *w++ = static_cast<char>((bits >> 10) & 0xFF);
                    *w++ = static_cast<char>((bits >> 2) & 0xFF);
                }
                padded = true;
                sextets = 0;
                bits = 0;
            }
            // Anything else (line ends, blanks, stray bytes) is skipped.
        }
        return out.emit(w, o, len);
    }

    // An incomplete group without padding means the data was cut.
    codec_rc finish(const char** o, std::size_t* len) {
        bool incomplete = sextets != 0 && !padded;
        return codec_no_output(incomplete ? codec_rc::malformed : codec_rc::ok, o, len);
    }
};

constinit b64_encode_state b64_enc;
constinit b64_decode_state b64_dec;

}  // namespace

codec_rc b64_encoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    return codec_run_step(b64_enc, codec_step::encode, step, in, out, len);
}

codec_rc b64_decoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    return codec_run_step(b64_dec, codec_step::decode, step, in, out, len);
}
