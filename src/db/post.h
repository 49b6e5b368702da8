// Submissions: the velk write command and db_post_entry, which stores an
// entry as <directory>/<disc ID> with the database modes and owners.
//
// db_post_entry writes only that one name (no alias names) and creates the
// directory when it is missing. It never ends the process; on failure it
// fills the caller's 256-byte reason buffer and returns db_err::invalid or
// db_err::file. The file is replaced whole (db/store.h): readers see the
// old or the new entry, a failed write leaves the old file as it was under
// every name, and the names of the old file that are in the entry's DISCID
// list follow the new one. File and directory are on the disk when it
// returns db_err::ok. A dir that is a symbolic link is refused.
//
// Settings read: postdir, db_file_mode, db_dir_mode, db_user, db_group.
#pragma once

#include <cstdint>

#include "db/entry.h"

// Stores entry as dir/<id as %08x>, replacing an earlier file of that name.
// id must be in the entry's DISCID list. db_err::ok on success.
db_err db_post_entry(const db_entry& entry, const char* dir, std::uint32_t id, char* reason);

// Makes sure dir is a directory: creates a missing one with db_dir_mode and
// gives it db_dir_mode, db_user and db_group. Logs "Failed to create post
// dir %s." or "%s is not a directory." and returns false when it cannot.
bool db_make_post_dir(const char* dir);
