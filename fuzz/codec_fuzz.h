// Shared driver of the codec fuzz targets: runs a codec over the input in
// pieces of a given size between a start and a finish. A codec must never
// report misuse here, and a decoder must not produce more from a chunk than
// the chunk's length plus `max_growth` (bytes carried over from earlier
// chunks); either aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/codec.h"

// Appends the output to *out; true when every step succeeded.
inline bool run_codec_pieces(codec_fn fn, codec_step step, const std::string& in,
                             std::size_t piece, std::size_t max_growth, std::string* out) {
    const char* o = nullptr;
    std::size_t len = 0;
    if (fn(codec_step::start, nullptr, &o, &len) != codec_rc::ok) std::abort();
    bool ok = true;
    for (std::size_t at = 0; at < in.size() && ok; at += piece) {
        len = in.size() - at < piece ? in.size() - at : piece;
        std::size_t given = len;
        codec_rc rc = fn(step, in.data() + at, &o, &len);
        if (rc == codec_rc::failed) std::abort();
        ok = rc == codec_rc::ok;
        if (ok && step == codec_step::decode && len > given + max_growth) std::abort();
        if (ok) out->append(o, len);
    }
    len = 0;
    codec_rc rc = fn(codec_step::finish, nullptr, &o, &len);
    if (rc == codec_rc::failed) std::abort();
    if (ok && rc == codec_rc::ok) out->append(o, len);
    return ok && rc == codec_rc::ok;
}

// The first input byte picks the chunk size (0 stands for 255), the rest
// is the data; false for an empty input.
inline bool split_codec_input(const std::uint8_t* data, std::size_t size, std::size_t* piece,
                              std::string* in) {
    if (size == 0) return false;
    *piece = data[0] ? data[0] : 255;
    in->assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    return true;
}

// Decodes arbitrary data (malformed input may stop it) and aborts when the
// output is longer than max_total.
inline void check_decode_bound(codec_fn decoder, const std::string& in, std::size_t piece,
                               std::size_t max_growth, std::size_t max_total) {
    std::string decoded;
    run_codec_pieces(decoder, codec_step::decode, in, piece, max_growth, &decoded);
    if (decoded.size() > max_total) std::abort();
}

// Encodes in (the encoder must accept anything) and aborts unless decoding
// the result gives in back; returns the encoding.
inline std::string check_round_trip(codec_fn encoder, codec_fn decoder, const std::string& in,
                                    std::size_t piece, std::size_t max_growth) {
    std::string encoded;
    if (!run_codec_pieces(encoder, codec_step::encode, in, piece, max_growth, &encoded))
        std::abort();
    std::string back;
    if (!run_codec_pieces(decoder, codec_step::decode, encoded, piece, max_growth, &back) ||
        back != in)
        std::abort();
    return encoded;
}
