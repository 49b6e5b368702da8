// Transmission of site queues: a written entry replicated from one velkd site
// to another over velkp (remote update included), refusals, linked entries
// and missing files, a peer lost midway, the parallel-run limit, unreachable
// sites, and mail sites through a capturing SMTP server whose messages the
// receiving site accepts under the shared key.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "core/categories.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/remote.h"
#include "net/smtp.h"
#include "replication/history.h"
#include "replication/sites.h"
#include "replication/transmit.h"
#include "replication_peers.h"
#include "support/replication_env.h"
#include "support/session.h"
#include "support/unit_env.h"

using namespace velktest;
using namespace peers;

namespace {

// The sent/total/bytes/seconds of the summary line for the site's run.
struct summary {
    // The counts start at -1 because sscanf leaves a field alone when its part of the text does
    // not match. A missing or misread summary line then shows as -1, which cannot be taken for a
    // true count of 0.
    int sent = -1, total = -1;
    long long bytes = -1, secs = -1;
    std::string line;
};

summary summary_of(const temp_install& inst) {
    summary s;
    s.line = first_with(inst, "Transmitted ");
    // The return value is not needed: conversion stops at the first mismatch and later fields keep
    // -1. The rate in brackets is not parsed, so a test that cares about it compares the whole
    // line.
    std::sscanf(s.line.c_str(), "Transmitted %d of %d files, %lld bytes in %lld sec", &s.sent,
                &s.total, &s.bytes, &s.secs);
    return s;
}

// A file that cannot be examined gives -1, so it differs from an empty file, which gives 0.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

run_result velkd_on(const temp_install& inst, std::vector<std::string> args) {
    // args is a copy, so putting the access file in front leaves the caller's vector as it was.
    args.insert(args.begin(), {"-a", inst.access_path()});
    return run_velkd(args);
}

// Submits an entry to the installation with velk write over a connection.
void write_entry(const temp_install& inst, const std::string& cat, const test_entry& e) {
    // An ASSERT that fails here returns from this helper alone; the caller goes on with the entry
    // not written.
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    // The greeting is a reply of its own and has to be read first. Each command below is followed
    // by one read, which keeps replies paired with the commands they answer.
    ASSERT_EQ(s.read_reply().code(), 200);
    ASSERT_TRUE(s.send_line("velk hello tester example.test testclient 1.0"));
    ASSERT_EQ(s.read_reply().code(), 200);
    ASSERT_TRUE(s.send_line("velk write " + cat + " " + e.id));
    ASSERT_EQ(s.read_reply().code(), 320);
    std::size_t at = 0;
    // The text must end with a line feed, since nl + 1 is what carries at to the end. For
    // "ab\nc\n" the loop sends "ab" (at 0, nl 2), then "c" (at 3, nl 4), and stops at 5. Lines go
    // out as they stand, with no dot added, so none may begin with one.
    while (at < e.text.size()) {
        std::size_t nl = e.text.find('\n', at);
        ASSERT_TRUE(s.send_line(e.text.substr(at, nl - at)));
        at = nl + 1;
    }
    ASSERT_TRUE(s.send_line("."));
    EXPECT_EQ(s.read_reply().line, "200 VELK entry accepted.\r\n");
    s.send_line("quit");
    // The session process has ended before the caller runs velkd on the same installation.
    s.wait_exit();
}

// Stores n entries (seeds from seed on, titles "<prefix><i> / X") in misc
// and queues them for localhost; they are returned in queue order.
std::vector<test_entry> queue_in_misc(const temp_install& a, int seed, int n, const std::string& prefix) {
    std::vector<test_entry> es;
    for (int i = 0; i < n; i++) es.push_back(make_entry(seed + i, prefix + std::to_string(i) + " / X"));
    // Sorting by id breaks the link between seed order and position: es[0] need not be the entry
    // titled "<prefix>0". The queue is built from the sorted vector, so es[i] is the entry on line
    // i + 1 after the Start line.
    std::sort(es.begin(), es.end(), [](const test_entry& x, const test_entry& y) { return x.id < y.id; });
    std::string queue = "Start localhost\n";
    for (const test_entry& e : es) {
        // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void.
        EXPECT_TRUE(a.add_entry("misc", e.id, e.text));
        queue += "misc/" + e.id + "\n";
    }
    EXPECT_TRUE(a.write_file(history_path(a), queue));
    return es;
}

// ---- Pieces ---------------------------------------------------------------------

TEST(TransmitPieces, SummaryArithmetic) {
    // A kilobyte is 1024 bytes and tenths are cut, not rounded: 10240 / 4 = 2560 bytes a second,
    // which is 2.5K, while 1000 and 1023 bytes in a second (0.976K and 0.999K) both print as 0.9K.
    struct row {
        int sent, total;
        long long bytes, secs;
        const char* want;
    } rows[] = {
        {4, 4, 10240, 4, "Transmitted 4 of 4 files, 10240 bytes in 4 sec (2.5K/sec)."},
        {1, 2, 1000, 1, "Transmitted 1 of 2 files, 1000 bytes in 1 sec (0.9K/sec)."},
        {0, 3, 0, 1, "Transmitted 0 of 3 files, 0 bytes in 1 sec (0.0K/sec)."},
        {2, 2, 1023, 1, "Transmitted 2 of 2 files, 1023 bytes in 1 sec (0.9K/sec)."},
        {9, 9, 3 * 1024 * 1024, 3, "Transmitted 9 of 9 files, 3145728 bytes in 3 sec (1024.0K/sec)."},
    };
    for (const row& r : rows) EXPECT_EQ(transmit_summary(r.sent, r.total, r.bytes, r.secs), r.want);
    // The same case as the first row, before formatting: 2560 bytes a second splits into 2 whole
    // kilobytes and 5 tenths.
    transmit_rate r = transmit_rate_of(10240, 4);
    EXPECT_EQ(r.kilobytes, 2);
    EXPECT_EQ(r.tenths, 5);
}

TEST(TransmitPieces, MailModeBySiteFlags) {
    // SITE_QP_ONLY takes effect only when SITE_VALIDATE is not set; with both flags the answer is
    // multipart, as for SITE_VALIDATE alone.
    struct row {
        unsigned flags;
        int mode;
    } rows[] = {
        {0, MAIL_MODE_MULTIPART},
        {SITE_QP_ONLY, MAIL_MODE_QP},
        {SITE_VALIDATE, MAIL_MODE_MULTIPART},
        {SITE_VALIDATE | SITE_QP_ONLY, MAIL_MODE_MULTIPART},
    };
    for (const row& r : rows) EXPECT_EQ(transmit_mail_mode(r.flags), r.mode) << r.flags;
}

// ---- Two velkd sites --------------------------------------------------------------

class TwoSites : public testing::Test {
protected:
    // The subreaper attribute belongs to the whole process, so one left set by a test would carry
    // over into the tests that run after it.
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(TwoSites, WrittenEntryReachesPeerWhichUpdatesWhenAllowed) {
    // The rows differ in a single word of B's rule, update or noupdate. A does the same in both,
    // so where the entry ends up depends on B's permission.
    struct row {
        const char* name;
        const char* b_rule;
        bool updates;
    } rows[] = {
        {"update allowed", "host_perms: - default connect post update get put nopasswd", true},
        {"update denied", "host_perms: - default connect post noupdate get put nopasswd", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install_options bo;
        bo.rules = std::vector<std::string>{r.b_rule};
        daemon_site b(bo);
        ASSERT_TRUE(b.start());
        temp_install a;
        use_site_file(a, velkp_line("localhost", b.port));

        test_entry e = make_entry(600, "Artist / Album");
        write_entry(a, "misc", e);
        ASSERT_EQ(velkd_on(a, {"-u"}).status, 0);
        // The queue is checked before the transmission starts, so a fault in the write or the
        // update run stops the test here and does not look like a failed transmission.
        ASSERT_EQ(read_file(history_path(a)), "Start localhost\nmisc/" + e.id + "\n");

        run_result t = velkd_on(a, {"-t", "all"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "");

        std::string in_db = b.inst.dbdir() + "/misc/" + e.id;
        std::string in_post = b.inst.postdir() + "/misc/" + e.id;
        // With updates allowed the test polls, because B may still be moving the entry when A's
        // run has ended. With updates denied the entry must already be in the post directory,
        // since A's run has had B's answer to the write by then.
        if (r.updates) {
            // B ran its update: the posted entry moved into its database.
            EXPECT_TRUE(eventually([&] { return exists(in_db); })) << "not in B's database";
            EXPECT_NE(read_file(in_db).find("DTITLE=Artist / Album\n"), std::string::npos);
        } else {
            EXPECT_TRUE(exists(in_post));
            EXPECT_NE(read_file(in_post).find("DTITLE=Artist / Album\n"), std::string::npos);
            EXPECT_FALSE(exists(in_db));
        }
        EXPECT_EQ(read_file(history_path(a)).find("Start localhost"), std::string::npos);

        for (const char* m : {"Beginning file transmission to localhost.",
                              "Completed transmit to localhost."})
            EXPECT_TRUE(has_message(a, m)) << m;
        // The byte count is compared with the entry's file in A's database, the copy that was
        // sent. A local transfer takes far less than a second, yet the summary must say at least
        // 1.
        summary s = summary_of(a);
        EXPECT_EQ(s.sent, 1);
        EXPECT_EQ(s.total, 1);
        EXPECT_EQ(s.bytes, file_size(a.dbdir() + "/misc/" + e.id));
        EXPECT_GE(s.secs, 1);
        EXPECT_LE(s.secs, 5);
        // Formatting the parsed numbers again and comparing the full line covers the rate as well,
        // which summary_of does not read.
        EXPECT_EQ(s.line, transmit_summary(1, 1, s.bytes, s.secs));
    }
}

TEST_F(TwoSites, RefusedMissingAndLinkedEntriesInOneRun) {
    // B refuses entries from one submitting client with "501 Entry rejected".
    install_options bo;
    // noupdate keeps accepted entries in B's post directory, where the checks below look for them;
    // an update would move them into the database.
    bo.rules = std::vector<std::string>{
        "host_perms: - default connect post noupdate get put nopasswd",
        "client_perms: s disallow badclient - -"};
    daemon_site b(bo);
    ASSERT_TRUE(b.start());
    temp_install a;
    use_site_file(a, velkp_line("localhost", b.port));

    // bad carries the client name that B's client_perms rule disallows. gone is built just for its
    // id: the loop below does not store it, so the queue will name a file that does not exist.
    test_entry good1 = make_entry(601, "One / Good"), bad = make_entry(602, "Two / Bad", "badclient"),
               linked = make_entry(603, "Three / Linked"), gone = make_entry(604, "Four / Gone"),
               good2 = make_entry(605, "Five / Good");
    for (const test_entry* e : {&good1, &bad, &linked, &good2})
        ASSERT_TRUE(a.add_entry("misc", e->id, e->text));
    // The same entry under a second category: queued twice, sent once.
    std::filesystem::create_directories(a.dbdir() + "/rock");
    // A hard link gives one file two names with the same inode. A copy would be a separate file
    // and would not test that the second name is recognised.
    ASSERT_EQ(link((a.dbdir() + "/misc/" + linked.id).c_str(),
                   (a.dbdir() + "/rock/" + linked.id).c_str()),
              0);
    // The queue ends up with six lines: the five entries under misc, in this order, then the
    // linked one again under rock. The refused and the missing entry both have good entries after
    // them, so a run that stopped at either would leave good2 unsent.
    std::string queue = "Start localhost\n";
    for (const test_entry* e : {&good1, &bad, &linked, &gone, &good2}) queue += "misc/" + e->id + "\n";
    queue += "rock/" + linked.id + "\n";
    ASSERT_TRUE(a.write_file(history_path(a), queue));

    run_result t = velkd_on(a, {"-t", "localhost"});
    EXPECT_EQ(t.status, 0) << t.err;

    for (const test_entry* e : {&good1, &linked, &good2})
        EXPECT_TRUE(exists(b.inst.postdir() + "/misc/" + e->id)) << e->id;
    EXPECT_FALSE(exists(b.inst.postdir() + "/misc/" + bad.id));
    EXPECT_FALSE(exists(b.inst.postdir() + "/rock/" + linked.id)) << "linked entry sent twice";
    // The number in brackets is the errno value; 2 is ENOENT on Linux.
    EXPECT_TRUE(has_message(a, "Can't stat DB file: " + a.dbdir() + "/misc/" + gone.id + " (2)."));
    EXPECT_TRUE(has_message(a, "Completed transmit to localhost."));
    summary s = summary_of(a);
    // Six queued, one of them another name of an entry already sent.
    EXPECT_EQ(s.total, 5);
    // The refused and the missing entry count towards the total but not as sent: 5 - 2 = 3.
    EXPECT_EQ(s.sent, 3);
    // Bytes are summed over accepted entries alone, with the linked one counted once, although its
    // file can be reached by two names.
    long long want = 0;
    for (const test_entry* e : {&good1, &linked, &good2}) want += file_size(a.dbdir() + "/misc/" + e->id);
    EXPECT_EQ(s.bytes, want);
    // The refused and the missing entry are dropped, nothing stays queued.
    EXPECT_EQ(read_file(history_path(a)), "");
}

// In contrast to a 501, which costs one entry and lets the run go on, a lost connection or a 402
// ends the run. The entry being sent then stays queued along with those behind it.
TEST_F(TwoSites, FailureMidwayKeepsTheRestQueued) {
    struct row {
        const char* name;
        const char* fail_reply;  // nullptr: the peer goes away
    } rows[] = {{"peer stopped", nullptr}, {"peer error", "402 Server error: disk full.\r\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_install a;
        // mkdtemp writes the name into this array, so it has to be writable and has to be set up
        // afresh for each row, with its X characters back in place.
        char tmpl[] = "/tmp/velk_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        peer_script script;
        script.close_after_writes = 2;  // the third entry fails
        script.fail_reply = r.fail_reply;
        velkp_peer peer(tmpl, {"127.0.0.1"}, script);
        ASSERT_TRUE(peer.ok());
        use_site_file(a, velkp_line("localhost", peer.ports[0]));

        std::vector<test_entry> es = queue_in_misc(a, 610, 5, "T");

        run_result t = velkd_on(a, {"-t", "localhost"});
        EXPECT_EQ(t.status, 0) << t.err;

        // Two writes succeed, es[0] and es[1], so the failure falls on es[2].
        EXPECT_TRUE(has_message(a, "Failed to transmit DB file: misc/" + es[2].id + "."));
        EXPECT_TRUE(has_message(a, "Aborting transmit to localhost."));
        EXPECT_FALSE(has_message(a, "Completed transmit to localhost."));
        summary s = summary_of(a);
        EXPECT_EQ(s.sent, 2);
        EXPECT_EQ(s.total, 5);
        std::string rest = "Start localhost\n";
        // The rest starts at the failed entry itself, not at the one after it: es[2], es[3] and
        // es[4] are still to be sent.
        for (int i = 2; i < 5; i++) rest += "misc/" + es[i].id + "\n";
        EXPECT_EQ(read_file(history_path(a)), rest);
        // Three writes tried, and no remote update after a failed run.
        std::vector<std::string> got;
        // velkd may exit before the peer has recorded its last line, so in the error row the lines
        // are fetched again until the quit shows up. Counting sooner could miss an update still to
        // be recorded. A peer that has gone away records no quit, so that row takes the lines
        // once.
        eventually([&] {
            got = peer.lines();
            return r.fail_reply == nullptr || std::count(got.begin(), got.end(), "0 quit") == 1;
        });
        EXPECT_EQ(std::count(got.begin(), got.end(), "0 update"), 0);
        // The three are the two acknowledged writes and the failed one; the fourth and fifth entry
        // were not tried.
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [](const std::string& l) { return l.rfind("0 velk write", 0) == 0; }),
                  3);
        std::filesystem::remove_all(tmpl);
    }
}

TEST_F(TwoSites, ParallelRunsStayWithinTransmits) {
    const std::vector<std::string> addrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                            "127.0.0.5"};
    // Both limits are below the five sites, so some runs must wait for others to end.
    struct row {
        const char* transmits;
        int most;
    } rows[] = {{"3", 3}, {"1", 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("transmits ") + r.transmits);
        char tmpl[] = "/tmp/velk_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        peer_script script;
        // Long enough for the runs to overlap; with room for more at once a
        // faulty limit shows, while an exact one is waited for.
        script.hold_ms = 250;
        script.hold_for = static_cast<std::size_t>(r.most);
        script.expected = static_cast<int>(addrs.size());
        velkp_peer peer(tmpl, addrs, script);
        ASSERT_TRUE(peer.ok());

        temp_install a;
        a.set("transmits", r.transmits);
        test_entry e = make_entry(620, "Par / Allel");
        ASSERT_TRUE(a.add_entry("misc", e.id, e.text));
        std::string sites, queue;
        // ports[i] is the port the peer listens on for addrs[i], so sites and ports are paired by
        // index. A single stored entry serves all five sections.
        for (std::size_t i = 0; i < addrs.size(); i++) {
            sites += velkp_line(addrs[i], peer.ports[i]);
            queue += "Start " + addrs[i] + "\nmisc/" + e.id + "\n";
        }
        use_site_file(a, sites);
        ASSERT_TRUE(a.write_file(history_path(a), queue));

        run_result t = velkd_on(a, {"-t", "all"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_FALSE(t.timed_out);
        // Equality tests the limit from both sides: a higher figure means too many runs at once, a
        // lower one that the runs did not overlap as far as they are allowed to.
        EXPECT_EQ(peer.max_open(), r.most);
        for (const std::string& addr : addrs)
            EXPECT_TRUE(has_message(a, "Completed transmit to " + addr + ".")) << addr;
        // The empty file shows that sites beyond the limit were put off, not dropped: with "3",
        // the fourth and fifth were still served.
        EXPECT_EQ(read_file(history_path(a)), "");
        std::filesystem::remove_all(tmpl);
    }
}

TEST_F(TwoSites, UnreachableUpToDateAndNoTransmitSitesInOneRun) {
    install_options bo;
    bo.rules = std::vector<std::string>{"host_perms: - default connect post noupdate get put nopasswd"};
    daemon_site b(bo);
    ASSERT_TRUE(b.start());
    temp_install a;
    int closed = closed_port();
    // Names that are never looked up outside: addresses and /etc/hosts names.
    use_site_file(a, velkp_line("127.0.0.2", closed) + velkp_line("localhost", closed) +
                         velkp_line("127.0.0.3", b.port) + velkp_line("127.0.0.4", b.port, "t") +
                         velkp_line("127.0.0.1", b.port));
    test_entry e1 = make_entry(630, "Un / One"), e2 = make_entry(631, "Un / Two");
    std::string both;
    for (const test_entry* e : {&e1, &e2}) {
        ASSERT_TRUE(a.add_entry("misc", e->id, e->text));
        both += "misc/" + e->id + "\n";
    }
    // 127.0.0.3 has nothing queued; 127.0.0.4 takes no transmissions.
    ASSERT_TRUE(a.write_file(history_path(a), "Start 127.0.0.2\n" + both + "Start localhost\n" +
                                                  both + "Start 127.0.0.4\n" + both +
                                                  "Start 127.0.0.1\n" + both));

    run_result t = velkd_on(a, {"-t", "all"});
    EXPECT_EQ(t.status, 0) << t.err;
    for (const char* m : {"Failed to open 127.0.0.2 for file transmission.",
                          "Failed to open localhost for file transmission.",
                          "Remote host 127.0.0.4 is not configured for transmits.",
                          "Completed transmit to 127.0.0.1."})
        EXPECT_TRUE(has_message(a, m)) << m;
    // Without -v an up-to-date site leaves no trace, so its address must not occur in any logged
    // message, whatever the wording.
    for (const std::string& m : messages(a))
        EXPECT_EQ(m.find("127.0.0.3"), std::string::npos) << "up-to-date site logged: " << m;
    for (const test_entry* e : {&e1, &e2}) EXPECT_TRUE(exists(b.inst.postdir() + "/misc/" + e->id));
    // Both unreachable sites keep every entry; sections move to the end of
    // the file as they are written back, in whichever order the runs ended.
    std::string h = read_file(history_path(a));
    std::string s1 = "Start 127.0.0.2\n" + both, s2 = "Start localhost\n" + both;
    EXPECT_TRUE(h == s1 + s2 || h == s2 + s1) << h;

    // In verbose mode the up-to-date site is named.
    ASSERT_EQ(velkd_on(a, {"-v", "-t", "127.0.0.3"}).status, 0);
    EXPECT_TRUE(has_message(a, "Remote host 127.0.0.3 is up to date."));
}

// A peer that lacks a category refuses the write command for its entries:
// those entries are dropped and logged, every other entry is sent.
TEST_F(TwoSites, PeerWithoutTheCategoryRefusesThoseEntriesOnly) {
    install_options bo;
    bo.rules = std::vector<std::string>{"host_perms: - default connect post noupdate get put nopasswd"};
    daemon_site b(bo);  // misc and rock
    ASSERT_TRUE(b.start());
    install_options ao;
    // A has jazz and B does not, so B can refuse a write for it before any entry data is sent.
    ao.categories = {"misc", "rock", "jazz"};
    temp_install a(ao);
    use_site_file(a, velkp_line("localhost", b.port));

    // The jazz entries stand first and third, each with an acceptable entry after it. A run that
    // gave up at a refusal would fail to deliver misc or rock.
    struct queued {
        const char* cat;
        test_entry e;
    } q[] = {{"jazz", make_entry(640, "J / One")},
             {"misc", make_entry(641, "M / One")},
             {"jazz", make_entry(642, "J / Two")},
             {"rock", make_entry(643, "R / One")}};
    std::string queue = "Start localhost\n";
    for (const queued& x : q) {
        ASSERT_TRUE(a.add_entry(x.cat, x.e.id, x.e.text));
        queue += std::string(x.cat) + "/" + x.e.id + "\n";
    }
    ASSERT_TRUE(a.write_file(history_path(a), queue));

    // The log is not cleared between the two runs, so the counts after the loop cover both.
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        run_result t = velkd_on(a, {"-t", "localhost"});
        EXPECT_EQ(t.status, 0) << t.err;
        for (const queued& x : q)
            EXPECT_EQ(exists(b.inst.postdir() + "/" + x.cat + "/" + x.e.id),
                      std::string(x.cat) != "jazz")
                << x.cat << "/" << x.e.id;
        // Nothing stays queued: a second run has nothing to send.
        EXPECT_EQ(read_file(history_path(a)), "");
    }
    const std::vector<std::string> log = messages(a);
    // Two messages for two jazz entries means each was refused once, in the first run; more would
    // mean that the second run had offered them again.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Failed to send write command to localhost server: unexpected server "
                         "response: 501 Invalid category: jazz."),
              2);
    EXPECT_TRUE(has_message(a, "Completed transmit to localhost."));
    EXPECT_FALSE(has_message(a, "Aborting transmit to localhost."));
    // The refused entries stay in the total: four queued, two delivered.
    summary s = summary_of(a);
    EXPECT_EQ(s.sent, 2);
    EXPECT_EQ(s.total, 4);
}

// A site file that is set but cannot be read names no site; the transmit
// run must not take that for "every site was removed".
TEST_F(TwoSites, UnreadableSiteFileKeepsEveryQueue) {
    temp_install a;
    // The two paths fail in different ways. The first does not exist, while Linux lets a directory
    // be opened for reading and reports EISDIR when it is read. Both must be logged as the same
    // message with their own errno.
    struct row {
        const char* name;
        std::string path;
        int err;
    } rows[] = {{"missing", a.root() + "/no-such-sites", ENOENT}, {"a directory", a.root(), EISDIR}};
    // These ids have no files in the database. That does not matter here, as the run is not
    // expected to get as far as looking for them.
    const std::string hist = "Start alpha.test\nmisc/00000001\nStart beta.test\nrock/00000002\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        a.set("sitefile", r.path);
        ASSERT_TRUE(a.write_access());
        ASSERT_TRUE(a.write_file(history_path(a), hist));
        // The history is not rewritten between the two jobs, so -T starts from what -t left
        // behind. Each must leave it unchanged byte for byte and still exit with 0.
        for (const char* job : {"-t", "-T"}) {
            std::vector<std::string> args = {job, "all"};
            if (std::string(job) == "-T") args.push_back("now");
            run_result t = velkd_on(a, args);
            EXPECT_EQ(t.status, 0) << job << ": " << t.err;
            EXPECT_EQ(read_file(history_path(a)), hist) << job;
        }
        EXPECT_TRUE(has_message(a, "Can't open site file: " + r.path + " (" + std::to_string(r.err) +
                                       ")."));
    }
}

// SIGTERM or SIGINT while the transmission waits for the peer's reply ends
// the run; the entry on its way is still queued, the one acknowledged is not.
TEST_F(TwoSites, SignalWhileWaitingForThePeerKeepsTheEntry) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        temp_install a;
        char tmpl[] = "/tmp/velk_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        peer_script script;
        // The write that hangs is numbered from 0, so 1 means the second: es[0] is acknowledged,
        // es[1] is left waiting and es[2] is not reached.
        script.hang_at_write = 1;
        velkp_peer peer(tmpl, {"127.0.0.1"}, script);
        ASSERT_TRUE(peer.ok());
        use_site_file(a, velkp_line("localhost", peer.ports[0]));
        std::vector<test_entry> es = queue_in_misc(a, 650, 3, "S");

        background_io io;
        io.out = io.err = a.root() + "/job.out";
        // A failed ASSERT leaves the test body at once; the destructor then still stops the
        // background velkd, which would otherwise go on waiting for the peer.
        struct stop_at_end {
            pid_t pid;
            ~stop_at_end() { stop_pid(pid, 0); }
        } job{spawn_background(velkd_binary(), {"velkd", "-a", a.access_path(), "-t", "localhost"}, io)};
        const pid_t pid = job.pid;
        ASSERT_GT(pid, 0);
        // The signal must not be sent until the peer reports that it is hanging. Sent earlier, it
        // could hit velkd before the first entry was acknowledged, and the queue left behind would
        // be a different one.
        bool waiting = eventually([&] {
            std::vector<std::string> l = peer.lines();
            return std::find(l.begin(), l.end(), "0 hang") != l.end();
        });
        EXPECT_TRUE(waiting);
        // While the queue is held its section stays whole (nothing is
        // committed yet), and stat counts it.
        {
            inetd_session st(a);
            ASSERT_TRUE(greeted(st));
            reply r = ask(st, "stat");
            // The count is 3 although es[0] has been acknowledged by now; its removal reaches the
            // file when the run ends.
            EXPECT_NE(std::find(r.body.begin(), r.body.end(), "    localhost: 3\r\n"), r.body.end());
            quit(st);
        }
        kill(pid, sig);
        // Status 1 means velkd caught the signal and exited by itself, which is what gives it the
        // chance to write the queue back.
        EXPECT_EQ(wait_or_kill(pid, 5000), std::optional<int>(1));
        // The destructor still runs after this. Without the reset it would be given a process
        // number that the system may have handed to another process.
        job.pid = -1;  // reaped
        EXPECT_TRUE(has_message(a, "Received signal " + std::to_string(sig) + "."));
        EXPECT_EQ(read_file(history_path(a)),
                  "Start localhost\nmisc/" + es[1].id + "\nmisc/" + es[2].id + "\n");
        std::filesystem::remove_all(tmpl);
    }
}

// ---- Mail sites (in-process, through a capturing SMTP server) ------------------

const char* const SHARED_KEY = "0123456789abcdef00112233445566ff";

// The transmit code runs inside the test program here, so the settings, the process data and the
// SMTP port set below are state shared with the code under test. SetUp has to fill them before a
// test calls transmit.
class MailSite : public workdir_test {
protected:
    std::unique_ptr<smtp_capture> relay;

    void SetUp() override {
        workdir_test::SetUp();
        // Writing to a connection the other end has closed raises SIGPIPE, which by default would
        // kill the whole test program and not just fail one test.
        std::signal(SIGPIPE, SIG_IGN);
        relay = std::make_unique<smtp_capture>();
        ASSERT_TRUE(relay->ok());
        settings_t& c = cfg_mut();
        c.velkdir = dir + "/db";
        std::filesystem::create_directories(c.velkdir + "/misc");
        set_categories({"misc"});
        c.sitefile = dir + "/sites";
        c.pwdfile = dir + "/passwords";
        // This is the one label the sending side knows. A site line that names another label has
        // no key to use.
        write(c.pwdfile, std::string("shared: ") + SHARED_KEY + "\n");
        chmod(c.pwdfile.c_str(), 0600);
        c.smtphost = "localhost";
        c.admin_email = "velk-admin@localhost";
        c.email_time = 1;
        c.xmit_time = 3;
        // The relay listens on a port of its own, so the sender has to be told which one; smtphost
        // supplies just the host.
        smtp_set_port(relay->port);
        proc().local_host = "alpha.test";
    }

    void TearDown() override {
        // The replication state is reset and the relay closed while the work directory still
        // exists; the base class comes last, the reverse of SetUp.
        replication_reset();
        relay.reset();
        workdir_test::TearDown();
    }

    static void write(const std::string& path, const std::string& text) {
        // Mode "w" empties the file first, so a second call replaces the site file or queue of the
        // row before. A failed open is passed over in silence and shows up later as a failed
        // check.
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }

    // The entry goes straight into the database, with no post or update run, so it is not queued
    // until the test writes the history file.
    void add(const test_entry& e) { write(cfg().velkdir + "/misc/" + e.id, e.text); }

    // Sends the queue of the only site of the site file.
    void transmit(const std::string& site_line) {
        write(cfg().sitefile, site_line);
        const site_record* r = site_find("beta.test", site_scan::transmit);
        ASSERT_NE(r, nullptr);
        // The record is copied before site_close, so that transmit_site does not work through a
        // pointer obtained from a scan that is already closed.
        site_record rec = *r;
        site_close();
        transmit_site(rec);
    }
};

TEST_F(MailSite, OneMessagePerEntryInTheSitesForm) {
    struct row {
        const char* line;
        const char* content_type;  // first line of the message's Content-Type
    } rows[] = {
        {"beta.test smtp inbox - shared\n", "multipart/alternative; charset=iso-8859-1;"},
        {"beta.test smtp inbox m\n", "text/plain; charset=iso-8859-1"},
        {"beta.test smtp inbox\n", "multipart/alternative; charset=iso-8859-1;"},
    };
    // n is both the index of the next captured message and an offset for the seeds. The relay
    // keeps messages across rows, so the rows read messages 0-1, 2-3 and 4-5 and use the seeds
    // 640/650, 642/652 and 644/654.
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        test_entry e1 = make_entry(640 + n, "Mail / One"), e2 = make_entry(650 + n, "Mail / Two");
        add(e1);
        add(e2);
        write(cfg().hist_path, "Start beta.test\nmisc/" + e1.id + "\nmisc/" + e2.id + "\n");
        transmit(r.line);

        for (const test_entry* e : {&e1, &e2}) {
            std::string m = relay->message(n++);
            ASSERT_FALSE(m.empty());
            // The captured text begins with the envelope recipient, which is checked apart from
            // the To header because the two are set separately in SMTP.
            EXPECT_EQ(m.substr(0, m.find('\n')), "RCPT:inbox@beta.test");
            EXPECT_EQ(header_of(m, "Subject"), "velk misc " + e->id);
            EXPECT_EQ(header_of(m, "To"), "inbox@beta.test");
            EXPECT_EQ(header_of(m, "Content-Type"), r.content_type);
        }
        // After reading its two messages the row checks that the relay holds no more than those,
        // so neither entry was mailed twice.
        EXPECT_EQ(relay->count(), n);
        EXPECT_EQ(hist_count("beta.test"), 0);
        EXPECT_EQ(read_file(cfg().hist_path), "");
    }
    std::vector<std::string> logged = log_messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Completed transmit to beta.test."), 3);
}

TEST_F(MailSite, MissingKeyOrRelayKeepsTheQueue) {
    // The row with the closed port has to be last: the port is not set back to the relay's within
    // the loop, so a row after it could not send either.
    struct row {
        const char* line;
        bool relay_down;
        const char* message;
    } rows[] = {
        {"beta.test smtp inbox - nolabel\n", false,
         "No password label \"nolabel\" found for site: beta.test"},
        {"beta.test smtp inbox\n", true, "Failed to open SMTP for file transmission to beta.test."},
    };
    test_entry e = make_entry(660, "Kept / Queue");
    add(e);
    const std::string queue = "Start beta.test\nmisc/" + e.id + "\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        if (r.relay_down) smtp_set_port(closed_port());
        write(cfg().hist_path, queue);
        transmit(r.line);
        std::vector<std::string> logged = log_messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(), r.message), logged.end());
        EXPECT_EQ(read_file(cfg().hist_path), queue);
    }
    // In the first row the relay was up and could be reached, so a count of 0 shows that a missing
    // key stops the run before any mail goes out.
    EXPECT_EQ(relay->count(), 0);
}

TEST_F(MailSite, ReceivingSiteAcceptsTheMailUnderTheSharedKey) {
    // The mail is made with SHARED_KEY in both rows; just the key stored on the receiving side
    // changes. The entry must land when the two match and must not when they differ.
    struct row {
        const char* b_key;
        bool lands;
    } rows[] = {{SHARED_KEY, true}, {"ffeeddccbbaa99887766554433221100", false}};
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.b_key);
        test_entry e = make_entry(670 + n, "Over / Mail");
        add(e);
        write(cfg().hist_path, "Start beta.test\nmisc/" + e.id + "\n");
        transmit("beta.test smtp inbox - shared\n");
        std::string m = relay->message(n++);
        ASSERT_FALSE(m.empty());

        install_options bo;
        bo.categories = {"misc"};
        // The rule for s names the label shared where the other says nopasswd. B looks that label
        // up in its own passwords file, so A and B have to agree on the key as well as on the
        // label.
        bo.rules = std::vector<std::string>{
            "host_perms: ceh default connect post update get put nopasswd",
            "host_perms: s default connect post update get put shared"};
        temp_install b(bo);
        b.set("pwdfile", b.root() + "/passwords");
        b.set("smtphost", "127.0.0.1");
        ASSERT_TRUE(b.write_access());
        ASSERT_TRUE(b.write_file("passwords", std::string("shared: ") + r.b_key + "\n"));
        chmod((b.root() + "/passwords").c_str(), 0600);

        // The capture is cut after its first empty line, which takes the RCPT line at the top with
        // it, and the rest is given to velkd -m as its input.
        run_result got = run_velkd({"-a", b.access_path(), "-m"}, {}, m.substr(m.find("\n\n") + 2));
        std::string posted = b.postdir() + "/misc/" + e.id;
        if (r.lands) {
            EXPECT_EQ(got.status, 0) << got.err;
            ASSERT_TRUE(exists(posted));
            EXPECT_NE(read_file(posted).find("DTITLE=Over / Mail\n"), std::string::npos);
        } else {
            // With the wrong key the check is that nothing was posted; the exit status is left
            // open.
            EXPECT_FALSE(exists(posted));
        }
    }
}

}  // namespace
