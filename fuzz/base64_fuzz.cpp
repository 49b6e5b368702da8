// Fuzzes the base64 codecs: decoding arbitrary bytes stays within its output
// bound, and decoding what the encoder wrote gives the input back, whatever
// the chunk size. The first input byte picks the chunk size.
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
        // Decoding never grows the data by more than a carried-over group.
        if (ok && step == codec_step::decode && len > given + 3) std::abort();
        if (ok) out->append(o, len);
    }
    len = 0;
    codec_rc rc = fn(codec_step::finish, nullptr, &o, &len);
    if (rc == codec_rc::failed) std::abort();
    if (ok && rc == codec_rc::ok) out->append(o, len);
    return ok && rc == codec_rc::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0] ? data[0] : 255;
    std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string decoded;
    run(b64_decoder, codec_step::decode, in, piece, &decoded);
    if (decoded.size() > in.size() / 4 * 3 + 3) std::abort();

    std::string encoded;
    if (!run(b64_encoder, codec_step::encode, in, piece, &encoded)) std::abort();
    if (encoded.size() != (in.size() + 2) / 3 * 4 + (in.size() + 2) / 3 * 4 / 75 +
                              ((in.size() + 2) / 3 * 4 % 75 != 0))
        std::abort();
    std::string back;
    if (!run(b64_decoder, codec_step::decode, encoded, piece, &back) || back != in) std::abort();
    return 0;
}
