/*
 * Checks cksum_crc, one function whose mode decides what its data pointer means: a buffer, a text,
 * an open stream, a descriptor, or a piece within a start, update, finish sequence. That sequence
 * keeps state between calls, so their order matters. Results are compared with known values, with
 * each other and with what the system's cksum utility prints for files in a scratch directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/crc.h"
#include "codec_run.h"

namespace {

// len goes in as the buffer's size and must come back the same. The checks are EXPECT because the
// fatal ASSERT macros need a function that returns void.
std::uint32_t crc_of(const std::string& s) {
    std::uint32_t crc = 0;
    std::size_t len = s.size();
    EXPECT_EQ(cksum_crc(crc_mode::buffer, s.data(), &crc, &len), crc_rc::ok);
    EXPECT_EQ(len, s.size());
    return crc;
}

TEST(Crc, KnownValues) {
    EXPECT_EQ(crc_of("abc"), 0xB755875Du);
    EXPECT_EQ(crc_of(""), 0u);
    // Both start values differ from the expected results, so a call that leaves crc or len
    // untouched is noticed.
    std::uint32_t crc = 1;
    std::size_t len = 99;
    ASSERT_EQ(cksum_crc(crc_mode::text, "abc", &crc, &len), crc_rc::ok);
    EXPECT_EQ(crc, 0xB755875Du);
    EXPECT_EQ(len, 3u);
    // The length pointer may be null in text mode, while buffer mode needs it as input and fails
    // without it.
    ASSERT_EQ(cksum_crc(crc_mode::text, "abc", &crc, nullptr), crc_rc::ok);
    EXPECT_EQ(crc, 0xB755875Du);
}

TEST(Crc, InvalidUseGivesEinval) {
    std::uint32_t crc = 0;
    std::size_t len = 0;
    // Leave the state unstarted whatever ran before.
    ASSERT_EQ(cksum_crc(crc_mode::start, nullptr, nullptr, nullptr), crc_rc::ok);
    // finish succeeds only after a start, so the pair works whether or not an earlier sequence was
    // left open.
    ASSERT_EQ(cksum_crc(crc_mode::finish, nullptr, &crc, &len), crc_rc::ok);
    struct bad {
        const char* what;
        crc_mode mode;
        const void* data;
        std::uint32_t* crc;
        std::size_t* len;
    };
    const bad cases[] = {
        {"finish before start", crc_mode::finish, nullptr, &crc, &len},
        {"update before start", crc_mode::update, "x", &crc, &len},
        {"mode 7", static_cast<crc_mode>(7), "x", &crc, &len},
        {"mode -1", static_cast<crc_mode>(-1), "x", &crc, &len},
        {"no crc out", crc_mode::text, "x", nullptr, &len},
        {"buffer without length", crc_mode::buffer, "x", &crc, nullptr},
        {"text without text", crc_mode::text, nullptr, &crc, &len},
    };
    for (const auto& c : cases) {
        len = 1;
        // errno is cleared so that EINVAL must come from this call.
        errno = 0;
        EXPECT_EQ(cksum_crc(c.mode, c.data, c.crc, c.len), crc_rc::failed) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
}

TEST(Crc, PiecewiseUpdateMatchesOneCall) {
    std::mt19937 rng(1);
    std::string data = random_bytes(rng, 1000);
    std::uint32_t crc = 0;
    std::size_t len = 0;
    ASSERT_EQ(cksum_crc(crc_mode::start, nullptr, nullptr, nullptr), crc_rc::ok);
    std::size_t at = 0;
    // Pieces grow by one byte each time: the first 44 cover 990 bytes, and the 45th is cut to the
    // 10 that remain.
    for (std::size_t piece = 1; at < data.size(); ++piece) {
        len = std::min(piece, data.size() - at);
        ASSERT_EQ(cksum_crc(crc_mode::update, data.data() + at, &crc, &len), crc_rc::ok);
        // update has replaced len with the running count, so the piece's size is worked out again
        // from the old value of at.
        at += std::min(piece, data.size() - at);
        ASSERT_EQ(len, at) << "running count";
    }
    len = 0;
    ASSERT_EQ(cksum_crc(crc_mode::finish, nullptr, &crc, &len), crc_rc::ok);
    EXPECT_EQ(len, data.size());
    EXPECT_EQ(crc, crc_of(data));
    // Both sums start at 0, so without this check two calls that wrote nothing would agree.
    EXPECT_NE(crc, 0u);
    // finish cleared the started flag
    len = 0;
    EXPECT_EQ(cksum_crc(crc_mode::finish, nullptr, &crc, &len), crc_rc::failed);
}

// A scratch directory removed with its files when the test ends.
struct scratch_dir {
    // Empty when mkdtemp failed; the destructor then skips rmdir.
    std::string path;
    // Full paths in the order of writing, so the file of input i is found at index i.
    std::vector<std::string> files;
    scratch_dir() {
        char tmpl[] = "/tmp/velk_crc_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~scratch_dir() {
        // rmdir removes only an empty directory, so the files have to go first.
        for (const auto& f : files) unlink(f.c_str());
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string write(const std::string& name, const std::string& data) {
        std::string p = path + "/" + name;
        // Recorded before the file is opened, so one that was only partly written is removed too.
        files.push_back(p);
        FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) return "";
        bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        // fclose stands first in the expression so that it runs even after a short write; buffered
        // data may fail only here.
        ok = std::fclose(f) == 0 && ok;
        return ok ? p : "";
    }
};

// The POSIX cksum utility prints the complement of our value; the stream and
// descriptor modes read the same files.
TEST(Crc, MatchesCksumUtility) {
    scratch_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::mt19937 rng(2024);
    std::vector<std::string> inputs = {"", "abc", std::string(1, '\0'), std::string(256, '\xFF')};
    // 200 inputs of up to 63 bytes, then 100 of up to 8999; with the four fixed ones and the large
    // one below that makes 305.
    for (int i = 0; i < 300; ++i) inputs.push_back(random_bytes(rng, rng() % (i < 200 ? 64 : 9000)));
    inputs.push_back(random_bytes(rng, 3 * 1024 * 1024 + 17));

    std::string cmd = "cksum";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string p = dir.write(std::to_string(i), inputs[i]);
        ASSERT_FALSE(p.empty());
        cmd += " " + p;  // our own path: digits under a mkdtemp directory
    }
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<unsigned long, unsigned long>> printed;
    char line[512];
    // The loop accepts one entry more than there are inputs, so surplus output shows up in the
    // count check below.
    while (printed.size() <= inputs.size() && std::fgets(line, sizeof line, pipe) != nullptr) {
        unsigned long sum = 0, size = 0;
        if (std::sscanf(line, "%lu %lu", &sum, &size) == 2) printed.emplace_back(sum, size);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(printed.size(), inputs.size());

    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // For "abc" cksum prints 1219131554, which is 0x48AA78A2; its complement is 0xB755875D,
        // the value in KnownValues.
        std::uint32_t want = ~static_cast<std::uint32_t>(printed[i].first);
        ASSERT_EQ(printed[i].second, inputs[i].size());
        ASSERT_EQ(crc_of(inputs[i]), want) << "input " << i << " of " << inputs[i].size() << " bytes";
        // Inputs 0, 50 and so on up to 300, and the last one, 304, also go through the stream and
        // descriptor modes.
        if (i % 50 != 0 && i + 1 != inputs.size()) continue;

        std::uint32_t crc = 0;
        std::size_t len = 0;
        FILE* f = std::fopen(dir.files[i].c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(cksum_crc(crc_mode::stream, f, &crc, &len), crc_rc::ok);
        std::fclose(f);
        EXPECT_EQ(crc, want) << "stream " << i;
        EXPECT_EQ(len, inputs[i].size());

        int fd = open(dir.files[i].c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        crc = 0;
        // This mode takes a pointer to the descriptor, not the number itself.
        EXPECT_EQ(cksum_crc(crc_mode::fd, &fd, &crc, nullptr), crc_rc::ok);
        close(fd);
        EXPECT_EQ(crc, want) << "fd " << i;
    }
}

TEST(Crc, ReadFailureGivesMinusOne) {
    std::uint32_t crc = 0;
    int fd = open("/", O_RDONLY | O_DIRECTORY);  // read() on a directory fails
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(cksum_crc(crc_mode::fd, &fd, &crc, nullptr), crc_rc::failed);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
    int closed = fd;  // now closed: EBADF
    EXPECT_EQ(cksum_crc(crc_mode::fd, &closed, &crc, nullptr), crc_rc::failed);
    // errno still held EISDIR from the first call, so EBADF must have been set by the second.
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
