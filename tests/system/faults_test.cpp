// Processes killed with SIGKILL at random moments: a hash file build, an
// update, log paring, a put and a transmit history reset. After each kill
// the file the job replaces is the old or the new complete file, no posted
// entry is lost, and the next run of the same job succeeds and leaves no
// lock or temporary file. A full disk (a small tmpfs, root only) makes a
// write fail with "server filesystem full" and leaves no partial post file.
// VELKD_FAULT_TRIALS sets the number of kills per job (24).
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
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
    std::string data;
    for (std::size_t at = 0; at < new_text.size();) {
        std::size_t nl = new_text.find('\n', at);
        data += new_text.substr(at, nl - at) + "\r\n";
        at = nl + 1;
    }
    data += ".\r\n";
    for (int t = 0; t < trials(); t++) {
        ASSERT_TRUE(inst.write_file(motd, old_text));
        {
            inetd_session s(inst);
            ASSERT_TRUE(s.started());
            ASSERT_EQ(s.read_reply().code(), 200);
            ASSERT_TRUE(s.send_line("put motd"));
            ASSERT_EQ(s.read_reply().code(), 320);
            ASSERT_TRUE(s.send_raw(data));
            usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 30000)(rng)));
            kill(s.pid(), SIGKILL);
            killed.push_back(s.pid());
            s.wait_exit(10000);
        }
        const std::string got = read_file(motd);
        EXPECT_TRUE(got == old_text || got == new_text) << "trial " << t << ": " << got.size();
        // The next put succeeds.
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("put motd"));
        ASSERT_EQ(s.read_reply().code(), 320);
        ASSERT_TRUE(s.send_raw(data));
        EXPECT_EQ(s.read_reply(20000).line, "200 Put successful.\r\n") << "trial " << t;
        s.send_line("quit");
        s.wait_exit(5000);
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
    // The new history: a complete reset to every entry stored today.
    ASSERT_TRUE(inst.write_file(hist, old_hist));
    long long t0 = now_ms();
    run_result first = velkd({"-T", "all", "00"});
    const int ms = static_cast<int>(std::max(1LL, now_ms() - t0));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string new_hist = read_file(hist);
    ASSERT_NE(new_hist, old_hist);
    ASSERT_TRUE(whole_history(new_hist));
    for (int t = 0; t < trials(); t++) {
        ASSERT_TRUE(inst.write_file(hist, old_hist));
        start_and_kill({"-T", "all", "00"}, ms + ms / 5);
        // Whole lines of the old or the new file only. (A process holds a
        // site's queue out of the file between taking and writing it back,
        // so a kill in between leaves the file without that section.)
        const std::string got = read_file(hist);
        EXPECT_TRUE(whole_history(got)) << "trial " << t;
        for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string l = got.substr(at, nl - at + 1);
            EXPECT_TRUE(old_hist.find(l) != std::string::npos || new_hist.find(l) != std::string::npos)
                << "trial " << t << ": " << l;
        }
        run_result r = velkd({"-T", "all", "00"});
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

}  // namespace

// ---- Log paring killed while other processes append -------------------------

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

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
