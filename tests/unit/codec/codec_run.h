// Runs a codec over a whole input cut into pieces, for the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

#include "codec/codec.h"

struct codec_result {
    std::string out;
    codec_rc rc = codec_rc::ok;  // first result other than ok, else ok
    bool failed_at_finish = false;
};

// Feeds input in pieces of `piece` bytes (0: all at once) through step
// (encode or decode) between a start and a finish; collects every output.
inline codec_result run_codec(codec_fn fn, codec_step step, const std::string& input,
                              std::size_t piece = 0) {
    codec_result r;
    const char* out = nullptr;
    std::size_t len = 0;
    if (fn(codec_step::start, nullptr, &out, &len) != codec_rc::ok) {
        r.rc = codec_rc::failed;
        return r;
    }
    if (piece == 0) piece = input.size() ? input.size() : 1;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        len = std::min(piece, input.size() - at);
        codec_rc rc = fn(step, input.data() + at, &out, &len);
        if (rc != codec_rc::ok) {
            r.rc = rc;
            fn(codec_step::finish, nullptr, &out, &len);
            return r;
        }
        r.out.append(out, len);
    }
    len = 0;
    codec_rc rc = fn(codec_step::finish, nullptr, &out, &len);
    if (rc == codec_rc::ok) {
        r.out.append(out, len);
    } else {
        r.rc = rc;
        r.failed_at_finish = true;
    }
    return r;
}

inline std::string random_bytes(std::mt19937& rng, std::size_t n, bool no_zero = false) {
    std::uniform_int_distribution<int> byte(no_zero ? 1 : 0, 255);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
}

// Text-like data: mostly printable, with blanks, line ends, "=" and 8-bit
// bytes mixed in, so line-end rules and escapes are exercised often.
inline std::string random_text(std::mt19937& rng, std::size_t n) {
    static const char extra[] = {' ', '\t', '\r', '\n', '=', '\xE9', '\x01', '\x7F'};
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> printable(33, 126);
    std::uniform_int_distribution<int> which(0, sizeof extra - 1);
    std::string s(n, '\0');
    for (char& c : s) c = pick(rng) < 6 ? static_cast<char>(printable(rng)) : extra[which(rng)];
    return s;
}
