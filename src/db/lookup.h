// The read-only lookup commands: velk lscat, discid, velk query (the exact
// search, handing over to the fuzzy query when nothing matches exactly) and
// velk read. Handlers are declared in core/handlers.h; this header holds the
// argument parsing they share with velk write.
//
// Every syntax fault replies "500 Command syntax error." and changes nothing.
// A query or discid with no tracks or with more than 99 tracks is a syntax
// fault: no entry can have such a table of contents, and it is refused
// before any offset is stored. Offsets and ntrks are unsigned decimals; the
// query's length may carry a sign (no entry matches a negative one), the
// discid command's may not. Numbers beyond 32 bits are syntax faults. A
// query whose memory runs out logs and ends the process with status 1.
//
// Settings read: velkdir, strip_ext; the category list; the session's
// protocol level and user value.
#pragma once

#include <cstdint>

#include "core/parse.h"  // parse_discid_word

// A decimal word: digits only, optionally after one "-" when sign_ok, with a
// value inside the range of a signed 32-bit number.
bool parse_decimal_word(const char* word, long& out, bool sign_ok);
