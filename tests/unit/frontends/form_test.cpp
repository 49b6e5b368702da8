// The form parsing of run_form_command: fields, decoding, level and splits.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontends/cgi.h"

namespace {

// Copies the split words out so that a whole field compares with a vector in one check; a field
// without words gives an empty vector.
std::vector<std::string> words(const arg_record& a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.nwords; i++) out.emplace_back(a.words[i]);
    return out;
}

// Both functions edit the text in place. Removal moves the terminator forward but leaves the
// std::string's size alone, so the results are compared as C strings: "a&b&&c" must read as "abc".
TEST(FormChars, RemoveAndReplace) {
    struct {
        const char* text;
        char c, to;
        const char* removed;
        const char* replaced;
    } cases[] = {
        {"a&b&&c", '&', ' ', "abc", "a b  c"},
        {"&&", '&', '+', "", "++"},
        {"none", '&', ' ', "none", "none"},
        {"", 'x', 'y', "", ""},
        {"\r\nx\r", '\r', '.', "\nx", ".\nx."},
    };
    for (const auto& c : cases) {
        std::string a = c.text, b = c.text;
        remove_char(a.data(), c.c);
        replace_char(b.data(), c.c, c.to);
        EXPECT_STREQ(a.c_str(), c.removed) << c.text;
        EXPECT_STREQ(b.c_str(), c.replaced) << c.text;
    }
}

// These rows get as far as reading the level, which decides how quotes are split: at level 2 "a b"
// in quotes becomes the one word a_b, at level 1 it stays two words with their quote marks.
// Decoding happens once, so %25%32%30 ends as the text %20, and an encoded %2B stays a plus while
// a bare one becomes a space. The row with an empty command and a short hello reports hello_count,
// so the hello is checked first.
TEST(FormParse, DecodedFieldsAndSplits) {
    struct {
        const char* form;
        form_status st;
        int level;
        std::string command;  // the decoded command value
        std::vector<std::string> cmd, hello;
    } cases[] = {
        {"cmd=velk+query+1&hello=u+h+c+1.0&proto=3", form_status::ok, 3, "velk query 1",
         {"velk", "query", "1"}, {"u", "h", "c", "1.0"}},
        {"cmd=a%2Bb%20c&hello=u+h+c+1&proto=1", form_status::ok, 1, "a+b c", {"a+b", "c"},
         {"u", "h", "c", "1"}},
        {"cmd=%25%32%30&hello=u+h+c+1&proto=4", form_status::ok, 4, "%20", {"%20"},
         {"u", "h", "c", "1"}},
        {"cmd=x+%22a+b%22&hello=%22u+v%22+h+c+1&proto=2", form_status::ok, 2, "x \"a b\"",
         {"x", "a_b"}, {"u_v", "h", "c", "1"}},
        {"cmd=x+%22a+b%22&hello=u+h+c+1&proto=1", form_status::ok, 1, "x \"a b\"",
         {"x", "\"a", "b\""}, {"u", "h", "c", "1"}},
        {"  cmd=x&&&hello=u+h+c+1&&proto=+2+  ", form_status::ok, 2, "x", {"x"},
         {"u", "h", "c", "1"}},
        {"cmd=x&hello=u+h+c+1&proto=02", form_status::ok, 2, "x", {"x"}, {"u", "h", "c", "1"}},
        {"cmd=&hello=u+h&proto=1", form_status::hello_count, 1, "", {}, {"u", "h"}},
        {"cmd=%09&hello=u+h+c+1&proto=1", form_status::empty_command, 1, "\t", {},
         {"u", "h", "c", "1"}},
    };
    for (const auto& c : cases) {
        auto req = std::make_unique<form_request>();
        EXPECT_EQ(parse_form(c.form, *req), c.st) << c.form;
        // The level counts as read even in the two rows that fail, since their errors are found
        // after it.
        EXPECT_TRUE(req->level_read) << c.form;
        EXPECT_EQ(req->level, c.level) << c.form;
        EXPECT_EQ(req->command, c.command) << c.form;
        EXPECT_EQ(words(req->fields[FORM_CMD]), c.cmd) << c.form;
        EXPECT_EQ(words(req->fields[FORM_HELLO]), c.hello) << c.form;
        EXPECT_EQ(form_error_reply(c.st, *req).empty(), c.st == form_status::ok) << c.form;
    }
}

// These rows fail before a level is accepted, so level_read stays false. The fields are counted
// first, then their prefixes are matched in order and in exact letter case, with the reply
// numbering them from 0. Characters are judged after decoding: %7f and %1F are refused, though the
// %09 above passes. A level that is not a number reads as 0, and 99999999999 is held at
// 2147483647.
TEST(FormParse, Failures) {
    struct {
        std::string form;
        form_status st;
        const char* reply;
    } cases[] = {
        {"cmd=x", form_status::arg_count,
         "500 Command syntax error: incorrect number of arguments.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=1&z", form_status::arg_count,
         "500 Command syntax error: incorrect number of arguments.\r\n"},
        {"hello=u+h+c+1&cmd=x&proto=1", form_status::bad_prefix,
         "500 Command syntax error: arg 0, expected prefix \"cmd=\".\r\n"},
        {"cmd=x&Hello=u+h+c+1&proto=1", form_status::bad_prefix,
         "500 Command syntax error: arg 1, expected prefix \"hello=\".\r\n"},
        {"cmd=x&hello=u+h+c+1&proto1", form_status::bad_prefix,
         "500 Command syntax error: arg 2, expected prefix \"proto=\".\r\n"},
        {"cmd=%7f&hello=u+h+c+1&proto=1", form_status::illegal_char,
         "500 Illegal character in input.\r\n"},
        {"cmd=x&hello=%1F+h+c+1&proto=1", form_status::illegal_char,
         "500 Illegal character in input.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=+", form_status::proto_count,
         "500 Command syntax error: incorrect arg count toproto command.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=1%202", form_status::proto_count,
         "500 Command syntax error: incorrect arg count toproto command.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=5", form_status::proto_level,
         "501 Illegal VELK protocol level: 5.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=abc", form_status::proto_level,
         "501 Illegal VELK protocol level: 0.\r\n"},
        {"cmd=x&hello=u+h+c+1&proto=99999999999", form_status::proto_level,
         "501 Illegal VELK protocol level: 2147483647.\r\n"},
    };
    for (const auto& c : cases) {
        auto req = std::make_unique<form_request>();
        EXPECT_EQ(parse_form(c.form.c_str(), *req), c.st) << c.form;
        EXPECT_FALSE(req->level_read) << c.form;
        EXPECT_EQ(form_error_reply(c.st, *req), c.reply) << c.form;
    }
}

TEST(FormParse, OnlyTheFirst2047BytesCount) {
    const std::string form = "cmd=x&hello=u+h+c+1&proto=3";
    // A fourth field starting at offset 2046 counts; one at 2047 is cut off.
    struct {
        std::size_t at;
        form_status st;
    } cases[] = {{2046, form_status::arg_count}, {2047, form_status::ok}};
    for (const auto& c : cases) {
        // The form is 27 bytes long, so 2019 ampersands put the 7 at offset 2046, the last byte
        // that counts. The ampersands add no fields of their own, because empty fields are
        // skipped; the 7 alone makes the count wrong.
        std::string text = form + std::string(c.at - form.size(), '&') + "7";
        auto req = std::make_unique<form_request>();
        EXPECT_EQ(parse_form(text.c_str(), *req), c.st) << c.at;
    }
}

}  // namespace
