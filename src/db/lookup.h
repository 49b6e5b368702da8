// The read-only lookups below the lookup commands: one entry file read whole
// and the exact search of a query, which returns its match list; and the
// word parsing the lookup and write commands share (from core/parse.h).
// Nothing here replies.
//
// The exact search logs and ends the process with status 1 when its memory
// runs out; a damaged entry file is logged and skipped.
//
// Settings read: velkdir; the category list.
#pragma once

#include <cstdint>
#include <string>

#include "db/entry.h"
#include "db/match.h"

#include "core/parse.h"  // parse_discid_word, parse_decimal_word

// Opens velkdir/category/id and reads it as an entry (mode 0). Returns the
// entry, or nullptr with opened telling whether the file could be opened;
// a read failure is logged.
db_entry_ptr db_read_file(const std::string& category, std::uint32_t id, bool& opened);

// The entries of every category with disc ID id whose n offsets and length
// (seconds) match the query's, in category order. collisions counts the
// entries with that ID that do not match.
match_list db_exact_search(std::uint32_t id, int n, const long* offsets, long nsecs,
                           int& collisions);
