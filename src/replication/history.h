// The transmit history: one persistent queue per replication site in the
// file `history` of the server directory, and the update-history file that
// one database update run fills and then hands to every site's queue.
//
// History file layout (shared by the writer and the reader below):
//   "Start <site>\n"          starts the section of a site
//   "<category>/<%08x>\n"     an entry still to be sent to that site
// A section runs to the next "Start" line or the end of the file. A rewrite
// drops entry lines before the first "Start" line, lines that do not parse,
// over-long lines and entries whose category is not in the category list.
//
// Every change is a read-modify-write under the named lock "hist"; the new
// content is written to a temporary file, flushed to the disk and renamed
// over the history file (the directory is flushed too), so a reader sees the
// old or the new file whole, and a process killed at any moment leaves one
// of them.
//
// A process holds at most one transmit queue (the in-memory copy of one
// site's sections, ordered by category position and disc ID, without
// duplicates). The site's sections stay in the file while the queue is held:
// a kill then costs only entries sent again. hist_load remembers how many
// lines each pair had; the update history appends a line for a pair even
// when it is present, so a pair queued again while the queue is held shows
// as a grown line count. hist_commit keeps what is still queued (and a pair
// given out by hist_next and not settled by hist_done) plus every pair whose
// line count grew, and drops the rest of the site's lines. A section may thus
// hold a pair more than once; hist_count counts pairs. server_exit writes a
// held queue back through exit_hooks_registry().write_held_history.
//
// Ends the process (status 1) when memory runs out, when the temporary file
// cannot be written, or when the new file cannot replace the old one.
// Settings read: hist_path, file_mode, user, group; the site file through
// replication/sites.h.
//
// Errors: bool, true for success and false for failure; counts and lengths
// are -1 where there is nothing to count (each says which).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- File layout -------------------------------------------------------------

constexpr const char* HIST_START_FMT = "Start %s\n";
constexpr const char* HIST_ENTRY_FMT = "%s/%08x\n";
constexpr const char* HIST_START_WORD = "Start ";
// Longest line read, without its line feed.
constexpr std::size_t HIST_LINE_MAX = 255;
// Update-history lines: "<category> <eight-digit file name>\n".
constexpr const char* UHIST_LINE_FMT = "%s %s\n";

enum class hist_line_kind { start, entry, other };

struct hist_line {
    hist_line_kind kind = hist_line_kind::other;
    std::string name;  // site (start) or category (entry)
    std::uint32_t discid = 0;
};

// Parses one history line (its line feed, if any, included or not).
// Entries need a non-empty category up to the first "/" and exactly eight
// hexadecimal digits after it; the category list is not consulted here.
hist_line hist_parse_line(const char* text);
// Parses one update-history line: a word, one space, eight hexadecimal
// digits. False when malformed.
bool uhist_parse_line(const char* text, std::string& category, std::uint32_t& discid);

// ---- The history file and the held queue ---------------------------------------

// Reads the site's section(s) into a new held queue; the file keeps them
// (it is created empty on first use). False when a queue is already held
// or the file cannot be opened.
bool hist_load(const char* site);
// Writes the held queue back (see above: what others queued meanwhile
// stays) and drops it. False when no queue is held or the file cannot be
// rewritten (the queue then stays held).
bool hist_commit();
// Takes the first pair off the held queue: category name (into a buffer of
// size bytes) and disc ID. False when there is no pair. The pair stays
// queued for hist_commit (and for server_exit) until hist_done settles it.
bool hist_next(char* category, std::size_t size, std::uint32_t* discid);
// The pair last given by hist_next was delivered or refused: it leaves the
// queue for good.
void hist_done();
// Puts a pair into the held queue at its ordered place unless it is there.
// True when the pair is queued afterwards, false when no queue is held or
// the category is not in the category list.
bool hist_add(const char* category, std::uint32_t discid);
// Number of pairs in the held queue, -1 when none is held.
int hist_queue_length();
// The site of the held queue, or nullptr.
const char* hist_queue_site();
// Drops the held queue without writing it back (the file keeps the site's
// sections as they are).
void hist_drop();
// Removes the site's section(s) from the file: its queue becomes empty.
// False when the file cannot be rewritten.
bool hist_clear(const char* site);
// Removes the sections of sites that are not transmit sites of the site
// file or carry SITE_NOXMIT. False when the file exists but cannot be
// opened or rewritten, or when the site file is set but cannot be read
// (then nothing is removed).
bool hist_purge();
// Pairs queued in the site's section(s), each counted once; -1 when the
// file cannot be opened.
int hist_count(const char* site);

// ---- Update history -------------------------------------------------------------

// Appends "<category> <file>\n" to the update-history file, creating it on
// first use.
bool uhist_add(const char* category, const char* file);
// Queues the update-history file for target ("all" or one transmit site;
// a group name is refused) and deletes the file. keep: add to each queue;
// clear: replace it. For "all" every site is changed in one rewrite. False
// also when the site file is set but cannot be read.
bool uhist_commit(const char* target, bool keep);
// Applies the update-history file to one site's queue (a queue held by
// this process is left alone).
bool uhist_apply(const char* site, bool keep);
// Path of the update-history file, empty when there is none (tests).
const std::string& uhist_path();
