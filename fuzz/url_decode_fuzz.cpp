// Fuzzes url_decode against a plain reference decoder on an exact-size heap
// copy (so a sanitizer catches any overrun), and checks that url_decode
// undoes url_encode for texts without zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/escape.h"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string reference_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return std::string(out.c_str());  // an escaped zero byte ends the text
}

void decode_copy(const std::string& s, std::string* out) {
    std::unique_ptr<char[]> buf(new char[s.size() + 1]);
    std::memcpy(buf.get(), s.c_str(), s.size() + 1);
    url_decode(buf.get());
    *out = buf.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the text ends at its first zero byte

    std::string got;
    decode_copy(text, &got);
    if (got != reference_decode(text)) std::abort();

    std::string enc;
    if (!url_encode(text.c_str(), &enc)) std::abort();
    if (enc.size() > text.size() * 3) std::abort();
    decode_copy(enc, &got);
    if (got != text) std::abort();
    return 0;
}
