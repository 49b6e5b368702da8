// Shared pieces of the put fuzz targets: client input held in memory and
// read the way the connection reads it, and the form a put stores a file in.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/put_data.h"

namespace putfuzz {

// Input read in pieces as read_line returns them: up to size-1 bytes,
// ending after a line feed.
struct memory_input {
    std::string data;
    std::size_t pos = 0;

    put_piece_reader reader() {
        return [this](char* buf, std::size_t size, std::size_t* len) {
            if (pos >= data.size()) return false;
            std::size_t n = 0;
            while (n + 1 < size && pos < data.size()) {
                char c = data[pos++];
                buf[n++] = c;
                if (c == '\n') break;
            }
            buf[n] = '\0';
            *len = n;
            return true;
        };
    }
};

// Each line (a last one without a line feed too) without its trailing
// carriage returns and line feeds, ended by a line feed.
inline std::string stored_form(const std::string& sent) {
    std::string out;
    std::size_t at = 0;
    while (at < sent.size()) {
        std::size_t nl = sent.find('\n', at);
        std::size_t end = nl == std::string::npos ? sent.size() : nl;
        std::size_t cut = end;
        while (cut > at && (sent[cut - 1] == '\r' || sent[cut - 1] == '\n')) cut--;
        out.append(sent, at, cut - at);
        out += '\n';
        at = end + 1;
    }
    return out;
}

// Runs put_receive on the input into a memory file; returns the result
// and the stored bytes.
inline put_result receive(memory_input& in, put_limits limits, std::string* stored) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (out == nullptr) std::abort();
    put_result r = put_receive(in.reader(), out, limits);
    std::fclose(out);
    stored->assign(buf, len);
    std::free(buf);
    return r;
}

}  // namespace putfuzz
