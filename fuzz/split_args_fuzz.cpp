// Feeds arbitrary lines through the line checks and the word splitter in
// every mode, and checks the record's invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/args.h"
#include "core/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The low three bits of the first byte choose the split flags, so inputs reach all eight
    // combinations; the bytes after it become the line.
    unsigned mode = data[0] & 0x07;
    data++;
    size--;

    // Being static, the record still holds the previous input's data; only the line up to its new
    // terminator is rewritten before the calls below.
    static arg_record a;
    std::size_t n = size < LINE_BUF_SIZE - 1 ? size : LINE_BUF_SIZE - 1;
    std::memcpy(a.line, data, n);
    a.line[n] = '\0';

    (void)is_legal_input(a.line);
    (void)is_end_line(a.line);
    (void)needs_dot(a.line);
    strip_eol(a.line);
    std::size_t len = std::strlen(a.line);
    if (len > 0 && (a.line[len - 1] == '\n' || a.line[len - 1] == '\r')) std::abort();

    split_args(a, mode);
    // One word beyond MAX_WORDS is tolerated, but only together with ARG_ERR_TOO_MANY, which the
    // next check enforces.
    if (a.nwords < 0 || a.nwords > MAX_WORDS + 1) std::abort();
    if (a.nwords > MAX_WORDS && (a.errors & ARG_ERR_TOO_MANY) == 0) std::abort();
    const char* end = a.line + LINE_BUF_SIZE;
    for (int i = 0; i < a.nwords; i++) {
        if (a.words[i] < a.line || a.words[i] >= end) std::abort();
        if ((a.errors & ARG_ERR_TOO_MANY) != 0) continue;  // last word may be open
        std::size_t wl = std::strlen(a.words[i]);
        if (wl == 0) std::abort();
        if ((mode & SPLIT_NO_CUT) == 0 && wl > MAX_WORD_LEN) std::abort();
    }
    return 0;
}
