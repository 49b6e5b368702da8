// Feeds arbitrary client input to the put receiver with small limits. The
// reading must stop right after the first terminator line (".\n" or
// ".\r\n" at a line start) and nowhere else, whatever the outcome; a stored
// file is exactly the lines before it, each with one stuffing dot removed
// and its line end made a line feed; a refused one stays within its limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "put_fuzz.h"

namespace {

// Where the data ends: just after the first terminator line, or npos.
std::size_t terminator_end(const std::string& in) {
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t nl = in.find('\n', at);
        if (nl == std::string::npos) return std::string::npos;
        std::string_view line(in.data() + at, nl + 1 - at);
        if (line == ".\n" || line == ".\r\n") return nl + 1;
        at = nl + 1;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the limits: lines 1-64, bytes 1-1024.
    put_limits limits{1 + data[0] % 64, 1 + (data[1] * 4) % 1024};
    putfuzz::memory_input in;
    in.data.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    std::string stored;
    put_result r = putfuzz::receive(in, limits, &stored);
    std::size_t end = terminator_end(in.data);
    if (end == std::string::npos) {
        if (r != put_result::end_of_input || in.pos != in.data.size()) std::abort();
        return 0;
    }
    if (r == put_result::end_of_input || in.pos != end) std::abort();

    std::string want;
    std::string body = in.data.substr(0, end - (in.data[end - 2] == '\r' ? 3 : 2));
    std::size_t at = 0, lines = 0;
    long bytes = 0;
    while (at < body.size()) {
        std::size_t nl = body.find('\n', at);
        std::string line = body.substr(at, nl - at);
        if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        bytes += static_cast<long>(line.size());
        want += line + "\n";
        lines++;
        at = nl + 1;
    }
    bool fits = static_cast<long>(lines) < limits.lines && bytes < limits.bytes;
    if (fits != (r == put_result::stored)) std::abort();
    if (r == put_result::stored && stored != want) std::abort();
    if (r == put_result::too_large && want.compare(0, stored.size(), stored) != 0) std::abort();
    return 0;
}
