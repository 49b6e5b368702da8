// Data stays data: files put on a server (by a client's put and by velkd -p
// to a real peer, and fetched back with velkd -C) arrive whole, whatever
// their line lengths, dots and line ends; no data line ever runs as a
// command; a remote command that does not fit its line is refused before
// anything is sent; a peer that never ends its reply cannot hold velkd -l,
// -C or -t.
#include <sys/prctl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replication_peers.h"
#include "reply_peer.h"
#include "support/harness.h"
#include "support/net.h"

using namespace velktest;
using namespace peers;

namespace {

// ---- Files with every awkward line ---------------------------------------------

struct tricky_file {
    const char* name;
    std::string text;
};

std::vector<tricky_file> tricky_files() {
    std::string mixed;
    for (int n : {254, 255, 256, 300, 2047}) mixed += std::string(n, 'a') + "\n";
    mixed += ".\n..\n..x\n.x\n";
    // Lines ending in "." at and just after each 255-byte piece boundary.
    for (int n : {253, 254, 255, 509, 510, 2046}) mixed += std::string(n, 'b') + ".\n";
    mixed += std::string(255, 'c') + ".\r\n" + std::string(255, 'd') + "..\n";
    mixed += "put sites\nquit\nwin\r\n\r\nlast without line end";
    return {
        {"mixed", mixed},
        {"cr only", "first\rsecond\r.\rthird\r"},
        {"dot cr last", "x\n.\r"},
        {"dot last", "x\n."},
        {"dots last", "x\n.."},
        {"commands", "velk lscat\nput motd\nhello\n.\n"},
    };
}

// What a put stores: each line (a last one without its line feed too)
// without its trailing carriage returns and line feeds, ended by a line
// feed.
std::string stored_form(const std::string& sent) {
    std::string out;
    std::size_t at = 0;
    while (at < sent.size()) {
        std::size_t nl = sent.find('\n', at);
        std::size_t end = nl == std::string::npos ? sent.size() : nl;
        std::string line = sent.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        out += line + "\n";
        at = end + 1;
    }
    return out;
}

// The data a client sends for a file: "." added to lines that are "." or
// begin with "..", every line ended, then the terminator.
std::string dotted_body(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        if (line.back() != '\n') line += '\n';
        if (line.rfind("..", 0) == 0 || line == ".\n" || line == ".\r\n") line = "." + line;
        out += line;
        at = end;
    }
    return out + ".\r\n";
}

// The client lines the server logged ("Input: ..." messages).
std::vector<std::string> inputs(const temp_install& inst) {
    std::vector<std::string> out;
    for (const std::string& m : messages(inst))
        if (m.rfind("Input: \"", 0) == 0) out.push_back(m.substr(8, m.size() - 9));
    return out;
}

// The client lines a peer's connection logged once it has read the "quit"
// (the client may end before the peer's child has read it), the hello
// shown without its words.
std::vector<std::string> peer_inputs(const temp_install& inst) {
    eventually([&] {
        std::vector<std::string> got = inputs(inst);
        return !got.empty() && got.back() == "quit";
    });
    std::vector<std::string> got = inputs(inst);
    if (!got.empty() && got[0].rfind("velk hello ", 0) == 0) got[0] = "velk hello";
    return got;
}

void set_targets(temp_install& inst) {
    inst.set("motdfile", inst.workdir() + "/motd");
    inst.set("sitefile", inst.workdir() + "/sites");
    ASSERT_TRUE(inst.write_access());
    ASSERT_TRUE(inst.write_file(inst.workdir() + "/motd", "old\n"));
}

class Transfer : public testing::Test {
protected:
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(Transfer, PutStoresEveryLineWholeAndRunsNone) {
    for (const tricky_file& f : tricky_files()) {
        SCOPED_TRACE(f.name);
        temp_install inst;
        set_targets(inst);
        inetd_session s(inst);
        ASSERT_TRUE(s.started());
        ASSERT_EQ(s.read_reply().code(), 200);
        ASSERT_TRUE(s.send_line("put motd"));
        ASSERT_EQ(s.read_reply().code(), 320);
        ASSERT_TRUE(s.send_raw(dotted_body(f.text)));
        EXPECT_EQ(s.read_reply().line, "200 Put successful.\r\n");
        // Nothing of the data was taken for a command: the next reply is
        // the one to this line.
        s.send_line("proto");
        EXPECT_EQ(s.read_reply().line, "200 VELK protocol level: current 1, supported 4\r\n");
        s.send_line("quit");
        s.read_all(3000);
        s.wait_exit();
        EXPECT_EQ(read_file(inst.workdir() + "/motd"), stored_form(f.text));
        EXPECT_EQ(inputs(inst), (std::vector<std::string>{"put motd", "proto", "quit"}));
    }
}

TEST_F(Transfer, PutToAPeerStoresTheFileAndRunsNone) {
    daemon_site b;
    set_targets(b.inst);
    ASSERT_TRUE(b.start());
    for (const tricky_file& f : tricky_files()) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(b.inst.write_file(b.inst.log_path(), ""));
        temp_install a;
        use_site_file(a, velkp_line("localhost", b.port));
        ASSERT_TRUE(a.write_file(a.workdir() + "/motd", f.text));
        run_result r = run_velkd({"-a", a.access_path(), "-p", "localhost", "motd"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(b.inst.workdir() + "/motd"), stored_form(f.text));
        EXPECT_EQ(peer_inputs(b.inst), (std::vector<std::string>{"velk hello", "put motd", "quit"}));
        // And back through velkd -C: get sends the stored lines as they are.
        r = run_velkd({"-a", a.access_path(), "-C", "localhost", "get motd", "default"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, stored_form(f.text));
    }
}

TEST_F(Transfer, RemoteCommandThatDoesNotFitIsNotSent) {
    daemon_site b;
    ASSERT_TRUE(b.start());
    temp_install a;
    use_site_file(a, velkp_line("localhost", b.port));
    // "ver" and words of one letter: n characters in all.
    auto command = [](std::size_t n) {
        std::string c = "ver";
        while (c.size() + 2 <= n) c += " x";
        if (c.size() < n) c += "y";
        return c;
    };
    for (std::size_t n : {254u, 255u, 256u, 300u, 2047u}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(b.inst.write_file(b.inst.log_path(), ""));
        std::string cmd = command(n);
        ASSERT_EQ(cmd.size(), n);
        run_result r = run_velkd({"-a", a.access_path(), "-C", "localhost", cmd, "default"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got = peer_inputs(b.inst);
        if (n == 254) {
            EXPECT_EQ(r.out.rfind("velkd v", 0), 0u) << r.out;
            EXPECT_EQ(got, (std::vector<std::string>{"velk hello", "proto 1", cmd, "quit"}));
            continue;
        }
        EXPECT_EQ(r.out, "Unable to issue command.\n");
        EXPECT_EQ(got, (std::vector<std::string>{"velk hello", "quit"}));
        EXPECT_NE(first_with(a, "Command for localhost server longer than 254 characters: \"ver x"),
                  "");
    }
}

// ---- A peer that never ends its reply ------------------------------------------

TEST_F(Transfer, EndlessPeerReplyIsCutOff) {
    const test_entry e = make_entry(600, "Endless / Peer");
    struct row {
        const char* name;
        peer_reply reply;
        std::vector<std::string> args;
        std::string out;     // the start of what velkd prints
        std::string logged;  // the bound it logs
    } rows[] = {
        {"-l body", {"210 here it comes\r\n", "more\r\n", false, "200 hello\r\n"}, {"-l", "localhost"},
         "Log statistics for localhost:\n\nmore\n", "Reply longer than 1000000 lines."},
        {"-l continuation", {"", "210-more\r\n", false, "200 hello\r\n"}, {"-l", "localhost"},
         "Log statistics for localhost:\n\nUnable to get log stats.\n",
         "Reply longer than 1000000 lines."},
        {"-C drip", {"", "200 slow", true, "200 hello\r\n"}, {"-C", "localhost", "ver", "default"},
         "Unable to issue command.\n", "Reply not complete after 10 seconds."},
        {"-t continuation", {"", "320-more\r\n", false, "200 hello\r\n"}, {"-t", "localhost"}, "",
         "Reply longer than 1000000 lines."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        reply_peer peer(r.reply);
        ASSERT_TRUE(peer.ok());
        temp_install a;
        use_site_file(a, velkp_line("localhost", peer.port));
        a.set("xmit_time", "1");
        ASSERT_TRUE(a.write_access());
        ASSERT_TRUE(a.add_entry("misc", e.id, e.text));
        ASSERT_TRUE(a.write_file(history_path(a), "Start localhost\nmisc/" + e.id + "\n"));
        std::vector<std::string> args = {"-a", a.access_path()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = run_velkd(args, {}, "", 25000);
        EXPECT_FALSE(got.timed_out);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out.substr(0, r.out.size()), r.out);
        if (r.args[0] == "-l") {
            const std::string tail = "Unable to get log stats.\n";
            ASSERT_GE(got.out.size(), tail.size());
            EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail);
        }
        EXPECT_TRUE(has_message(a, r.logged));
    }
}

}  // namespace
