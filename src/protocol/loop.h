// The server-mode connection: greeting, then one line after another through
// the command tables until quit, end of input, three errors in a row, a timer
// expiry or a refusal. Every end goes through server_exit.
#pragma once

#include "core/session.h"

// Runs one connection on descriptor 0 to its end.
[[noreturn]] void serve_connection(session& s);

// One pass of the main loop over an already read line (terminator included):
// checks, splits and dispatches it, counts errors in s.error_count and closes
// the connection after three in a row. Exposed for tests.
void handle_line(session& s, char* line);
