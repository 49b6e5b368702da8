// Database layout: entry paths ("%s/%s/%08x": root, category, disc ID), the
// modes and owners of database files and directories, the alias names that
// link an entry under each of its disc IDs, and the entry count.
//
// Link problems are logged (LOG_ERRORS / LOG_INFO) and never end the process.
// Settings read: velkdir, db_file_mode, db_dir_mode, db_user, db_group; the
// verbose switch of the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct db_entry;

// "root/category/%08x", cut to 255 characters.
std::string db_entry_path(const std::string& root, const std::string& category, std::uint32_t id);
// True for a name of exactly eight characters (an entry name in a category
// directory); "." and ".." are not.
bool db_is_entry_name(const char* name);
// True for a name of exactly eight hexadecimal digits of either case (names
// are read as hexadecimal), whose value goes to *id; any other name is not
// an entry file. Lookups open the "%08x" form; the other names of an entry
// are made as alias links.
bool db_entry_name_id(const char* name, std::uint32_t* id);

// Gives a database file db_file_mode, a database directory db_dir_mode, with
// owner db_user and group db_group (set_file_mode). 0 on success, 1 on failure.
int db_file_perms(const char* path);
int db_dir_perms(const char* path);

// Checks that every disc ID of the entry names, in category directory dir,
// the same file as dir/file; with fix, creates the missing names as links.
void db_check_links(const db_entry& entry, const std::string& dir, const std::string& file, bool fix);
// The same in the directory open on dfd (dir names it in messages); no name
// is followed if it is a symbolic link.
void db_check_links_at(int dfd, const std::string& dir, const char* file, const db_entry& entry,
                       bool fix);

// Number of entry names in all categories of the category list; when
// per_category is given it receives one count per category (index = category
// index; 0 for a category directory that cannot be opened).
long db_count_entries(std::vector<int>* per_category = nullptr);
