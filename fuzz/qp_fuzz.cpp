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
#include "codec_fuzz.h"

namespace {

// Decoding a chunk never gives more than the chunk.
constexpr std::size_t MAX_GROWTH = 0;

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
    std::size_t piece = 0;
    std::string in;
    if (!split_codec_input(data, size, &piece, &in)) return 0;

    check_decode_bound(qp_decoder, in, piece, MAX_GROWTH, in.size());

    check_lines(check_round_trip(qp_encoder, qp_decoder, in, piece, MAX_GROWTH));

    std::string text(in.c_str());  // up to the first zero byte
    if (!qp_needed(text.c_str(), false, false)) {
        std::string same;
        if (!run_codec_pieces(qp_encoder, codec_step::encode, text, piece, MAX_GROWTH, &same) ||
            same != text)
            std::abort();
    }
    return 0;
}
