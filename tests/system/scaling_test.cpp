// Scale-out with read mirrors: one master, three mirrors (and a fourth
// added later), one HAProxy and a client, each in a network namespace of
// its own on a bridge that lives in a further namespace, all made and
// removed by this test. Names come from /etc/netns/<ns>/hosts, so no
// lookup leaves the machine. The velkd, HAProxy and lighttpd
// configurations are the files of examples/scaling/ with only their paths
// (and each mirror's key) changed; the maintenance commands are the
// ExecStart lines of its systemd units.
//
// Phases: a mirror down when HAProxy starts is marked down and the others
// serve; a write at the master reaches every mirror after one cycle and
// is read through HAProxy (velkp and HTTP), and found by an inexact query
// once the mirrors have built their hash files; load through HAProxy
// succeeds and spreads over the three mirrors; a mirror's listener killed
// mid-run is taken out within the check interval and no later session
// fails; the restarted mirror catches up from the queue the master kept;
// a fourth mirror first refuses a wrong key (the master keeps its queue),
// then is bootstrapped with -T and -t and answers every entry.
//
// VELKD_SCALE_LOAD_SECONDS sets the length of each load phase (default 2).
// Needs root, `ip netns`, haproxy; skipped otherwise.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/discid.h"
#include "support/harness.h"
#include "support/net.h"
#include "netns_lab.h"
#include "sys_util.h"

using namespace velktest;
using namespace systest;
using namespace netlab;

namespace {

// SetUp and the test body check these paths with access() before running anything. A missing
// HAProxy skips the whole test, while a missing lighttpd or curl only leaves out the HTTP phase.
const char* const kHaproxy = find_program({"/usr/sbin/haproxy", "/sbin/haproxy"});
const char* const kLighttpd = find_program({"/usr/sbin/lighttpd", "/sbin/lighttpd"});
const char* const kCurl = find_program({"/usr/bin/curl", "/bin/curl"});
// The prefix also names the temporary directory and is what remove_leftovers searches for, so it
// has to stay distinctive enough not to match anybody else's namespaces.
const std::string kPrefix = "velkscale-";  // namespaces: velkscale-<pid>-<node>
const std::string kNet = "10.213.22.";      // the examples' addresses
const std::string kDomain = ".velk.example";

int load_seconds() {
    // Only 1 to 600 is taken from the environment. atoi gives 0 for text that is no number, so
    // "abc", "0", "-5" and "601" all end up as the default 2.
    const char* v = std::getenv("VELKD_SCALE_LOAD_SECONDS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 && n <= 600 ? n : 2;
}

std::string example(const std::string& rel) {
    return read_file(std::string(source_dir()) + "/examples/scaling/" + rel);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, because a replacement may contain the text it
    // replaces: paths() turns "/run/" into "<root>/run/", and a search from the old position would
    // find it again without end. For the same reason the searched text must not be empty.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The command of a unit's ExecStart line, split at blanks.
std::vector<std::string> exec_start(const std::string& unit) {
    std::istringstream in(example("systemd/" + unit));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ExecStart=", 0) == 0) {
            // 10 is the length of "ExecStart=". Words are split at white space with no regard for
            // quotes or continuation lines, so a unit's command has to fit on one line and have no
            // argument with a blank in it. The first such line wins; a unit without one gives an
            // empty list.
            std::istringstream w(line.substr(10));
            std::vector<std::string> out;
            for (std::string word; w >> word;) out.push_back(word);
            return out;
        }
    return {};
}

// A velkp session from the client namespace: greeting and hello done.
class velkp_session : public line_conn {
public:
    // ok() depends on the reply to the hello alone, not on the greeting. A mirror that greets with
    // 201 therefore still gives a usable session, and the tests look at greeting() when the
    // difference matters. Without a connection the greeting stays empty and ok() false.
    velkp_session(const std::string& ns, const std::string& addr)
        : line_conn(connect_from(ns, addr, 888)) {
        if (!connected()) return;
        std::optional<std::string> g = read_line(5000);
        greeting_ = g.value_or("");
        if (!send_line("velk hello tester client.velk.example scaletest 1.0")) return;
        reply r = read_reply(5000);
        ok_ = r.line.rfind("200 ", 0) == 0;
    }
    bool ok() const { return ok_; }
    const std::string& greeting() const { return greeting_; }
    reply command(const std::string& line) {
        // A failed send gives an empty reply, so the callers' comparisons with an expected code
        // fail in the normal way and need no separate error path.
        if (!send_line(line)) return {};
        return read_reply(10000);
    }

private:
    std::string greeting_;
    bool ok_ = false;
};

// The body of "velk read" without comment lines (the header comments say
// which server processed the entry), or "(reply)" when it was not 210.
std::string entry_data(velkp_session& s, const std::string& cat_id) {
    // The slash form used by db_files becomes two arguments: "misc/12345678" is sent as "velk read
    // misc 12345678".
    reply r = s.command("velk read " + replace_all(cat_id, "/", " "));
    // The brackets keep an error reply from looking like entry text, and the server's answer shows
    // up in the message of a failed comparison.
    if (r.line.rfind("210 ", 0) != 0) return "(" + r.line + ")";
    std::string out;
    for (const std::string& l : r.body)
        if (l.empty() || l[0] != '#') out += l;
    return out;
}

// "category/discid" of every file of a database tree.
std::set<std::string> db_files(const node& n) {
    // A set makes two trees comparable with == whatever order their directories are listed in.
    // Only the names are compared; the text of an entry needs entry_data.
    std::set<std::string> out;
    for (const std::string& cat : dir_names(n.db()))
        for (const std::string& id : dir_names(n.db() + "/" + cat)) out.insert(cat + "/" + id);
    return out;
}

std::vector<std::string> read_log_lines(const std::string& path) {
    std::istringstream in(read_file(path));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

int count_lines_with(const std::string& path, const std::string& text) {
    // Counts lines, not occurrences, and over the whole log since it was started. A caller
    // interested in one phase has to take the count before it and subtract, as the load phases do.
    int n = 0;
    for (const std::string& l : read_log_lines(path))
        if (l.find(text) != std::string::npos) n++;
    return n;
}

// HAProxy's runtime API over its stats socket: the reply to one command.
std::string haproxy_command(const std::string& socket_path, const std::string& cmd) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path has a small fixed size; snprintf keeps the string terminated and cuts off what does
    // not fit.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        // From here the descriptor is in the hands of line_conn, which is why close() is called
        // only on the branch where connect failed.
        line_conn c(fd);
        c.send_raw(cmd + "\n");
        // HAProxy closes the connection after answering a single command, so reading up to the end
        // yields the complete reply. Any failure on the way leaves the string empty, which
        // server_status turns into an empty status, and a polling caller simply tries again.
        out = c.read_all(3000);
    } else {
        close(fd);
    }
    return out;
}

// The status column ("UP", "DOWN", "MAINT", ...) of a server of a backend.
std::string server_status(const std::string& socket_path, const std::string& backend,
                          const std::string& server) {
    std::istringstream in(haproxy_command(socket_path, "show stat"));
    std::vector<std::string> head;
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> f;
        std::istringstream w(l);
        for (std::string x; std::getline(w, x, ',');) f.push_back(x);
        // The reply is CSV whose first line starts with "# " and names the columns. Stripping
        // those two characters gives the first column its plain name, and the status column is
        // then found by name, so its position need not be known here.
        if (l.rfind("# ", 0) == 0) {
            f[0] = f[0].substr(2);
            head = f;
            continue;
        }
        auto col = std::find(head.begin(), head.end(), "status");
        // Rows are ignored until a heading with a status column has been seen, and blank lines
        // have too few fields to be a server.
        if (f.size() < 2 || col == head.end()) continue;
        std::size_t i = static_cast<std::size_t>(col - head.begin());
        if (f[0] == backend && f[1] == server && i < f.size()) return f[i];
    }
    return "";
}

// Pending transmissions per site from the master's "stat" reply.
std::map<std::string, int> pending(const node& client, const node& master) {
    std::map<std::string, int> out;
    velkp_session s(client.ns, master.addr);
    if (!s.ok()) return out;
    reply r = s.command("stat");
    bool in_list = false;
    // Matches an indented row such as "   mirror1.velk.example: 3", with or without its line end,
    // and captures the site and its count. It is static so that the pattern is compiled once for
    // all the calls.
    static const std::regex row(R"(^ +(\S+): (\d+)\r?\n?$)");
    for (const std::string& l : r.body) {
        if (l.rfind("Pending file transmissions:", 0) == 0) {
            in_list = true;
            continue;
        }
        std::smatch m;
        // The first line after the heading that is not such a row ends the list, so rows of the
        // same shape further down in the reply are not taken for sites.
        if (in_list && std::regex_match(l, m, row)) out[m[1]] = std::stoi(m[2]);
        else if (in_list) in_list = false;
    }
    return out;
}

// A loadgen line "sessions=N errors=M rate=R ...": the value of a key.
double figure(const std::string& out, const std::string& key) {
    std::smatch m;
    // A missing key gives -1, which fails both kinds of check made on the result: "errors" equal
    // to 0 and "sessions" above 0. In "sessions=120 errors=0 rate=60" the key "errors" gives 0.
    if (!std::regex_search(out, m, std::regex(key + "=([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

// Fixture that owns all that has to disappear after the test: the temporary tree, the namespaces
// and the processes running in them. Helpers that start a process record it here at once, so that
// TearDown can stop it even when an assertion ends the test early.
class ScaleOut : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        for (const char* p : {ip_program(), kHaproxy})
            if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        if (!ip({"netns", "list"})) GTEST_SKIP() << "ip netns is not available";
        // velkd detaches from the process that started it. As subreaper the test becomes the
        // parent of such orphans, which lets start_velkd find the daemon among its own children
        // and lets the kill phase wait for it.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // An earlier run that was interrupted may have left namespaces with the same addresses, so
        // they go before new ones are made.
        remove_leftovers(kPrefix);
        std::string tmpl = "/tmp/" + kPrefix + std::to_string(getpid()) + ".XXXXXX";
        // mkdtemp replaces the X characters in place, so the name is copied to tmp_ only
        // afterwards. tmp_ stays empty when the test is skipped earlier, and TearDown relies on
        // that.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        tmp_ = tmpl;
        lab_ = std::make_unique<lab>(kPrefix, tmp_, kNet, kDomain);
        // A second name for host number 2, the one the balancer gets in the test body.
        lab_->extra_hosts.push_back(kNet + "2 lookup" + kDomain);
        if (!lab_->ok()) GTEST_SKIP() << "network namespaces and bridges cannot be made here";
    }

    // Runs after a skipped or failed SetUp as well, when the lists are empty and lab_ may be null.
    // The order matters: processes are stopped first, since they run in the namespaces and write
    // below tmp_, then the namespaces go, and the directory last.
    void TearDown() override {
        for (pid_t p : others_) stop_pid(p, 2000);
        for (auto& [access, pid] : daemons_) stop_standalone(pid, access, 2000);
        // Connection processes of every listener, also of one killed earlier.
        for (const std::string& access : accesses_) kill_children_with(access);
        lab_.reset();
        if (!tmp_.empty()) run_program("/bin/rm", {"-rf", tmp_});
    }

    // The directory tree of a site from the examples: access, site and
    // password file with their paths moved under the node's root.
    void install(const node& n, const std::string& role, const std::string& passwd) {
        // mkdir makes one level at a time, so each parent stands before its children in the list.
        // The names are the targets that paths() maps the installed locations to.
        for (const char* d : {"/etc", "/var", "/var/work", "/var/db", "/var/post", "/var/dup", "/srv",
                              "/srv/cgi", "/log", "/run"})
            ASSERT_EQ(mkdir((n.root + d).c_str(), 0755), 0) << n.root + d;
        for (const char* f : {"access", "sites"})
            ASSERT_TRUE(write(n.root + "/etc/" + f, paths(n, example(role + "/" + f))));
        ASSERT_TRUE(write(n.root + "/etc/passwd", passwd));
        ASSERT_EQ(chmod((n.root + "/etc/passwd").c_str(), 0600), 0);
    }

    std::string paths(const node& n, std::string text) const {
        // Moves every installed location below the node's root, so that several sites share one
        // file system: "/etc/velkd/access" becomes "<root>/etc/access" and "/var/lib/velkd/db"
        // becomes "<root>/var/db", the places install() prepared. A new location in the example
        // files needs a line here, or the node would use the real path of the machine.
        text = replace_all(text, "/usr/local/sbin/velkd", velkd_binary());
        text = replace_all(text, "/var/lib/velkd", n.root + "/var");
        text = replace_all(text, "/etc/velkd", n.root + "/etc");
        text = replace_all(text, "/srv/velkd", n.root + "/srv");
        text = replace_all(text, "/var/log/lighttpd", n.root + "/log");
        text = replace_all(text, "/run/", n.root + "/run/");
        return text;
    }

    static bool write(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::trunc);
        f << text;
        return static_cast<bool>(f);
    }

    // velkd -s default in the node's namespace; the detached daemon's pid.
    pid_t start_velkd(const node& n) {
        // Connection processes of an earlier listener with the same access file may still be alive
        // when a mirror is restarted. Children known before the start are therefore remembered,
        // and the daemon is the one that was not among them.
        std::vector<pid_t> before = children_with(getpid(), n.access());
        background_io io;
        io.out = io.err = n.root + "/listener.out";
        pid_t first = spawn_background(
            ip_program(), {"ip", "netns", "exec", n.ns, velkd_binary(), "-v", "-a", n.access(), "-s", "default"},
            io);
        // The started process ends as soon as the daemon has detached; a status other than 0, or
        // none within ten seconds, means that no daemon can be expected.
        std::optional<int> st = wait_or_kill(first, 10000);
        if (!st || *st != 0) return -1;
        pid_t daemon = -1;
        eventually(
            [&] {
                for (pid_t p : children_with(getpid(), n.access()))
                    if (std::find(before.begin(), before.end(), p) == before.end()) daemon = p;
                // Having a new child is not enough: the message shows that the port is open, so
                // that callers can connect as soon as this returns.
                return daemon > 0 &&
                       read_file(io.out).find("Running standalone at port 888.") != std::string::npos;
            },
            10000, 20);
        if (daemon > 0) daemons_.push_back({n.access(), daemon});
        // Kept apart from daemons_ because forget() removes a killed daemon there, while its
        // connection processes, found by access path, still have to be cleaned up at the end.
        accesses_.insert(n.access());
        return daemon;
    }

    // A program in the node's namespace, waited for.
    run_result in_ns(const node& n, const std::vector<std::string>& cmd, int timeout_ms = 60000) {
        std::vector<std::string> args = {"netns", "exec", n.ns};
        args.insert(args.end(), cmd.begin(), cmd.end());
        return run_program(ip_program(), args, spawn_options{{}, {}, "", timeout_ms, "", ""});
    }

    // The ExecStart line of a unit, with the node's paths.
    run_result run_unit(const node& n, const std::string& unit) {
        std::vector<std::string> cmd = exec_start(unit);
        // Paths are replaced after the command was split, so the number of arguments stays that of
        // the unit file whatever the node's root looks like.
        for (std::string& w : cmd) w = paths(n, w);
        return in_ns(n, cmd);
    }

    // A process this test has reaped itself is no longer stopped at the end
    // (its pid may belong to another process by then).
    void forget(pid_t p) {
        others_.erase(std::remove(others_.begin(), others_.end(), p), others_.end());
        daemons_.erase(std::remove_if(daemons_.begin(), daemons_.end(),
                                      [p](const auto& d) { return d.second == p; }),
                       daemons_.end());
    }

    pid_t background(const node& n, const std::vector<std::string>& cmd, const std::string& out) {
        // "ip netns exec" replaces itself with the command, so the returned pid is that of the
        // program and can be signalled and waited for directly.
        std::vector<std::string> argv = {"ip", "netns", "exec", n.ns};
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        background_io io;
        io.out = io.err = out;
        pid_t p = spawn_background(ip_program(), argv, io);
        if (p > 0) others_.push_back(p);
        return p;
    }

    std::string tmp_;
    std::unique_ptr<lab> lab_;
    std::vector<std::pair<std::string, pid_t>> daemons_;  // access path, daemon
    std::vector<pid_t> others_;                           // haproxy, lighttpd, loadgen
    std::set<std::string> accesses_;                      // of every listener started
};

// Keys by label from a password file's text.
std::map<std::string, std::string> keys_of(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::istringstream w(l);
        std::string label, key;
        // Takes lines of the form "mirror1: <key>" and stores the key under "mirror1", without the
        // colon. Comments, blank lines and words without a colon are passed over; a label that
        // occurs twice keeps its last key.
        if (w >> label >> key && label.back() == ':' && label[0] != '#')
            out[label.substr(0, label.size() - 1)] = key;
    }
    return out;
}

TEST_F(ScaleOut, MirrorsBehindHaproxyServeWhatTheMasterTakes) {
    // Array index and name differ by one: mirror[0] is mirror1 with host number 11, and mirror[3]
    // is mirror4 with host number 14. Messages and HAProxy names use the second form.
    node master, mirror[4], lb, client;
    ASSERT_TRUE(lab_->add("master", 10, &master));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(lab_->add("mirror" + std::to_string(i + 1), 11 + i, &mirror[i]));
    ASSERT_TRUE(lab_->add("lb", 2, &lb));
    ASSERT_TRUE(lab_->add("client", 3, &client));
    const bool http = access(kLighttpd, X_OK) == 0 && access(kCurl, X_OK) == 0;

    // The master's database, copied to the first three mirrors; the fourth
    // starts with empty category directories.
    const std::string master_keys_text = example("master/passwd");
    std::map<std::string, std::string> keys = keys_of(master_keys_text);
    ASSERT_EQ(keys.size(), 3u);
    install(master, "master", master_keys_text);
    const std::string mirror_passwd = example("mirror/passwd");
    // The example password file is written for mirror1. Each mirror gets its own by replacing that
    // key, which would silently change nothing if the two example files disagreed, hence the
    // check.
    ASSERT_NE(mirror_passwd.find(keys["mirror1"]), std::string::npos);
    for (int i = 0; i < 3; i++)
        install(mirror[i], "mirror",
                replace_all(mirror_passwd, keys["mirror1"], keys["mirror" + std::to_string(i + 1)]));
    // Of the same length and form as a proper key, so the later refusal comes from the validation
    // between the sites and not from a file that cannot be parsed.
    const std::string wrong_key = "00000000111111112222222233333333";
    install(mirror[3], "mirror", replace_all(mirror_passwd, keys["mirror1"], wrong_key));

    const std::string scripts = tmp_ + "/scripts";
    ASSERT_EQ(mkdir(scripts.c_str(), 0755), 0);
    run_result gen = run_program(VELK_GENDB, {"-s", "22", "-c", "4", "-q", "200", "-e", scripts + "/exact",
                                              "-x", scripts + "/near", "400", master.db()},
                                 spawn_options{{}, {}, "", 60000, "", ""});
    ASSERT_EQ(gen.status, 0) << gen.err;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(run_program("/bin/cp", {"-a", master.db() + "/.", mirror[i].db()}).status, 0);
        // The copy brings only the entries; the cycle builds the mirror's hash file, which inexact
        // queries need, before its listener starts.
        ASSERT_EQ(run_unit(mirror[i], "velkd-mirror-cycle.service").status, 0);
    }
    for (const std::string& cat : dir_names(master.db()))
        ASSERT_EQ(mkdir((mirror[3].db() + "/" + cat).c_str(), 0755), 0);
    ASSERT_EQ(run_unit(master, "velkd-master-cycle.service").status, 0);

    ASSERT_GT(start_velkd(master), 0) << read_file(master.root + "/listener.out");
    pid_t mirror_pid[4] = {-1, -1, -1, -1};
    // mirror3 is left out on purpose: the balancer has to meet one dead server when it starts.
    for (int i = 0; i < 2; i++) ASSERT_GT(mirror_pid[i] = start_velkd(mirror[i]), 0);
    if (http) {
        for (int i = 0; i < 3; i++) {
            const node& m = mirror[i];
            ASSERT_TRUE(write(m.root + "/srv/cgi/velk.cgi", paths(m, example("mirror/velk.cgi"))));
            ASSERT_EQ(chmod((m.root + "/srv/cgi/velk.cgi").c_str(), 0755), 0);
            ASSERT_TRUE(write(m.root + "/etc/lighttpd.conf", paths(m, example("mirror/lighttpd.conf"))));
            // -D keeps lighttpd in the foreground. If it went to the background, the recorded pid
            // would be that of a process already gone and TearDown would miss the server.
            ASSERT_GT(background(m, {kLighttpd, "-D", "-f", m.root + "/etc/lighttpd.conf"},
                                 m.root + "/lighttpd.out"),
                      0);
        }
    }

    // HAProxy starts while mirror3 is still down.
    const std::string sock = lb.root + "/run/haproxy/velkd.sock";
    ASSERT_EQ(mkdir((lb.root + "/run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((lb.root + "/run/haproxy").c_str(), 0755), 0);
    ASSERT_TRUE(write(lb.root + "/haproxy.cfg", paths(lb, example("haproxy.cfg"))));
    // -db stops HAProxy from going to the background whatever its configuration says, so that the
    // recorded pid remains valid.
    ASSERT_GT(background(lb, {kHaproxy, "-db", "-f", lb.root + "/haproxy.cfg"}, lb.root + "/haproxy.out"), 0);
    auto status = [&](const std::string& backend, int i) {
        return server_status(sock, backend, "mirror" + std::to_string(i + 1));
    };
    auto wait_status = [&](const std::string& backend, int i, const std::string& want, int ms) {
        // Compared by prefix because HAProxy adds the progress of its checks while a state is
        // changing, as in "UP 1/2". The status is polled every 50 ms, which also bounds how late a
        // change is noticed.
        return eventually([&] { return status(backend, i).rfind(want, 0) == 0; }, ms, 50);
    };
    ASSERT_TRUE(wait_status("velkp_mirrors", 2, "DOWN", 10000))
        << status("velkp_mirrors", 2) << read_file(lb.root + "/haproxy.out");
    ASSERT_TRUE(wait_status("velkp_mirrors", 0, "UP", 10000));
    ASSERT_TRUE(wait_status("velkp_mirrors", 1, "UP", 10000));
    // mirror4 is in the configuration but out of service until the last phase enables it; this is
    // compared in full, not by prefix.
    EXPECT_EQ(status("velkp_mirrors", 3), "MAINT");

    const std::string loadgen = VELK_LOADGEN;
    auto run_load = [&](int seconds, int concurrency, const std::string& session_log) {
        std::vector<std::string> cmd = {loadgen, "-H", lb.addr, "-p", "888", "-c", std::to_string(concurrency),
                                        "-t", std::to_string(seconds), "-w", "10000"};
        if (!session_log.empty()) {
            cmd.push_back("-l");
            cmd.push_back(session_log);
        }
        cmd.push_back(scripts + "/exact");
        cmd.push_back(scripts + "/near");
        // The program gets a minute beyond the load time to finish its open sessions: for 2
        // seconds the limit is 62000 ms.
        return in_ns(client, cmd, (seconds + 60) * 1000);
    };
    // The line a mirror logs for a load session that came through the balancer. Sessions opened by
    // the test itself introduce themselves as "tester", so they do not disturb the counts.
    const std::string loadgen_hello = "Connect [velkp]: loadgen@localhost (lb.velk.example) using loadgen 1.0";
    {
        SCOPED_TRACE("a mirror down at start");
        run_result r = run_load(1, 4, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_GT(figure(r.out, "sessions"), 0) << r.out;
        EXPECT_EQ(figure(r.out, "errors"), 0) << r.out;
        EXPECT_GT(count_lines_with(mirror[0].log(), loadgen_hello), 0);
        EXPECT_GT(count_lines_with(mirror[1].log(), loadgen_hello), 0);
        EXPECT_EQ(count_lines_with(mirror[2].log(), loadgen_hello), 0);
    }
    ASSERT_GT(mirror_pid[2] = start_velkd(mirror[2]), 0);
    ASSERT_TRUE(wait_status("velkp_mirrors", 2, "UP", 10000)) << status("velkp_mirrors", 2);

    const std::string cat = dir_names(master.db()).front();
    // Mirrors refuse writes and name the master; the greeting says 201.
    {
        SCOPED_TRACE("writes go to the master");
        velkp_session s(client.ns, lb.addr);
        ASSERT_TRUE(s.ok()) << s.greeting();
        EXPECT_EQ(s.greeting().substr(0, 4), "201 ");
        reply w = s.command("velk write " + cat + " 12345678");
        EXPECT_EQ(w.line, "401 Permission denied.\r\n");
        reply sites = s.command("sites");
        ASSERT_EQ(sites.line.substr(0, 4), "210 ") << sites.line;
        ASSERT_FALSE(sites.body.empty());
        EXPECT_EQ(sites.body[0].rfind("master.velk.example 888 ", 0), 0u) << sites.body[0];
    }

    // A write at the master, one cycle, and every mirror has it.
    std::uint32_t id1 = 0;
    const std::string entry1 = make_entry(4101, "Mirrored Artist / First Write", &id1);
    // The text must end with a line end, because the closing dot is appended directly and has to
    // stand on a line of its own. The failed assertions in here leave only the lambda, not the
    // test.
    auto write_at_master = [&](const std::string& id, const std::string& text) {
        velkp_session s(client.ns, master.addr);
        ASSERT_TRUE(s.ok()) << s.greeting();
        ASSERT_EQ(s.greeting().substr(0, 4), "200 ") << s.greeting();
        reply w = s.command("velk write " + cat + " " + id);
        ASSERT_EQ(w.line.substr(0, 4), "320 ") << w.line;
        ASSERT_TRUE(s.send_raw(text + ".\r\n"));
        reply done = s.read_reply(10000);
        ASSERT_EQ(done.line.substr(0, 4), "200 ") << done.line;
    };
    {
        SCOPED_TRACE("a write reaches every mirror");
        write_at_master(hex_id(id1), entry1);
        run_result cyc = run_unit(master, "velkd-master-cycle.service");
        ASSERT_EQ(cyc.status, 0) << cyc.err;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(count_lines_with(master.log(), "Completed transmit to " + mirror[i].name + "."), 1);
            // The mirror runs its own update: the master's request is refused.
            EXPECT_EQ(count_lines_with(master.log(), "Failed to initiate update on " + mirror[i].name +
                                                         " server: unexpected server response: 401 "),
                      1);
            // The transmission only puts the entry into the mirror's post directory; -u takes it
            // into the database from which reads are answered.
            ASSERT_EQ(in_ns(mirror[i], {velkd_binary(), "-a", mirror[i].access(), "-u"}).status, 0);
        }
        for (auto& [site, n] : pending(client, master)) EXPECT_EQ(n, 0) << site;
        velkp_session at_master(client.ns, master.addr);
        const std::string want = entry_data(at_master, cat + "/" + hex_id(id1));
        ASSERT_NE(want.find("DTITLE=Mirrored Artist / First Write"), std::string::npos) << want;
        // Six sessions are two rounds over three mirrors; the check of the logs below then asks
        // that the entry's ID turned up on each of them.
        for (int k = 0; k < 6; k++) {
            velkp_session s(client.ns, lb.addr);
            ASSERT_TRUE(s.ok());
            EXPECT_EQ(entry_data(s, cat + "/" + hex_id(id1)), want);
        }
        for (int i = 0; i < 3; i++)
            EXPECT_GT(count_lines_with(mirror[i].log(), hex_id(id1)), 0) << mirror[i].name;

        // Inexact: a disc ID nobody has, the offsets moved by a few frames.
        const long second = 20000 + 75L * 4101;
        const long length = (second + 75L * 200) / 75;
        const std::string near = "velk query " + hex_id(id1 ^ 0xff000000u) + " 2 153 " +
                                 std::to_string(second + 3) + " " + std::to_string(length);
        auto finds = [&](const std::string& addr) {
            velkp_session s(client.ns, addr);
            reply q = s.command(near);
            for (const std::string& l : q.body)
                if (l.find(hex_id(id1)) != std::string::npos) return q.line.rfind("211 ", 0) == 0;
            return false;
        };
        EXPECT_FALSE(finds(mirror[0].addr));  // -u alone does not rebuild the hash file
        for (int i = 0; i < 3; i++) ASSERT_EQ(run_unit(mirror[i], "velkd-mirror-cycle.service").status, 0);
        for (int i = 0; i < 3; i++) EXPECT_TRUE(finds(mirror[i].addr)) << mirror[i].name;
        for (int k = 0; k < 3; k++) EXPECT_TRUE(finds(lb.addr));
    }

    if (http) {
        SCOPED_TRACE("HTTP through HAProxy");
        for (int i = 0; i < 3; i++) ASSERT_TRUE(wait_status("http_mirrors", i, "UP", 10000)) << status("http_mirrors", i);
        // Three requests for three mirrors. The count of exactly one per mirror further down holds
        // only while HAProxy hands them out in turn, so the number of requests and that check have
        // to change together.
        for (int k = 0; k < 3; k++) {
            run_result r = in_ns(client, {kCurl, "-s", "-S", "--max-time", "10",
                                          "http://" + lb.addr + "/velk.cgi?cmd=velk+read+" + cat + "+" +
                                              hex_id(id1) + "&hello=joe+client.velk.example+xcd+1.0&proto=3"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.rfind("210 " + cat + " " + hex_id(id1) + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("DTITLE=Mirrored Artist / First Write\r\n"), std::string::npos);
        }
        // Every mirror answered one, and saw the client's address.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(count_lines_with(mirror[i].log(),
                                       "Connect [http]: joe@client.velk.example (client.velk.example) using xcd 1.0"),
                      1)
                << mirror[i].name;
    }

    const int secs = load_seconds();
    {
        SCOPED_TRACE("load spreads over the mirrors");
        int before[3];
        for (int i = 0; i < 3; i++) before[i] = count_lines_with(mirror[i].log(), loadgen_hello);
        run_result r = run_load(secs, 16, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const double sessions = figure(r.out, "sessions");
        EXPECT_EQ(figure(r.out, "errors"), 0) << r.out;
        int served = 0;
        for (int i = 0; i < 3; i++) {
            int n = count_lines_with(mirror[i].log(), loadgen_hello) - before[i];
            // An even share would be a third, and half of that is enough: of 1200 sessions each
            // mirror must have served more than 200. The sum below is strict, since every session
            // has to appear in exactly one log.
            EXPECT_GT(n, sessions / 6) << mirror[i].name << " of " << sessions;
            served += n;
        }
        EXPECT_EQ(served, sessions);
        std::cout << "[ figures  ] through HAProxy, 3 mirrors, 16 clients: " << r.out;
    }

    {
        SCOPED_TRACE("a mirror killed mid-run");
        const std::string log = tmp_ + "/sessions.log";
        // Started in the background, unlike run_load, because the test has to act while the load
        // is running. The three extra seconds leave room for the kill after one second and for the
        // detection, so that sessions still begin once the mirror is marked down.
        const std::vector<std::string> cmd = {loadgen, "-H", lb.addr, "-p", "888", "-c", "16", "-t",
                                              std::to_string(secs + 3), "-w", "10000", "-l", log,
                                              scripts + "/exact", scripts + "/near"};
        pid_t lg = background(client, cmd, tmp_ + "/loadgen.out");
        ASSERT_GT(lg, 0);
        usleep(1000 * 1000);
        // Wall clock milliseconds, not a monotonic clock, because the moment is compared with the
        // start and end times another process writes to the session log.
        const long long killed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        ASSERT_EQ(kill(mirror_pid[1], SIGKILL), 0);
        // Waiting reaps the listener, so its pid may be reused from now on. It is therefore
        // forgotten right away, lest TearDown signal a stranger.
        ASSERT_TRUE(wait_or_kill(mirror_pid[1], 5000).has_value());
        forget(mirror_pid[1]);
        ASSERT_TRUE(wait_status("velkp_mirrors", 1, "DOWN", 5000)) << status("velkp_mirrors", 1);
        // Taken after the poll has seen the change, so it lies slightly behind HAProxy's own
        // decision. Sessions counted as started after it were all begun with the mirror out of
        // rotation.
        const long long down = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        // inter 500 ms, fall 2: at most two check intervals and the next
        // check's time-out after the kill.
        EXPECT_LE(down - killed, 2500);
        std::optional<int> st = wait_pid(lg, (secs + 60) * 1000);
        ASSERT_TRUE(st.has_value());
        forget(lg);
        std::ifstream in(log);
        // Sessions are sorted by their start relative to both moments. With the kill at 1000 and
        // down at 2000, one from 900 to 1100 was in flight, one started at 1500 falls in between,
        // and one started at 2100 comes after. Those that ended before the kill count in the total
        // only.
        int total = 0, in_flight = 0, in_flight_failed = 0, before_down_failed = 0, after = 0, after_failed = 0;
        std::map<std::string, int> kinds;
        for (std::string l; std::getline(in, l);) {
            long long start = 0, end = 0;
            std::string verdict;
            std::istringstream w(l);
            w >> start >> end >> verdict;
            total++;
            const bool failed = verdict != "ok";
            // The key is the rest of the line from the verdict on, so equal failures are counted
            // together in the printed figures.
            if (failed) kinds[l.substr(l.find(verdict))]++;
            if (start < killed && end >= killed) {
                in_flight++;
                in_flight_failed += failed;
            } else if (start >= killed && start < down) {
                before_down_failed += failed;
            } else if (start >= down) {
                after++;
                after_failed += failed;
            }
        }
        std::cout << "[ figures  ] kill -9 of mirror2's listener: " << total << " sessions, " << in_flight
                  << " in flight at the kill (" << in_flight_failed << " failed), " << before_down_failed
                  << " failed between the kill and HAProxy marking it down (" << down - killed << " ms), "
                  << after << " started after (" << after_failed << " failed)\n";
        for (auto& [k, n] : kinds) std::cout << "[ figures  ]   " << n << " x " << k << "\n";
        // Without a single session in this group, the demand for no failures below would prove
        // nothing. Failures in the two earlier groups are printed but accepted, since a client may
        // well have been sent to the dying mirror.
        EXPECT_GT(after, 0);
        EXPECT_EQ(after_failed, 0);
    }

    {
        SCOPED_TRACE("the restarted mirror catches up");
        std::uint32_t id2 = 0;
        const std::string entry2 = make_entry(4102, "Mirrored Artist / Written While One Was Down", &id2);
        write_at_master(hex_id(id2), entry2);
        run_result cyc = run_unit(master, "velkd-master-cycle.service");
        ASSERT_EQ(cyc.status, 0) << cyc.err;
        EXPECT_EQ(count_lines_with(master.log(), "Failed to open " + mirror[1].name + " for file transmission."), 1);
        std::map<std::string, int> held = pending(client, master);
        // A site missing from the reply reads as 0 here, because operator[] inserts a zero for an
        // unknown name.
        EXPECT_EQ(held[mirror[1].name], 1);
        EXPECT_EQ(held[mirror[0].name], 0);
        EXPECT_EQ(held[mirror[2].name], 0);

        ASSERT_GT(mirror_pid[1] = start_velkd(mirror[1]), 0);
        ASSERT_TRUE(wait_status("velkp_mirrors", 1, "UP", 10000)) << status("velkp_mirrors", 1);
        cyc = run_unit(master, "velkd-master-cycle.service");
        ASSERT_EQ(cyc.status, 0) << cyc.err;
        for (auto& [site, n] : pending(client, master)) EXPECT_EQ(n, 0) << site;
        for (int i = 0; i < 3; i++) {
            // All three run their cycle: mirror1 and mirror3 were sent the entry in the first
            // transmission, mirror2 in the second, and none has taken it into its database yet.
            ASSERT_EQ(run_unit(mirror[i], "velkd-mirror-cycle.service").status, 0);
            EXPECT_EQ(db_files(mirror[i]), db_files(master)) << mirror[i].name;
        }
        velkp_session at_master(client.ns, master.addr), at_mirror(client.ns, mirror[1].addr);
        const std::string want = entry_data(at_master, cat + "/" + hex_id(id2));
        ASSERT_NE(want.find("DTITLE=Mirrored Artist / Written While One Was Down"), std::string::npos) << want;
        EXPECT_EQ(entry_data(at_mirror, cat + "/" + hex_id(id2)), want);
    }

    {
        SCOPED_TRACE("a fourth mirror with the wrong key");
        ASSERT_GT(mirror_pid[3] = start_velkd(mirror[3]), 0);
        const std::string key4 = "4E0F1A2B3C4D5E6F708192A3B4C5D6E7";
        // The temporary streams are closed at the end of each statement, so both files are
        // complete before the next velkd reads them. The last word of the site line is the label
        // under which the key is looked up in the password file.
        std::ofstream(master.root + "/etc/sites", std::ios::app) << mirror[3].name << " velkp - - mirror4\n";
        std::ofstream(master.root + "/etc/passwd", std::ios::app) << "mirror4: " << key4 << "\n";
        ASSERT_EQ(in_ns(master, {velkd_binary(), "-a", master.access(), "-T", mirror[3].name, "00000001011990"}).status, 0);
        const int files = static_cast<int>(db_files(master).size());
        // -T has put every file of the master's database in the queue for the new site; nothing is
        // sent before -t.
        EXPECT_EQ(pending(client, master)[mirror[3].name], files);
        ASSERT_EQ(in_ns(master, {velkd_binary(), "-a", master.access(), "-t", mirror[3].name}).status, 0);
        // -t ends with status 0 even though the other side refused it, so the failure has to be
        // read from the two logs and from the unchanged queue.
        EXPECT_EQ(count_lines_with(master.log(), "Failed to perform validation with server: " + mirror[3].name), 1);
        EXPECT_EQ(count_lines_with(mirror[3].log(), "User validation failed from " + master.name + "."), 1);
        EXPECT_EQ(pending(client, master)[mirror[3].name], files);
        EXPECT_TRUE(dir_names(mirror[3].root + "/var/post").empty());
        EXPECT_TRUE(db_files(mirror[3]).empty());

        SCOPED_TRACE("bootstrapped through the protocol");
        // Neither listener is restarted: the new key is in force for the next session. Rewriting
        // the existing file also keeps the mode 0600 that install() gave it.
        ASSERT_TRUE(write(mirror[3].root + "/etc/passwd", replace_all(mirror_passwd, keys["mirror1"], key4)));
        const long long t0 = now_ms();
        // No second -T is needed, because the refused attempt left the whole queue in place.
        run_result t = in_ns(master, {velkd_binary(), "-a", master.access(), "-t", mirror[3].name});
        const long long t1 = now_ms();
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(pending(client, master)[mirror[3].name], 0);
        ASSERT_EQ(run_unit(mirror[3], "velkd-mirror-cycle.service").status, 0);
        const long long t2 = now_ms();
        EXPECT_EQ(db_files(mirror[3]), db_files(master));
        velkp_session a(client.ns, mirror[0].addr), b(client.ns, mirror[3].addr);
        ASSERT_TRUE(a.ok() && b.ok());
        int differ = 0;
        // Each entry is fetched from an original mirror and from the new one over two long-lived
        // sessions; every difference adds one, so a failure reports how many entries are affected.
        for (const std::string& f : db_files(master)) differ += entry_data(a, f) != entry_data(b, f);
        EXPECT_EQ(differ, 0) << "of " << files;
        std::string summary = "(no summary line)";
        for (const std::string& line : read_log_lines(master.log()))
            if (line.find("] Transmitted ") != std::string::npos) summary = line.substr(line.find("] ") + 2);
        std::cout << "[ figures  ] bootstrap of " << files << " files: -t " << t1 - t0 << " ms, mirror -u -f "
                  << t2 - t1 << " ms; " << summary << "\n";

        // In service: enabled on the balancer, it comes up and serves.
        haproxy_command(sock, "enable server velkp_mirrors/mirror4");
        ASSERT_TRUE(wait_status("velkp_mirrors", 3, "UP", 10000)) << status("velkp_mirrors", 3);
        // The count is compared with its value just before the load, so the check shows that the
        // balancer sends new sessions to mirror4 and does not depend on what its log held already.
        const int before = count_lines_with(mirror[3].log(), loadgen_hello);
        run_result r = run_load(1, 8, "");
        EXPECT_EQ(figure(r.out, "errors"), 0) << r.out;
        EXPECT_GT(count_lines_with(mirror[3].log(), loadgen_hello), before);
    }
}

}  // namespace
