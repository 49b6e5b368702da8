// Writing entry files safely: in the database, the post directory and the
// duplicate directory.
//
// An entry file is never rewritten in place. The new text goes to a
// temporary file in the same directory (".velkd_tmp.<pid>.<n>": not eight
// characters long, so no lookup, check, update or build takes it for an
// entry), which is renamed over the name; the names that were hard links of
// the old file (alias names of the entry) are then re-pointed one by one,
// each by a rename. A reader at any moment sees the old or the new entry
// whole under every name, and a failed write (a full file system) leaves
// the old file whole under every name.
//
// Everything is done relative to a directory descriptor opened without
// following a symbolic link, and no call follows a link in the last
// component: a planted link is replaced or refused, never written through.
//
// Durability: with store_sync::now the file and its directory reach the disk
// before db_store_entry returns (a post file, before its acceptance is
// answered). With store_sync::later the file system is only noted, and
// db_sync_noted flushes every noted file system at once (the end of an
// update or a check).
//
// Settings read: db_file_mode, db_user, db_group; the verbose switch.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

struct db_entry;

// A descriptor closed when it goes out of scope (-1: none).
struct fd_closer {
    int fd = -1;
    fd_closer() = default;
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;
    ~fd_closer();
};

// Opens a directory for the writing runs; never through a symbolic link.
// -1 (errno ELOOP or ENOTDIR for a link, ENOENT for a missing one) on failure.
int db_open_dir(const char* path);
// The same for a category or post category of a writing run: one that is a
// symbolic link is logged ("Warning: %s is a symbolic link; skipped.").
int db_open_category_dir(const char* path);

// True when name is a temporary entry file (".velkd_tmp.<pid>.<n>"). With
// remove_stale, one of a writer that is no longer alive is removed from dfd.
bool db_temp_name(int dfd, const char* name, bool remove_stale = true);

enum class store_sync { now, later };

// Replaces dir/name (dfd is dir opened with db_open_dir) with the entry,
// with db_file_mode, db_user and db_group. The names of the old file that
// are in the entry's DISCID list follow the new file. With link_aliases the
// missing names of the entry's other disc IDs are created as links too (as
// db_check_links with fix). False, errno set, the old file untouched, when
// the new file cannot be written whole or renamed into place. The status of
// the new file goes to *written when given.
bool db_store_entry(int dfd, const std::string& dir, const char* name, const db_entry& entry,
                    store_sync sync, bool link_aliases, struct stat* written = nullptr);

// Notes the file system of dfd for db_sync_noted.
void db_sync_note(int dfd);
// Flushes every noted file system; true when all were flushed.
bool db_sync_noted();
