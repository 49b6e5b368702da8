// Host rules, hanging, the user limit and the hello handshake through velkd
// on loopback connections, and domain/network/host rules inside a network
// namespace of the test's own with its own hosts file (and, for reverse
// records that lie, a name server of the test's own on its loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"
#include "support/session.h"

using namespace velktest;

namespace {

const char* ALL_RIGHTS = "post update get put nopasswd";

std::string rule(const std::string& ifaces, const std::string& pattern, const std::string& mode) {
    return "host_perms: " + ifaces + " " + pattern + " " + mode + " " + ALL_RIGHTS;
}

install_options options(std::vector<std::string> rules,
                        std::vector<std::pair<std::string, std::string>> settings = {}) {
    install_options o;
    o.rules = std::move(rules);
    o.settings = std::move(settings);
    return o;
}

std::string user_file(const temp_install& inst, pid_t pid) {
    char name[32];
    std::snprintf(name, sizeof name, "/locks/db_lck.%05d", static_cast<int>(pid));
    return inst.workdir() + name;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(PermsHosts, RulesMatchingLoopback) {
    struct {
        std::vector<std::string> rules;
        bool admitted;
    } cases[] = {
        {{rule("c", "default", "noconnect")}, false},
        {{rule("c", "default", "noconnect"), rule("c", "localhost", "connect")}, true},
        {{rule("c", "127.0.0.1", "connect"), rule("c", "default", "noconnect")}, true},
        {{rule("c", "*.localhost", "connect"), rule("c", "default", "noconnect")}, true},
        {{rule("c", "default", "noconnect"), rule("c", "*.localhost", "connect")}, true},
        // The first matching host rule stays; the last default rule wins.
        {{rule("c", "localhost", "noconnect"), rule("c", "127.0.0.1", "connect")}, false},
        {{rule("c", "default", "connect"), rule("c", "default", "noconnect")}, false},
        {{rule("c", "default", "noconnect"), rule("c", "default", "connect")}, true},
        // Rules of other interfaces do not apply; no rule at all admits.
        {{rule("hse", "default", "noconnect")}, true},
        {{rule("-c", "default", "noconnect"), rule("c", "default", "connect")}, true},
    };
    for (const auto& c : cases) {
        std::string desc;
        for (const std::string& r : c.rules) desc += r + "; ";
        temp_install inst(options(c.rules));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        reply g = s.read_reply();
        if (c.admitted) {
            // 201 when the record chosen denies posting (no rule: the default).
            EXPECT_TRUE(g.code() == 200 || g.code() == 201) << desc << g.line;
            s.send_line("quit");
            s.read_all(3000);
            EXPECT_EQ(s.wait_exit(), 0) << desc;
        } else {
            EXPECT_EQ(g.line, "432 Unauthorized host: localhost\r\n") << desc;
            EXPECT_EQ(s.read_all(3000), "") << desc;
            EXPECT_EQ(s.wait_exit(), 0) << desc;
            EXPECT_TRUE(log_has(inst, "Rejected connect [velkp]: localhost")) << desc;
        }
    }
}

TEST(PermsHang, HeldWithoutReplyThenDropped) {
    // Held for hang_time (1 s) and never answered.
    {
        temp_install inst(options({rule("c", "default", "hang")},
                                  {{"users", "10"}, {"max_hangs", "10"}, {"hang_time", "1"}}));
        ASSERT_TRUE(inst.ok());
        long long start = now_ms();
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        s.send_line("help");
        EXPECT_EQ(s.read_all(8000), "");
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_GE(now_ms() - start, 900);
        EXPECT_TRUE(log_has(inst, "Rejected connect [velkp]: localhost"));
        EXPECT_TRUE(log_has(inst, "Hanging client."));
        EXPECT_FALSE(exists(user_file(inst, s.pid())));
    }
    // A client that goes away ends the hang early.
    {
        temp_install inst(options({rule("c", "default", "hang")},
                                  {{"users", "10"}, {"max_hangs", "10"}, {"hang_time", "60"}}));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        EXPECT_FALSE(s.read_line(500).has_value());
        s.close_client();
        EXPECT_EQ(s.wait_exit(5000), 0);
    }
    // With users 0 there is no room for hung clients: dropped at once.
    {
        temp_install inst(options({rule("c", "default", "hang")},
                                  {{"users", "0"}, {"max_hangs", "10"}, {"hang_time", "60"}}));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        EXPECT_EQ(s.read_all(5000), "");
        EXPECT_EQ(s.wait_exit(5000), 0);
        EXPECT_TRUE(log_has(inst, "Too many users to hang client."));
    }
}

TEST(PermsUsers, LimitCountsLiveConnections) {
    temp_install inst(options(temp_install::default_rules(), {{"users", "2"}, {"max_hangs", "2"}}));
    ASSERT_TRUE(inst.ok());
    inetd_session a(inst);
    ASSERT_EQ(a.read_reply().code(), 200);
    inetd_session b(inst);
    ASSERT_EQ(b.read_reply().code(), 200);

    // One user file per connection, rewritten by the hello.
    EXPECT_EQ(read_file(user_file(inst, a.pid())), "unknown unknown - localhost");
    EXPECT_EQ(ask(a, "velk hello tester box.example xcd 1.0").code(), 200);
    EXPECT_EQ(read_file(user_file(inst, a.pid())), "tester box.example xcd localhost ");
    // A text shorter than the one at connect replaces all of it.
    EXPECT_EQ(ask(b, "velk hello a b c 1").code(), 200);
    EXPECT_EQ(read_file(user_file(inst, b.pid())), "a b c localhost ");

    {
        inetd_session c(inst);
        ASSERT_TRUE(c.started());
        EXPECT_EQ(c.read_reply().line,
                  "433 No connections allowed: 2 users allowed, 2 currently active.\r\n");
        EXPECT_EQ(c.read_all(3000), "");
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_FALSE(exists(user_file(inst, c.pid())));
    }
    EXPECT_TRUE(log_has(inst, "Service rejected: nus (2) >= max_users (2)."));

    // A connection that ends frees its place.
    a.send_line("quit");
    a.read_all(3000);
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_FALSE(exists(user_file(inst, a.pid())));
    inetd_session d(inst);
    EXPECT_EQ(d.read_reply().code(), 200);
    // A text exactly as long as the one at connect, and a second hello
    // (refused) that leaves the file as the first one wrote it.
    EXPECT_EQ(ask(d, "velk hello abcde fghij kmno 1").code(), 200);
    EXPECT_EQ(read_file(user_file(inst, d.pid())), "abcde fghij kmno localhost ");
    EXPECT_EQ(ask(d, "velk hello x y z 1").code(), 402);
    EXPECT_EQ(read_file(user_file(inst, d.pid())), "abcde fghij kmno localhost ");
    d.send_line("quit");
    b.send_line("quit");
    d.read_all(3000);
    b.read_all(3000);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0);
}

TEST(PermsUsers, StaleUserFileIsRemovedAndNotCounted) {
    // One pid that has just ended, and then hundreds of pids above the
    // system's highest, so many names that the lock directory is listed in
    // several reads.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0);
    struct stale_case {
        const char* what;
        int beyond_pid_max;
    };
    const stale_case cases[] = {{"a pid just ended", 0}, {"600 pids that cannot exist", 600}};
    for (const stale_case& k : cases) {
        SCOPED_TRACE(k.what);
        temp_install inst(options(temp_install::default_rules(), {{"users", "1"}, {"max_hangs", "1"}}));
        ASSERT_TRUE(inst.ok());
        pid_t dead = fork();
        ASSERT_GE(dead, 0);
        if (dead == 0) _exit(0);
        ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
        ASSERT_EQ(mkdir((inst.workdir() + "/locks").c_str(), 0755), 0);
        std::vector<std::string> stale = {user_file(inst, dead)};
        for (int i = 0; i < k.beyond_pid_max; i++)
            stale.push_back(user_file(inst, static_cast<pid_t>(pid_max + 1 + i)));
        for (const std::string& f : stale) ASSERT_TRUE(inst.write_file(f, "old old oldclient gone.example "));

        inetd_session s(inst);
        ASSERT_EQ(s.read_reply().code(), 200);
        for (const std::string& f : stale) EXPECT_FALSE(exists(f)) << f;
        reply w = ask(s, "whom");
        ASSERT_EQ(w.body.size(), 2u);
        EXPECT_EQ(w.body[1].rfind(std::to_string(s.pid()), 0), 0u) << w.body[1];
        s.send_line("quit");
        s.read_all(3000);
        EXPECT_EQ(s.wait_exit(), 0);
    }
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An ended connection's user file is moved aside and becomes the next
// connection's, holding only that connection's text; the lock directory
// never holds anything but live user files.
TEST(PermsUsers, EndedConnectionsFileServesTheNext) {
    temp_install inst(options(temp_install::default_rules(), {{"users", "2"}}));
    ASSERT_TRUE(inst.ok());
    const std::string spare0 = inst.workdir() + "/sentinels/spare.0";
    ino_t first = 0;
    {
        inetd_session a(inst);
        ASSERT_EQ(a.read_reply().code(), 200);
        EXPECT_EQ(ask(a, "velk hello a-rather-long-user host.example client 1").code(), 200);
        first = inode_of(user_file(inst, a.pid()));
        ASSERT_NE(first, 0u);
        quit(a);
        EXPECT_EQ(a.wait_exit(), 0);
        EXPECT_FALSE(exists(user_file(inst, a.pid())));
        EXPECT_EQ(inode_of(spare0), first);
    }
    inetd_session b(inst);
    ASSERT_EQ(b.read_reply().code(), 200);
    EXPECT_EQ(inode_of(user_file(inst, b.pid())), first);
    EXPECT_EQ(read_file(user_file(inst, b.pid())), "unknown unknown - localhost");
    EXPECT_FALSE(exists(spare0));
    reply w = ask(b, "whom");
    ASSERT_EQ(w.body.size(), 2u);
    EXPECT_EQ(w.body[1].rfind(std::to_string(b.pid()), 0), 0u) << w.body[1];
    quit(b);
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_FALSE(exists(user_file(inst, b.pid())));
}

// What a spare slot may hold instead of a spare of the server's: none of it
// is taken, changed or removed, the connection's user file is made anew,
// and with no free slot the ended connection's file is removed.
TEST(PermsUsers, ForeignSparesAreLeftAlone) {
    struct plant {
        const char* what;
        void (*make)(const std::string& slot, const std::string& target);
    };
    const plant plants[] = {
        {"symbolic link", [](const std::string& slot, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), slot.c_str()), 0);
         }},
        {"hard link", [](const std::string& slot, const std::string& target) {
             ASSERT_EQ(link(target.c_str(), slot.c_str()), 0);
         }},
        {"directory", [](const std::string& slot, const std::string&) {
             ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
         }},
        {"FIFO", [](const std::string& slot, const std::string&) {
             ASSERT_EQ(mkfifo(slot.c_str(), 0644), 0);
         }},
    };
    temp_install inst(options(temp_install::default_rules(), {{"users", "2"}}));
    ASSERT_TRUE(inst.ok());
    const std::string sentinels = inst.workdir() + "/sentinels";
    {
        // The first connection makes the work directories.
        inetd_session first(inst);
        ASSERT_EQ(first.read_reply().code(), 200);
        quit(first);
        EXPECT_EQ(first.wait_exit(), 0);
        std::remove((sentinels + "/spare.0").c_str());
    }
    const std::string target = inst.workdir() + "/target";
    ASSERT_TRUE(inst.write_file(target, "not a user file"));
    std::vector<ino_t> planted;
    for (std::size_t i = 0; i < std::size(plants); i++) {
        SCOPED_TRACE(plants[i].what);
        std::string slot = sentinels + "/spare." + std::to_string(i);
        plants[i].make(slot, target);
        planted.push_back(inode_of(slot));
    }

    inetd_session s(inst);
    ASSERT_EQ(s.read_reply().code(), 200);
    std::string own = user_file(inst, s.pid());
    EXPECT_EQ(read_file(own), "unknown unknown - localhost");
    EXPECT_EQ(read_file(target), "not a user file");
    for (std::size_t i = 0; i < std::size(plants); i++) {
        SCOPED_TRACE(plants[i].what);
        std::string slot = sentinels + "/spare." + std::to_string(i);
        EXPECT_EQ(inode_of(slot), planted[i]);
        EXPECT_NE(inode_of(own), planted[i]);
    }
    quit(s);
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_FALSE(exists(own));
    EXPECT_EQ(read_file(target), "not a user file");
    for (std::size_t i = 0; i < std::size(plants); i++)
        EXPECT_EQ(inode_of(sentinels + "/spare." + std::to_string(i)), planted[i]) << plants[i].what;
}

// A connection refused at the limit leaves the spare alone: it is still in
// its slot with the ended connection's text, and the next connection that
// is served takes it.
TEST(PermsUsers, RefusedConnectionLeavesTheSpareToTheNext) {
    temp_install inst(options(temp_install::default_rules(), {{"users", "2"}}));
    ASSERT_TRUE(inst.ok());
    const std::string spare0 = inst.workdir() + "/sentinels/spare.0";
    const std::string ended_text = "a-rather-long-user host.example client localhost ";
    inetd_session holder(inst);  // keeps one place throughout
    ASSERT_EQ(holder.read_reply().code(), 200);
    ino_t spare = 0;
    {
        inetd_session ended(inst);
        ASSERT_EQ(ended.read_reply().code(), 200);
        EXPECT_EQ(ask(ended, "velk hello a-rather-long-user host.example client 1").code(), 200);
        quit(ended);
        spare = inode_of(spare0);
        ASSERT_NE(spare, 0u);
        ASSERT_EQ(read_file(spare0), ended_text);
    }
    inst.set("users", "1");
    ASSERT_TRUE(inst.write_access());
    {
        inetd_session refused(inst);
        ASSERT_TRUE(refused.started());
        EXPECT_EQ(refused.read_reply().line,
                  "433 No connections allowed: 1 users allowed, 1 currently active.\r\n");
        EXPECT_EQ(refused.wait_exit(), 1);
        EXPECT_FALSE(exists(user_file(inst, refused.pid())));
        EXPECT_EQ(inode_of(spare0), spare);
        EXPECT_EQ(read_file(spare0), ended_text);
    }
    inst.set("users", "2");
    ASSERT_TRUE(inst.write_access());
    inetd_session next(inst);
    ASSERT_EQ(next.read_reply().code(), 200);
    EXPECT_EQ(inode_of(user_file(inst, next.pid())), spare);
    EXPECT_EQ(read_file(user_file(inst, next.pid())), "unknown unknown - localhost");
    EXPECT_FALSE(exists(spare0));
    quit(next);
    quit(holder);
}

TEST(PermsHello, HandshakeAndClientRules) {
    struct {
        std::vector<std::string> client_rules;
        const char* hello;  // client and version
        const char* answer;  // nullptr: no answer at all (hung)
    } cases[] = {
        {{}, "xcd 1.0", "200 Hello and welcome tester@box.example running xcd 1.0.\r\n"},
        {{"client_perms: c disallow xcd 1.0 2.0"}, "xcd 1.5", "433 Unauthorized client: xcd 1.5\r\n"},
        {{"client_perms: c disallow xcd 1.0 2.0"}, "xcd 2.0b1", "433 Unauthorized client: xcd 2.0b1\r\n"},
        {{"client_perms: c disallow xcd 1.0 2.0"}, "xcd 2.0pl0",
         "200 Hello and welcome tester@box.example running xcd 2.0pl0.\r\n"},
        {{"client_perms: c disallow xcd 1.0 2.0"}, "xcd 0.9",
         "200 Hello and welcome tester@box.example running xcd 0.9.\r\n"},
        {{"client_perms: c disallow - - -", "client_perms: c allow xcd - -"}, "xcd 3",
         "200 Hello and welcome tester@box.example running xcd 3.\r\n"},
        {{"client_perms: c disallow - - -", "client_perms: c allow xcd - -"}, "ycd 3",
         "433 Unauthorized client: ycd 3\r\n"},
        {{"client_perms: h disallow - - -"}, "ycd 3",
         "200 Hello and welcome tester@box.example running ycd 3.\r\n"},
        {{"client_perms: c hang xcd - -"}, "xcd 1.0", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rules = temp_install::default_rules();
        rules.insert(rules.end(), c.client_rules.begin(), c.client_rules.end());
        temp_install inst(options(rules, {{"users", "5"}, {"max_hangs", "5"}, {"hang_time", "1"}}));
        ASSERT_TRUE(inst.ok());
        inetd_session s(inst);
        ASSERT_EQ(s.read_reply().code(), 200);
        std::string hello = std::string("velk hello tester box.example ") + c.hello;
        s.send_line(hello);
        if (c.answer == nullptr) {
            EXPECT_EQ(s.read_all(8000), "") << hello;
            EXPECT_EQ(s.wait_exit(), 0) << hello;
            EXPECT_TRUE(log_has(inst, "Hanging client.")) << hello;
            continue;
        }
        reply r = s.read_reply();
        EXPECT_EQ(r.line, c.answer) << hello;
        if (r.code() == 433) {
            EXPECT_EQ(s.read_all(3000), "") << hello;
            EXPECT_EQ(s.wait_exit(), 0) << hello;
            EXPECT_TRUE(log_has(inst, std::string("Rejected connect [velkp]: tester@box.example "
                                                  "(localhost) using ") + c.hello))
                << hello;
            continue;
        }
        EXPECT_EQ(ask(s, hello).line, "402 Already shook hands.\r\n");
        s.send_line("quit");
        s.read_all(3000);
        EXPECT_EQ(s.wait_exit(), 0);
        EXPECT_TRUE(log_has(inst, std::string("Connect [velkp]: tester@box.example (localhost) "
                                              "using ") + c.hello))
            << hello;
    }
}

TEST(PermsHello, WordCount) {
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    inetd_session s(inst);
    ASSERT_EQ(s.read_reply().code(), 200);
    EXPECT_EQ(ask(s, "velk hello a b c").line, "500 Command syntax error.\r\n");
    EXPECT_EQ(ask(s, "velk hello a b c d e").line, "500 Command syntax error.\r\n");
    EXPECT_EQ(ask(s, "velk hello a b c d").code(), 200);
    s.send_line("quit");
    s.read_all(3000);
    EXPECT_EQ(s.wait_exit(), 0);
}

// ------------------------------------------------------------------------
// A network namespace with its own hosts, networks and resolver files:
// lookups there never leave it (files only, resolver on its own loopback).

const char* ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

constexpr const char* SERVER_ADDR = "10.200.0.1";

// What a namespace's /etc/netns files say and which addresses its
// loopback device carries besides 127.0.0.0/8.
struct netns_setup {
    std::string hosts =
        "127.0.0.1 localhost\n10.1.2.3 x.a.example\n10.2.0.5 b.example\n10.10.5.5 far.test\n";
    std::string nsswitch = "hosts: files\nnetworks: files\n";
    std::vector<std::string> addrs = {SERVER_ADDR, "10.1.2.3", "10.2.0.5", "10.10.5.5",
                                      "10.9.9.9"};
};

class test_netns {
public:
    explicit test_netns(const netns_setup& setup = {})
        : name_("velkt" + std::to_string(getpid())), etc_("/etc/netns/" + name_) {
        ip_ = ip_tool();
        if (ip_ == nullptr || geteuid() != 0) return;
        if (!ip({"netns", "add", name_})) return;
        added_ = true;
        std::error_code ec;
        std::filesystem::create_directories(etc_, ec);
        if (ec) return;
        if (!write(etc_ + "/hosts", setup.hosts) ||
            !write(etc_ + "/networks", "lab 10.1\n") ||
            !write(etc_ + "/resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n") ||
            !write(etc_ + "/nsswitch.conf", setup.nsswitch))
            return;
        if (!ip({"-n", name_, "link", "set", "lo", "up"})) return;
        for (const std::string& a : setup.addrs)
            if (!ip({"-n", name_, "addr", "add", a + "/32", "dev", "lo"})) return;
        ok_ = true;
    }
    ~test_netns() {
        if (added_) ip({"netns", "del", name_});
        std::error_code ec;
        std::filesystem::remove_all(etc_, ec);
        rmdir("/etc/netns");  // only when no other namespace uses it
    }
    test_netns(const test_netns&) = delete;
    test_netns& operator=(const test_netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const char* ip_path() const { return ip_; }

private:
    bool ip(const std::vector<std::string>& args) {
        spawn_options o;
        o.timeout_ms = 10000;
        return run_program(ip_, args, o).status == 0;
    }
    static bool write(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    }

    std::string name_, etc_;
    const char* ip_ = nullptr;
    bool added_ = false, ok_ = false;
};

// velkd started inside the namespace on a connection from `source`, as a
// super-server there would start it. Returns the first line it sends (and,
// when it is a greeting, everything up to the goodbye of a quit).
std::string first_reply_in_ns(const test_netns& ns, const temp_install& inst, const char* source) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        if (self >= 0) close(self);
        if (target >= 0) close(target);
        return "setns failed";
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in srv{}, src{};
    srv.sin_family = src.sin_family = AF_INET;
    inet_pton(AF_INET, SERVER_ADDR, &srv.sin_addr);
    inet_pton(AF_INET, source, &src.sin_addr);
    socklen_t len = sizeof srv;
    int afd = -1;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0 && listen(lfd, 1) == 0 &&
        getsockname(lfd, reinterpret_cast<sockaddr*>(&srv), &len) == 0 &&
        bind(cfd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        connect(cfd, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0)
        afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    setns(self, CLONE_NEWNET);
    close(self);
    close(target);
    close(lfd);
    if (afd < 0) {
        close(cfd);
        return "connect failed";
    }

    pid_t pid = fork();
    if (pid == 0) {
        dup2(afd, 0);
        dup2(afd, 1);
        dup2(afd, 2);
        execl(ns.ip_path(), "ip", "netns", "exec", ns.name().c_str(), velkd_binary(), "-a",
              inst.access_path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(afd);

    std::string got;
    bool sent_quit = false;
    const long long deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        if (!sent_quit && got.find('\n') != std::string::npos) {
            if (got.rfind("200 ", 0) != 0 && got.rfind("201 ", 0) != 0) break;
            const char quit[] = "quit\r\n";
            if (send(cfd, quit, sizeof quit - 1, MSG_NOSIGNAL) < 0) break;
            sent_quit = true;
        }
        pollfd p{cfd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = recv(cfd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(cfd);

    // Stop and reap the server by its pid, whatever it did.
    int status = 0;
    const long long wait_until = now_ms() + 5000;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() >= wait_until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(20000);
    }
    return got;
}

// One admission case in the namespace: the rules, the source address and
// "admit" or the refused host name the 432 reply must carry.
struct ns_case {
    std::vector<std::string> rules;
    const char* source;
    const char* expect;
};

// Runs velkd in the namespace under the installation (made from the case's
// rules) on a connection from the case's source and checks its first reply;
// returns a description of the case for further checks.
std::string expect_admission(const test_netns& ns, const temp_install& inst, const ns_case& c) {
    std::string desc = std::string(c.source) + ":";
    for (const std::string& r : c.rules) desc += " " + r + ";";
    std::string got = first_reply_in_ns(ns, inst, c.source);
    if (std::string(c.expect) == "admit") {
        EXPECT_EQ(got.rfind("200 ", 0), 0u) << desc << " got: " << got;
        EXPECT_NE(got.find("230 "), std::string::npos) << desc << " got: " << got;
    } else {
        EXPECT_EQ(got, std::string("432 Unauthorized host: ") + c.expect + "\r\n") << desc;
    }
    return desc;
}

TEST(PermsNamespace, DomainNetworkAndHostRules) {
    if (geteuid() != 0 || ip_tool() == nullptr) GTEST_SKIP() << "needs root and ip";
    test_netns ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available";

    const std::string refuse = rule("c", "default", "noconnect");
    const ns_case cases[] = {
        {{refuse, rule("c", "*.example", "connect")}, "10.1.2.3", "admit"},
        {{rule("c", "*.example", "connect"), refuse}, "10.1.2.3", "admit"},
        {{refuse, rule("c", "*.example", "connect")}, "10.10.5.5", "far.test"},
        // The rule of the domain with more components wins in either order.
        {{rule("c", "*.a.example", "noconnect"), rule("c", "*.example", "connect")}, "10.1.2.3",
         "x.a.example"},
        {{rule("c", "*.example", "connect"), rule("c", "*.a.example", "noconnect")}, "10.1.2.3",
         "x.a.example"},
        {{rule("c", "*.a.example", "noconnect"), rule("c", "*.example", "connect")}, "10.2.0.5",
         "admit"},
        // Network patterns compare whole groups; network names come from the
        // network database.
        {{refuse, rule("c", "10.1.0.0", "connect")}, "10.1.2.3", "admit"},
        {{refuse, rule("c", "10.1.0.0", "connect")}, "10.10.5.5", "far.test"},
        {{refuse, rule("c", "lab", "connect")}, "10.1.2.3", "admit"},
        {{refuse, rule("c", "0.0.0.0", "connect")}, "10.1.2.3", "x.a.example"},
        // Host rules by name; a network rule does not replace a host rule.
        {{refuse, rule("c", "far.test", "connect")}, "10.10.5.5", "admit"},
        {{rule("c", "far.test", "connect"), rule("c", "10.0.0.0", "noconnect")}, "10.10.5.5",
         "admit"},
        {{refuse, rule("c", "far.test", "connect")}, "10.1.2.3", "x.a.example"},
        // A host without a name is known by its address: no domain rule.
        {{refuse, rule("c", "*.9", "connect")}, "10.9.9.9", "10.9.9.9"},
        {{refuse, rule("c", "10.9.0.0", "connect")}, "10.9.9.9", "admit"},
    };
    for (const ns_case& c : cases) {
        temp_install inst(options(c.rules));
        ASSERT_TRUE(inst.ok());
        expect_admission(ns, inst, c);
    }
}


// A name server for the namespace, on its own loopback at 127.0.0.53: it
// answers A and PTR questions from its tables and NXDOMAIN to the rest, and
// gives up by itself after two minutes. The reverse record of 127.0.0.6
// claims trusted.example.org, whose address is 127.0.0.5.
const char* const FAKE_NAME_SERVER = R"py(
import socket, struct, sys, time
PTR = {"5.0.0.127.in-addr.arpa": "trusted.example.org",
       "6.0.0.127.in-addr.arpa": "trusted.example.org",
       "7.0.0.127.in-addr.arpa": "good.example.org"}
A = {"trusted.example.org": "127.0.0.5", "good.example.org": "127.0.0.7"}

def wire(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.53", 53))
s.settimeout(0.5)
open(sys.argv[1], "w").close()
end = time.time() + 120
while time.time() < end:
    try:
        q, peer = s.recvfrom(512)
    except socket.timeout:
        continue
    i, labels = 12, []
    while i < len(q) and q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
        i += 1 + q[i]
    if len(q) < i + 5:
        continue
    qname, qtype = ".".join(labels).lower(), struct.unpack(">H", q[i + 1:i + 3])[0]
    rdata = None
    if qtype == 12 and qname in PTR:
        rdata = wire(PTR[qname])
    elif qtype == 1 and qname in A:
        rdata = socket.inet_aton(A[qname])
    known = qname in PTR or qname in A
    head = q[:2] + struct.pack(">HHHHH", 0x8180 | (0 if known else 3), 1,
                               1 if rdata else 0, 0, 0)
    answer = b""
    if rdata:
        answer = b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(rdata)) + rdata
    s.sendto(head + q[12:i + 5] + answer, peer)
)py";

TEST(PermsNamespace, ReverseNamesNeedAMatchingForwardLookup) {
    if (geteuid() != 0 || ip_tool() == nullptr) GTEST_SKIP() << "needs root and ip";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    netns_setup setup;
    setup.hosts = "127.0.0.1 localhost\n";
    setup.nsswitch = "hosts: files dns\nnetworks: files\n";
    setup.addrs = {SERVER_ADDR};
    test_netns ns(setup);
    if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available";

    temp_install scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string script = scratch.root() + "/names.py", ready = scratch.root() + "/ready";
    ASSERT_TRUE(scratch.write_file(script, FAKE_NAME_SERVER));
    pid_t dns = spawn_background(ns.ip_path(), {"ip", "netns", "exec", ns.name(), "/usr/bin/python3",
                                                script, ready});
    ASSERT_GT(dns, 0);
    struct stopper {
        pid_t pid;
        ~stopper() { stop_pid(pid, 1000); }
    } stop_dns{dns};
    ASSERT_TRUE(eventually([&] { return exists(ready); }, 10000)) << "name server did not start";

    const std::string refuse = rule("c", "default", "noconnect");
    const std::string forged_note =
        "Host name trusted.example.org of 127.0.0.6 not confirmed by forward lookup.";
    const ns_case cases[] = {
        // The forged name gets neither its host's rule nor its domain's.
        {{refuse, rule("c", "trusted.example.org", "connect")}, "127.0.0.6", "127.0.0.6"},
        {{refuse, rule("c", "*.example.org", "connect")}, "127.0.0.6", "127.0.0.6"},
        // It is known by its address alone, so address rules still apply.
        {{refuse, rule("c", "127.0.0.0", "connect")}, "127.0.0.6", "admit"},
        // Names whose forward lookup gives the peer's address are taken.
        {{refuse, rule("c", "trusted.example.org", "connect")}, "127.0.0.5", "admit"},
        {{refuse, rule("c", "*.example.org", "connect")}, "127.0.0.7", "admit"},
    };
    for (const ns_case& c : cases) {
        temp_install inst(options(c.rules));
        ASSERT_TRUE(inst.ok());
        std::string desc = expect_admission(ns, inst, c);
        EXPECT_EQ(log_has(inst, forged_note), std::string(c.source) == "127.0.0.6") << desc;
    }
}

}  // namespace
