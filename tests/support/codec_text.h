// Decodes a whole text with one of the library's codecs, for tests that
// check what was sent in a transfer encoding.
#pragma once

#include <cstddef>
#include <string>

#include "codec/codec.h"

namespace velktest {

// The decoded text, or "<start failed>", "<decode failed>" or "<finish
// failed>" when that step did not succeed.
inline std::string decode_text(codec_fn fn, const std::string& text) {
    const char* o = nullptr;
    std::size_t len = 0;
    if (fn(codec_step::start, nullptr, &o, &len) != codec_rc::ok) return "<start failed>";
    len = text.size();
    if (fn(codec_step::decode, text.c_str(), &o, &len) != codec_rc::ok) return "<decode failed>";
    std::string out(o, len);
    len = 0;
    if (fn(codec_step::finish, nullptr, &o, &len) != codec_rc::ok) return "<finish failed>";
    out.append(o, len);
    return out;
}

}  // namespace velktest
