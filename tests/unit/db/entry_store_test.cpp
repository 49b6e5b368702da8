// The reader's line store: texts stay valid while any list that holds them
// lives, appending to and deleting from a reader's list works as with
// malloc'ed lines, and the field status found by the short word scan is the
// one split_args gives.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/args.h"
#include "core/format.h"
#include "db/discid.h"
#include "db/entry.h"
#include "db/entry_store.h"
#include "support/unit_env.h"

namespace {

// The list is a ring closed by its sentinel, so the walk ends when it is back there. An empty list
// gives an empty vector.
std::vector<std::string> lines_of(const list_head* l) {
    std::vector<std::string> out;
    for (const list_entry* e = l->sentinel.next; e != &l->sentinel; e = e->next) out.push_back(entry_line(e));
    return out;
}

// A valid entry of n tracks whose titles are given.
std::string entry_text(const std::vector<std::string>& titles, const std::string& dtitle) {
    // Needs 1 to 99 titles: the offsets array holds 99, and the disc length below is taken from
    // the last offset, which doesn't exist for n = 0.
    const int n = static_cast<int>(titles.size());
    long offsets[99];
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (int i = 0; i < n; i++) {
        offsets[i] = 150 + 15000L * i;
        e += "#\t" + std::to_string(offsets[i]) + "\n";
    }
    // At 75 frames a second the tracks start 200 seconds apart, and the disc ends 200 seconds
    // after the last start. Two tracks start at 150 and 15150, so the length is 15150 / 75 + 200 =
    // 402.
    const long secs = offsets[n - 1] / 75 + 200;
    char id[16];
    // The ID is computed from the same offsets and length that go into the comments, because the
    // reader rejects an entry whose DISCID lacks the generated ID.
    std::snprintf(id, sizeof id, "%08x", discid_compute(offsets, n, secs));
    e += "#\n# Disc length: " + std::to_string(secs) + " seconds\n#\n# Submitted via: t 1\n#\n";
    e += std::string("DISCID=") + id + "\nDTITLE=" + dtitle + "\n";
    for (int i = 0; i < n; i++) e += "TTITLE" + std::to_string(i) + "=" + titles[i] + "\n";
    e += "EXTD=\n";
    for (int i = 0; i < n; i++) e += "EXTT" + std::to_string(i) + "=x\n";
    return e + "PLAYORDER=\n";
}

db_entry_ptr read_text(const std::string& text, std::string* reason = nullptr) {
    // The const_cast is needed only for fmemopen's signature; mode "r" doesn't write to the text.
    // The size leaves out the string's own terminator, which would otherwise reach the reader as a
    // NUL byte.
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    char why[DB_REASON_SIZE] = "";
    db_entry_ptr e = db_read_entry(f, why, 0).entry;
    std::fclose(f);
    if (reason != nullptr) *reason = why;
    return e;
}

class EntryStoreTest : public workdir_test {};

TEST_F(EntryStoreTest, ListsOutliveTheEntryAndAcceptMoreLines) {
    db_entry_ptr e = read_text(entry_text({"One", "Two"}, "Artist / Album"));
    ASSERT_TRUE(e);
    // Take two lists out of the entry, then let the entry go: their texts
    // must still be readable (the store is kept by the lists).
    list_head* dtitle = e->sections[SEC_DTITLE];
    list_head* tracks = e->sections[SEC_TTITLE];
    // Emptying the two slots takes the lists away from the entry before it is destroyed. From here
    // the test owns them and must free both itself.
    e->sections[SEC_DTITLE] = nullptr;
    e->sections[SEC_TTITLE] = nullptr;
    e.reset();
    ASSERT_TRUE(entry_append_line(dtitle, "more\n"));
    EXPECT_EQ(lines_of(dtitle), (std::vector<std::string>{"Artist / Album\n", "more\n"}));
    // The deleted line came from the reader and the one that stays was appended later, so both
    // origins pass through the same list.
    list_delete(dtitle, dtitle->first());
    EXPECT_EQ(lines_of(dtitle), std::vector<std::string>{"more\n"});
    ASSERT_EQ(tracks->count, 2);
    EXPECT_EQ(lines_of(entry_track(tracks->last())), std::vector<std::string>{"Two\n"});
    // One list goes while the other is still in use: the texts of the tracks must survive the
    // release of dtitle.
    list_free(dtitle);
    EXPECT_EQ(lines_of(entry_track(tracks->first())), std::vector<std::string>{"One\n"});
    list_free(tracks);
}

TEST_F(EntryStoreTest, CopiesLongerThanABlockAndManyLines) {
    entry_store* s = entry_store_new();
    ASSERT_NE(s, nullptr);
    list_head* l = entry_store_list(s);
    ASSERT_NE(l, nullptr);
    entry_store_release(s);  // the list now holds the only reference
    std::vector<std::string> want;
    for (int i = 0; i < 300; i++) {
        std::string t = std::string(static_cast<std::size_t>(i % 7 == 0 ? 3000 : i), 'a' + i % 26) + "\n";
        ASSERT_TRUE(entry_append_line(l, t.c_str()));
        want.push_back(t);
    }
    EXPECT_EQ(lines_of(l), want);
    list_free(l);
}

TEST_F(EntryStoreTest, FieldStatusAgreesWithTheWordSplitter) {
    // The reference: the status rules applied to split_args' words.
    auto expected = [](const std::string& text, int section, int track) {
        arg_record a;
        split_text(a, text.c_str(), 0);
        auto is = [](const char* w, const char* s) { return str_casecmp(w, s) == 0; };
        unsigned st = 0;
        // Only the first word is looked at, so a text such as "/ Title" counts as empty although
        // more words follow.
        if (a.nwords == 0 || std::strcmp(a.words[0], "/") == 0) st |= FS_EMPTY;
        if (section == SEC_DTITLE) {
            bool ph = a.nwords == 0 || (a.nwords == 1 && is(a.words[0], "empty")) ||
                      (a.nwords >= 2 && (is(a.words[0], "new") || is(a.words[0], "nieuwe") || is(a.words[0], "no")) &&
                       (is(a.words[1], "artist") || is(a.words[1], "titel")));
            if (ph) st |= FS_PLACEHOLDER;
        } else if (a.nwords > 0) {
            const char* w0 = a.words[0];
            // The second word must be digits throughout and not empty, as strspn over an empty
            // word would also equal its length. "track 3a" is therefore an ordinary title.
            bool digits = a.nwords == 2 && std::strspn(a.words[1], "0123456789") == std::strlen(a.words[1]) &&
                          a.words[1][0] != '\0';
            // Six digits are enough to tell track numbers apart and keep atol within range: 150
            // ones become 111111, and "0003" becomes 3.
            long v = digits ? std::atol(std::string(a.words[1]).substr(0, 6).c_str()) : -1;
            // Tracks count from 0 here, so a title may repeat its own number in either way of
            // counting: on track 2 both "Track 2" and "Track 3" are placeholders.
            bool ph = ((is(w0, "track") || is(w0, "audiotrack")) &&
                       (a.nwords == 1 || (digits && (v == track || v == track + 1)))) ||
                      (a.nwords == 1 && std::strcmp(w0, "-") == 0) ||
                      (a.nwords == 2 && is(a.words[1], "track") && (is(w0, "empty") || is(w0, "new")));
            if (ph) st |= FS_PLACEHOLDER;
        }
        return st;
    };
    const std::string long_word(200, 'x');
    const char* const texts[] = {
        "Track 3", "track\\ 3", "tr\\ack 2", "Track\\", "Track 3 \\", "\\\\ /", "/", " / ", "\\/",
        "-", "- -", "Empty Track", "new\ttrack", "NEW TRACK now", "audiotrack", "AudioTrack 04",
        "Track 0003", "track 3a", "No Artist", "nieuwe titel x", "no\\ artist", "empty", "Empty ",
        "New Artist / Album", "Good Song", "\\", "a\\\\b c", "\v\f/\r",
    };
    for (const char* t : texts) {
        for (int section : {SEC_DTITLE, SEC_TTITLE}) {
            // Put the text into a one-line field of an entry built by hand.
            db_entry e;
            e.sections[SEC_DTITLE] = entry_string_list();
            e.sections[SEC_TTITLE] = entry_track_list();
            list_head* one = entry_string_list();
            // The outer list has one item for each track, and the item's value is the pointer to
            // that track's own list of lines, stored as an integer.
            list_add_tail(e.sections[SEC_TTITLE], reinterpret_cast<std::uintptr_t>(one));
            list_head* tgt = section == SEC_DTITLE ? e.sections[SEC_DTITLE] : one;
            ASSERT_TRUE(entry_append_line(tgt, (std::string(t) + "\n").c_str()));
            // A disc title must get the same status whatever track number is passed. The track
            // list built above has a single item, so for TTITLE only track 0 exists.
            for (int track : {0, 2}) {
                if (section == SEC_TTITLE && track != 0) continue;
                EXPECT_EQ(db_field_status(e, section, track), expected(t, section, track))
                    << "text \"" << t << "\" section " << section;
            }
        }
    }
    // These words are far longer than any keyword, and the texts have no line feed at the end, so
    // the scan has to stop at the end of the string as well.
    for (const std::string& t : {long_word, long_word + " artist", "track " + std::string(150, '1'),
                                 "new " + long_word}) {
        db_entry e;
        e.sections[SEC_DTITLE] = entry_string_list();
        ASSERT_TRUE(entry_append_line(e.sections[SEC_DTITLE], t.c_str()));
        EXPECT_EQ(db_field_status(e, SEC_DTITLE, 0), expected(t, SEC_DTITLE, 0)) << t;
    }
}

TEST_F(EntryStoreTest, ReaderStillRejectsPlaceholdersOnTheRightTrack) {
    // The number in the reason counts from 0. "Track 2" is rejected on the second track, whose
    // numbers are 1 and 2, while "Track 3" passes there. One empty title is accepted as long as
    // another track has a real one.
    struct {
        std::vector<std::string> titles;
        std::string reason;  // empty: accepted
    } const cases[] = {
        {{"Song", "Track 2"}, "invalid TTITLE 1"},
        {{"Song", "Track 3"}, ""},
        {{"Track\\ 1", "Song"}, "invalid TTITLE 0"},
        {{"", ""}, "no valid TTITLE in entry"},
        {{"", "Song"}, ""},
    };
    for (const auto& c : cases) {
        std::string why;
        db_entry_ptr e = read_text(entry_text(c.titles, "A / B"), &why);
        EXPECT_EQ(e != nullptr, c.reason.empty()) << c.titles[0] << " | " << c.titles[1];
        if (!c.reason.empty()) {
            EXPECT_EQ(why, c.reason);
        }
    }
}

TEST_F(EntryStoreTest, NulBytesAndUnterminatedLastLines) {
    const std::string good = entry_text({"One", "Two"}, "Artist / Album");
    const std::size_t dtitle = good.find("DTITLE=");
    // Line numbers start at 1, so the line of DTITLE is the number of line feeds before it plus
    // one.
    const int dtitle_line = static_cast<int>(std::count(good.begin(), good.begin() + static_cast<long>(dtitle), '\n')) + 1;
    const std::string garbage_dtitle = "garbage character on line " + std::to_string(dtitle_line);
    std::string long_title = good;
    long_title.insert(dtitle + 7, std::string(300, 'x'));  // the piece after 255 bytes is unrecognized
    // An offset of dtitle + 7 is the start of the value, just behind "DTITLE=", and + 9 lies
    // inside it. Where a NUL takes the place of the final line feed, the bad line is the last one,
    // and its number equals the count of line feeds in good.
    struct {
        std::string text;
        std::string reason;  // empty: accepted
    } const cases[] = {
        {good, ""},
        {good.substr(0, good.size() - 1), ""},  // no line feed after PLAYORDER=
        // ... after a longer line, whose end must not count as a NUL byte.
        {[&] {
             std::string t = good.substr(0, good.size() - 1);
             t.insert(t.rfind("EXTT1=x") + 7, std::string(100, 'z'));
             return t;
         }(),
         ""},
        {std::string(good).insert(dtitle + 9, 1, '\0'), garbage_dtitle},
        {std::string(good).insert(dtitle, 1, '\0'), garbage_dtitle},
        {good.substr(0, good.size() - 1) + std::string(1, '\0'), "garbage character on line " +
             std::to_string(std::count(good.begin(), good.end(), '\n'))},
        {long_title, "unrecognized input on line " + std::to_string(dtitle_line + 1)},
        // NUL bytes in one line must not make the next, clean line look short.
        {std::string(good).insert(dtitle + 7, std::string(240, 'y') + std::string(3, '\0')), garbage_dtitle},
    };
    for (const auto& c : cases) {
        std::string why;
        db_entry_ptr e = read_text(c.text, &why);
        EXPECT_EQ(e != nullptr, c.reason.empty()) << why;
        if (!c.reason.empty()) {
            EXPECT_EQ(why, c.reason);
        }
    }
    // After a rejected line with NUL bytes the reader drains; a second entry
    // read from the same stream afterwards is read whole.
    const std::string two = std::string(good).insert(dtitle + 9, 1, '\0') + "\n" + good;
    std::FILE* f = fmemopen(const_cast<char*>(two.data()), two.size(), "r");
    char why[DB_REASON_SIZE];
    EXPECT_FALSE(db_read_entry(f, why, 0).entry);
    // DBR_SKIP_LEADING lets the reader pass over lines in front of the header, so the result
    // doesn't depend on where exactly the drain stopped.
    db_entry_ptr second = db_read_entry(f, why, DBR_SKIP_LEADING).entry;
    std::fclose(f);
    ASSERT_TRUE(second) << why;
    EXPECT_EQ(second->sections[SEC_TTITLE]->count, 2);
}

}  // namespace
