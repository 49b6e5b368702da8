// The velkp client against a real standalone velkd on a loopback port:
// greeting, hello and validation with the key both sides share, a command
// with its printed reply, writing entries (stored and refused), putting a
// server file, the refused remote update, log statistics and quit. The test
// process is the subreaper of the detached daemon, finds it by its pid and
// stops it by that pid.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codec/tea.h"
#include "core/settings.h"
#include "db/entry.h"
#include "log/log.h"
#include "net/client.h"
#include "net/remote.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/unit_env.h"

namespace {

using namespace velktest;

// The same key in two forms: KEY_TEXT goes into the server's passwd file, SHARED_KEY to the
// client. Each run of eight hex digits is one word, so the leading "01234567" is 0x01234567.
// Change both together, or validation fails.
constexpr const char* KEY_TEXT = "0123456789ABCDEF0123456789ABCDEF";
const tea_key SHARED_KEY = {{0x01234567u, 0x89ABCDEFu, 0x01234567u, 0x89ABCDEFu}};
const tea_key OTHER_KEY = {{1, 2, 3, 4}};

// Answers for "sitekey" alone, so a validated open also proves that the client passed on the label
// set in site().
std::optional<tea_key> shared_key(const char* label) {
    if (std::strcmp(label, "sitekey") == 0) return SHARED_KEY;
    return std::nullopt;
}
std::optional<tea_key> wrong_key(const char*) { return OTHER_KEY; }

std::string entry_text() { return read_file(VELKD_FIXTURES "/entries/good_two_tracks.txt"); }

// Parses a text in memory as if it were an entry file. The stream reads straight from `text`,
// which must outlive it. Null comes back if the stream cannot be opened, and `reason` is dropped,
// so callers check the pointer.
db_entry_ptr entry_from(const std::string& text) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) return nullptr;
    char reason[256] = "";
    db_entry_ptr e = db_read_entry(f, reason, 0).entry;
    std::fclose(f);
    return e;
}

class VelkpClient : public workdir_test {
protected:
    std::optional<temp_install> inst;
    int port = -1;
    pid_t daemon = -1;

    // The order matters: the process becomes subreaper before the daemon detaches, so that the
    // orphan is reparented here and can be waited for, and the access and passwd files are
    // complete before start_daemon(). Ignoring SIGPIPE turns a write to a closed socket into an
    // error instead of the end of the test process.
    void SetUp() override {
        workdir_test::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        cfg_mut().xmit_time = 5;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

        install_options o;
        // noupdate is what makes server_update() fail, sitekey makes an unvalidated put fail, and
        // disallowing badclient gets the altered entry rejected.
        o.rules = std::vector<std::string>{
            "host_perms: - default connect post noupdate get put sitekey",
            "client_perms: s disallow badclient - -",
        };
        inst.emplace(o);
        ASSERT_TRUE(inst->ok());
        inst->set("motdfile", inst->workdir() + "/motd");
        inst->set("pwdfile", inst->root() + "/passwd");
        ASSERT_TRUE(inst->write_access());
        ASSERT_TRUE(
            inst->write_file("passwd", "# shared keys\nsitekey: " + std::string(KEY_TEXT) + "\n"));
        ASSERT_EQ(chmod((inst->root() + "/passwd").c_str(), 0600), 0);
        port = free_port();
        ASSERT_GT(port, 0);
        start_daemon();
        ASSERT_GT(daemon, 0);
    }

    void TearDown() override {
        // This also runs after a failed ASSERT, so the connection may still be open and `inst` may
        // be unset.
        remote_close();
        // The daemon, then connection children left behind, by pid.
        if (inst) stop_standalone(daemon, inst->access_path(), 3000);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        inst.reset();
        workdir_test::TearDown();
    }

    void start_daemon() {
        daemon = start_standalone(inst->access_path(), port, inst->root() + "/daemon.out").pid;
    }

    // The label must match both the passwd line and shared_key(). With `validate` false the open
    // works without a key, which is why a null callback will do.
    remote_site site(bool validate = true) const {
        remote_site s;
        s.name = "localhost";
        s.port = port;
        s.validate = validate;
        s.pw_label = "sitekey";
        return s;
    }

    // Takes the eight hex digits after the first comma, the one in the "[pid,flags]" prefix:
    // "[01234,00000010] Input" gives 0x10. The first matching line decides, and 0 comes back if
    // none matched.
    std::uint32_t flags_of(const std::string& text) const {
        for (const std::string& l : log_lines()) {
            std::size_t comma = l.find(',');
            if (l.find(text) != std::string::npos && comma != std::string::npos)
                return static_cast<std::uint32_t>(std::stoul(l.substr(comma + 1, 8), nullptr, 16));
        }
        return 0;
    }
    bool logged(const std::string& text) const {
        for (const std::string& m : log_messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(VelkpClient, ValidatedSessionWritesPutsAndQuits) {
    // Opens the connection that the later server_* calls share through remote(). They take no
    // handle, so they depend on this step.
    ASSERT_TRUE(server_open(site(), shared_key));
    EXPECT_STREQ(remote().server_name, "localhost");

    // A one-line reply is printed without its code.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(server_command("ver", 1));
    std::string ver = testing::internal::GetCapturedStdout();
    EXPECT_NE(ver.find("1.4b41"), std::string::npos) << ver;
    // rfind from position 0 can match just at the start, so this shows that no reply code comes
    // before "velkd".
    EXPECT_EQ(ver.rfind("velkd", 0), 0u) << ver;
    EXPECT_EQ(ver.back(), '\n');

    // Entries: stored, refused (the connection stays usable), stored again.
    const std::string good = entry_text();
    std::string bad = good;
    // The 10 is the length of "testclient". If the fixture lost that word, replace() would throw.
    bad.replace(bad.find("testclient"), 10, "badclient");
    db_entry_ptr good_entry = entry_from(good), bad_entry = entry_from(bad);
    ASSERT_NE(good_entry, nullptr);
    ASSERT_NE(bad_entry, nullptr);
    EXPECT_EQ(server_write_entry(*good_entry, "rock", 0x10025602), write_result::stored);
    std::string stored = read_file(inst->postdir() + "/rock/10025602");
    EXPECT_NE(stored.find("DTITLE=Some Artist / Some Album\nTTITLE0=Song A\n"), std::string::npos)
        << stored;
    EXPECT_EQ(server_write_entry(*bad_entry, "misc", 0x10025602), write_result::refused);
    EXPECT_TRUE(logged("Failed to write DB entry to localhost server: unexpected server "
                       "response: 501 Entry rejected"));
    EXPECT_EQ(read_file(inst->postdir() + "/misc/10025602"), "");
    EXPECT_EQ(server_write_entry(*good_entry, "misc", 0x10025602), write_result::stored);
    EXPECT_NE(read_file(inst->postdir() + "/misc/10025602"), "");

    // A server file with lines that need stuffing arrives unchanged.
    const std::string motd = "Welcome\n.\n..two dots\n.one dot\nlast\n";
    std::FILE* f = fmemopen(const_cast<char*>(motd.data()), motd.size(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(server_put_file(f, "motd"));
    std::fclose(f);
    EXPECT_EQ(read_file(inst->workdir() + "/motd"), motd);
    std::FILE* g = fmemopen(const_cast<char*>(motd.data()), motd.size(), "r");
    EXPECT_FALSE(server_put_file(g, "other"));  // not a file the server lets us replace
    std::fclose(g);
    EXPECT_TRUE(logged("Failed to send put command to localhost server: unexpected server "
                       "response: 401 Permission denied."));

    // This host may not start the remote update: logged as information only.
    EXPECT_FALSE(server_update());
    // Two periods end this text: the server's own and one more after its reply.
    const std::string refusal = "Failed to initiate update on localhost server: unexpected "
                                "server response: 401 Permission denied..";
    EXPECT_TRUE(logged(refusal));
    EXPECT_EQ(flags_of(refusal), LOG_INFO);

    testing::internal::CaptureStdout();
    bool stats = server_log_stats();
    std::string printed = testing::internal::GetCapturedStdout();
    // Checked after the capture has ended, so that a failure message is not swallowed with the
    // captured output.
    EXPECT_TRUE(stats);
    EXPECT_FALSE(printed.empty());
    EXPECT_EQ(printed.find("\r"), std::string::npos);

    server_quit();
    EXPECT_EQ(remote().fd, -1);
}

TEST_F(VelkpClient, WrongKeyOrMissingValidationIsRefused) {
    EXPECT_FALSE(server_open(site(), wrong_key));
    EXPECT_TRUE(logged("Failed to perform validation with server: localhost"));
    // The failed open must leave no descriptor behind, since the second open below uses the same
    // shared remote().
    EXPECT_EQ(remote().fd, -1);

    // Without validation the session opens, but server files may not be put.
    ASSERT_TRUE(server_open(site(false), nullptr));
    const std::string motd = "hello\n";
    std::FILE* f = fmemopen(const_cast<char*>(motd.data()), motd.size(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(server_put_file(f, "motd"));
    std::fclose(f);
    EXPECT_TRUE(logged("Failed to send put command to localhost server: unexpected server "
                       "response: 401 Permission denied."));
    server_quit();
    EXPECT_EQ(read_file(inst->workdir() + "/motd"), "");
}

}  // namespace
