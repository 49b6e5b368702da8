// The end-of-entry checks of the entry reader: header, revision, submitter
// and processed-by comments brought into their normal form, disc length,
// table of contents, disc IDs and the title fields.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/format.h"
#include "core/perms.h"
#include "core/process.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/entry_reader.h"
#include "db/entry_store.h"
#include "db/entry_syntax.h"

namespace entry_syntax {

namespace {

// " Processed by: velkd v<version>PL<patch level> <note>\n", made once.
const char* processed_mark() {
    // The zeroed first byte of the static buffer means "not built yet"; the formatted text is
    // never empty, so later calls return the same buffer.
    static char mark[DB_LINE_SIZE];
    if (mark[0] == '\0')
        bounded_format(mark, sizeof mark, "%s velkd v%sPL%d %s\n", PROCESSED_MARK, VELKD_VERSION,
                       VELKD_PATCHLEVEL, DB_PROCESSED_BY_NOTE);
    return mark;
}

// Two words after the submitter mark.
bool submitter_words(const char* text, std::string& client, std::string& version) {
    // The text must begin with SUBMITTER_MARK, because its length is skipped unchecked; finish()
    // tests that first. After the mark, "abc 1.2 beta" gives client "abc" and version "1.2", and
    // the rest is ignored. With one word the version stays empty and the result is false.
    const char* p = skip_space(text + std::strlen(SUBMITTER_MARK));
    const char* q = p;
    while (*q != '\0' && !is_space(*q)) q++;
    client.assign(p, q);
    p = skip_space(q);
    q = p;
    while (*q != '\0' && !is_space(*q)) q++;
    version.assign(p, q);
    return !client.empty() && !version.empty();
}

}  // namespace

// The end-of-entry checks; they also bring the comment block into its
// normal form.
bool reader::finish() {
    db_entry& e = *e_;
    // PLAYORDER is the last section, so input that stops before it is incomplete. The checks below
    // use the section lists without null tests and must stay behind this one.
    if (!playorder_reached()) {
        fail(db_err::invalid, "unexpected end on line %d", line_no_);
        return false;
    }
    list_head* com = e.sections[SEC_COMMENT];
    // Only the very first comment line is tested, so a header further down does not count.
    if (!starts_with(entry_line(com->first()), HEADER_MARK)) {
        fail(db_err::invalid, "missing header");
        return false;
    }

    // Revision: the last revision comment wins; earlier ones go.
    list_entry* rev = nullptr;
    // Walking from the tail makes the first match the last revision comment. The previous element
    // is fetched up front because c may be deleted in the body.
    for (list_entry* c = com->last(); c != com->head();) {
        list_entry* prev = c->prev;
        long v = 0;
        if (labelled_number(entry_line(c), "Revision:", v)) {
            if (rev == nullptr) {
                if (v < -1) {
                    fail(db_err::invalid, "revision in comments less 0 (%ld)", v);
                    return false;
                }
                e.revision = static_cast<std::int32_t>(v);
                e.flags |= EF_REVISION;
                rev = c;
            } else {
                list_delete(com, c);
                // EF_REVISION stands for a single revision comment, so a duplicate clears it
                // although the value is kept: with revisions 3 and then 5, the entry gets revision
                // 5 and no flag.
                e.flags &= static_cast<std::uint8_t>(~EF_REVISION);
            }
        }
        c = prev;
    }
    // A missing revision is no error: revision 1 is appended and EF_REVISION stays clear. rev must
    // point at the new line, since the processed-by mark is placed relative to it.
    if (rev == nullptr) {
        char text[64];
        bounded_format(text, sizeof text, " Revision: %d\n", 1);
        if (!add_string(com, text)) return false;
        e.revision = 1;
        rev = com->last();
    }

    // Submitter: the last submitter comment counts; earlier ones go.
    list_entry* sub = nullptr;
    for (list_entry* c = com->last(); c != com->head(); c = c->prev) {
        if (starts_with(entry_line(c), SUBMITTER_MARK)) {
            sub = c;
            break;
        }
    }
    const bool check_client = (mode_ & DBR_CHECK_CLIENT) != 0;
    if (sub == nullptr) {
        // Without a submitter the entry passes unless the mode demands one or the client rules
        // refuse an empty name and version; ck_client_perms gives 0 for a client that may submit.
        if ((mode_ & DBR_NEED_SUBMITTER) != 0 ||
            (check_client && ck_client_perms("", "", IF_SUBMIT_MAIL) != 0)) {
            fail(db_err::invalid, "missing submitter in comments");
            return false;
        }
    } else {
        std::string client, version;
        if (!submitter_words(entry_line(sub), client, version)) {
            fail(db_err::invalid, "invalid submitter definition");
            return false;
        }
        if (check_client && ck_client_perms(client.c_str(), version.c_str(), IF_SUBMIT_MAIL) != 0) {
            fail(db_err::invalid, "unauthorized client/revision: %s %s", client.c_str(), version.c_str());
            return false;
        }
        e.flags |= EF_SUBMITTER;
        // Earlier submitter comments are dropped unparsed, so a malformed one does no harm. As
        // with the revision, finding one clears the flag that means "exactly one".
        for (list_entry* c = sub->prev; c != com->head();) {
            list_entry* prev = c->prev;
            if (starts_with(entry_line(c), SUBMITTER_MARK)) {
                list_delete(com, c);
                e.flags &= static_cast<std::uint8_t>(~EF_SUBMITTER);
            }
            c = prev;
        }
    }

    // Processed-by: one fresh mark directly after the revision comment.
    for (list_entry* c = com->first(); c != com->head();) {
        list_entry* next = c->next;
        // Old marks are all removed before the new one goes in, so an entry that is read and
        // written repeatedly still carries one.
        if (starts_with(entry_line(c), PROCESSED_MARK)) list_delete(com, c);
        c = next;
    }
    {
        // The copy belongs to the entry's store and is released with it, so nothing has to be
        // freed if the list insertion below fails.
        char* copy = entry_store_copy(store_, processed_mark(), std::strlen(processed_mark()));
        if (copy == nullptr) {
            fail_nomem("can't malloc list data");
            return false;
        }
        // The insertion goes in front of cur. When the revision is the last comment, rev->next is
        // the list head and the mark becomes the new tail.
        com->cur = rev->next;
        if (list_add_cur(com, reinterpret_cast<std::uintptr_t>(copy)) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
    }
    // The comment block must end in a blank line. This runs after the insertions above, because a
    // revision or mark added at the tail would otherwise end the block.
    if (!is_blank(entry_line(com->last()), false) && !add_string(com, "\n")) return false;

    // Disc length: the first one counts; later ones go. They go before the
    // offsets are read, so that the offsets come from the comment block as it
    // is stored: a deleted line that ended the offset run must not let the
    // next read find more offsets than this one did.
    bool have_length = false;
    long length = 0;
    for (list_entry* c = com->first(); c != com->head();) {
        list_entry* next = c->next;
        long v = 0;
        if (labelled_number(entry_line(c), "Disc length:", v)) {
            // The first length counts even when its value is bad; the range is checked only after
            // the table of contents, whose errors are therefore reported first.
            if (!have_length) {
                have_length = true;
                length = v;
            } else {
                list_delete(com, c);
            }
        }
        c = next;
    }

    // Table of contents.
    list_entry* toc = com->first();
    while (toc != com->head() && !starts_with(entry_line(toc), TOC_MARK)) toc = toc->next;
    if (toc == com->head()) {
        fail(db_err::invalid, "missing TOC information in comments");
        return false;
    }
    int count = 0;
    for (list_entry* c = toc->next; c != com->head(); c = c->next) {
        long off = 0;
        // The offsets are the unbroken run of numeric lines right after the TOC line; the first
        // line that gives no number ends it.
        if (!read_decimal(skip_space(entry_line(c)), off)) break;
        // Tested before storing, so that a 100th offset is refused instead of being written past
        // the array; exactly 99 are accepted.
        if (count == DB_MAX_TRACKS) {
            fail(db_err::invalid, "too many track offsets in comments (%d), max %d", DB_MAX_TRACKS,
                 DB_MAX_TRACKS);
            return false;
        }
        if (off <= 0) {
            fail(db_err::invalid, "negative or zero offset (%ld) in comments", off);
            return false;
        }
        // Offsets must rise strictly, so a repeated offset is refused too.
        if (count > 0 && off <= e.offsets[count - 1]) {
            fail(db_err::invalid, "offset (%ld) less than or equal to previous offset (%d) in comments",
                 off, e.offsets[count - 1]);
            return false;
        }
        e.offsets[count++] = static_cast<std::int32_t>(off);
    }
    e.track_count = static_cast<std::int8_t>(count);

    if (!have_length) {
        fail(db_err::invalid, "missing disc length in comments");
        return false;
    }
    if (length <= 0) {
        fail(db_err::invalid, "disc length in comments less than or equal to 0 (%ld)", length);
        return false;
    }
    if (length > MAX_DISC_LENGTH) {
        fail(db_err::invalid, "disc length in comments too large (%ld)", length);
        return false;
    }
    e.disc_length = static_cast<std::int16_t>(length);
    // Offsets are in frames, 75 to the second, and the division drops the remainder. A last offset
    // of 150000 is second 2000: length 2000 passes, 1999 fails.
    if (count > 0 && e.offsets[count - 1] / 75 > length) {
        fail(db_err::invalid, "disc length in comments is too short (%ld)", length);
        return false;
    }

    // Disc IDs.
    const std::uint32_t id = db_discid(e);
    if (!db_has_discid(e, id)) {
        fail(db_err::invalid, "disc ID generated from track offsets (%08x) not found in %s",
             static_cast<unsigned>(id), entry_keywords[SEC_DISCID].name);
        return false;
    }
    const list_head* ids = e.sections[SEC_DISCID];
    for (const list_entry* d = ids->sentinel.next; d != &ids->sentinel; d = d->next) {
        // The low byte of a disc ID is its track count, so further IDs may differ from the
        // computed one but must name as many tracks: with 2 tracks, an ID ending in 03 is refused.
        if ((entry_discid(d) & 0xFFu) != static_cast<std::uint32_t>(count)) {
            fail(db_err::invalid, "invalid disc ID %08x in %s", static_cast<unsigned>(entry_discid(d)),
                 entry_keywords[SEC_DISCID].name);
            return false;
        }
    }

    // Fields.
    bool any_title = false;  // a TTITLE that is not empty
    for (int s = SEC_DTITLE; s < DB_SECTION_COUNT; s++) {
        const entry_keyword& kw = entry_keywords[s];
        int fields = 1;
        if (kw.numbered) {
            // TTITLE and EXTT must both have one field per track. EXTT gets this check only
            // because it comes before the skip below.
            fields = e.sections[s]->count;
            if (fields != count) {
                fail(db_err::invalid, "# of %s fields (%d) does not match # of trks (%d)", kw.name, fields,
                     count);
                return false;
            }
        }
        if (s != SEC_DTITLE && s != SEC_TTITLE) continue;  // the only fields with content rules
        const list_head* l = e.sections[s];
        const list_entry* track = l->sentinel.next;
        for (int t = 0; t < fields; t++) {
            const list_head* lines = l;
            if (kw.numbered) {
                lines = entry_track(track);
                // Moves in step with t; the count check above keeps it from running past the last
                // track.
                track = track->next;
            }
            const unsigned st = db_lines_status(lines, s, t);
            // Must come before the skip for status 0, because a normal title has exactly that
            // status.
            if (s == SEC_TTITLE && (st & FS_EMPTY) == 0) any_title = true;
            if (st == 0) continue;
            char name[32];
            if (kw.numbered) bounded_format(name, sizeof name, "%s %d", kw.name, t);
            else bounded_format(name, sizeof name, "%s", kw.name);
            // For the fourth track (t = 3), "track 3" and "track 4" are placeholders, while "track
            // 7" passes. A blank DTITLE also counts as a placeholder and is reported here.
            if ((st & FS_PLACEHOLDER) != 0) {
                fail(db_err::invalid, "invalid %s", name);
                return false;
            }
            // Reached by a DTITLE whose first word is "/". An empty TTITLE is let through and only
            // counts in the check after the loop.
            if (s == SEC_DTITLE && (st & FS_EMPTY) != 0) {
                fail(db_err::invalid, "empty %s", name);
                return false;
            }
        }
    }
    // A disc with one track may leave its track title empty; with more tracks at least one must
    // have text.
    if (count > 1 && !any_title) {
        fail(db_err::invalid, "no valid %s in entry", entry_keywords[SEC_TTITLE].name);
        return false;
    }
    return true;
}

}  // namespace entry_syntax
