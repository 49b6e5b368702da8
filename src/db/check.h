// Database check and match check: two maintenance passes over every file of
// every category directory, in category-list order and directory order.
//
// db_check validates each entry file with the entry reader (a submitter
// comment is required and the submitting client must pass the client rules),
// checks file modes, owners and alias links, and by fix level reports (1),
// also repairs and rewrites entries (2), or also deletes files that are not
// entries and invalid entries (3). db_match_check reports, for each valid
// entry, the entries of the fuzzy matching hash file whose tables of contents
// match it: likely duplicates in its own category and the same disc filed in
// another category. It changes nothing. Both write their findings to the log.
//
// Both end the process with status 1 when a category directory cannot be
// opened, when memory runs out, or when no valid entry was found.
//
// Names: an entry file name is exactly eight lower-case hexadecimal digits
// (the "%08x" form every lookup opens); any other name, eight characters
// long or not, is treated as a file that is not an entry. Status is read
// without following symbolic links, so a link in a category directory is
// never changed, read or deleted as if it were an entry.
//
// Settings read: velkdir, db_file_mode, db_dir_mode, db_user, db_group,
// strip_ext, fuzzy_path; the verbose switch; the category list.
#pragma once

// velkd -c check_lev fix_lev. The check level (1 or 2) does not change what
// the check does; the fix level is 1 to 3.
void db_check(int check_lev, int fix_lev);

// velkd -e. Needs the hash file; without it no matches are found.
void db_match_check();
