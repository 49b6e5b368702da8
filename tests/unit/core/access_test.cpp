/*
 * Feeds small configuration texts to the access file parser and checks the resulting settings,
 * refusal messages and notes. Text cases go through load(), which calls load_access_text() and
 * returns its verdict; the parsed values land in the process-wide cfg(), so they are read from
 * there afterwards. The handling of host rules also depends on the global proc(), which the
 * fixture puts back before each test. parse_interfaces() is called directly, and the last two
 * tests go through read_access_file() with a path under /tmp. Those two change cfg().access_path
 * and must restore it when they finish.
 */
#include "core/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"

namespace {

// Only a label for messages when text is loaded from memory. The expected errors below spell it
// out, so the two must change together.
const char* const kPath = "/test/access";
// The two required keys, without which a load is refused. Put after a tested line, they leave that
// line as number 1; put before it, they make it number 3.
const char* const kBase = "workdir: /srv/w\nvelkdir: /srv/db\n";

// The outcome of one load. A refusal is described by the single message in err, while notes
// collects remarks that can also come with a successful load.
struct Result {
    bool ok;
    std::string err;
    std::vector<std::string> notes;
};

Result load(const std::string& text) {
    Result r;
    r.ok = load_access_text(text, kPath, &r.notes, &r.err);
    return r;
}

// Tests that load settings use this fixture because the parser reads global process state.
class AccessFile : public ::testing::Test {
protected:
    // Some tests switch to admin mode, drop the privilege or mark the start record. Those changes
    // outlive the test, so they are undone here before the next one starts.
    void SetUp() override {
        proc().mode = run_mode::server;
        proc().privileged = true;
        proc().start_perms = host_perms{};
    }
};

TEST_F(AccessFile, SimpleKeysByType) {
    using Get = std::function<long(const settings_t&)>;
    // The settings have different types, so a getter converts each one to long and a single table
    // can hold them.
    struct Case {
        const char* line;
        Get get;
        long want;
    };
    // Modes are octal with or without the leading zero, so 777 is 0777. Negative numbers are
    // accepted for elapse_time, though users refuses them further down. In "users:anything 9" the
    // text stuck to the colon is ignored and the next word is the value. "user: default" means the
    // effective user id.
    const Case cases[] = {
        {"users: 5", [](const settings_t& c) { return c.users; }, 5},
        {"elapse_time: -5", [](const settings_t& c) { return c.elapse_time; }, -5},
        {"delay_time: +7", [](const settings_t& c) { return c.delay_time; }, 7},
        {"fuzzy_div: 1", [](const settings_t& c) { return c.fuzzy_div; }, 1},
        {"log_lowat: 2000", [](const settings_t& c) { return c.log_lowat; }, 2000},
        {"file_mode: 0600", [](const settings_t& c) { return long(c.file_mode); }, 0600},
        {"db_dir_mode: 777", [](const settings_t& c) { return long(c.db_dir_mode); }, 0777},
        {"user: 1234", [](const settings_t& c) { return long(c.user); }, 1234},
        {"db_group: 77", [](const settings_t& c) { return long(c.db_group); }, 77},
        {"user: root", [](const settings_t& c) { return long(c.user); }, 0},
        {"group: root", [](const settings_t& c) { return long(c.group); }, 0},
        {"user: default", [](const settings_t& c) { return long(c.user); }, long(geteuid())},
        {"strip_ext: TRUE", [](const settings_t& c) { return long(c.strip_ext); }, 1},
        {"strip_ext: yes", [](const settings_t& c) { return long(c.strip_ext); }, 1},
        {"strip_ext: 1", [](const settings_t& c) { return long(c.strip_ext); }, 1},
        {"strip_ext: No", [](const settings_t& c) { return long(c.strip_ext); }, 0},
        {"users:anything 9", [](const settings_t& c) { return c.users; }, 9},
    };
    for (const Case& c : cases) {
        // The tested line comes first, so if one of the base lines sets the same key, the base
        // line wins.
        Result r = load(std::string(c.line) + "\n" + kBase);
        ASSERT_TRUE(r.ok) << c.line << ": " << r.err;
        EXPECT_EQ(c.get(cfg()), c.want) << c.line;
    }

    struct TextCase {
        const char* line;
        // A pointer to member lets a row name the string setting it checks, with no getter needed.
        std::string settings_t::*member;
        const char* want;
    };
    const TextCase texts[] = {
        {"motdfile: /etc/motd", &settings_t::motdfile, "/etc/motd"},
        {"postdir: /srv/post", &settings_t::postdir, "/srv/post"},
        {"smtphost: relay.example", &settings_t::smtphost, "relay.example"},
        {"admin_email: ops@example", &settings_t::admin_email, "ops@example"},
        {"workdir: /srv/other", &settings_t::workdir, "/srv/w"},  // a later line wins
    };
    for (const TextCase& c : texts) {
        Result r = load(std::string(c.line) + "\n" + kBase);
        ASSERT_TRUE(r.ok) << c.line << ": " << r.err;
        EXPECT_EQ(cfg().*c.member, c.want) << c.line;
    }
}

// A settings struct made before any file is read holds every default, the
// keys that are not reset on a reload included.
TEST(AccessDefaults, NewSettingsHoldEveryDefault) {
    // Only a local struct is examined, so earlier loads into cfg() cannot affect the result. The
    // user and group ids are 0 here, while a load without those keys sets them from the effective
    // ids.
    const settings_t c{};
    EXPECT_EQ(c.motdfile, "");
    EXPECT_EQ(c.workdir, "");
    EXPECT_EQ(c.smtphost, "localhost");
    EXPECT_EQ(c.admin_email, "postmaster");
    EXPECT_EQ(c.bounce_email, "");
    EXPECT_EQ(c.mail_crc_only, "");
    // The two arrays are matched by position, so a new field has to be added at the same place in
    // both. A failure prints only the index: 4 would be lock_time, for instance, expected to be
    // 250.
    const int ints[] = {c.elapse_time, c.delay_time,   c.xmit_time,  c.email_time,
                        c.lock_time,   c.hang_time,    c.max_hangs,  c.lock_wait,
                        c.transmits,   c.post_lines,   c.put_size,   c.users,
                        c.fuzzy_factor, c.fuzzy_div,   c.listen_backlog};
    const int want[] = {500, 250, 60, 500, 250, 60, 10, 60, 2, 1024, 102400, 100, 900, 4, 128};
    for (std::size_t i = 0; i < sizeof ints / sizeof ints[0]; i++) EXPECT_EQ(ints[i], want[i]) << i;
    EXPECT_EQ(c.log_hiwat, 512000);
    EXPECT_EQ(c.log_lowat, 384000);
    EXPECT_EQ(c.user, 0u);
    EXPECT_EQ(c.group, 0u);
    EXPECT_EQ(c.db_user, 0u);
    EXPECT_EQ(c.db_group, 0u);
    EXPECT_FALSE(c.group_given);
    EXPECT_EQ(c.file_mode, 0644u);
    EXPECT_EQ(c.dir_mode, 0755u);
    EXPECT_EQ(c.db_file_mode, 0644u);
    EXPECT_EQ(c.db_dir_mode, 0755u);
    EXPECT_FALSE(c.strip_ext);
    EXPECT_EQ(c.timer_secs[TIMER_INPUT], 60);
    EXPECT_EQ(c.timer_secs[TIMER_ACCESS], 60);
    EXPECT_EQ(c.timer_secs[TIMER_CONNECT], 600);
    EXPECT_EQ(c.log_flags, LOG_ALL);
    EXPECT_EQ(c.dup_policy, DUP_COMPARE);
    EXPECT_FALSE(c.save_dups);
    EXPECT_EQ(c.access_path, "/velk/access");
    EXPECT_FALSE(c.loaded);
}

TEST_F(AccessFile, ReloadRestoresDefaultsExceptNotResetKeys) {
    // The first load moves settings of many kinds away from their defaults, so that the second,
    // with only the base lines, can show which ones go back.
    Result r = load(std::string(kBase) +
                    "users: 5\nsmtphost: relay\nadmin_email: a@b\nfile_mode: 0600\n"
                    "strip_ext: 1\nuser: 4321\ninput_time: 5\ndup_policy: never\n"
                    "logging: errors\nhost_perms: c default connect post update get put nopasswd\n"
                    "client_perms: c allow xcd - -\n");
    ASSERT_TRUE(r.ok) << r.err;
    // Set directly instead of through a line, to show that a reload clears this flag as well.
    cfg_mut().save_dups = true;
    r = load(kBase);
    ASSERT_TRUE(r.ok) << r.err;
    const settings_t& c = cfg();
    EXPECT_EQ(c.users, 100);
    EXPECT_EQ(c.max_hangs, 10);
    EXPECT_EQ(c.smtphost, "localhost");
    EXPECT_EQ(c.motdfile, "");
    EXPECT_EQ(c.file_mode, 0644u);
    EXPECT_FALSE(c.strip_ext);
    // The exception to the reset: the address from the first load stays and does not go back to
    // "postmaster".
    EXPECT_EQ(c.admin_email, "a@b");
    // Without a user line the effective user id is used, so neither the earlier 4321 nor the 0 of
    // a fresh struct remains.
    EXPECT_EQ(c.user, geteuid());
    EXPECT_EQ(c.db_group, getegid());
    EXPECT_EQ(c.timer_secs[TIMER_INPUT], 60);
    EXPECT_EQ(c.timer_secs[TIMER_CONNECT], 600);
    EXPECT_EQ(c.dup_policy, DUP_COMPARE);
    EXPECT_EQ(c.log_flags, LOG_ALL);
    EXPECT_FALSE(c.save_dups);
    EXPECT_EQ(c.log_hiwat, 512000);
    EXPECT_EQ(c.log_lowat, 384000);
    // Rule lists must be emptied on a reload; otherwise the rules of the previous file would stay
    // in force ahead of the new ones.
    for (int i = 0; i < IF_WITH_RULES; ++i) {
        EXPECT_TRUE(c.host_rules[i].empty());
        EXPECT_TRUE(c.client_rules[i].empty());
    }
}

TEST_F(AccessFile, FatalLinesAndTheirMessages) {
    struct Case {
        const char* text;  // followed by the base lines
        const char* err;
    };
    const Case cases[] = {
        {"Workdir: /srv/w", "Syntax error, line 1 in /test/access."},
        {"workdir: srv/w", "Absolute path required for workdir on line 1 in /test/access."},
        {"workdir:", "Syntax error, line 1 in /test/access."},
        {"workdir: /a /b", "Syntax error, line 1 in /test/access."},
        {"# note\n\n   \nusers: -1", "Illegal value for users (-1), line 4 in /test/access."},
        {"fuzzy_div: 0", "Illegal value for fuzzy_div (0), line 1 in /test/access."},
        {"lock_wait: -3", "Illegal value for lock_wait (-3), line 1 in /test/access."},
        {"users: 12x", "Syntax error, line 1 in /test/access."},
        {"users: 99999999999", "Syntax error, line 1 in /test/access."},
        {"users: -", "Syntax error, line 1 in /test/access."},
        {"strip_ext: 2", "Syntax error, line 1 in /test/access."},
        {"strip_ext: maybe", "Syntax error, line 1 in /test/access."},
        {"file_mode: 1777", "Illegal mode for file_mode (1777), line 1 in /test/access."},
        {"dir_mode: 0648", "Syntax error, line 1 in /test/access."},
        {"user: nosuchuser_velk", "Unknown user \"nosuchuser_velk\", line 1 in /test/access."},
        {"db_group: nosuchgroup_velk",
         "Unknown group \"nosuchgroup_velk\", line 1 in /test/access."},
        {"user: 12ab", "Syntax error, line 1 in /test/access."},
        {"input_time: -1", "Illegal input value, line 1."},
        {"CONNECT_TIME: x", "Syntax error, line 1 in /test/access."},
        {"access_time:", "Syntax error, line 1 in /test/access."},
        {"logging: errors bogus", "Syntax error, line 1 in /test/access."},
        {"logging: queries", "Syntax error, line 1 in /test/access."},
        {"logging:", "Syntax error, line 1 in /test/access."},
        {"dup_policy: Never", "Syntax error, line 1 in /test/access."},
        {"dup_policy: never always", "Syntax error, line 1 in /test/access."},
        {"host_perms: c default connect post update get put", "Syntax error, line 1 in /test/access."},
        {"host_perms: x default connect post update get put nopasswd",
         "Syntax error, line 1 in /test/access."},
        {"host_perms: cC default connect post update get put nopasswd",
         "Syntax error, line 1 in /test/access."},
        {"host_perms: cc default connect post update get put nopasswd",
         "Interface flag 'c' multiply defined on line 1 in /test/access."},
        {"host_perms: -sech default connect post update get put nopasswd",
         "No interface flag defined on line 1 in /test/access."},
        {"host_perms: c default maybe post update get put nopasswd",
         "Syntax error, line 1 in /test/access."},
        {"host_perms: c default connect posted update get put nopasswd",
         "Syntax error, line 1 in /test/access."},
        {"host_perms: c default connect post noupdate get noget nopasswd",
         "Syntax error, line 1 in /test/access."},
        {"client_perms: c allow xcd 2.0 1.0",
         "Lower bound > upper bound in perms rule on line 1 in /test/access."},
        {"client_perms: c allow xcd 1.0 1.00",
         "Lower bound > upper bound in perms rule on line 1 in /test/access."},
        {"client_perms: c Allow xcd - -", "Syntax error, line 1 in /test/access."},
        {"client_perms: c allow xcd -", "Syntax error, line 1 in /test/access."},
        {"client_perms: ss allow xcd - -",
         "Interface flag 's' multiply defined on line 1 in /test/access."},
        {"frobnicate: 1", "Syntax error, line 1 in /test/access."},
        {"workdir /srv/w", "Syntax error, line 1 in /test/access."},
        {"velkdir: /a\\ b", "Syntax error, line 1 in /test/access."},  // an escaped blank separates
    };
    for (const Case& c : cases) {
        // The base lines follow the bad one, so a refusal cannot come from a missing directory,
        // and the message must name the bad line.
        Result r = load(std::string(c.text) + "\n" + kBase);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }

    // Missing directories can only be noticed after the last line, so these messages carry no line
    // number. With both missing, the work directory is the one reported.
    const Case missing[] = {
        {"velkdir: /srv/db\n", "No work directory specified in /test/access."},
        {"workdir: /srv/w\n", "No VELK directory specified in /test/access."},
        {"", "No work directory specified in /test/access."},
    };
    for (const Case& c : missing) {
        Result r = load(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }
}

// A password label may have at most 16 characters. With 17 the load leaves a note and then fails
// with the general syntax error; with exactly 16 the label is kept whole.
TEST_F(AccessFile, PasswordLabelTooLongIsNotedThenASyntaxError) {
    Result r = load("host_perms: c default connect post update get put "
                    "abcdefghijklmnopq\n" + std::string(kBase));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Syntax error, line 1 in /test/access.");
    EXPECT_EQ(r.notes, std::vector<std::string>{"Password label too long."});

    r = load("host_perms: c default connect post update get put abcdefghijklmnop\n" +
             std::string(kBase));
    ASSERT_TRUE(r.ok) << r.err;
    // The size is asserted first because indexing an empty list would be undefined.
    ASSERT_EQ(cfg().host_rules[IF_VELKP].size(), 1u);
    EXPECT_EQ(cfg().host_rules[IF_VELKP][0].pw_label, "abcdefghijklmnop");
    EXPECT_EQ(cfg().host_rules[IF_VELKP][0].pw, PW_REQUIRED);
}

// One line can add a record to several interfaces. "-e" means each interface but e, "sc" means two
// of them and "h" one, so the s, c and h lists end up with two records each and the e list with
// none. Records keep the order of the file, so index 0 comes from the "-e" line. Permission words
// are accepted in either case.
TEST_F(AccessFile, HostPermsRecords) {
    Result r = load(std::string(kBase) +
                    "host_perms: -e default connect post update noget noput nopasswd\n"
                    "HOST_PERMS: sc *.example HANG NoPost Update Get Put secret\n"
                    "host_perms: h 10.0.0.0 noconnect post noupdate get noput NOPASSWD\n");
    ASSERT_TRUE(r.ok) << r.err;
    const settings_t& c = cfg();
    EXPECT_TRUE(c.host_rules[IF_EMAIL].empty());
    ASSERT_EQ(c.host_rules[IF_SUBMIT_MAIL].size(), 2u);
    ASSERT_EQ(c.host_rules[IF_VELKP].size(), 2u);
    ASSERT_EQ(c.host_rules[IF_HTTP].size(), 2u);

    const host_perms& first = c.host_rules[IF_VELKP][0];
    EXPECT_EQ(first.pattern, "default");
    EXPECT_EQ(first.connect, CONNECT_OK);
    EXPECT_FALSE(first.post_denied);
    EXPECT_FALSE(first.update_denied);
    EXPECT_TRUE(first.get_denied);
    EXPECT_TRUE(first.put_denied);
    EXPECT_EQ(first.pw, PW_NONE);
    EXPECT_EQ(first.pw_label, "");

    // A hang rule refuses on a local interface and hangs on a remote one.
    const host_perms& s = c.host_rules[IF_SUBMIT_MAIL][1];
    const host_perms& v = c.host_rules[IF_VELKP][1];
    EXPECT_EQ(s.connect, CONNECT_REFUSE);
    EXPECT_EQ(v.connect, CONNECT_HANG);
    EXPECT_EQ(v.pattern, "*.example");
    EXPECT_TRUE(v.post_denied);
    EXPECT_FALSE(v.update_denied);
    EXPECT_FALSE(v.get_denied);
    EXPECT_FALSE(v.put_denied);
    // A last word other than nopasswd is taken as the label of a required password.
    EXPECT_EQ(v.pw, PW_REQUIRED);
    EXPECT_EQ(v.pw_label, "secret");

    const host_perms& h = c.host_rules[IF_HTTP][1];
    EXPECT_EQ(h.pattern, "10.0.0.0");
    // noconnect refuses here, although h is an interface on which a hang rule would be kept as a
    // hang.
    EXPECT_EQ(h.connect, CONNECT_REFUSE);
    EXPECT_TRUE(h.update_denied);
    EXPECT_EQ(h.pw, PW_NONE);
}

// For an unprivileged invoker a rule is built from proc().start_perms, and the line supplies only
// the connect decision. The words "get put secret" would otherwise grant access and ask for a
// password.
TEST_F(AccessFile, HostPermsForUnprivilegedInvokerKeepsStartRecord) {
    proc().privileged = false;
    // A recognisable label, so the checks can tell a copy of the start record from a record built
    // out of the line.
    proc().start_perms.pw_label = "start";
    // Only the connect word is read; the other words are not even checked.
    Result r = load(std::string(kBase) +
                    "host_perms: ch default hang bogus update get put secret\n");
    ASSERT_TRUE(r.ok) << r.err;
    for (int i : {IF_VELKP, IF_HTTP}) {
        ASSERT_EQ(cfg().host_rules[i].size(), 1u) << i;
        const host_perms& p = cfg().host_rules[i][0];
        EXPECT_EQ(p.pattern, "default");
        EXPECT_EQ(p.connect, CONNECT_HANG);
        // The four denials come from the start record, since the line itself says get and put.
        EXPECT_TRUE(p.post_denied && p.update_denied && p.get_denied && p.put_denied);
        EXPECT_EQ(p.pw, PW_NONE);
        EXPECT_EQ(p.pw_label, "start");
    }
    // The connect word is still checked for this invoker, so an unknown one makes the load fail.
    r = load(std::string(kBase) + "host_perms: c default bogus post update get put x\n");
    EXPECT_EQ(r.err, "Syntax error, line 3 in /test/access.");
}

// In admin mode a host_perms line only needs the right number of words. The first line has eight
// unusable ones and passes but stores nothing; the last has three and is refused. Client rules are
// stored as usual.
TEST_F(AccessFile, HostPermsSkippedInAdminMode) {
    proc().mode = run_mode::admin;
    Result r = load(std::string(kBase) +
                    "host_perms: zz default nonsense a b c d e\n"
                    "client_perms: c allow xcd - -\n");
    ASSERT_TRUE(r.ok) << r.err;
    for (int i = 0; i < IF_WITH_RULES; ++i) EXPECT_TRUE(cfg().host_rules[i].empty());
    EXPECT_EQ(cfg().client_rules[IF_VELKP].size(), 1u);
    r = load(std::string(kBase) + "host_perms: c default connect\n");
    EXPECT_EQ(r.err, "Syntax error, line 3 in /test/access.");
}

TEST_F(AccessFile, ClientPermsRules) {
    // "c" adds to one list, "sc" to two and "-" to all four, which gives three rules for c, two
    // for s, and one each for e and h. Equal bounds such as 1.0 and 1.0 are allowed.
    Result r = load(std::string(kBase) +
                    "client_perms: c allow xcd - 1.0\n"
                    "CLIENT_PERMS: sc hang - 1.0 1.0\n"
                    "client_perms: - disallow xcd 1.0 2.0\n");
    ASSERT_TRUE(r.ok) << r.err;
    const auto& velkp = cfg().client_rules[IF_VELKP];
    ASSERT_EQ(velkp.size(), 3u);
    // The client name and bounds are stored as written, "-" included, so the code that matches
    // rules has to interpret the dash itself.
    EXPECT_EQ(velkp[0].client, "xcd");
    EXPECT_EQ(velkp[0].low, "-");
    EXPECT_EQ(velkp[0].high, "1.0");
    EXPECT_EQ(velkp[0].permission, CLIENT_ALLOW);
    EXPECT_EQ(velkp[1].client, "-");
    EXPECT_EQ(velkp[1].permission, CLIENT_HANG);
    EXPECT_EQ(velkp[2].permission, CLIENT_DISALLOW);
    EXPECT_EQ(velkp[2].low, "1.0");
    EXPECT_EQ(velkp[2].high, "2.0");
    const auto& submit = cfg().client_rules[IF_SUBMIT_MAIL];
    ASSERT_EQ(submit.size(), 2u);
    EXPECT_EQ(submit[0].permission, CLIENT_DISALLOW);  // hang refuses on a local interface
    EXPECT_EQ(cfg().client_rules[IF_EMAIL].size(), 1u);
    EXPECT_EQ(cfg().client_rules[IF_HTTP].size(), 1u);
}

TEST_F(AccessFile, LoggingLine) {
    struct Case {
        const char* lines;
        std::uint32_t flags;
    };
    // Words take effect from left to right and none clears what came before, so "errors none info"
    // leaves only info. Each logging line starts afresh: after "all" on one line and "info" on the
    // next, only info is set. Without such a line the default stays.
    const Case cases[] = {
        {"", LOG_ALL},
        {"logging: errors none info\n", LOG_INFO},
        {"logging: NONE\n", LOG_NONE},
        {"Logging: Hello errors\n", LOG_HELLO | LOG_ERRORS},
        {"logging: input access post\n", LOG_INPUT | LOG_ACCESS | LOG_POST},
        {"logging: all\n", LOG_ALL},
        {"logging: all\nlogging: info\n", LOG_INFO},
    };
    for (const Case& c : cases) {
        Result r = load(std::string(kBase) + c.lines);
        ASSERT_TRUE(r.ok) << c.lines << r.err;
        EXPECT_EQ(cfg().log_flags, c.flags) << c.lines;
    }
}

// Timer keys match in either case and 0 is a legal time, whereas a negative one is refused in the
// table of fatal lines.
TEST_F(AccessFile, TimerAndDupPolicyLines) {
    Result r = load(std::string(kBase) +
                    "input_time: 30\nACCESS_Time: 0\nconnect_time: 5\ndup_policy: always\n");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(cfg().timer_secs[TIMER_INPUT], 30);
    EXPECT_EQ(cfg().timer_secs[TIMER_ACCESS], 0);
    EXPECT_EQ(cfg().timer_secs[TIMER_CONNECT], 5);
    EXPECT_EQ(cfg().dup_policy, DUP_ALWAYS);
    ASSERT_TRUE(load(std::string(kBase) + "dup_policy: never\n").ok);
    EXPECT_EQ(cfg().dup_policy, DUP_NEVER);
    ASSERT_TRUE(load(std::string(kBase) + "dup_policy: compare\n").ok);
    EXPECT_EQ(cfg().dup_policy, DUP_COMPARE);
}

// These corrections depend on more than one setting, so they are made once the whole text has been
// read. They change values and may leave a note, but the load still succeeds.
TEST_F(AccessFile, EndOfFileAdjustments) {
    struct Case {
        const char* lines;
        int max_hangs;
        long hiwat, lowat;
        std::vector<std::string> notes;
    };
    // max_hangs is lowered only when it exceeds users, so its default of 10 drops to 0 for "users:
    // 0" while 4 and 4 stay. The low mark must be strictly below the high one: 999 under 1000
    // passes, but 1000 under 1000 sets both to 0 with a note. If either mark is 0, both become 0
    // without a note, even though the default low mark of 384000 is above a high mark of 0.
    const Case cases[] = {
        {"users: 0\n", 0, 512000, 384000,
         {"Max concurrent hangs (10) > max users (0). Setting to 0."}},
        {"users: 4\nmax_hangs: 4\n", 4, 512000, 384000, {}},
        {"log_hiwat: 1000\nlog_lowat: 1000\n", 10, 0, 0,
         {"Log file low water mark is not lower than the high water mark - disabling "
          "auto-paring."}},
        {"log_hiwat: 500\nlog_lowat: 600\n", 10, 0, 0,
         {"Log file low water mark is not lower than the high water mark - disabling "
          "auto-paring."}},
        {"log_hiwat: 1000\nlog_lowat: 999\n", 10, 1000, 999, {}},
        {"log_hiwat: 0\n", 10, 0, 0, {}},
        {"log_lowat: 0\n", 10, 0, 0, {}},
    };
    for (const Case& c : cases) {
        Result r = load(std::string(kBase) + c.lines);
        ASSERT_TRUE(r.ok) << c.lines << r.err;
        EXPECT_EQ(cfg().max_hangs, c.max_hangs) << c.lines;
        EXPECT_EQ(cfg().log_hiwat, c.hiwat) << c.lines;
        EXPECT_EQ(cfg().log_lowat, c.lowat) << c.lines;
        EXPECT_EQ(r.notes, c.notes) << c.lines;
    }
}

TEST_F(AccessFile, OverlongWordsAndLines) {
    // A 200-character value is noted and used cut to 128 characters.
    const std::string longpath = "/" + std::string(199, 'p');
    Result r = load("workdir: " + longpath + "\nvelkdir: /srv/db\n");
    ASSERT_TRUE(r.ok) << r.err;
    // What remains is the slash and 127 letters. The load succeeds, so the note is the only sign
    // that the path was shortened.
    EXPECT_EQ(cfg().workdir, longpath.substr(0, 128));
    EXPECT_EQ(r.notes,
              std::vector<std::string>{"Parse error in access file /test/access on line 1."});

    // Comment lines are skipped before the note.
    r = load("# " + std::string(300, 'c') + "\n" + kBase);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.notes.empty());

    // Too many words: the note, then the line is interpreted and refused
    // (the last word holds the rest of the line).
    std::string many = "logging:";
    // With the key this makes 131 words. The surplus ends up joined in the last word, which is
    // then no known logging flag, so the load fails after the note.
    for (int i = 0; i < 130; ++i) many += " info";
    r = load(std::string(kBase) + many + "\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Syntax error, line 3 in /test/access.");
    EXPECT_EQ(r.notes,
              std::vector<std::string>{"Parse error in access file /test/access on line 3."});
    // Cuts the same line to the 8 characters of the key and 126 repeats of the 5 characters in "
    // info". These 127 words still fit, so there is no note.
    r = load(std::string(kBase) + many.substr(0, 8 + 126 * 5) + "\n");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.notes.empty());
    EXPECT_EQ(cfg().log_flags, LOG_INFO);

    // A physical line over 2047 bytes is read as several lines.
    std::string split = "#" + std::string(2046, 'x') + "users: 7\nusers: -2\n";
    r = load(std::string(kBase) + split);
    EXPECT_EQ(r.err, "Illegal value for users (-2), line 5 in /test/access.");
    // Shows that the split-off piece is really applied and not skipped as the tail of the comment.
    r = load(std::string(kBase) + "#" + std::string(2046, 'x') + "users: 7\n");
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(cfg().users, 7);
}

// A plain list comes back in the order it was written, so "hc" stays "hc". A leading dash gives
// the remaining letters in the order s, e, c, h, and a dash alone gives all four. On an error the
// result is empty and err says why: an unknown letter, a letter given twice or nothing left over.
TEST(ParseInterfaces, LettersAndErrors) {
    struct Case {
        const char* word;
        const char* letters;
        const char* err;
    };
    const Case cases[] = {
        {"c", "c", ""},
        {"hc", "hc", ""},
        {"sech", "sech", ""},
        {"-", "sech", ""},
        {"-e", "sch", ""},
        {"-hc", "se", ""},
        {"x", "", "Syntax error, line 7 in /f."},
        {"c-", "", "Syntax error, line 7 in /f."},
        {"--", "", "Syntax error, line 7 in /f."},
        {"C", "", "Syntax error, line 7 in /f."},
        {"cc", "", "Interface flag 'c' multiply defined on line 7 in /f."},
        {"-ss", "", "Interface flag 's' multiply defined on line 7 in /f."},
        {"-sech", "", "No interface flag defined on line 7 in /f."},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(parse_interfaces(c.word, 7, "/f", &err), c.letters) << c.word;
        EXPECT_EQ(err, c.err) << c.word;
    }
}

// The file reader: the work directories are made and the server files set.
TEST_F(AccessFile, ReadAccessFileFromDisk) {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velk_access_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/access";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "workdir: %s/work\nvelkdir: %s\nusers: 0\n", dir.c_str(), dir.c_str());
    std::fclose(f);
    // Only the work directory itself is made here; the three directories checked below inside it
    // are left to read_access_file().
    ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);

    // read_access_file() takes no argument and finds its file through this setting.
    cfg_mut().access_path = path;
    read_access_file();
    EXPECT_TRUE(cfg().loaded);
    // Down from the default of 10 because the file says "users: 0", so the corrections at the end
    // of the text apply to a file from disk too.
    EXPECT_EQ(cfg().max_hangs, 0);
    for (const char* sub : {"locks", "server", "tmp"}) {
        struct stat st;
        EXPECT_EQ(stat((dir + "/work/" + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    }
    EXPECT_EQ(cfg().log_path, dir + "/work/server/log");

    std::filesystem::remove_all(dir);
    // The path belongs to the shared settings and would otherwise point later tests at a directory
    // that has just been deleted.
    cfg_mut().access_path = "/velk/access";
}

TEST_F(AccessFile, ReadAccessFileErrorsExit) {
    // In this style the child process starts the test program again and runs this test from the
    // top. It therefore creates a temporary directory of its own, with another random name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* content;  // nullptr: no file
        const char* message;
    };
    // The messages are regular expressions, hence the escaped dots and parentheses. The directory
    // is matched by a pattern because the child's name differs from the parent's. The 2 is the
    // error number for a missing file.
    const Case cases[] = {
        {nullptr, "Can't open access file: /tmp/velk_noaccess_[^/]+/access \\(2\\)\\."},
        {"users: x\n", "Syntax error, line 1 in /tmp/velk_noaccess_[^/]+/access\\."},
    };
    for (const Case& c : cases) {
        char tmpl[] = "/tmp/velk_noaccess_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        cfg_mut().access_path = dir + "/access";
        if (c.content) {
            std::FILE* f = std::fopen(cfg().access_path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(c.content, f);
            std::fclose(f);
        }
        // The statement runs in the child, so neither the debug flag nor the exit reaches the
        // remaining tests. Both an exit status of 1 and a matching message on standard error are
        // required.
        EXPECT_EXIT(
            {
                proc().debug = true;
                read_access_file();
            },
            ::testing::ExitedWithCode(1), c.message);
        // In the first row there is no file, and the failed removal is ignored. In the second the
        // file has to go first, since rmdir only removes an empty directory.
        std::remove(cfg().access_path.c_str());
        rmdir(dir.c_str());
    }
    cfg_mut().access_path = "/velk/access";
}

}  // namespace
