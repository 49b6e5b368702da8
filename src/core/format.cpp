// bounded_format: a printf-like formatter that never overruns its buffer.
//
// Each conversion is rebuilt from its parts (flags, width, precision, size
// modifier) with widths and precisions capped at 255, formatted on its own and
// appended; a string conversion without a precision gets precision 255, so no
// single conversion yields more than 255 characters. At most nine conversions
// take arguments. Cuts in ordinary text and a tenth argument are reported to
// the log, except while the log writer itself is running (log_depth() > 0),
// which is what keeps the log writer from recursing through us.
//
// Supported: the conversions c d D e E f g i n o O p s u U x X and "%%";
// size modifiers h, hh, l, ll, L and the 64-bit q, j, z, t (read as long).
// D, O and U are the long forms of d, o and u. "%n" consumes its argument and
// writes nothing. A "*" width or precision is not supported (it is dropped
// and the conversion still takes exactly one argument).
#include "core/format.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/parse.h"
#include "log/log.h"

namespace {

constexpr const char* CONVERSIONS = "cdDeEfginoOpsuUxX%";
constexpr const char* SIZE_MODS = "hlLqjzt";
constexpr const char* FLAG_CHARS = "-+ #'";
constexpr int MAX_ARG_WORDS = 9;
constexpr long FIELD_MAX = 255;

bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

enum class size_mod { none, hh, h, l, L };

// Reads a decimal number, capped at FIELD_MAX.
long read_number(const char*& p, const char* end) {
    long v = 0;
    while (p < end && is_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > FIELD_MAX) v = FIELD_MAX + 1;  // keep it from growing; capped below
        ++p;
    }
    return v > FIELD_MAX ? FIELD_MAX : v;
}

// Formats one rebuilt conversion with one argument taken from ap into
// out (capacity outsz). Returns the length written (cut to the capacity).
std::size_t convert_one(char* out, std::size_t outsz, const char* fmt_piece, char conv, size_mod mod,
                        va_list& ap) {
    int n = 0;
    switch (conv) {
    case 'd':
    case 'i':
        if (mod == size_mod::l)
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, long));
        else
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, int));
        break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
        if (mod == size_mod::l)
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, unsigned long));
        else
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, unsigned int));
        break;
    case 'c':
        if (mod == size_mod::l)
            n = std::snprintf(out, outsz, fmt_piece, static_cast<wint_t>(va_arg(ap, wint_t)));
        else
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, int));
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'g':
        if (mod == size_mod::L)
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, long double));
        else
            n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, double));
        break;
    case 's':
        if (mod == size_mod::l) {
            const wchar_t* ws = va_arg(ap, const wchar_t*);
            n = std::snprintf(out, outsz, fmt_piece, ws != nullptr ? ws : L"(null)");
        } else {
            const char* s = va_arg(ap, const char*);
            n = std::snprintf(out, outsz, fmt_piece, s != nullptr ? s : "(null)");
        }
        break;
    case 'p':
        n = std::snprintf(out, outsz, fmt_piece, va_arg(ap, void*));
        break;
    case 'n':
        (void)va_arg(ap, void*);  // never written through
        n = 0;
        break;
    default:
        n = 0;
        break;
    }
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < outsz ? static_cast<std::size_t>(n) : outsz - 1;
}

}  // namespace

std::size_t bounded_vformat(char* buf, std::size_t size, const char* fmt, va_list ap) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    if (fmt == nullptr) return 0;

    va_list args;
    va_copy(args, ap);
    std::size_t len = 0;
    int words = 0;
    bool overflow = false, too_many = false;

    // An ordinary character fits while the terminator still has room after it.
    auto put = [&](char c) {
        if (len + 1 < size) {
            buf[len++] = c;
            return true;
        }
        overflow = true;
        return false;
    };

    const char* p = fmt;
    while (*p != '\0' && !overflow && !too_many) {
        if (*p != '%') {
            put(*p++);
            continue;
        }
        const char* s = p + 1;
        if (*s == '%') {
            put('%');
            p = s + 1;
            continue;
        }
        const char* c = s;
        while (*c != '\0' && !in_set(*c, CONVERSIONS)) ++c;
        if (*c == '\0') {
            // No conversion character: the rest after the "%" is plain text.
            for (const char* q = s; *q != '\0' && put(*q); ++q) {
            }
            break;
        }
        char conv = *c;
        p = c + 1;
        if (conv == '%') {  // e.g. "%5%": a literal percent sign, no argument
            put('%');
            continue;
        }
        if (words == MAX_ARG_WORDS) {
            too_many = true;
            break;
        }
        ++words;

        // Rebuild the conversion: flags, "0", width, precision, modifier.
        char fmt_piece[48];
        std::size_t sl = 0;
        fmt_piece[sl++] = '%';
        const char* q = s;
        while (q < c && !is_digit(*q) && *q != '.' && !in_set(*q, SIZE_MODS)) {
            if (in_set(*q, FLAG_CHARS) && sl < 12) fmt_piece[sl++] = *q;
            ++q;
        }
        long width = -1, prec = -1;
        bool zero = false;
        if (q < c && *q == '0') zero = true;
        if (q < c && is_digit(*q)) width = read_number(q, c);
        if (q < c && *q == '.') {
            ++q;
            prec = read_number(q, c);
        }
        size_mod mod = size_mod::none;
        if (c > s && in_set(c[-1], SIZE_MODS)) {
            switch (c[-1]) {
            case 'h':
                mod = (c - 1 > s && c[-2] == 'h') ? size_mod::hh : size_mod::h;
                break;
            case 'L':
                mod = size_mod::L;
                break;
            default:  // l, ll, q, j, z, t: one 64-bit word
                mod = size_mod::l;
                break;
            }
        }
        if (conv == 'D' || conv == 'O' || conv == 'U') {
            conv = static_cast<char>(conv == 'D' ? 'd' : conv == 'O' ? 'o' : 'u');
            mod = size_mod::l;
        }
        bool is_float = conv == 'e' || conv == 'E' || conv == 'f' || conv == 'g';
        bool is_int = std::strchr("diouxX", conv) != nullptr;
        // The modifier that is passed on, and the one that picks the argument type.
        const char* mod_text = "";
        if (is_int) {
            if (mod == size_mod::L) mod = size_mod::l;
            mod_text = mod == size_mod::hh ? "hh"
                       : mod == size_mod::h ? "h"
                       : mod == size_mod::l ? "l"
                                            : "";
        } else if (conv == 'c' || conv == 's') {
            if (mod != size_mod::l) mod = size_mod::none;
            mod_text = mod == size_mod::l ? "l" : "";
        } else if (is_float) {
            if (mod != size_mod::L) mod = size_mod::none;
            mod_text = mod == size_mod::L ? "L" : "";
        } else {
            mod = size_mod::none;
        }
        if (zero) fmt_piece[sl++] = '0';
        if (width >= 0) sl += static_cast<std::size_t>(std::snprintf(fmt_piece + sl, 8, "%ld", width));
        if (conv == 's' && prec < 0) prec = FIELD_MAX;
        if (prec >= 0) sl += static_cast<std::size_t>(std::snprintf(fmt_piece + sl, 8, ".%ld", prec));
        for (const char* m = mod_text; *m != '\0'; ++m) fmt_piece[sl++] = *m;
        fmt_piece[sl++] = conv;
        fmt_piece[sl] = '\0';

        // A %f of a huge value may exceed 255 characters even so: cut it.
        char tmp[1024];
        std::size_t n = convert_one(tmp, sizeof tmp, fmt_piece, conv, mod, args);
        if (n > static_cast<std::size_t>(FIELD_MAX)) n = FIELD_MAX;
        std::size_t room = size - 1 - len;
        if (n > room) n = room;  // cut silently: the cut is in a conversion
        std::memcpy(buf + len, tmp, n);
        len += n;
    }
    va_end(args);
    buf[len] = '\0';

    if (log_depth() == 0) {
        if (too_many) log_msg(LOG_ERRORS, "Too many args to snprintf, format: \"%s\"", fmt);
        if (overflow) log_msg(LOG_ERRORS, "Buf overflow in snprintf: \"%s\"", buf);
    }
    return len;
}

std::size_t bounded_format(char* buf, std::size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::size_t n = bounded_vformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

namespace {
int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
}  // namespace

int str_casecmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return 0;
    for (;; ++a, ++b) {
        int ca = fold(static_cast<unsigned char>(*a)), cb = fold(static_cast<unsigned char>(*b));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
}

int str_ncasecmp(const char* a, const char* b, std::size_t n) {
    if (a == nullptr || b == nullptr) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i])), cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

void appendf(std::string& out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}
