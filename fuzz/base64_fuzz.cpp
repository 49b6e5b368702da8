// Fuzzes the base64 codecs: decoding arbitrary bytes stays within its output
// bound, and decoding what the encoder wrote gives the input back, whatever
// the chunk size. The first input byte picks the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/codec.h"
#include "codec_fuzz.h"

namespace {

// Decoding a chunk never gives more than the chunk and a carried-over group.
constexpr std::size_t MAX_GROWTH = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t piece = 0;
    std::string in;
    if (!split_codec_input(data, size, &piece, &in)) return 0;

    check_decode_bound(b64_decoder, in, piece, MAX_GROWTH, in.size() / 4 * 3 + 3);

    std::string encoded = check_round_trip(b64_encoder, b64_decoder, in, piece, MAX_GROWTH);
    if (encoded.size() != (in.size() + 2) / 3 * 4 + (in.size() + 2) / 3 * 4 / 75 +
                              ((in.size() + 2) / 3 * 4 % 75 != 0))
        std::abort();
    return 0;
}
