// Small parsers of characters and numbers that every module shares: decimal
// and hexadecimal digits, fixed runs of hexadecimal digits, disc-ID words,
// 32-bit hexadecimal words, whole decimal words, and numbers read the way
// atoi reads them, held to the int range.
// Pure functions on NUL-terminated text; nothing here logs or ends the process.
// Errors: a digit value of -1, or false with the output left untouched.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Exactly n (at most 8) hexadecimal digits at p; what follows them is not
// looked at. Stops at the first byte that is not a digit, so text shorter
// than n is never read past its end.
inline bool parse_hex_fixed(const char* p, int n, std::uint32_t& out) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        const int d = hex_value(p[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

// A disc-ID word: a whole word of one to eight hexadecimal digits.
inline bool parse_discid_word(const char* word, std::uint32_t& out) {
    if (word == nullptr || *word == '\0') return false;
    std::uint32_t v = 0;
    for (int n = 0; word[n] != '\0'; n++) {
        const int d = hex_value(word[n]);
        if (d < 0 || n == 8) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    out = v;
    return true;
}

// A whole word of hexadecimal digits, "0x" or "0X" allowed first, whose value
// fits 32 bits (leading zeros do not count against it).
inline bool parse_hex_u32(const char* word, std::uint32_t& out) {
    const char* p = word;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    if (*p == '\0') return false;
    std::uint64_t v = 0;
    for (; *p != '\0'; ++p) {
        const int d = hex_value(*p);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The signs a decimal word may begin with: none, "-" only, "+" or "-".
enum class decimal_sign { none, minus, any };

// True when word is a whole word of decimal digits (at least one), after one
// sign where signs allows it. Its value is not looked at.
inline bool is_decimal_word(const char* word, decimal_sign signs) {
    if (word == nullptr) return false;
    const char* p = word;
    if ((*p == '-' && signs != decimal_sign::none) || (*p == '+' && signs == decimal_sign::any)) p++;
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) p++;
    return *p == '\0';
}

// A decimal word (is_decimal_word) whose value is in the int range.
inline bool parse_decimal_word(const char* word, long& out, decimal_sign signs) {
    if (!is_decimal_word(word, signs)) return false;
    const long long v = std::strtoll(word, nullptr, 10);  // the extremes on overflow
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<long>(v);
    return true;
}

// A decimal number as atoi reads it (leading white space, a sign, digits up
// to the first other byte; none gives 0), held to the int range.
inline int atoi_clamped(const char* text) {
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}
