// scripts/demo and scripts/connect as a new user runs them (with this
// build's velkd and the work directories in a temporary directory): each
// port gets its own work directory with a copy of the sample database, the
// tracked sample is never written, the generated access file has its own
// header, the printed hint is a session in the order the server accepts,
// and scripts/connect carries that session and ends with the connection.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"

using namespace velktest;
namespace fs = std::filesystem;

namespace {

std::string src(const std::string& rel) { return std::string(source_dir()) + "/" + rel; }

// Every file of a tree with its contents and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        stat(e.path().c_str(), &st);
        out[e.path().string()] = std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec) + ":" +
                                 read_file(e.path().string());
    }
    return out;
}

class Demo : public ::testing::Test {
protected:
    std::string root;               // holds the work directories
    std::vector<pid_t> daemons;     // every demo server started

    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char tmpl[] = "/tmp/velkd-demo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        for (pid_t p : daemons) stop_pid(p, 3000);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (!root.empty()) fs::remove_all(root);
    }

    // Runs scripts/demo on the port; the daemon's pid (from the "Stop:" line)
    // is recorded for TearDown.
    run_result demo(int port) {
        spawn_options o;
        o.env = {{"VELKD_DEMO_WORK", root}, {"VELKD_DEMO_VELKD", velkd_binary()}};
        o.timeout_ms = 60000;
        run_result r = run_program(src("scripts/demo"), {std::to_string(port)}, o);
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(R"(\nStop: +kill ([0-9]+)\n)")))
            daemons.push_back(static_cast<pid_t>(std::stol(m[1])));
        return r;
    }
    std::string work(int port) const { return root + "/" + std::to_string(port); }
};

TEST_F(Demo, ServesItsOwnCopyAndLeavesTheSampleAlone) {
    const auto sample_before = snapshot(src("examples/demo/db"));
    ASSERT_FALSE(sample_before.empty());

    const int port = free_port();
    ASSERT_GT(port, 0);
    run_result r = demo(port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(daemons.size(), 1u) << r.out;

    // The hint: hello first, then the commands that need it; where it
    // listens and whom it lets in.
    const std::size_t hello = r.out.find("velk hello me here demo 1.0");
    ASSERT_NE(hello, std::string::npos) << r.out;
    EXPECT_LT(hello, r.out.find("velk lscat")) << r.out;
    EXPECT_LT(hello, r.out.find("velk read rock 2803b004")) << r.out;
    EXPECT_NE(r.out.find("scripts/connect " + std::to_string(port)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("every network interface"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lets in only this\nhost"), std::string::npos) << r.out;

    // Its access file names the copy in its own work directory, and begins
    // with its own header, not the template's explanation.
    const std::string access = read_file(work(port) + "/access");
    EXPECT_NE(access.find("\nvelkdir: " + work(port) + "/db\n"), std::string::npos) << access;
    EXPECT_NE(access.find("\nworkdir: " + work(port) + "\n"), std::string::npos) << access;
    EXPECT_EQ(access.find('@'), std::string::npos) << access;
    EXPECT_EQ(template_header_lines(read_file(src("examples/demo/access.in")), access),
              std::vector<std::string>{});
    EXPECT_EQ(access.rfind("# Access file of the velkd demo on port " + std::to_string(port), 0),
              0u)
        << access;

    // A session through scripts/connect, in the order of the hint.
    spawn_options o;
    o.stdin_text = "velk hello me here demo 1.0\nvelk lscat\nvelk read rock 2803b004\nquit\n";
    run_result c = run_program(src("scripts/connect"), {std::to_string(port)}, o);
    EXPECT_EQ(c.status, 0) << c.err;
    // The reply codes, in order (the first line of each reply).
    std::vector<std::string> codes;
    const std::regex code_line(R"((^|\n)([0-9]{3}) )");
    for (std::sregex_iterator it(c.out.begin(), c.out.end(), code_line), end; it != end; ++it)
        codes.push_back((*it)[2]);
    EXPECT_EQ(codes, (std::vector<std::string>{"200", "200", "210", "210", "230"})) << c.out;
    EXPECT_NE(c.out.find("\nrock\r\n"), std::string::npos) << c.out;

    // Typed at a terminal, the input stays open after quit: scripts/connect
    // still ends as soon as the server closes the connection.
    const std::string fifo = root + "/typed";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int typing = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(typing, 0);
    background_io io;
    io.in = fifo;
    io.out = root + "/connect.out";
    pid_t client = spawn_background(src("scripts/connect"),
                                    {"scripts/connect", std::to_string(port)}, io);
    ASSERT_GT(client, 0);
    ASSERT_EQ(write(typing, "quit\n", 5), 5);
    std::optional<int> ended = wait_pid(client, 5000);
    stop_pid(client, 0);
    close(typing);
    EXPECT_EQ(ended, std::optional<int>(0));
    EXPECT_NE(read_file(io.out).find(" Closing connection.  Goodbye.\r\n"), std::string::npos)
        << read_file(io.out);

    // A repairing check rewrites every valid entry of the copy; the tracked
    // sample stays as it was.
    const auto copy_before = snapshot(work(port) + "/db");
    run_result check = run_velkd({"-a", work(port) + "/access", "-c", "1", "2"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(snapshot(work(port) + "/db"), copy_before);
    EXPECT_EQ(snapshot(src("examples/demo/db")), sample_before);
}

TEST_F(Demo, EachPortHasItsOwnWorkDirectory) {
    const int first = free_port();
    ASSERT_GT(first, 0);
    run_result a = demo(first);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    int second = free_port();
    for (int i = 0; i < 10 && second == first; i++) second = free_port();
    ASSERT_NE(second, first);
    run_result b = demo(second);
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    ASSERT_EQ(daemons.size(), 2u);
    EXPECT_NE(daemons[0], daemons[1]);

    // Two work directories, each named by its own access file; a session on
    // the second is logged in the second's log only.
    EXPECT_NE(read_file(work(first) + "/access").find("workdir: " + work(first) + "\n"),
              std::string::npos);
    EXPECT_NE(read_file(work(second) + "/access").find("workdir: " + work(second) + "\n"),
              std::string::npos);
    spawn_options o;
    o.stdin_text = "velk hello second here demo 1.0\nquit\n";
    run_result c = run_program(src("scripts/connect"), {std::to_string(second)}, o);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(eventually([&] {
        return read_file(work(second) + "/server/log").find("second@here") != std::string::npos;
    }));
    EXPECT_EQ(read_file(work(first) + "/server/log").find("second@here"), std::string::npos);

    // The same port again is refused while its demo runs.
    run_result again = demo(first);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("port " + std::to_string(first) + " is already in use"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(daemons.size(), 2u);
}

}  // namespace
