// The lookup commands (velk lscat, discid, velk query, velk read) and
// submissions (velk write) through velkd on a loopback connection, and the
// bundled sample database.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "db/entry.h"
#include "support/harness.h"
#include "support/session.h"

using namespace velktest;

namespace {

// The tests that need a handshake send this line after the greeting, through ready() or by hand
// once they have checked the 409 refusal. Its client name and version are also the default
// submitter of test entries.
const std::string HELLO = "velk hello tester box.example xcd 1.0";

// A table of contents: offsets in frames, length in seconds.
struct toc {
    // Offsets count 75 frames to the second from the same zero as length, so 150 is a start at
    // second 2. disc_id() reads the first element and therefore needs at least one track.
    std::vector<long> offsets;
    long length;
};

// The disc ID, computed here independently of velkd.
unsigned disc_id(const toc& t) {
    // Only the whole second of each start counts: 20000 / 75 is 266, which adds 2 + 6 + 6 = 14. A
    // start before second 1 adds nothing, because the inner loop ends at once.
    unsigned sum = 0;
    for (long o : t.offsets)
        for (long s = o / 75; s > 0; s /= 10) sum += static_cast<unsigned>(s % 10);
    // The top byte is the digit sum modulo 255, the middle 16 bits are the seconds from the first
    // start to the end, and the low byte is the track count. For offsets 150 and 20000 with length
    // 600 that is 2 + 14 = 16 (0x10), 600 - 2 = 598 (0x256) and 2, so 10025602. The length must
    // not be below the first start, or the middle field would spill over the digit sum.
    return ((sum % 255) << 24) | static_cast<unsigned>((t.length - t.offsets[0] / 75) << 8) |
           static_cast<unsigned>(t.offsets.size());
}

// Keeps leading zeros and lower case, since the result serves as a file name, as the DISCID value
// and as text to compare with velkd's replies. An ID such as 0802ba03 must not shrink to seven
// digits.
std::string hex(unsigned id) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", id);
    return b;
}

// "n off... len" as the query and discid commands take it.
std::string toc_words(const toc& t) {
    // The count comes from the vector, so the words are always consistent with each other: offsets
    // 150 and 20000 with length 600 give "2 150 20000 600". Tests that need a wrong count write
    // the command out by hand.
    std::string w = std::to_string(t.offsets.size());
    for (long o : t.offsets) w += " " + std::to_string(o);
    return w + " " + std::to_string(t.length);
}

// The defaults describe an entry that velkd accepts for both reading and posting. A test changes
// just the field it is about, so a rejection can be traced to that field.
struct entry_opts {
    std::string title = "Test Artist / Test Album";
    // Must bring its own leading comma, because it is joined directly to the computed ID.
    std::string extra_ids;            // appended to the DISCID line (",id...")
    std::string submitter = "xcd 1.0";  // empty: no submitter comment
    std::string extt0;                // EXTT0 value
    // A count that differs from the number of offsets makes the entry contradict itself, which the
    // write test uses to provoke a rejection. Zero is a real value and means no TTITLE line at
    // all, hence -1 as the default.
    int ttitles = -1;                 // -1: one per track
    bool playorder = true;
};

// The lines of an entry for the table of contents.
std::vector<std::string> entry_lines(const toc& t, const entry_opts& o = {}) {
    // The order of these lines matters: the read test compares velkd's reply with this list line
    // by line, adding just the line that velkd puts in itself.
    std::vector<std::string> l = {"# qorn test entry", "#", "# Track frame offsets:"};
    for (long off : t.offsets) l.push_back("#\t" + std::to_string(off));
    l.push_back("#");
    l.push_back("# Disc length: " + std::to_string(t.length) + " seconds");
    l.push_back("#");
    // The read test searches for this exact text to find where velkd inserts its "Processed by"
    // line, so a change here must be made there too.
    l.push_back("# Revision: 3");
    if (!o.submitter.empty()) l.push_back("# Submitted via: " + o.submitter);
    l.push_back("#");
    // The ID is always the one that belongs to the offsets, whatever name the entry is stored or
    // posted under. Tests get a mismatch by choosing another name, or add a second ID through
    // extra_ids.
    l.push_back("DISCID=" + hex(disc_id(t)) + o.extra_ids);
    l.push_back("DTITLE=" + o.title);
    // A negative value follows the track count. The EXTT lines below ignore this setting, so
    // ttitles = 3 on a two-track disc disturbs the TTITLE count alone.
    int n = o.ttitles < 0 ? static_cast<int>(t.offsets.size()) : o.ttitles;
    // Keys count from 0 and titles from 1, so the first line is "TTITLE0=Song 1".
    for (int i = 0; i < n; i++) l.push_back("TTITLE" + std::to_string(i) + "=Song " + std::to_string(i + 1));
    l.push_back("EXTD=");
    for (std::size_t i = 0; i < t.offsets.size(); i++)
        l.push_back("EXTT" + std::to_string(i) + "=" + (i == 0 ? o.extt0 : ""));
    if (o.playorder) l.push_back("PLAYORDER=");
    return l;
}

// The form for files on disk, with every line ended by a bare newline. Over the connection the
// separate lines of entry_lines() are sent instead.
std::string entry_text(const toc& t, const entry_opts& o = {}) {
    std::string s;
    for (const std::string& l : entry_lines(t, o)) s += l + "\n";
    return s;
}

// Many tests spell the ID out as a literal in file names, commands and expected replies, so
// changing these numbers means changing those literals as well.
const toc TWO = {{150, 20000}, 600};  // disc ID 10025602

// Greeting and handshake.
bool ready(inetd_session& s) { return greeted(s) && ask(s, HELLO).code() == 200; }

// Log lines whose message (after the fixed prefix) matches the pattern whole.
int log_count(const temp_install& inst, const std::string& pattern) {
    // The prefix is a date, a time and a bracketed pair of a decimal number and eight upper-case
    // hex digits. The caller's pattern is a regular expression joined in unchanged, so literal
    // text with special characters, such as a path, has to pass through quote() first.
    const std::regex re("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[\\d+,[0-9A-F]{8}\\] " + pattern + "$");
    int n = 0;
    // The log is read afresh on each call and covers all sessions of the installation so far, so
    // counts add up across sessions. Tests end the session with quit() before they count.
    for (const std::string& l : read_log(inst))
        if (std::regex_match(l, re)) n++;
    return n;
}

std::string quote(const std::string& text) {
    // Built once and kept, since compiling a regular expression costs far more than using it.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character, so each special character comes out
    // with a backslash before it: "a.b" becomes "a\.b".
    return std::regex_replace(text, special, R"(\$&)");
}

// The categories in velkd's order, from velk lscat.
std::vector<std::string> category_order(inetd_session& s) {
    std::vector<std::string> out;
    // Body lines still carry their CR LF. Cutting two characters leaves the bare name, ready to be
    // put into commands, paths and expected lines.
    for (std::string l : ask(s, "velk lscat").body) out.push_back(l.substr(0, l.size() - 2));
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Zero stands for a path that is missing or can't be examined. It differs from every mode the
    // tests expect, so a missing file fails the comparison.
    if (stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits together with set-uid, set-gid and sticky,
    // so an unexpected special bit shows up as a difference.
    return st.st_mode & 07777;
}

bool build_hash_file(const temp_install& inst) {
    // velkd is run as a separate process on the same access file, so the settings must have been
    // written before this call. The index records the entries present at that moment: an entry
    // removed later is still listed in it, which the inexact query test relies on.
    run_result r = run_velkd({"-a", inst.access_path(), "-f"});
    return r.status == 0;
}

// ---------------------------------------------------------------- lscat, discid

TEST(Lscat, ListsEveryCategoryAndTakesNoArguments) {
    temp_install inst({{"rock", "jazz", "misc"}, {}, {}, {}});
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    reply r = ask(s, "velk lscat");
    EXPECT_EQ(r.line, "210 OK, category list follows (until terminating `.')\r\n");
    ASSERT_TRUE(r.complete);
    std::vector<std::string> got = r.body;
    // Sorting both sides keeps the test independent of the order in which velkd lists its
    // categories. Tests that depend on that order ask for it through category_order().
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, crlf({"jazz", "misc", "rock"}));
    EXPECT_EQ(ask(s, "velk lscat extra").line, "500 Command syntax error.\r\n");
    quit(s);
}

TEST(Discid, RepliesWithTheDiscIdOrASyntaxError) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));  // no handshake needed

    std::string hundred = "discid 100";
    // The starts rise from 150 to 10050, which is second 134, and the length is 3000. Everything
    // but the count of 100 is in order, so the track limit alone can cause the refusal.
    for (int i = 0; i < 100; i++) hundred += " " + std::to_string(150 + i * 100);
    hundred += " 3000";
    const std::string syntax = "500 Command syntax error.\r\n";
    // The accepted IDs can be checked by hand. For "1 150 300" the digit sum is 2, 300 - 2 = 298
    // is 0x12a and there is one track, giving 02012a01. With length 266, equal to the second
    // start, the middle field is 264 or 0x108.
    struct {
        std::string line, answer;
    } cases[] = {
        {"discid 2 150 20000 600", "200 Disc ID is 10025602\r\n"},
        {"discid 1 150 300", "200 Disc ID is 02012a01\r\n"},
        {"DISCID 2 150 150 600", "200 Disc ID is 04025602\r\n"},  // equal offsets
        {"discid 2 150 20000 266", "200 Disc ID is 10010802\r\n"},  // length = last start
        {"discid 2 20000 150 600", syntax},   // descending
        {"discid 2 150 20000 100", syntax},   // shorter than the last offset
        {"discid 2 150 20000", syntax},       // word count
        {"discid 2 150 20000 600 7", syntax},
        {"discid", syntax},
        {"discid 0 600", syntax},             // no track
        {hundred, syntax},                    // more than 99 tracks
        {"discid 2 -150 20000 600", syntax},
        {"discid 2 150 20000 -600", syntax},
        {"discid -2 150 20000 600", syntax},
        {"discid 2 150 2e4 600", syntax},
        {"discid 2 150 99999999999 600", syntax},
        {"discid two 150 20000 600", syntax},
    };
    // All cases share one connection, so this also shows that a syntax error leaves the session
    // able to answer the next command.
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.line).line, c.answer) << c.line;
    quit(s);
}

// ---------------------------------------------------------------- query

TEST(Query, ExactMatchesByProtocolLevel) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    entry_opts rock, misc;
    rock.title = "Rock Band / Loud";
    misc.title = "Misc Band / Quiet";
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(TWO, rock)));
    ASSERT_TRUE(inst.add_entry("misc", "10025602", entry_text(TWO, misc)));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    // Which category comes first is up to velkd, so the expected replies are built from the order
    // it reports. The two titles differ to show that each line pairs a category with its own
    // entry.
    std::vector<std::string> order = category_order(s);
    ASSERT_EQ(order.size(), 2u);
    auto title = [&](const std::string& c) { return c == "rock" ? rock.title : misc.title; };
    const std::string q = "velk query 10025602 " + toc_words(TWO);

    // At level 3 the client gets a single 200 line even though two entries match, and it names the
    // first category in velkd's order. At level 4 the same query returns both as a list.
    EXPECT_EQ(ask(s, "proto 3").code(), 201);
    EXPECT_EQ(ask(s, q).line, "200 " + order[0] + " 10025602 " + title(order[0]) + "\r\n");

    EXPECT_EQ(ask(s, "proto 4").code(), 201);
    reply r = ask(s, q);
    EXPECT_EQ(r.line, "210 Found exact matches, list follows (until terminating `.')\r\n");
    EXPECT_EQ(r.body, crlf({order[0] + " 10025602 " + title(order[0]),
                            order[1] + " 10025602 " + title(order[1])}));
    quit(s);
    // Each form of answer has its own log line. The single reply logs the category and the ID,
    // while the list logs the number of matches.
    EXPECT_EQ(log_count(inst, "Query: successful " + order[0] + " 10025602"), 1);
    EXPECT_EQ(log_count(inst, "Query: 10025602 found 2 exact matches"), 1);
}

TEST(Query, OneExactMatchAtLevelFourAndCloseTocs) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(TWO)));
    // The second category holds a broken file under the same name: logged,
    // and the good entry is still found.
    ASSERT_TRUE(inst.add_entry("misc", "10025602", "# qorn\nnonsense\n"));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    EXPECT_EQ(ask(s, "proto 4").code(), 201);
    const std::string want = "200 rock 10025602 Test Artist / Test Album\r\n";
    EXPECT_EQ(ask(s, "velk query 10025602 " + toc_words(TWO)).line, want);
    // Offsets a few frames off still match exactly.
    EXPECT_EQ(ask(s, "velk query 10025602 2 180 20100 601").line, want);
    quit(s);
    // Both queries come across the broken file, hence two log lines, one for each.
    EXPECT_EQ(log_count(inst, "Failed to read DB entry " + quote(inst.dbdir()) + "/misc/10025602: .*"), 2);
}

TEST(Query, CollisionGoesToTheFuzzyQuery) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // Another two-track disc that also answers to 10025602.
    const toc other = {{150, 40000}, 900};
    entry_opts o;
    o.extra_ids = ",10025602";
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(other, o)));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    // No hash file: the fuzzy query finds nothing.
    EXPECT_EQ(ask(s, "velk query 10025602 " + toc_words(TWO)).line,
              "202 No match for disc ID 10025602.\r\n");
    quit(s);
    EXPECT_EQ(log_count(inst, "Discid collision on DB entry: 10025602"), 1);
    EXPECT_EQ(log_count(inst, "Query: unsuccessful 10025602"), 1);
}

TEST(Query, InexactMatchesInLengthOrderWithoutDeletedEntries) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // The four discs have four different IDs, so no stored entry can match exactly and the query
    // has to go through the index. Their offsets differ from the query by at most 100 frames, and
    // their lengths by at most 5 seconds.
    const toc query = {{150, 15000, 30000}, 700};
    const toc longer = {{150, 15100, 30100}, 705};
    const toc shorter = {{150, 14950, 29950}, 698};
    const toc middle = {{150, 15050, 30050}, 701};
    entry_opts a, b, c;
    a.title = "Longer";
    b.title = "Shorter";
    c.title = "Deleted";
    ASSERT_TRUE(inst.add_entry("misc", hex(disc_id(longer)), entry_text(longer, a)));
    ASSERT_TRUE(inst.add_entry("rock", hex(disc_id(shorter)), entry_text(shorter, b)));
    ASSERT_TRUE(inst.add_entry("rock", hex(disc_id(middle)), entry_text(middle, c)));
    // The index has to be built while all three entries exist. Removing one afterwards leaves an
    // index record that points to no file.
    ASSERT_TRUE(build_hash_file(inst));
    ASSERT_EQ(unlink((inst.dbdir() + "/rock/" + hex(disc_id(middle))).c_str()), 0);

    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    const std::string qid = hex(disc_id(query));
    reply r = ask(s, "velk query " + qid + " " + toc_words(query));
    EXPECT_EQ(r.line, "211 Found inexact matches, list follows (until terminating `.')\r\n");
    // The 698-second disc comes before the 705-second one, although it was added second and in
    // another category. The removed 701-second disc would have fallen between them. Here the body
    // is compared unsorted, because the order is part of what is tested.
    EXPECT_EQ(r.body, crlf({"rock " + hex(disc_id(shorter)) + " Shorter",
                            "misc " + hex(disc_id(longer)) + " Longer"}));
    quit(s);
    EXPECT_EQ(log_count(inst, "Query: " + qid + " found 2 fuzzy matches"), 1);
}

TEST(Query, MissingOrForeignHashFileGivesNoMatch) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(TWO)));
    const std::string hash = inst.workdir() + "/server/fuzzy_index";
    // This ID names no stored entry while the offsets are those of one, so only the index could
    // lead to a match. With a usable index missing, the answer must be 202 and not an error.
    const std::string q = "velk query 20025602 2 150 20000 600";
    {
        inetd_session s(inst);
        ASSERT_TRUE(ready(s));
        EXPECT_EQ(ask(s, q).line, "202 No match for disc ID 20025602.\r\n");
        quit(s);
    }
    EXPECT_EQ(log_count(inst, "Can't open hash file " + quote(hash) + " \\(\\d+\\)\\."), 1);

    ASSERT_TRUE(build_hash_file(inst));
    // The real index is built first and then altered in one byte, so the rest of the file stays as
    // velkd wrote it. The exclusive or with a non-zero value is certain to change that byte.
    std::string bytes = read_file(hash);
    ASSERT_GE(bytes.size(), 2404u);
    bytes[0] ^= 0x55;  // wrong magic
    ASSERT_TRUE(inst.write_file(hash, bytes));
    {
        inetd_session s(inst);
        ASSERT_TRUE(ready(s));
        EXPECT_EQ(ask(s, q).line, "202 No match for disc ID 20025602.\r\n");
        quit(s);
    }
    EXPECT_EQ(log_count(inst, "Bad fuzzy matching hash file: " + quote(hash) + "\\."), 1);
    // Counts both sessions together, one unsuccessful query with no index and one with the altered
    // index.
    EXPECT_EQ(log_count(inst, "Query: unsuccessful 20025602"), 2);
}

TEST(Query, BadArgumentsGiveTheSyntaxError) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(TWO)));
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    // The query itself is well formed, so the missing handshake is the sole reason for the
    // refusal. The same words succeed at the end of the test.
    EXPECT_EQ(ask(s, "velk query 10025602 " + toc_words(TWO)).line, "409 No handshake.\r\n");
    ASSERT_EQ(ask(s, HELLO).code(), 200);

    // The ID ends in 64, which is 100 in hex and so agrees with the track count. The request is
    // consistent in that respect and still goes over the limit.
    std::string hundred = "velk query 10025664 100";
    for (int i = 0; i < 100; i++) hundred += " " + std::to_string(150 + i * 100);
    hundred += " 3000";
    // Several cases slip past a simpler check. "0x025602" has the right eight characters but is
    // not all hex digits, and "0 600 0" has three words after the ID like a one-track request but
    // declares no track.
    const char* bad[] = {
        "velk query 100256021 2 150 20000 600",  // nine hex digits
        "velk query 0x025602 2 150 20000 600",
        "velk query 1002560g 2 150 20000 600",
        "velk query 10025602 2 150 -20000 600",  // negative offset
        "velk query 10025602 2 150 20OOO 600",   // not a number
        "velk query 10025602 2 150 20000 6OO",
        "velk query 10025602 -2 150 20000 600",
        "velk query 10025602 3 150 20000 600",   // word count disagrees with ntrks
        "velk query 10025602 1 150 20000 600",
        "velk query 10025602 2 150 20000",
        "velk query 10025602 0 600",             // no track
        "velk query 10025602 0 600 0",
        "velk query 10025602 2 150 99999999999 600",
    };
    for (const char* line : bad) EXPECT_EQ(ask(s, line).line, "500 Command syntax error.\r\n") << line;
    EXPECT_EQ(ask(s, hundred).line, "500 Command syntax error.\r\n");
    // The connection is still in order.
    EXPECT_EQ(ask(s, "velk query 10025602 " + toc_words(TWO)).code(), 200);
    quit(s);
}

// ---------------------------------------------------------------- read

TEST(Read, SendsTheNormalisedEntryAndLogsIt) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    entry_opts o;
    // The title has 82 characters so that the log has something to cut. The reply must carry it
    // whole, while the log line ends after 65 characters, at "That Is Long".
    o.title = "An Artist Whose Name Runs On And On / An Album Title That Is Long Enough To Be Cut";
    o.extt0 = "Live take";
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry_text(TWO, o)));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    reply r = ask(s, "velk read rock 10025602");
    EXPECT_EQ(r.line, "210 rock 10025602 CD database entry follows (until terminating `.')\r\n");
    ASSERT_TRUE(r.complete);

    std::vector<std::string> want = entry_lines(TWO, o);
    auto rev = std::find(want.begin(), want.end(), "# Revision: 3");
    ASSERT_NE(rev, want.end());
    // The expected reply is the stored entry plus this one line directly below the revision. The
    // version and patch level come from the build's own constants, so a new release needs no
    // change here.
    want.insert(rev + 1, std::string("# Processed by: velkd v") + VELKD_VERSION + "PL" +
                             std::to_string(VELKD_PATCHLEVEL) + " " + DB_PROCESSED_BY_NOTE);
    EXPECT_EQ(r.body, crlf(want));
    quit(s);
    // The title is cut before it is quoted. The other way round, the added backslashes would count
    // towards the 65 characters.
    EXPECT_EQ(log_count(inst, "Read: rock 10025602 user:[0-9a-f]{8} " + quote(o.title.substr(0, 65))), 1);
}

TEST(Read, StripsExtendedTrackDataFromTheReplyOnly) {
    temp_install inst({{"misc", "rock"}, {{"strip_ext", "true"}}, {}, {}});
    ASSERT_TRUE(inst.ok());
    entry_opts o;
    o.extt0 = "Recorded in one take";
    const std::string text = entry_text(TWO, o);
    ASSERT_TRUE(inst.add_entry("rock", "10025602", text));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    reply r = ask(s, "velk read rock 10025602");
    ASSERT_EQ(r.code(), 210);
    // The key has to stay with an empty value, not vanish, so the entry keeps one EXTT line per
    // track.
    EXPECT_NE(std::find(r.body.begin(), r.body.end(), "EXTT0=\r\n"), r.body.end());
    for (const std::string& l : r.body) EXPECT_EQ(l.find("Recorded"), std::string::npos) << l;
    quit(s);
    // Compares the whole file with what was stored, so stripping that leaked from the reply into
    // the database would be noticed.
    EXPECT_EQ(read_file(inst.dbdir() + "/rock/10025602"), text);
}

TEST(Read, RefusalsAndNothingOutsideTheDatabase) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string text = entry_text(TWO);
    ASSERT_TRUE(inst.add_entry("rock", "10025602", text));
    // Has an ID but no offsets, length or titles, so the file exists and still can't be read as an
    // entry. That separates the 403 reply from the 401 for a file that isn't there.
    ASSERT_TRUE(inst.add_entry("rock", "0badf00d", "# qorn\nDISCID=0badf00d\n"));
    // Valid entries outside every category directory.
    ASSERT_TRUE(inst.write_file(inst.dbdir() + "/10025602", text));
    // These copies sit where a category used as a plain path would lead: "." and "rock/.." to the
    // database directory, ".." to the root above it, and "../post/rock" to the posted entries.
    // With no file there, a failed lookup could pass for a proper refusal.
    ASSERT_TRUE(inst.write_file("10025602", text));
    ASSERT_TRUE(inst.write_file("post/rock/10025602", text));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    const std::string syntax = "500 Command syntax error.\r\n";
    struct {
        std::string line, answer;
    } cases[] = {
        {"velk read nosuchcat 10025602", "501 Invalid category: nosuchcat\r\n"},
        {"velk read Rock 10025602", "501 Invalid category: Rock\r\n"},
        {"velk read . 10025602", "501 Invalid category: .\r\n"},
        {"velk read .. 10025602", "501 Invalid category: ..\r\n"},
        {"velk read ../post/rock 10025602", "501 Invalid category: ../post/rock\r\n"},
        {"velk read rock/.. 10025602", "501 Invalid category: rock/..\r\n"},
        {"velk read rock 1f025602", "401 rock 1f025602 No such CD entry in database.\r\n"},
        {"velk read rock 0badf00d", "403 rock 0badf00d CD database entry corrupt.\r\n"},
        {"velk read rock 0BADF00D", "403 rock 0badf00d CD database entry corrupt.\r\n"},
        {"velk read rock 100256021", syntax},
        {"velk read rock ../10025602", syntax},
        {"velk read rock", syntax},
        {"velk read rock 10025602 x", syntax},
    };
    for (const auto& c : cases) {
        reply r = ask(s, c.line);
        EXPECT_EQ(r.line, c.answer) << c.line;
        // A refusal must be a single line. Any body here would mean that entry data had been sent
        // along with it.
        EXPECT_TRUE(r.body.empty()) << c.line;
    }
    quit(s);
    EXPECT_EQ(log_count(inst, "Read: rock 1f025602 failed"), 1);
    // Two lines, because the lower-case and the upper-case request both reach the same file. The
    // upper-case ID is also echoed in lower case in the reply.
    EXPECT_EQ(log_count(inst, "Failed to read DB entry " + quote(inst.dbdir()) + "/rock/0badf00d: .*"), 2);
}

// ---------------------------------------------------------------- write

// Sends velk write with the entry; returns the 320 line and the final reply.
std::pair<std::string, std::string> write_entry(inetd_session& s, const std::string& cmd,
                                                const std::vector<std::string>& lines) {
    reply first = ask(s, cmd);
    // Without a 320 the server expects commands, not data. Sending the entry anyway would have
    // each of its lines taken as a command and put later replies out of step.
    if (first.code() != 320) return {first.line, ""};
    // Lines go out as they are, with no escaping of a leading dot. The entries built here start
    // their lines with "#" or a key, so none of them can be mistaken for the terminator.
    for (const std::string& l : lines) s.send_line(l);
    s.send_line(".");
    return {first.line, s.read_reply().line};
}

const std::string ASK_DATA = "320 OK, input VELK data (terminate with `.')\r\n";

TEST(Write, PostsIntoANewCategoryDirectoryAndReplacesEarlierPosts) {
    temp_install inst({{"misc", "rock"}, {{"db_dir_mode", "0775"}, {"db_file_mode", "0664"}}, {}, {}});
    ASSERT_TRUE(inst.ok());
    // rmdir() removes only an empty directory, so this also confirms that nothing has been posted
    // before the test starts.
    ASSERT_EQ(rmdir(inst.postdir().c_str()), 0);  // postdir too is made on demand
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));

    entry_opts first, second;
    first.title = "First / Take";
    second.title = "Second / Take";
    auto r1 = write_entry(s, "velk write rock 10025602", entry_lines(TWO, first));
    EXPECT_EQ(r1.first, ASK_DATA);
    EXPECT_EQ(r1.second, "200 VELK entry accepted.\r\n");
    // Posts the same category and ID again in the same session. The second text must replace the
    // first completely, as the file checks below confirm.
    auto r2 = write_entry(s, "velk write rock 10025602", entry_lines(TWO, second));
    EXPECT_EQ(r2.second, "200 VELK entry accepted.\r\n");
    quit(s);

    const std::string dir = inst.postdir() + "/rock";
    EXPECT_EQ(mode_of(inst.postdir()), 0775u);
    EXPECT_EQ(mode_of(dir), 0775u);
    EXPECT_EQ(mode_of(dir + "/10025602"), 0664u);
    // Lists the directory to make sure that the second post left one file, with no copy of the
    // first under another name. Names starting with a dot are passed over, which includes "." and
    // "..".
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"10025602"});
    const std::string posted = read_file(dir + "/10025602");
    EXPECT_NE(posted.find("DTITLE=Second / Take\n"), std::string::npos) << posted;
    EXPECT_EQ(posted.find("First"), std::string::npos) << posted;
    // The line is not in the entry that was sent, so finding it shows that velkd writes out its
    // own form of the entry and not the raw input.
    EXPECT_NE(posted.find("# Processed by: velkd v"), std::string::npos) << posted;
    EXPECT_EQ(log_count(inst, "Write: \\(via VELKP - [^)]+\\) rock 10025602 Second / Take"), 1);
}

TEST(Write, RejectedEntriesNameTheirReason) {
    temp_install inst({{"misc", "rock"}, {}, std::vector<std::string>{
        "host_perms: - default connect post update get put nopasswd",
        "client_perms: s disallow badcd - -"}, {}});
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));

    entry_opts none, bad, count;
    none.submitter = "";
    bad.submitter = "badcd 2.0";
    // With two offsets this produces TTITLE0 to TTITLE2, hence the 3 against 2 in the expected
    // reason.
    count.ttitles = 3;
    std::vector<std::string> cut = entry_lines(TWO);
    cut.pop_back();  // "." before PLAYORDER
    struct {
        std::string cmd;
        std::vector<std::string> lines;
        std::string answer;
    } cases[] = {
        {"velk write rock 20025602", entry_lines(TWO),
         "501 Entry rejected: discid 20025602 is not in the DB entry.\r\n"},
        {"velk write rock 10025602", entry_lines(TWO, none),
         "501 Entry rejected: missing submitter in comments.\r\n"},
        {"velk write rock 10025602", entry_lines(TWO, bad),
         "501 Entry rejected: unauthorized client/revision: badcd 2.0.\r\n"},
        {"velk write rock 10025602", entry_lines(TWO, count),
         "501 Entry rejected: # of TTITLE fields (3) does not match # of trks (2).\r\n"},
        {"velk write rock 10025602", cut,
         "501 Entry rejected: unexpected end on line " + std::to_string(cut.size() + 1) + ".\r\n"},
    };
    for (const auto& c : cases) {
        auto r = write_entry(s, c.cmd, c.lines);
        EXPECT_EQ(r.first, ASK_DATA) << c.answer;
        EXPECT_EQ(r.second, c.answer);
        // The whole entry was consumed: the next command is answered normally.
        EXPECT_EQ(ask(s, "velk lscat").code(), 210) << c.answer;
    }
    quit(s);
    // Rejected entries must leave nothing behind, neither under the ID in the offsets nor under
    // the mismatched ID of the first case.
    EXPECT_FALSE(access((inst.postdir() + "/rock/10025602").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((inst.postdir() + "/rock/20025602").c_str(), F_OK) == 0);
    EXPECT_EQ(log_count(inst, "Failed to write DB entry: discid 20025602 is not in the DB entry\\."), 1);
}

TEST(Write, RefusalsBeforeTheData) {
    const std::string syntax = "500 Command syntax error.\r\n";
    // Each of these is refused on the command line itself, so no entry follows. "-1002560" is
    // eight characters long, so a check of the length alone would let it through.
    struct {
        std::string cmd, answer;
    } cases[] = {
        {"velk write rock", syntax},
        {"velk write rock 10025602 x", syntax},
        {"velk write rock 100256021", syntax},
        {"velk write rock -1002560", syntax},
        {"velk write nosuch 10025602", "501 Invalid category: nosuch\r\n"},
        {"velk write .. 10025602", "501 Invalid category: ..\r\n"},
        {"velk write ../db/rock 10025602", "501 Invalid category: ../db/rock\r\n"},
        {"velk write rock/.. 10025602", "501 Invalid category: rock/..\r\n"},
    };
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    EXPECT_EQ(ask(s, "velk write rock 10025602").line, "409 No handshake.\r\n");
    ASSERT_EQ(ask(s, HELLO).code(), 200);
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.cmd).line, c.answer) << c.cmd;
    quit(s);
    // Looks where "../db/rock" and ".." lead when followed from the post directory's side, to show
    // that the refused commands created no file near those places.
    EXPECT_FALSE(access((inst.root() + "/db/10025602").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((inst.root() + "/10025602").c_str(), F_OK) == 0);

    // Posting not allowed for the host.
    temp_install nopost({{"misc", "rock"}, {}, std::vector<std::string>{
        "host_perms: - default connect nopost update get put nopasswd"}, {}});
    ASSERT_TRUE(nopost.ok());
    inetd_session n(nopost);
    ASSERT_TRUE(ready(n));
    EXPECT_EQ(ask(n, "velk write rock 10025602").line, "401 Permission denied.\r\n");
    quit(n);

    // A host whose rule names a password may post and update only once it
    // has validated; before that both are refused like get and put.
    temp_install locked({{"misc", "rock"}, {}, std::vector<std::string>{
        "host_perms: - default connect post update get put somelabel"}, {}});
    ASSERT_TRUE(locked.ok());
    inetd_session l(locked);
    ASSERT_TRUE(ready(l));
    EXPECT_EQ(ask(l, "velk write rock 10025602").line, "401 Permission denied.\r\n");
    EXPECT_EQ(ask(l, "update").line, "401 Permission denied.\r\n");
    quit(l);
}

TEST(Write, UnusablePostDirectories) {
    struct {
        const char* what;
        std::string postdir;  // relative to the root
        bool plain_file;
        std::string log;      // pattern after the root path
    } cases[] = {
        {"plain file", "postfile", true, "/postfile is not a directory\\."},
        {"parent missing", "no/such/post", false, "Failed to create post dir .*/no/such/post\\."},
    };
    for (const auto& c : cases) {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        if (c.plain_file) {
            ASSERT_TRUE(inst.write_file(c.postdir, "not a directory\n"));
        }
        // The new setting has to be written out before the session starts, as velkd reads it from
        // the access file.
        inst.set("postdir", inst.root() + "/" + c.postdir);
        ASSERT_TRUE(inst.write_access());
        inetd_session s(inst);
        ASSERT_TRUE(ready(s));
        // An unusable post directory is reported straight away, in place of the 320, so the client
        // never sends its entry. This differs from the case below, where only the category
        // directory is unusable and the failure comes after the data.
        EXPECT_EQ(ask(s, "velk write rock 10025602").line, "402 File access failed.\r\n") << c.what;
        quit(s);
        EXPECT_EQ(log_count(inst, ".*" + c.log), 1) << c.what;
    }

    // The category directory under postdir is a plain file: the entry is
    // read, then posting fails for a file reason.
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.write_file("post/rock", "in the way\n"));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    auto r = write_entry(s, "velk write rock 10025602", entry_lines(TWO));
    EXPECT_EQ(r.first, ASK_DATA);
    EXPECT_EQ(r.second, "402 Server error: file access failed.\r\n");
    quit(s);
    EXPECT_EQ(log_count(inst, quote(inst.postdir()) + "/rock is not a directory\\."), 1);
    EXPECT_EQ(log_count(inst, "Failed to write DB entry: file access failed\\."), 1);
}

// ---------------------------------------------------------------- sample database

// Offsets and length of an entry file, read the plain way.
toc file_toc(const std::string& text) {
    // Starts with no offsets and length 0, which is what the caller gets when the offset heading
    // is missing. The caller treats an empty list as a failure.
    toc t{{}, 0};
    std::size_t pos = text.find("# Track frame offsets:\n");
    if (pos == std::string::npos) return t;
    // Moves from the heading to the start of the next line. The loop then takes lines for as long
    // as they begin with "#" and a tab, and the plain "#" after the last offset ends it.
    pos = text.find('\n', pos) + 1;
    while (pos < text.size() && text.compare(pos, 2, "#\t") == 0) {
        t.offsets.push_back(std::stol(text.substr(pos + 2)));
        pos = text.find('\n', pos) + 1;
    }
    std::size_t len = text.find("# Disc length: ");
    // The label is 15 characters long, so conversion starts at the number and stops at the space
    // before "seconds".
    if (len != std::string::npos) t.length = std::stol(text.substr(len + 15));
    return t;
}

TEST(SampleDatabase, EveryEntryReadsUnderVelkdsOwnDiscId) {
    const std::string db = std::string(source_dir()) + "/examples/demo/db";
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // velkd reads the sample entries where they lie in the source tree, in place of the
    // installation's own empty database. The test sends only queries that read, so the samples
    // stay unchanged.
    inst.set("velkdir", db);
    ASSERT_TRUE(inst.write_access());
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    std::vector<std::string> cats = category_order(s);
    EXPECT_GE(cats.size(), 4u);
    int entries = 0;
    for (const std::string& c : cats) {
        DIR* d = opendir((db + "/" + c).c_str());
        ASSERT_NE(d, nullptr) << c;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.') continue;
            toc t = file_toc(read_file(db + "/" + c + "/" + name));
            ASSERT_FALSE(t.offsets.empty()) << c << "/" << name;
            // The file name is the expected ID. An entry stored under a name that doesn't follow
            // from its own offsets and length fails here, and so does a name in upper case.
            EXPECT_EQ(ask(s, "discid " + toc_words(t)).line, "200 Disc ID is " + name + "\r\n")
                << c << "/" << name;
            EXPECT_EQ(ask(s, "velk read " + c + " " + name).code(), 210) << c << "/" << name;
            entries++;
        }
        closedir(d);
    }
    // A lower bound lets the sample grow freely, yet keeps the test from passing when the
    // directories are empty and the loop checks nothing.
    EXPECT_GE(entries, 30);
    quit(s);
}

// The answers the README shows: a disc in two categories, and a disc whose
// two pressings are found by an inexact query.
TEST(SampleDatabase, ShowsExactAndInexactAnswers) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inst.set("velkdir", std::string(source_dir()) + "/examples/demo/db");
    ASSERT_TRUE(inst.write_access());
    // The inexact query below depends on this index. It is built from the sample entries but kept
    // in the installation's work directory.
    ASSERT_TRUE(build_hash_file(inst));
    inetd_session s(inst);
    ASSERT_TRUE(ready(s));
    ASSERT_EQ(ask(s, "proto 4").code(), 201);
    reply exact = ask(s, "velk query 6d08ba08 8 157 17957 43172 53006 73027 98790 116375 147337 2236");
    EXPECT_EQ(exact.code(), 210);
    std::vector<std::string> got = exact.body;
    // The order of the two categories is velkd's own choice, so the lines are sorted before they
    // are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, crlf({"misc 6d08ba08 The Copper Kites / Crossing Signals",
                         "rock 6d08ba08 The Copper Kites / Crossing Signals"}));
    reply inexact = ask(s, "velk query 7508f50a 10 181 10747 36292 61014 72763 83425 93497 "
                           "113028 125416 145066 2295");
    EXPECT_EQ(inexact.code(), 211);
    // Compared without sorting, as inexact matches come in order of length. The middle digits of
    // the IDs show it: 8f4 is 2292 seconds and 8f7 is 2295, while the query's 8f5 is 2293 and
    // matches neither exactly.
    EXPECT_EQ(inexact.body, crlf({"jazz 6f08f40a Odile Varga / Night Trains",
                                  "jazz 8108f70a Odile Varga / Night Trains (second pressing)"}));
    quit(s);
}

}  // namespace
