// The argument record and the word splitter used for protocol lines, access
// file lines and CGI input. A line is split in place into at most 127 words
// of at most 128 characters.
#pragma once

#include <cstddef>

constexpr std::size_t LINE_BUF_SIZE = 2048;
constexpr int MAX_WORDS = 127;
constexpr std::size_t MAX_WORD_LEN = 128;

constexpr unsigned ARG_ERR_WORD_CUT = 0x01;    // a word was cut to 128 characters
constexpr unsigned ARG_ERR_TOO_MANY = 0x02;    // more than 127 words

constexpr unsigned SPLIT_QUOTES = 0x01;        // honour double quotes
constexpr unsigned SPLIT_QUOTE_BLANKS = 0x02;  // white space inside quotes becomes "_"
constexpr unsigned SPLIT_NO_CUT = 0x04;        // do not cut long words

struct arg_record {
    unsigned errors = 0;
    int nwords = 0;
    int cur = 0;                   // current word index
    char* words[MAX_WORDS + 1] = {};
    char line[LINE_BUF_SIZE] = {};

    const char* word(int i) const { return i < nwords ? words[i] : nullptr; }
};

// Splits a.line in place (the line must already be in the record).
void split_args(arg_record& a, unsigned mode);
// Copies text into the record's line (cut to fit) and splits it.
void split_text(arg_record& a, const char* text, unsigned mode);
