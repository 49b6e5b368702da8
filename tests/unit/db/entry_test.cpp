// The entry reader on the fixture files, the writer's two forms, the round
// trip, connection-mode reading through a pipe, and the field operations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/conn.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"
#include "support/unit_env.h"

namespace {

std::string fixture(const char* name) { return std::string(VELKD_FIXTURES) + "/entries/" + name; }

// Reads in binary, so CRs and NUL bytes arrive unchanged. A file that can't be opened gives an
// empty string, which read_fixture reports as a failure.
std::string slurp(const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Runs the stream reader over a text in memory. The two output pointers may be null, and they are
// written only once the stream has been opened; otherwise the caller's values stay.
db_entry_ptr read_text(const std::string& text, unsigned mode, std::string* reason = nullptr,
                       db_err* err = nullptr) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) return nullptr;
    // Preset so that a failed check shows whether the reader wrote a reason at all.
    char why[DB_REASON_SIZE] = "unset";
    db_read_result r = db_read_entry(f, why, mode);
    std::fclose(f);
    if (reason != nullptr) *reason = why;
    if (err != nullptr) *err = r.err;
    // The entry is a member of r, and returning a member doesn't move it by itself; the owning
    // pointer can't be copied.
    return std::move(r.entry);
}

db_entry_ptr read_fixture(const char* name, unsigned mode, std::string* reason = nullptr,
                          db_err* err = nullptr) {
    std::string text = slurp(fixture(name));
    // This check doesn't stop the test, so the empty text still goes to the reader and its verdict
    // is reported too.
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    return read_text(text, mode, reason, err);
}

std::string written(const db_entry& e, entry_form form) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    EXPECT_TRUE(db_write_entry(f, e, form));
    // With open_memstream, buf and len hold the final data only after a flush or close, so the
    // stream must be closed before the string is built. The buffer is allocated by the library and
    // has to be freed here.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::vector<std::string> lines_of(const list_head* l) {
    std::vector<std::string> v;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next) v.push_back(entry_line(e));
    return v;
}

// Keeps the order of the list, so comparing two results also checks how the IDs are sorted.
std::vector<std::uint32_t> ids_of(const db_entry& e) {
    std::vector<std::uint32_t> v;
    const list_head* l = e.sections[SEC_DISCID];
    for (const list_entry* d = l->sentinel.next; d != &l->sentinel; d = d->next) v.push_back(entry_discid(d));
    return v;
}

// Gives the field as one string. The buffer holds 255 characters and the terminator, so a longer
// field would be compared in its cut form.
std::string title(const db_entry& e, int section = SEC_DTITLE, int track = 0) {
    char buf[256];
    db_field_text(e, section, track, buf, sizeof buf);
    return buf;
}

// The mark as it is kept in memory: without the leading "#", but with the blank after it and the
// line feed. The expected file texts put the "#" in front again.
const std::string processed = " Processed by: velkd v1.4b41PL0 " + std::string(DB_PROCESSED_BY_NOTE) + "\n";

class EntryTest : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        // Set after the base class so that its setup can't replace the rule. Both version bounds
        // are "-", which version_compare accepts for every version asked in its own tests, so the
        // rule covers badclient as a whole.
        cfg_mut().client_rules[IF_SUBMIT_MAIL] = {{"badclient", "-", "-", CLIENT_DISALLOW}};
    }
};

// The usual flags of a fixture that has one revision and one submitter comment.
constexpr std::uint8_t RS = EF_REVISION | EF_SUBMITTER;

struct good_case {
    const char* file;
    unsigned mode;
    int tracks, length, revision;
    std::uint8_t flags;
    // Number of disc IDs in the entry after reading, over all its DISCID lines.
    std::size_t ids;
    const char* dtitle;
};

TEST_F(EntryTest, AcceptedFixtures) {
    const char* some = "Some Artist / Some Album";
    // The flags don't simply follow the values: good_two_revisions.txt gets revision 5 but no
    // EF_REVISION, and good_no_revision.txt gets revision 1 without the flag. The file without a
    // submitter passes even with DBR_CHECK_CLIENT; it takes DBR_NEED_SUBMITTER to reject it.
    const good_case cases[] = {
        {"good_two_tracks.txt", 0, 2, 600, 2, RS, 1, some},
        {"good_one_track_empty_title.txt", 0, 1, 300, 2, RS, 1, some},
        {"good_99_tracks.txt", 0, 99, 2700, 2, RS, 1, some},
        {"good_multi_line_fields.txt", 0, 2, 600, 2, RS | EF_EXT_DATA, 1,
         "Some Artist / A Title That Runs Over Two Lines"},
        {"good_28_discids_on_three_lines.txt", 0, 2, 600, 2, RS, 28, some},
        {"good_latin1_titles.txt", 0, 2, 600, 2, RS, 1, "Bj\xf6" "rk / D\xe9" "but"},
        {"good_crlf_line_ends.txt", 0, 2, 600, 2, RS, 1, some},
        {"good_two_revisions.txt", 0, 2, 600, 5, EF_SUBMITTER, 1, some},
        {"good_no_revision.txt", 0, 2, 600, 1, EF_SUBMITTER, 1, some},
        {"good_leading_blank_lines.txt", 0, 2, 600, 2, RS, 1, some},
        {"good_text_after_playorder.txt", 0, 2, 600, 2, RS, 1, some},
        {"good_mail_body_skip_leading.txt", DBR_SKIP_LEADING, 2, 600, 2, RS, 1, some},
        {"good_old_processed_by.txt", 0, 2, 600, 2, RS, 1, some},
        {"good_tracks_0_0_1.txt", 0, 2, 600, 2, RS, 1, some},
        // Without a mode asking for it, the submitter is optional.
        {"reject_missing_submitter.txt", 0, 2, 600, 2, EF_REVISION, 1, some},
        {"reject_missing_submitter.txt", DBR_CHECK_CLIENT, 2, 600, 2, EF_REVISION, 1, some},
        {"good_two_tracks.txt", DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT, 2, 600, 2, RS, 1, some},
    };
    for (const good_case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string reason;
        // Starts as an error so that the ok checked below must come from the reader.
        db_err err = db_err::internal;
        db_entry_ptr e = read_fixture(c.file, c.mode, &reason, &err);
        ASSERT_NE(e, nullptr) << reason;
        EXPECT_EQ(err, db_err::ok);
        EXPECT_EQ(e->track_count, c.tracks);
        EXPECT_EQ(e->disc_length, c.length);
        EXPECT_EQ(e->revision, c.revision);
        EXPECT_EQ(e->flags, c.flags);
        EXPECT_EQ(ids_of(*e).size(), c.ids);
        // The ID computed from the stored offsets and length must be among the listed ones, as it
        // is the one that ties the entry to its table of contents.
        EXPECT_TRUE(db_has_discid(*e, db_discid(*e)));
        EXPECT_EQ(title(*e), c.dtitle);
        // Normal form: one fresh mark right after the one revision comment,
        // an empty last comment, one empty PLAYORDER line.
        std::vector<std::string> com = lines_of(e->sections[SEC_COMMENT]);
        int revs = 0;
        for (std::size_t i = 0; i < com.size(); i++) {
            // rfind with position 0 looks only at the start of the string, so this tests for a
            // prefix.
            if (com[i].rfind(" Revision:", 0) == 0) {
                revs++;
                // Must stop the test when the revision is the last comment, since the next line
                // reads the element after it.
                ASSERT_LT(i + 1, com.size());
                EXPECT_EQ(com[i + 1], processed);
            }
            // Checks every mark and not just the one behind the revision, so an old mark left
            // elsewhere in the block is noticed.
            if (com[i].rfind(" Processed by:", 0) == 0) {
                EXPECT_EQ(com[i], processed);
            }
        }
        EXPECT_EQ(revs, 1);
        EXPECT_EQ(com.back(), "\n");
        EXPECT_EQ(lines_of(e->sections[SEC_PLAYORDER]), std::vector<std::string>{"\n"});
        // Offsets must rise strictly and the first must be above 0; the ternary supplies 0 as the
        // value before track 0.
        for (int t = 0; t < e->track_count; t++) EXPECT_GT(e->offsets[t], t > 0 ? e->offsets[t - 1] : 0);
    }
}

struct reject_case {
    const char* file;
    unsigned mode;
    // The line limit in force for this case, copied into the settings before the fixture is read.
    int post_lines;
    const char* reason;
};

TEST_F(EntryTest, RejectedFixtures) {
    // The numbers in the reasons follow from the fixtures. A last track at frame 20000 starts at
    // second 20000 / 75 = 266, so a length of 265 is too short. The 100th offset is refused when
    // 99 are stored, hence the 99 in its message. An ID ending in 03 doesn't fit a disc of two
    // tracks, and 70000 is above 65535.
    const reject_case cases[] = {
        {"reject_line_1025_too_many.txt", 0, 1024, "too many lines in input, max 1024"},
        {"good_two_tracks.txt", 0, 18, "too many lines in input, max 18"},
        {"reject_garbage_character.txt", 0, 1024, "garbage character on line 13"},
        {"reject_terminator_line_in_file.txt", 0, 1024, "illegal input on line 15"},
        {"reject_end_before_playorder.txt", 0, 1024, "unexpected end on line 15"},
        {"reject_blank_line_inside.txt", 0, 1024, "blank line in input on line 15"},
        {"reject_track_number_leading_zero.txt", 0, 1024, "unrecognized input on line 15"},
        {"reject_track_number_after_blank.txt", 0, 1024, "unrecognized input on line 15"},
        {"reject_long_line_second_piece.txt", 0, 1024, "unrecognized input on line 14"},
        {"good_mail_body_skip_leading.txt", 0, 1024, "unrecognized input on line 1"},
        {"reject_mail_body_blank_line_inside.txt", DBR_SKIP_LEADING, 1024, "blank line in input on line 15"},
        {"reject_track_number_99.txt", 0, 1024, "invalid numerical argument in TTITLE on line 15"},
        {"reject_dtitle_before_discid.txt", 0, 1024, "missing expected DISCID on line 12"},
        {"reject_discid_after_dtitle.txt", 0, 1024, "missing expected DTITLE on line 14"},
        {"reject_track_skipped.txt", 0, 1024, "unexpected track # `2' in TTITLE on line 15"},
        {"reject_discid_trailing_comma.txt", 0, 1024, "bad disc ID on line 12"},
        {"reject_discid_listed_twice.txt", 0, 1024, "duplicate disc ID on line 12"},
        {"reject_header_without_blank.txt", 0, 1024, "missing header"},
        {"reject_revision_below_minus_one.txt", 0, 1024, "revision in comments less 0 (-2)"},
        {"reject_missing_submitter.txt", DBR_NEED_SUBMITTER, 1024, "missing submitter in comments"},
        {"reject_submitter_one_word.txt", 0, 1024, "invalid submitter definition"},
        {"reject_unauthorized_client.txt", DBR_CHECK_CLIENT, 1024,
         "unauthorized client/revision: badclient 2.1"},
        {"reject_missing_toc.txt", 0, 1024, "missing TOC information in comments"},
        {"reject_100_offsets.txt", 0, 1024, "too many track offsets in comments (99), max 99"},
        {"reject_zero_offset.txt", 0, 1024, "negative or zero offset (0) in comments"},
        // The later disc length is deleted from the stored form, so the
        // offsets after it belong to the run: they are read as such.
        {"reject_offsets_joined_by_later_length.txt", 0, 1024,
         "offset (10) less than or equal to previous offset (20000) in comments"},
        {"reject_offsets_150_150.txt", 0, 1024,
         "offset (150) less than or equal to previous offset (150) in comments"},
        {"reject_missing_disc_length.txt", 0, 1024, "missing disc length in comments"},
        {"reject_zero_disc_length.txt", 0, 1024, "disc length in comments less than or equal to 0 (0)"},
        {"reject_disc_length_too_short.txt", 0, 1024, "disc length in comments is too short (265)"},
        {"reject_disc_length_over_16_bits.txt", 0, 1024, "disc length in comments too large (70000)"},
        {"reject_discid_not_generated.txt", 0, 1024,
         "disc ID generated from track offsets (10025602) not found in DISCID"},
        {"reject_discid_wrong_track_count.txt", 0, 1024, "invalid disc ID 10025603 in DISCID"},
        {"reject_ttitle_count_mismatch.txt", 0, 1024, "# of TTITLE fields (1) does not match # of trks (2)"},
        {"reject_placeholder_track_title.txt", 0, 1024, "invalid TTITLE 1"},
        {"reject_empty_dtitle.txt", 0, 1024, "invalid DTITLE"},
        {"reject_slash_dtitle.txt", 0, 1024, "empty DTITLE"},
        {"reject_no_valid_ttitle.txt", 0, 1024, "no valid TTITLE in entry"},
    };
    for (const reject_case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each row sets its own limit, because the setting would otherwise carry over from the row
        // before it.
        cfg_mut().post_lines = c.post_lines;
        std::string reason;
        // Starts as ok so that the invalid checked below must come from the reader.
        db_err err = db_err::ok;
        db_entry_ptr e = read_fixture(c.file, c.mode, &reason, &err);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(err, db_err::invalid);
    }
    // The limit counts every line: the same entry fits exactly.
    cfg_mut().post_lines = 19;
    EXPECT_NE(read_fixture("good_two_tracks.txt", 0), nullptr);
}

TEST_F(EntryTest, CommentBlockIsNormalised) {
    // The complete stored comments, without their "#". The mark stands directly behind the
    // revision wherever that is, as the third case shows, where the submitter comes after both.
    // Without a revision, one numbered 1 is added between two empty comments, so the block still
    // ends with an empty one.
    struct {
        const char* file;
        std::vector<std::string> comments;
    } cases[] = {
        {"good_two_revisions.txt",
         {" qorn CD database file\n", "\n", " Track frame offsets:\n", "\t150\n", "\t20000\n", "\n",
          " Disc length: 600 seconds\n", "\n", " Submitted via: testclient 1.0\n", " Revision: 5\n",
          processed, "\n"}},
        {"good_no_revision.txt",
         {" qorn CD database file\n", "\n", " Track frame offsets:\n", "\t150\n", "\t20000\n", "\n",
          " Disc length: 600 seconds\n", "\n", " Submitted via: testclient 1.0\n", "\n", " Revision: 1\n",
          processed, "\n"}},
        {"good_old_processed_by.txt",
         {" qorn CD database file\n", "\n", " Track frame offsets:\n", "\t150\n", "\t20000\n", "\n",
          " Disc length: 600 seconds\n", "\n", " Revision: 2\n", processed, " Submitted via: testclient 1.0\n",
          "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        db_entry_ptr e = read_fixture(c.file, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(lines_of(e->sections[SEC_COMMENT]), c.comments);
    }
    // Later submitter and disc length comments replace earlier ones.
    std::string text = slurp(fixture("good_two_tracks.txt"));
    // Replaces the last two characters of the comment block, its closing "#" line, and puts that
    // line back at the end, so the added comments come last but the block still ends properly.
    text.replace(text.find("#\nDISCID"), 2,
                 "# Submitted via: other 9.9\n# Disc length: 999 seconds\n# Revision: 1\n#\n");
    db_entry_ptr e = read_text(text, 0);
    ASSERT_NE(e, nullptr);
    // The disc length that counts is the first one, 600; the later comment with 999 is dropped
    // from the stored block. For the revision and the submitter the later comment wins, so
    // revision 1 replaces 2 and testclient is gone. With both of these given twice, neither flag
    // is set.
    EXPECT_EQ(e->disc_length, 600);
    EXPECT_EQ(e->revision, 1);
    EXPECT_EQ(e->flags, 0);
    std::string all;
    for (const std::string& s : lines_of(e->sections[SEC_COMMENT])) all += s;
    EXPECT_EQ(all.find("testclient"), std::string::npos);
    EXPECT_NE(all.find(" Submitted via: other 9.9\n"), std::string::npos);
    EXPECT_EQ(all.find("999"), std::string::npos);
}

TEST_F(EntryTest, TrackLinesAndMultiLineFields) {
    db_entry_ptr e = read_fixture("good_tracks_0_0_1.txt", 0);
    ASSERT_NE(e, nullptr);
    // The file has three TTITLE lines, numbered 0, 0 and 1. A repeated number continues the same
    // track, so the list has two items and the first of them has two lines.
    ASSERT_EQ(e->sections[SEC_TTITLE]->count, 2);
    EXPECT_EQ(lines_of(entry_track(e->sections[SEC_TTITLE]->first())),
              (std::vector<std::string>{"First\n", " part two\n"}));
    // Lines are joined without a separator. The blank between the words comes from the start of
    // the second line.
    EXPECT_EQ(title(*e, SEC_TTITLE, 0), "First part two");
    EXPECT_EQ(title(*e, SEC_TTITLE, 1), "Second");

    e = read_fixture("good_multi_line_fields.txt", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(title(*e, SEC_EXTD), "Recorded live.\\nYEAR: 1999");  // escapes stay as they are
    EXPECT_EQ(title(*e, SEC_EXTT, 1), "Some notes on track two");
    // A track number past the end gives an empty text instead of an error, and so does a section
    // that has no text, such as DISCID.
    EXPECT_EQ(title(*e, SEC_EXTT, 5), "");
    EXPECT_EQ(title(*e, SEC_DISCID), "");

    // Every CR before the line feed goes; a CR inside a value stays.
    std::string text = slurp(fixture("good_two_tracks.txt"));
    // Of the three CRs only the two next to the line feed are removed: "a", CR, "b", CR, CR, LF is
    // stored as "a", CR, "b", LF.
    text.replace(text.find("EXTT1=\n"), 7, "EXTT1=a\rb\r\r\n");
    e = read_text(text, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lines_of(entry_track(e->sections[SEC_EXTT]->last())), std::vector<std::string>{"a\rb\n"});
}

TEST_F(EntryTest, FileFormIsCanonical) {
    db_entry_ptr e = read_fixture("good_crlf_line_ends.txt", 0);
    ASSERT_NE(e, nullptr);
    // Written out in full to pin the order of sections and fields as well as the line ends: the
    // input has CRLF, the file form has plain line feeds. An empty field still gets its line, as
    // EXTD and PLAYORDER show.
    const std::string expect =
        "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t20000\n#\n"
        "# Disc length: 600 seconds\n#\n# Revision: 2\n#" + processed +
        "# Submitted via: testclient 1.0\n#\nDISCID=10025602\nDTITLE=Some Artist / Some Album\n"
        "TTITLE0=Song A\nTTITLE1=Song B\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
    EXPECT_EQ(written(*e, entry_form::file), expect);

    // 28 disc IDs: a line of 27, then a line of one.
    e = read_fixture("good_28_discids_on_three_lines.txt", 0);
    ASSERT_NE(e, nullptr);
    std::vector<std::uint32_t> ids = ids_of(*e);
    ASSERT_EQ(ids.size(), 28u);
    std::string line1 = "DISCID=", line2;
    // A line of 27 IDs takes 7 + 27 * 8 + 26 = 249 characters with its commas. With 28 it would
    // take 258, more than the 255 bytes the reader takes as one piece.
    for (int i = 0; i < 27; i++) {
        char id[16];
        std::snprintf(id, sizeof id, "%s%08x", i ? "," : "", ids[i]);
        line1 += id;
    }
    char last[32];
    std::snprintf(last, sizeof last, "DISCID=%08x\n", ids[27]);
    std::string out = written(*e, entry_form::file);
    // The line feed in front and the "DTITLE=" behind make sure there is nothing else between the
    // comments, the two DISCID lines and the title.
    EXPECT_NE(out.find("\n" + line1 + "\n" + last + "DTITLE="), std::string::npos) << out;
    // Strictly rising, so the list is sorted and also free of duplicates.
    for (std::size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]);
}

TEST_F(EntryTest, ConnectionFormByteForByte) {
    db_entry_ptr e = read_fixture("good_one_track_empty_title.txt", 0);
    ASSERT_NE(e, nullptr);
    // The same layout as the file form with CRLF at each line end. The mark carries its own line
    // feed, which is cut off here so that the CR can go in front of it.
    const std::string expect =
        "# qorn CD database file\r\n#\r\n# Track frame offsets:\r\n#\t150\r\n#\r\n"
        "# Disc length: 300 seconds\r\n#\r\n# Revision: 2\r\n#" + processed.substr(0, processed.size() - 1) +
        "\r\n# Submitted via: testclient 1.0\r\n#\r\nDISCID=02012a01\r\n"
        "DTITLE=Some Artist / Some Album\r\nTTITLE0=\r\nEXTD=\r\nEXTT0=\r\nPLAYORDER=\r\n";
    EXPECT_EQ(written(*e, entry_form::connection), expect);

    // Values are cut at 255 characters on the connection only.
    list_head* dt = e->sections[SEC_DTITLE];
    while (dt->count > 0) list_delete(dt, dt->first());
    // Appending directly goes past the reader, which would have split a line of this length and
    // removed the CR. This is how a value above the limit gets into the entry.
    ASSERT_TRUE(entry_append_line(dt, (std::string(300, 'x') + "\r\n").c_str()));
    std::string conn_out = written(*e, entry_form::connection);
    EXPECT_NE(conn_out.find("\r\nDTITLE=" + std::string(255, 'x') + "\r\nTTITLE0="), std::string::npos);
    std::string file_out = written(*e, entry_form::file);
    // The file form writes the stored line as it is, all 300 characters and the CR included. The
    // connection form cuts the value and puts its own line end behind it.
    EXPECT_NE(file_out.find("\nDTITLE=" + std::string(300, 'x') + "\r\nTTITLE0="), std::string::npos);
}

TEST_F(EntryTest, WriteFailureIsReported) {
    db_entry_ptr e = read_fixture("good_two_tracks.txt", 0);
    ASSERT_NE(e, nullptr);
    // Writes to this device fail for want of space. The entry is small enough to stay in the
    // stream's buffer, so the error comes up only when the buffer is flushed; the writer must do
    // that before it reports its result.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(db_write_entry(full, *e));
    std::fclose(full);
}

TEST_F(EntryTest, RoundTripKeepsTheEntry) {
    const char* files[] = {"good_two_tracks.txt",     "good_99_tracks.txt",   "good_multi_line_fields.txt",
                           "good_28_discids_on_three_lines.txt", "good_latin1_titles.txt",
                           "good_crlf_line_ends.txt", "good_no_revision.txt", "good_two_revisions.txt",
                           "good_one_track_empty_title.txt"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        db_entry_ptr a = read_fixture(f, 0);
        ASSERT_NE(a, nullptr);
        // The first write brings the fixture into its normal form. Reading that text and writing
        // it again must give the same bytes, so storing an entry repeatedly doesn't change it.
        std::string once = written(*a, entry_form::file);
        std::string reason;
        db_entry_ptr b = read_text(once, 0, &reason);
        ASSERT_NE(b, nullptr) << reason;
        EXPECT_EQ(written(*b, entry_form::file), once);
        EXPECT_EQ(b->track_count, a->track_count);
        EXPECT_EQ(b->disc_length, a->disc_length);
        EXPECT_EQ(b->revision, a->revision);
        EXPECT_EQ(ids_of(*b), ids_of(*a));
        for (int t = 0; t < a->track_count; t++) EXPECT_EQ(b->offsets[t], a->offsets[t]);
        // Only this flag is compared. The revision flag may differ, because the first read adds or
        // replaces revision comments and the second read finds exactly one.
        EXPECT_EQ(b->flags & EF_EXT_DATA, a->flags & EF_EXT_DATA);
    }
}

// Connection mode: input through a pipe bound as the client connection.
class ConnectionReadTest : public EntryTest {
protected:
    // The whole input is written before anybody reads, so it must fit into the pipe's buffer or
    // the write would block for good. Closing the write end afterwards is what gives the reader an
    // end of input behind the last byte.
    void feed(const std::string& input) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fds[1]);
        fd_ = fds[0];
        io_ = connection(fd_, stdout);
    }
    void TearDown() override {
        // The test closes the descriptor after each case and sets it to -1, so this closes one
        // only when a failed ASSERT left the loop early.
        if (fd_ >= 0) close(fd_);
        EntryTest::TearDown();
    }
    int fd_ = -1;
    connection io_;  // the client connection reading the pipe
};

TEST_F(ConnectionReadTest, EntryEndsAtTerminatorAndLeavesTheConnectionInStep) {
    const std::string good = slurp(fixture("good_two_tracks.txt"));
    const std::string crlf = slurp(fixture("good_crlf_line_ends.txt"));
    const std::string skipped = slurp(fixture("reject_track_skipped.txt"));
    std::string two_blanks = good;
    two_blanks.insert(two_blanks.find("TTITLE1"), "\n\n");
    struct {
        const char* name;
        std::string input;
        unsigned mode;
        const char* reason;  // nullptr: accepted
        const char* next;    // the next line the connection gives, nullptr: end of input
    } cases[] = {
        {"good", good + ".\nquit\n", DBR_CONNECTION, nullptr, "quit\n"},
        {"crlf", crlf + ".\r\nquit\r\n", DBR_CONNECTION, nullptr, "quit\r\n"},
        {"end of input", good, DBR_CONNECTION, nullptr, nullptr},
        {"dot before playorder", good.substr(0, good.find("EXTD")) + ".\nquit\n", DBR_CONNECTION,
         "unexpected end on line 16", "quit\n"},
        {"rejected early", skipped + ".\nquit\n", DBR_CONNECTION,
         "unexpected track # `2' in TTITLE on line 15", "quit\n"},
        {"blank lines inside", two_blanks + ".\nquit\n", DBR_CONNECTION, "blank line in input on line 15",
         "quit\n"},
        {"no drain", two_blanks + ".\nquit\n", DBR_CONNECTION | DBR_NO_DRAIN,
         "blank line in input on line 15", "\n"},
        {"long line", slurp(fixture("reject_long_line_second_piece.txt")) + ".\nquit\n", DBR_CONNECTION,
         "unrecognized input on line 14", "quit\n"},
        {"blank after playorder", good + "\n.\nquit\n", DBR_CONNECTION, "blank line in input on line 20",
         "quit\n"},
        {"text after playorder", good + "PLAYORDER=x\nquit\n.\nnext\n", DBR_CONNECTION,
         "unrecognized input on line 21", "next\n"},
        {"submitter required", slurp(fixture("reject_missing_submitter.txt")) + ".\nquit\n",
         DBR_CONNECTION | DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT, "missing submitter in comments", "quit\n"},
        {"unauthorized client", slurp(fixture("reject_unauthorized_client.txt")) + ".\nquit\n",
         DBR_CONNECTION | DBR_NEED_SUBMITTER | DBR_CHECK_CLIENT, "unauthorized client/revision: badclient 2.1",
         "quit\n"},
        {"nul byte", good.substr(0, 20) + std::string(1, '\0') + good.substr(20) + ".\nquit\n", DBR_CONNECTION,
         "garbage character on line 1", "quit\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.input);
        char reason[DB_REASON_SIZE] = "unset";
        // The reader gets its lines from a function and the argument to pass to it, here the same
        // connection object that the test goes on reading from below.
        auto [e, err] = db_read_entry_lines({read_line_from, &io_}, reason, c.mode);
        if (c.reason == nullptr) {
            ASSERT_NE(e, nullptr) << reason;
            EXPECT_EQ(title(*e), "Some Artist / Some Album");
        } else {
            EXPECT_EQ(e, nullptr);
            EXPECT_STREQ(reason, c.reason);
            EXPECT_EQ(err, db_err::invalid);
        }
        // Read through io_ and not from the descriptor, as a command loop would do after an entry.
        char next[256];
        bool more = read_line(io_, next, sizeof next);
        EXPECT_EQ(more, c.next != nullptr);
        if (more && c.next != nullptr) {
            EXPECT_STREQ(next, c.next);
        }
        close(fd_);
        // Tells TearDown that this descriptor is already closed.
        fd_ = -1;
    }
}

TEST_F(EntryTest, FileModeDrainStopsAfterTheFirstNonKeywordLine) {
    std::string text = slurp(fixture("reject_track_skipped.txt")) + "\nafter\n";
    std::FILE* f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    char reason[DB_REASON_SIZE];
    EXPECT_EQ(db_read_entry(f, reason, 0).entry, nullptr);
    char rest[64] = "";
    ASSERT_NE(std::fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "after\n");
    std::fclose(f);

    // An accepted entry ends at its first blank line; the rest stays unread.
    text = slurp(fixture("good_text_after_playorder.txt"));
    f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(db_read_entry(f, reason, 0).entry, nullptr);
    ASSERT_NE(std::fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "This line is never read.\n");
    std::fclose(f);
}

// An entry with the given titles, built without the reader.
db_entry_ptr titled(const char* dtitle, std::vector<const char*> ttitles) {
    // Only the two title sections are filled; comments, offsets and the track count are left as a
    // new entry has them. That is enough for the field functions, but it is no entry the reader
    // would accept.
    auto e = std::make_unique<db_entry>();
    e->sections[SEC_DTITLE] = entry_string_list();
    entry_append_line(e->sections[SEC_DTITLE], dtitle);
    e->sections[SEC_TTITLE] = entry_track_list();
    for (const char* t : ttitles) {
        list_head* one = entry_string_list();
        entry_append_line(one, t);
        // The track's list is handed over as an integer value, the form in which entry_track finds
        // it again, and it belongs to the entry from then on.
        list_add_tail(e->sections[SEC_TTITLE], reinterpret_cast<std::uintptr_t>(one));
    }
    return e;
}

TEST(FieldStatus, PlaceholderAndEmptyRules) {
    // Track numbers count from 0. "Track 3" is a placeholder on tracks 2 and 3 but a real title on
    // 7, and a third word, as in "Track 3 live", makes it real too. In a disc title only the first
    // two words decide, so "New Artist / New Title" is caught and "New Order / Substance" is not.
    // An empty disc title gets both flags, an empty track title only FS_EMPTY.
    struct {
        int section, track;
        const char* text;
        unsigned status;
    } cases[] = {
        {SEC_TTITLE, 2, "Track 3\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 3, "track 3\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 7, "Track 3\n", 0},
        {SEC_TTITLE, 7, "Track\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 0, "AUDIOTRACK 01\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 2, "Track 3 live\n", 0},
        {SEC_TTITLE, 2, "Track three\n", 0},
        {SEC_TTITLE, 2, "Tra\\ck\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 4, "-\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 4, "- -\n", 0},
        {SEC_TTITLE, 4, "Empty Track\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 4, "new track\n", FS_PLACEHOLDER},
        {SEC_TTITLE, 4, "new track now\n", 0},
        {SEC_TTITLE, 4, "\n", FS_EMPTY},
        {SEC_TTITLE, 4, " / \n", FS_EMPTY},
        {SEC_TTITLE, 4, "/ Title\n", FS_EMPTY},
        {SEC_DTITLE, 0, "\n", FS_EMPTY | FS_PLACEHOLDER},
        {SEC_DTITLE, 0, "/\n", FS_EMPTY},
        {SEC_DTITLE, 0, "EMPTY\n", FS_PLACEHOLDER},
        {SEC_DTITLE, 0, "New Artist / New Title\n", FS_PLACEHOLDER},
        {SEC_DTITLE, 0, "nieuwe titel\n", FS_PLACEHOLDER},
        {SEC_DTITLE, 0, "No Artist\n", FS_PLACEHOLDER},
        {SEC_DTITLE, 0, "No Doubt / Tragic Kingdom\n", 0},
        {SEC_DTITLE, 0, "New Order / Substance\n", 0},
        {SEC_DTITLE, 0, "Track\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fills the tracks before the tested one with an ordinary title, so that the index exists.
        // For track 2 the list has three items and the last is replaced by the text.
        std::vector<const char*> tracks(static_cast<std::size_t>(c.track) + 1, "x\n");
        db_entry_ptr e = c.section == SEC_DTITLE ? titled(c.text, {}) : titled("x\n", {});
        if (c.section == SEC_TTITLE) {
            tracks[static_cast<std::size_t>(c.track)] = c.text;
            e = titled("x\n", tracks);
        }
        EXPECT_EQ(db_field_status(*e, c.section, c.track), c.status);
    }
    db_entry_ptr e = titled("\n", {});
    // Sections that are neither disc title nor track title have no such status; even an entry with
    // an empty disc title gives 0 here.
    EXPECT_EQ(db_field_status(*e, SEC_DISCID, 0), 0u);
}

TEST(FieldText, LimitCountsLineEnds) {
    db_entry_ptr e = titled("abc\n", {});
    entry_append_line(e->sections[SEC_DTITLE], "def\n");
    // A line end uses up room although it isn't copied. Size 6 leaves 5 after the terminator:
    // "abc" and its line feed take 4, so only "d" still fits. Size 5 leaves 4, all of it used by
    // the first line, and gives the same text as size 4.
    struct {
        std::size_t size;
        const char* text;
    } cases[] = {{256, "abcdef"}, {6, "abcd"}, {5, "abc"}, {4, "abc"}, {3, "ab"}, {1, ""}};
    for (const auto& c : cases) {
        char buf[256];
        // Filled with another character so that a result without its terminator would show up as a
        // longer string.
        std::memset(buf, '#', sizeof buf);
        std::size_t n = db_field_text(*e, SEC_DTITLE, 0, buf, c.size);
        EXPECT_STREQ(buf, c.text) << c.size;
        // The returned length is that of the text as cut, without the terminator.
        EXPECT_EQ(n, std::strlen(c.text));
    }
}

TEST(IsBlank, WhiteSpaceAndSlash) {
    // With slash_ok a single slash among white space counts as blank, but two of them don't. White
    // space alone is blank in either case.
    struct {
        const char* text;
        bool slash_ok, blank;
    } cases[] = {
        {"", false, true},         {"\n", false, true},      {" \t\r\n", false, true},
        {"/\n", false, false},     {"/\n", true, true},      {" / \n", true, true},
        {"//\n", true, false},     {"a\n", true, false},     {" x \n", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_blank(c.text, c.slash_ok), c.blank) << '"' << c.text << '"';
}

TEST_F(EntryTest, StripExtAndMergeDiscids) {
    db_entry_ptr e = read_fixture("good_multi_line_fields.txt", 0);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(db_strip_ext(*e));
    EXPECT_EQ(e->flags & EF_EXT_DATA, 0);
    // Stripping empties the tracks' data but keeps one item for each track with a single empty
    // line, so the list still matches the number of tracks.
    ASSERT_EQ(e->sections[SEC_EXTT]->count, 2);
    for (const list_entry* t = e->sections[SEC_EXTT]->first(); t != e->sections[SEC_EXTT]->head(); t = t->next)
        EXPECT_EQ(lines_of(entry_track(t)), std::vector<std::string>{"\n"});
    EXPECT_EQ(title(*e, SEC_EXTD), "Recorded live.\\nYEAR: 1999");  // disc data stays

    db_entry target, source;
    for (std::uint32_t id : {0x10u, 0x30u}) ASSERT_TRUE(db_add_discid(target, id));
    for (std::uint32_t id : {0x30u, 0x20u, 0xffffffffu, 0x01u}) ASSERT_TRUE(db_add_discid(source, id));
    // The result is the number of IDs added: of the four in source, 0x30 is already in target, so
    // 3. They are sorted in as unsigned values, which puts 0xffffffff at the end and not in front.
    EXPECT_EQ(db_merge_discids(target, source), 3);
    EXPECT_EQ(ids_of(target), (std::vector<std::uint32_t>{0x01, 0x10, 0x20, 0x30, 0xffffffff}));
    // A second merge finds all of them present and adds nothing, so merging again does no harm.
    EXPECT_EQ(db_merge_discids(target, source), 0);
}

TEST(DbErrno, Texts) {
    const char* texts[] = {"no error", "out of memory", "file access error", "system call error",
                           "internal server error", "invalid DB entry"};
    // Goes through the numeric values 0 to 5, so the texts depend on the order of the enumerators.
    // Values outside that range get a text of their own and not a null pointer.
    for (int i = 0; i <= 5; i++) EXPECT_STREQ(db_err_text(static_cast<db_err>(i)), texts[i]);
    for (int i : {-1, 6}) EXPECT_STREQ(db_err_text(static_cast<db_err>(i)), "unknown error");
}

}  // namespace

namespace {

// The names of the entry fixtures.
std::vector<std::string> fixture_names() {
    // The names come in the order the directory gives them, which isn't sorted. A directory that
    // can't be opened gives an empty list, which the callers catch by asking for more than 40
    // names.
    std::vector<std::string> names;
    if (DIR* d = opendir((std::string(VELKD_FIXTURES) + "/entries").c_str())) {
        while (const dirent* de = readdir(d)) {
            // Passes over "." and ".." along with hidden files.
            if (de->d_name[0] != '.') names.push_back(de->d_name);
        }
        closedir(d);
    }
    return names;
}

// A descriptor of an unnamed file holding text, at its start; -1 on failure.
int memory_file(const std::string& text) {
    const int fd = memfd_create("entry", 0);
    if (fd < 0) return -1;
    // Writing moves the file position to the end, so without the seek back to 0 a reader would see
    // an empty file. A short write counts as a failure. On success the caller has to close the
    // descriptor.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Every fixture, and variants of a plain entry that put the quick scan's
// short cuts to the test: whatever the quick scan accepts, the reader
// accepts with the same table of contents and disc title. The plain forms
// must be accepted, or the build would never take the quick path.
class QuickScanTest : public EntryTest {
protected:
    // True when the quick scan accepted text; checks it against the reader.
    bool agrees(const std::string& text) {
        db_toc_info q;
        const bool quick = db_quick_toc(text.data(), text.size(), q);
        std::string reason;
        db_entry_ptr e = read_text(text, 0, &reason);
        // A refusal by the quick scan is no disagreement: it may leave an entry to the reader that
        // the reader then accepts. Only an acceptance is compared.
        if (!quick) return false;
        EXPECT_NE(e, nullptr) << "the reader rejects it: " << reason;
        // The quick scan did accept, so the answer is true; the disagreement has been recorded by
        // the check above, and there is no entry to compare with.
        if (e == nullptr) return true;
        EXPECT_EQ(q.track_count, e->track_count);
        EXPECT_EQ(q.disc_length, e->disc_length);
        // Bounded by both counts, because the check on the counts doesn't stop the test when they
        // differ.
        for (int t = 0; t < e->track_count && t < q.track_count; t++) EXPECT_EQ(q.offsets[t], e->offsets[t]) << t;
        // The title is given as a pointer and a length, so the string is built from both and needs
        // no terminator.
        EXPECT_EQ(std::string(q.title, q.title_len), title(*e));
        return true;
    }
};

TEST_F(QuickScanTest, AgreesWithTheReader) {
    // The full list of fixtures the quick scan takes. The comparison below works both ways, so a
    // good fixture such as the one with CRLF line ends must be left to the reader.
    const char* accepted[] = {
        "good_two_tracks.txt", "good_one_track_empty_title.txt", "good_99_tracks.txt",
        "good_28_discids_on_three_lines.txt", "good_latin1_titles.txt", "good_two_revisions.txt",
        "good_no_revision.txt", "good_old_processed_by.txt",
        // Accepted by the reader too when no client check is asked for.
        "reject_missing_submitter.txt", "reject_unauthorized_client.txt",
    };
    const std::vector<std::string> names = fixture_names();
    ASSERT_GT(names.size(), 40u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const bool want = std::find(std::begin(accepted), std::end(accepted), name) != std::end(accepted);
        EXPECT_EQ(agrees(slurp(fixture(name.c_str()))), want);
    }
    // The fixture has 19 lines. The quick scan must keep to the same line limit as the reader, or
    // it would accept what the reader rejects.
    cfg_mut().post_lines = 18;
    EXPECT_FALSE(agrees(slurp(fixture("good_two_tracks.txt"))));
}

TEST_F(QuickScanTest, VariantsOfAPlainEntry) {
    const std::string plain = slurp(fixture("good_two_tracks.txt"));
    // Each variant below changes this text in one place, so its verdict means something only if
    // the unchanged text is accepted.
    ASSERT_TRUE(agrees(plain));
    // Replaces the first occurrence only. A pattern that isn't found is reported and leaves the
    // text unchanged, so a changed fixture can't turn a variant silently into the plain entry.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = plain;
        const std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // A false row means that the quick scan passes the text on, not that the entry is bad: a title
    // on two lines or a CRLF is fine for the reader. The true rows keep it from passing on too
    // much, for example a second EXTD line or a later disc length.
    struct {
        // The title lengths sit on either side of the line limit: "TTITLE0=" and 246 letters make
        // 254 characters, 255 with the line feed, while 250 letters make 259. "Track 2" is the
        // second track's own number, and "Track 3" is not. The text with a NUL is given its length
        // of 6, since it would end after "Song" otherwise.
        std::string text;
        bool quick;  // the quick scan takes it
    } cases[] = {
        // Lines the reader deletes before it reads the offsets: the run
        // might go on past them, so the quick scan leaves them to it.
        {with("#\t20000\n", "#\t20000\n# Processed by: x\n#\t30000\n"), false},
        {with("#\t20000\n", "#\t20000\n# Submitted via: a 1\n"), false},
        {with("#\t20000\n", "#\t20000\n# Disc length: 700 seconds\n"), false},
        {with("#\t20000\n", "#\t20000\n# Revision: 1\n"), false},
        {with("# Revision: 2\n", "# Revision: -2\n"), false},
        {with("# Revision: 2\n", "# Revision: -1\n"), true},
        {with("# Revision: 2\n", "# Revision: 2\n# Revision: 3\n"), true},
        {with("# Submitted via: testclient 1.0\n", "# Submitted via: testclient\n"), false},
        {with("# Submitted via: testclient 1.0\n", "# Submitted via:  a  b \n"), true},
        {with("# Disc length: 600 seconds\n", "# Disc length: 600 seconds\n# Disc length: 900\n"), true},
        {with("# Disc length: 600", "# Disc length: 266"), false},
        {with("# Disc length: 600", "# Disc length: 0"), false},
        {with("# qorn", "#qorn"), false},
        {with("DISCID=10025602\n", "DISCID=10025602,10025602\n"), false},
        {with("DISCID=10025602\n", "DISCID=ffffff02,10025602\n"), true},
        {with("DISCID=10025602\n", "DISCID=10025602,\n"), false},
        {with("DISCID=10025602\n", "DISCID= 1025602\n"), false},
        {with("DISCID=10025602\n", "DISCID=10025603\n"), false},
        {with("DTITLE=Some Artist / Some Album\n", "DTITLE=Some Artist /\nDTITLE= Some Album\n"), false},
        {with("DTITLE=Some Artist / Some Album\n", "DTITLE=New artist\n"), false},
        {with("DTITLE=Some Artist / Some Album\n", "DTITLE=\\New artist\n"), false},
        {with("DTITLE=Some Artist / Some Album\n", "DTITLE=Newer artist\n"), true},
        {with("TTITLE1=Song B\n", "TTITLE1=Track 2\n"), false},
        {with("TTITLE1=Song B\n", "TTITLE1=Track 3\n"), true},
        {with("TTITLE0=Song A\nTTITLE1=Song B\n", "TTITLE0=\nTTITLE1=/\n"), false},
        {with("TTITLE1=Song B\n", "TTITLE1=Song B\nTTITLE1= again\n"), false},
        {with("TTITLE1=", "TTITLE01="), false},
        {with("EXTT1=\n", "EXTT1=\nEXTT1=more\n"), true},
        {with("EXTT1=\n", ""), false},
        {with("EXTD=\n", "EXTD=a\nEXTD=b\n"), true},
        {with("PLAYORDER=\n", "PLAYORDER=\n\nTTITLE0=after the end\n"), false},
        {with("PLAYORDER=\n", "PLAYORDER=\n# late comment\n"), false},
        {with("PLAYORDER=\n", "PLAYORDER="), false},
        {with("Song A\n", "Song A\r\n"), false},
        {with("Song A", std::string("Song\0A", 6)), false},
        {with("Song A", "Song \xe9\xff"), true},
        {with("Song A", "Song \x85"), false},
        {with("Song A", "Song\fA"), false},
        {with("Song A", "Song\vA"), true},
        {with("Song A", std::string(250, 'a')), false},
        {with("Song A", std::string(246, 'a')), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(agrees(c.text), c.quick);
    }
}

// The descriptor reader gives the stream reader's verdict, reason and entry
// whatever the size of its buffer and however much was read before.
TEST_F(EntryTest, DescriptorReaderMatchesTheStreamReader) {
    std::vector<std::string> texts;
    for (const std::string& name : fixture_names()) texts.push_back(slurp(fixture(name.c_str())));
    ASSERT_GT(texts.size(), 40u);
    // The length is given because the text contains a NUL byte: 7 bytes in the first line and 4 in
    // the second.
    texts.push_back(std::string("# qorn\n#\0x\n", 11));
    texts.push_back("");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 200));
        std::string want_reason;
        db_err want_err = db_err::internal;
        // The stream reader's result is the reference for all the buffer sizes below.
        db_entry_ptr want = read_text(text, 0, &want_reason, &want_err);
        // Sizes 1 and 3 split nearly every line over several reads, 255 and 256 lie at the limit
        // of a line, and 16384 holds many lines at once.
        for (std::size_t size : {1u, 3u, 255u, 256u, 16384u}) {
            for (bool preload : {false, true}) {
                const int fd = memory_file(text);
                ASSERT_GE(fd, 0);
                std::vector<char> buf(size);
                db_fd_input in{fd, buf.data(), size};
                if (preload) {
                    // Reads about half the text ahead, limited by the buffer. The descriptor then
                    // stands behind these bytes, so the reader must use the filled part first and
                    // go on from there. The + 1 keeps the request above zero for an empty text,
                    // where read returns 0.
                    const ssize_t r = read(fd, buf.data(), std::min(size, text.size() / 2 + 1));
                    ASSERT_GE(r, 0);
                    in.filled = static_cast<std::size_t>(r);
                }
                char reason[DB_REASON_SIZE] = "unset";
                auto [got, got_err] = db_read_entry_fd(in, reason, 0);
                close(fd);
                EXPECT_EQ(got_err, want_err) << size;
                EXPECT_EQ(reason, want_reason) << size;
                // Has to stop the test on a mismatch, because the comparison below reads through
                // both pointers.
                ASSERT_EQ(got == nullptr, want == nullptr) << size;
                if (got) {
                    EXPECT_EQ(written(*got, entry_form::file), written(*want, entry_form::file));
                }
            }
        }
        // Keeping only the table of contents changes no verdict.
        const int fd = memory_file(text);
        ASSERT_GE(fd, 0);
        char buf[64];
        char reason[DB_REASON_SIZE] = "unset";
        // With DBR_TOC_ONLY the verdict and reason must equal those of a full read, so the dropped
        // fields are still checked. The small buffer makes an entry of ordinary size arrive in
        // several pieces.
        db_entry_ptr toc = db_read_entry_fd({fd, buf, sizeof buf}, reason, DBR_TOC_ONLY).entry;
        close(fd);
        EXPECT_EQ(reason, want_reason);
        ASSERT_EQ(toc == nullptr, want == nullptr);
        if (toc) {
            EXPECT_EQ(toc->track_count, want->track_count);
            EXPECT_EQ(toc->disc_length, want->disc_length);
            EXPECT_EQ(title(*toc), title(*want));
            // There is still one item for each track, even in this reduced form.
            EXPECT_EQ(toc->sections[SEC_EXTT]->count, want->track_count);
        }
    }
}
