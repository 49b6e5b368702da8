/*
 * Checks what the program does as it starts: how the command line becomes a mode and a set of
 * jobs, the usage text, the privilege rule, and the scan of a directory for categories. Parser
 * tests go through run_parse, which builds an argument vector from one string, so a test states
 * just the words and the expected result. Category tests work on a fresh temporary directory.
 * Their fixture writes its path into the global settings before build_category_list reads it, and
 * the tests then look at the global list through categories and category_index.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/startup.h"

namespace {

// The defaults describe a privileged start outside CGI that parses well and stays in server mode,
// so a row is written out just as far as its last differing field. Rows that expect a failure stop
// at status, because the mode is not compared for them.
struct cl_case {
    const char* name;
    const char* line;  // words after the program name
    bool cgi = false;
    bool privileged = true;
    cmdline_status status = cmdline_status::ok;
    run_mode mode = run_mode::server;
    // Tells a mode picked by an option from the fallback: -dqv and -s default both give server
    // mode, but mode_chosen is true just for the second.
    bool chosen = false;
};

// Splits at white space alone. Quotes have no meaning here, so one argument cannot contain a
// blank.
cmdline_status run_parse(const char* line, bool cgi, bool privileged, parsed_cmdline& out) {
    std::vector<std::string> words{"velkd"};
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<const char*> argv;
    // Pointers are taken once words is complete, since a push_back could move the strings and
    // leave earlier pointers dangling. No null pointer closes argv, so the count passed on is what
    // marks its end.
    for (const std::string& w : words) argv.push_back(w.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data(), cgi, privileged, out);
}

class CommandLine : public testing::TestWithParam<cl_case> {};

TEST_P(CommandLine, Decides) {
    const cl_case& c = GetParam();
    parsed_cmdline out;
    cmdline_status st = run_parse(c.line, c.cgi, c.privileged, out);
    EXPECT_EQ(st, c.status);
    if (st == cmdline_status::ok) {
        EXPECT_EQ(out.mode, c.mode);
        EXPECT_EQ(out.mode_chosen, c.chosen);
    }
}

using M = run_mode;
using S = cmdline_status;

// Several rows differ in one point to pin a limit or an order. Port 65536 is one above the largest
// 16-bit port, and 1261 asks for minute 61. With no privilege, "-a /x -z" reports privilege
// because -a is judged before the bad letter is reached, while "-z -a /x" reports usage. Row names
// become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        cl_case{"NoOptions", ""},
        cl_case{"Switches", "-dqv"},
        cl_case{"NotAnOption", "x", false, true, S::usage},
        cl_case{"UnlistedLetter", "-x", false, true, S::usage},
        cl_case{"LoneDash", "-"},
        cl_case{"TwoRemoteOps", "-t all -l all", false, true, S::usage},
        cl_case{"SameRemoteOpTwice", "-t a -t b", false, true, S::usage},
        cl_case{"CheckLevels", "-c 2 3", false, true, S::ok, M::admin, true},
        cl_case{"CheckLevelTooHigh", "-c 3 1", false, true, S::usage},
        cl_case{"FixLevelTooHigh", "-c 1 4", false, true, S::usage},
        cl_case{"CheckLevelNotNumber", "-c 1x 1", false, true, S::usage},
        cl_case{"CheckMissingWord", "-c 1", false, true, S::usage},
        cl_case{"AdminCombine", "-u -e -f -c default default", false, true, S::ok, M::admin, true},
        cl_case{"UpdateWithMail", "-u -m", false, true, S::usage},
        cl_case{"MailBoth", "-m -M", false, true, S::ok, M::mail, true},
        cl_case{"CgiRefusesUpdate", "-u", true, true, S::usage},
        cl_case{"CgiRefusesMail", "-m", true, true, S::usage},
        cl_case{"CgiRefusesStandalone", "-s default", true, true, S::usage},
        cl_case{"CgiWithDebug", "-d", true, true, S::ok, M::cgi, true},
        cl_case{"ResetNow", "-T all now", false, true, S::ok, M::admin, true},
        cl_case{"ResetBadMinute", "-T all 1261", false, true, S::usage},
        cl_case{"ResetMissingTime", "-T all", false, true, S::usage},
        cl_case{"PortZero", "-s 0", false, true, S::usage},
        cl_case{"PortTooBig", "-s 65536", false, true, S::usage},
        cl_case{"PortDefault", "-s default", false, true, S::ok, M::server, true},
        cl_case{"StandaloneWithUpdate", "-s default -u", false, true, S::usage},
        cl_case{"KeyTool", "-k", false, false, S::ok, M::utility, true},
        cl_case{"KeyWithUpdate", "-k -u", false, true, S::usage},
        cl_case{"AccessUnprivileged", "-a /x", false, false, S::privilege},
        cl_case{"AccessCheckedAtOnce", "-a /x -z", false, false, S::privilege},
        cl_case{"UsageBeforeAccess", "-z -a /x", false, false, S::usage},
        cl_case{"AccessMissingWord", "-a", false, true, S::usage},
        cl_case{"UpdateUnprivilegedParses", "-u", false, false, S::ok, M::admin, true},
        cl_case{"Command", "-C all ver 1", false, true, S::ok, M::admin, true},
        cl_case{"CommandMissingLevel", "-C all ver", false, true, S::usage},
        cl_case{"Put", "-p all motd", false, true, S::ok, M::admin, true}),
    [](const testing::TestParamInfo<cl_case>& i) { return i.param.name; });

// One parsed_cmdline serves all the calls, so each later expectation also depends on what the
// parser does with values left by the call before.
TEST(CommandLine, FillsJobs) {
    parsed_cmdline o;
    ASSERT_EQ(run_parse("-dqv", false, true, o), S::ok);
    EXPECT_TRUE(o.debug && o.quiet && o.verbose);

    ASSERT_EQ(run_parse("-c 2 3", false, true, o), S::ok);
    EXPECT_TRUE(o.jobs.check);
    EXPECT_EQ(o.jobs.check_lev, 2);
    EXPECT_EQ(o.jobs.fix_lev, 3);

    ASSERT_EQ(run_parse("-c default default", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.check_lev, 1);
    EXPECT_EQ(o.jobs.fix_lev, 1);

    // -f -u and -u -f select the same jobs; the order of running is fixed.
    ASSERT_EQ(run_parse("-f -u", false, true, o), S::ok);
    EXPECT_TRUE(o.jobs.update && o.jobs.fuzzy_build);
    // The -c calls above set check in this same object, so it is false here only if the parser
    // clears old jobs first.
    EXPECT_FALSE(o.jobs.check || o.jobs.match_check);

    ASSERT_EQ(run_parse("-T site1 now", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.remote_op, 'T');
    EXPECT_EQ(o.jobs.rhost, "site1");
    EXPECT_EQ(o.jobs.remote_arg, "now");

    ASSERT_EQ(run_parse("-T all 1230", false, true, o), S::ok);
    // Stops the test before substr, which throws when its start lies beyond the end of the string.
    ASSERT_EQ(o.jobs.remote_arg.size(), 24u);
    // The time is six numbers of four digits, beginning with year, month and day, so the hour
    // starts at 3 * 4 = 12 and the minute at 16.
    EXPECT_EQ(o.jobs.remote_arg.substr(12, 8), "00120030");  // hour 12, minute 30

    ASSERT_EQ(run_parse("-s default", false, true, o), S::ok);
    EXPECT_TRUE(o.jobs.standalone);
    // Port 0 stands for the default. A typed 0 is refused, as the PortZero row shows, so the two
    // cannot be confused.
    EXPECT_EQ(o.jobs.port, 0);
    ASSERT_EQ(run_parse("-s 8888", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.port, 8888);

    // Arguments are taken in the order of the letters of one word.
    ASSERT_EQ(run_parse("-ca 1 2 /etc/velk.acc", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.fix_lev, 2);
    EXPECT_EQ(o.jobs.access_file, "/etc/velk.acc");

    // run_parse leaves the quotes in the word, and the parser must hand them on as part of the
    // command.
    ASSERT_EQ(run_parse("-C all \"ver\" default", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.remote_op, 'C');
    EXPECT_EQ(o.jobs.remote_arg, "\"ver\"");
    EXPECT_EQ(o.jobs.proto_arg, "default");

    ASSERT_EQ(run_parse("-p hostb motd", false, true, o), S::ok);
    EXPECT_EQ(o.jobs.rhost, "hostb");
    EXPECT_EQ(o.jobs.remote_arg, "motd");

    ASSERT_EQ(run_parse("-M", false, true, o), S::ok);
    EXPECT_TRUE(o.jobs.mail_test);
    EXPECT_FALSE(o.jobs.mail);
}

TEST(Usage, ExactText) {
    EXPECT_EQ(usage_text("velkd"),
              "usage: velkd [-uef] [<-l|t <rhost|\"all\">> |\n"
              "       <-T <rhost|\"all\"> <hh[mm[ss[MM[DD[YY]]]]]>>]\n"
              "       [-c <check_lev|\"default\"> <fix_lev|\"default\">]\n"
              "       [-p <rhost|\"all\"> <file>] [-dqv] [-a access_file]\n"
              "or:    velkd <-m|-M> [-dqv] [-a access_file]\n"
              "or:    velkd -s <port|\"default\"> [-dqv] [-a access_file]\n"
              "or:    velkd -C <rhost|\"all\"> <velkp_command> <proto_lev>\n"
              "or:    velkd -k\n");
    std::string other = usage_text("cdsrv");
    // A search backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(other.rfind("usage: cdsrv [-uef]", 0), 0u);
    EXPECT_NE(other.find("or:    cdsrv -k\n"), std::string::npos);
}

TEST(Usage, ProgramName) {
    EXPECT_EQ(program_name("/usr/local/sbin/velkd"), "velkd");
    EXPECT_EQ(program_name("cdsrv"), "cdsrv");
    EXPECT_EQ(program_name("./bin/x"), "x");
}

// The first id passes if it is 0 or equals the second. Otherwise it must belong to a login named
// in the comma-separated list, and a null list grants nothing.
TEST(Privilege, Rule) {
    EXPECT_TRUE(invoker_privileged(0, 1000, ""));
    EXPECT_TRUE(invoker_privileged(1234, 1234, ""));
    EXPECT_FALSE(invoker_privileged(1234, 1000, ""));
    EXPECT_FALSE(invoker_privileged(1234, 1000, nullptr));
    const passwd* pw = getpwnam("nobody");
    // A uid of 0 would pass by the root rule and prove nothing about the list.
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no login \"nobody\"";
    // Copied because getpwnam returns static storage that a later lookup may overwrite.
    uid_t nobody = pw->pw_uid;
    // Adding 1 makes the ids differ, so the list alone can grant the privilege.
    EXPECT_TRUE(invoker_privileged(nobody, nobody + 1, "root,nobody"));
    EXPECT_TRUE(invoker_privileged(nobody, nobody + 1, "nobody"));
    // Neither the gap between two commas nor an unknown login may match.
    EXPECT_FALSE(invoker_privileged(nobody, nobody + 1, "root,,no-such-login-x"));
}

// ---- Category scan ---------------------------------------------------

class Categories : public testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/velk-cat-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg_mut().velkdir = dir.string();
        proc().quiet = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Categories, TakesDirectoriesOnly) {
    std::filesystem::create_directory(dir / "rock");
    std::filesystem::create_directory(dir / "jazz");
    std::filesystem::create_directory(dir / ".hidden");
    std::filesystem::create_directory(dir / std::string(33, 'n'));
    // 32 characters is the longest name taken; the one with 33 above must be left out.
    std::filesystem::create_directory(dir / std::string(32, 'k'));
    { std::FILE* f = std::fopen((dir / "notes").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // A symbolic link counts by what it leads to.
    std::filesystem::create_directory(dir / ".elsewhere");
    // The target is itself hidden, yet the link counts, under its own name.
    std::filesystem::create_directory_symlink(dir / ".elsewhere", dir / "folk");
    std::filesystem::create_symlink(dir / "notes", dir / "filelink");
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    build_category_list();
    std::vector<std::string> got = categories();
    // The scan promises no sorted order, so the result is sorted before it is compared with an
    // alphabetical list.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"folk", "jazz", std::string(32, 'k'), "rock"}));
    // The position depends on the order of the directory listing, so any index from 0 up is
    // accepted.
    EXPECT_GE(category_index("rock"), 0);
    EXPECT_EQ(category_index("notes"), -1);
    EXPECT_EQ(category_index("ROCK"), -1);
}

TEST_F(Categories, StopsAtFifty) {
    // Short names, and names of 32 characters with plain files between
    // them, which make the listing longer than one read of the directory:
    // the first fifty directories in the order the directory lists them.
    struct fifty_case {
        const char* what;
        std::size_t name_len;
        int files_between;
    };
    const fifty_case cases[] = {{"short names", 3, 0}, {"long names, many entries", 32, 3}};
    for (const fifty_case& k : cases) {
        SCOPED_TRACE(k.what);
        // The directory is made again under the same path, so velkdir stays valid for the second
        // case.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        for (int i = 0; i < 60; i++) {
            std::string name = "c" + std::to_string(i);
            // Pads with x to the wanted length: c7 becomes c7x at length 3, while c10 already
            // fits. All 60 names stay distinct.
            name.resize(k.name_len, 'x');
            std::filesystem::create_directory(dir / name);
            for (int f = 0; f < k.files_between; f++)
                std::ofstream(dir / (name.substr(0, 28) + "_f" + std::to_string(f)));
        }
        // The expected list comes from reading the directory here in its own order. It is compared
        // unsorted, so the scan must keep that order and take the first 50, not just any 50.
        std::vector<std::string> listed;
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent* e = readdir(d))
            if (e->d_type == DT_DIR && e->d_name[0] != '.' && listed.size() < 50) listed.push_back(e->d_name);
        closedir(d);
        build_category_list();
        EXPECT_EQ(categories(), listed);
    }
}

TEST_F(Categories, EmptyDatabaseGoesOn) {
    build_category_list();
    EXPECT_TRUE(categories().empty());
}

TEST_F(Categories, MissingDirectoryEnds) {
    cfg_mut().velkdir = (dir / "absent").string();
    // The call ends the process, so EXPECT_EXIT runs it in a child and checks for exit code 1
    // there.
    EXPECT_EXIT(build_category_list(), testing::ExitedWithCode(1), "");
}

}  // namespace
