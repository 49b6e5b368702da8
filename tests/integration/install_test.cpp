// cmake --install into a temporary prefix: what lands where, with which
// modes, nothing outside the prefix, and the installed program serving the
// installed sample database with the installed example access file. Also
// what an installation build compiles, and where scripts/test keeps the
// output of its configure step.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace velktest;
namespace fs = std::filesystem;

namespace {

// cmake from PATH (the one that configured the build tree works as well).
std::string find_cmake() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string cand = dirs.substr(start, colon - start) + "/cmake";
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = colon + 1;
    }
    return "";
}

// One installation per test suite: installing takes a moment.
class Install : public ::testing::Test {
protected:
    static std::string root, prefix;
    static run_result result;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/velkd-install-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root = tmpl;
        prefix = root + "/usr/local";
        std::string cmake = find_cmake();
        if (cmake.empty()) return;
        std::string build = fs::path(velkd_binary()).parent_path().string();
        spawn_options o;
        o.timeout_ms = 60000;
        result = run_program(cmake, {"--install", build, "--prefix", prefix}, o);
    }
    static void TearDownTestSuite() {
        if (!root.empty()) fs::remove_all(root);
    }
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }
    static std::string at(const std::string& rel) { return prefix + "/" + rel; }
};
std::string Install::root, Install::prefix;
run_result Install::result;

TEST_F(Install, FilesAndModes) {
    struct row {
        const char* path;
        mode_t mode;  // permission bits that must be exactly these; 0: any
        bool executable;
    };
    const row rows[] = {
        {"sbin/velkd", 0, true},
        {"share/man/man8/velkd.8", 0, false},
        {"share/man/man5/velkd-access.5", 0, false},
        {"share/man/man5/velkd-sites.5", 0, false},
        {"share/man/man7/velkp.7", 0, false},
        {"share/doc/velkd/README.md", 0, false},
        {"share/doc/velkd/xinetd.conf.example", 0, false},
        {"share/velkd/examples/access", 0, false},
        {"share/velkd/examples/access.in", 0, false},
        {"share/velkd/examples/sites", 0, false},
        {"share/velkd/examples/passwd", 0600, false},
        {"share/velkd/examples/db/rock/2803b004", 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        struct stat st;
        ASSERT_EQ(stat(at(r.path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (r.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, r.mode);
        }
        EXPECT_EQ((st.st_mode & S_IXUSR) != 0, r.executable);
    }
    for (const char* d : {"var/lib/velkd/work", "var/lib/velkd/post", "var/lib/velkd/dup"})
        EXPECT_TRUE(fs::is_directory(at(d))) << d;
}

TEST_F(Install, NothingOutsideThePrefix) {
    // The temporary root holds the prefix and nothing else.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"usr"});
    // Every path the example access file names lies under the prefix.
    std::string access = read_file(at("share/velkd/examples/access"));
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(access.find('@'), std::string::npos);
    int paths = 0;
    for (std::size_t p = 0; (p = access.find(": /", p)) != std::string::npos; p += 3) {
        paths++;
        EXPECT_EQ(access.compare(p + 2, prefix.size(), prefix), 0)
            << access.substr(p, access.find('\n', p) - p);
    }
    EXPECT_EQ(paths, 6);
}

// The installed access file begins with a header of its own: the
// template's explanation of its placeholder words is not pasted in with
// real paths, and access.in keeps it.
TEST_F(Install, AccessFileHasItsOwnHeader) {
    const std::string tmpl = read_file(std::string(source_dir()) + "/examples/access");
    const std::string access = read_file(at("share/velkd/examples/access"));
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(template_header_lines(tmpl, access), std::vector<std::string>{});
    EXPECT_EQ(access.rfind("# Example access file for velkd", 0), 0u) << access;
    EXPECT_NE(access.find("from\n# access.in"), std::string::npos) << access;
    EXPECT_EQ(read_file(at("share/velkd/examples/access.in")), tmpl);
    // Every setting line of the template is there.
    auto settings = [](const std::string& text) {
        int n = 0;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) n += !l.empty() && l[0] != '#' ? 1 : 0;
        return n;
    };
    EXPECT_EQ(settings(access), settings(tmpl));
    EXPECT_GT(settings(tmpl), 10);
}

TEST_F(Install, InstalledProgramRunsTheExample) {
    const std::string velkd = at("sbin/velkd");
    const std::string access = at("share/velkd/examples/access");

    // Maintenance: the hash file build for inexact lookups.
    run_result f = run_program(velkd, {"-a", access, "-f"});
    ASSERT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_TRUE(fs::exists(at("var/lib/velkd/work/server/fuzzy_index")));

    // The key tool.
    run_result k = run_program(velkd, {"-k"});
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(k.out.size(), std::string("New key: ").size() + 32 + 1) << k.out;

    // A lookup session over loopback, as a super-server starts it.
    inetd_session s(velkd, {"-a", access});
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.read_reply().code(), 200);
    ASSERT_TRUE(s.send_line("velk hello me here demo 1.0"));
    EXPECT_EQ(s.read_reply().code(), 200);
    // Inexact: no entry has this disc ID, two are close to it.
    ASSERT_TRUE(
        s.send_line("velk query 7508f50a 10 181 10747 36292 61014 72763 83425 93497 113028 125416 "
                    "145066 2295"));
    reply q = s.read_reply();
    EXPECT_EQ(q.code(), 211) << q.line;
    EXPECT_EQ(q.body.size(), 2u);
    ASSERT_TRUE(s.send_line("velk read jazz 6f08f40a"));
    reply r = s.read_reply();
    EXPECT_EQ(r.code(), 210) << r.line;
    EXPECT_TRUE(r.complete);
    ASSERT_TRUE(s.send_line("quit"));
    EXPECT_EQ(s.read_reply().code(), 230);
    EXPECT_EQ(s.wait_exit(), 0);

    std::string log = read_file(at("var/lib/velkd/work/server/log"));
    EXPECT_NE(log.find("Done creating hash file."), std::string::npos) << log;
}

TEST_F(Install, InstalledManPagesAreFound) {
    if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man-db is not installed";
    spawn_options o;
    o.env = {{"MANPATH", at("share/man")}, {"MANWIDTH", "80"},  {"LC_ALL", "C.UTF-8"},
             {"MAN_DISABLE_SECCOMP", "1"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
    for (const char* page : {"8 velkd", "5 velkd-access", "5 velkd-sites", "7 velkp"}) {
        SCOPED_TRACE(page);
        std::string sec(page, 1), name(page + 2);
        run_result r = run_program("/usr/bin/man", {"-w", sec, name}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(at("share/man/man" + sec + "/" + name + "." + sec), 0), 0u) << r.out;
    }
}

// ---- Build ------------------------------------------------------------------

// A fresh temporary directory, removed with the object.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/velkd-build-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~scratch_dir() {
        if (!path.empty()) fs::remove_all(path);
    }
};

// A build with the tests off (the one docs/install.md gives) has no
// benchmark or load-generator targets; with the tests on they are there.
TEST(Build, InstallBuildCompilesNoBenchmarks) {
    std::string cmake = find_cmake();
    ASSERT_FALSE(cmake.empty());
    scratch_dir d;
    ASSERT_FALSE(d.path.empty());
    spawn_options o;
    o.timeout_ms = 60000;
    for (bool tests : {false, true}) {
        SCOPED_TRACE(tests ? "tests on" : "tests off");
        const std::string dir = d.path + (tests ? "/on" : "/off");
        run_result c = run_program(cmake,
                                   {"-S", source_dir(), "-B", dir, "-G", "Ninja",
                                    std::string("-DVELKD_TESTS=") + (tests ? "ON" : "OFF")},
                                   o);
        ASSERT_EQ(c.status, 0) << c.out << c.err;
        run_result t = run_program(cmake, {"--build", dir, "--", "-t", "targets", "all"}, o);
        ASSERT_EQ(t.status, 0) << t.err;
        std::set<std::string> targets;
        std::istringstream in(t.out);
        for (std::string l; std::getline(in, l);) targets.insert(l.substr(0, l.find(':')));
        EXPECT_EQ(targets.count("velkd"), 1u);
        bool bench = false;
        for (const std::string& name : targets)
            if (name == "loadgen" || name == "baseline_server" ||
                (name.size() > 6 && name.compare(name.size() - 6, 6, "_bench") == 0))
                bench = true;
        EXPECT_EQ(bench, tests);
    }
}

// scripts/test's configure step, run with a stand-in cmake, leaves its
// output inside the build tree and nothing beside it in the checkout.
TEST(Build, TestScriptKeepsConfigureLogInTheBuildTree) {
    scratch_dir d;
    ASSERT_FALSE(d.path.empty());
    fs::create_directories(d.path + "/bin");
    {
        std::ofstream fake(d.path + "/bin/cmake");
        fake << "#!/bin/sh\necho \"configured: $*\"\n";
    }
    ASSERT_EQ(chmod((d.path + "/bin/cmake").c_str(), 0755), 0);
    const std::string script = std::string(source_dir()) + "/scripts/test";
    spawn_options o;
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", d.path + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}};
    run_result r = run_program(
        "/bin/bash",
        {"-c",
         "eval \"$(sed -n '/^configure_build() {/,/^}/p' \"$1\")\"; ROOT=$2 JOBS=1; "
         "configure_build \"$2/build-test\"",
         "configure", script, d.path},
        o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(d.path)) top.insert(e.path().filename());
    EXPECT_EQ(top, (std::set<std::string>{"bin", "build-test"}));
    EXPECT_NE(read_file(d.path + "/build-test/configure.log").find("configured: -S"),
              std::string::npos);
}

}  // namespace
