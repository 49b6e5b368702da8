// The systemd units shipped in docs/systemd/ and examples/scaling/systemd/:
// every unit passes systemd-analyze verify, and the socket-activated
// service's command line, run the way its socket starts it
// (systemd-socket-activate --inetd --accept on a loopback port), serves a
// velkp session. Skipped when the systemd tools are missing.
#include <unistd.h>


#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"

using namespace velktest;
namespace fs = std::filesystem;

namespace {

// Checks the shipped systemd units without installing them. One test copies each unit into a
// temporary install, with the binary's path replaced, and has systemd-analyze verify all the
// copies in one run. The other takes the command line from the service's ExecStart, swaps in the
// binary under test and a temporary access file, runs it under systemd-socket-activate and talks
// to it as a client. Both read the units straight from the source tree, so an edit there changes
// what is tested.
const char* const kActivate = "/usr/bin/systemd-socket-activate";
const char* const kAnalyze = "/usr/bin/systemd-analyze";
const char* const kInstalledBinary = "/usr/local/sbin/velkd";

std::string units_dir() {
    return std::string(source_dir()) + "/docs/systemd";
}

// The value of "Key=" in a unit file, or empty.
std::string unit_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    // The match is a prefix test at the start of a line, so "ListenStream=888" gives "888" for
    // ListenStream. Sections are ignored and the first of several equal keys wins.
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
}

// Splits on white space only; quotes are not understood, so a quoted argument containing a space
// would come out as two words.
std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(Systemd, UnitsVerify) {
    if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    temp_install inst;
    ASSERT_TRUE(inst.ok());
    // The units name the installed binary; point them at the one under test.
    std::vector<std::string> args = {"verify", "--man=no"};
    int units = 0;
    std::vector<fs::directory_entry> files;
    for (const std::string& dir : {units_dir(), std::string(source_dir()) + "/examples/scaling/systemd"})
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e);
    for (const auto& e : files) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        // The search starts over after each replacement, so it ends only while the replacement
        // path does not itself contain kInstalledBinary. The swap is needed because verify
        // complains about a command that is not there.
        for (std::size_t p; (p = s.find(kInstalledBinary)) != std::string::npos;)
            s.replace(p, std::strlen(kInstalledBinary), velkd_binary());
        // The file name is kept because systemd takes a unit's name and type from it.
        std::string copy = inst.root() + "/" + e.path().filename().string();
        ASSERT_TRUE(inst.write_file(copy, s));
        args.push_back(copy);
        units++;
    }
    // A lower bound, so that emptied or moved unit directories cannot let the test pass with
    // little to verify.
    EXPECT_GE(units, 13);
    run_result r = run_program(kAnalyze, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Warnings may leave the exit status at 0, so anything on the error stream fails the test too.
    EXPECT_EQ(r.err, "");
}

TEST(Systemd, SocketActivatedServiceServesASession) {
    if (access(kActivate, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    const std::string sock = read_file(units_dir() + "/velkd.socket");
    const std::string svc = read_file(units_dir() + "/velkd@.service");
    ASSERT_FALSE(sock.empty());
    ASSERT_FALSE(svc.empty());
    // These values are what the options used below stand for: Accept=yes corresponds to --accept,
    // and the socket as standard input and output to --inetd. Only the port differs, as 888 is
    // privileged.
    EXPECT_EQ(unit_value(sock, "Accept"), "yes");
    EXPECT_EQ(unit_value(sock, "ListenStream"), "888");
    EXPECT_EQ(unit_value(svc, "StandardInput"), "socket");
    EXPECT_EQ(unit_value(svc, "StandardOutput"), "socket");

    // ExecStart with the binary under test and the test's access file.
    std::vector<std::string> exec = split_words(unit_value(svc, "ExecStart"));
    ASSERT_GE(exec.size(), 3u);
    EXPECT_EQ(exec[0], kInstalledBinary);
    install_options o;
    o.rules = std::vector<std::string>{
        "host_perms: - default connect nopost noupdate noget noput nopasswd"};
    temp_install inst(o);
    ASSERT_TRUE(inst.ok());
    exec[0] = velkd_binary();
    bool access_given = false;
    // Stopping one word early guarantees that "-a" has a following word to replace. Without a
    // replacement the server would use the access file named in the unit, hence the assertion
    // after the loop.
    for (std::size_t i = 1; i + 1 < exec.size(); i++)
        if (exec[i] == "-a") {
            exec[i + 1] = inst.access_path();
            access_given = true;
        }
    ASSERT_TRUE(access_given);

    int port = free_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv_s = {kActivate, "--inetd", "--accept", "-l",
                                       "127.0.0.1:" + std::to_string(port)};
    argv_s.insert(argv_s.end(), exec.begin(), exec.end());
    const std::string out = inst.root() + "/activate.log";
    background_io io;
    io.out = io.err = out;
    pid_t pid = spawn_background(argv_s[0], argv_s, io);
    ASSERT_GE(pid, 0);

    line_client c(port, 5000);
    if (!c.ok()) {
        // FAIL returns from the test, so the background process has to be stopped first.
        stop_pid(pid, 1000);
        FAIL() << "no listener on port " << port << ": " << read_file(out);
    }
    std::string greet = c.line(5000);
    // From here on the checks are EXPECTs, so that a wrong reply still lets the test reach
    // stop_pid.
    EXPECT_EQ(greet.rfind("201 ", 0), 0u) << greet << read_file(out);
    EXPECT_NE(greet.find(" VELKP server v1.4b41PL0 ready at "), std::string::npos) << greet;
    // Both commands go out in one write; the replies are then read in the same order, 200 for the
    // greeting and 230 for quit.
    EXPECT_TRUE(c.send("velk hello me here systemd-test 1.0\r\nquit\r\n"));
    std::string hello = c.line(5000);
    EXPECT_EQ(hello.rfind("200 ", 0), 0u) << hello;
    std::string bye = c.line(5000);
    EXPECT_EQ(bye.rfind("230 ", 0), 0u) << bye;
    EXPECT_EQ(c.line(5000), "");  // the server closed the connection
    c.close_client();
    // With --accept the activator goes on listening after a session ends, so it must be stopped
    // explicitly.
    stop_pid(pid, 1000);
}

}  // namespace
