// Log statistics: counter lists, the line parsers, the argument rules and
// the log command's summary and raw modes over a log written by log_msg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/perms.h"
#include "protocol/hello.h"
#include "core/process.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "log/stats.h"
#include "protocol/handlers.h"
#include "support/unit_env.h"

namespace {

// ---- Counter lists -------------------------------------------------------------

struct list_guard {
    // The list may come back null, so the tests check it before use and the destructor skips it
    // then. Freeing in the destructor also covers a test that leaves early through a failed
    // ASSERT.
    list_head* l = counter_list_new();
    ~list_guard() {
        if (l != nullptr) list_free(l);
    }
};

// Collects the names in stored order. The list is a ring closed by its head, so the walk ends on
// reaching the head and not on a null pointer; an empty list gives no names.
std::vector<std::string> names_in_order(list_head* l) {
    std::vector<std::string> out;
    for (list_entry* e = l->first(); e != l->head(); e = e->next)
        out.push_back(reinterpret_cast<const counter_item*>(e->data)->name);
    return out;
}

TEST(CounterList, KeepsNameOrderAndMergesLetterCase) {
    list_guard g;
    ASSERT_NE(g.l, nullptr);
    // Three spellings of one name become one entry, which keeps the spelling that came first,
    // "Xcd", with a count of 3. "webtag" stands before "Xcd" because order ignores case too; by
    // character code the capital X would come first.
    for (const char* n : {"webtag", "Xcd", "alpha", "XCD", "beta", "xcd"})
        ASSERT_TRUE(count_item(g.l, n, nullptr));
    EXPECT_EQ(names_in_order(g.l), (std::vector<std::string>{"alpha", "beta", "webtag", "Xcd"}));
    std::vector<const counter_item*> s = sorted_items(g.l);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0]->name, "Xcd");
    EXPECT_EQ(s[0]->count, 3);
}

TEST(CounterList, SubKeysCountDistinctOnly) {
    list_guard g;
    ASSERT_NE(g.l, nullptr);
    // Five calls, but a repeated pair of name and sub-key adds nothing: "t" has the distinct
    // sub-keys 00000001 and 00000002 and so counts 2, not 4. The same sub-key under "u" is
    // separate and counts there.
    const char* calls[][2] = {{"t", "00000001"}, {"t", "00000001"}, {"t", "00000001"},
                              {"t", "00000002"}, {"u", "00000001"}};
    for (auto& c : calls) ASSERT_TRUE(count_item(g.l, c[0], c[1]));
    std::vector<const counter_item*> s = sorted_items(g.l);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->name, "t");
    EXPECT_EQ(s[0]->count, 2);
    ASSERT_NE(s[0]->sub, nullptr);
    EXPECT_EQ(s[0]->sub->count, 2);
    EXPECT_EQ(s[1]->count, 1);
}

TEST(CounterList, SortsByCountThenNameIgnoringCase) {
    list_guard g;
    ASSERT_NE(g.l, nullptr);
    // Fed in an order that is neither by count nor by name. The result is echo with 3, then bravo
    // and Charlie with 2, then Alpha and delta with 1; by character code Charlie would stand
    // before bravo.
    struct {
        const char* name;
        int times;
    } feed[] = {{"delta", 1}, {"Charlie", 2}, {"bravo", 2}, {"Alpha", 1}, {"echo", 3}};
    for (auto& f : feed)
        for (int i = 0; i < f.times; i++) ASSERT_TRUE(count_item(g.l, f.name, nullptr));
    std::vector<std::string> got;
    for (const counter_item* it : sorted_items(g.l)) got.push_back(it->name);
    EXPECT_EQ(got, (std::vector<std::string>{"echo", "bravo", "Charlie", "Alpha", "delta"}));
}

// ---- Line parsers ----------------------------------------------------------------

TEST(LogLineParse, Prefix) {
    // Two separate answers are tested: whether a line starts with a message prefix at all, and
    // whether the time in it exists. Month 13 or February 29 of 2001 still makes a message with
    // readable flags, only without a usable time. The canonical form is year, month, day, hour,
    // minute and second in four digits each, so text order is time order.
    struct {
        const char* line;
        bool message;
        bool valid_time;
        const char* canonical;
        std::uint32_t flags;
    } cases[] = {
        {"07/04/2000 13:05:09 [01234,00000028] Query", true, true, "200000070004001300050009",
         0x28},
        {"12/31/99 23:59:59 [1,FFFFFFFF] two-digit year", true, true, "199900120031002300590059",
         0xFFFFFFFF},
        {"01/02/05 03:04:05 [7,4] x", true, true, "200500010002000300040005", 0x4},
        {"13/45/2001 03:04:05 [42,4] month 13", true, false, "", 0x4},
        {"02/29/2001 00:00:00 [42,4] no leap day", true, false, "", 0x4},
        {"07/04/12000 13:05:09 [42,4] five-digit year", true, false, "", 0x4},
        {"07/04/2000 13:05:09 [01234] no flags", false, false, "", 0},
        {"07/04/2000 13:05:09 01234,4] no bracket", false, false, "", 0},
        {"Input: \"quit\"", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_line_prefix p;
        ASSERT_EQ(scan_log_prefix(c.line, p), c.message);
        // Without a prefix the fields mean nothing, so they are not looked at.
        if (!c.message) continue;
        EXPECT_EQ(p.flags, c.flags);
        char when[CANONICAL_TIME_LEN + 1] = {};
        ASSERT_EQ(log_prefix_time(p, when), c.valid_time);
        if (c.valid_time) {
            EXPECT_STREQ(when, c.canonical);
        }
    }
}

TEST(LogLineParse, ConnectionLines) {
    const char* P = "07/04/2000 13:05:09 [01234,00000001] ";
    // fields tells how much of the line could be read: 4 for a full line, 2 when only the
    // interface and the text after it are there, 0 for another message. Without a handshake the
    // rest of the line lands in user, so that text is not a user name unless fields is 4.
    struct {
        std::string line;
        int fields;
        const char* iface;
        const char* user;
        const char* remote;
        const char* client;
        const char* counted_as;
    } cases[] = {
        {std::string(P) + "Connect [velkp]: al@a.example (h1.example) using xcd 1.0", 4, "velkp",
         "al", "h1.example", "xcd", "velkp"},
        {std::string(P) + "Connect [HTTP]: bo@b (10.0.0.1) using web-tag 2", 4, "HTTP", "bo",
         "10.0.0.1", "web-tag", "HTTP"},
        {std::string(P) + "Connect [submit_mail]: c@d (e) using mailer 3", 4, "submit_mail", "c", "e",
         "mailer", "Unknown"},
        {std::string(P) + "Connect [bogus]: c@d (e) using mailer 3", 4, "bogus", "c", "e", "mailer",
         "Unknown"},
        {std::string(P) + "Connect [velkp]: h5.example, no handshake.", 2, "velkp",
         "h5.example, no handshake.", "", "", "velkp"},
        {std::string(P) + "Connected somewhere", 0, "", "", "", "", "Unknown"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_connect_fields f;
        scan_connect_line(c.line.c_str(), f);
        EXPECT_EQ(f.fields, c.fields);
        EXPECT_STREQ(f.iface, c.iface);
        EXPECT_STREQ(f.user, c.user);
        EXPECT_STREQ(f.remote, c.remote);
        EXPECT_STREQ(f.client, c.client);
        // The interface is counted under a known name or as "Unknown": "submit_mail" is read from
        // the line correctly and still counts as "Unknown", just like "bogus" and a line that
        // gives no interface.
        EXPECT_STREQ(log_interface_name(f), c.counted_as);
    }
}

TEST(LogLineParse, ReadLines) {
    const char* P = "07/04/2000 13:05:09 [01234,00000408] ";
    // The user number is read as hex. The title runs to the end of the line without its line feed
    // and is cut to fit LOG_TITLE_MAX characters. A line that stops after the user number, or has
    // another word in place of "user:", is refused.
    struct {
        std::string line;
        bool ok;
        std::uint32_t user;
        const char* title;
    } cases[] = {
        {std::string(P) + "Read: rock 12345678 user:0000beef Artist / Title\n", true, 0xbeef,
         "Artist / Title"},
        {std::string(P) + "Read: rock 12345678 user:ffffffff " + std::string(70, 'x'), true,
         0xffffffff, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {std::string(P) + "Read: rock 12345678 user:0000beef", false, 0, ""},
        {std::string(P) + "Read: rock 12345678 uid:0000beef T", false, 0, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::uint32_t user = 0;
        char title[LOG_TITLE_MAX + 1];
        ASSERT_EQ(scan_read_line(c.line.c_str(), user, title), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(user, c.user);
        EXPECT_STREQ(title, c.title);
    }
}

// ---- Arguments and ranges ----------------------------------------------------------

TEST(LogArgs, Accepted) {
    // Letter case does not matter in words and options, and a filter number is hex with or without
    // 0x, so "800" is 0x800. A list length that is no number becomes 0, as in "-L abc". An option
    // at the end without its value is left as a time word: "get -f" gives time_words 1, for the
    // range check to deal with.
    struct {
        const char* line;
        bool raw;
        std::uint32_t filter;
        int list_len;
        bool day;
        int days;
        int time_words;
    } cases[] = {
        {"log", false, 0xFFFFFFFF, 30, false, 1, 0},
        {"log GET -F ERRORS", true, 0x4, 30, false, 1, 0},
        {"log get -f 800", true, 0x800, 30, false, 1, 0},
        {"log get -f 0x20", true, 0x20, 30, false, 1, 0},
        {"log get -f all -l 5 day 3", true, 0xFFFFFFFF, 5, true, 3, 0},
        {"log -l 200 day", false, 0xFFFFFFFF, 200, true, 1, 0},
        {"log -L abc 10", false, 0xFFFFFFFF, 0, false, 1, 1},
        {"log Day", false, 0xFFFFFFFF, 30, true, 1, 0},
        {"log 9 10", false, 0xFFFFFFFF, 30, false, 1, 2},
        {"log get -f", true, 0xFFFFFFFF, 30, false, 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        arg_record a;
        split_text(a, c.line, 0);
        log_args r;
        // An empty string means that the arguments were accepted; otherwise it would be the error
        // text. The 1 skips the command name in the words.
        EXPECT_EQ(parse_log_args(a.words, a.nwords, 1, true, r), "");
        EXPECT_EQ(r.raw, c.raw);
        EXPECT_EQ(r.filter, c.filter);
        EXPECT_EQ(r.list_len, c.list_len);
        EXPECT_EQ(r.day, c.day);
        EXPECT_EQ(r.days, c.days);
        EXPECT_EQ(r.time_words, c.time_words);
    }
}

TEST(LogRange, DaysBackFromNow) {
    std::time_t now = 1000000000;
    struct {
        int days;
        std::time_t start;
    } cases[] = {{1, now - 86400}, {2, now - 2 * 86400}, {2000000000, 0}};
    for (auto& c : cases) {
        log_args a;
        a.day = true;
        a.days = c.days;
        log_range r;
        ASSERT_EQ(resolve_log_range(a, now, r), "");
        char start[CANONICAL_TIME_LEN + 1], end[CANONICAL_TIME_LEN + 1];
        time_to_canonical(c.start, start);
        time_to_canonical(now, end);
        // A range by days is a limited one even when its start is held at 0, so messages later
        // than now are still left out.
        EXPECT_FALSE(r.whole);
        EXPECT_STREQ(r.start, start) << c.days;
        EXPECT_STREQ(r.end, end);
    }
}

// ---- The log command ---------------------------------------------------------------------

const char* SUMMARY_210 = "210 OK, log summary follows (until terminating `.')\r\n";
const char* RAW_211 = "211 OK, log follows (until terminating `.')\r\n";

// Runs the log command in this process: its replies go to a temporary file instead of a socket,
// and run reads back what one command added. The log itself is written with log_msg into the
// test's work directory, with a few lines appended as raw text.
class log_command_test : public workdir_test {
protected:
    std::FILE* out = nullptr;
    session s;

    void SetUp() override {
        // The base class goes first, since it prepares the settings and the work directory that
        // the log needs; TearDown goes in the opposite order.
        workdir_test::SetUp();
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        s.io = connection(-1, out);
        // By default a raw download is allowed. RawNeedsGetPermission changes these two fields to
        // have it refused.
        s.perms.get_denied = false;
        s.perms.pw = PW_NONE;
    }
    void TearDown() override {
        // out is still null when SetUp failed before or at the opening of the file.
        if (out != nullptr) std::fclose(out);
        workdir_test::TearDown();
    }

    // Runs one command line and returns everything it replied.
    std::string run(const char* line) {
        std::fflush(out);
        // The replies pile up in one file; the position before and after the command marks out the
        // part that belongs to it.
        long from = std::ftell(out);
        arg_record a;
        split_text(a, line, 0);
        cmd_log(s, a);
        std::fflush(out);
        long to = std::ftell(out);
        std::string text(static_cast<std::size_t>(to - from), '\0');
        std::fseek(out, from, SEEK_SET);
        std::size_t n = std::fread(text.data(), 1, text.size(), out);
        text.resize(n);
        // Back to the end, so the next reply does not overwrite an earlier one. C also demands a
        // positioning call between reading and writing on the same stream.
        std::fseek(out, 0, SEEK_END);
        return text;
    }

    static void connect(const char* iface, const char* user, const char* host, const char* remote,
                        const char* client, const char* version) {
        log_msg(LOG_HELLO, "Connect [%s]: %s@%s (%s) using %s %s", iface, user, host, remote,
                client, version);
    }
    // The user number is made from user, host and remote, so the same three give the same number
    // on each call. This is what lets the summary count a reader of a title once.
    static void read(const char* user, const char* host, const char* remote, const char* cat,
                     unsigned id, const char* title) {
        log_msg(LOG_ACCESS | LOG_READ, "Read: %s %08x user:%08x %.65s", cat, id,
                make_user_id(user, host, remote), title);
    }

    // Lines appended as they are (fixed times, a bad date, no final line feed).
    void append_raw(const std::string& text) {
        std::ofstream f(cfg().log_path, std::ios::app | std::ios::binary);
        f << text;
    }

    // Connections over several interfaces and clients, one title read three
    // times by one user, queries, a post, errors; plus three lines with fixed
    // times: an old post, an invalid date, a future access.
    void write_fixture() {
        connect("velkp", "alice", "a.example", "h1.example", "xcd", "1.0");
        connect("velkp", "bob", "b.example", "h2.example", "xcd", "1.1");
        connect("http", "carol", "c.example", "h3.example", "webtag", "2.0");
        connect("submit_mail", "dave", "d.example", "h4.example", "mailer", "3");
        // The same user again with interface and client in capitals: it must add to the counts of
        // velkp and xcd without making a fifth user.
        connect("VELKP", "alice", "a.example", "h1.example", "XCD", "1.0");
        log_msg(LOG_HELLO, "Connect [%s]: %s, no handshake.", "velkp", "h5.example");
        log_msg(LOG_INPUT, "Input: \"%s\"", "velk read rock 12345678");
        // Three reads by one user count once for the title. With the read by the second user the
        // title gets 2, while "Entries read" counts all five reads.
        for (int i = 0; i < 3; i++)
            read("alice", "a.example", "h1.example", "rock", 0x12345678, "Artist / Title");
        read("bob", "b.example", "h2.example", "rock", 0x12345678, "Artist / Title");
        read("carol", "c.example", "h3.example", "misc", 0xabcdef01, "Other / Disc");
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: %s", "12345678 found");
        log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query: %s", "abcdef01 found");
        log_msg(LOG_ACCESS | LOG_QUERY_FAIL, "Query: %s", "0000ffff not found");
        log_msg(LOG_ACCESS | LOG_FUZZY, "Query: %s", "0000eeee fuzzy");
        log_msg(LOG_INFO | LOG_POST, "Write: %s", "rock 12345678 from alice");
        log_msg(LOG_ERRORS | LOG_NET_ERR, "Lookup failed: %s", "net");
        log_msg(LOG_ERRORS, "Plain %s", "error");
        log_msg(LOG_INFO, "Progress %d", 1);
        // The two-digit year 37 is read as 2037 and gives the end of the whole log's range; the
        // old post gives its start. The bad date carries the errors flag 0x4, so counting it would
        // show as a third error.
        append_raw("01/02/2001 03:04:05 [00042,00000802] Write: old post\n"
                   "13/45/2001 03:04:05 [00042,00000004] bad date\n"
                   "12/30/37 23:59:58 [00042,00000008] future access\n");
    }

    long log_size() const { return static_cast<long>(std::filesystem::file_size(cfg().log_path)); }

    static std::string size_line(long n) { return "Log size: " + std::to_string(n) + " bytes\r\n"; }

    // The log file line whose message (after the prefix) is text, with its LF.
    std::string line_with(const std::string& text) const {
        for (const std::string& l : log_lines())
            if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
                return l + "\n";
        ADD_FAILURE() << "no log line ends with " << text;
        return "";
    }
};

// The start of the summary of the whole fixture log, up to the connection count.
const std::string FIXTURE_SUMMARY_HEAD = std::string(SUMMARY_210) +
                                         "Log status between 01/02/2001 03:04:05 and 12/30/2037 23:59:58\r\n"
                                         "Accesses: 10\r\n"
                                         "    Successful queries: 2\r\n"
                                         "    Unsuccessful queries: 1\r\n"
                                         "    Fuzzy matches: 1\r\n"
                                         "    Entries read: 5\r\n"
                                         "    Entries posted: 2\r\n"
                                         "Errors: 2\r\n"
                                         "    Network errors: 1\r\n"
                                         "Connections: 6\r\n";

TEST_F(log_command_test, WholeLogSummary) {
    write_fixture();
    // Taken before the command runs, because the size is part of the reply. The same value is
    // compared afterwards to show that the summary added no line.
    long size = log_size();
    // Cross-checks within the text: the client counts 3 + 1 + 1 + 1 and the interface counts 4 + 1
    // + 1 both give the 6 connections. The one without a handshake counts under velkp as interface
    // and under "Unknown" as client, and it adds no user. Equal counts are sorted by name.
    std::string want = FIXTURE_SUMMARY_HEAD +
                       "Connections by client type:\r\n"
                       "    xcd: 3\r\n"
                       "    mailer: 1\r\n"
                       "    Unknown: 1\r\n"
                       "    webtag: 1\r\n"
                       "Connections by interface:\r\n"
                       "    velkp: 4\r\n"
                       "    http: 1\r\n"
                       "    Unknown: 1\r\n"
                       "Users: 4\r\n"
                       "Users by client type:\r\n"
                       "    xcd: 2\r\n"
                       "    mailer: 1\r\n"
                       "    webtag: 1\r\n"
                       "Most popular disc titles:\r\n"
                       "    2 Artist / Title\r\n"
                       "    1 Other / Disc\r\n"
                       "Total messages: 22\r\n" +
                       size_line(size) + ".\r\n";
    EXPECT_EQ(run("log"), want);
    // The summary itself logs nothing and a second run counts afresh.
    EXPECT_EQ(log_size(), size);
    EXPECT_EQ(run("LOG"), want);
    // The flag table's counts are scratch: zero again after a summary.
    for (int i = 0; i < LOG_FLAG_ROWS; i++) EXPECT_EQ(log_flag_table()[i].count, 0) << i;
}

TEST_F(log_command_test, ListLengthCutsListsIntoOther) {
    write_fixture();
    std::string tail = "Total messages: 22\r\n" + size_line(log_size()) + ".\r\n";
    const std::string head = FIXTURE_SUMMARY_HEAD;
    // What is cut off is added up in "Other": with length 1 the clients give 3 + 3 = 6, the
    // interfaces 4 + 2 = 6 and the users 2 + 2 = 4. Titles past the limit are dropped without such
    // a row. Length 0 keeps the headings and puts everything into "Other".
    struct {
        const char* line;
        std::string lists;
    } cases[] = {
        {"log -l 1",
         "Connections by client type:\r\n    xcd: 3\r\n    Other: 3\r\n"
         "Connections by interface:\r\n    velkp: 4\r\n    Other: 2\r\n"
         "Users: 4\r\nUsers by client type:\r\n    xcd: 2\r\n    Other: 2\r\n"
         "Most popular disc titles:\r\n    2 Artist / Title\r\n"},
        {"log -l 0",
         "Connections by client type:\r\n    Other: 6\r\n"
         "Connections by interface:\r\n    Other: 6\r\n"
         "Users: 4\r\nUsers by client type:\r\n    Other: 4\r\n"
         "Most popular disc titles:\r\n"},
    };
    for (auto& c : cases) EXPECT_EQ(run(c.line), head + c.lists + tail) << c.line;
}

TEST_F(log_command_test, TimeRangeSelectsLinesAndPrintsColon) {
    write_fixture();
    std::string tail = size_line(log_size()) + ".\r\n";
    // A time word is hour, minute, second, month, day and year in two digits each: 235959123101 is
    // 23:59:59 on 12/31/2001. Only the old post lies in that year. The lists by client, interface
    // and title are missing altogether, heading included, because they have no entries.
    EXPECT_EQ(run("log 000000010101 235959123101"),
              std::string(SUMMARY_210) +
                  "Log status between: 01/01/2001 00:00:00 and 12/31/2001 23:59:59\r\n"
                  "Accesses: 0\r\n"
                  "    Successful queries: 0\r\n"
                  "    Unsuccessful queries: 0\r\n"
                  "    Fuzzy matches: 0\r\n"
                  "    Entries read: 0\r\n"
                  "    Entries posted: 1\r\n"
                  "Errors: 0\r\n"
                  "Connections: 0\r\n"
                  "Users: 0\r\n"
                  "Total messages: 1\r\n" +
                  tail);
}

TEST_F(log_command_test, DayCoversTheLastDay) {
    write_fixture();
    // The command takes its own time, so each second between the two readings is a possible range;
    // the loop below builds the line for every one of them.
    std::time_t before = std::time(nullptr);
    std::string got = run("log day");
    std::time_t after = std::time(nullptr);

    // The range line names now minus one day and now, at some second of the run.
    std::vector<std::string> ranges;
    for (std::time_t t = before; t <= after; t++) {
        std::time_t back = t - 86400;
        struct tm tm {};
        // from is complete text before the second localtime_r call overwrites the shared tm.
        std::string from = date_str(localtime_r(&back, &tm));
        std::string to = date_str(localtime_r(&t, &tm));
        ranges.push_back("Log status between: " + from + " and " + to + "\r\n");
    }
    std::string head = std::string(SUMMARY_210);
    ASSERT_EQ(got.compare(0, head.size(), head), 0) << got;
    std::size_t eol = got.find("\r\n", head.size());
    ASSERT_NE(eol, std::string::npos);
    std::string range = got.substr(head.size(), eol + 2 - head.size());
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), range), ranges.end()) << range;
    std::string rest = got.substr(eol + 2);
    // Compared up to the first list heading. Accesses are 9 and not 10, because the access dated
    // 2037 lies after the end of the range; only the new post is counted, because the old one lies
    // before its start.
    EXPECT_EQ(rest.substr(0, rest.find("Connections by")),
              "Accesses: 9\r\n"
              "    Successful queries: 2\r\n"
              "    Unsuccessful queries: 1\r\n"
              "    Fuzzy matches: 1\r\n"
              "    Entries read: 5\r\n"
              "    Entries posted: 1\r\n"
              "Errors: 2\r\n"
              "    Network errors: 1\r\n"
              "Connections: 6\r\n");
    EXPECT_NE(rest.find("Total messages: 20\r\n"), std::string::npos) << rest;
}

TEST_F(log_command_test, HiddenRowsAppearOnlyWhenCounted) {
    struct {
        std::uint32_t flags;
        const char* row;
    } rows[] = {
        {LOG_INFO | LOG_POST, "    Entries posted: 1\r\n"},
        {LOG_INFO | LOG_SITES, "    Site list downloads: 1\r\n"},
        {LOG_INFO | LOG_ADMIN, "    Admin downloads: 1\r\n"},
        {LOG_ERRORS | LOG_XMIT_ERR, "    Transmit errors: 1\r\n"},
        {LOG_ERRORS | LOG_NET_ERR, "    Network errors: 1\r\n"},
        {LOG_ERRORS | LOG_LOCK_ERR, "    Locking errors: 1\r\n"},
        {LOG_ERRORS | LOG_HASH_ERR, "    Hash file errors: 1\r\n"},
        {LOG_ERRORS | LOG_UPDATE_ERR, "    Update errors: 1\r\n"},
        {LOG_ERRORS | LOG_MAIL_ERR, "    Mail errors: 1\r\n"},
        {LOG_ERRORS | LOG_INTERNAL_ERR, "Internal errors: 1\r\n"},
        {LOG_INFO | LOG_REJECTED, "Rejected connections: 1\r\n"},
        {LOG_INFO | LOG_COLLISION, "Disc ID collisions: 1\r\n"},
        {LOG_INFO | LOG_VALIDATION, "Validation attempts: 1\r\n"},
    };
    for (auto& r : rows) {
        std::filesystem::remove(cfg().log_path);
        log_msg(r.flags, "event");
        std::string got = run("log");
        // The comparison starts at the first count row, since the range line above it holds the
        // time of the run.
        std::size_t at = got.find("Accesses: 0\r\n");
        ASSERT_NE(at, std::string::npos) << got;
        std::string base = "Accesses: 0\r\n"
                           "    Successful queries: 0\r\n"
                           "    Unsuccessful queries: 0\r\n"
                           "    Fuzzy matches: 0\r\n"
                           "    Entries read: 0\r\n";
        // The one counted hidden row sits at its table place; no other shows.
        std::string want_rows;
        bool error_row = (r.flags & LOG_ERRORS) != 0;
        bool sub_of_access = r.flags == (LOG_INFO | LOG_POST) || r.flags == (LOG_INFO | LOG_SITES) ||
                             r.flags == (LOG_INFO | LOG_ADMIN);
        // A hidden row belongs in one of two places: posts and downloads after "Entries read", the
        // others after "Errors". The whole stretch up to "Total messages" is compared, so a
        // further hidden row or a wrong place fails. An error subflag also raises "Errors" to 1;
        // the rows logged with LOG_INFO leave it at 0.
        want_rows = base + (sub_of_access ? r.row : "") + "Errors: " + (error_row ? "1" : "0") +
                    "\r\n" + (!sub_of_access ? r.row : "") + "Connections: 0\r\nUsers: 0\r\n";
        EXPECT_EQ(got.substr(at, got.find("Total messages") - at), want_rows) << r.row;
    }
}

TEST_F(log_command_test, ArgumentErrors) {
    write_fixture();
    // A word that is no number counts as 0, which is refused for days. A filter must be hex to its
    // last character and fit 32 bits: 100000004 cut to 32 bits would be 4, the errors flag, and
    // must not pass as that. In "log 25 26" both times are invalid and the reply names the end, so
    // the end is checked first.
    struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"log day 0", "500 Bad day count: 0.\r\n"},
        {"log day -2", "500 Bad day count: -2.\r\n"},
        {"log day many", "500 Bad day count: 0.\r\n"},
        {"log day 2 more", "500 Command syntax error.\r\n"},
        {"log day 1 get", "500 Command syntax error.\r\n"},
        {"log 10 11 12", "500 Command syntax error.\r\n"},
        {"log -l -1", "500 Bad log list count: -1.\r\n"},
        {"log -l -7 day", "500 Bad log list count: -7.\r\n"},
        {"log get -f 0", "500 Bad log flag.\r\n"},
        {"log get -f none", "500 Bad log flag.\r\n"},
        {"log get -f bogus", "500 Bad log flag.\r\n"},
        {"log get -f 12zz", "500 Bad log flag.\r\n"},
        {"log get -f 100000004", "500 Bad log flag.\r\n"},
        {"log 25", "501 Invalid start date.\r\n"},
        {"log 10 25", "501 Invalid end date.\r\n"},
        {"log 25 26", "501 Invalid end date.\r\n"},
        {"log 10 9", "501 End date is earlier than start date.\r\n"},
    };
    long size = log_size();
    // The fixture log is there so that the replies come from the arguments and not from a missing
    // log. The size check after the loop shows that refused commands are not logged.
    for (auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
    EXPECT_EQ(log_size(), size);
}

TEST_F(log_command_test, NoLogInformation) {
    struct {
        bool write_log;
        std::uint32_t enabled;
        const char* line;
    } cases[] = {
        {true, 0, "log"},       // logging: none, an old log exists
        {true, 0, "log 10 9"},  // checked before the dates
        {true, 0, "log get"},
        {false, LOG_ALL, "log"},  // no log file at all
    };
    // The order matters: the fixture is written with all flags enabled, and only then does the
    // case's own setting apply, otherwise "none" would keep the fixture out of the file. The words
    // "10 9" alone would bring a 501 reply; here the 402 comes first.
    for (auto& c : cases) {
        std::filesystem::remove(cfg().log_path);
        cfg_mut().log_flags = LOG_ALL;
        if (c.write_log) write_fixture();
        cfg_mut().log_flags = c.enabled;
        EXPECT_EQ(run(c.line), "402 No log information available.\r\n") << c.line;
    }
}

TEST_F(log_command_test, RawNeedsGetPermission) {
    write_fixture();
    struct {
        bool get_denied;
        int pw;
    } cases[] = {{true, PW_NONE}, {false, PW_FAILED}, {false, PW_REQUIRED}};
    long size = log_size();
    for (auto& c : cases) {
        s.perms.get_denied = c.get_denied;
        s.perms.pw = c.pw;
        // With permission this filter brings a 500 reply. The 401 shows that permission is checked
        // before the filter is, so a refused client learns nothing about its arguments.
        EXPECT_EQ(run("log get -f bogus"), "401 Permission denied.\r\n");
        EXPECT_EQ(run("log get"), "401 Permission denied.\r\n");
    }
    EXPECT_EQ(log_size(), size);
}

TEST_F(log_command_test, RawFilters) {
    write_fixture();
    // Lines come in file order, not by time: the post of 2001 follows the new one. A filter number
    // is hex, so "10" means 0x10, the input flag. The line with the bad date has the errors flag
    // but does not appear under "errors", because its time is invalid. The download note that the
    // command logs passes none of these filters.
    struct {
        const char* line;
        std::vector<std::string> messages;
    } cases[] = {
        {"log get -f errors", {"Lookup failed: net", "Plain error"}},
        {"log get -f 800", {"Write: rock 12345678 from alice", "Write: old post"}},
        {"log get -F Post 000000010101 235959123101", {"Write: old post"}},
        {"log get -f 10", {"Input: \"velk read rock 12345678\""}},
    };
    for (auto& c : cases) {
        std::string want = RAW_211;
        for (const std::string& m : c.messages) want += line_with(m);
        want += ".\r\n";
        EXPECT_EQ(run(c.line), want) << c.line;
    }
}

TEST_F(log_command_test, RawWholeLogIsSentAsStoredAndNoted) {
    write_fixture();
    s.sites_log_used = 0;
    std::string got = run("log get");
    // The download is logged first, so it is part of what is sent; the line
    // with the invalid date is not.
    std::string want = RAW_211;
    // Built after the command has run, since the command adds its own note to the log and sends it
    // too. Stored lines keep their plain line feed; only the status line and the closing dot end
    // in CR LF.
    for (const std::string& l : log_lines())
        if (l.find("bad date") == std::string::npos) want += l + "\n";
    want += ".\r\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(log_messages().back(), "Log downloaded from unknown.");
    // Counted in the session: a full download raises it from the 0 set above to 1.
    EXPECT_EQ(s.sites_log_used, 1);
}

TEST_F(log_command_test, RawLongLinesDotsAndLastLine) {
    int pid_digits = static_cast<int>(std::to_string(getpid()).size());
    // The prefix is 32 characters besides the process number, which is padded to five digits. With
    // five digits it is 37, the pad is 255 - 37 - 5 = 213 characters, and prefix, "skip " or "long
    // " and pad fill exactly 255. Whatever follows starts at character 256, where the second piece
    // of the line begins.
    int prefix_len = 32 + (pid_digits < 5 ? 5 : pid_digits);
    std::string pad(static_cast<std::size_t>(255 - prefix_len - 5), 'p');
    // The second piece of this info line looks like an error message line.
    log_msg(LOG_INFO, "skip %s%s", pad.c_str(), "01/02/2001 03:04:05 [00001,00000004] fake");
    // Its second piece begins with "..": no dot is added inside a line.
    log_msg(LOG_ERRORS, "long %s..%s", pad.c_str(), std::string(300, 'x').c_str());
    // Lines of other writers: log_msg itself never writes a line feed of a
    // message.
    log_msg(LOG_ERRORS, "%s", "multi");
    // Lines without a prefix belong to the message before them, here "multi", and pass the filter
    // with it. At the start of a line a dot is doubled, so "." is sent as ".." and "..dots" as
    // "...dots"; otherwise the client would take the single dot for the end of the reply.
    append_raw(".\n..dots\nplain\n");
    log_msg(LOG_INFO, "%s", "hidden");
    // This line follows an info message and is held back together with it.
    append_raw("..not sent\n");
    log_msg(LOG_ERRORS, "%s", "last");
    append_raw("tail without line feed");
    // Only errors are logged now, so the download note does not follow the tail.
    cfg_mut().log_flags = LOG_ERRORS;

    std::vector<std::string> lines = log_lines();
    // Ten lines: skip, long, multi, the three raw ones, hidden, "..not sent", last and the tail.
    // The indexes used below rest on this order.
    ASSERT_EQ(lines.size(), 10u);
    ASSERT_NE(lines[0].find("fake"), std::string::npos);
    EXPECT_EQ(lines[0].size(), 255u + 41);  // the fake prefix begins the second piece
    std::string want = std::string(RAW_211) + lines[1] + "\n" + lines[2] + "\n" + "..\n" +
                       "...dots\n" + "plain\n" + lines[8] + "\n" + "tail without line feed\r\n" +
                       ".\r\n";
    EXPECT_EQ(run("log get -f errors"), want);
}

}  // namespace
