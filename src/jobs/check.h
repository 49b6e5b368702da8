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
// Names: an entry file name is eight hexadecimal digits of either case; any
// other name, eight characters long or not, is treated as a file that is
// not an entry, except the temporary files of entries being written (those
// of dead writers are removed). Everything is done relative to the opened
// category directory and without following symbolic links, so a link in a
// category directory is never changed, read or deleted as if it were an
// entry; at fix level 2 and 3 a category that is a link is logged and
// skipped.
//
// Fix level 2 adds a file's name to its entry's DISCID list only when the
// name's low byte is the track count (otherwise it is reported as at level
// 1), and rewrites entries whole (db/store.h), the file system flushed once
// at the end. Levels 2 and 3 hold the "update" lock for the run: with an
// update in progress they log "Update already in progress." and end with
// status 2.
//
// Settings read: velkdir, db_file_mode, db_dir_mode, db_user, db_group,
// strip_ext, fuzzy_path; the verbose switch; the category list.
#pragma once

// velkd -c check_lev fix_lev. The check level (1 or 2) does not change what
// the check does; the fix level is 1 to 3.
void db_check(int check_lev, int fix_lev);

// velkd -e. Needs the hash file; without it no matches are found.
void db_match_check();
