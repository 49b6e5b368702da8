// The word splitter. One pass over the line with two states (in a word, in
// quotes); words are cut out of the line in place by writing end-of-string
// bytes, backslashes are removed as they are met.
#include "core/args.h"

#include <cstring>

namespace {

bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void split_args(arg_record& a, unsigned mode) {
    a.errors = 0;
    a.nwords = 0;
    a.cur = 0;

    bool in_word = false, in_quotes = false;
    char* p = a.line;
    while (*p != '\0') {
        bool escaped = false;
        if (*p == '\\') {
            // Remove the backslash; the byte that moves under the cursor
            // loses its quote meaning only.
            std::memmove(p, p + 1, std::strlen(p + 1) + 1);
            if (*p == '\0') break;
            escaped = true;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' && !escaped && (mode & SPLIT_QUOTES) != 0) {
            in_quotes = !in_quotes;
            if (in_word) {
                *p = '\0';
                in_word = false;
            }
            p++;
            continue;
        }
        if (is_blank(c)) {
            if (!in_quotes) {
                if (in_word) {
                    *p = '\0';
                    in_word = false;
                }
                p++;
                continue;
            }
            if ((mode & SPLIT_QUOTE_BLANKS) != 0) *p = '_';
        }
        if (!in_word) {
            in_word = true;
            a.words[a.nwords++] = p;
            if (a.nwords > MAX_WORDS) {
                a.errors |= ARG_ERR_TOO_MANY;
                return;
            }
        }
        p++;
    }

    if ((mode & SPLIT_NO_CUT) != 0) return;
    for (int i = 0; i < a.nwords; i++) {
        if (std::strlen(a.words[i]) > MAX_WORD_LEN) {
            a.words[i][MAX_WORD_LEN] = '\0';
            a.errors |= ARG_ERR_WORD_CUT;
        }
    }
}

void split_text(arg_record& a, const char* text, unsigned mode) {
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > LINE_BUF_SIZE - 1) n = LINE_BUF_SIZE - 1;
    if (n > 0) std::memcpy(a.line, text, n);
    a.line[n] = '\0';
    split_args(a, mode);
}
