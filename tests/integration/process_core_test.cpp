// The process core under hangs, timers, signals, identities and early
// errors: hung clients, timer restarts, termination during waits, the groups
// a root-started process keeps, start-up errors before the work directory is
// known, and the ids of a set-user-id process.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/net.h"

namespace {

using namespace velktest;
namespace fs = std::filesystem;

bool log_has(const temp_install& inst, const std::string& text) {
    for (const std::string& l : read_log(inst))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// A lone hung host is held without a reply, whatever the user limit: the
// hang path does not count the process's own user file.
TEST(ProcessCore, HungHostAloneIsHeldSilently) {
    struct hang_case {
        const char* users;
        const char* max_hangs;
    };
    for (const hang_case& c : {hang_case{"1", "1"}, hang_case{"2", "1"}}) {
        SCOPED_TRACE(std::string("users ") + c.users + ", max_hangs " + c.max_hangs);
        install_options o;
        o.settings = {{"users", c.users}, {"max_hangs", c.max_hangs}, {"hang_time", "1"}};
        o.rules = std::vector<std::string>{"host_perms: - default hang post update get put nopasswd"};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.read_all(5000), "");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_TRUE(log_has(inst, "Hanging client."));
        EXPECT_FALSE(log_has(inst, "Too many users to hang client."));
        EXPECT_FALSE(log_has(inst, "Service rejected"));
    }
}

// A timer restarted part-way into a second still waits its whole time.
TEST(ProcessCore, RestartedTimerWaitsItsWholeTime) {
    struct timer_case {
        const char* name;
        const char* key;
        std::vector<std::string> lines;  // sent 0.9 s after the greeting
        const char* message;
    };
    const timer_case cases[] = {
        {"input", "input_time", {"nosuch"}, "Inactivity timeout after 2 seconds, closing connection."},
        {"access", "access_time", {"velk hello a b c 1", "velk lscat"},
         "Database access timeout after 2 seconds, closing connection."},
    };
    for (const timer_case& c : cases) {
        SCOPED_TRACE(c.name);
        install_options o;
        o.settings = {{"input_time", "0"}, {"access_time", "0"}, {"connect_time", "0"},
                      {c.key, "2"}};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.read_line().has_value());
        usleep(900 * 1000);
        long long sent = now_ms();
        for (const std::string& l : c.lines) ASSERT_TRUE(s.send_line(l));
        std::string all = s.read_all(6000);
        long long waited = now_ms() - sent;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        EXPECT_GE(waited, 1900) << "fired early";
        EXPECT_EQ(s.wait_exit(), 1);
    }
}

// A termination signal ends a hang at once: logged, status 1, and the hung
// client still gets no reply.
TEST(ProcessCore, TerminationEndsAHangAtOnce) {
    install_options o;
    o.settings = {{"hang_time", "30"}, {"users", "10"}, {"max_hangs", "5"}};
    o.rules = std::vector<std::string>{"host_perms: - default hang post update get put nopasswd"};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(eventually([&] { return log_has(inst, "Hanging client."); }));
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.wait_exit(3000), 1);
    EXPECT_EQ(s.read_all(1000), "");
    EXPECT_TRUE(log_has(inst, "Received signal " + std::to_string(SIGTERM) + "."));
}

// A termination signal ends a pacing sleep at once (the hash build pauses
// delay_time milliseconds every elapse_time milliseconds).
TEST(ProcessCore, TerminationEndsAPacingSleepAtOnce) {
    install_options o;
    o.settings = {{"elapse_time", "1"}, {"delay_time", "60000"}};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    // The pause comes between directory entries, whatever they hold: enough
    // of them that reading them takes longer than elapse_time.
    for (int i = 0; i < 3000; i++) {
        char id[16];
        std::snprintf(id, sizeof id, "%08x", i);
        ASSERT_TRUE(inst.add_entry("rock", id, "x\n"));
    }
    background_io io;
    io.err = inst.root() + "/err";
    pid_t pid = spawn_background(velkd_binary(), {"velkd", "-a", inst.access_path(), "-f"}, io);
    ASSERT_GT(pid, 0);
    usleep(500 * 1000);
    ASSERT_FALSE(wait_pid(pid, 0).has_value()) << "the build ended before its pause";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    std::optional<int> st = wait_or_kill(pid, 3000);
    EXPECT_EQ(st, std::optional<int>(1));
    EXPECT_TRUE(log_has(inst, "Received signal " + std::to_string(SIGTERM) + "."));
}

// The groups line of /proc/<pid>/status ("Groups:" and "Gid:" values).
std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + ":", 0) == 0) {
            std::string v = l.substr(key.size() + 1);
            while (!v.empty() && (v.front() == '\t' || v.front() == ' ')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            return v;
        }
    return "<none>";
}

// A root-started process that switches to the server user keeps none of
// root's groups: the configured group alone, or with none configured the
// user's own primary and supplementary groups.
TEST(ProcessCore, SwitchedProcessKeepsNoRootGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
    const passwd* pw = getpwnam("nobody");
    const group* gr = getgrnam("nogroup");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no nobody/nogroup account";
    const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(gr->gr_gid);
    const std::string prim = std::to_string(pw->pw_gid);
    struct group_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string gids, groups;
    };
    const group_case cases[] = {
        {"user and group", {{"user", "nobody"}, {"db_user", "nobody"}, {"group", "nogroup"}, {"db_group", "nogroup"}},
         gid + "\t" + gid + "\t" + gid + "\t" + gid, gid},
        {"user alone", {{"user", "nobody"}, {"db_user", "nobody"}},
         prim + "\t" + prim + "\t" + prim + "\t" + prim, prim},
    };
    // The test's own supplementary groups are what a started process inherits.
    std::vector<gid_t> saved(static_cast<std::size_t>(getgroups(0, nullptr)));
    ASSERT_GE(getgroups(static_cast<int>(saved.size()), saved.data()), 0);
    const gid_t root_groups[] = {0, 4};
    ASSERT_EQ(setgroups(2, root_groups), 0);
    for (const group_case& c : cases) {
        SCOPED_TRACE(c.name);
        install_options o;
        o.settings = c.settings;
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        ASSERT_EQ(chmod(inst.root().c_str(), 0755), 0);
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        std::optional<std::string> greeting = s.read_line();
        ASSERT_TRUE(greeting.has_value());
        EXPECT_EQ(greeting->rfind("20", 0), 0u) << *greeting;
        EXPECT_EQ(status_field(s.pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
        EXPECT_EQ(status_field(s.pid(), "Gid"), c.gids);
        EXPECT_EQ(status_field(s.pid(), "Groups"), c.groups);
        s.send_line("quit");
        EXPECT_EQ(s.wait_exit(), 0);
    }
    ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);
}

// Errors before the work directory is known go to standard error, with no
// lock file anywhere and no file of another program in /tmp touched; under
// -s the terminal gets the message alone (no closing line), status 1.
TEST(ProcessCore, EarlyErrorsGoToTheTerminalAndTouchNoOtherFiles) {
    // A file in /tmp named like a stale log lock of a process that is gone.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_TRUE(wait_pid(gone, 5000).has_value());
    const std::string planted = "/tmp/log." + std::to_string(gone);
    { std::ofstream(planted) << "not velkd's\n"; }

    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string missing = inst.root() + "/no-access";
    ASSERT_TRUE(inst.write_file("bad-access", "workdir: " + inst.workdir() + "\nnonsense here\n"));
    const std::string bad = inst.root() + "/bad-access";
    struct early_case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const early_case cases[] = {
        {"hash build, no access file", {"-a", missing, "-f"},
         "Can't open access file: " + missing + " (2)."},
        {"standalone, syntax error", {"-a", bad, "-s", std::to_string(free_port())},
         "Syntax error, line 2 in " + bad + "."},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_velkd(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("] " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no handshake"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::exists(planted)) << "another program's file was deleted";
    fs::remove(planted);
}

}  // namespace
