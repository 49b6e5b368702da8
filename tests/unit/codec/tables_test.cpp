/*
 * Checks the lookup tables for transfer encodings and charsets, the comparison that looks at
 * letters and digits only, and the calling rules shared by the four codecs. The encoding lookup
 * ignores case but not punctuation, while the charset lookup ignores both. The codec tests run the
 * same steps on each codec from a table of its function, its own step and a foreign one. Each
 * codec keeps its state between calls, so these tests first bring it to a known state.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "codec_run.h"

namespace {

TEST(EncodingTable, RowsInFixedOrderWithTheirCodecs) {
    struct row {
        const char* name;
        codec_fn encoder;
        codec_fn decoder;
    };
    // The last three encodings have no codecs, so whoever takes a function from the table must be
    // ready for null.
    const row want[ENCODING_ROWS] = {
        {"quoted-printable", qp_encoder, qp_decoder},
        {"base64", b64_encoder, b64_decoder},
        {"7bit", nullptr, nullptr},
        {"8bit", nullptr, nullptr},
        {"binary", nullptr, nullptr},
    };
    for (int i = 0; i < ENCODING_ROWS; ++i) {
        EXPECT_STREQ(encoding_table[i].name, want[i].name) << i;
        EXPECT_EQ(encoding_table[i].encoder, want[i].encoder) << i;
        EXPECT_EQ(encoding_table[i].decoder, want[i].decoder) << i;
    }
    // Ties the named constants to the rows, which a change of order would otherwise break.
    EXPECT_EQ(encoding_index("7bit"), ENC_7BIT);
    EXPECT_EQ(encoding_index("base64"), ENC_BASE64);
}

TEST(EncodingTable, LookupIgnoresCaseOnly) {
    const std::pair<const char*, int> cases[] = {
        {"quoted-printable", 0}, {"Quoted-Printable", 0}, {"BASE64", 1}, {"7Bit", 2},
        {"8BIT", 3},             {"Binary", 4},           {"base-64", -1}, {"quotedprintable", -1},
        {"x-uuencode", -1},      {"", -1},                {nullptr, -1},
    };
    // Hyphens count here, so "base-64" finds nothing; an unknown, empty or null name gives -1.
    for (const auto& [name, row] : cases) EXPECT_EQ(encoding_index(name), row) << (name ? name : "null");
}

TEST(CharsetTable, LookupByLettersAndDigits) {
    const std::pair<const char*, int> cases[] = {
        {"us-ascii", 0},   {"US-ASCII", 0},    {"us_ascii", 0},   {"usascii", 0},
        {"iso-8859", 1},   {"iso8859", 1},     {"ISO_8859-1", 2}, {"iso-8859-1", 2},
        {"ISO88592", 3},   {"x-iso8859", 4},   {"X_ISO8859_1", 5}, {"x-iso8859-2", 6},
        {"x-roman-8", 7},  {"XROMAN8", 7},     {"utf-8", -1},     {"iso-8859-15", -1},
        {"", -1},          {"--", -1},         {nullptr, -1},
    };
    // The whole name has to match, not just its start: "iso-8859-15" does not fall back to the row
    // of "iso-8859-1". A name such as "--" has nothing left to compare and gives -1.
    for (const auto& [name, row] : cases) EXPECT_EQ(charset_index(name), row) << (name ? name : "null");
    EXPECT_STREQ(charset_table[CHARSET_US_ASCII], "us-ascii");
    EXPECT_STREQ(charset_table[CHARSET_ISO_8859_1], "iso-8859-1");
}

TEST(AlnumCasecmp, ComparesLettersAndDigitsOnly) {
    const std::string a255(255, 'a');
    struct cmp_case {
        std::string a, b;
        // The expected order as -1, 0 or 1. A text that runs out first sorts first, so "ab" comes
        // before "a-b-c".
        int sign;
    };
    // The last three cases mark the limit: a difference at character 256 is not seen, one at
    // character 255 still is.
    const cmp_case cases[] = {
        {"Iso-8859", "iso8859", 0},
        {"a-b_c", "ABC", 0},
        {"a b", "AB", 0},
        {"abc", "abd", -1},
        {"b", "a", 1},
        {"ab", "a-b-c", -1},
        {"", "-_-", 0},
        {a255 + "b", a255, 0},   // only 255 characters are kept
        {a255 + "b", a255 + "c", 0},
        {std::string(254, 'a') + "b", a255, 1},
    };
    for (const auto& c : cases) {
        // Reduces the result to its sign, since callers may rely on no more than that: 5 becomes 1
        // and -3 becomes -1.
        int r = alnum_casecmp(c.a.c_str(), c.b.c_str());
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.substr(0, 20) << " / " << c.b.substr(0, 20);
    }
}

// Every codec refuses steps that are not its own, data before start, and a
// finish that was not preceded by a start; finish leaves it unstarted.
TEST(Codecs, MisuseGivesOne) {
    struct codec_case {
        const char* name;
        codec_fn fn;
        codec_step own;
        codec_step other;
    };
    const codec_case cases[] = {
        {"qp_encoder", qp_encoder, codec_step::encode, codec_step::decode},
        {"qp_decoder", qp_decoder, codec_step::decode, codec_step::encode},
        {"b64_encoder", b64_encoder, codec_step::encode, codec_step::decode},
        {"b64_decoder", b64_decoder, codec_step::decode, codec_step::encode},
    };
    for (const auto& c : cases) {
        const char* out = nullptr;
        std::size_t len = 0;
        // Make sure it is unstarted, whatever ran before.
        c.fn(codec_step::start, nullptr, &out, &len);
        c.fn(codec_step::finish, nullptr, &out, &len);

        len = 3;
        EXPECT_EQ(c.fn(c.own, "abc", &out, &len), codec_rc::failed) << c.name << " data before start";
        len = 0;
        // The refused data must not have opened a stream, so finish fails as well.
        EXPECT_EQ(c.fn(codec_step::finish, nullptr, &out, &len), codec_rc::failed) << c.name;

        ASSERT_EQ(c.fn(codec_step::start, nullptr, &out, &len), codec_rc::ok) << c.name;
        len = 3;
        EXPECT_EQ(c.fn(c.other, "abc", &out, &len), codec_rc::failed) << c.name << " foreign step";
        len = 3;
        EXPECT_EQ(c.fn(static_cast<codec_step>(7), "abc", &out, &len), codec_rc::failed) << c.name;
        EXPECT_EQ(c.fn(c.own, "abc", &out, nullptr), codec_rc::failed) << c.name << " null length";
        len = 0;
        // The refused calls above must have left the stream open, or this one would fail. A length
        // of 0 is valid, unlike a null length pointer.
        EXPECT_EQ(c.fn(c.own, "abc", &out, &len), codec_rc::ok) << c.name;
        EXPECT_EQ(len, 0u) << c.name << " empty chunk gives no output";
        len = 0;
        // Any result but failed will do, since the point is only that finish finds the stream
        // still started.
        EXPECT_NE(c.fn(codec_step::finish, nullptr, &out, &len), codec_rc::failed) << c.name;
        len = 3;
        EXPECT_EQ(c.fn(c.own, "abc", &out, &len), codec_rc::failed) << c.name << " after finish";
    }
}

// A new start forgets a stream left in the middle (a partial group, a
// pending blank, a cut escape), and a null chunk with a length is refused.
TEST(Codecs, StartBeginsAFreshStream) {
    struct codec_case {
        const char* name;
        codec_fn fn;
        codec_step own;
        // Input that ends where the codec must remember something for the next chunk.
        std::string left_midway;  // leaves state behind
        std::string input;
    };
    // Were the state kept, "=4" and "A" would join to "=4A", the letter J, instead of "A=42C"
    // giving "ABC". Likewise the held-back blank would come out as "=20" before the first line
    // feed.
    const codec_case cases[] = {
        {"qp_encoder", qp_encoder, codec_step::encode, "trailing ", "\nline\n"},
        {"qp_decoder", qp_decoder, codec_step::decode, "=4", "A=42C\n"},
        {"b64_encoder", b64_encoder, codec_step::encode, "ab", "xyz!"},
        {"b64_decoder", b64_decoder, codec_step::decode, "QU", "eHl6IQ==\n"},
    };
    for (const auto& c : cases) {
        // The reference: the same input through a stream that nothing was left over in.
        const codec_result fresh = run_codec(c.fn, c.own, c.input);
        ASSERT_EQ(fresh.rc, codec_rc::ok) << c.name;

        const char* out = nullptr;
        std::size_t len = 0;
        ASSERT_EQ(c.fn(codec_step::start, nullptr, &out, &len), codec_rc::ok) << c.name;
        len = c.left_midway.size();
        // A cut group or escape is no error yet; more data could complete it.
        ASSERT_EQ(c.fn(c.own, c.left_midway.data(), &out, &len), codec_rc::ok) << c.name;
        len = 4;
        EXPECT_EQ(c.fn(c.own, nullptr, &out, &len), codec_rc::failed) << c.name << " null chunk";

        // run_codec begins with start while the stream above is still open, with no finish in
        // between.
        const codec_result again = run_codec(c.fn, c.own, c.input);
        EXPECT_EQ(again.rc, codec_rc::ok) << c.name;
        EXPECT_EQ(again.out, fresh.out) << c.name;
    }
}

}  // namespace
