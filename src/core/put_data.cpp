// Reading the data lines of a put; see put_data.h.
#include "core/put_data.h"

#include <string>

namespace {

constexpr std::size_t PIECE_SIZE = 2048;

bool is_terminator(const std::string& line) { return line == ".\n" || line == ".\r\n"; }

// Whether a line still being read can be stored: its bytes so far, less a
// stuffing dot and the carriage returns at its end (which a line end may
// still remove), must stay below the limit. A line held in memory never
// grows much past the limit either.
bool may_fit(const std::string& partial, long bytes, long limit) {
    std::size_t keep = partial.find_last_not_of('\r');
    std::size_t text = keep == std::string::npos ? 0 : keep + 1;
    if (text > 0 && partial.compare(0, 2, "..") == 0) text--;
    return bytes + static_cast<long>(text) < limit &&
           partial.size() < static_cast<std::size_t>(limit) + PIECE_SIZE;
}

}  // namespace

put_result put_receive(const put_piece_reader& read, std::FILE* out, put_limits limits) {
    long lines = 0, bytes = 0;
    put_result failed = put_result::stored;  // stays so until a failure
    char piece[PIECE_SIZE];
    std::string line;
    for (;;) {
        // One whole line, piece by piece. Once the transfer has failed only
        // its first bytes are kept: enough to recognise the terminator.
        line.clear();
        bool ended = false;
        while (!ended) {
            std::size_t n = 0;
            if (!read(piece, sizeof piece, &n)) return put_result::end_of_input;
            if (n == 0) return put_result::end_of_input;
            ended = piece[n - 1] == '\n';
            if (failed == put_result::stored) {
                line.append(piece, n);
                if (!ended && !may_fit(line, bytes, limits.bytes)) failed = put_result::too_large;
            } else if (line.size() < 3) {
                line.append(piece, n < 3 ? n : 3);
            }
        }
        if (is_terminator(line)) return failed;
        if (failed != put_result::stored) continue;

        std::size_t from = line.compare(0, 2, "..") == 0 ? 1 : 0;
        std::size_t end = line.size();
        while (end > from && (line[end - 1] == '\n' || line[end - 1] == '\r')) end--;
        bytes += static_cast<long>(end - from);
        if (bytes >= limits.bytes) {
            failed = put_result::too_large;
            continue;
        }
        line.resize(end);
        line += '\n';
        std::size_t len = line.size() - from;
        if (std::fwrite(line.data() + from, 1, len, out) != len) {
            failed = put_result::write_failed;
            continue;
        }
        if (++lines >= limits.lines) failed = put_result::too_large;
    }
}
