// Database entries: the text format shared by the database tree, the post and
// duplicate directories, the write command, the read reply, mail submissions
// and replication; the reader that parses and validates it, the writer of its
// canonical form, and the small operations other modules use on an entry.
//
// Ownership: db_read_entry returns an entry owned by the caller
// (std::unique_ptr); destroying it frees every list and string. The reader
// never logs and never ends the process; on failure it fills the caller's
// 256-byte reason buffer and returns the kind of failure with the result.
// db_merge_discids ends the process (status 1) when memory runs out.
//
// Settings read: post_lines. The reader's client check uses ck_client_perms
// with the rules of the submit_mail interface.
//
// Errors of the db module: a call that can fail in more than one way
// returns the kind as a value, a db_err (enum class, the fixed values 0-5,
// texts from db_err_text): the reader a db_read_result, the posting a
// db_err. Other calls give bool or a record (std::unique_ptr). The reason
// goes into the caller's 256-byte buffer. No failure is kept across calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/list.h"

// Sections, in the order they must appear in an entry.
enum db_section : int {
    SEC_COMMENT = 0,
    SEC_DISCID = 1,
    SEC_DTITLE = 2,
    SEC_TTITLE = 3,
    SEC_EXTD = 4,
    SEC_EXTT = 5,
    SEC_PLAYORDER = 6,
};
constexpr int DB_SECTION_COUNT = 7;
constexpr int DB_MAX_TRACKS = 99;
// Entry lines are read in pieces of at most DB_LINE_SIZE - 1 bytes.
constexpr std::size_t DB_LINE_SIZE = 256;
// Size of the caller's reason buffer.
constexpr std::size_t DB_REASON_SIZE = 256;
// Disc IDs per DISCID line written: (256 - strlen("DISCID=")) / 9.
constexpr int DB_IDS_PER_LINE = 27;

// One row of the entry keyword table (index = section number).
struct entry_keyword {
    const char* key;     // match key: the line must begin with it
    const char* prefix;  // line prefix; "%d" is the track number when numbered
    const char* name;    // name in messages
    bool numbered;
};
extern const entry_keyword entry_keywords[DB_SECTION_COUNT];

// Entry flags.
constexpr std::uint8_t EF_REVISION = 0x04;   // a single valid revision comment was present
constexpr std::uint8_t EF_SUBMITTER = 0x08;  // a single submitter comment was present
constexpr std::uint8_t EF_EXT_DATA = 0x20;   // some EXTT field holds non-blank text

// Read modes (bit set).
constexpr unsigned DBR_CONNECTION = 0x01;      // client lines (db_read_entry_lines sets it)
constexpr unsigned DBR_SKIP_LEADING = 0x02;    // skip non-keyword lines before the entry
constexpr unsigned DBR_NO_DRAIN = 0x04;        // read nothing more after an error
constexpr unsigned DBR_NEED_SUBMITTER = 0x08;  // a submitter comment is required
constexpr unsigned DBR_CHECK_CLIENT = 0x10;    // the submitting client must pass the client rules
// Only the table of contents, the disc title and the verdict are wanted: the
// lines of EXTD, EXTT and PLAYORDER are checked but not kept (their lists
// stay empty; EXTT has one element per track with no line list).
constexpr unsigned DBR_TOC_ONLY = 0x20;

// Field status bits.
constexpr unsigned FS_EMPTY = 0x01;
constexpr unsigned FS_PLACEHOLDER = 0x02;

// Kind of a reader or posting failure.
enum class db_err : int {
    ok = 0,
    nomem = 1,
    file = 2,
    syscall = 3,
    internal = 4,
    invalid = 5,
};
// "no error", "out of memory", ...; "unknown error" for a value out of range.
const char* db_err_text(db_err e);

// The fixed text that follows the version in the processed-by comment.
constexpr const char* DB_PROCESSED_BY_NOTE = "(CD database server)";

// A parsed entry. Section lists (shared list type):
//  - SEC_COMMENT, SEC_DTITLE, SEC_EXTD, SEC_PLAYORDER: one element per line,
//    data = a malloc'ed C string, the value with its line end (comments: the
//    text after "#");
//  - SEC_DISCID: data = disc ID as a number, ascending, no duplicates;
//  - SEC_TTITLE, SEC_EXTT: one element per track in track order, data = a
//    list_head* of that track's line values (strings as above).
// A list may be null in an entry that was not produced by the reader.
struct db_entry {
    std::uint8_t flags = 0;
    std::int32_t revision = 0;
    std::int32_t offsets[DB_MAX_TRACKS] = {};
    std::int16_t disc_length = 0;
    std::int8_t track_count = 0;
    list_head* sections[DB_SECTION_COUNT] = {};

    db_entry() = default;
    ~db_entry();
    db_entry(const db_entry&) = delete;
    db_entry& operator=(const db_entry&) = delete;
};
using db_entry_ptr = std::unique_ptr<db_entry>;

// What the reader gives: the entry, or none and the kind of failure
// (db_err::nomem or db_err::invalid); err is db_err::ok with an entry.
struct db_read_result {
    db_entry_ptr entry;
    db_err err = db_err::ok;
};

// Element accessors for the section lists.
inline const char* entry_line(const list_entry* e) { return reinterpret_cast<const char*>(e->data); }
inline list_head* entry_track(const list_entry* e) { return reinterpret_cast<list_head*>(e->data); }
inline std::uint32_t entry_discid(const list_entry* e) { return static_cast<std::uint32_t>(e->data); }

// Empty lists of the three kinds (nullptr when memory is short).
list_head* entry_string_list();
list_head* entry_number_list();
list_head* entry_track_list();
// Appends a malloc'ed copy of text to a string list; false when memory is short.
bool entry_append_line(list_head* l, const char* text);

// Reads one entry from stream. On failure returns no entry with the kind and
// writes the reason (at most 255 characters) into reason (DB_REASON_SIZE
// bytes, may be null). Unless DBR_NO_DRAIN is set, the rest of a rejected
// entry is consumed. DBR_CONNECTION is ignored.
db_read_result db_read_entry(std::FILE* stream, char* reason, unsigned mode);
// Lines sent by a client (the connection's, for one): next stores the next
// line into buf, NUL-terminated, and returns false at end of input. A line
// stops only after its line feed or when buf is full (a longer line comes in
// pieces), so a shorter one without a line feed held a zero byte.
struct db_line_source {
    bool (*next)(void* ctx, char* buf, std::size_t size);
    void* ctx;
};
// The same as db_read_entry, reading client lines (DBR_CONNECTION): the
// entry ends at its terminator line, and a rejected entry is consumed up to
// and including it.
db_read_result db_read_entry_lines(const db_line_source& src, char* reason, unsigned mode);
// An open descriptor read through the caller's buffer buf of size bytes
// (above 0): buf[0..filled) holds what has been read from fd already, and
// at_end says that fd has no more.
struct db_fd_input {
    int fd;
    char* buf;
    std::size_t size;
    std::size_t filled = 0;
    bool at_end = false;
};
// The same as db_read_entry, reading the rest of the descriptor through the
// buffer instead of a stream: the result is that of db_read_entry on a
// stream of the same bytes, without the stream's allocation and locking.
// DBR_CONNECTION is ignored. The descriptor is left open.
db_read_result db_read_entry_fd(const db_fd_input& in, char* reason, unsigned mode);

// What the quick scan finds: the table of contents and the disc title (the
// DTITLE value within the scanned data, without its line end).
struct db_toc_info {
    int track_count = 0;
    std::int32_t offsets[DB_MAX_TRACKS];
    std::int16_t disc_length = 0;
    const char* title = nullptr;
    std::size_t title_len = 0;
};
// True when data[0..n), a whole file, is an entry in the common form that
// db_read_entry (mode 0) accepts; out then holds its track count, offsets,
// disc length and disc title as the reader would give them. False decides
// nothing: the entry may still be good, and only the reader tells (with its
// reason). Much faster than the reader; builds nothing.
bool db_quick_toc(const char* data, std::size_t n, db_toc_info& out);

// Canonical form: file form ends lines in LF and writes values as stored;
// connection form cuts values at 255 characters and ends lines in CR LF.
enum class entry_form { file, connection };
// Writes the entry; false when any write failed. The file form flushes the
// stream; the connection form leaves that to the end of the reply.
bool db_write_entry(std::FILE* stream, const db_entry& entry, entry_form form = entry_form::file);

// Releases an entry (same as letting the unique_ptr go).
void db_free_entry(db_entry_ptr& entry);

// The concatenated text of one field (track ignored for non-numbered
// sections) with line ends removed, at most size - 1 characters, each line's
// length including its line end counting against the limit. Returns the
// length written. DISCID and missing fields give "".
std::size_t db_field_text(const db_entry& entry, int section, int track, char* buf, std::size_t size);
// FS_EMPTY / FS_PLACEHOLDER of one field; always 0 for DISCID.
unsigned db_field_status(const db_entry& entry, int section, int track);
// The same for the field whose line list is lines (track t of a numbered
// section); a null list is an empty field.
unsigned db_lines_status(const list_head* lines, int section, int track);
// The same for a field whose text (its lines joined, line ends removed) is text.
unsigned db_text_status(const char* text, int section, int track);
// Replaces the lines of every EXTT field by one empty line and clears
// EF_EXT_DATA; false (entry unchanged) when memory is short.
bool db_strip_ext(db_entry& entry);
// Inserts every disc ID of source missing from target into target, in order.
// Returns the number added; ends the process when memory is short.
int db_merge_discids(db_entry& target, const db_entry& source);
// True when id is in the entry's DISCID list.
bool db_has_discid(const db_entry& entry, std::uint32_t id);
// Inserts id into the DISCID list in order; true when it is there afterwards
// (false only when memory is short).
bool db_add_discid(db_entry& entry, std::uint32_t id);

// True when text holds nothing but white space (a final line feed
// included); with slash_ok a single "/" among the white space is accepted.
bool is_blank(const char* text, bool slash_ok);
