// Client version strings. A version is split into a dotted number part, a
// suffix kind (develop, alpha, beta, other, release, patch level) and a suffix
// part. Numbers are kept and compared as digit strings, so versions with very
// long digit runs compare correctly and never overflow.
#include "core/version.h"

#include <climits>
#include <cstring>

#include "core/parse.h"
#include "log/log.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends the digit run at p in plain decimal (leading zeros dropped, "0" for
// a run of zeros) and returns the position after it.
const char* append_number(const char* p, std::string& out) {
    while (*p == '0' && is_digit(p[1])) ++p;
    while (is_digit(*p)) out += *p++;
    return p;
}

// Compares two digit runs (no leading zeros) as numbers: the difference when
// it fits in an int, otherwise INT_MAX or INT_MIN with the sign of it.
int number_diff(const std::string& a, const std::string& b) {
    if (a.size() <= 9 && b.size() <= 9) {
        long long d = std::stoll(a.empty() ? "0" : a) - std::stoll(b.empty() ? "0" : b);
        if (d > INT_MAX) return INT_MAX;
        if (d < INT_MIN) return INT_MIN;
        return static_cast<int>(d);
    }
    if (a.size() != b.size()) return a.size() > b.size() ? INT_MAX : INT_MIN;
    int c = a.compare(b);
    return c == 0 ? 0 : (c > 0 ? INT_MAX : INT_MIN);
}

// Reads the digit run at the front of p (leading zeros dropped); false when
// p does not begin with a digit.
bool read_number(const char*& p, std::string& out) {
    out.clear();
    if (!is_digit(*p)) return false;
    while (*p == '0' && is_digit(p[1])) ++p;
    while (is_digit(*p)) out += *p++;
    return true;
}

}  // namespace

parsed_version parse_version(const char* text) {
    parsed_version v;
    const char* p = text ? text : "";
    while (*p && !is_digit(*p)) ++p;

    while (is_digit(*p)) {
        p = append_number(p, v.number);
        if (*p != '.') break;
        ++p;
        if (!is_digit(*p)) break;  // a second "." or another character ends it
        v.number += '.';
    }
    if (*p == '\0') {
        v.kind = VK_RELEASE;
        return v;
    }

    int kind = VK_OTHER;
    switch (lower(*p)) {
    case 'd': kind = VK_DEVELOP; break;
    case 'a': kind = VK_ALPHA; break;
    case 'b': kind = VK_BETA; break;
    case 'p':
        if (lower(p[1]) == 'l' ||
            (lower(p[1]) == 'a' && lower(p[2]) == 't' && lower(p[3]) == 'c' && lower(p[4]) == 'h'))
            kind = VK_PATCH;
        break;
    default: break;
    }
    v.kind = kind;
    if (kind == VK_OTHER) {
        v.suffix = p;
        return v;
    }
    while (*p && !is_digit(*p)) ++p;
    if (is_digit(*p))
        append_number(p, v.suffix);
    else
        v.suffix = "0";
    return v;
}

int dotted_compare(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    if (*a && *b) {
        std::string na, nb;
        for (;;) {
            bool ha = read_number(a, na);
            bool hb = read_number(b, nb);
            if (!ha || !hb) return number_diff(ha ? na : std::string(), hb ? nb : std::string());
            if (*a) ++a;
            if (*b) ++b;
            int d = number_diff(na, nb);
            if (d != 0) return d;
            if (!*a || !*b) break;
        }
    }
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la == lb) return 0;
    return la > lb ? static_cast<int>(la - lb > INT_MAX ? INT_MAX : la - lb)
                   : -static_cast<int>(lb - la > INT_MAX ? INT_MAX : lb - la);
}

bool version_compare(const char* version, const char* bound, int kind) {
    if (bound && std::strcmp(bound, "-") == 0) return true;
    parsed_version v = parse_version(version);
    parsed_version b = parse_version(bound);
    int c = dotted_compare(v.number.c_str(), b.number.c_str());
    if (c == 0) c = v.kind - b.kind;
    if (c == 0) c = dotted_compare(v.suffix.c_str(), b.suffix.c_str());
    switch (kind) {
    case 0: return c >= 0;
    case 1: return c <= 0;
    default:
        log_msg(LOG_ERRORS, "Illegal match compare type: %d", kind);
        return false;
    }
}
