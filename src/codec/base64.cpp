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

struct b64_encode_state {
    bool started = false;
    int line = 0;             // characters on the current output line
    unsigned char group[3]{};  // bytes of the partial group
    int grouped = 0;
    codec_buffer out;
};

struct b64_decode_state {
    bool started = false;
    bool padded = false;      // padding seen: the rest of the data is ignored
    int sextets = 0;          // 0 to 3 in the current group
    std::uint32_t bits = 0;
    codec_buffer out;
};

constinit b64_encode_state b64_enc;
constinit b64_decode_state b64_dec;

void put_char(b64_encode_state& s, char*& w, char c) {
    *w++ = c;
    if (++s.line > B64_LINE_MAX) {
        *w++ = '\n';
        s.line = 0;
    }
}

void put_group(b64_encode_state& s, char*& w) {
    std::uint32_t v = (std::uint32_t{s.group[0]} << 16) | (std::uint32_t{s.group[1]} << 8) |
                      std::uint32_t{s.group[2]};
    put_char(s, w, B64_ALPHABET[(v >> 18) & 0x3F]);
    put_char(s, w, B64_ALPHABET[(v >> 12) & 0x3F]);
    put_char(s, w, s.grouped > 1 ? B64_ALPHABET[(v >> 6) & 0x3F] : '=');
    put_char(s, w, s.grouped > 2 ? B64_ALPHABET[v & 0x3F] : '=');
}

// Room for the characters of n more input bytes, their line feeds, one final
// line feed and the terminating zero.
bool reserve_encoded(b64_encode_state& s, std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 - 16) return false;
    std::size_t chars = (n + 3) / 3 * 4;
    return s.out.reserve(chars + chars / (B64_LINE_MAX + 1) + 3);
}

codec_rc encode_chunk(b64_encode_state& s, const unsigned char* in, std::size_t n,
                      const char** out, std::size_t* len) {
    if (!reserve_encoded(s, n)) return codec_rc::failed;
    char* w = s.out.data;
    for (std::size_t i = 0; i < n; ++i) {
        s.group[s.grouped++] = in[i];
        if (s.grouped == 3) {
            put_group(s, w);
            s.grouped = 0;
        }
    }
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    return codec_rc::ok;
}

codec_rc finish_encode(b64_encode_state& s, const char** out, std::size_t* len) {
    if (!reserve_encoded(s, 0)) return codec_rc::failed;
    char* w = s.out.data;
    if (s.grouped > 0) {
        for (int i = s.grouped; i < 3; ++i) s.group[i] = 0;
        put_group(s, w);
    }
    if (s.line > 0) *w++ = '\n';
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    s.started = false;
    s.line = 0;
    s.grouped = 0;
    return codec_rc::ok;
}

codec_rc decode_chunk(b64_decode_state& s, const unsigned char* in, std::size_t n,
                      const char** out, std::size_t* len) {
    if (n > static_cast<std::size_t>(-1) / 2) return codec_rc::failed;
    // Sextets left from the last chunk can complete a group with one byte:
    // at most three bytes more than the input, plus the terminating zero.
    if (!s.out.reserve(n + 4)) return codec_rc::failed;
    char* w = s.out.data;
    for (std::size_t i = 0; i < n && !s.padded; ++i) {
        int v = b64_value(in[i]);
        if (v >= 0) {
            s.bits = (s.bits << 6) | static_cast<std::uint32_t>(v);
            if (++s.sextets == 4) {
                *w++ = static_cast<char>((s.bits >> 16) & 0xFF);
                *w++ = static_cast<char>((s.bits >> 8) & 0xFF);
                *w++ = static_cast<char>(s.bits & 0xFF);
                s.sextets = 0;
                s.bits = 0;
            }
        } else if (in[i] == '=') {
            if (s.sextets < 2) {
                *out = "";
                *len = 0;
                return codec_rc::malformed;
            }
            if (s.sextets == 2) {
                *w++ = static_cast<char>((s.bits >> 4) & 0xFF);
            } else {
                *w++ = static_cast<char>((s.bits >> 10) & 0xFF);
                *w++ = static_cast<char>((s.bits >> 2) & 0xFF);
            }
            s.padded = true;
            s.sextets = 0;
            s.bits = 0;
        }
        // Anything else (line ends, blanks, stray bytes) is skipped.
    }
    *w = '\0';
    *out = s.out.data;
    *len = static_cast<std::size_t>(w - s.out.data);
    return codec_rc::ok;
}

}  // namespace

codec_rc b64_encoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    b64_encode_state& s = b64_enc;
    if (out == nullptr || len == nullptr) return codec_rc::failed;
    switch (step) {
    case codec_step::start:
        s.started = true;
        s.line = 0;
        s.grouped = 0;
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

codec_rc b64_decoder(codec_step step, const char* in, const char** out, std::size_t* len) {
    b64_decode_state& s = b64_dec;
    if (out == nullptr || len == nullptr) return codec_rc::failed;
    switch (step) {
    case codec_step::start:
        s.started = true;
        s.padded = false;
        s.sextets = 0;
        s.bits = 0;
        *out = "";
        *len = 0;
        return codec_rc::ok;
    case codec_step::finish: {
        if (!s.started) return codec_rc::failed;
        bool incomplete = s.sextets != 0 && !s.padded;
        s.started = false;
        s.padded = false;
        s.sextets = 0;
        s.bits = 0;
        *out = "";
        *len = 0;
        return incomplete ? codec_rc::malformed : codec_rc::ok;
    }
    case codec_step::decode:
        if (!s.started || (in == nullptr && *len > 0)) return codec_rc::failed;
        return decode_chunk(s, reinterpret_cast<const unsigned char*>(in), *len, out, len);
    default:
        return codec_rc::failed;
    }
}
