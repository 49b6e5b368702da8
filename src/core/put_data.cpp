// Reading the data lines of a put; see put_data.h.
#include "core/put_data.h"

#include <string>
#include <string_view>

namespace {

constexpr std::size_t PIECE_SIZE = 2048;

// One data line as it arrives, piece by piece. Its text is held only while
// it can still be stored; a run of carriage returns at its end is held as a
// count, since a line end removes it and text after it makes it count.
struct line_reader {
    std::string text;       // with a stuffing dot, without the line end
    std::size_t crs = 0;    // carriage returns not yet known to be text
    std::string head;       // the first raw bytes: enough to see a terminator
    std::size_t raw = 0;    // raw bytes of the line, line feed included
    bool holding = true;    // false once the line cannot be stored

    void reset(bool hold) {
        text.clear();
        head.clear();
        crs = raw = 0;
        holding = hold;
    }

    std::size_t stored_length() const {
        return text.size() - (std::string_view(text).substr(0, 2) == ".." ? 1 : 0);
    }

    // Adds the bytes of a piece; room is how many stored bytes may still
    // come (the line is dropped once it reaches that).
    void add(const char* p, std::size_t n, std::size_t room) {
        raw += n;
        if (head.size() < 3) head.append(p, n < 3 - head.size() ? n : 3 - head.size());
        for (std::size_t i = 0; i < n && holding; i++) {
            if (p[i] == '\r') {
                crs++;
                continue;
            }
            if (p[i] == '\n') continue;  // only ever the last byte
            // At most one byte of the text is a stuffing dot.
            if (text.size() + crs >= room + 1) {
                holding = false;
                break;
            }
            text.append(crs, '\r');
            crs = 0;
            text += p[i];
            if (stored_length() >= room) holding = false;
        }
    }

    bool is_terminator() const {
        return (raw == 2 && head == ".\n") || (raw == 3 && head == ".\r\n");
    }
};

}  // namespace

put_result put_receive(const put_piece_reader& read, std::FILE* out, put_limits limits) {
    long lines = 0, bytes = 0;
    put_result failed = put_result::stored;  // stays so until a failure
    char piece[PIECE_SIZE];
    line_reader line;
    for (;;) {
        line.reset(failed == put_result::stored);
        bool ended = false;
        while (!ended) {
            std::size_t n = 0;
            if (!read(piece, sizeof piece, &n) || n == 0) return put_result::end_of_input;
            ended = piece[n - 1] == '\n';
            std::size_t room = static_cast<std::size_t>(limits.bytes > bytes ? limits.bytes - bytes : 0);
            line.add(piece, n, room);
        }
        if (line.is_terminator()) return failed;
        if (failed != put_result::stored) continue;
        if (!line.holding) {
            failed = put_result::too_large;
            continue;
        }

        std::size_t len = line.stored_length();
        bytes += static_cast<long>(len);
        if (bytes >= limits.bytes) {
            failed = put_result::too_large;
            continue;
        }
        line.text += '\n';
        if (std::fwrite(line.text.data() + (line.text.size() - 1 - len), 1, len + 1, out) !=
            len + 1) {
            failed = put_result::write_failed;
            continue;
        }
        if (++lines >= limits.lines) failed = put_result::too_large;
    }
}
