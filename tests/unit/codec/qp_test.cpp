/*
 * Checks the quoted-printable encoder and decoder and the test that decides whether a text needs
 * this encoding at all. Fixed examples pin the treatment of blanks, line ends, escapes and soft
 * breaks; random data then has to keep the line rules and survive a round trip. Both codecs carry
 * state from one chunk to the next, so the last codec test cuts the same data at every piece size
 * and expects identical output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codec/codec.h"
#include "codec_run.h"

namespace {

std::string xs(std::size_t n) { return std::string(n, 'x'); }

struct qp_case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(QuotedPrintable, EncodesExamples) {
    // A line takes 74 characters before the "=" of a soft break. 72 letters and a three-character
    // escape would be 75, so the break comes first; 71 and 3 make 74 and fit. After a line feed in
    // the data the count starts at 1, which leaves room for 73 letters, but after a soft break it
    // is 74 again.
    const qp_case cases[] = {
        {"equals sign", "a=b\n", "a=3Db\n"},
        {"space before line feed", "x \n", "x=20\n"},
        {"tab before CRLF", "a\t\r\n", "a=09\r\n"},
        {"blank inside a line", "a b\tc\n", "a b\tc\n"},
        {"blank ending the data", "a ", "a "},
        {"8-bit byte", "\xE9", "=E9"},
        {"control and DEL", std::string("\0\x7F", 2), "=00=7F"},
        {"200 letters", xs(200), xs(74) + "=\n" + xs(74) + "=\n" + xs(52)},
        {"escape that would pass column 74", xs(72) + "\xE9", xs(72) + "=\n=E9"},
        {"escape that just fits", xs(71) + "\xE9" + "y", xs(71) + "=E9" + "=\ny"},
        {"after a line feed the column is 1", "\n" + xs(80), "\n" + xs(73) + "=\n" + xs(7)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        codec_result r = run_codec(qp_encoder, codec_step::encode, c.in);
        EXPECT_EQ(r.rc, codec_rc::ok) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST(QuotedPrintable, DecodesExamples) {
    // Carriage returns between "=" and the line feed vanish with the soft break, while those at a
    // plain line end stay. In the zero-byte case the bad "=G1" lies behind the zero, so it is not
    // seen and the result is ok.
    const qp_case cases[] = {
        {"equals escape", "a=3Db\n", "a=b\n"},
        {"upper-case hex", "=E9", "\xE9"},
        {"lower-case hex", "=e9", "\xE9"},
        {"plain line keeps its line end", "abc\r\n", "abc\r\n"},
        {"soft break with LF", "abc=\ndef\n", "abcdef\n"},
        {"soft break with CRLF", "abc=\r\ndef\n", "abcdef\n"},
        {"soft break with CR CR LF", "abc=\r\r\ndef\r\r\n", "abcdef\r\r\n"},
        {"soft break with many CRs", "abc=\r\r\r\r\ndef\n", "abcdef\n"},
        {"soft break then empty line", "abc=\n\n", "abc\n"},
        {"chunk is text: stops at zero byte", std::string("ab\0=G1", 6), "ab"},
    };
    for (const auto& c : cases) {
        codec_result r = run_codec(qp_decoder, codec_step::decode, c.in);
        EXPECT_EQ(r.rc, codec_rc::ok) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST(QuotedPrintable, MalformedInputGivesTwo) {
    struct bad {
        const char* in;
        // False when a wrong character proves the fault at once; true when the data merely stops
        // while a soft break or an escape is open.
        bool at_finish;
    };
    const bad cases[] = {
        {"=G1\n", false},     // not a hex digit
        {"a=1G\n", false},    // second digit bad
        {"a= \n", false},     // blank after the equals sign
        {"abc=\n", true},     // data ends in a soft break
        {"abc=", true},       // ... without its line end
        {"abc=\r", true},
        {"abc=4", true},      // cut-off escape
    };
    for (const auto& c : cases) {
        codec_result r = run_codec(qp_decoder, codec_step::decode, c.in);
        EXPECT_EQ(r.rc, codec_rc::malformed) << c.in;
        EXPECT_EQ(r.failed_at_finish, c.at_finish) << c.in;
    }
}

TEST(QuotedPrintable, SoftBreakChunkGivesTextWithoutLineEnd) {
    const char* out = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(qp_decoder(codec_step::start, nullptr, &out, &len), codec_rc::ok);
    // The five bytes of "abc=\n" go in; len comes back as 3. The text is handed out at once,
    // although finish will report the stream as malformed.
    len = 5;
    ASSERT_EQ(qp_decoder(codec_step::decode, "abc=\n", &out, &len), codec_rc::ok);
    EXPECT_EQ(std::string(out, len), "abc");
    len = 0;
    EXPECT_EQ(qp_decoder(codec_step::finish, nullptr, &out, &len), codec_rc::malformed);
}

// Encoded output stays within the rules whatever the input: lines of at
// most 75 characters, only printable ASCII, no blank before a line end; and
// decoding gives the input back.
TEST(QuotedPrintable, RandomRoundTripsAndLineRules) {
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 200; ++iter) {
        // Even rounds include zero bytes. They are encoded as "=00", so the decoder, which ends a
        // chunk at a raw zero, does not meet one.
        std::string in = iter % 2 ? random_text(rng, rng() % 600) : random_bytes(rng, rng() % 400);
        codec_result enc = run_codec(qp_encoder, codec_step::encode, in, 1 + rng() % 255);
        ASSERT_EQ(enc.rc, codec_rc::ok);
        std::size_t line = 0;
        for (std::size_t i = 0; i < enc.out.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(enc.out[i]);
            if (c == '\r' || c == '\n') {
                // A blank as the very last character of the output passes, since no line end
                // follows it.
                ASSERT_TRUE(i == 0 || (enc.out[i - 1] != ' ' && enc.out[i - 1] != '\t'))
                    << "blank before line end at " << i;
                line = 0;
                continue;
            }
            ASSERT_TRUE(c == ' ' || c == '\t' || (c >= 33 && c <= 126)) << int(c);
            // The limit is 75 here because the "=" of a soft break follows up to 74 characters.
            ASSERT_LE(++line, 75u) << "line too long at " << i;
        }
        codec_result dec = run_codec(qp_decoder, codec_step::decode, enc.out, 1 + rng() % 255);
        ASSERT_EQ(dec.rc, codec_rc::ok);
        ASSERT_EQ(dec.out, in);
    }
}

// Cutting the input anywhere gives the same output as one chunk.
TEST(QuotedPrintable, ChunkBoundariesDoNotChangeOutput) {
    std::mt19937 rng(77);
    // The tail guarantees the hard spots whatever the random part holds: a space before a line
    // feed, 90 letters that force a soft break, and a tab before CRLF.
    std::string text = random_text(rng, 260) + " \n" + xs(90) + "\t\r\n";
    codec_result whole = run_codec(qp_encoder, codec_step::encode, text);
    ASSERT_EQ(whole.rc, codec_rc::ok);
    codec_result plain = run_codec(qp_decoder, codec_step::decode, whole.out);
    ASSERT_EQ(plain.rc, codec_rc::ok);
    // Pieces of one byte part a blank from what follows it, so the encoder must hold the blank
    // back until it knows whether a line end comes next.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
        codec_result r = run_codec(qp_encoder, codec_step::encode, text, piece);
        ASSERT_EQ(r.rc, codec_rc::ok) << piece;
        ASSERT_EQ(r.out, whole.out) << "encode in pieces of " << piece;
    }
    // Here the cuts fall inside escapes and between the "=" and the line feed of soft breaks.
    for (std::size_t piece = 1; piece <= whole.out.size(); ++piece) {
        codec_result r = run_codec(qp_decoder, codec_step::decode, whole.out, piece);
        ASSERT_EQ(r.rc, codec_rc::ok) << piece;
        ASSERT_EQ(r.out, plain.out) << "decode in pieces of " << piece;
    }
}

TEST(QuotedPrintable, NeededWhenTextCannotTravelAsIs) {
    struct needed_case {
        std::string text;
        // True lets "=" stand in the text without calling for encoding.
        bool equals_ok;
        // True lets blanks stand before a line end or at the end of the text.
        bool blanks_ok;
        bool needed;
    };
    // The line feed counts towards the length: 74 letters with it are 75 bytes and need encoding,
    // 73 with it do not. 8-bit and control bytes need it whatever the flags say.
    const needed_case cases[] = {
        {xs(74) + "\n", true, false, true},  // 75 bytes
        {xs(73) + "\n", true, false, false},
        {xs(74), true, false, false},
        {"a \n", true, false, true},         // blank before the line end
        {"a \n", true, true, false},
        {"a ", true, false, true},           // blank at the end
        {"a b\tc\n", true, false, false},
        {"a=b", true, false, false},
        {"a=b", false, false, true},
        {"caf\xE9\n", true, true, true},
        {"\x7F", true, true, true},
        {"\x01", true, true, true},
        {"", false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qp_needed(c.text.c_str(), c.equals_ok, c.blanks_ok), c.needed)
            << '"' << c.text << "\" equals_ok=" << c.equals_ok << " blanks_ok=" << c.blanks_ok;
}

}  // namespace
