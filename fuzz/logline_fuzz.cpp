// Feeds arbitrary bytes to the log command's reader as it reads the log:
// pieces of at most 255 bytes, cut at line feeds, through the line parsers
// and one summary pass and one filtered raw pass; checks their invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "log/stats.h"
#include "protocol/log_stat.h"

namespace {

constexpr std::size_t PIECE = 256;

// Calls fn(piece, line_start) for each piece as fgets with a 256-byte
// buffer would return it.
template <typename Fn>
void for_each_piece(const std::uint8_t* data, std::size_t size, Fn fn) {
    char buf[PIECE];
    bool line_start = true;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t n = 0;
        // Stopping at 255 bytes leaves room for the terminator. A 300-byte line comes out as
        // pieces of 255 and 45 bytes, and only the first has line_start set.
        while (n < PIECE - 1 && pos < size) {
            char c = static_cast<char>(data[pos++]);
            buf[n++] = c;
            if (c == '\n') break;
        }
        buf[n] = '\0';
        fn(buf, line_start);
        // The outer loop runs only while input is left, so n is at least 1 here. Testing the last
        // byte by count, not by strlen, keeps line_start right when the piece holds a zero byte.
        line_start = buf[n - 1] == '\n';
    }
}

void check_line(const char* text) {
    log_line_prefix p;
    if (scan_log_prefix(text, p)) {
        char when[CANONICAL_TIME_LEN + 1];
        if (log_prefix_time(p, when) && std::strlen(when) != CANONICAL_TIME_LEN) std::abort();
    }
    log_connect_fields f;
    scan_connect_line(text, f);
    if (f.fields < 0 || f.fields > 4) std::abort();
    for (const char* field : {f.iface, f.user, f.remote, f.client})
        if (std::strlen(field) > LOG_FIELD_MAX) std::abort();
    const char* iface = log_interface_name(f);
    // Compares pointers, not text: any name but "Unknown" must be the iface buffer inside f
    // itself.
    if (std::strcmp(iface, "Unknown") != 0 && iface != f.iface) std::abort();
    std::uint32_t user;
    char title[LOG_TITLE_MAX + 1];
    if (scan_read_line(text, user, title) && std::strlen(title) > LOG_TITLE_MAX) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The first four bytes form the filter, lowest byte first: 01 02 00 00 gives 0x0201.
    std::uint32_t filter = static_cast<std::uint32_t>(data[0]) |
                           static_cast<std::uint32_t>(data[1]) << 8 |
                           static_cast<std::uint32_t>(data[2]) << 16 |
                           static_cast<std::uint32_t>(data[3]) << 24;
    // A zero filter would select no message class, so one is put in its place.
    if (filter == 0) filter = LOG_ERRORS;
    data += 4;
    size -= 4;

    log_range whole;
    log_pass summary(whole, false, 0xFFFFFFFF);
    if (!summary.ok()) return 0;

    log_range range;
    range.whole = false;
    // Six four-digit groups each: 2000 1 1 0 0 0 up to 2030 12 31 23 59 59.
    std::strcpy(range.start, "200000010001000000000000");
    std::strcpy(range.end, "203000120031002300590059");
    log_pass raw(range, true, filter);

    long line_starts = 0;
    for_each_piece(data, size, [&](const char* piece, bool line_start) {
        // The parsers expect the beginning of a line, while both passes also take the continuation
        // pieces and are told which is which.
        if (line_start) {
            line_starts++;
            check_line(piece);
        }
        if (summary.feed(piece, line_start) == log_pass::verdict::no_memory) std::abort();
        log_pass::verdict v = raw.feed(piece, line_start);
        if (v == log_pass::verdict::no_memory) std::abort();
    });
    // A message can be counted at most once per line, however many pieces the line was cut into.
    if (summary.messages() > line_starts) std::abort();
    if (raw.messages() != 0) std::abort();  // raw mode counts nothing

    // size no longer includes the filter bytes, so a 10-byte input passes 2 and 6.
    std::string text = log_summary(summary, static_cast<int>(size % 4), static_cast<long>(size));
    if (text.size() < 5 || text.compare(text.size() - 5, 5, "\r\n.\r\n") != 0) std::abort();
    return 0;
}
