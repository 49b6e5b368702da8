/*
 * Checks a streaming base64 encoder and decoder against fixed examples, malformed text and seeded
 * random data. Most tests go through run_codec, which calls start, hands over the input in pieces
 * and calls finish, joining what the calls put out; one test makes these calls itself so that its
 * chunks can have uneven lengths. The tests pin the line shape, 75 characters and then a line
 * feed, and demand that the way the input is cut has no effect on the result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/codec.h"
#include "codec_run.h"

namespace {

struct b64_case {
    std::string in;
    std::string out;
};

TEST(Base64, EncodesWithPaddingAndFinalLineFeed) {
    const b64_case cases[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v\n"},
        {"foob", "Zm9vYg==\n"},
        {"fooba", "Zm9vYmE=\n"},
        {"foobar", "Zm9vYmFy\n"},
        {"abc", "YWJj\n"},
        {"ab", "YWI=\n"},
        {std::string("\0\xFF\xFE", 3), "AP/+\n"},
    };
    for (const auto& c : cases) {
        codec_result r = run_codec(b64_encoder, codec_step::encode, c.in);
        EXPECT_EQ(r.rc, codec_rc::ok) << c.in;
        EXPECT_EQ(r.out, c.out) << c.in;
    }
}

TEST(Base64, LinesHold75Characters) {
    // 57 bytes give 76 characters: a full line, then one more and a line feed.
    codec_result r = run_codec(b64_encoder, codec_step::encode, std::string(57, 'a'));
    ASSERT_EQ(r.rc, codec_rc::ok);
    ASSERT_EQ(r.out.size(), 78u);
    EXPECT_EQ(r.out.find('\n'), 75u);
    // "h" ends "YWFh", the group for "aaa"; as character 76 it stands alone on the second line.
    EXPECT_EQ(r.out.substr(76), "h\n");
    // 225 bytes fill exactly four lines: no empty line at the end.
    r = run_codec(b64_encoder, codec_step::encode, std::string(225, 'a'));
    // 225 bytes are 75 groups, so 300 characters plus 4 line feeds, which stand at 75, 151, 227
    // and 303.
    ASSERT_EQ(r.out.size(), 304u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.out[75 + i * 76], '\n');
    // Padding counts towards the line: 56 bytes give 76 characters with "=".
    r = run_codec(b64_encoder, codec_step::encode, std::string(56, 'a'));
    // 18 groups fill 72 columns and the last two bytes give "YWE=", so the line feed falls inside
    // that group, before its "=".
    EXPECT_EQ(r.out.substr(72), "YWE\n=\n");
}

TEST(Base64, DecodesExamples) {
    struct dec_case {
        std::vector<std::string> chunks;
        std::string out;
    };
    const dec_case cases[] = {
        {{"YW\n", "Jj"}, "abc"},
        {{"YW Jj\r\n"}, "abc"},
        {{"YQ==garbage"}, "a"},
        {{"YQ==\n", "YWJj\n"}, "a"},  // after padding later chunks are ignored
        {{"YWI=\n"}, "ab"},
        {{"YWJ", "j"}, "abc"},        // a group across chunks
        {{"Y", "Q", "=", "="}, "a"},
        {{"*YW#Jj!"}, "abc"},         // bytes outside the alphabet are skipped
        {{""}, ""},
    };
    for (const auto& c : cases) {
        const char* out = nullptr;
        std::size_t len = 0;
        ASSERT_EQ(b64_decoder(codec_step::start, nullptr, &out, &len), codec_rc::ok);
        std::string got;
        for (const auto& ch : c.chunks) {
            // len carries the chunk's size in and the output's size out, so it must be set again
            // before each call.
            len = ch.size();
            ASSERT_EQ(b64_decoder(codec_step::decode, ch.data(), &out, &len), codec_rc::ok) << ch;
            got.append(out, len);
        }
        len = 0;
        // What finish puts out is not added to got, so the decode calls alone must have delivered
        // the whole text.
        EXPECT_EQ(b64_decoder(codec_step::finish, nullptr, &out, &len), codec_rc::ok);
        EXPECT_EQ(got, c.out) << c.chunks[0];
    }
}

TEST(Base64, MalformedInputGivesTwo) {
    struct bad {
        const char* in;
        // True when only the end of the data shows the fault, false when a "=" arrives where no
        // padding can stand.
        bool at_finish;
    };
    const bad cases[] = {
        {"Y===", false},   // padding after one sextet
        {"=", false},
        {"YWJj=", false},  // padding at a group start
        {"YWJ", true},     // incomplete group without padding
        {"Y", true},
        {"YWJjY\n", true},
    };
    for (const auto& c : cases) {
        codec_result r = run_codec(b64_decoder, codec_step::decode, c.in);
        EXPECT_EQ(r.rc, codec_rc::malformed) << c.in;
        EXPECT_EQ(r.failed_at_finish, c.at_finish) << c.in;
    }
}

TEST(Base64, RandomRoundTripsAndLineShape) {
    std::mt19937 rng(9);
    for (int iter = 0; iter < 200; ++iter) {
        std::string in = random_bytes(rng, rng() % 700);
        codec_result enc = run_codec(b64_encoder, codec_step::encode, in, 1 + rng() % 255);
        ASSERT_EQ(enc.rc, codec_rc::ok);
        ASSERT_EQ(enc.out.empty(), in.empty());
        if (!in.empty()) {
            ASSERT_EQ(enc.out.back(), '\n');
        }
        std::size_t stripped = 0;
        for (std::size_t at = 0; at < enc.out.size();) {
            std::size_t nl = enc.out.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            std::size_t line = nl - at;
            ASSERT_GT(line, 0u);
            // Only the last line may be shorter than 75 characters.
            if (nl + 1 < enc.out.size()) {
                ASSERT_EQ(line, 75u);
            }
            ASSERT_LE(line, 75u);
            stripped += line;
            at = nl + 1;
        }
        // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ(stripped, (in.size() + 2) / 3 * 4);
        codec_result dec = run_codec(b64_decoder, codec_step::decode, enc.out, 1 + rng() % 255);
        ASSERT_EQ(dec.rc, codec_rc::ok);
        ASSERT_EQ(dec.out, in);
    }
}

TEST(Base64, ChunkBoundariesDoNotChangeOutput) {
    std::mt19937 rng(31);
    // 301 bytes are 100 groups and one byte over, so the output ends in "==" and has 404
    // characters plus 6 line feeds; the second loop cuts it in pieces of 1 to 410.
    std::string data = random_bytes(rng, 301);
    codec_result whole = run_codec(b64_encoder, codec_step::encode, data);
    ASSERT_EQ(whole.rc, codec_rc::ok);
    for (std::size_t piece = 1; piece <= data.size(); ++piece) {
        codec_result r = run_codec(b64_encoder, codec_step::encode, data, piece);
        ASSERT_EQ(r.out, whole.out) << "encode in pieces of " << piece;
    }
    for (std::size_t piece = 1; piece <= whole.out.size(); ++piece) {
        codec_result r = run_codec(b64_decoder, codec_step::decode, whole.out, piece);
        ASSERT_EQ(r.rc, codec_rc::ok) << piece;
        ASSERT_EQ(r.out, data) << "decode in pieces of " << piece;
    }
}

}  // namespace
