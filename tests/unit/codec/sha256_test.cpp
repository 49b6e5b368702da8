// SHA-256 against the examples of FIPS 180-4, HMAC-SHA-256 against the test
// cases of RFC 4231, and the mail MAC built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "codec/mail_mac.h"
#include "codec/sha256.h"

namespace {

// Writes the high four bits of each byte first, in lower case, to match the digests as they are
// listed below: 0xE3 becomes "e3".
std::string hex(const std::uint8_t* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// piece must not be 0, or the loop would not advance. An empty message makes no update call at
// all, so finish has to work straight after construction.
std::string sha256_hex(const std::string& msg, std::size_t piece) {
    sha256 h;
    for (std::size_t at = 0; at < msg.size(); at += piece)
        h.update(msg.data() + at, std::min(piece, msg.size() - at));
    std::uint8_t d[SHA256_DIGEST_LEN];
    h.finish(d);
    return hex(d, sizeof d);
}

TEST(Sha256, StandardExamplesInAnyPieces) {
    struct {
        std::string msg, digest;
    } const cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The third message has 56 bytes; with the padding mark and the 8-byte length that is 65, so
    // the padding spills into a second block. A million letters are exactly 15625 blocks, so there
    // the padding takes a block of its own.
    for (const auto& c : cases) {
        // Names the message in a failure report; the cut to 20 characters keeps the million
        // letters out of it.
        SCOPED_TRACE(c.msg.substr(0, 20));
        // Pieces that straddle the 64-byte blocks and the padding boundary.
        for (std::size_t piece : {std::size_t{1}, std::size_t{55}, std::size_t{64},
                                  std::size_t{4096}})
            EXPECT_EQ(sha256_hex(c.msg, piece), c.digest) << "pieces of " << piece;
    }
}

TEST(HmacSha256, Rfc4231TestCases) {
    struct {
        const char* what;
        std::string key, data, mac;
    } const cases[] = {
        {"1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4",
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        // The key goes in at construction, so each case needs its own object. Keys of cases 6 and
        // 7 have 131 bytes, more than the 64-byte block, and HMAC replaces such a key by its hash.
        hmac_sha256 m(c.key.data(), c.key.size());
        m.update(c.data.data(), c.data.size());
        std::uint8_t d[SHA256_DIGEST_LEN];
        m.finish(d);
        EXPECT_EQ(hex(d, sizeof d), c.mac) << "test case " << c.what;
    }
}

// The known MAC below was computed under this key, so the two can only change together.
const tea_key KEY = {{0x294067F6, 0x00A0B5A7, 0xD53AF66A, 0x3CA13896}};

// Gives the MAC as text, or "" on failure. Failures are reported with EXPECT, which unlike ASSERT
// may be used in a function that returns a value.
std::string mac_of(const std::string& sender, const std::string& subject, const std::string& body,
                   const tea_key* key = &KEY) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    std::fputs(body.c_str(), f);  // left at its end: mail_mac rewinds
    // One more than the code's length, for the zero that ends it.
    char out[MAIL_MAC_LEN + 1];
    bool ok = mail_mac(out, f, sender.c_str(), subject.c_str(), key);
    // The stream stays the caller's: mail_mac reads it, and it is closed here whether or not that
    // worked.
    std::fclose(f);
    EXPECT_TRUE(ok);
    return ok ? out : "";
}

TEST(MailMac, KnownValueAndEveryInputCounts) {
    const std::string s = "admin@alpha.test", subj = "velk rock 10025602",
                      body = "line one\nline two\n";
    // Computed independently: HMAC-SHA-256 under the key's 16 bytes over
    // be32(len sender) sender be32(len subject) subject body.
    const std::string mac = mac_of(s, subj, body);
    EXPECT_EQ(mac, "5EB4372E0F418B68F6EDAE4C3778307BB4654DBFDE581486A52A82D259FC6835");

    // Differs from KEY only in the lowest bit of the last word.
    const tea_key other = {{0x294067F6, 0x00A0B5A7, 0xD53AF66A, 0x3CA13897}};
    // Moving the "v" leaves the joined bytes of sender and subject as they were, but their lengths
    // go from 16 and 18 to 17 and 17. Only the length fields tell these two inputs apart.
    const std::string changed[] = {
        mac_of("admin@alpha.tesu", subj, body),
        mac_of(s, "velk rock 10025603", body),
        mac_of(s, subj, "line one\nline twp\n"),
        mac_of(s, subj, body + "\n"),
        // The same bytes split otherwise between sender and subject.
        mac_of(s + "v", subj.substr(1), body),
        mac_of(s, subj, body, &other),
        mac_of(s, subj, body, nullptr),
    };
    // An empty result would pass this comparison too, but then mac_of has already failed the test.
    for (const std::string& m : changed) EXPECT_NE(m, mac);
}

TEST(MailMac, EqualIgnoresCaseOnlyForFullLengthCodes) {
    const std::string a = "5EB4372E0F418B68F6EDAE4C3778307BB4654DBFDE581486A52A82D259FC6835";
    std::string lower = a;
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(mail_mac_equal(a.c_str(), lower.c_str()));
    // Changes only the final character, so a comparison that stops early would be caught.
    std::string last = a;
    last.back() = '4';
    EXPECT_FALSE(mail_mac_equal(a.c_str(), last.c_str()));
    // Equal strings are still refused when they are not full codes: these have 63 characters
    // instead of 64.
    EXPECT_FALSE(mail_mac_equal(a.substr(0, 63).c_str(), a.substr(0, 63).c_str()));
    EXPECT_FALSE(mail_mac_equal("", ""));
}

}  // namespace
