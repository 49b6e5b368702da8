// The general commands through velkd on a loopback connection: help, ver,
// proto, whom, motd, get, put and velk srch.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/session.h"

using namespace velktest;

namespace {

// The handshake line that the search test sends between its two srch requests. Like the other
// lines given to ask, it carries no line end.
const std::string HELLO = "velk hello tester box.example xcd 1.0";

// Fills in the settings and leaves the other install options at their defaults. The list comes by
// value and is moved on, so a caller can pass a braced list without a further copy.
install_options with_settings(std::vector<std::pair<std::string, std::string>> settings) {
    install_options o;
    o.settings = std::move(settings);
    return o;
}

// The counterpart for access rules: the whole rules field is assigned at once, so a caller lists
// each rule it wants there.
install_options with_rules(std::vector<std::string> rules) {
    install_options o;
    o.rules = std::move(rules);
    return o;
}

// These lines are compared as one sequence, so their order and exact spelling count. The VELK line
// names five subcommands in its parentheses, while SUB_USAGE_LINES also holds SRCH; both texts are
// matched as they stand and must not be brought into line with each other.
const std::vector<std::string> USAGE_LINES = {
    "VELK <subcmd> (valid subcmds: HELLO LSCAT QUERY READ WRITE)",
    "DISCID <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
    "GET <file>",
    "HELP [command [subcmd]]",
    "LOG [-l lines] [get [-f flag]] [start_time [end_time]] | [day [days]]",
    "MOTD",
    "PROTO [level]",
    "PUT <file>",
    "QUIT",
    "SITES",
    "STAT",
    "UPDATE",
    "VALIDATE",
    "VER",
    "WHOM",
};

// The four leading spaces are part of the expected text, and LSCAT comes last, not in alphabetical
// order. The list is the tail of the answer to "help velk".
const std::vector<std::string> SUB_USAGE_LINES = {
    "    HELLO <username> <hostname> <clientname> <version>",
    "    QUERY <discid> <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
    "    READ  <category> <discid>",
    "    SRCH  <keyword> <search_type> ... <search_type>",
    "    WRITE <category> <discid>",
    "    LSCAT",
};

// Successful help requests share this first line, whatever they ask about. The line end is
// included because reply.line keeps its own.
const char* HELP_210 = "210 OK, help information follows (until terminating `.')\r\n";

// The answer is checked in two ways: the listing and introduction word for word, and the notice
// after them only by its shape, so that the notice text may change without breaking the test.
TEST(GeneralHelp, ListingAndTrailer) {
    temp_install inst(with_settings({{"admin_email", "cdadmin@example.org"}}));
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));

    reply r = ask(s, "help");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.line, HELP_210);
    std::vector<std::string> want = {"The following commands are supported:", ""};
    want.insert(want.end(), USAGE_LINES.begin(), USAGE_LINES.end());
    want.push_back("");
    want.push_back("This is a VELK protocol (VELKP) CD Database Server, used for");
    want.push_back("finding and retrieving VELK format Compact Disc data.");
    want.push_back("");
    // The head is 2 + 15 + 4 = 21 lines, so at least 24 are required: the head, one notice line,
    // the empty line and the contact line. Stopping here also keeps the iterator and index
    // arithmetic below inside the body.
    ASSERT_GT(r.body.size(), want.size() + 2);
    std::vector<std::string> head(r.body.begin(), r.body.begin() + want.size());
    EXPECT_EQ(head, crlf(want));
    // Notice lines, an empty line, then the contact line naming admin_email.
    EXPECT_EQ(r.body[r.body.size() - 2], "\r\n");
    EXPECT_NE(r.body.back().find("cdadmin@example.org"), std::string::npos) << r.body.back();
    // Looks at the notice lines alone: i + 2 < size leaves out the empty line and the contact
    // line. With a body of 24 lines only index 21 is examined. An empty line among the notices
    // would make the separator before the contact line ambiguous.
    for (std::size_t i = want.size(); i + 2 < r.body.size(); i++) EXPECT_NE(r.body[i], "\r\n");
    quit(s);
}

// One session answers all requests in turn. The mixed case of "HELP Velk QUERY" shows that neither
// the command nor its subcommand is case sensitive.
TEST(GeneralHelp, CommandAndSubcommandTexts) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));

    std::vector<std::string> velk = {
        "VELK <subcmd> (valid subcmds: HELLO LSCAT QUERY READ WRITE)",
        "    Performs a CD database operation.",
        "    Arguments are:",
        "        subcmd:  VELK subcommand to print help for.",
        "    Subcommands are:",
        "",
    };
    // The usage lines are appended from the shared list, so the summary under "help velk" has one
    // place where its text is kept.
    velk.insert(velk.end(), SUB_USAGE_LINES.begin(), SUB_USAGE_LINES.end());

    // Bodies are written without line ends, and crlf adds them just before the comparison. The
    // double "for for" in the write text is matched literally like the rest.
    struct {
        const char* line;
        std::vector<std::string> body;
    } cases[] = {
        {"help velk", velk},
        {"HELP Velk QUERY",
         {"    QUERY <discid> <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
          "        Perform a search for database entries that match parameters.",
          "        Arguments are:", "            discid:  CD disc ID number.",
          "            ntrks:   total number of tracks on CD.",
          "            off_X:   frame offset of track X.",
          "            nsecs:   total playing length of the CD in seconds."}},
        {"help velk write",
         {"    WRITE <category> <discid>",
          "        Submit a CD database file for for inclusion in the database.",
          "        Arguments are:", "            category:  CD category.",
          "            discid:    CD disk ID number."}},
        {"help velk lscat", {"    LSCAT", "        List all database categories."}},
        {"help velk srch",
         {"    SRCH  <keyword> <search_type> ... <search_type>", "        Perform a keyword search.",
          "        Arguments are:",
          "            keyword:      pseudo-regular expression to match on.",
          "            search_type:  what parts of the database to search.",
          "                          At least one of the following must be",
          "                          specified:",
          "                artist:   signifies a CD artist search.",
          "                ext:      signifies a CD extended info search.",
          "                title:    signifies a CD title search.",
          "                text:     signifies a CD track extended info search.",
          "                trk:      signifies a CD track title search."}},
        {"help proto",
         {"PROTO [level]", "    Displays the current and supported protocol level, and sets",
          "    the current level.", "    Arguments are:", "        level:  the protocol level to set."}},
        {"help help",
         {"HELP [command [subcmd]]", "    Prints help information for the given server command.",
          "    With no argument, prints a list of server commands.", "    Arguments are:",
          "        command:  command to print help for.",
          "        subcmd:   subcommand of command to print help for."}},
        {"help discid",
         {"DISCID <ntrks> <off_1> <off_2> <...> <off_n> <nsecs>",
          "    Calculate a VELK disc ID for a given set of CD TOC information.",
          "    Arguments are:", "        ntrks:  total number of tracks on CD.",
          "        off_X:  frame offset of track X.",
          "        nsecs:  total playing length of the CD in seconds."}},
        {"help get", {"GET <file>", "    Gets a server system file, or lists a directory."}},
        {"help ver", {"VER", "    Print velkd version information."}},
        {"help whom", {"WHOM", "    List connected server users."}},
    };
    // Expectations do not stop the loop, and each prints its request, so one changed help text
    // does not hide the state of the others.
    for (const auto& c : cases) {
        reply r = ask(s, c.line);
        EXPECT_EQ(r.line, HELP_210) << c.line;
        EXPECT_EQ(r.body, crlf(c.body)) << c.line;
    }

    // The log text, checked by its argument lines.
    reply log = ask(s, "help log");
    // Must stop the test on a wrong count, because the lines below index up to body[8].
    ASSERT_EQ(log.body.size(), 12u);
    EXPECT_EQ(log.body[0],
              "LOG [-l lines] [get [-f flag]] [start_time [end_time]] | [day [days]]\r\n");
    EXPECT_EQ(log.body[8], "                     Format: hh[mm[ss[MM[DD[YY]]]]]\r\n");
    EXPECT_EQ(log.body[4], "        get:         the string \"get\", to return the log itself.\r\n");

    // The rows settle which error wins. An unknown command is reported before surplus words are
    // counted, so "help nosuch a b c" is an unknown subcommand. A known command without
    // subcommands, such as quit, has too many arguments already at the second word; velk allows
    // one more, so "help velk query x" fails at the third.
    struct {
        const char* line;
        const char* answer;
    } errors[] = {
        {"help velk foo", "500 Unknown VELK HELP subcommand.\r\n"},
        {"help quit now", "500 Too many args to HELP command.\r\n"},
        {"help velk query x", "500 Too many args to HELP command.\r\n"},
        {"help nosuch", "500 Unknown HELP subcommand.\r\n"},
        {"help nosuch a b c", "500 Unknown HELP subcommand.\r\n"},
    };
    for (const auto& e : errors) EXPECT_EQ(ask(s, e.line).line, e.answer) << e.line;
    quit(s);
}

// The rows run in one session and build on each other. The level goes from 1 to 4, stays at 4
// through the refused requests, then goes to 3 and to 2. Moving a row changes the answers that the
// later ones must expect.
TEST(GeneralProto, LevelsAndErrors) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    // Three kinds of refusal are told apart. Text that is not a whole number, or a surplus word,
    // gives 500; a number outside 1 to 4 gives 501; the level already set gives 502. Numbers too
    // large for an int, such as 2147483648, must give 501 and not wrap round to a valid level. A
    // plus sign and leading zeros are accepted, so "+4" means 4 and "0003" means 3.
    struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"proto", "200 VELK protocol level: current 1, supported 4\r\n"},
        {"proto 1", "502 VELK protocol level already 1.\r\n"},
        {"proto 4", "201 OK, VELK protocol level now: 4\r\n"},
        {"proto 4", "502 VELK protocol level already 4.\r\n"},
        {"proto", "200 VELK protocol level: current 4, supported 4\r\n"},
        {"proto 5", "501 Illegal VELK protocol level.\r\n"},
        {"proto 0", "501 Illegal VELK protocol level.\r\n"},
        {"proto -1", "501 Illegal VELK protocol level.\r\n"},
        {"proto x", "500 Command syntax error.\r\n"},
        {"proto 2x", "500 Command syntax error.\r\n"},
        {"proto 2 3", "500 Command syntax error.\r\n"},
        {"proto -", "500 Command syntax error.\r\n"},
        {"proto 2147483648", "501 Illegal VELK protocol level.\r\n"},
        {"proto 99999999999999999999", "501 Illegal VELK protocol level.\r\n"},
        {"proto -99999999999999999999", "501 Illegal VELK protocol level.\r\n"},
        {"proto +4", "502 VELK protocol level already 4.\r\n"},
        {"proto 0003", "201 OK, VELK protocol level now: 3\r\n"},
        {"proto 2", "201 OK, VELK protocol level now: 2\r\n"},
        {"proto", "200 VELK protocol level: current 2, supported 4\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.line).line, c.answer) << c.line;
    quit(s);
}

// Surplus words after ver are ignored, unlike after whom, motd and proto, which answer with a
// syntax error.
TEST(GeneralVer, VersionBanner) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    for (const char* line : {"ver", "ver extra words"}) {
        reply r = ask(s, line);
        // rfind with position 0 can match only at the start, which makes this a test of how the
        // line begins.
        EXPECT_EQ(r.line.rfind("200 velkd v1.4b41PL0 ", 0), 0u) << r.line;
        // The wording after the version is left open, but there must be some: the line has to be
        // longer than the version and its line end alone.
        EXPECT_GT(r.line.size(), std::string("200 velkd v1.4b41PL0 \r\n").size());
        EXPECT_EQ(r.line.substr(r.line.size() - 2), "\r\n");
    }
    quit(s);
}

// Each block has its own installation and session, both gone at the closing brace, so no
// connection of one block can show up in the list of the next.
TEST(GeneralWhom, ListsUsersOrNothing) {
    // Without a user limit there are no user files: an empty list.
    {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(greeted(s));
        reply r = ask(s, "whom");
        EXPECT_EQ(r.line, "210 OK, user list follows (until terminating `.')\r\n");
        EXPECT_EQ(r.body, crlf({"Pid:   Client:   User:"}));
        EXPECT_EQ(ask(s, "whom now").line, "500 Command syntax error.\r\n");
        quit(s);
    }
    // With a limit: one line per connection, before and after its hello.
    {
        temp_install inst(with_settings({{"users", "5"}, {"max_hangs", "5"}}));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(greeted(s));
        char pid[16];
        // The pid is left-justified in five columns, so 123 becomes "123" and two spaces; a longer
        // pid just widens the row. The value is that of this session's own server process, the one
        // connection the list should show.
        snprintf(pid, sizeof pid, "%-5d", static_cast<int>(s.pid()));
        reply before = ask(s, "whom");
        EXPECT_EQ(before.body,
                  crlf({"Pid:   Client:   User:", std::string(pid) + "  -         unknown@unknown (localhost)"}));
        // The client name is longer than its column on purpose: "averylongclient" must appear as
        // its first eight characters, "averylon". The hello has to succeed first, because the
        // second listing depends on the names it sets.
        ASSERT_EQ(ask(s, "velk hello tester box.example averylongclient 1.0").code(), 200);
        reply after = ask(s, "whom");
        EXPECT_EQ(after.body, crlf({"Pid:   Client:   User:",
                                    std::string(pid) + "  averylon  tester@box.example (localhost)"}));
        quit(s);
    }
    // A lock directory that cannot be opened gives no user information
    // (quiet: the log itself would need the lock directory).
    {
        temp_install inst;
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst, {"-q"});
        ASSERT_TRUE(greeted(s));
        std::string locks = inst.workdir() + "/locks";
        std::string moved = inst.workdir() + "/locks.away";
        // Moving the directory makes the open fail even when the tests run as root, whom
        // permission bits would not stop. It happens after the greeting, so the session itself has
        // started normally.
        ASSERT_EQ(rename(locks.c_str(), moved.c_str()), 0);
        EXPECT_EQ(ask(s, "whom").line, "401 No user information available.\r\n");
        // Put back before quit, so that the session ends with its lock directory in place.
        ASSERT_EQ(rename(moved.c_str(), locks.c_str()), 0);
        quit(s);
    }
}

// Covers how a text file is turned into reply lines: dots are escaped, long lines are cut, and a
// missing last line end is supplied.
TEST(GeneralMotd, PiecesAndDots) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    std::string motd = inst.workdir() + "/motd";
    std::string longline(300, 'm');
    // The lines are chosen for the dot rule. A dot is added to a line that is just "." and to one
    // that begins with two dots, while ".one" goes out unchanged because it cannot be taken for
    // the terminator.
    ASSERT_TRUE(inst.write_file(motd, "Welcome\n.\n..two\n.one\n" + longline + "\nlast"));
    // The path has to be set and the access file written before the session is opened below.
    inst.set("motdfile", motd);
    ASSERT_TRUE(inst.write_access());

    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    reply r = ask(s, "motd");
    ASSERT_TRUE(r.complete);
    // "210 Last modified: MM/DD/YYYY hh:mm:ss MOTD follows ..."
    const std::string head = "210 Last modified: ";
    const std::string tail = " MOTD follows (until terminating `.')\r\n";
    // The time stamp takes 19 characters: ten for MM/DD/YYYY, a space, and eight for hh:mm:ss. Its
    // value depends on when the file was written, so only the length is required, and the checks
    // below can cut the line at known places.
    ASSERT_EQ(r.line.size(), head.size() + 19 + tail.size()) << r.line;
    EXPECT_EQ(r.line.substr(0, head.size()), head);
    EXPECT_EQ(r.line.substr(head.size() + 19), tail);
    EXPECT_EQ(r.line[head.size() + 2], '/');
    // The 300 characters arrive as two body lines, 255 and then 45. "last" had no line end in the
    // file but gets one in the reply.
    EXPECT_EQ(r.body, crlf({"Welcome", "..", "...two", ".one", longline.substr(0, 255),
                            longline.substr(255), "last"}));
    EXPECT_EQ(ask(s, "motd now").line, "500 Command syntax error.\r\n");

    // A file that has gone away, and one that cannot be opened.
    ASSERT_EQ(unlink(motd.c_str()), 0);
    // The same session answered with the text a moment ago, so the file must be looked up again
    // for each request and not kept from the first.
    EXPECT_EQ(ask(s, "motd").line, "401 No message of the day available.\r\n");
    quit(s);

    // Here the test neither sets motdfile nor writes a message, and the answer is the same as for
    // a deleted file.
    temp_install none;
    ASSERT_TRUE(none.ok());
    inetd_session n(none);
    ASSERT_TRUE(greeted(n));
    EXPECT_EQ(ask(n, "motd").line, "401 No message of the day available.\r\n");
    quit(n);
}

// Prepares one file or link for each way a get can end: readable, without read permission, a
// directory, and a link that leads out of the work directory.
TEST(GeneralGet, FilesOfTheWorkDirectory) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string w = inst.workdir();
    ASSERT_TRUE(inst.write_file(w + "/motd", "hello\r\n.\n..x\n.y\nno end"));
    ASSERT_TRUE(inst.write_file(w + "/secret", "s\n"));
    // Mode 0200 leaves no read permission, so this refusal is about the file and not about its
    // name.
    ASSERT_EQ(chmod((w + "/secret").c_str(), 0200), 0);
    ASSERT_EQ(mkdir((w + "/adir").c_str(), 0755), 0);
    // Serves two rows below: as the goal of "../outside" and as the target of the link. It is an
    // existing regular file, so "Not a regular file" for the link must come from the link itself
    // and not from what it points to.
    ASSERT_TRUE(inst.write_file(inst.root() + "/outside", "outside\n"));
    ASSERT_EQ(symlink((inst.root() + "/outside").c_str(), (w + "/link").c_str()), 0);

    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    reply r = ask(s, "get motd");
    EXPECT_EQ(r.line, "210 OK, motd follows (until terminating `.')\r\n");
    // Line ends as stored; dots escaped; a last line without an end gets one.
    EXPECT_EQ(r.body, (std::vector<std::string>{"hello\r\n", "..\n", "...x\n", ".y\n", "no end\r\n"}));

    // The form of a name is judged before the file is looked for. No motd.txt exists, yet the
    // answer is 401 because of the dot, while the plain name "missing" gets 402. Names with a
    // slash are refused the same way.
    struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"get motd.txt", "401 Permission denied.\r\n"},
        {"get ../outside", "401 Permission denied.\r\n"},
        {"get server/log", "401 Permission denied.\r\n"},
        {"get /etc/passwd", "401 Permission denied.\r\n"},
        {"get missing", "402 File not found.\r\n"},
        {"get secret", "401 Permission denied.\r\n"},
        {"get adir", "402 Not a regular file.\r\n"},
        {"get link", "402 Not a regular file.\r\n"},
        {"get", "500 Command syntax error.\r\n"},
        {"get motd extra", "500 Command syntax error.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.line).line, c.answer) << c.line;
    quit(s);

    // The log is read after quit, when the session has finished its work.
    std::vector<std::string> log = read_log(inst);
    bool logged = false;
    for (const std::string& l : log)
        logged |= l.find("File downloaded from localhost: " + w + "/motd.") != std::string::npos;
    EXPECT_TRUE(logged);
}

// The rule carries noget and noput, so both commands must fail although nothing else stands in
// their way.
TEST(GeneralGet, DeniedByHostRule) {
    temp_install inst(
        with_rules({"host_perms: - default connect post update noget noput nopasswd"}));
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE(inst.write_file(inst.workdir() + "/motd", "m\n"));
    // Makes motd a put target. Without it "put motd" would draw the same 401 for being no target,
    // and the test would say nothing about noput.
    inst.set("motdfile", inst.workdir() + "/motd");
    ASSERT_TRUE(inst.write_access());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    EXPECT_EQ(ask(s, "get motd").line, "401 Permission denied.\r\n");
    EXPECT_EQ(ask(s, "put motd").line, "401 Permission denied.\r\n");
    quit(s);
}

// An installation whose motd and site files are put targets.
struct put_install {
    temp_install inst;
    std::string motd, sites;
    // The extra settings go into the installation as it is built; the two paths can be set only
    // afterwards, since they are made from its work directory.
    explicit put_install(const std::vector<std::pair<std::string, std::string>>& extra = {})
        : inst(with_settings(extra)) {
        motd = inst.workdir() + "/motd";
        sites = inst.workdir() + "/sites";
        inst.set("motdfile", motd);
        inst.set("sitefile", sites);
        // Comes after both set calls, so that the written access file names both targets.
        inst.write_access();
    }
};

// Sends data in the protocol's form and compares the stored bytes, then reads them back with get.
TEST(GeneralPut, ReplacesTargetFiles) {
    put_install p;
    ASSERT_TRUE(p.inst.ok());
    ASSERT_TRUE(p.inst.write_file(p.motd, "old\n"));
    inetd_session s(p.inst);
    ASSERT_TRUE(greeted(s));

    // After the 320 reply the server takes lines as data up to a single dot, so nothing may be
    // asked until the dot is sent and its reply read.
    EXPECT_EQ(ask(s, "put motd").line, "320 OK, input file data (terminate with `.')\r\n");
    s.send_line("first line");
    s.send_line("..dotted");
    s.send_line(".single");
    // Sent raw to end in a bare line feed. It must be accepted next to CR LF lines, and both kinds
    // are stored with a line feed only.
    s.send_raw("lf only\n");
    s.send_line(".");
    EXPECT_EQ(s.read_reply().line, "200 Put successful.\r\n");
    // One dot is removed where a line begins with two, so "..dotted" is stored as ".dotted", while
    // ".single" is kept as sent.
    EXPECT_EQ(read_file(p.motd), "first line\n.dotted\n.single\nlf only\n");

    // A target that does not exist yet is created.
    EXPECT_EQ(ask(s, "put sites").code(), 320);
    s.send_line("site one");
    s.send_line(".");
    EXPECT_EQ(s.read_reply().line, "200 Put successful.\r\n");
    EXPECT_EQ(read_file(p.sites), "site one\n");

    // get sees the new file.
    reply g = ask(s, "get motd");
    EXPECT_EQ(g.body, (std::vector<std::string>{"first line\n", ".dotted\n", ".single\n", "lf only\n"}));
    quit(s);

    // No temporary file is left behind.
    int left = 0;
    DIR* d = opendir((p.inst.workdir() + "/tmp").c_str());
    // A missing directory has to fail here; otherwise the count would stay 0 and look like
    // success.
    ASSERT_NE(d, nullptr);
    while (dirent* de = readdir(d))
        if (std::string(de->d_name).rfind("velkd_", 0) == 0) left++;
    closedir(d);
    EXPECT_EQ(left, 0);
}

// Each target is made unusable in its own way: motd exists but is read-only, sites is a directory,
// and "other" is an ordinary file that no setting makes a target.
TEST(GeneralPut, Refusals) {
    put_install p;
    ASSERT_TRUE(p.inst.ok());
    ASSERT_TRUE(p.inst.write_file(p.motd, "keep\n"));
    ASSERT_EQ(chmod(p.motd.c_str(), 0444), 0);
    ASSERT_EQ(mkdir(p.sites.c_str(), 0755), 0);
    ASSERT_TRUE(p.inst.write_file(p.inst.workdir() + "/other", "other\n"));

    inetd_session s(p.inst);
    ASSERT_TRUE(greeted(s));
    // The first three refusals share one reply, or nearly so, and the log text tells their reasons
    // apart. Syntax errors have nullptr because no log text is expected of them.
    struct {
        const char* line;
        const char* answer;
        const char* log;  // expected log text, or nullptr
    } cases[] = {
        {"put other", "401 Permission denied.\r\n", "Attempt to write disallowed file"},
        {"put ../work/motd", "401 Permission denied.\r\n", "Attempt to write disallowed file"},
        {"put motd", "401 Permission denied.\r\n", "Attempt to write protected file"},
        {"put sites", "402 Not a regular file.\r\n", "Attempt to write non-file"},
        {"put", "500 Command syntax error.\r\n", nullptr},
        {"put motd now", "500 Command syntax error.\r\n", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.line).line, c.answer) << c.line;
    quit(s);
    // A refused put must leave the old content alone, in the protected target as well as in the
    // file that is no target.
    EXPECT_EQ(read_file(p.motd), "keep\n");
    EXPECT_EQ(read_file(p.inst.workdir() + "/other"), "other\n");
    std::vector<std::string> log = read_log(p.inst);
    for (const auto& c : cases) {
        if (c.log == nullptr) continue;
        bool found = false;
        for (const std::string& l : log) found |= l.find(c.log) != std::string::npos;
        EXPECT_TRUE(found) << c.log;
    }
}

// Row one passes post_lines with its fourth line. The others concern put_size 10: two lines of
// five characters and more, one line of exactly ten, and one of 300. The ten characters are
// refused even though nothing follows them but the dot.
TEST(GeneralPut, LimitsOfLinesAndBytes) {
    struct {
        const char* post_lines;
        const char* put_size;
        std::vector<std::string> data;  // sent after the 320 reply, then "."
    } cases[] = {
        {"3", "1000", {"a", "b", "c", "d", "proto 2"}},
        {"10", "10", {"12345", "67890", "x", "proto 2"}},
        {"10", "10", {"1234567890"}},
        {"10", "10", {std::string(300, 'y'), "proto 2"}},
    };
    for (const auto& c : cases) {
        // The limits live in the settings, so each row needs an installation of its own.
        put_install p({{"post_lines", c.post_lines}, {"put_size", c.put_size}});
        ASSERT_TRUE(p.inst.ok());
        ASSERT_TRUE(p.inst.write_file(p.motd, "keep\n"));
        inetd_session s(p.inst);
        ASSERT_TRUE(greeted(s));
        EXPECT_EQ(ask(s, "put motd").code(), 320);
        for (const std::string& d : c.data) s.send_line(d);
        s.send_line(".");
        // The refused data is read to its end: no line of it runs.
        EXPECT_EQ(s.read_reply().line, "501 Input too long.\r\n") << c.post_lines << "/" << c.put_size;
        // "proto 2" in the data is the tell-tale: had the server gone back to commands at the
        // limit, that line would have run and the level would now be 2. Getting the right reply
        // here also shows that requests and replies are still in step.
        EXPECT_EQ(ask(s, "proto").line, "200 VELK protocol level: current 1, supported 4\r\n");
        quit(s);
        EXPECT_EQ(read_file(p.motd), "keep\n");
    }
}

// Closing the connection before the dot must not pass for the end of the data. The server exits
// with 1, and the target, which did not exist before, is not created from the partial text.
TEST(GeneralPut, EndOfInputDuringDataIsAnError) {
    put_install p;
    ASSERT_TRUE(p.inst.ok());
    inetd_session s(p.inst);
    ASSERT_TRUE(greeted(s));
    EXPECT_EQ(ask(s, "put motd").code(), 320);
    s.send_line("partial");
    s.close_client();
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(access(p.motd.c_str(), F_OK), -1);
}

// The same request is sent on both sides of the hello. The first answer is 409, so the missing
// handshake is noticed before the command is found to be unimplemented.
TEST(GeneralSrch, UnimplementedAfterHello) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    EXPECT_EQ(ask(s, "velk srch x title").line, "409 No handshake.\r\n");
    EXPECT_EQ(ask(s, HELLO).code(), 200);
    EXPECT_EQ(ask(s, "velk srch x title").line, "500 Command unimplemented.\r\n");
    quit(s);
}

}  // namespace
