// Plumbing shared by the codecs: the growable output buffer and the step
// protocol (start, data chunks, finish) that every codec function follows.
// A codec's state lives for the whole process, so the buffer is never freed
// and has no destructor to run at exit.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "codec/codec.h"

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

    // Ends the output of a step at end (a position in data, with room for
    // one more byte): zero-terminates it and hands it to the caller.
    codec_rc emit(char* end, const char** out, std::size_t* len) {
        *end = '\0';
        *out = data;
        *len = static_cast<std::size_t>(end - data);
        return codec_rc::ok;
    }
};

// A step result without output.
inline codec_rc codec_no_output(codec_rc rc, const char** out, std::size_t* len) {
    *out = "";
    *len = 0;
    return rc;
}

// Runs one step of a codec whose own data step is data_step (encode or
// decode). State provides
//   bool started;
//   void restart();   // the state of a fresh stream, started or not
//   codec_rc chunk(const char* in, std::size_t n, const char** out, std::size_t* len);
//                     // one data chunk, n > 0
//   codec_rc finish(const char** out, std::size_t* len);
// Start always succeeds; finish and data need a started stream; a data
// chunk of length 0 gives no output; any other step is a misuse. After a
// finish that did not fail the stream is over (not started) and reset.
template <typename State>
codec_rc codec_run_step(State& s, codec_step data_step, codec_step step, const char* in,
                        const char** out, std::size_t* len) {
    if (out == nullptr || len == nullptr) return codec_rc::failed;
    if (step == codec_step::start) {
        s.restart();
        s.started = true;
        return codec_no_output(codec_rc::ok, out, len);
    }
    if (!s.started) return codec_rc::failed;
    if (step == codec_step::finish) {
        codec_rc rc = s.finish(out, len);
        if (rc != codec_rc::failed) {
            s.restart();
            s.started = false;
        }
        return rc;
    }
    if (step != data_step || (in == nullptr && *len > 0)) return codec_rc::failed;
    if (*len == 0) return codec_no_output(codec_rc::ok, out, len);
    return s.chunk(in, *len, out, len);
}
