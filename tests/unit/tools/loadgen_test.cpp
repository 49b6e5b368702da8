// bench/loadgen against bench/baseline_server on loopback: the sessions of a
// script are run and counted, and every reply the dialogue does not expect
// (a near query answered as exact, a refused connection) is an error.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/net.h"
#include "support/unit_env.h"

namespace {

// Starts a baseline_server on a free port for each test, runs loadgen against it through the
// shell, and checks the exit status and parts of the printed text. SetUp picks the port before it
// forks, since the server and every loadgen command line need the same number, and waits for the
// server's log to say that it is listening. run adds error output to the captured text, so usage
// and error messages can be matched too, and returns -1 when the command could not be started or
// did not exit normally.
int run(const std::string& cmd, std::string& out) {
    std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    out.clear();
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class LoadgenTest : public workdir_test {
protected:
    int port = -1;
    // Above zero only while there is a server to stop. stop_server sets it back to -1, so the call
    // from TearDown does nothing after a test has stopped the server itself.
    pid_t server = -1;

    void SetUp() override {
        workdir_test::SetUp();
        port = velktest::free_port();
        ASSERT_GT(port, 0);
        const std::string log = dir + "/baseline.out";
        server = fork();
        if (server == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // _exit and not exit: the child is a copy of the test process and must not run its
            // exit handlers or flush its buffered output a second time.
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
            const std::string p = std::to_string(port);
            execl(VELK_BASELINE, VELK_BASELINE, "-p", p.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(server, 0);
        // Ready once it says so; at most five seconds.
        for (int i = 0; i < 500; i++) {
            // Opened afresh in each round. The child creates the file, so it may not exist yet,
            // which simply reads as empty text.
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("listening") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "baseline_server did not start";
    }

    void TearDown() override {
        stop_server();
        workdir_test::TearDown();
    }

    void stop_server() {
        if (server <= 0) return;
        kill(server, SIGTERM);
        int st = 0;
        for (int i = 0; i < 200 && waitpid(server, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the loop already reaped the server, this returns -1 and not 0, so SIGKILL is never
        // sent to a pid that may belong to another process by now. 0 means it outlasted the two
        // seconds of grace.
        if (waitpid(server, &st, WNOHANG) == 0) {
            kill(server, SIGKILL);
            waitpid(server, &st, 0);
        }
        server = -1;
    }

    std::string script(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a command uses the path.
        std::ofstream(path) << text;
        return path;
    }

    std::string loadgen(const std::string& args) {
        return std::string(VELK_LOADGEN) + " -p " + std::to_string(port) + " -w 2000 -t 10 " + args;
    }
};

TEST_F(LoadgenTest, CountsSessionsAndChecksEveryReply) {
    const std::string exact = script("exact", "exact rock 10025602 2 150 20000 600\n"
                                              "exact misc 02012a01 1 150 300\n");
    const std::string near = script("near", "near 10025603 2 152 20003 600\n");
    const std::string empty = script("empty", "# nothing here\n");
    struct {
        std::string args;
        int status;
        // The space at the end of the counts matters: "errors=0 " or "concurrency=1 " can't match
        // the start of a longer number. In the row with both scripts, five sessions share two
        // exact lines and one near line; taken in turn, the near one comes up once, hence one
        // error.
        std::vector<std::string> expect;
    } const cases[] = {
        {"-c 1 -n 10 " + exact, 0, {"concurrency=1 ", "sessions=10 errors=0 "}},
        {"-c 4 -n 40 " + exact, 0, {"concurrency=4 ", "sessions=40 errors=0 "}},
        // The baseline answers every query as exact: wrong for a near miss.
        {"-c 2 -n 4 " + near, 1, {"sessions=4 errors=4 ", "error 4 x near query: 200"}},
        {"-n 5 " + exact + " " + near, 1, {"sessions=5 errors=1 "}},
        {"-n 5 " + empty, 2, {"no sessions"}},
        {"-c 0 -n 5 " + exact, 2, {"usage"}},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(run(loadgen(c.args), out), c.status) << c.args << "\n" << out;
        for (const std::string& e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << c.args << "\n" << out;
    }

    // With the server gone every session fails at connect.
    stop_server();
    std::string out;
    EXPECT_EQ(run(loadgen("-n 3 " + exact), out), 1);
    EXPECT_NE(out.find("error 3 x connect"), std::string::npos) << out;
}

}  // namespace
