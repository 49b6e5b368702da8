// cmake --install into a temporary prefix: what lands where, with which
// modes, nothing outside the prefix, and the installed program serving the
// installed sample database with the installed example access file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
    for (const char* page : {"8 velkd", "5 velkd-access", "5 velkd-sites"}) {
        SCOPED_TRACE(page);
        std::string sec(page, 1), name(page + 2);
        run_result r = run_program("/usr/bin/man", {"-w", sec, name}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(at("share/man/man" + sec + "/" + name + "." + sec), 0), 0u) << r.out;
    }
}

}  // namespace
