// A standalone velkd under many concurrent clients (lookups, writes, whom,
// stat) while updates, hash file builds and log paring run beside them.
// Afterwards: every accepted write is in the post directory or the
// database, every log line is whole, no lock, user or temporary file is
// left, no child is a zombie, and every client got complete replies or the
// user-limit refusal. VELKD_LOAD_CLIENTS sets the number of clients (200).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"
#include "sys_util.h"

using namespace velktest;
using namespace systest;

namespace {

int client_count() {
    const char* v = std::getenv("VELKD_LOAD_CLIENTS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 && n <= 1000 ? n : 200;
}

struct client_result {
    bool refused = false;          // 433 on connect (over `users`)
    std::string failure;           // empty when every reply was complete and expected
    bool wrote = false;            // "200 VELK entry accepted."
    std::uint32_t id = 0;
    std::string title;
};

// Holds every served client until all have done their work, so that the
// server processes really run at the same time.
class gate {
public:
    explicit gate(int n) : left_(n) {}
    void arrive_and_wait(int timeout_ms) {
        std::unique_lock<std::mutex> l(m_);
        if (--left_ <= 0) cv_.notify_all();
        cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return left_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

// One client: greeting, hello, a query, a read, whom, stat and a write of
// its own entry, then (after the gate) quit.
void run_client(int port, int index, const std::string& known_query, gate& g,
                client_result& r) {
    auto fail = [&](const std::string& what, const std::string& got) {
        if (r.failure.empty()) r.failure = what + ": \"" + got + "\"";
    };
    // Connects are spread over ~3 s, so that the clients overlap with the
    // maintenance runs rather than all arriving at once.
    usleep(static_cast<useconds_t>(index) * 15000);
    line_client c(port);
    if (!c.ok()) {
        fail("connect", "");
        g.arrive_and_wait(0);
        return;
    }
    std::string first;
    long long asked = now_ms();
    if (!read_whole_reply(c, first, nullptr, 40000)) {
        fail("greeting after " + std::to_string(now_ms() - asked) + " ms", first);
        g.arrive_and_wait(0);
        return;
    }
    if (first.rfind("433 No connections allowed: ", 0) == 0) {
        r.refused = true;
        if (!c.line(5000).empty()) fail("line after refusal", "");
        g.arrive_and_wait(0);
        return;
    }
    if (first.rfind("200 ", 0) != 0) fail("greeting", first);

    struct step {
        std::string line;
        std::vector<std::string> codes;
    };
    const std::vector<step> steps = {
        {"velk hello load" + std::to_string(index) + " localhost loadclient 1.0", {"200"}},
        {known_query, {"200", "210", "211"}},
        {"whom", {"210", "401"}},
        {"stat", {"210"}},
        {"velk lscat", {"210"}},
    };
    for (const step& s : steps) {
        std::vector<std::string> body;
        if (!c.send(s.line + "\r\n") || !read_whole_reply(c, first, &body, 20000)) {
            fail("reply to " + s.line, first);
            break;
        }
        bool expected = false;
        for (const std::string& code : s.codes) expected = expected || first.rfind(code + " ", 0) == 0;
        if (!expected) fail("reply to " + s.line, first);
    }

    r.title = "Load " + std::to_string(index) + " / Disc";
    std::string entry = make_entry(1000 + index, r.title, &r.id);
    if (r.failure.empty() && c.send("velk write rock " + hex_id(r.id) + "\r\n") &&
        read_whole_reply(c, first, nullptr, 20000) && first.rfind("320 ", 0) == 0) {
        std::string data;
        for (std::size_t at = 0; at < entry.size();) {
            std::size_t nl = entry.find('\n', at);
            data += entry.substr(at, nl - at) + "\r\n";
            at = nl + 1;
        }
        if (c.send(data + ".\r\n") && read_whole_reply(c, first, nullptr, 20000)) {
            if (first == "200 VELK entry accepted.\r\n")
                r.wrote = true;
            else
                fail("write", first);
        } else {
            fail("write data", first);
        }
    } else if (r.failure.empty()) {
        fail("velk write", first);
    }

    g.arrive_and_wait(60000);
    if (!c.send("quit\r\n") || !read_whole_reply(c, first, nullptr, 20000) ||
        first.find("Closing connection.  Goodbye.\r\n") == std::string::npos)
        fail("quit", first);
}

class Load : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override {
        if (daemon > 0) stop_pid(daemon, 0);
        for (const proc_info& p : children_of(getpid())) stop_pid(p.pid, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // Starts the standalone daemon of inst on a free port (daemon, port).
    void start_daemon(const temp_install& inst) {
        port = free_port();
        ASSERT_GT(port, 0);
        const standalone_start started =
            start_standalone(inst.access_path(), port, inst.root() + "/daemon.out", "", 10000);
        daemon = started.pid;
        ASSERT_TRUE(started.ready) << read_file(inst.root() + "/daemon.out");
    }
    pid_t daemon = -1;
    int port = -1;
};

TEST_F(Load, ManyClientsBesideUpdatesHashBuildsAndParing) {
    const int clients = client_count();
    const int users = clients - clients / 10;  // the last tenth is refused
    temp_install inst({{"misc", "rock"},
                       {{"users", std::to_string(users)},
                        {"lock_wait", "60"},
                        {"lock_time", "50"},
                        {"input_time", "60"},
                        {"access_time", "60"},
                        {"connect_time", "120"},
                        {"log_hiwat", "30000"},
                        {"log_lowat", "15000"}},
                       std::nullopt,
                       {}});
    ASSERT_TRUE(inst.ok());
    std::uint32_t known = 0;
    std::string known_text = make_entry(1, "Known / Disc", &known);
    ASSERT_TRUE(inst.write_file(inst.dbdir() + "/misc/" + hex_id(known), known_text));
    const std::string known_query = "velk query " + hex_id(known) + " 2 150 20075 " +
                                    std::to_string((20075 + 75 * 200) / 75);

    ASSERT_NO_FATAL_FAILURE(start_daemon(inst));
    // Connections that come and go first leave spare user files, so that
    // the first clients take spares as they race for the places.
    {
        std::vector<std::unique_ptr<line_client>> early;
        for (int i = 0; i < 4; i++) {
            early.push_back(std::make_unique<line_client>(port));
            ASSERT_TRUE(early.back()->ok());
            ASSERT_EQ(early.back()->line(10000).rfind("200 ", 0), 0u);
        }
        for (auto& c : early) {
            ASSERT_TRUE(c->send("quit\r\n"));
            EXPECT_NE(c->line(10000).find("Goodbye."), std::string::npos);
        }
    }

    // Maintenance beside the clients: updates and hash file builds in turn.
    std::atomic<bool> clients_done{false};
    std::vector<std::string> maint_failures;
    int maint_runs = 0;
    std::thread maint([&] {
        for (int i = 0; i < 40 && (!clients_done || i < 2); i++, maint_runs++) {
            const char* job = i % 2 == 0 ? "-u" : "-f";
            run_result r = run_velkd({"-a", inst.access_path(), job}, {}, "", 60000);
            if (r.timed_out || r.status != 0)
                maint_failures.push_back(std::string(job) + " status " + std::to_string(r.status) +
                                         ": " + r.err);
        }
    });

    gate g(clients);
    std::vector<client_result> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back(run_client, port, i, std::cref(known_query), std::ref(g),
                             std::ref(results[static_cast<std::size_t>(i)]));
    for (std::thread& t : threads) t.join();
    clients_done = true;
    maint.join();
    for (const std::string& f : maint_failures) ADD_FAILURE() << "maintenance run: " << f;
    EXPECT_GE(maint_runs, 2);

    int refused = 0, written = 0;
    bool any_failed = false;
    for (int i = 0; i < clients; i++) {
        const client_result& r = results[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.failure, "") << "client " << i;
        any_failed = any_failed || !r.failure.empty();
        refused += r.refused ? 1 : 0;
        if (!r.wrote) continue;
        written++;
        const std::string name = "/rock/" + hex_id(r.id);
        std::string text = read_file(inst.postdir() + name);
        if (text.empty()) text = read_file(inst.dbdir() + name);
        EXPECT_NE(text.find("DTITLE=" + r.title + "\n"), std::string::npos)
            << "accepted write of client " << i << " is lost";
    }
    if (any_failed) {
        // The server's side of the story: errors and ends of processes.
        for (const std::string& l : read_log(inst))
            if (l.find(",0000000") == std::string::npos || l.find("Quitting") != std::string::npos)
                std::cerr << "log: " << l << "\n";
        std::cerr << "daemon output: " << read_file(inst.root() + "/daemon.out") << "\n";
    }
    // Every served client held its place until all were served.
    EXPECT_EQ(refused, clients - users);
    EXPECT_EQ(written, users);

    // Finished connection children are reaped by the daemon: none is left,
    // none as a zombie.
    long long end = now_ms() + 10000;
    while (!children_of(daemon).empty() && now_ms() < end) usleep(20 * 1000);
    for (const proc_info& p : children_of(daemon))
        ADD_FAILURE() << "daemon child " << p.pid << " still there, state " << p.state;
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(wait_pid(daemon, 10000), std::optional<int>(0));
    daemon = -1;

    EXPECT_EQ(dir_names(inst.workdir() + "/locks"), std::vector<std::string>{});
    EXPECT_EQ(dir_names(inst.workdir() + "/tmp"), std::vector<std::string>{});
    for (const std::string& n : dir_names(inst.postdir()))
        EXPECT_EQ(n.find(".velkd_post."), std::string::npos) << n;

    const std::string log = read_file(inst.log_path());
    // Paring kept the log small and dropped the oldest lines.
    EXPECT_LT(log.size(), 30000u + 4096u);
    int write_lines = 0;
    for (std::size_t at = log.find("Write: (via VELKP"); at != std::string::npos;
         at = log.find("Write: (via VELKP", at + 1))
        write_lines++;
    EXPECT_LT(write_lines, written) << "the log was never pared";
    for (const std::string& l : malformed_log_lines(log)) ADD_FAILURE() << "log line: " << l;
    EXPECT_EQ(log.find("Failed to acquire lock"), std::string::npos);
}

}  // namespace

namespace {

// The user-limit refusal of a standalone connection child reaches the
// client (it is sent before the connection loop starts).
TEST_F(Load, StandaloneRefusalOverTheUserLimitReachesTheClient) {
    temp_install inst({{"misc"}, {{"users", "1"}}, std::nullopt, {}});
    ASSERT_TRUE(inst.ok());
    ASSERT_NO_FATAL_FAILURE(start_daemon(inst));
    line_client first(port);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.line(10000).rfind("200 ", 0), 0u);
    line_client second(port);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.line(10000), "433 No connections allowed: 1 users allowed, 1 currently active.\r\n");
    EXPECT_EQ(second.line(5000), "");
    // The reply goes to the client only (the port number may contain "433").
    EXPECT_EQ(read_file(inst.root() + "/daemon.out").find("No connections allowed"), std::string::npos);
    ASSERT_TRUE(first.send("quit\r\n"));
    EXPECT_NE(first.line(10000).find("Goodbye."), std::string::npos);
}

}  // namespace

namespace {

// Paring on (nearly) every message while 32 clients log at once: the high-
// and low-water marks one byte apart over a full log. Every line a client
// caused is in the log afterwards, once, and whole; paring dropped only the
// oldest filler.
TEST_F(Load, ParingOnEveryMessageLosesNoLineOf32Clients) {
    const int clients = 32;
    temp_install inst({{"misc"},
                       {{"users", "0"},
                        {"lock_wait", "60"},
                        {"log_hiwat", "200000"},
                        {"log_lowat", "199999"}},
                       std::nullopt,
                       {}});
    ASSERT_TRUE(inst.ok());
    std::string filler;
    for (int i = 0; filler.size() < 200000; i++)
        filler += "12/22/2026 10:00:00 [00001,00000002] filler line " + std::to_string(i) + "\n";
    ASSERT_TRUE(inst.write_file(inst.log_path(), filler));
    ASSERT_NO_FATAL_FAILURE(start_daemon(inst));

    gate g(clients);
    std::vector<std::string> failures(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            std::string& failure = failures[static_cast<std::size_t>(i)];
            line_client c(port);
            std::string first;
            g.arrive_and_wait(20000);
            if (!c.ok() || !read_whole_reply(c, first, nullptr, 20000) || first.rfind("200 ", 0) != 0) {
                failure = "greeting: " + first;
                return;
            }
            const std::string lines[] = {"velk hello forced" + std::to_string(i) + " localhost loadclient 1.0",
                                         "velk lscat", "ver", "quit"};
            for (const std::string& l : lines) {
                std::vector<std::string> body;
                if (!c.send(l + "\r\n") || !read_whole_reply(c, first, &body, 20000)) {
                    failure = "reply to " + l;
                    return;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < clients; i++) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << i;
    // The children have written their last lines once the daemon has none.
    long long end = now_ms() + 10000;
    while (!children_of(daemon).empty() && now_ms() < end) usleep(20 * 1000);

    const std::string log = read_file(inst.log_path());
    EXPECT_EQ(malformed_log_lines(log), std::vector<std::string>{});
    EXPECT_LT(log.size(), 200000u + 4096u);
    EXPECT_NE(filler.compare(0, 4096, log, 0, 4096), 0) << "the log was never pared";
    auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    };
    for (int i = 0; i < clients; i++) {
        const std::string who = "forced" + std::to_string(i);
        EXPECT_EQ(count("] Input: \"velk hello " + who + " localhost loadclient 1.0\"\n"), 1) << who;
        EXPECT_EQ(count("] Connect [velkp]: " + who + "@localhost ("), 1) << who;
    }
    EXPECT_EQ(count("] Input: \"quit\"\n"), clients);
    EXPECT_EQ(dir_names(inst.workdir() + "/locks"), std::vector<std::string>{});
    EXPECT_EQ(dir_names(inst.workdir() + "/tmp"), std::vector<std::string>{});
}

}  // namespace
