// TEA against published test vectors, keys as text, and validation strings.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "codec/tea.h"
#include "codec/validation.h"

namespace {

// The text in what is streamed into a failed check, because the loop over the rows would otherwise
// not tell which vector broke.
struct tea_vector {
    const char* what;
    tea_key key;
    tea_block plain, cipher;
};

// Published vectors of the 32-cycle cipher, as 32-bit words (the byte
// vectors load little-endian): the all-zero key and block, and the two
// blocks of "longer_test_vect" under the key 09 65 43 11 66 44 39 25 51 3a
// 16 10 0a 08 12 6e (ciphertext be7abb81 952d1f1e dd89a125 0421df95).
const tea_vector VECTORS[] = {
    {"zero key, zero block", {{0, 0, 0, 0}}, {0, 0}, {0x41ea3a0a, 0x94baa940}},
    {"\"longer_t\"",
     {{0x11436509, 0x25394466, 0x10163a51, 0x6e12080a}},
     {0x676e6f6c, 0x745f7265},
     {0x81bb7abe, 0x1e1f2d95}},
    {"\"est_vect\"",
     {{0x11436509, 0x25394466, 0x10163a51, 0x6e12080a}},
     {0x5f747365, 0x74636576},
     {0x25a189dd, 0x95df2104}},
};

// The same block is enciphered in place and then deciphered, so the second half starts from the
// computed ciphertext, not from the table. The checks against the cipher words are needed as well:
// a wrong cipher whose two directions still undo each other would pass a bare round trip.
TEST(Tea, PublishedVectorsBothDirections) {
    for (const tea_vector& v : VECTORS) {
        tea_block b = v.plain;
        tea_crypt(TEA_ENCIPHER, b, v.key);
        EXPECT_EQ(b.y, v.cipher.y) << v.what;
        EXPECT_EQ(b.z, v.cipher.z) << v.what;
        tea_crypt(TEA_DECIPHER, b, v.key);
        EXPECT_EQ(b.y, v.plain.y) << v.what;
        EXPECT_EQ(b.z, v.plain.z) << v.what;
    }
}

// A direction that is neither enciphering nor deciphering is not an error, but it must change
// neither word of the block.
TEST(Tea, OtherDirectionsLeaveTheBlock) {
    for (int dir : {0, 3, -1}) {
        tea_block b{0x01234567, 0x89abcdef};
        tea_crypt(dir, b, VECTORS[1].key);
        EXPECT_EQ(b.y, 0x01234567u) << dir;
        EXPECT_EQ(b.z, 0x89abcdefu) << dir;
    }
}

// Digits fill each word from its high end, so "00010203" becomes 0x00010203. The byte vectors
// above load the other way round. Upper and lower case may be mixed in one key.
TEST(KeyParse, ExactlyThirtyTwoHexDigits) {
    struct kcase {
        const char* text;
        bool ok;
        tea_key want;
    };
    const kcase cases[] = {
        {"000102030405060708090A0B0C0D0E0F", true, {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}}},
        {"deadBEEFcafef00d0000000112345678", true, {{0xDEADBEEF, 0xCAFEF00D, 0x00000001, 0x12345678}}},
        {"000102030405060708090A0B0C0D0E0", false, {}},    // 31
        {"000102030405060708090A0B0C0D0E0F0", false, {}},  // 33
        {"", false, {}},
        {"000102030405060708090A0B0C0D0EXY", false, {}},   // not hexadecimal
        {"0001020 0405060708090A0B0C0D0E0F", false, {}},
    };
    for (const kcase& c : cases) {
        const tea_key* k = key_parse(c.text);
        // The fatal form of the check stops the test before a null k could be dereferenced below.
        ASSERT_EQ(k != nullptr, c.ok) << c.text;
        if (!c.ok) continue;
        for (int i = 0; i < 4; i++) EXPECT_EQ(k->k[i], c.want.k[i]) << c.text << " word " << i;
    }
    EXPECT_EQ(key_parse(nullptr), nullptr);
}

TEST(ValidationString, MadeStringsReadBackAndDiffer) {
    // The second key has words with all bits set, none, only the top bit and only the lowest bit.
    const tea_key keys[] = {VECTORS[1].key, {{0xFFFFFFFF, 0, 0x80000000, 1}}, default_key()};
    const std::uint32_t values[] = {0, validation_constant(), 0xFFFFFFFF};
    for (const tea_key& key : keys) {
        for (std::uint32_t value : values) {
            const std::uint32_t challenge = 0x5A5AA5A5;
            std::set<std::string> seen;
            for (int i = 0; i < 4; i++) {
                std::string s = make_validation_string(value, challenge, &key);
                ASSERT_EQ(s.size(), 16u);
                EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
                EXPECT_EQ(read_validation_string(s.c_str(), challenge, &key), value) << s;
                // A challenge with one bit flipped must not give the value back. The challenge is
                // xored into the block, so taking out the wrong one leaves value ^ 1. An empty
                // result would satisfy this check too.
                EXPECT_NE(read_validation_string(s.c_str(), challenge ^ 1, &key), value) << s;
                seen.insert(s);
            }
            // The random word makes every string different.
            EXPECT_EQ(seen.size(), 4u);
        }
    }
}

// Deciphers a string by hand to pin down what its first word holds. Here 0x11111111 ^ 0x22222222
// is 0x33333333, and xored with the key word 0x11436509 it gives 0x2270563A.
TEST(ValidationString, BlockIsValueChallengeAndFirstKeyWord) {
    const tea_key key = VECTORS[1].key;
    std::string s = make_validation_string(0x11111111, 0x22222222, &key);
    // The first eight digits are the y word and the last eight the z word, most significant digit
    // first.
    tea_block b{static_cast<std::uint32_t>(std::stoul(s.substr(0, 8), nullptr, 16)),
                static_cast<std::uint32_t>(std::stoul(s.substr(8, 8), nullptr, 16))};
    tea_crypt(TEA_DECIPHER, b, key);
    EXPECT_EQ(b.y, 0x11111111u ^ 0x22222222u ^ key.k[0]);
}

// A null key must stand for default_key() in both functions. One string is therefore made with
// null and read with the explicit key, and the other the reverse. If both calls used null,
// agreement between them would prove nothing about which key it is.
TEST(ValidationString, NoKeyMeansTheDefaultKey) {
    const tea_key def = default_key();
    EXPECT_EQ(def.k[0], def.k[1]);
    EXPECT_EQ(def.k[0], def.k[2]);
    EXPECT_EQ(def.k[0], def.k[3]);
    std::string s = make_validation_string(0xCAFE, 7, nullptr);
    EXPECT_EQ(read_validation_string(s.c_str(), 7, &def), 0xCAFEu);
    std::string t = make_validation_string(0xCAFE, 7, &def);
    EXPECT_EQ(read_validation_string(t.c_str(), 7, nullptr), 0xCAFEu);
    const tea_key other = VECTORS[1].key;
    EXPECT_NE(read_validation_string(s.c_str(), 7, &other), 0xCAFEu);
}

TEST(ValidationString, ReadAcceptsEitherCaseAndRefusesNonHex) {
    const tea_key key = VECTORS[2].key;
    std::string s = make_validation_string(0xABCDEF01, 99, &key);
    std::string lower = s;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(read_validation_string(lower.c_str(), 99, &key), 0xABCDEF01u);

    std::string bad = s;
    // Index 9 lies in the second word, while the value is carried by the first, so both halves
    // have to be checked for hexadecimal digits.
    bad[9] = 'G';
    const std::string refused[] = {bad, s.substr(0, 15), ""};
    for (const std::string& r : refused)
        EXPECT_FALSE(read_validation_string(r.c_str(), 99, &key).has_value()) << r;
}

}  // namespace
