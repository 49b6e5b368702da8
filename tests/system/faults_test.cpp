// Processes killed with SIGKILL at random moments: a hash file build, an
// update, log paring, a put and a transmit history reset. After each kill
// the file the job replaces is the old or the new complete file, no posted
// entry is lost, and the next run of the same job succeeds and leaves no
// lock or temporary file. Connections killed while they count users or hold
// a user file never keep a place. A full disk (a small tmpfs, root only)
// makes a write fail with "server filesystem full" and leaves no partial
// post file. VELKD_FAULT_TRIALS sets the number of kills per job (24).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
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

int trials() {
    const char* v = std::getenv("VELKD_FAULT_TRIALS");
    int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 && n <= 1000 ? n : 24;
}

constexpr int DB_ENTRIES = 400;
// The time of a reset to every entry: midnight at the start of 1990. (A
// time of "00" alone keeps the minute and second of now, so in the first
// hour of a day it leaves out entries written a moment before.)
constexpr const char* RESET_SINCE = "00000001011990";

install_options fault_install() {
    install_options o;
    o.settings = {{"lock_wait", "5"},
                  {"lock_time", "20"},
                  {"log_hiwat", "0"},
                  {"log_lowat", "0"},
                  {"post_lines", "20000"},
                  {"put_size", "10000000"}};
    return o;
}

// Fills the database with entries seeded from base on.
void fill_db(const temp_install& inst, const std::string& cat, int base, int count) {
    for (int i = 0; i < count; i++) {
        std::uint32_t id;
        std::string e = make_entry(base + i, "Fault " + std::to_string(base + i) + " / Disc", &id);
        inst.write_file(inst.dbdir() + "/" + cat + "/" + hex_id(id), e);
    }
}

bool complete_entry(const std::string& text, const std::string& title) {
    return text.size() > 12 && text.compare(text.size() - 11, 11, "PLAYORDER=\n") == 0 &&
           text.find("DTITLE=" + title + "\n") != std::string::npos;
}

// Every line of a history file is a section start or an entry line.
bool whole_history(const std::string& text) {
    static const std::regex line(R"((Start [^\n]+|[a-z]+/[0-9a-f]{8})\n)");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        if (!std::regex_match(text.substr(at, nl - at + 1), line)) return false;
        at = nl + 1;
    }
    return true;
}

class Faults : public testing::Test {
protected:
    temp_install inst{fault_install()};
    std::mt19937 rng{20261222};

    void SetUp() override {
        ASSERT_TRUE(inst.ok());
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fill_db(inst, "misc", 0, DB_ENTRIES);
    }
    void TearDown() override {
        for (const proc_info& p : children_of(getpid())) stop_pid(p.pid, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    run_result velkd(std::vector<std::string> args) {
        args.insert(args.begin(), {"-a", inst.access_path()});
        return run_velkd(args, {}, "", 60000);
    }
    // Milliseconds a clean run of the job takes (at least 1).
    int duration_ms(const std::vector<std::string>& args) {
        long long t0 = now_ms();
        run_result r = velkd(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return static_cast<int>(std::max(1LL, now_ms() - t0));
    }
    // Starts velkd with the arguments and kills it after up to max_ms.
    void start_and_kill(const std::vector<std::string>& args, int max_ms) {
        std::vector<std::string> a = {"velkd", "-a", inst.access_path()};
        a.insert(a.end(), args.begin(), args.end());
        background_io io;
        io.out = io.err = inst.root() + "/job.out";
        io.append = true;
        pid_t pid = spawn_background(velkd_binary(), a, io);
        ASSERT_GT(pid, 0);
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, max_ms * 1000)(rng)));
        kill(pid, SIGKILL);
        killed.push_back(pid);
        ASSERT_TRUE(wait_pid(pid, 10000).has_value());
    }
    // Lock and temporary files are left only by killed processes. A stale
    // lock file goes when a later process takes that lock, a stale temporary
    // file when a later process cleans up temporary files of its own at
    // exit; a run that needs neither leaves them for the next one.
    // The data lines of a put of text (one "." more on a line that the
    // receiver would otherwise take for the end or strip), with the end.
    static std::string put_data(const std::string& text) {
        std::string data;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl - at);
            if (line == "." || line.rfind("..", 0) == 0) line = "." + line;
            data += line + "\r\n";
            at = nl + 1;
        }
        return data + ".\r\n";
    }
    // A put of the motd file: killed kill_after_us after the data went out,
    // or (with -1) run to its reply, which must be success.
    void put_motd(const std::string& data, int kill_after_us) {
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("put motd"));
        ASSERT_EQ(s.read_reply().code(), 320);
        ASSERT_TRUE(s.send_raw(data));
        if (kill_after_us >= 0) {
            usleep(static_cast<useconds_t>(kill_after_us));
            kill(s.pid(), SIGKILL);
            killed.push_back(s.pid());
            s.wait_exit(10000);
            return;
        }
        EXPECT_EQ(s.read_reply(20000).line, "200 Put successful.\r\n");
        s.send_line("quit");
        s.wait_exit(5000);
    }
    void expect_clean_work_dir(const std::string& after) {
        for (const char* sub : {"/locks", "/tmp"})
            for (const std::string& n : dir_names(inst.workdir() + sub)) {
                std::size_t dot = n.rfind('.');
                pid_t pid = dot == std::string::npos ? 0 : std::atoi(n.c_str() + dot + 1);
                EXPECT_TRUE(std::find(killed.begin(), killed.end(), pid) != killed.end())
                    << after << ": " << sub << "/" << n << " of a process that was not killed";
            }
    }
    std::vector<pid_t> killed;
};

TEST_F(Faults, HashFileBuildKilled) {
    const int ms = duration_ms({"-f"});
    const std::string good = read_file(inst.workdir() + "/server/fuzzy_index");
    ASSERT_GT(good.size(), 2404u);
    for (int t = 0; t < trials(); t++) {
        start_and_kill({"-f"}, ms + ms / 5);
        EXPECT_EQ(read_file(inst.workdir() + "/server/fuzzy_index"), good) << "trial " << t;
        run_result r = velkd({"-f"});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        EXPECT_EQ(read_file(inst.workdir() + "/server/fuzzy_index"), good) << "trial " << t;
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

TEST_F(Faults, UpdateKilledLosesNoPostedEntry) {
    ASSERT_TRUE(inst.write_file("sites", "localhost velkp 9\n"));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    struct posted {
        std::string name, title;
    };
    std::vector<posted> all;
    for (int t = 0; t < trials(); t++) {
        for (int i = 0; i < 40; i++) {
            int seed = 5000 + t * 40 + i;
            std::uint32_t id;
            posted p{"", "Posted " + std::to_string(seed) + " / Disc"};
            std::string e = make_entry(seed, p.title, &id);
            p.name = "/rock/" + hex_id(id);
            ASSERT_TRUE(inst.write_file(inst.postdir() + p.name, e));
            all.push_back(p);
        }
        start_and_kill({"-u"}, 60);
        for (const posted& p : all) {
            // A post file leaves only once its entry is in the database; a
            // database file being rewritten may be partial until the next
            // run, which still has the post file.
            bool in_post = complete_entry(read_file(inst.postdir() + p.name), p.title);
            bool in_db = complete_entry(read_file(inst.dbdir() + p.name), p.title);
            EXPECT_TRUE(in_post || in_db) << "trial " << t << ": " << p.name << " lost";
        }
        EXPECT_TRUE(whole_history(read_file(inst.workdir() + "/server/history"))) << "trial " << t;
        run_result r = velkd({"-u"});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        for (const posted& p : all)
            EXPECT_TRUE(complete_entry(read_file(inst.dbdir() + p.name), p.title))
                << "trial " << t << ": " << p.name;
        EXPECT_EQ(dir_names(inst.postdir() + "/rock"), std::vector<std::string>{});
        EXPECT_TRUE(whole_history(read_file(inst.workdir() + "/server/history"))) << "trial " << t;
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

TEST_F(Faults, LogParingKilled) {
    inst.set("log_hiwat", "400000");
    inst.set("log_lowat", "250000");
    ASSERT_TRUE(inst.write_access());
    std::string old_log;
    while (old_log.size() < 399900)
        old_log += "12/22/2026 10:00:00 [00001,00000002] filler line " +
                   std::to_string(old_log.size()) + "\n";
    const int ms = [&] {
        inst.write_file(inst.log_path(), old_log);
        return duration_ms({"-f"});
    }();
    for (int t = 0; t < trials(); t++) {
        ASSERT_TRUE(inst.write_file(inst.log_path(), old_log));
        start_and_kill({"-f"}, std::min(ms, 40));
        const std::string log = read_file(inst.log_path());
        // The old log (perhaps with lines added) or the pared one.
        EXPECT_TRUE(log.rfind(old_log, 0) == 0 || log.size() <= 250000u + 4096u)
            << "trial " << t << ": " << log.size() << " bytes";
        EXPECT_EQ(malformed_log_lines(log), std::vector<std::string>{}) << "trial " << t;
        run_result r = velkd({"-f"});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        const std::string after = read_file(inst.log_path());
        EXPECT_LE(after.size(), 250000u + 4096u) << "trial " << t;
        EXPECT_EQ(malformed_log_lines(after), std::vector<std::string>{}) << "trial " << t;
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

TEST_F(Faults, PutKilled) {
    const std::string motd = inst.workdir() + "/motd";
    inst.set("motdfile", motd);
    ASSERT_TRUE(inst.write_access());
    auto text_of = [](const char* word) {
        std::string s;
        for (int i = 0; i < 15000; i++) s += std::string(word) + " line " + std::to_string(i) + "\n";
        return s;
    };
    const std::string old_text = text_of("old"), new_text = text_of("new");
    const std::string data = put_data(new_text);
    for (int t = 0; t < trials(); t++) {
        SCOPED_TRACE("trial " + std::to_string(t));
        ASSERT_TRUE(inst.write_file(motd, old_text));
        put_motd(data, std::uniform_int_distribution<int>(0, 30000)(rng));
        const std::string got = read_file(motd);
        EXPECT_TRUE(got == old_text || got == new_text) << got.size();
        // The next put succeeds.
        put_motd(data, -1);
        EXPECT_EQ(read_file(motd), new_text);
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

TEST_F(Faults, HistoryResetKilled) {
    ASSERT_TRUE(inst.write_file("sites", "localhost velkp 9\n"));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    const std::string hist = inst.workdir() + "/server/history";
    std::string old_hist = "Start localhost\n";
    for (int i = 0; i < 3000; i++) old_hist += "misc/" + hex_id(0x70000000u + i) + "\n";
    // The new history: a complete reset to every entry stored.
    ASSERT_TRUE(inst.write_file(hist, old_hist));
    long long t0 = now_ms();
    run_result first = velkd({"-T", "all", RESET_SINCE});
    const int ms = static_cast<int>(std::max(1LL, now_ms() - t0));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string new_hist = read_file(hist);
    ASSERT_NE(new_hist, old_hist);
    ASSERT_TRUE(whole_history(new_hist));
    for (int t = 0; t < trials(); t++) {
        ASSERT_TRUE(inst.write_file(hist, old_hist));
        start_and_kill({"-T", "all", RESET_SINCE}, ms + ms / 5);
        // Whole lines of the old or the new file only.
        const std::string got = read_file(hist);
        EXPECT_TRUE(whole_history(got)) << "trial " << t;
        for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string l = got.substr(at, nl - at + 1);
            EXPECT_TRUE(old_hist.find(l) != std::string::npos || new_hist.find(l) != std::string::npos)
                << "trial " << t << ": " << l;
        }
        run_result r = velkd({"-T", "all", RESET_SINCE});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        EXPECT_EQ(read_file(hist), new_hist) << "trial " << t;
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

// A transmission to a second site killed at random: the history stays
// whole, and the next transmission succeeds and sends what is still queued.
TEST_F(Faults, TransmissionKilled) {
    temp_install peer;
    ASSERT_TRUE(peer.ok());
    const int port = free_port();
    ASSERT_GT(port, 0);
    const standalone_start peer_daemon =
        start_standalone(peer.access_path(), port, peer.root() + "/daemon.out", "", 10000);
    struct stop_peer {
        pid_t pid;
        ~stop_peer() { stop_pid(pid, 0); }
    } stop{peer_daemon.pid};
    ASSERT_TRUE(peer_daemon.ready);

    ASSERT_TRUE(inst.write_file("sites", "localhost velkp " + std::to_string(port) + "\n"));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    const std::string hist = inst.workdir() + "/server/history";
    std::vector<std::string> names;
    for (const std::string& n : dir_names(inst.dbdir() + "/misc")) names.push_back(n);
    std::sort(names.begin(), names.end());
    names.resize(std::min<std::size_t>(names.size(), 60));
    std::string queue = "Start localhost\n";
    for (const std::string& n : names) queue += "misc/" + n + "\n";

    // Each trial sends the queue once more: half as many trials as the
    // other jobs keep the time down.
    for (int t = 0; t < std::max(1, trials() / 2); t++) {
        ASSERT_TRUE(inst.write_file(hist, queue));
        for (const std::string& n : dir_names(peer.postdir() + "/misc"))
            std::remove((peer.postdir() + "/misc/" + n).c_str());
        start_and_kill({"-t", "localhost"}, 80);
        EXPECT_TRUE(whole_history(read_file(hist))) << "trial " << t;
        run_result r = velkd({"-t", "localhost"});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        EXPECT_EQ(read_file(hist).find("Start localhost"), std::string::npos) << "trial " << t;
        expect_clean_work_dir("trial " + std::to_string(t));
    }
}

// A write into a full file system: the client gets the specified failure,
// no partial post file is left, and an earlier post file stays whole.
TEST_F(Faults, FullDiskWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string post = inst.root() + "/smallpost";
    ASSERT_EQ(mkdir(post.c_str(), 0755), 0);
    if (mount("tmpfs", post.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    struct unmount_at_end {
        std::string path;
        ~unmount_at_end() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{post};
    inst.set("postdir", post);
    ASSERT_TRUE(inst.write_access());

    auto write_entry = [&](const std::string& text, std::uint32_t id) {
        inetd_session s(inst);
        if (!s.started() || s.read_reply().code() != 200) return std::string("no session");
        s.send_line("velk hello fault localhost loadclient 1.0");
        if (s.read_reply().code() != 200) return std::string("no hello");
        s.send_line("velk write rock " + hex_id(id));
        if (s.read_reply().code() != 320) return std::string("no 320");
        std::string data;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            data += text.substr(at, nl - at) + "\r\n";
            at = nl + 1;
        }
        s.send_raw(data + ".\r\n");
        std::string line = s.read_reply(10000).line;
        s.send_line("quit");
        s.wait_exit(5000);
        return line;
    };
    std::uint32_t id;
    const std::string small = make_entry(77, "Small / Disc", &id);
    ASSERT_EQ(write_entry(small, id), "200 VELK entry accepted.\r\n");
    const std::string before = read_file(post + "/rock/" + hex_id(id));
    ASSERT_TRUE(complete_entry(before, "Small / Disc"));

    // Fill the file system, then post a revision of the same disc.
    {
        std::string block(4096, 'x');
        FILE* f = std::fopen((post + "/filler").c_str(), "w");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 64 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); i++)
            std::fflush(f);
        std::fclose(f);
    }
    std::string big = make_entry(77, "Big / Disc", &id, 2);
    std::string ext = "EXTD=";
    for (int i = 0; i < 200; i++) ext += "\nEXTD=" + std::string(200, 'e');
    big.replace(big.find("EXTD="), 5, ext);
    EXPECT_EQ(write_entry(big, id), "402 Server error: server filesystem full.\r\n");
    EXPECT_EQ(read_file(post + "/rock/" + hex_id(id)), before);
    for (const std::string& n : dir_names(post)) EXPECT_TRUE(n == "rock" || n == "filler") << n;
    EXPECT_EQ(dir_names(post + "/rock"), std::vector<std::string>{hex_id(id)});
}

// ---- Transmit queues killed at random ---------------------------------------------
// A transmission to a live peer, a history reset and the update command's
// child are killed at random moments. After each kill and after the next
// run of the same job, every entry that was queued for a site and that the
// site has not received is still queued for it; a kill costs at most
// entries sent again.

// Queued entries by site ("category/discid"), read from a history file.
std::map<std::string, std::set<std::string>> queued_by_site(const std::string& text) {
    std::map<std::string, std::set<std::string>> out;
    std::string site;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string l = text.substr(at, nl - at);
        if (l.rfind("Start ", 0) == 0)
            out[site = l.substr(6)];
        else if (!site.empty())
            out[site].insert(l);
    }
    return out;
}

// A standalone velkd that stores what it receives in its post directory
// (its update is refused, so received entries stay there).
struct peer_daemon {
    temp_install inst;
    int port = free_port();
    standalone_start run;

    peer_daemon()
        : inst([] {
              install_options o;
              o.rules = std::vector<std::string>{
                  "host_perms: - default connect post noupdate get put nopasswd"};
              return o;
          }()) {
        if (inst.ok() && port > 0)
            run = start_standalone(inst.access_path(), port, inst.root() + "/daemon.out", "",
                                   10000);
    }
    ~peer_daemon() { stop_standalone(run.pid, inst.access_path()); }
    bool received(const std::string& entry) const {
        return read_file(inst.postdir() + "/" + entry).find("PLAYORDER=\n") != std::string::npos;
    }
    void forget_received() const {
        for (const std::string& n : dir_names(inst.postdir() + "/misc"))
            std::remove((inst.postdir() + "/misc/" + n).c_str());
    }
};

TEST_F(Faults, TransmitKilledKeepsEveryUnsentEntryQueued) {
    peer_daemon peer;
    ASSERT_TRUE(peer.run.ready);
    ASSERT_TRUE(inst.write_file("sites", "localhost velkp " + std::to_string(peer.port) + "\n"));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    const std::string hist = inst.workdir() + "/server/history";
    std::vector<std::string> entries;
    for (const std::string& n : dir_names(inst.dbdir() + "/misc")) entries.push_back("misc/" + n);
    std::sort(entries.begin(), entries.end());
    entries.resize(30);
    std::string queue = "Start localhost\n";
    for (const std::string& e : entries) queue += e + "\n";

    ASSERT_TRUE(inst.write_file(hist, queue));
    const int ms = duration_ms({"-t", "localhost"});
    int lost = 0, resent = 0;
    // Each trial sends the queue once more: half as many trials as the
    // other jobs keep the time down.
    const int n = std::max(1, trials() / 2);
    for (int t = 0; t < n; t++) {
        const std::string trial = "trial " + std::to_string(t);
        peer.forget_received();
        ASSERT_TRUE(inst.write_file(hist, queue));
        start_and_kill({"-t", "localhost"}, ms + ms / 5);
        const std::string got = read_file(hist);
        EXPECT_TRUE(whole_history(got)) << trial;
        std::set<std::string> still = queued_by_site(got)["localhost"];
        for (const std::string& e : entries) {
            bool delivered = peer.received(e), queued = still.contains(e);
            if (!delivered && !queued) lost++;
            if (delivered && queued) resent++;
            EXPECT_TRUE(delivered || queued) << trial << ": " << e << " lost";
        }
        run_result r = velkd({"-t", "localhost"});
        EXPECT_EQ(r.status, 0) << trial << ": " << r.err;
        EXPECT_EQ(read_file(hist), "") << trial;
        for (const std::string& e : entries) EXPECT_TRUE(peer.received(e)) << trial << ": " << e;
        expect_clean_work_dir(trial);
    }
    std::printf("transmit kills: %d trials, %d entries lost, %d to be sent again\n", n, lost, resent);
}

TEST_F(Faults, ResetKilledLeavesEachQueueOldOrNew) {
    const std::vector<std::string> sites = {"localhost", "127.0.0.2", "127.0.0.3"};
    std::string site_lines, old_hist;
    std::map<std::string, std::set<std::string>> old_queues;
    for (std::size_t i = 0; i < sites.size(); i++) {
        site_lines += sites[i] + " velkp 9\n";
        old_hist += "Start " + sites[i] + "\n";
        for (int k = 0; k < 1000; k++) {
            std::string e = "misc/" + hex_id(0x70000000u + static_cast<unsigned>(i * 1000 + k));
            old_hist += e + "\n";
            old_queues[sites[i]].insert(e);
        }
    }
    ASSERT_TRUE(inst.write_file("sites", site_lines));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    const std::string hist = inst.workdir() + "/server/history";
    ASSERT_TRUE(inst.write_file(hist, old_hist));
    const int ms = duration_ms({"-T", "all", RESET_SINCE});
    const std::map<std::string, std::set<std::string>> new_queues = queued_by_site(read_file(hist));
    ASSERT_EQ(new_queues.size(), sites.size());
    for (const auto& [site, q] : new_queues) ASSERT_EQ(q.size(), std::size_t{DB_ENTRIES}) << site;

    for (int t = 0; t < trials(); t++) {
        const std::string trial = "trial " + std::to_string(t);
        ASSERT_TRUE(inst.write_file(hist, old_hist));
        start_and_kill({"-T", "all", RESET_SINCE}, ms + ms / 5);
        std::map<std::string, std::set<std::string>> got = queued_by_site(read_file(hist));
        for (const std::string& site : sites)
            EXPECT_TRUE(got[site] == old_queues[site] || got[site] == new_queues.at(site))
                << trial << ": " << site << " has " << got[site].size() << " entries";
        run_result r = velkd({"-T", "all", RESET_SINCE});
        EXPECT_EQ(r.status, 0) << trial << ": " << r.err;
        EXPECT_EQ(queued_by_site(read_file(hist)), new_queues) << trial;
        expect_clean_work_dir(trial);
    }
}

TEST_F(Faults, UpdateCommandKilledKeepsTheQueues) {
    const std::vector<std::string> sites = {"localhost", "127.0.0.2", "127.0.0.3"};
    std::string site_lines, old_hist;
    for (std::size_t i = 0; i < sites.size(); i++) {
        site_lines += sites[i] + " velkp 9\n";
        old_hist += "Start " + sites[i] + "\n";
        for (int k = 0; k < 1000; k++)
            old_hist += "misc/" + hex_id(0x70000000u + static_cast<unsigned>(i * 1000 + k)) + "\n";
    }
    const std::map<std::string, std::set<std::string>> old_queues = queued_by_site(old_hist);
    ASSERT_TRUE(inst.write_file("sites", site_lines));
    inst.set("sitefile", inst.root() + "/sites");
    ASSERT_TRUE(inst.write_access());
    const std::string hist = inst.workdir() + "/server/history";
    ASSERT_TRUE(inst.write_file(hist, old_hist));

    // Sends "update" over a connection: the child's pid, or -1 when it has
    // already gone. With wait set, returns once the child has ended.
    auto update_command = [&](bool wait, pid_t* child) {
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("update"));
        ASSERT_EQ(s.read_reply().line, "200 Updating the database.\r\n");
        std::vector<proc_info> kids = children_of(s.pid());
        *child = kids.empty() ? -1 : kids.front().pid;
        if (!wait && *child > 0) {
            usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 60000)(rng)));
            kill(*child, SIGKILL);
            killed.push_back(*child);
        }
        // The connection process reaps the child; it stays until then.
        if (*child > 0) {
            EXPECT_TRUE(eventually([&] { return kill(*child, 0) != 0; }, 30000)) << "child left";
        }
        s.send_line("quit");
        s.wait_exit(5000);
    };
    std::vector<std::string> posted_all;
    for (int t = 0; t < trials(); t++) {
        const std::string trial = "trial " + std::to_string(t);
        for (int i = 0; i < 40; i++) {
            std::uint32_t id;
            std::string e = make_entry(9000 + t * 40 + i, "Queued " + std::to_string(t) + " / Disc", &id);
            ASSERT_TRUE(inst.write_file(inst.postdir() + "/rock/" + hex_id(id), e));
            posted_all.push_back("rock/" + hex_id(id));
        }
        pid_t child = -1;
        update_command(false, &child);
        std::map<std::string, std::set<std::string>> got = queued_by_site(read_file(hist));
        EXPECT_TRUE(whole_history(read_file(hist))) << trial;
        for (const auto& [site, q] : old_queues)
            for (const std::string& e : q) EXPECT_TRUE(got[site].contains(e)) << trial << ": " << site << " lost " << e;
        // What is still posted is stored and queued for every site by the next run.
        std::vector<std::string> waiting = dir_names(inst.postdir() + "/rock");
        update_command(true, &child);
        EXPECT_EQ(dir_names(inst.postdir() + "/rock"), std::vector<std::string>{}) << trial;
        got = queued_by_site(read_file(hist));
        for (const std::string& site : sites) {
            for (const std::string& e : old_queues.at(site))
                EXPECT_TRUE(got[site].contains(e)) << trial << ": " << site << " lost " << e;
            for (const std::string& n : waiting)
                EXPECT_TRUE(got[site].contains("rock/" + n)) << trial << ": rock/" << n << " not queued for " << site;
        }
        expect_clean_work_dir(trial);
    }
}

// ---- Database writes killed -------------------------------------------------------
// An update with posted entries and three sites, and a posting connection,
// killed with SIGKILL at random moments. After each kill every posted
// (acknowledged) entry is in the post directory or, whole, in the database;
// an entry whose post file is gone is queued for every site; every name a
// lookup opens holds a whole entry. After the next run every entry is
// stored and queued, and no temporary file is left in the database or post
// directories. VELKD_FAULT_TRIALS sets the number of kills (6 by default).

int db_kill_trials() {
    const char* v = std::getenv("VELKD_FAULT_TRIALS");
    return v != nullptr && std::atoi(v) > 0 ? trials() : 6;
}

const char* const DB_SITES[] = {"north", "south", "west"};

class DbWritesKilled : public Faults {
protected:
    struct posted {
        std::string path;  // "/<category>/<disc ID>"
        std::string title, text;
    };

    // The history file's entry lines by site.
    std::map<std::string, std::set<std::string>> queued() {
        return queued_by_site(read_file(inst.workdir() + "/server/history"));
    }
    bool queued_everywhere(const std::map<std::string, std::set<std::string>>& q,
                           const posted& p) {
        for (const char* site : DB_SITES) {
            auto it = q.find(site);
            if (it == q.end() || it->second.count(p.path.substr(1)) == 0) return false;
        }
        return true;
    }
    // Every eight-character name of the category directories holds a whole
    // entry; other names are temporary files only while `temps_allowed`.
    void expect_whole_names(const std::string& root, bool temps_allowed, const std::string& when) {
        for (const char* cat : {"misc", "rock"})
            for (const std::string& n : dir_names(root + "/" + cat)) {
                if (n.size() == 8) {
                    const std::string text = read_file(root + "/" + cat + "/" + n);
                    EXPECT_TRUE(text.size() > 12 &&
                                text.compare(text.size() - 11, 11, "PLAYORDER=\n") == 0)
                        << when << ": partial " << cat << "/" << n;
                } else {
                    EXPECT_TRUE(temps_allowed && n.rfind(".velkd_tmp.", 0) == 0)
                        << when << ": left " << cat << "/" << n;
                }
            }
    }
    int session_ms = 1;
    void use_three_sites() {
        ASSERT_TRUE(inst.write_file("sites", "north velkp 9\nsouth velkp 9\nwest velkp 9\n"));
        inst.set("sitefile", inst.root() + "/sites");
        ASSERT_TRUE(inst.write_access());
    }
};

TEST_F(DbWritesKilled, UpdateOf200PostsForThreeSites) {
    use_three_sites();
    auto post_batch = [&](int t) {
        std::vector<posted> batch;
        for (int i = 0; i < 200; i++) {
            // Half new discs, half new revisions of entries in the database.
            const bool revision = i % 2 == 1;
            const int seed = revision ? (t * 97 + i) % DB_ENTRIES : 1000 + (t + 1) * 200 + i;
            std::uint32_t id;
            posted p;
            p.title = "Trial " + std::to_string(t) + " / " + std::to_string(i);
            p.text = make_entry(seed, p.title, &id, revision ? t + 2 : 1);
            p.path = std::string(revision ? "/misc/" : "/rock/") + hex_id(id);
            EXPECT_TRUE(inst.write_file(inst.postdir() + p.path, p.text));
            batch.push_back(p);
        }
        return batch;
    };
    post_batch(-1);
    const int ms = duration_ms({"-u"});
    for (int t = 0; t < db_kill_trials(); t++) {
        const std::string when = "trial " + std::to_string(t);
        // What earlier runs queued must survive this kill too.
        const auto before = queued();
        const std::vector<posted> batch = post_batch(t);
        start_and_kill({"-u"}, ms);
        const auto q = queued();
        for (const auto& [site, lines] : before)
            for (const std::string& l : lines)
                EXPECT_TRUE(q.count(site) != 0 && q.at(site).count(l) != 0)
                    << when << ": " << site << " lost queued " << l;
        int stored = 0, gone = 0;
        for (const posted& p : batch) {
            const bool in_post = complete_entry(read_file(inst.postdir() + p.path), p.title);
            const bool in_db = complete_entry(read_file(inst.dbdir() + p.path), p.title);
            EXPECT_TRUE(in_post || in_db) << when << ": " << p.path << " lost";
            stored += in_db;
            if (!in_post) {
                gone++;
                EXPECT_TRUE(in_db && queued_everywhere(q, p))
                    << when << ": " << p.path << " stored and not queued";
            }
        }
        EXPECT_TRUE(whole_history(read_file(inst.workdir() + "/server/history"))) << when;
        expect_whole_names(inst.dbdir(), true, when);
        expect_whole_names(inst.postdir(), true, when);
        std::printf("[ trial %d ] killed -u: %d of 200 stored, %d post files gone\n", t, stored,
                    gone);

        run_result r = velkd({"-u"});
        EXPECT_EQ(r.status, 0) << when << ": " << r.err;
        const auto after = queued();
        for (const posted& p : batch) {
            EXPECT_TRUE(complete_entry(read_file(inst.dbdir() + p.path), p.title)) << when << p.path;
            EXPECT_TRUE(queued_everywhere(after, p)) << when << ": " << p.path << " not queued";
        }
        for (const char* cat : {"/misc", "/rock"})
            EXPECT_EQ(dir_names(inst.postdir() + cat), std::vector<std::string>{}) << when;
        expect_whole_names(inst.dbdir(), false, when);
        expect_clean_work_dir(when);
    }
}

TEST_F(DbWritesKilled, PostingConnection) {
    // The entries of one connection, sent without waiting for the replies.
    auto session_text = [&](int t, std::vector<posted>& batch) {
        std::string data = "velk hello fault localhost loadclient 1.0\r\n";
        for (int i = 0; i < 40; i++) {
            std::uint32_t id;
            posted p;
            p.title = "Posted " + std::to_string(t) + " / " + std::to_string(i);
            p.text = make_entry(25000 + (t + 1) * 40 + i, p.title, &id);
            p.path = "/rock/" + hex_id(id);
            data += "velk write rock " + hex_id(id) + "\r\n";
            for (std::size_t at = 0; at < p.text.size();) {
                std::size_t nl = p.text.find('\n', at);
                data += p.text.substr(at, nl - at) + "\r\n";
                at = nl + 1;
            }
            data += ".\r\n";
            batch.push_back(p);
        }
        return data + "quit\r\n";
    };
    // The acknowledged entries of a session, in order.
    auto run_session = [&](int t, std::vector<posted>& batch, int kill_after_us) {
        const std::string data = session_text(t, batch);
        inetd_session s(inst);
        EXPECT_TRUE(s.started());
        if (s.read_reply().code() != 200) return std::size_t{0};
        long long t0 = now_ms();
        s.send_raw(data);
        if (kill_after_us >= 0) {
            usleep(static_cast<useconds_t>(kill_after_us));
            kill(s.pid(), SIGKILL);
            killed.push_back(s.pid());
        }
        std::size_t acked = 0;
        if (s.read_reply().code() != 200) return acked;  // hello
        for (std::size_t i = 0; i < batch.size(); i++) {
            if (s.read_reply().code() != 320) break;
            if (s.read_reply(10000).line != "200 VELK entry accepted.\r\n") break;
            acked++;
        }
        s.wait_exit(10000);
        if (kill_after_us < 0) session_ms = static_cast<int>(now_ms() - t0);
        return acked;
    };
    std::vector<posted> first;
    const std::size_t all_acked = run_session(-1, first, -1);
    EXPECT_EQ(all_acked, first.size());
    for (int t = 0; t < db_kill_trials(); t++) {
        const std::string when = "trial " + std::to_string(t);
        std::vector<posted> batch;
        const int us = std::uniform_int_distribution<int>(0, std::max(1, session_ms) * 1200)(rng);
        const std::size_t acked = run_session(t, batch, us);
        for (std::size_t i = 0; i < acked; i++)
            EXPECT_TRUE(complete_entry(read_file(inst.postdir() + batch[i].path), batch[i].title))
                << when << ": acknowledged " << batch[i].path << " not posted";
        expect_whole_names(inst.postdir(), true, when);
        std::printf("[ trial %d ] killed posting connection: %zu of 40 acknowledged\n", t, acked);

        run_result r = velkd({"-u"});
        EXPECT_EQ(r.status, 0) << when << ": " << r.err;
        for (std::size_t i = 0; i < acked; i++)
            EXPECT_TRUE(complete_entry(read_file(inst.dbdir() + batch[i].path), batch[i].title))
                << when << ": acknowledged " << batch[i].path << " not stored";
        expect_whole_names(inst.postdir(), false, when);
        expect_whole_names(inst.dbdir(), false, when);
        expect_clean_work_dir(when);
    }
}

// ---- Connections killed while they hold a place ------------------------------
// With a limit of two users, connections killed with SIGKILL at random
// moments of their session (counting users, taking or writing their user
// file, rewriting it at the hello, removing it at the end) never keep a
// place: after each kill two live connections are both let in, each listed
// by `whom` under its own hello and no one else, and a third is turned away
// with the count of the live ones. The spare slots hold only plain files.

TEST_F(Faults, ConnectionsKilledHoldNoPlace) {
    inst.set("users", "2");
    ASSERT_TRUE(inst.write_access());
    const std::string session_text =
        "velk hello killed host.example client 1.0\r\nvelk lscat\r\nwhom\r\nquit\r\n";
    auto user_path = [&](pid_t pid) {
        char name[32];
        std::snprintf(name, sizeof name, "/locks/db_lck.%05d", static_cast<int>(pid));
        return inst.workdir() + name;
    };
    // Two spans to spread the kills over: from the start to the greeting
    // (counting users, taking the user file) and from there to the quit's
    // reply (rewriting it at the hello, listing, removing it).
    using clock = std::chrono::steady_clock;
    auto us_since = [](clock::time_point from) {
        return static_cast<int>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - from).count()));
    };
    int start_us = 0, rest_us = 0;
    {
        const clock::time_point t0 = clock::now();
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        start_us = us_since(t0);
        const clock::time_point t1 = clock::now();
        s.send_raw(session_text);
        std::optional<std::string> l;
        while ((l = s.read_line(10000)) && l->rfind("230 ", 0) != 0) {
        }
        ASSERT_TRUE(l.has_value());
        rest_us = us_since(t1);
        EXPECT_EQ(s.wait_exit(10000), 0);
    }
    int left = 0;
    for (int t = 0; t < trials(); t++) {
        const std::string when = "trial " + std::to_string(t);
        {
            inetd_session k(inst);
            ASSERT_TRUE(k.started());
            const bool greeted = t % 2 == 1 && k.read_reply().code() == 200;
            k.send_raw(session_text);
            // Before the greeting: the later half of the start-up, where the
            // users are counted and the user file is taken.
            const int us = greeted
                               ? std::uniform_int_distribution<int>(0, rest_us * 12 / 10)(rng)
                               : std::uniform_int_distribution<int>(start_us / 2,
                                                                    start_us * 12 / 10)(rng);
            usleep(static_cast<useconds_t>(us));
            kill(k.pid(), SIGKILL);
            killed.push_back(k.pid());
            k.wait_exit(10000);
            left += access(user_path(k.pid()).c_str(), F_OK) == 0;
        }
        inetd_session a(inst), b(inst);
        ASSERT_EQ(a.read_reply().code(), 200) << when;
        ASSERT_EQ(b.read_reply().code(), 200) << when;
        ASSERT_TRUE(a.send_line("velk hello first host.example client 1.0"));
        ASSERT_TRUE(b.send_line("velk hello second host.example client 1.0"));
        EXPECT_EQ(a.read_reply().code(), 200) << when;
        EXPECT_EQ(b.read_reply().code(), 200) << when;
        EXPECT_EQ(read_file(user_path(a.pid())), "first host.example client localhost ") << when;
        EXPECT_EQ(read_file(user_path(b.pid())), "second host.example client localhost ") << when;
        ASSERT_TRUE(a.send_line("whom"));
        reply w = a.read_reply();
        std::set<std::string> listed(w.body.begin() + (w.body.empty() ? 0 : 1), w.body.end());
        char line_a[128], line_b[128];
        std::snprintf(line_a, sizeof line_a, "%-5d  client    first@host.example (localhost)\r\n",
                      static_cast<int>(a.pid()));
        std::snprintf(line_b, sizeof line_b, "%-5d  client    second@host.example (localhost)\r\n",
                      static_cast<int>(b.pid()));
        EXPECT_EQ(listed, (std::set<std::string>{line_a, line_b})) << when;
        {
            inetd_session c(inst);
            ASSERT_TRUE(c.started());
            EXPECT_EQ(c.read_reply().line,
                      "433 No connections allowed: 2 users allowed, 2 currently active.\r\n")
                << when;
            EXPECT_EQ(c.wait_exit(10000), 1) << when;
        }
        for (inetd_session* s : {&a, &b}) {
            s->send_line("quit");
            s->read_all(5000);
            EXPECT_EQ(s->wait_exit(10000), 0) << when;
        }
        for (const std::string& n : dir_names(inst.workdir() + "/sentinels")) {
            struct stat st {};
            ASSERT_EQ(lstat((inst.workdir() + "/sentinels/" + n).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << when << ": sentinels/" << n;
        }
        expect_clean_work_dir(when);
    }
    std::printf("[ %d connections killed, %d left a user file ]\n", trials(), left);
}

// ---- put killed while it stores a file of awkward lines ---------------------

// A put killed at a random moment while it reads or stores a file of long
// lines and lines of dots leaves the target old or new and complete; the
// next put stores the new file and leaves no temporary file behind, the
// killed one's included.
TEST_F(Faults, PutOfLongLinesKilledLeavesNoTemporary) {
    const std::string motd = inst.workdir() + "/motd";
    inst.set("motdfile", motd);
    ASSERT_TRUE(inst.write_access());
    std::string new_text;
    for (int i = 0; i < 200; i++)
        new_text += std::string(2047, static_cast<char>('a' + i % 26)) + "\n" +
                    std::string(255, 'b') + ".\n.\n..\n" + std::to_string(i) + "\n";
    const std::string old_text = "old\n";
    const std::string data = put_data(new_text);
    for (int t = 0; t < trials(); t++) {
        SCOPED_TRACE("trial " + std::to_string(t));
        ASSERT_TRUE(inst.write_file(motd, old_text));
        put_motd(data, std::uniform_int_distribution<int>(0, 20000)(rng));
        const std::string got = read_file(motd);
        EXPECT_TRUE(got == old_text || got == new_text) << got.size();
        put_motd(data, -1);
        EXPECT_EQ(read_file(motd), new_text);
        EXPECT_EQ(dir_names(inst.workdir() + "/tmp"), std::vector<std::string>{});
    }
}

}  // namespace

// ---- Log paring killed while other processes append -------------------------


namespace {

// One finished connection of an appender: its hello line is in the log from
// before `end` on.
struct appended {
    long long start, end;
    std::string marker;
};

// Connections that each log a hello line with a marker of their own, run
// from a few threads while `go` is set. A connection counts only when it
// ended as it should (its lines were then written).
class appenders {
public:
    appenders(const temp_install& inst, int threads) {
        for (int t = 0; t < threads; t++)
            threads_.emplace_back([this, &inst, t] { run(inst, t); });
    }
    ~appenders() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    void pause() {
        go_ = false;
        for (int i = 0; i < 500 && busy_ > 0; i++) usleep(10 * 1000);
    }
    void resume() { go_ = true; }
    std::vector<appended> done() {
        std::lock_guard<std::mutex> l(m_);
        return done_;
    }

private:
    void run(const temp_install& inst, int t) {
        for (int n = 0; !stop_; n++) {
            if (!go_) {
                usleep(2000);
                continue;
            }
            busy_++;
            long long start = now_ms();
            std::string marker = "appender" + std::to_string(t) + "x" + std::to_string(n);
            bool ok = false;
            {
                inetd_session s(inst);
                if (s.started() && s.read_reply().code() == 200 &&
                    s.send_line("velk hello " + marker + " localhost demo 1.0") &&
                    s.read_reply().code() == 200 && s.send_line("quit"))
                    ok = s.read_reply().code() == 230 && s.wait_exit(5000) == std::optional<int>(0);
            }
            if (ok) {
                std::lock_guard<std::mutex> l(m_);
                done_.push_back({start, now_ms(), marker});
            }
            busy_--;
        }
    }
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false}, go_{false};
    std::atomic<int> busy_{0};
    std::mutex m_;
    std::vector<appended> done_;
};

// Appends text as an appender does: one write under the log's shared lock.
bool append_to_log(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_SH) == 0 &&
              write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The log as it is at one moment while others append: read under an
// exclusive lock of the file the path names (appenders hold it shared while
// they write, so no line is caught half written).
std::string read_log_whole(const std::string& path) {
    for (int round = 0; round < 50; round++) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "";
        struct stat held {}, named {};
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino) {
            close(fd);  // replaced before the lock: read the new one
            continue;
        }
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return text;
    }
    return "";
}

// A hash file build killed at random moments while it pares the log and
// other processes append: no line appended since the trial began is lost,
// the log is whole lines of the old or the pared file, and once the next
// build has run no lock or temporary file is left.
TEST_F(Faults, LogParingKilledWhileOthersAppend) {
    inst.set("log_hiwat", "400000");
    inst.set("log_lowat", "250000");
    inst.set("users", "0");
    ASSERT_TRUE(inst.write_access());
    // Kills early in the run, where its first message pares.
    const int ms = std::min(duration_ms({"-f"}), 10);
    appenders others(inst, 3);
    int lost = 0, left_temp = 0;
    for (int t = 0; t < trials(); t++) {
        others.pause();
        // Filler up to the high-water mark: the next message pares.
        std::string filler;
        for (std::size_t size = read_file(inst.log_path()).size(); size + filler.size() < 400000;)
            filler += "12/22/2026 10:00:00 [00001,00000002] filler line " + std::to_string(t) + "\n";
        ASSERT_TRUE(append_to_log(inst.log_path(), filler));
        const long long filled = now_ms();
        others.resume();
        start_and_kill({"-f"}, ms);

        auto expect_kept = [&](const std::string& when) {
            const long long seen = now_ms();
            const std::string log = read_log_whole(inst.log_path());
            EXPECT_EQ(malformed_log_lines(log), std::vector<std::string>{}) << when;
            for (const appended& a : others.done()) {
                // Whole milliseconds: a connection that ended in the one the
                // log was read in may have written after the read.
                if (a.start <= filled || a.end >= seen) continue;
                bool kept = log.find("Connect [velkp]: " + a.marker + "@") != std::string::npos;
                EXPECT_TRUE(kept) << when << ": line of " << a.marker << " lost";
                lost += kept ? 0 : 1;
            }
        };
        expect_kept("trial " + std::to_string(t) + " after the kill");
        left_temp += dir_names(inst.workdir() + "/tmp").empty() ? 0 : 1;
        run_result r = velkd({"-f"});
        EXPECT_EQ(r.status, 0) << "trial " << t << ": " << r.err;
        expect_kept("trial " + std::to_string(t) + " after the next build");
        EXPECT_LE(read_file(inst.log_path()).size(), 400000u + 4096u) << "trial " << t;
        EXPECT_EQ(dir_names(inst.workdir() + "/locks"), std::vector<std::string>{}) << "trial " << t;
        EXPECT_EQ(dir_names(inst.workdir() + "/tmp"), std::vector<std::string>{}) << "trial " << t;
        if (lost > 0) break;
    }
    others.pause();
    EXPECT_GT(others.done().size(), 0u);
    std::cout << trials() << " trials, " << others.done().size() << " appending connections, "
              << "killed with a temporary file in use (paring or building) in " << left_temp
              << "\n";
}

}  // namespace
