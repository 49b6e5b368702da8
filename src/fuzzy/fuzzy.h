// Inexact matching of tables of contents and the fuzzy matching hash file.
//
// The closeness test of two tables of contents, toc_match, is db/toc.h's.
//
// fuzzy_build: builds a new hash file from every entry of every category and
// installs it in place of fuzzy_index. It returns only on success; any
// failure logs and ends the process (status 2 when another build holds the
// "mkfuzz" lock, 1 otherwise), so it runs in its own process. The old file
// is replaced only once the new one is complete.
//
// fuzzy_search: scans the bucket of n tracks for entries close to the query
// and confirms each candidate by reading its entry file. Reads the header,
// then only the bucket's window of disc lengths. Ends the process (status 1)
// only when memory runs out or a record names a category that no longer
// exists; a damaged or missing file gives what was found before the damage.
//
// Settings read: velkdir, fuzzy_path, fuzzy_factor, fuzzy_div, elapse_time,
// delay_time, dir_mode, user, group; the category list.
//
// Errors: fuzzy_read_entry returns the db module's db_err (db_err::ok or
// the kind of failure) with its reason; the build and the search report
// nothing but end the process as said above.
#pragma once

#include <cstdint>

#include "db/entry.h"
#include "db/match.h"
#include "db/toc.h"
#include "fuzzy/hashfile.h"

// Size of the error-text and title buffers of fuzzy_read_entry.
constexpr std::size_t FUZZY_TEXT_SIZE = 256;

// The disc-length window in seconds for n tracks:
// ((n + 1) x factor / div) / 75, on integers, at least 1 (div < 1 counts as 1).
long fuzzy_window(int n, long factor, long div);

// Reads the entry at path (plain file mode). With want_toc fills the
// element's track count, disc length and offsets; with a title buffer
// (FUZZY_TEXT_SIZE bytes) stores the disc title. Returns db_err::ok on
// success, db_err::file when the file can't be opened ("can't open %s for
// reading" in err), otherwise the reader's kind of failure (db_err::invalid:
// invalid entry) with its reason. err (FUZZY_TEXT_SIZE bytes) may be null.
db_err fuzzy_read_entry(const char* path, fuzzy_record* element, char* title, bool want_toc,
                     char* err);

void fuzzy_build();

// n must be 1..99 (anything else finds nothing). An empty list means none.
match_list fuzzy_search(int n, const long* offsets, long length);
