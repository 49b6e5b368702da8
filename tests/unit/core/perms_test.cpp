// Host rule matching, network patterns, client rules and the remote host
// identity, all through a fake resolver (no name service is asked).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/unit_env.h"
#include "core/perms.h"
#include "protocol/hello.h"
#include "core/process.h"
#include "core/resolver.h"
#include "core/settings.h"

namespace {

std::uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Hosts and networks of the fake name service used by every test here.
class PermsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake.hosts = {
            {"x.a.example", {"xa"}, {ip("10.1.2.3")}},
            {"y.example", {}, {ip("10.2.0.5")}},
            {"far.test", {}, {ip("10.10.5.5"), ip("101.2.3.4")}},
            {std::string(70, 'h') + ".example", {}, {ip("10.7.7.7")}},
        };
        fake.networks = {{"lab", 0x0a01u}};  // 10.1
        set_host_resolver(&fake);
        saved = cfg();
    }
    void TearDown() override {
        set_host_resolver(nullptr);
        cfg_mut() = saved;
        unsetenv("REMOTE_ADDR");
    }

    // A session whose remote host is as identify_remote would leave it,
    // with no host rule matched yet.
    static session remote(const char* name, const char* addr) {
        session s;
        remote_identity& r = s.remote;
        r.name = name;
        if (addr != nullptr) {
            r.no_addr = false;
            r.addr = ip(addr);
        }
        r.name_unresolved = std::string(name) == "localhost" || is_dotted_addr(name);
        return s;
    }

    fake_resolver fake;
    settings_t saved;
};

TEST(NetMatch, GroupsCompareWhole) {
    struct {
        const char* addr;
        const char* pattern;
        bool match;
    } cases[] = {
        {"192.168.7.9", "192.168.0.0", true},
        {"10.1.2.3", "10.0.0.0", true},
        {"101.2.3.4", "10.0.0.0", false},
        {"10.1.5.5", "10.1.0.0", true},
        {"10.10.5.5", "10.1.0.0", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.30", "10.1.2.3", false},
        {"10.1.2.3", "0.0.0.0", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"10.1.2.3", "10.1.0", false},       // not a dotted address
        {"host.name", "10.0.0.0", false},    // address not dotted
        {"10.100.2.3", "10.100.0.0", true},  // zeros inside a group stay
    };
    for (const auto& c : cases)
        EXPECT_EQ(net_match(c.addr, c.pattern), c.match) << c.addr << " vs " << c.pattern;
}

TEST(NetMatch, DottedAndComponents) {
    EXPECT_TRUE(is_dotted_addr("1.2.3.4"));
    EXPECT_TRUE(is_dotted_addr("1..3."));
    EXPECT_FALSE(is_dotted_addr("1.2.3"));
    EXPECT_FALSE(is_dotted_addr("1.2.3.4.5"));
    EXPECT_FALSE(is_dotted_addr("1.2.3.x"));
    EXPECT_EQ(domain_components("a.example"), 2);
    EXPECT_EQ(domain_components("..example"), 1);
    EXPECT_EQ(domain_components("x.a.example"), 3);
}

TEST_F(PermsTest, ChoosesMostSpecificRule) {
    struct {
        const char* name;
        const char* addr;  // nullptr: no address
        std::vector<std::string> patterns;
        int chosen;
    } cases[] = {
        // default and domain in either order: the domain host gets the domain rule.
        {"x.a.example", "10.1.2.3", {"default", "*.example"}, 1},
        {"x.a.example", "10.1.2.3", {"*.example", "default"}, 0},
        {"far.test", "10.10.5.5", {"default", "*.example"}, 0},
        {"far.test", "10.10.5.5", {"*.example"}, -1},
        // Two default rules: the second. Two equal host rules: the first.
        {"far.test", "10.10.5.5", {"default", "default"}, 1},
        {"x.a.example", "10.1.2.3", {"x.a.example", "x.a.example"}, 0},
        {"x.a.example", "10.1.2.3", {"10.1.2.3", "x.a.example"}, 0},
        // More components win whatever the order; fewer never replace.
        {"x.a.example", "10.1.2.3", {"*.a.example", "*.example"}, 0},
        {"x.a.example", "10.1.2.3", {"*.example", "*.a.example"}, 1},
        {"x.a.example", "10.1.2.3", {"*.example", "*.example"}, 1},
        // A domain ends at a dot boundary, with exact case.
        {"x.a.example", "10.1.2.3", {"*.ample"}, -1},
        {"x.a.example", "10.1.2.3", {"*.EXAMPLE"}, -1},
        {"x.a.example", "10.1.2.3", {"*.x.a.example"}, 0},
        // An alias resolves to its host, whose official name is tested.
        {"xa", "10.1.2.3", {"*.a.example"}, 0},
        // A name the service does not know is tested as it is.
        {"new.example", "10.9.9.9", {"*.example"}, 0},
        // A host known only by its dotted address matches no domain or host.
        {"10.9.9.9", "10.9.9.9", {"*.example", "10.9.9.9"}, 1},
        {"10.9.9.9", "10.9.9.9", {"default", "*.9"}, 0},
        // Network rules: group-wise prefixes and network names; the first stays.
        {"x.a.example", "10.1.2.3", {"10.1.0.0"}, 0},
        {"far.test", "10.10.5.5", {"10.1.0.0"}, -1},
        {"far.test", "101.2.3.4", {"10.0.0.0"}, -1},
        {"x.a.example", "10.1.2.3", {"0.0.0.0"}, -1},
        {"x.a.example", "10.1.2.3", {"lab"}, 0},
        {"far.test", "10.10.5.5", {"lab"}, -1},
        {"x.a.example", "10.1.2.3", {"10.1.0.0", "10.0.0.0"}, 0},
        // Precedence: host over network over domain over default.
        {"x.a.example", "10.1.2.3", {"x.a.example", "10.0.0.0", "*.example", "default"}, 0},
        {"x.a.example", "10.1.2.3", {"default", "*.example", "10.0.0.0", "x.a.example"}, 3},
        {"x.a.example", "10.1.2.3", {"10.0.0.0", "*.a.example", "default"}, 0},
        {"x.a.example", "10.1.2.3", {"*.a.example", "10.0.0.0"}, 1},
        // Without an address no network rule can match.
        {"x.a.example", nullptr, {"10.0.0.0", "default"}, 1},
        // A host rule names the host by its official name or an alias.
        {"x.a.example", "10.1.2.3", {"xa"}, 0},
        {"y.example", "10.2.0.5", {"xa"}, -1},
    };
    for (const auto& c : cases) {
        session s = remote(c.name, c.addr);
        std::vector<host_perms> rules;
        for (const std::string& p : c.patterns) {
            host_perms r;
            r.pattern = p;
            rules.push_back(r);
        }
        std::string desc = std::string(c.name) + ":";
        for (const std::string& p : c.patterns) desc += " " + p;
        EXPECT_EQ(choose_host_rule(s, rules), c.chosen) << desc;
    }
}

TEST_F(PermsTest, MatchStateLastsAcrossLookups) {
    session s = remote("x.a.example", "10.1.2.3");
    ASSERT_TRUE(host_pattern_match(s, "10.1.2.3"));
    EXPECT_EQ(s.match.best_level, 4);
    // A later lookup in the same session cannot fall back to a weaker rule.
    EXPECT_FALSE(host_pattern_match(s, "default"));
    EXPECT_FALSE(host_pattern_match(s, "*.example"));
    EXPECT_FALSE(host_pattern_match(s, "10.0.0.0"));
}

// Each distinct question goes to the name service once per identification,
// however many rules ask it; the choice is the same as with fresh answers.
TEST_F(PermsTest, RulesAskEachLookupOnce) {
    struct {
        const char* name;
        std::vector<std::string> patterns;
        int chosen;
        int lookups;  // distinct questions asked
    } cases[] = {
        // Every domain rule looks up the remote host's name: one question.
        {"x.a.example", {"*.example", "*.a.example", "*.x.a.example"}, 2, 1},
        // A host rule naming the host asks that same question.
        {"x.a.example", {"*.example", "xa", "x.a.example"}, 1, 2},
        // An unknown name is asked as a host and as a network, once each.
        {"x.a.example", {"nohost", "*.example", "nohost", "*.a.example"}, 3, 3},
        // A dotted pattern other than the address: by address and as a
        // network name, once each.
        {"x.a.example", {"10.2.0.5", "10.2.0.5", "10.1.2.3"}, 2, 2},
    };
    for (const auto& c : cases) {
        session s = remote(c.name, "10.1.2.3");
        std::vector<host_perms> rules;
        std::string desc;
        for (const std::string& p : c.patterns) {
            host_perms r;
            r.pattern = p;
            rules.push_back(r);
            desc += " " + p;
        }
        fake.lookups = 0;
        EXPECT_EQ(choose_host_rule(s, rules), c.chosen) << desc;
        EXPECT_EQ(fake.lookups, c.lookups) << desc;
    }
    // A new identification asks again.
    session s = remote("x.a.example", "10.1.2.3");
    fake.lookups = 0;
    EXPECT_TRUE(host_pattern_match(s, "*.example"));
    EXPECT_EQ(fake.lookups, 1);
}

TEST_F(PermsTest, ClientRulesLastMatchWins) {
    using rules_t = std::vector<client_perms>;
    const rules_t deny_all_but_xcd = {{"-", "-", "-", CLIENT_DISALLOW}, {"xcd", "-", "-", CLIENT_ALLOW}};
    const rules_t deny_range = {{"xcd", "1.0", "2.0", CLIENT_DISALLOW}};
    const rules_t hang_old = {{"xcd", "-", "-", CLIENT_HANG}, {"xcd", "1.0", "-", CLIENT_ALLOW}};
    struct {
        const rules_t* rules;
        const char* client;
        const char* version;
        int iface;
        int expect;
    } cases[] = {
        {&deny_all_but_xcd, "xcd", "1.0", IF_VELKP, CLIENT_ALLOW},
        {&deny_all_but_xcd, "other", "1.0", IF_VELKP, CLIENT_DISALLOW},
        {&deny_all_but_xcd, "XCD", "1.0", IF_VELKP, CLIENT_DISALLOW},
        {&deny_range, "xcd", "1.5", IF_VELKP, CLIENT_DISALLOW},
        {&deny_range, "xcd", "2.0b1", IF_VELKP, CLIENT_DISALLOW},
        {&deny_range, "xcd", "2.0", IF_VELKP, CLIENT_DISALLOW},
        {&deny_range, "xcd", "1.0", IF_VELKP, CLIENT_DISALLOW},
        {&deny_range, "xcd", "2.0pl0", IF_VELKP, CLIENT_ALLOW},
        {&deny_range, "xcd", "0.9", IF_VELKP, CLIENT_ALLOW},
        {&deny_range, "xcd", "1.0a1", IF_VELKP, CLIENT_ALLOW},
        {&deny_range, "ycd", "1.5", IF_VELKP, CLIENT_ALLOW},
        {&hang_old, "xcd", "1.2", IF_VELKP, CLIENT_ALLOW},
        {&hang_old, "xcd", "0.5", IF_VELKP, CLIENT_HANG},
        // The rules belong to one interface; others have none of them.
        {&deny_range, "xcd", "1.5", IF_HTTP, CLIENT_ALLOW},
        {&deny_range, "xcd", "1.5", IF_UNKNOWN, CLIENT_ALLOW},
    };
    for (const auto& c : cases) {
        for (auto& list : cfg_mut().client_rules) list.clear();
        cfg_mut().client_rules[IF_VELKP] = *c.rules;
        EXPECT_EQ(ck_client_perms(c.client, c.version, c.iface), c.expect)
            << c.client << " " << c.version << " on interface " << c.iface;
    }
}

TEST_F(PermsTest, PostAndDupDirectories) {
    struct {
        const char* postdir;
        const char* dupdir;
        int pw;
        bool post_denied, update_denied, save_dups_before;
        bool post_denied_after, save_dups_after;
    } cases[] = {
        {"", "/d", PW_NONE, false, false, false, true, true},
        {"", "/d", PW_REQUIRED, false, false, false, false, false},
        {"/p", "", PW_NONE, false, false, true, false, false},
        {"/p", "", PW_NONE, false, true, true, false, true},
        {"/p", "", PW_REQUIRED, false, false, true, false, true},
        {"/p", "/d", PW_NONE, false, false, false, false, true},
        {"/p", "/d", PW_NONE, false, true, false, false, false},
        {"/p", "/d", PW_REQUIRED, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        cfg_mut().postdir = c.postdir;
        cfg_mut().dupdir = c.dupdir;
        cfg_mut().save_dups = c.save_dups_before;
        host_perms rec;
        rec.pw = c.pw;
        rec.post_denied = c.post_denied;
        rec.update_denied = c.update_denied;
        check_post_dirs(rec);
        std::string desc = std::string("post '") + c.postdir + "' dup '" + c.dupdir + "' pw " +
                           std::to_string(c.pw) + " update denied " +
                           std::to_string(c.update_denied);
        EXPECT_EQ(rec.post_denied, c.post_denied_after) << desc;
        EXPECT_EQ(cfg().save_dups, c.save_dups_after) << desc;
    }
}

TEST_F(PermsTest, IdentifiesRemoteHost) {
    struct {
        int iface;
        const char* remote_addr;  // REMOTE_ADDR, nullptr: unset
        const char* given;
        const char* name;
        bool no_addr, unresolved;
    } cases[] = {
        {IF_HTTP, "10.1.2.3", nullptr, "x.a.example", false, false},
        {IF_HTTP, "10.9.9.9", nullptr, "10.9.9.9", false, true},
        {IF_HTTP, "10.9.9.9", "given.host", "given.host", false, false},
        {IF_HTTP, nullptr, nullptr, "localhost", true, true},
        {IF_HTTP, "not-an-address", nullptr, "localhost", true, true},
        {IF_NONE, "10.1.2.3", nullptr, "localhost", true, true},
        {IF_EMAIL, nullptr, "mail.example", "mail.example", true, false},
        // A reverse record whose name does not resolve back to the address
        // names nobody: the peer is its address, even with a name given.
        {IF_HTTP, "10.6.6.6", nullptr, "10.6.6.6", false, true},
        {IF_HTTP, "10.6.6.6", "given.host", "10.6.6.6", false, true},
        {IF_HTTP, "10.8.8.8", nullptr, "10.8.8.8", false, true},
        {IF_HTTP, "10.2.0.6", nullptr, "y2.example", false, false},
    };
    fake.reverse = {
        {ip("10.6.6.6"), {"x.a.example", {}, {ip("10.6.6.6")}}},  // forward: 10.1.2.3
        {ip("10.8.8.8"), {"gone.example", {}, {ip("10.8.8.8")}}},  // no forward record
    };
    fake.hosts.push_back({"y2.example", {}, {ip("10.2.0.5"), ip("10.2.0.6")}});
    for (const auto& c : cases) {
        if (c.remote_addr != nullptr)
            setenv("REMOTE_ADDR", c.remote_addr, 1);
        else
            unsetenv("REMOTE_ADDR");
        session s;
        std::string got = identify_remote(s, c.iface, c.given);
        const remote_identity& r = s.remote;
        std::string desc = std::string("iface ") + std::to_string(c.iface) + " addr " +
                           (c.remote_addr ? c.remote_addr : "-");
        EXPECT_EQ(got, c.name) << desc;
        EXPECT_EQ(r.name, c.name) << desc;
        EXPECT_EQ(r.no_addr, c.no_addr) << desc;
        EXPECT_EQ(r.name_unresolved, c.unresolved) << desc;
    }

    // A forged name gets neither its host's rule nor its domain's.
    const std::vector<std::string> patterns = {"default", "x.a.example", "*.a.example"};
    std::vector<host_perms> rules;
    for (const std::string& p : patterns) {
        host_perms r;
        r.pattern = p;
        rules.push_back(r);
    }
    for (auto [addr, chosen] : {std::pair{"10.6.6.6", 0}, std::pair{"10.1.2.3", 1}}) {
        setenv("REMOTE_ADDR", addr, 1);
        session s;
        identify_remote(s, IF_HTTP, nullptr);
        EXPECT_EQ(choose_host_rule(s, rules), chosen) << addr;
    }

    // Names are kept to 64 characters.
    setenv("REMOTE_ADDR", "10.7.7.7", 1);
    session s;
    std::string longname = identify_remote(s, IF_HTTP, nullptr);
    EXPECT_EQ(longname, std::string(64, 'h'));
}

// The user file of a connection, in a work directory of its own.
class UserFileTest : public workdir_test {
protected:
    void SetUp() override {
        workdir_test::SetUp();
        saved_pid = proc().pid;
        proc().pid = getpid();
        cfg_mut().users = 5;
    }
    void TearDown() override {
        proc().pid = saved_pid;
        workdir_test::TearDown();
    }
    static std::string text(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    pid_t saved_pid = 0;
};

// The file is the session's: the hello rewrites only the file of the session
// that made it, a second check makes no second one, and the exit clean-up
// removes it through the record the session registered.
TEST_F(UserFileTest, BelongsToTheSessionThatMadeIt) {
    const std::string path = user_file_path(static_cast<int>(getpid()));
    session a;
    a.remote.name = "peer.example";
    user_limit_check(a);
    ASSERT_EQ(a.user_file.path, path);
    EXPECT_EQ(a.active_users, 0);
    EXPECT_EQ(text(path), "unknown unknown - peer.example");

    session b;  // no file of its own
    user_file_record(b, "other", "host", "client", "elsewhere");
    EXPECT_EQ(text(path), "unknown unknown - peer.example");

    struct {
        const char* user;
        const char* want;
    } hellos[] = {
        {"someone", "someone h c peer.example "},
        {"u", "u h c peer.example "},  // shorter: the rest of the old text is cut
    };
    for (const auto& c : hellos) {
        user_file_record(a, c.user, "h", "c", "peer.example");
        EXPECT_EQ(text(path), c.want) << c.user;
    }

    user_limit_check(a);
    EXPECT_EQ(count_users(), 1);

    ASSERT_NE(exit_hooks_registry().remove_user_file, nullptr);
    exit_hooks_registry().remove_user_file();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(a.user_file.path.empty());
    EXPECT_EQ(a.user_file.fd, -1);
    exit_hooks_registry().remove_user_file();  // nothing registered any more
}

TEST(UserId, IsCrcOfUserHostAndRemote) {
    // printf 'a b c' | cksum prints 3880478988; the user id is its complement.
    EXPECT_EQ(make_user_id("a", "b", "c"), ~3880478988u);
    EXPECT_NE(make_user_id("a", "b", "c"), make_user_id("a", "b", "d"));
}

}  // namespace
