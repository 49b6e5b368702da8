// Inexact matching of tables of contents and the fuzzy matching hash file.
//
// toc_match: the closeness test of two tables of contents (also used by the
// exact query and the update's entry comparison). No side effects; reads
// fuzzy_factor and fuzzy_div.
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
// fuzzy_query: the inexact answer of "velk query" (211 list or 202).
//
// Settings read: velkdir, fuzzy_path, fuzzy_factor, fuzzy_div, elapse_time,
// delay_time, dir_mode, user, group; the category list.
//
// Errors: fuzzy_read_entry returns the db module's db_err (DB_OK or the kind
// of failure) with its reason; the build and the search report nothing but
// end the process as said above.
#pragma once

#include <cstdint>

#include "core/args.h"
#include "core/session.h"
#include "db/entry.h"
#include "db/match.h"
#include "fuzzy/hashfile.h"

// Size of the error-text and title buffers of fuzzy_read_entry.
constexpr std::size_t FUZZY_TEXT_SIZE = 256;

// Segment i (0..n-1) runs from the previous track start (0 for the first) to
// track i; segment n from the last track to the end (length x 75 frames).
// True when no segment differs by more than fuzzy_factor frames and the
// average difference (total / (n + 1)) is at most fuzzy_factor / fuzzy_div.
bool toc_match(const long* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n);
bool toc_match(const std::int32_t* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n);

// The disc-length window in seconds for n tracks:
// ((n + 1) x factor / div) / 75, on integers, at least 1 (div < 1 counts as 1).
long fuzzy_window(int n, long factor, long div);

// Reads the entry at path (plain file mode). With want_toc fills the
// element's track count, disc length and offsets; with a title buffer
// (FUZZY_TEXT_SIZE bytes) stores the disc title. Returns DB_OK on success,
// DB_ERR_FILE when the file can't be opened ("can't open %s for reading" in
// err), otherwise the reader's db_errno value (DB_ERR_INVALID: invalid
// entry) with its reason. err (FUZZY_TEXT_SIZE bytes) may be null.
db_err fuzzy_read_entry(const char* path, fuzzy_record* element, char* title, bool want_toc,
                     char* err);

void fuzzy_build();

// n must be 1..99 (anything else finds nothing). An empty list means none.
match_list fuzzy_search(int n, const long* offsets, long length);

// Words: velk query <discid> <n> <offset>... <length>. Checks them itself: a
// word that does not convert, a negative offset or a word count other than
// n + 5 gives "500 Command syntax error."; so does n outside 1..99 (no entry
// has such a table of contents), before any offset is stored.
void fuzzy_query(session& s, arg_record& a);
