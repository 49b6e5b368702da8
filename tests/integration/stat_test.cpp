// The stat command through velkd on a loopback connection, and the log
// command over what such a session logs.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/session.h"

using namespace velktest;

namespace {

const char* STAT_210 = "210 OK, status information follows (until terminating `.')\r\n";

// The per-category lines follow the directory order; compare them as a set.
void sort_categories(std::vector<std::string>& body) {
    // Only the indented lines between the heading and the next line that does not start with a
    // space are sorted. The pending transmissions further down keep their order, so that order is
    // still checked; a body without the heading is left as it is.
    auto at = std::find(body.begin(), body.end(), "Database entries by category:\r\n");
    if (at == body.end()) return;
    auto from = at + 1;
    auto to = std::find_if(from, body.end(), [](const std::string& l) { return l[0] != ' '; });
    std::sort(from, to);
}

// An installation with three entries in two categories and a site file of
// two transmit sites and one that takes no transmissions.
install_options stat_install(std::vector<std::string> rules) {
    install_options o;
    o.settings = {{"users", "5"}, {"post_lines", "77"}};
    o.rules = std::move(rules);
    return o;
}

// The ASSERT macros need a function that returns void, and a failure here leaves only fill: the
// calling test goes on.
void fill(temp_install& inst, bool with_history) {
    ASSERT_TRUE(inst.add_entry("rock", "12345678", "# x\n"));
    ASSERT_TRUE(inst.add_entry("rock", "abcdef01", "# x\n"));
    ASSERT_TRUE(inst.add_entry("misc", "00000001", "# x\n"));
    ASSERT_TRUE(inst.write_file("sites", "# replication sites\n"
                                         "alpha.example velkp\n"
                                         "gamma.example velkp - t\n"
                                         "beta.example smtp velk-in\n"));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    if (!with_history) return;
    // The entry lines under each Start line match the pending counts expected later: two for
    // alpha.example and one for beta.example. gamma.example has no Start line and must not appear
    // in the reply.
    ASSERT_TRUE(inst.write_file("work/server/history", "Start alpha.example\n"
                                                       "rock/12345678\n"
                                                       "misc/00000001\n"
                                                       "Start beta.example\n"
                                                       "rock/abcdef01\n"));
}

TEST(StatCommand, OpenHostWithHistory) {
    temp_install inst(stat_install({"host_perms: - default connect post update get put nopasswd"}));
    ASSERT_TRUE(inst.ok());
    fill(inst, true);
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));

    // This is the whole body in order, so an added, missing or moved line fails the test. The
    // entry counts come from fill: one in misc and two in rock make 3.
    std::vector<std::string> want = {
        "Server status:",
        "    current proto: 1",
        "    max proto: 4",
        "    interface: velkp",
        "    gets: yes",
        "    puts: yes",
        "    updates: yes",
        "    posting: yes",
        "    validation: accepted",
        "    quotes: no",
        "    strip ext: no",
        "    secure: yes",  // started directly: real and effective user agree
        "    max lines: 77",
        "    current users: 1",
        "    max users: 5",
        "Database entries: 3",
        "Database entries by category:",
        "    misc: 1",
        "    rock: 2",
        "Pending file transmissions:",
        "    alpha.example: 2",
        "    beta.example: 1",
    };
    reply r = ask(s, "stat");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.line, STAT_210);
    sort_categories(r.body);
    EXPECT_EQ(r.body, crlf(want));

    // A higher level brings quoting.
    ASSERT_EQ(ask(s, "proto 2").code(), 201);
    r = ask(s, "STAT");
    ASSERT_TRUE(r.complete);
    // Stops the test before the fixed indexes below could read past the end of a short reply.
    // Index 1 is the current level and index 9 the quotes line, as in the list above.
    ASSERT_GT(r.body.size(), 10u);
    EXPECT_EQ(r.body[1], "    current proto: 2\r\n");
    EXPECT_EQ(r.body[9], "    quotes: yes\r\n");

    EXPECT_EQ(ask(s, "stat now").line, "500 Command syntax error.\r\n");
    quit(s);
}

TEST(StatCommand, RestrictedHostWithoutHistory) {
    // perms holds the five lines that depend on the rule. The second rule grants all four rights
    // but ends in sitekey instead of nopasswd, so a session that has not validated itself is told
    // no for each of them.
    struct {
        const char* rule;
        std::vector<std::string> perms;  // gets .. validation
    } cases[] = {
        {"host_perms: - default connect nopost update noget put nopasswd",
         {"    gets: no", "    puts: yes", "    updates: yes", "    posting: no",
          "    validation: accepted"}},
        {"host_perms: - default connect post update get put sitekey",
         {"    gets: no", "    puts: no", "    updates: no", "    posting: no",
          "    validation: required"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rule);
        temp_install inst(stat_install({c.rule}));
        ASSERT_TRUE(inst.ok());
        fill(inst, false);
        inetd_session s(inst);
        ASSERT_TRUE(greeted(s));

        std::vector<std::string> want = {"Server status:", "    current proto: 1", "    max proto: 4",
                                         "    interface: velkp"};
        // The order matters, as the bodies are compared line by line: four fixed lines, then the
        // five from perms, then the rest.
        want.insert(want.end(), c.perms.begin(), c.perms.end());
        // No "max lines" without posting; "-" where the history cannot be read.
        for (const char* l : {"    quotes: no", "    strip ext: no", "    secure: yes",
                              "    current users: 1", "    max users: 5", "Database entries: 3",
                              "Database entries by category:", "    misc: 1", "    rock: 2",
                              "Pending file transmissions:", "    alpha.example: -",
                              "    beta.example: -"})
            want.push_back(l);
        reply r = ask(s, "stat");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.line, STAT_210);
        sort_categories(r.body);
        EXPECT_EQ(r.body, crlf(want));
        quit(s);
    }
}

// The log command counts what real sessions logged: two handshakes with
// one client program and one session without a handshake.
TEST(LogCommand, CountsSessionsOfTheServer) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // Two users share one client name, so they must count as two users but under a single client
    // type, "xcd: 2".
    for (const char* user : {"ann", "ben"}) {
        inetd_session s(inst);
        ASSERT_TRUE(greeted(s));
        EXPECT_EQ(ask(s, std::string("velk hello ") + user + " box.example xcd 1.0").code(), 200);
        quit(s);
    }
    {
        // A session that quits without a hello still counts as a connection, but it named no
        // client, so it is the one under Unknown.
        inetd_session s(inst);
        ASSERT_TRUE(greeted(s));
        quit(s);
    }

    // This fourth session asks for the summary while still open; the expected total of 3 covers
    // just the finished ones.
    inetd_session s(inst);
    ASSERT_TRUE(greeted(s));
    reply r = ask(s, "log");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.line, "210 OK, log summary follows (until terminating `.')\r\n");
    // Looks for a whole line anywhere in the body, line ending included, so "Users: 2" cannot
    // match part of a longer line. It holds r by reference, so after r is reassigned it would
    // search the later reply.
    auto has = [&](const std::string& l) {
        return std::find(r.body.begin(), r.body.end(), l + "\r\n") != r.body.end();
    };
    EXPECT_TRUE(has("Connections: 3"));
    EXPECT_TRUE(has("Connections by client type:"));
    EXPECT_TRUE(has("    xcd: 2"));
    EXPECT_TRUE(has("    Unknown: 1"));
    EXPECT_TRUE(has("Connections by interface:"));
    EXPECT_TRUE(has("    velkp: 3"));
    EXPECT_TRUE(has("Users: 2"));
    EXPECT_TRUE(has("Users by client type:"));

    // Raw mode ends with the download note and the terminator.
    r = ask(s, "log get -f hello");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.line, "211 OK, log follows (until terminating `.')\r\n");
    // One Connect line is expected for each finished session, including the one that sent no
    // hello.
    ASSERT_EQ(r.body.size(), 3u);
    for (const std::string& l : r.body) EXPECT_NE(l.find("] Connect [velkp]: "), std::string::npos) << l;
    quit(s);
}

}  // namespace
