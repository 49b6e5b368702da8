// Content transfer encodings for MIME mail: the quoted-printable and base64
// codecs, the encoding table that names them, the table of accepted
// character-set names, and the test that decides whether a text can travel
// as plain 7-bit text.
//
// Every codec is one function driven in four steps: start, then any number of
// data chunks, then finish. Each codec keeps its own state between calls, one
// stream at a time per codec (the callers are single-threaded and handle one
// message at a time). The codec owns its output buffer: *out stays valid until
// the next call to the same codec and is always terminated by a zero byte
// (the decoders' output may contain zero bytes of its own; use *len).
//
// *len is in-out: on entry the number of input bytes, on return the number of
// output bytes. A chunk of length 0 gives no output. The finish step may
// return a last piece of output, which the caller must write like any other.
// Nothing here does I/O, logs or ends the process.
//
// Errors of the codec module: each function returns its own enum class with
// the fixed values (codec_rc: ok 0, failed 1, malformed 2; crc_rc: ok 0,
// failed -1 with errno) or a record or none (std::optional).
#pragma once

#include <cstddef>

// Result of a codec step: 0 success, 1 misuse (not started, a step that is
// not the codec's own, bad arguments) or memory exhausted, 2 malformed input.
enum class codec_rc : int { ok = 0, failed = 1, malformed = 2 };

enum class codec_step : int { start = 0, finish = 1, encode = 2, decode = 3 };

using codec_fn = codec_rc (*)(codec_step step, const char* in, const char** out,
                              std::size_t* len);

// Quoted-printable (soft line breaks keep encoded lines at most 75
// characters, the "=" included; soft breaks end with a bare line feed).
codec_rc qp_encoder(codec_step step, const char* in, const char** out, std::size_t* len);
// Quoted-printable decoder. A chunk is text: it ends at its first zero byte.
// An escape or soft line break may be split across chunks. Finish returns
// malformed when the data ended in a soft line break or a cut-off escape.
codec_rc qp_decoder(codec_step step, const char* in, const char** out, std::size_t* len);
// Base64 with 75-character lines, each ended by a line feed; finish writes
// the padded last group and ends a partial line.
codec_rc b64_encoder(codec_step step, const char* in, const char** out, std::size_t* len);
// Base64 decoder: skips bytes outside the alphabet, stops at the padding;
// finish returns malformed for an incomplete group without padding.
codec_rc b64_decoder(codec_step step, const char* in, const char** out, std::size_t* len);

// The encoding table, in its fixed order (rows are stored and referred to by
// index). A row without an encoder or decoder passes data unchanged.
struct encoding_row {
    const char* name;
    codec_fn encoder;  // nullptr: none
    codec_fn decoder;  // nullptr: none
};
constexpr int ENCODING_ROWS = 5;
constexpr int ENC_QUOTED_PRINTABLE = 0;
constexpr int ENC_BASE64 = 1;
constexpr int ENC_7BIT = 2;
constexpr int ENC_8BIT = 3;
constexpr int ENC_BINARY = 4;
extern const encoding_row encoding_table[ENCODING_ROWS];

// Row of the first encoding whose name equals name (ASCII case ignored),
// or -1 when there is none or name is null.
int encoding_index(const char* name);

// The character-set table, in its fixed order.
constexpr int CHARSET_ROWS = 8;
constexpr int CHARSET_US_ASCII = 0;
constexpr int CHARSET_ISO_8859_1 = 2;
extern const char* const charset_table[CHARSET_ROWS];

// Row of the first character set that compares equal by alnum_casecmp, or -1
// when there is none or name is null.
int charset_index(const char* name);

// Compares a and b reduced to their ASCII letters and digits (at most 255
// kept characters each), with ASCII case folded; result as str_casecmp.
int alnum_casecmp(const char* a, const char* b);

// True when the zero-terminated text cannot be sent as plain 7-bit text: it
// holds a byte quoted-printable would escape ("=" is acceptable when
// equals_ok), a blank before a line end or at its end (blanks are acceptable
// when blanks_ok), or more than 74 bytes.
bool qp_needed(const char* text, bool equals_ok, bool blanks_ok);
