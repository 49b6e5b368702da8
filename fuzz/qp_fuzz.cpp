// Fuzzes the quoted-printable codecs: decoding arbitrary text never writes
// more than it read, encoded lines keep to 75 characters without a blank
// before a line end, decoding the encoder's output gives the input back
// whatever the chunk size, and text that qp_needed passes encodes to itself.
// The first input byte picks the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/codec.h"

namespace {

bool run(codec_fn fn, codec_step step, const std::string& in, std::size_t piece,
         std::string* out) {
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
        if (ok && step == codec_step::decode && len > given) std::abort();
        if (ok) out->append(o, len);
    }
    len = 0;
    codec_rc rc = fn(codec_step::finish, nullptr, &o, &len);
    if (rc == codec_rc::failed) std::abort();
    if (ok && rc == codec_rc::ok) out->append(o, len);
    return ok && rc == codec_rc::ok;
}

void check_lines(const std::string& enc) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < enc.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(enc[i]);
        if (c == '\r' || c == '\n') {
            if (i > 0 && (enc[i - 1] == ' ' || enc[i - 1] == '\t')) std::abort();
            line = 0;
        } else if (++line > 75 || !(c == ' ' || c == '\t' || (c >= 33 && c <= 126))) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] ? data[0] : 255;
    std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string decoded;
    run(qp_decoder, codec_step::decode, in, piece, &decoded);
    if (decoded.size() > in.size()) std::abort();

    std::string encoded;
    if (!run(qp_encoder, codec_step::encode, in, piece, &encoded)) std::abort();
    check_lines(encoded);
    std::string back;
    if (!run(qp_decoder, codec_step::decode, encoded, piece, &back) || back != in) std::abort();

    std::string text(in.c_str());  // up to the first zero byte
    if (!qp_needed(text.c_str(), false, false)) {
        std::string same;
        if (!run(qp_encoder, codec_step::encode, text, piece, &same) || same != text) std::abort();
    }
    return 0;
}
