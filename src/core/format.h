// Bounded formatting: every path and message built into a fixed-size buffer
// goes through bounded_format, which never overruns the buffer, cuts any one
// conversion to 255 characters, and logs what it had to cut (except while the
// log writer itself is running).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into buf (size bytes, size >= 1); the result is always terminated.
// At most nine conversions use arguments; a tenth ends the formatting.
// Returns the length of the result.
std::size_t bounded_format(char* buf, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
std::size_t bounded_vformat(char* buf, std::size_t size, const char* fmt, va_list ap);

// Appends the formatted text to out, whole (no bound, no cut).
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ASCII case-folding comparisons; a null string compares equal to anything.
int str_casecmp(const char* a, const char* b);
int str_ncasecmp(const char* a, const char* b, std::size_t n);
