// Growable output buffer of a codec. A codec's state lives for the whole
// process, so the buffer is never freed and has no destructor to run at exit.
#pragma once

#include <cstddef>
#include <cstdlib>

struct codec_buffer {
    char* data = nullptr;
    std::size_t capacity = 0;

    // Makes room for at least n bytes; false when memory runs out (the old
    // contents stay valid).
    bool reserve(std::size_t n) {
        if (n <= capacity) return true;
        std::size_t want = capacity ? capacity : 256;
        while (want < n) {
            if (want > static_cast<std::size_t>(-1) / 2) return false;
            want *= 2;
        }
        void* p = std::realloc(data, want);
        if (p == nullptr) return false;
        data = static_cast<char*>(p);
        capacity = want;
        return true;
    }
};
