// The site-file line parser, site file scans and groups, coordinates, and
// the password lookup with its file checks.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/validation.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/listener.h"
#include "replication/sites.h"
#include "support/unit_env.h"

namespace {

const char* const PATH = "sites.conf";
constexpr int LINE = 7;

// Searches the whole log for an exact match, because a scan can go on logging after the line of
// interest, so the wanted message need not be the last one.
bool logged(const std::vector<std::string>& msgs, const std::string& want) {
    for (const std::string& m : msgs)
        if (m == want) return true;
    return false;
}

class SiteFileTest : public workdir_test {
protected:
    // The loaded group and the open site file live outside the fixture object, so they are
    // released here, before the base class ends the work directory; otherwise they would carry
    // over into the next test.
    void TearDown() override {
        group_free();
        site_close();
        workdir_test::TearDown();
    }

    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode changes. The explicit chmod makes the mode independent of the umask, which the
    // password file checks rely on.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
    // Changes only the setting and the file; tests that scan afterwards start with site_rewind()
    // or group_load().
    void use_sites(const std::string& text) { cfg_mut().sitefile = write("sites", text); }

    // Parses one line and returns the result; the record is in rec.
    site_line parse(const std::string& line, site_scan scan, site_group* g = nullptr) {
        // The result goes into the shared rec, so a test must check its fields before it parses
        // another line. A group pointer is needed only for group scans, where the members are
        // collected.
        return site_parse_line(line.c_str(), scan, g, PATH, LINE, rec);
    }
    std::string msg(const std::string& fmt_tail) {
        return fmt_tail + " in " + PATH + " on line " + std::to_string(LINE) + ".";
    }

    site_record rec{};
};

// The services database differs between machines, so the expected port is looked up the same way
// on the host running the test. s_port is an int holding a 16-bit value in network byte order,
// hence the cast before ntohs; an unknown service gives the fallback.
int default_port(const char* service, int fallback) {
    const servent* se = getservbyname(service, "tcp");
    return se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : fallback;
}

TEST_F(SiteFileTest, TransmitRecords) {
    // Expected fields of one record: port 0 stands for an absent, "-" or non-numeric port, and
    // label and address are empty strings when the line has none.
    struct tcase {
        const char* line;
        int kind, port;
        unsigned flags;
        const char* label;
        const char* address;
    };
    // Twenty letters, of which the record keeps the first sixteen, "abcdefghijklmnop". line20 has
    // to outlive the table, which stores only its c_str() pointer. Giving a label is also what
    // sets SITE_VALIDATE; a "-" in that place does not.
    const std::string label20 = "abcdefghijklmnopqrst";
    const std::string line20 = "gamma velkp - - " + label20;
    const tcase cases[] = {
        {"alpha velkp", SITE_KIND_VELKP, 0, 0, "", ""},
        {"alpha VELKP 8880", SITE_KIND_VELKP, 8880, 0, "", ""},
        {"alpha velkp - tm", SITE_KIND_VELKP, 0, SITE_NOXMIT | SITE_QP_ONLY, "", ""},
        {"alpha velkp 0 t key1", SITE_KIND_VELKP, 0, SITE_NOXMIT | SITE_VALIDATE, "key1", ""},
        {"alpha velkp abc m", SITE_KIND_VELKP, 0, SITE_QP_ONLY, "", ""},  // not a number: 0
        {line20.c_str(), SITE_KIND_VELKP, 0, SITE_VALIDATE, "abcdefghijklmnop", ""},
        {"beta smtp inbox", SITE_KIND_SMTP, 0, 0, "", "inbox"},
        {"beta Smtp inbox m lbl", SITE_KIND_SMTP, 0, SITE_QP_ONLY | SITE_VALIDATE, "lbl", "inbox"},
        {"beta smtp inbox - -", SITE_KIND_SMTP, 0, 0, "", "inbox"},
    };
    for (const tcase& c : cases) {
        ASSERT_EQ(parse(c.line, site_scan::transmit), site_line::record) << c.line;
        EXPECT_EQ(rec.kind, c.kind) << c.line;
        EXPECT_EQ(rec.port, c.port) << c.line;
        EXPECT_EQ(rec.flags, c.flags) << c.line;
        EXPECT_STREQ(rec.pw_label, c.label) << c.line;
        EXPECT_STREQ(rec.address, c.address) << c.line;
    }
    // Even the port "abc" and the shortened label are accepted without a message.
    EXPECT_EQ(log_messages().size(), 0u);
}

TEST_F(SiteFileTest, InfoRecords) {
    const int http = default_port("http", 80);
    struct icase {
        const char* line;
        int service, port;
        const char* address;
        const char* lat;
        const char* lon;
        const char* description;
    };
    // The digits after the dot are whole minutes, not a decimal fraction: N37.5 is 37 degrees 5
    // minutes and prints as N037.05. The last row shows that neither coordinate field is tied to
    // its axis, as E0.0 is accepted as the latitude. Runs of blanks in a description shrink to
    // one.
    const icase cases[] = {
        {"alpha info velkp 888 - N37.47 W122.15 Main site, Example Town", SERVICE_VELKP, 888, "-",
         "N037.47", "W122.15", "Main site, Example Town"},
        {"www.beta info HTTP - /cgi-bin/velk.cgi S33.52 E151.13 Mirror", SERVICE_HTTP, http,
         "/cgi-bin/velk.cgi", "S033.52", "E151.13", "Mirror"},
        {"g info velkp 1 x N37.5 E180.59 a   b", SERVICE_VELKP, 1, "x", "N037.05", "E180.59",
         "a b"},
        {"g info velkp 1 x E0.0 N90.59 d", SERVICE_VELKP, 1, "x", "E000.00", "N090.59", "d"},
    };
    for (const icase& c : cases) {
        ASSERT_EQ(parse(c.line, site_scan::info), site_line::record) << c.line;
        EXPECT_EQ(rec.kind, SITE_KIND_INFO);
        EXPECT_EQ(rec.service, c.service) << c.line;
        EXPECT_EQ(rec.port, c.port) << c.line;
        EXPECT_STREQ(rec.address, c.address) << c.line;
        EXPECT_EQ(format_coordinate(rec.latitude), c.lat) << c.line;
        EXPECT_EQ(format_coordinate(rec.longitude), c.lon) << c.line;
        EXPECT_STREQ(rec.description, c.description) << c.line;
    }
    // Service names match in any letter case, but the record keeps the spelling of the line.
    ASSERT_EQ(parse("x info hTTp 80 - N1.1 E1.1 d", site_scan::info), site_line::record);
    EXPECT_STREQ(rec.service_name, "hTTp");  // stored as written
}

TEST_F(SiteFileTest, DescriptionStopsAtTheFirstWordThatDoesNotFit) {
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), d(20, 'd');
    ASSERT_EQ(parse("s info velkp 1 - N1.1 E1.1 " + a + " " + b + " " + c + " " + d,
                    site_scan::info),
              site_line::record);
    // a and b with their blanks take 202 characters, and c would bring that to 302, over the limit
    // of 255. d alone would end at 222, yet it is dropped too, so the text has no gap in the
    // middle. The blank after b stays.
    EXPECT_EQ(std::string(rec.description), a + " " + b + " ");  // d fits but follows c
}

TEST_F(SiteFileTest, BrokenLinesAreLoggedAndSkipped) {
    struct ecase {
        const char* line;
        site_scan scan;
        std::string message;
    };
    // The scan column matters. The word count is checked for every kind of line, so the smtp line
    // with an extra word fails even in an info scan, while ports, flags and coordinates are
    // checked only when the scan asks for that kind. Flags are case sensitive, and the message
    // names the first bad letter: "tT" reports 'T'.
    const ecase cases[] = {
        {"lonely", site_scan::transmit, msg("Syntax error")},
        {"a velkp 1 - lbl extra", site_scan::transmit, msg("Syntax error")},
        {"a smtp box - lbl extra", site_scan::info, msg("Syntax error")},
        {"a info velkp 1 - N1.1 E1.1", site_scan::transmit, msg("Syntax error")},
        {"a group", site_scan::info, msg("Syntax error")},
        {"a ftp", site_scan::info, std::string("Unknown site record type \"ftp\"") + " in " + PATH +
                                        " on line 7."},
        {"a velkp -5", site_scan::velkp, msg("Invalid port")},
        {"a velkp - x", site_scan::velkp, msg("Invalid flag 'x'")},
        {"a velkp - tT", site_scan::velkp, msg("Invalid flag 'T'")},
        {"a smtp", site_scan::transmit, msg("Missing address")},
        {"a info gopher 70 - N1.1 E1.1 d", site_scan::info, msg("Invalid service gopher")},
        {"a info velkp 0 - N1.1 E1.1 d", site_scan::info, msg("Invalid port")},
        {"a info velkp x - N1.1 E1.1 d", site_scan::info, msg("Invalid port")},
        {"a info velkp 1 - S91.00 E1.1 d", site_scan::info, msg("Malformed coordinate")},
        {"a info velkp 1 - N37 E1.1 d", site_scan::info, msg("Malformed coordinate")},
        {"a info velkp 1 - N1.1 W181.0 d", site_scan::info, msg("Malformed coordinate")},
    };
    for (const ecase& c : cases) {
        EXPECT_EQ(parse(c.line, c.scan), site_line::error) << c.line;
        auto msgs = log_messages();
        ASSERT_FALSE(msgs.empty()) << c.line;
        EXPECT_EQ(msgs.back(), c.message) << c.line;
    }
}

TEST_F(SiteFileTest, OtherKindsCommentsAndBlanksAreSkippedSilently) {
    // "a velkp -5" is an error in a velkp scan but is skipped here, because an info scan does not
    // look at its port.
    const std::pair<const char*, site_scan> cases[] = {
        {"# a velkp 1 - x", site_scan::velkp},
        {"   \t ", site_scan::velkp},
        {"", site_scan::transmit},
        {"a smtp box", site_scan::velkp},
        {"a velkp -5", site_scan::info},  // fields of other kinds are not checked
        {"a info velkp 1 - N99.1 E1.1 d", site_scan::transmit},
        {"a group b c", site_scan::transmit},
    };
    for (const auto& [line, scan] : cases) EXPECT_EQ(parse(line, scan), site_line::skip) << line;
    EXPECT_EQ(log_messages().size(), 0u);
}

TEST_F(SiteFileTest, LongLines) {
    // 200 words: the splitter stops at 127, so a group line is refused and an
    // info line keeps a description cut to 255 characters.
    std::string members, words;
    // The 200 members come to about 900 characters, far below the line limit, so it is the word
    // limit alone that refuses this line. A group must be complete or rejected, whereas a
    // description may be shortened.
    for (int i = 0; i < 200; i++) members += " m" + std::to_string(i);
    for (int i = 0; i < 200; i++) words += " w";
    site_group g{"big", {}};
    EXPECT_EQ(parse("big group" + members, site_scan::group, &g), site_line::error);
    EXPECT_TRUE(g.members.empty());
    ASSERT_EQ(parse("big info velkp 1 - N1.1 E1.1" + words, site_scan::info), site_line::record);
    std::string desc = rec.description;
    // The exact length is left open: the checks ask only for an upper bound, for nothing but the
    // given words, and for single blanks between them.
    EXPECT_LE(desc.size(), 255u);
    EXPECT_EQ(desc.find_first_not_of("w "), std::string::npos) << desc;
    EXPECT_EQ(desc.substr(0, 4), "w w ");

    // 2000 characters: within the 2047 limit, so every member counts;
    // words are cut to 128 characters.
    site_group g2{"east", {}};
    std::string line = "east group";
    std::size_t count = 0;
    // Starting at 100000 keeps each number at six digits, so every member adds 26 characters. From
    // the 10 of "east group" the loop adds 76 members and stops at 1986 characters, which passes
    // the check for more than 1980. That makes 78 words, below the splitter's limit, so only line
    // length is tested.
    for (; line.size() + 30 <= 2000; count++)
        line += " member-of-the-east-" + std::to_string(100000 + count);
    ASSERT_GT(line.size(), 1980u);
    ASSERT_EQ(parse(line, site_scan::group, &g2), site_line::record);
    ASSERT_EQ(g2.members.size(), count);
    EXPECT_EQ(g2.members.back(), "member-of-the-east-" + std::to_string(100000 + count - 1));
    const std::string longword(300, 'q');
    ASSERT_EQ(parse("s info velkp 1 - N1.1 E1.1 " + longword + " tail", site_scan::info),
              site_line::record);
    // The 172 letters cut from the long word are dropped and do not turn into a second word;
    // "tail" still follows.
    EXPECT_EQ(std::string(rec.description), std::string(128, 'q') + " tail");
}

TEST_F(SiteFileTest, OverlongPhysicalLineIsRefusedWhole) {
    // The tail of a line past 2047 characters must not become a record.
    std::string tail = " x";
    while (tail.size() < 2100) tail += " x";
    // The opening 30 characters and the 2100 of the tail put " fake velkp" past the limit. A
    // reader that handed out long lines in pieces could take that end for a record of its own.
    // beta on the next line shows that reading resumes at the right place.
    use_sites("alpha info velkp 1 - N1.1 E1.1" + tail + " fake velkp\nbeta velkp\n");
    site_rewind();
    const site_record* r = site_next(site_scan::velkp);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "beta");
    EXPECT_EQ(site_next(site_scan::velkp), nullptr);
    EXPECT_TRUE(logged(log_messages(), "Syntax error in " + cfg().sitefile + " on line 1."));
}

TEST_F(SiteFileTest, ScansFindAndTheLineNumbersInMessages) {
    use_sites(
        "# test sites\n"
        "\n"
        "alpha velkp 8880\n"
        "beta smtp inbox\n"
        "bad velkp - x\n"
        "www info velkp 888 - N1.1 E1.1 public\n");
    site_rewind();
    std::vector<std::string> names;
    while (const site_record* r = site_next(site_scan::transmit)) names.push_back(r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(logged(log_messages(), "Invalid flag 'x' in " + cfg().sitefile + " on line 5."));

    // site_find ignores letter case but respects the scan: beta is an smtp site, so a transmit
    // scan finds it and a velkp scan does not.
    const site_record* r = site_find("BETA", site_scan::transmit);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, SITE_KIND_SMTP);
    EXPECT_EQ(site_find("beta", site_scan::velkp), nullptr);
    EXPECT_NE(site_find("www", site_scan::info), nullptr);
    EXPECT_EQ(site_find("gamma", site_scan::transmit), nullptr);

    // With an empty setting or a missing file, site_next returns null just as at the end of a
    // file, so callers cannot tell these cases apart by the result.
    cfg_mut().sitefile = "";
    site_close();
    site_rewind();
    EXPECT_EQ(site_next(site_scan::transmit), nullptr);
    cfg_mut().sitefile = dir + "/missing";
    site_rewind();
    EXPECT_EQ(site_next(site_scan::info), nullptr);
}

TEST_F(SiteFileTest, GroupsSpanLinesAndFilterScans) {
    use_sites(
        "east group alpha beta\n"
        "alpha velkp\n"
        "beta smtp inbox\n"
        "gamma velkp 1\n"
        "delta velkp\n"
        "East group delta\n"  // group names are exact
        "east group gamma\n"
        "east velkp\n");
    // The result counts the matching group lines, here two, not the three members they hold.
    // "East" differs in case and adds nothing, so delta stays out.
    EXPECT_EQ(group_load("east"), 2);
    ASSERT_NE(group_loaded(), nullptr);
    EXPECT_EQ(group_loaded()->members, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // No site_rewind() is needed here: after group_load the scan begins at the top of the file,
    // although the last group line comes after the sites. While the group is loaded, delta and the
    // site called east are filtered out.
    std::vector<std::string> names;
    while (const site_record* r = site_next(site_scan::transmit)) names.push_back(r->name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

    // site_find drops the group; the site of the same name is still there.
    const site_record* r = site_find("east", site_scan::velkp);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(group_loaded(), nullptr);
    EXPECT_EQ(group_load("west"), 0);
    EXPECT_EQ(group_loaded(), nullptr);
}

TEST_F(SiteFileTest, FatalGroupConditions) {
    // Forked without re-running the fixture, so the child leaves no work
    // directory behind (this test starts no threads).
    GTEST_FLAG_SET(death_test_style, "fast");
    // alpha is repeated on a later line, so the duplicate check must cover the members gathered
    // from all lines of the group; the message gives the line of the repeat.
    use_sites(
        "east group alpha beta\n"
        "east group gamma\n"
        "east group alpha\n");
    // Debug mode sends the log lines to standard error, where the death
    // test sees them.
    EXPECT_EXIT(
        {
            proc().debug = true;
            group_load("east");
        },
        ::testing::ExitedWithCode(1),
        "Site \"alpha\" multiply defined in group \"east\" in [^ ]*/sites on line 3\\.");
    // A group scan needs a group set up by group_load; calling it without one ends the process
    // with status 1. The debug flag is set inside the statement, so it changes only the forked
    // child.
    EXPECT_EXIT(
        {
            proc().debug = true;
            site_next(site_scan::group);
        },
        ::testing::ExitedWithCode(1), "Internal error: no grouplist in group search\\.");
}

TEST(Coordinate, ParseAndFormat) {
    // A null second value means the text must be refused. Degrees go up to 90 for N and S and 180
    // for E and W, checked apart from the minutes, so E180.59 passes and W181.0 fails. Minutes
    // must be present and below 60. N037.05 shows that formatted output can be parsed again, and
    // the long digit string must not wrap round into the valid range.
    const std::pair<const char*, const char*> cases[] = {
        {"N37.47", "N037.47"}, {"W122.15", "W122.15"}, {"N37.5", "N037.05"},
        {"E180.59", "E180.59"}, {"S90.00", "S090.00"}, {"E0.0", "E000.00"},
        {"N037.05", "N037.05"}, {"S91.00", nullptr},   {"N37", nullptr},
        {"N37.", nullptr},      {"N.5", nullptr},      {"N37.60", nullptr},
        {"W181.0", nullptr},    {"X1.1", nullptr},     {"n37.47", nullptr},
        {"N37.4a", nullptr},    {"N-1.5", nullptr},    {"N1.1.1", nullptr},
        {"", nullptr},          {"N99999999999.1", nullptr},
    };
    for (const auto& [in, out] : cases) {
        coordinate c;
        bool ok = parse_coordinate(in, c);
        EXPECT_EQ(ok, out != nullptr) << in;
        if (ok && out != nullptr) {
            EXPECT_EQ(format_coordinate(c), out) << in;
        }
    }
}

// ---- Password file -------------------------------------------------------

const char* const KEY1 = "000102030405060708090A0B0C0D0E0F";
// Lower-case digits here and upper-case ones in KEY1 cover both spellings of hexadecimal.
const char* const KEY2 = "fedcba98765432100123456789abcdef";

TEST_F(SiteFileTest, PasswordLookupLines) {
    struct pcase {
        std::string text;
        const char* label;
        const char* key;   // expected key text, nullptr for none
        std::string note;  // expected log message ("" none), path and line follow
    };
    // Seventeen letters, one more than a label may have.
    const std::string l17 = "abcdefghijklmnopq";
    const pcase cases[] = {
        {"# keys\n\nalpha: " + std::string(KEY1) + "\n", "alpha", KEY1, ""},
        {"alpha: " + std::string(KEY1) + "\nbeta:\t" + KEY2 + "\n", "beta", KEY2, ""},
        {"Alpha: " + std::string(KEY1) + "\n", "alpha", nullptr, ""},
        {"alpha: " + std::string(KEY1) + "\n", "alph", nullptr, ""},
        {"abcdefghijklmnop: " + std::string(KEY2) + "\n", "abcdefghijklmnop", KEY2, ""},
        {l17 + ": " + KEY1 + "\nalpha: " + KEY2 + "\n", "alpha", nullptr,
         "Label alpha too long in password file %s on line 1"},
        {"beta: " + std::string(KEY1) + "\nalpha:\n", "alpha", nullptr,
         "Missing password alpha in password file %s on line 2"},
        {"alpha: " + std::string(KEY1).substr(1) + "\n", "alpha", nullptr,
         "Illegal password for alpha in password file %s on line 1"},
        {"alpha: " + std::string(KEY1).substr(2) + "zz\n", "alpha", nullptr,
         "Illegal password for alpha in password file %s on line 1"},
        {"alpha! " + std::string(KEY1) + "\n", "alpha", KEY1,
         "Syntax error in password file %s on line 1"},
        {"#" + std::string(300, 'c') + "\nalpha: " + KEY2 + "\n", "alpha", KEY2,
         "Syntax error in password file %s on line 1"},
    };
    for (const pcase& c : cases) {
        cfg_mut().pwdfile = write("pw", c.text);
        // The log grows over all the cases, so its length beforehand is what shows whether this
        // lookup added a message.
        std::size_t before = log_messages().size();
        std::optional<tea_key> k = password_lookup(c.label);
        ASSERT_EQ(k.has_value(), c.key != nullptr) << c.text;
        if (k) {
            const tea_key* want = key_parse(c.key);
            for (int i = 0; i < 4; i++) EXPECT_EQ(k->k[i], want->k[i]) << c.text;
        }
        auto msgs = log_messages();
        if (c.note.empty()) {
            EXPECT_EQ(msgs.size(), before) << c.text;
        } else {
            char want[512];
            // The note serves as the format string because the path is known only once the file
            // has been written; its %s takes that path.
            std::snprintf(want, sizeof want, c.note.c_str(), cfg().pwdfile.c_str());
            ASSERT_GT(msgs.size(), before) << c.text;
            EXPECT_EQ(msgs.back(), want) << c.text;
        }
    }
    // Keys never reach the log.
    EXPECT_EQ(log_text().find(KEY1), std::string::npos);
    EXPECT_EQ(log_text().find(KEY2), std::string::npos);
}

TEST_F(SiteFileTest, PasswordFileMustBePrivateRegularFile) {
    const std::string text = std::string("alpha: ") + KEY1 + "\n";
    struct mcase {
        mode_t mode;
        bool ok;
    };
    // Any read or write permission for group or others refuses the file, but execute bits do not
    // count, so 0711 passes and 0620 fails.
    const mcase modes[] = {{0600, true}, {0700, true}, {0400, true}, {0711, true},
                           {0640, false}, {0620, false}, {0604, false}, {0602, false}};
    for (const mcase& m : modes) {
        std::string p = write("pw", text, m.mode);
        cfg_mut().pwdfile = p;
        EXPECT_EQ(password_lookup("alpha").has_value(), m.ok) << std::oct << m.mode;
        if (!m.ok) {
            char want[512];
            std::snprintf(want, sizeof want, "Insecure permissions (%04o) on password file: %s",
                          static_cast<unsigned>(m.mode), p.c_str());
            EXPECT_EQ(log_messages().back(), want);
        }
    }

    // A link to a private file, a private directory and a pipe are refused.
    std::string target = write("pw", text, 0600);
    std::string link = dir + "/pwlink", sub = dir + "/pwdir", fifo = dir + "/pwfifo";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The 0777 is the mode of the link itself, which shows that the check looks at the link and
    // not at its private target. The numbers in brackets are errno values: 21 for a directory, 22
    // for a pipe and 2 for a missing file. The pipe has no writer, so a plain blocking open for
    // reading would hang the test.
    const std::pair<std::string, std::string> refused[] = {
        {link, "Insecure permissions (0777) on password file: " + link},
        {sub, "Can't stat password file: " + sub + " (21)"},
        {fifo, "Can't stat password file: " + fifo + " (22)"},
        {dir + "/none", "Can't stat password file: " + dir + "/none (2)"},
    };
    for (const auto& [path, want] : refused) {
        cfg_mut().pwdfile = path;
        EXPECT_FALSE(password_lookup("alpha").has_value()) << path;
        EXPECT_EQ(log_messages().back(), want);
    }
    // An empty setting gets its own message and no key, without a file check.
    cfg_mut().pwdfile = "";
    EXPECT_FALSE(password_lookup("alpha").has_value());
    EXPECT_EQ(log_messages().back(), "No password file defined.");
}

}  // namespace
