// The process core under hangs, timers, signals, identities and early
// errors: hung clients, timer restarts, termination during waits, the groups
// a root-started process keeps, start-up errors before the work directory is
// known, and the ids of a set-user-id process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        o.rules =
            std::vector<std::string>{"host_perms: - default hang post update get put nopasswd"};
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
        {"input",
         "input_time",
         {"nosuch"},
         "Inactivity timeout after 2 seconds, closing connection."},
        {"access",
         "access_time",
         {"velk hello a b c 1", "velk lscat"},
         "Database access timeout after 2 seconds, closing connection."},
    };
    for (const timer_case& c : cases) {
        SCOPED_TRACE(c.name);
        install_options o;
        o.settings = {
            {"input_time", "0"}, {"access_time", "0"}, {"connect_time", "0"}, {c.key, "2"}};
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

// The real, effective, saved and file-system ids of /proc/<pid>/status, all
// equal to id.
std::string all_four(const std::string& id) { return id + "\t" + id + "\t" + id + "\t" + id; }

// A root-started process that switches to the server user keeps none of
// root's groups nor root's gid: the configured group alone, or otherwise the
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
        {"user and group",
         {{"user", "nobody"}, {"db_user", "nobody"}, {"group", "nogroup"}, {"db_group", "nogroup"}},
         all_four(gid),
         gid},
        {"user alone",
         {{"user", "nobody"}, {"db_user", "nobody"}},
         all_four(prim),
         prim},
        // A group that is not the database's is not set by the switch, so
        // the user's own groups replace root's gid as well.
        {"user and a group of its own",
         {{"user", "nobody"}, {"db_user", "nobody"}, {"group", "daemon"}, {"db_group", "nogroup"}},
         all_four(prim),
         prim},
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
        EXPECT_EQ(status_field(s.pid(), "Uid"), all_four(uid));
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
        env_list env;
        std::string message;
    };
    const early_case cases[] = {
        {"hash build, no access file",
         {"-a", missing, "-f"},
         {},
         "Can't open access file: " + missing + " (2)."},
        {"standalone, syntax error",
         {"-a", bad, "-s", std::to_string(free_port())},
         {},
         "Syntax error, line 2 in " + bad + "."},
        // Standard output is the HTTP reply: the message goes to the web
        // server's error stream instead.
        {"CGI request, syntax error",
         {"-a", bad},
         {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "cmd=ver"}},
         "Syntax error, line 2 in " + bad + "."},
    };
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_velkd(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find(c.message), std::string::npos) << r.out;
        if (c.env.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(r.err.find("] " + c.message + "\n"), std::string::npos) << r.err;
        if (c.env.empty()) {
            EXPECT_EQ(r.err.find("no handshake"), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(fs::exists(planted)) << "another program's file was deleted";
    fs::remove(planted);
}

// A network namespace of this test's own, with loopback up, a few IPv6
// addresses on it and its own hosts file and resolver configuration (the
// resolver points at the namespace's loopback, where nothing answers).
// Removed again by its destructor.
class test_netns {
public:
    explicit test_netns(const std::string& hosts) : name_("velkv6_" + std::to_string(getpid())) {
        etc_ = "/etc/netns/" + name_;
        if (run_program("/usr/sbin/ip", {"netns", "add", name_}).status != 0) return;
        fs::create_directories(etc_);
        std::ofstream(etc_ + "/hosts") << hosts;
        std::ofstream(etc_ + "/resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        bool up = ip({"link", "set", "lo", "up"});
        for (const char* a :
             {"fd00:76::1/128", "fd00:76::2/128", "fd00:76::3/128", "fd00:76::4/128"})
            up = up && ip({"-6", "addr", "add", a, "dev", "lo", "nodad"});
        ok_ = up;
    }
    ~test_netns() {
        run_program("/usr/sbin/ip", {"netns", "del", name_});
        std::error_code ec;
        fs::remove_all(etc_, ec);
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // A connected pair made inside the namespace: the client end bound to
    // from (empty: any) and connected to to:port of a listener there
    // (family AF_INET6; v6only off so IPv4 clients arrive v4-mapped). The
    // accepted end in *server; the client end returned; -1 on failure.
    int connect_pair(const std::string& listen_at, const std::string& from, const std::string& to,
                     int* server) const {
        int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        int cfd = -1;
        *server = -1;
        if (self >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
            cfd = pair_here(listen_at, from, to, server);
            if (setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the namespace
        }
        if (self >= 0) close(self);
        if (there >= 0) close(there);
        return cfd;
    }

private:
    bool ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-n", name_});
        return run_program("/usr/sbin/ip", args).status == 0;
    }

    static bool fill(const std::string& text, int port, sockaddr_storage* ss, socklen_t* len) {
        *ss = {};
        auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
        auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
        if (inet_pton(AF_INET6, text.c_str(), &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(static_cast<std::uint16_t>(port));
            *len = sizeof *a6;
            return true;
        }
        if (inet_pton(AF_INET, text.c_str(), &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
            a4->sin_port = htons(static_cast<std::uint16_t>(port));
            *len = sizeof *a4;
            return true;
        }
        return false;
    }

    static int pair_here(const std::string& listen_at, const std::string& from,
                         const std::string& to, int* server) {
        sockaddr_storage la, ca, ta;
        socklen_t llen, clen = 0, tlen;
        if (!fill(listen_at, 0, &la, &llen)) return -1;
        int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&la), llen) != 0 ||
            listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &llen) != 0) {
            if (lfd >= 0) close(lfd);
            return -1;
        }
        int port = ntohs(reinterpret_cast<sockaddr_in6*>(&la)->sin6_port);
        if (!fill(to, port, &ta, &tlen) || (!from.empty() && !fill(from, 0, &ca, &clen))) {
            close(lfd);
            return -1;
        }
        int cfd = socket(ta.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = cfd >= 0 &&
                  (clen == 0 || bind(cfd, reinterpret_cast<sockaddr*>(&ca), clen) == 0) &&
                  connect(cfd, reinterpret_cast<sockaddr*>(&ta), tlen) == 0;
        if (ok) *server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        close(lfd);
        if (!ok || *server < 0) {
            if (cfd >= 0) close(cfd);
            return -1;
        }
        return cfd;
    }

    std::string name_, etc_;
    bool ok_ = false;
};

// IPv6 peers are network peers: named by their reverse lookup (or their
// address), matched against the host rules by that name or by an IPv6
// address pattern; a v4-mapped peer counts as its IPv4 address.
TEST(ProcessCore, IPv6PeersAreNetworkPeers) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    test_netns ns("127.0.0.1 localhost\nfd00:76::2 v6peer.test\n");
    ASSERT_TRUE(ns.ok());
    install_options o;
    o.rules = std::vector<std::string>{
        "host_perms: - default noconnect post update get put nopasswd",
        "host_perms: - v6peer.test connect post update get put nopasswd",
        "host_perms: - fd00:76::4 connect post update get put nopasswd",
        "host_perms: - 127.0.0.0 connect post update get put nopasswd",
    };
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    struct peer_case {
        const char* name;
        std::string listen_at, from, to;
        std::string first;  // "" for an admitted peer (a greeting)
        std::string named;  // the name the hello logs
    };
    const peer_case cases[] = {
        {"named by reverse lookup", "fd00:76::1", "fd00:76::2", "fd00:76::1", "", "v6peer.test"},
        {"unknown address", "fd00:76::1", "fd00:76::3", "fd00:76::1",
         "432 Unauthorized host: fd00:76::3\r\n", ""},
        {"address pattern", "fd00:76::1", "fd00:76::4", "fd00:76::1", "", "fd00:76::4"},
        {"v4-mapped", "::", "", "127.0.0.1", "", "localhost"},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.name);
        int server = -1;
        int cfd = ns.connect_pair(c.listen_at, c.from, c.to, &server);
        ASSERT_GE(cfd, 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(server, 0);
            dup2(server, 1);
            dup2(server, 2);
            execl("/usr/sbin/ip", "ip", "netns", "exec", ns.name().c_str(), velkd_binary(), "-a",
                  inst.access_path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(server);
        ASSERT_GT(pid, 0);
        line_conn s(cfd);
        std::optional<std::string> first = s.read_line(8000);
        ASSERT_TRUE(first.has_value());
        if (!c.first.empty()) {
            EXPECT_EQ(*first, c.first);
        } else {
            EXPECT_EQ(first->rfind("200 ", 0), 0u) << *first;
            s.send_line("velk hello u h c 1");
            EXPECT_EQ(s.read_line(),
                      std::optional<std::string>("200 Hello and welcome u@h running c 1.\r\n"));
            s.send_line("quit");
            EXPECT_TRUE(log_has(inst, "Connect [velkp]: u@h (" + c.named + ") using c 1"));
        }
        s.read_all(3000);
        EXPECT_TRUE(wait_or_kill(pid, 5000).has_value());
    }

    // A CGI request from an IPv6 client (REMOTE_ADDR) is matched the same way.
    struct cgi_case {
        const char* addr;
        bool refused;
    };
    for (const cgi_case& c : {cgi_case{"fd00:76::4", false}, cgi_case{"fd00:76::9", true}}) {
        SCOPED_TRACE(c.addr);
        spawn_options so;
        so.env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                  {"REQUEST_METHOD", "GET"},
                  {"QUERY_STRING", "cmd=ver&hello=u+h+c+1&proto=1"},
                  {"REMOTE_ADDR", c.addr}};
        run_result r =
            run_program("/usr/sbin/ip",
                        {"netns", "exec", ns.name(), velkd_binary(), "-a", inst.access_path()}, so);
        // Refused by the address itself, or admitted by its rule (no 432 at all).
        const std::string want =
            c.refused ? std::string("432 Unauthorized host: ") + c.addr + "\r\n" : "432 ";
        EXPECT_EQ(r.out.find(want) != std::string::npos, c.refused) << r.out;
    }
}

// A private root for a set-user-id copy of velkd: the binary (owned by
// root, mode 4755), the libraries it loads at their paths, and the default
// access file /velk/access with a work directory and a database. Removed by
// its destructor.
class suid_root {
public:
    suid_root() {
        char tmpl[] = "/tmp/velksuid.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root_ = tmpl;
        std::error_code ec;
        fs::permissions(root_, fs::perms(0755), ec);
        run_result l = run_program("/usr/bin/ldd", {velkd_binary()});
        if (l.status != 0) return;
        sanitized_ = l.out.find("libasan") != std::string::npos ||
                     l.out.find("libubsan") != std::string::npos;
        std::size_t at = 0;
        while ((at = l.out.find('/', at)) != std::string::npos) {
            std::size_t end = l.out.find_first_of(" \n", at);
            std::string lib = l.out.substr(at, end - at);
            at = end;
            fs::create_directories(root_ + fs::path(lib).parent_path().string(), ec);
            fs::copy_file(lib, root_ + lib, fs::copy_options::overwrite_existing, ec);
            if (ec) return;
        }
        const std::string bin = root_ + "/velkd";
        fs::copy_file(velkd_binary(), bin, ec);
        if (ec || chown(bin.c_str(), 0, 0) != 0 || chmod(bin.c_str(), 04755) != 0) return;
        for (const char* d : {"/velk", "/work", "/db/misc", "/etc"})
            fs::create_directories(root_ + d, ec);
        std::ofstream(root_ + "/etc/hosts") << "127.0.0.1 localhost\n";
        std::ofstream(root_ + "/velk/access")
            << "workdir: /work\nvelkdir: /db\nusers: 0\n"
               "host_perms: - default connect post update get put nopasswd\n";
        ok_ = !ec;
    }
    ~suid_root() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    // The binary carries a sanitizer runtime, which needs /proc and refuses
    // to run set-user-id.
    bool sanitized() const { return sanitized_; }
    const std::string& path() const { return root_; }

private:
    std::string root_;
    bool ok_ = false, sanitized_ = false;
};

// Whether a process of uid may signal pid (signal 0 from a child of that uid).
bool may_signal(uid_t uid, pid_t pid) {
    pid_t c = fork();
    if (c == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(2);
        _exit(kill(pid, 0) == 0 ? 0 : errno == EPERM ? 1 : 3);
    }
    std::optional<int> st = wait_or_kill(c, 5000);
    return st == std::optional<int>(0);
}

// A set-user-id process, once it has decided what its invoker may do, runs
// with real and saved ids equal to the effective ones: the invoker can no
// longer stop it (or signal it at all).
TEST(ProcessCore, SetUserIdProcessCannotBeSignalledByItsInvoker) {
    if (geteuid() != 0) GTEST_SKIP() << "a set-user-id copy and a chroot need root";
    suid_root r;
    ASSERT_TRUE(r.ok());
    if (r.sanitized())
        GTEST_SKIP() << "a sanitizer runtime does not run set-user-id in a bare root";
    const uid_t invoker = 43000 + static_cast<uid_t>(getpid() % 20000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        dup2(sv[1], 2);
        if (chroot(r.path().c_str()) != 0 || chdir("/") != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(invoker, invoker, invoker) != 0 || setresuid(invoker, invoker, invoker) != 0)
            _exit(125);
        execl("/velkd", "velkd", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(sv[1]);
    line_conn s(sv[0]);
    std::optional<std::string> greeting = s.read_line(8000);
    ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(greeting->rfind("201 ", 0), 0u) << *greeting;  // the invoker may not post
    EXPECT_EQ(status_field(pid, "Uid"), all_four("0"));
    EXPECT_FALSE(may_signal(invoker, pid)) << "the invoker can signal the server";
    s.send_line("quit");
    s.read_all(3000);
    EXPECT_EQ(wait_or_kill(pid, 5000), std::optional<int>(0));
}

}  // namespace
