// Submissions: the velk write command and db_post_entry, which stores an
// entry as <directory>/<disc ID> with the database modes and owners.
//
// db_post_entry writes only that one name (no alias names) and creates the
// directory when it is missing. It never ends the process; on failure it
// fills the caller's 256-byte reason buffer and sets db_errno() to
// DB_ERR_INVALID or DB_ERR_FILE. A file with a single name is written whole
// to a temporary file beside dir and renamed into place, so readers see the
// old or the new entry and a failed write leaves the old file as it was; a
// file with alias names is rewritten in place so that all names follow.
//
// Settings read: postdir, db_file_mode, db_dir_mode, db_user, db_group.
#pragma once

#include <cstdint>

struct db_entry;

// Stores entry as dir/<id as %08x>, replacing an earlier file of that name.
// id must be in the entry's DISCID list. True on success (db_errno() DB_OK).
bool db_post_entry(const db_entry& entry, const char* dir, std::uint32_t id, char* reason);

// Makes sure dir is a directory: creates a missing one with db_dir_mode and
// gives it db_dir_mode, db_user and db_group. Logs "Failed to create post
// dir %s." or "%s is not a directory." and returns false when it cannot.
bool db_make_post_dir(const char* dir);
