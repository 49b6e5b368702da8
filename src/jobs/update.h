// The database update: merges every entry of the post directory into the
// database under the duplicate policy (replace, merge, or save aside as a
// duplicate), links each stored entry under all its disc IDs, records it in
// the update history and finally queues it for every transmit site.
//
// Nothing is lost on a crash: entries are written whole (db/store.h) under
// the "%08x" name of the post file's disc ID (either case), with only the
// disc IDs that fit the written entry; a post file is removed only at the
// end, once the database is flushed to the disk and the update history is
// queued for every site. A post file left by a run stopped after storing
// its entry is stored and queued again by the next run (under "never" too:
// the database already holding exactly that entry is not a duplicate).
// Categories and post categories that are symbolic links are logged and
// skipped; no file is opened, written or deleted through a link.
//
// Per-file problems are logged, counted and never stop the run. The run
// ends the process with status 2 when another update holds the "update"
// lock, and with status 1 on an unknown dup_policy value or a duplicate
// directory that cannot be made or is not a directory.
//
// Settings read: velkdir, postdir, dupdir, dup_policy, save_dups,
// db_file_mode, db_dir_mode, db_user, db_group; the verbose switch.
#pragma once

struct db_entry;

// > 0 the new entry wins, 0 same disc at the same revision, < 0 the new
// entry does not win (also for a different table of contents). A revision
// of -1 wins over any other.
int db_compare_entries(const db_entry& new_entry, const db_entry& old_entry);

// Counters of one update run (the summary lines).
struct update_counts {
    int processed = 0, updated = 0, duplicate = 0, bad = 0, unreadable = 0;
};

// The whole run (velkd -u, and the child of the update command).
void db_update();
// The counters of the last run in this process.
const update_counts& db_update_counts();

