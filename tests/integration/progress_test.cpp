// The progress line of the long maintenance runs: its text, and that it is
// drawn on standard error only when that is a terminal and -d is not given,
// never into a file, a pipe or the log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/progress.h"
#include "support/harness.h"

using namespace velktest;

namespace {

TEST(ProgressText, Format) {
    struct row {
        const char* job;
        unsigned long groups, total;
        const char* unit;
        unsigned long entries;
        double seconds;
        const char* want;
    };
    const row rows[] = {
        {"Fuzzy hash build", 3, 6, "categories", 1200, 0.5,
         "Fuzzy hash build: 3/6 categories, 1200 entries, 2400 entries/s"},
        {"Transmit", 2, 0, "sites", 10, 4.0, "Transmit: 2 sites, 10 entries, 3 entries/s"},
        // No time passed yet: no rate.
        {"Database update", 0, 4, "categories", 0, 0.0,
         "Database update: 0/4 categories, 0 entries, 0 entries/s"},
        {"Database check", 1, 1, "categories", 7, 2.0,
         "Database check: 1/1 categories, 7 entries, 4 entries/s"},
    };
    for (const row& r : rows)
        EXPECT_EQ(progress_text(r.job, r.groups, r.total, r.unit, r.entries, r.seconds), r.want);
}

TEST(ProgressText, WantedOnlyForAdminRunsOnATerminalWithoutDebug) {
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(grantpt(m), 0);
    ASSERT_EQ(unlockpt(m), 0);
    int tty = open(ptsname(m), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    struct row {
        int fd;
        bool debug, admin, want;
    };
    const row rows[] = {
        {tty, false, true, true},       {tty, true, true, false},
        {tty, false, false, false},     {null_fd, false, true, false},
        {null_fd, true, false, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(progress_wanted(r.fd, r.debug, r.admin), r.want)
            << (r.fd == tty ? "tty" : "file") << " debug " << r.debug << " admin " << r.admin;
    close(tty);
    close(m);
    close(null_fd);
}

// Runs velkd with standard error on a new pseudo-terminal (standard input
// /dev/null, standard output to the terminal as well) and returns what
// the terminal showed; status gets the exit status, -1 after a time-out.
std::string run_on_pty(const std::vector<std::string>& args, int* status) {
    *status = -1;
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return "";
    std::string slave = ptsname(m);
    std::vector<std::string> argv_s = {velkd_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        close(m);
        return "";
    }
    if (pid == 0) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        int n = open("/dev/null", O_RDONLY);
        if (s < 0 || n < 0) _exit(127);
        dup2(n, 0);
        dup2(s, 1);
        dup2(s, 2);
        unsetenv("GATEWAY_INTERFACE");
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    long long deadline = now_ms() + 20000;
    bool exited = false;
    while (now_ms() < deadline) {
        pollfd p{m, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(m, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (exited) break;  // EIO: the child and its terminal are gone
        }
        int st;
        if (!exited && waitpid(pid, &st, WNOHANG) == pid) {
            exited = true;
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else if (exited) {
            break;  // exited and nothing more to read
        }
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(m);
    return out;
}

// A temporary installation serving the sample database, with a site file
// of two replication sites that take no transmissions.
struct progress_install {
    std::string db = std::string(source_dir()) + "/examples/demo/db";
    temp_install inst;
    progress_install() : inst(opts(db)) {
        inst.set("sitefile", inst.root() + "/sites");
        ok = inst.write_access() &&
             inst.write_file("sites",
                             "alpha velkp 1 t\n"
                             "beta smtp inbox t\n");
    }
    static install_options opts(const std::string& db) {
        install_options o;
        o.settings = {{"velkdir", db}};
        return o;
    }
    bool ok = false;
};

// Each long run draws its line on a terminal, with its final counts, and
// ends it with a line feed; with standard error a pipe, or with -d, there
// is no line; the log never has it.
TEST(ProgressLine, ShownOnATerminalOnly) {
    progress_install p;
    ASSERT_TRUE(p.inst.ok());
    ASSERT_TRUE(p.ok);
    // Every category and every entry file of the sample.
    std::size_t cats = 0, entries = 0;
    for (const auto& c : std::filesystem::directory_iterator(p.db)) {
        cats++;
        for (const auto& e : std::filesystem::directory_iterator(c.path()))
            if (e.path().filename().string().size() == 8) entries++;
    }
    ASSERT_GT(entries, 0u);
    const std::string all_cats = std::to_string(cats) + "/" + std::to_string(cats) + " categories, ";
    const std::string all_entries = all_cats + std::to_string(entries) + " entries, ";

    struct row {
        std::vector<std::string> args;
        std::string first, last;  // the first and the final text drawn
        // The summary lines shown below the line on a terminal, by their
        // beginnings: each is the run's last log line that begins so.
        std::vector<std::string> summary;
    };
    const row rows[] = {
        {{"-f"},
         "Fuzzy hash build: 0/" + std::to_string(cats),
         "Fuzzy hash build: " + all_entries,
         {"Hashed ", "Ignored "}},
        {{"-c", "default", "default"},
         "Database check: 0/" + std::to_string(cats),
         "Database check: " + all_entries,
         {"Checked ", "Found "}},
        {{"-e"},
         "Match check: 0/" + std::to_string(cats),
         "Match check: " + all_entries,
         {"Found ", "Ignored "}},
        {{"-t", "all"}, "Transmit: 0/2 sites, 0 entries, ", "Transmit: 2/2 sites, 0 entries, ", {}},
    };
    const std::string details = "Details are in the log: " + p.inst.log_path();
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        std::vector<std::string> args = {"-a", p.inst.access_path()};
        args.insert(args.end(), r.args.begin(), r.args.end());

        int status = -1;
        std::string tty = run_on_pty(args, &status);
        EXPECT_EQ(status, 0) << tty;
        EXPECT_EQ(tty.find("\r" + r.first), 0u) << tty;
        std::size_t at = tty.rfind("\r" + r.last);
        ASSERT_NE(at, std::string::npos) << tty;
        EXPECT_NE(tty.find(" entries/s", at), std::string::npos) << tty;
        EXPECT_NE(tty.find('\n', at), std::string::npos) << tty;

        // Below the final line: the summary lines as logged, then where
        // the rest of the report is. A run without summary lines ends on
        // its progress line.
        std::vector<std::string> below, want;
        std::istringstream rest(tty.substr(tty.find('\n', at) + 1));
        for (std::string l; std::getline(rest, l);) below.push_back(l.substr(0, l.find('\r')));
        const std::vector<std::string> log = read_log(p.inst);
        for (const std::string& begin : r.summary)
            for (auto l = log.rbegin(); l != log.rend(); ++l)
                if (std::size_t t = l->find("] " + begin); t != std::string::npos) {
                    want.push_back(l->substr(t + 2));
                    break;
                }
        ASSERT_EQ(want.size(), r.summary.size());
        if (!want.empty()) want.push_back(details);
        EXPECT_EQ(below, want) << tty;

        run_result piped = run_velkd(args);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err.find("entries/s"), std::string::npos) << piped.err;
        EXPECT_EQ(piped.out.find("entries/s"), std::string::npos) << piped.out;
        EXPECT_EQ(piped.err.find(details), std::string::npos) << piped.err;

        args.insert(args.begin(), "-d");
        tty = run_on_pty(args, &status);
        EXPECT_EQ(status, 0) << tty;
        EXPECT_FALSE(tty.empty());  // the log is there
        EXPECT_EQ(tty.find("entries/s"), std::string::npos) << tty;
        EXPECT_EQ(tty.find(details), std::string::npos) << tty;
    }

    std::string log = read_file(p.inst.log_path());
    EXPECT_NE(log.find("Done creating hash file."), std::string::npos);
    EXPECT_EQ(log.find("entries/s"), std::string::npos) << log;
}

// The update counts the posted entries it processed, category by category.
TEST(ProgressLine, UpdateCountsPostedEntries) {
    temp_install inst;  // categories misc and rock
    ASSERT_TRUE(inst.ok());
    const std::string demo = std::string(source_dir()) + "/examples/demo/db/";
    auto post = [&] {
        return inst.write_file(inst.postdir() + "/misc/2d042e04",
                               read_file(demo + "misc/2d042e04")) &&
               inst.write_file(inst.postdir() + "/rock/2803b004",
                               read_file(demo + "rock/2803b004")) &&
               inst.write_file(inst.postdir() + "/rock/3004d904",
                               read_file(demo + "rock/3004d904"));
    };
    ASSERT_TRUE(post());
    int status = -1;
    std::string tty = run_on_pty({"-a", inst.access_path(), "-u"}, &status);
    EXPECT_EQ(status, 0) << tty;
    EXPECT_EQ(tty.find("\rDatabase update: 0/2 categories, 0 entries, "), 0u) << tty;
    std::size_t at = tty.rfind("\rDatabase update: 2/2 categories, 3 entries, ");
    ASSERT_NE(at, std::string::npos) << tty;
    EXPECT_NE(tty.find('\n', at), std::string::npos) << tty;
    EXPECT_NE(tty.find("\nProcessed 3 database entries.\r\n"
                       "Updated 3, 0 duplicate, 0 bad, 0 unreadable.\r\n"
                       "Details are in the log: " +
                           inst.log_path() + "\r\n",
                       at),
              std::string::npos)
        << tty;
    // The entries were merged: the run did the work it counted.
    EXPECT_FALSE(read_file(inst.dbdir() + "/rock/3004d904").empty());

    ASSERT_TRUE(post());
    run_result piped = run_velkd({"-a", inst.access_path(), "-u"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("entries/s"), std::string::npos) << piped.err;
    EXPECT_EQ(read_file(inst.log_path()).find("entries/s"), std::string::npos);
}

// A run that fails after it started the line still leaves the terminal on a
// fresh line: the build finds no valid entry and exits with status 1.
TEST(ProgressLine, EndsTheLineWhenTheRunFails) {
    temp_install inst;  // empty categories: nothing to hash
    ASSERT_TRUE(inst.ok());
    int status = -1;
    std::string tty = run_on_pty({"-a", inst.access_path(), "-f"}, &status);
    EXPECT_EQ(status, 1) << tty;
    std::size_t at = tty.rfind("Fuzzy hash build: 2/2 categories, 0 entries, 0 entries/s");
    ASSERT_NE(at, std::string::npos) << tty;
    EXPECT_NE(tty.find('\n', at), std::string::npos) << tty;
}

}  // namespace
