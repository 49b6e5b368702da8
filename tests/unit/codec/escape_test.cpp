/*
 * Checks the single-byte hex escapes and the URL coding of whole strings. The escape character is
 * a parameter, so one pair of functions covers both "%41" and "=41" styles. Encoding and decoding
 * are tried on fixed cases first, then against each other, over all 256 byte values for hex and
 * over random strings for URLs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "codec/escape.h"
#include "codec_run.h"

namespace {

TEST(HexEscape, EscapeCharacterAndUpperCaseDigits) {
    struct esc_case {
        unsigned char byte;
        char esc;
        const char* text;
    };
    const esc_case cases[] = {
        {0x00, '%', "%00"}, {0xE9, '=', "=E9"}, {0x2B, '%', "%2B"},
        {0xFF, '%', "%FF"}, {0x0A, '=', "=0A"}, {0xab, '%', "%AB"},
    };
    for (const auto& c : cases) EXPECT_STREQ(hex_escape(c.byte, c.esc).text, c.text);
}

TEST(HexEscape, UnescapeAcceptsEitherCaseOnly) {
    const std::tuple<const char*, char, int> cases[] = {
        {"%2B", '%', 0x2B}, {"%2b", '%', 0x2B}, {"=E9rest", '=', 0xE9}, {"%00", '%', 0},
        {"%zz", '%', -1},   {"%2", '%', -1},    {"%", '%', -1},         {"%E9", '=', -1},
        {"x41", '%', -1},   {"%g1", '%', -1},   {"%1g", '%', -1},       {"", '%', -1},
    };
    // Only the first three characters count, as "=E9rest" shows. Failure has to be told by -1,
    // since 0 is the proper value of "%00".
    for (const auto& [text, esc, want] : cases) EXPECT_EQ(hex_unescape(text, esc), want) << text;
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(hex_unescape(hex_escape(static_cast<unsigned char>(b), '%').text, '%'), b);
}

TEST(UrlDecode, DecodesValidEscapesInPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%2Bb%zz", "a+b%zz"},
        {"%2525", "%25"},  // a decoded "%" is not decoded again
        {"%41%42c", "ABc"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"a+b", "a+b"},
        {"line%0Aend", "line\nend"},
        {"%e9", "\xE9"},
        {"", ""},
        {"%00tail", ""},
    };
    for (const auto& [in, want] : cases) {
        // An exact-size heap copy, so a sanitizer build sees any overrun.
        std::size_t n = std::strlen(in) + 1;
        std::unique_ptr<char[]> buf(new char[n]);
        std::memcpy(buf.get(), in, n);
        // An escape shrinks from three characters to one, so the result fits in the same buffer.
        // "%00" becomes a zero byte, which is why "%00tail" then reads as empty.
        url_decode(buf.get());
        EXPECT_STREQ(buf.get(), want) << in;
    }
}

TEST(UrlEncode, EscapesFormSpecialsAndNonPrintables) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b&c", "a b%26c"},
        {"+?%", "%2B%3F%25"},
        {"\n\x7F\xE9\x01", "%0A%7F%E9%01"},
        {"~!=/:#", "~!=/:#"},
        {"", ""},
    };
    // One string serves every case, so url_encode has to replace its content, not add to it.
    std::string out;
    for (const auto& [in, want] : cases) {
        ASSERT_TRUE(url_encode(in, &out));
        EXPECT_EQ(out, want) << in;
    }
}

TEST(UrlEncode, DecodeUndoesEncode) {
    std::mt19937 rng(5);
    std::string enc;
    for (int iter = 0; iter < 200; ++iter) {
        // Zero bytes are left out because url_encode takes a C string, which would end at the
        // first one.
        std::string in = random_bytes(rng, rng() % 300, true);
        ASSERT_TRUE(url_encode(in.c_str(), &enc));
        ASSERT_LE(enc.size(), in.size() * 3);
        for (char c : enc) ASSERT_TRUE(c >= 32 && c <= 126 && c != '&' && c != '+' && c != '?');
        std::string buf = enc;
        url_decode(buf.data());
        // buf keeps its encoded size, so the comparison reads through c_str up to the terminator
        // that decoding wrote.
        ASSERT_EQ(std::string(buf.c_str()), in);
    }
}

}  // namespace
