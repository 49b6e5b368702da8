// The text of an entry as the reader and the quick scan both see it: white
// space and numbers, the comment marks, keyword recognition over
// entry_keywords and the check of legal bytes. Internal to the entry reader
// (entry_read.cpp, entry_end.cpp, entry_quick.cpp); everything is inline,
// since the reader calls it for every line.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parse.h"
#include "db/entry.h"

namespace entry_syntax {

inline constexpr int MAX_TRACK_NUMBER = DB_MAX_TRACKS - 1;
inline constexpr long MAX_DISC_LENGTH = 32767;  // the length is kept in 16 bits

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline const char* skip_space(const char* p) {
    while (is_space(*p)) p++;
    return p;
}

// A decimal integer with optional sign at p, saturated to the range of int32.
// False when there is no digit. Not atoi_clamped (core/parse.h): no white
// space is skipped, and a missing number is a failure rather than 0.
inline bool read_decimal(const char* p, long& out) {
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    if (!is_digit(*p)) return false;
    long long v = 0;
    for (; is_digit(*p); p++) {
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    out = static_cast<long>(v);
    return true;
}

// "optional white space, <label>, optional white space, a decimal number".
template <std::size_t N>
inline bool labelled_number(const char* text, const char (&label)[N], long& out) {
    const char* p = skip_space(text);
    if (*p != label[0] || std::strncmp(p, label, N - 1) != 0) return false;
    return read_decimal(skip_space(p + N - 1), out);
}

[[gnu::always_inline]] inline bool starts_with(const char* s, const char* prefix) {
    for (; *prefix != '\0'; s++, prefix++) {
        if (*s != *prefix) return false;
    }
    return true;
}

inline constexpr const char* HEADER_MARK = " qorn";
inline constexpr const char* TOC_MARK = " Track frame offsets:";
inline constexpr const char* SUBMITTER_MARK = " Submitted via:";
inline constexpr const char* PROCESSED_MARK = " Processed by:";

struct keyword_line {
    int section = -1;
    int track = 0;
    const char* value = nullptr;
};

// Lengths of the match keys and prefixes of entry_keywords, and for each
// byte the first row whose key begins with it (DB_SECTION_COUNT for none).
struct keyword_lengths {
    std::size_t key[DB_SECTION_COUNT];
    std::size_t prefix[DB_SECTION_COUNT];
    int first_row[256];
    keyword_lengths() {
        for (int& r : first_row) r = DB_SECTION_COUNT;
        for (int k = DB_SECTION_COUNT - 1; k >= 0; k--) {
            key[k] = std::strlen(entry_keywords[k].key);
            prefix[k] = std::strlen(entry_keywords[k].prefix);
            first_row[static_cast<unsigned char>(entry_keywords[k].key[0])] = k;
        }
    }
};

// Keyword recognition: the first row whose match key begins the line decides.
// No match key begins another, so at most one row can match.
[[gnu::always_inline]] inline bool recognize(const char* line, keyword_line& kl) {
    static const keyword_lengths lengths;
    for (int k = lengths.first_row[static_cast<unsigned char>(line[0])]; k < DB_SECTION_COUNT; k++) {
        const entry_keyword& kw = entry_keywords[k];
        if (line[0] != kw.key[0] || !starts_with(line + 1, kw.key + 1)) continue;
        if (!kw.numbered) {
            if (!starts_with(line, kw.prefix)) return false;
            kl = {k, 0, line + lengths.prefix[k]};
            return true;
        }
        // Plain decimal: no sign, no blank, no leading zero.
        const char* p = line + lengths.key[k];
        const char* d = p;
        while (is_digit(*d)) d++;
        std::size_t ndig = static_cast<std::size_t>(d - p);
        if (ndig == 0 || ndig > 9 || (*p == '0' && ndig > 1) || *d != '=') return false;
        long n = 0;
        for (const char* q = p; q < d; q++) n = n * 10 + (*q - '0');
        kl = {k, static_cast<int>(n), d + 1};
        return true;
    }
    return false;
}

// The bytes is_legal_input permits: 0x20-0x7E, TAB, LF, VT, CR and 0xA0-0xFF;
// without CR for the quick scan, which leaves line ends in CR LF to the reader.
struct byte_table {
    bool ok[256] = {};
    constexpr explicit byte_table(bool cr) {
        for (int b = 0x20; b <= 0x7E; b++) ok[b] = true;
        for (int b = 0xA0; b <= 0xFF; b++) ok[b] = true;
        ok[0x09] = ok[0x0A] = ok[0x0B] = true;
        ok[0x0D] = cr;
    }
};
inline constexpr byte_table legal_bytes(true);
inline constexpr byte_table quick_bytes(false);

// True when every byte of text[0..n) is in the table; with ends, also
// stores the position of every line feed there (false when there are more
// than max). Sixteen bytes at a time where the vector unit allows: a block
// passes at once when every byte is printable ASCII (0x20-0x7E), TAB, LF, VT
// or 0xA0-0xFF, which both tables permit; any other block, and the last few
// bytes, go byte by byte.
inline bool scan_bytes(const byte_table& t, const char* text, std::size_t n, std::uint32_t* ends = nullptr,
                int max = 0, int* count = nullptr) {
    int found = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi8(0x1F), hi = _mm_set1_epi8(0x7F);
    const __m128i latin = _mm_set1_epi8(static_cast<char>(0x9F)), zero = _mm_setzero_si128();
    const __m128i tab = _mm_set1_epi8(0x08), vt = _mm_set1_epi8(0x0C), lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // As signed bytes: 0x20-0x7E is 32..126, 0xA0-0xFF is -96..-1, TAB to VT is 9..11.
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi));
        const __m128i high = _mm_and_si128(_mm_cmpgt_epi8(v, latin), _mm_cmplt_epi8(v, zero));
        const __m128i ctrl = _mm_and_si128(_mm_cmpgt_epi8(v, tab), _mm_cmplt_epi8(v, vt));
        const __m128i ok = _mm_or_si128(_mm_or_si128(ascii, high), ctrl);
        if (_mm_movemask_epi8(ok) != 0xFFFF) {
            for (std::size_t j = i; j < i + 16; j++) {
                if (!t.ok[static_cast<unsigned char>(text[j])]) return false;
            }
        }
        if (ends == nullptr) continue;
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        for (; m != 0; m &= m - 1) {
            if (found == max) return false;
            ends[found++] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(__builtin_ctz(m));
        }
    }
#endif
    for (; i < n; i++) {
        if (!t.ok[static_cast<unsigned char>(text[i])]) return false;
        if (ends != nullptr && text[i] == '\n') {
            if (found == max) return false;
            ends[found++] = static_cast<std::uint32_t>(i);
        }
    }
    if (count != nullptr) *count = found;
    return true;
}

}  // namespace entry_syntax
