// The log writer: line layout, filter, debug and quiet modes, the fallback
// stream, superflag warnings, line-end stripping, the 255-character format
// cut, the log's kernel lock, file modes, paring and the flag table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/unit_env.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// Adjacent string literals are joined, so A250 is 5 x 5 x 10 = 250 characters. The cases for the
// format cut put it first, which leaves exactly five more characters before the 255 limit.
#define A10 "aaaaaaaaaa"
#define A50 A10 A10 A10 A10 A10
#define A250 A50 A50 A50 A50 A50

// "MM/DD/YYYY hh:mm:ss [pid,FLAGS] "
const std::string PREFIX = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d{5,},[0-9A-F]{8}\] )";

// Returns the regular expression of a line prefix with its flags fixed: %08X gives eight
// upper-case hex digits, so 0x28 becomes 00000028. Date, time and process number stay open, the
// number with at least five digits. The hex digits need no quoting in a pattern.
std::string prefix_for(std::uint32_t flags) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X", flags);
    return R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d{5,},)" + std::string(buf) + R"(\] )";
}

// Makes s match itself inside a pattern by putting a backslash before each special character; in
// the replacement text $& stands for the character found. For instance "(2)" becomes "\(2\)".
std::string quote_re(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Runs fn with descriptor fd (1 or 2) sent to a file; returns what was written.
std::string capture(int fd, const std::function<void()>& fn) {
    // Text buffered before the call must reach the old target now, or it would turn up in the
    // captured file.
    std::fflush(nullptr);
    char path[] = "/tmp/velk_cap_XXXXXX";
    int tmp = mkstemp(path);
    // The duplicate keeps the old target open while fd points at the file. Each call has its own
    // file and its own duplicate, so a capture of descriptor 1 can run inside a capture of
    // descriptor 2 and the other way round.
    int saved = dup(fd);
    dup2(tmp, fd);
    fn();
    // Flushed before fd is switched back: what fn left in the stdio buffers would otherwise go to
    // the restored target and be missing from the result.
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    close(tmp);
    // The file is read back by its name, so it can be unlinked only after this.
    std::ifstream in(path);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    return out;
}

// Waits for a child without hanging the test run: it polls up to 500 times with 10 ms between,
// about 5 seconds, then kills the child and collects it. The -1 returned then does not count as a
// normal exit for WIFEXITED, so the caller's check fails.
int reap(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

class LogTest : public workdir_test {
protected:
    std::string text() const { return log_text(); }
    std::vector<std::string> lines() const { return log_lines(); }
};

TEST_F(LogTest, LineLayout) {
    // The second may change while the message is logged, so the line may start with the time taken
    // before or the time taken after.
    std::string before = now_str(false);
    log_msg(LOG_ACCESS | LOG_QUERY_OK, "Query %s %d", "rock", 5);
    std::string after = now_str(false);
    std::string all = text();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(prefix_for(0x28) + "Query rock 5"))) << l[0];
    EXPECT_TRUE(l[0].rfind(before, 0) == 0 || l[0].rfind(after, 0) == 0) << l[0];

    int mo, d, y, h, mi, s, pid;
    unsigned flags;
    // The scan must fill eight fields: six for date and time, then the process number and the
    // flags. This ties the layout that log_msg writes to the format the log is read with.
    ASSERT_EQ(std::sscanf(l[0].c_str(), LOG_LINE_SCAN, &mo, &d, &y, &h, &mi, &s, &pid, &flags), 8);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(flags, 0x28u);
}

TEST_F(LogTest, EnabledFlagsFilter) {
    struct filter_case {
        std::vector<const char*> names;  // the logging: names
        std::uint32_t flags;
        bool written;
    };
    // One bit in common with the enabled set is enough: with "post" alone, INFO | POST (0x802) is
    // written because of 0x800, while "errors" (0x4) shares no bit with it.
    const filter_case cases[] = {
        {{"errors"}, LOG_ERRORS | LOG_NET_ERR, true},
        {{"errors"}, LOG_INFO | LOG_POST, false},
        {{"post"}, LOG_INFO | LOG_POST, true},
        {{"none"}, LOG_ERRORS, false},
        {{"errors", "none"}, LOG_ERRORS, false},
        {{"none", "errors"}, LOG_ERRORS, true},
        {{"all"}, LOG_HELLO, true},
        {{"hello", "input"}, LOG_INPUT, true},
        {{"hello", "input"}, LOG_ACCESS | LOG_READ, false},
    };
    for (const filter_case& c : cases) {
        std::uint32_t enabled = 0;
        for (const char* n : c.names) {
            const log_flag_row* row = log_flag_by_name(n);
            ASSERT_NE(row, nullptr) << n;
            // Names are applied from left to right, and "none" drops what came before it:
            // "errors", "none" ends at 0, while "none", "errors" ends at 0x4.
            enabled = row->bit == LOG_NONE ? 0 : enabled | row->bit;
        }
        cfg_mut().log_flags = enabled;
        // A fresh file for each case, so the line count is that of one message.
        fs::remove(cfg().log_path);
        log_msg(c.flags, "flags %08X", c.flags);
        SCOPED_TRACE(c.names.front() + std::string(" / ") + std::to_string(c.flags));
        EXPECT_EQ(lines().size(), c.written ? 1u : 0u);
    }
}

TEST_F(LogTest, DebugWritesBareLinesToTheFallbackStream) {
    struct debug_case {
        run_mode mode;
        int fd;  // where the lines must go
    };
    // In debug mode the lines of CGI and mail mode go to standard output. With an unopenable log,
    // CGI mode uses standard error instead; see UnopenableLogFallsBack.
    const debug_case cases[] = {
        {run_mode::admin, 2}, {run_mode::server, 2}, {run_mode::cgi, 1}, {run_mode::mail, 1}};
    cfg_mut().log_flags = 0;  // debug ignores the filter
    proc().debug = true;
    for (const debug_case& c : cases) {
        proc().mode = c.mode;
        std::string other;
        // The outer capture takes the stream the lines belong on and the inner one the other
        // stream, so a line sent to the wrong descriptor shows up in other.
        std::string got = capture(c.fd, [&] {
            other = capture(c.fd == 1 ? 2 : 1, [] {
                log_msg(LOG_INFO, "dbg %d", 7);
                log_msg(LOG_QUERY_OK, "bare");
            });
        });
        EXPECT_EQ(got, "dbg 7\nNo log superflag in following message.\nbare\n");
        EXPECT_EQ(other, "");
    }
    EXPECT_FALSE(fs::exists(cfg().log_path));
}

TEST_F(LogTest, QuietWritesNothing) {
    proc().quiet = true;
    for (bool debug : {false, true}) {
        proc().debug = debug;
        // out is declared first, so it already exists when the lambda that initializes err assigns
        // to it.
        std::string out, err = capture(2, [&] { out = capture(1, [] { log_msg(LOG_ERRORS, "x"); }); });
        EXPECT_EQ(out + err, "") << debug;
    }
    EXPECT_FALSE(fs::exists(cfg().log_path));
}

TEST_F(LogTest, SuperflagWarnings) {
    struct sf_case {
        std::uint32_t flags;
        const char* warning;  // nullptr: none
    };
    // The cases are a subflag without a superflag, two superflags, every bit at once, and the
    // proper form of one superflag with a subflag, which brings no warning.
    const sf_case cases[] = {
        {LOG_QUERY_OK, "No log superflag in following message."},
        {LOG_INFO | LOG_ERRORS, "Multiple log superflags in following message."},
        {LOG_ALL, "Multiple log superflags in following message."},
        {LOG_ERRORS | LOG_NET_ERR, nullptr},
    };
    cfg_mut().log_flags = LOG_ALL;
    for (const sf_case& c : cases) {
        SCOPED_TRACE(c.flags);
        fs::remove(cfg().log_path);
        log_msg(c.flags, "the message");
        std::vector<std::string> l = lines();
        ASSERT_EQ(l.size(), c.warning ? 2u : 1u);
        if (c.warning) {
            // The warning is a line of its own before the message. Its flags 0x20004 are the
            // errors superflag 0x4 with the internal error bit 0x20000, not the flags of the
            // message it is about.
            EXPECT_TRUE(std::regex_match(l[0], std::regex(prefix_for(0x20004) + quote_re(c.warning))))
                << l[0];
        }
        EXPECT_TRUE(std::regex_match(l.back(), std::regex(prefix_for(c.flags) + "the message")))
            << l.back();
    }
}

TEST_F(LogTest, LineEndsAndFormatCut) {
    struct body_case {
        std::function<void()> log;
        std::string want;  // message text
    };
    // The limit counted out: A250 and "bcdefgh" make 257 characters, of which 255 stay, so "gh" is
    // lost. In A250 "bcde%s" the percent sign is character 255 and the "s" is cut off; the lone
    // percent sign is not printed either.
    const body_case cases[] = {
        {[] { log_msg(LOG_INFO, "crlf\r\n"); }, "crlf"},
        {[] { log_msg(LOG_INFO, "many\n\r\n\r"); }, "many"},
        // Only the format loses its line end; the argument's is escaped.
        {[] { log_msg(LOG_INFO, "arg %s\n", "kept\r\n"); }, "arg kept\\r\\n"},
        {[] { log_msg(LOG_INFO, "ctl %s", "\x01\x1b[2J\t\x7f\xe9."); }, "ctl \\x01\\x1b[2J\\t\\x7f\xe9."},
        {[] { log_msg(LOG_INFO, A250 "bcdefgh"); }, A250 "bcdef"},
        // The cut falls inside the conversion, which then takes no argument.
        {[] { log_msg(LOG_INFO, A250 "bcde%s", "never"); }, A250 "bcde"},
    };
    for (const body_case& c : cases) {
        fs::remove(cfg().log_path);
        c.log();
        std::string all = text();
        // The first "] " closes the prefix, so everything after it is the message. Comparing up to
        // the end of the file also shows that one line feed, and no second line, was written.
        std::size_t start = all.find("] ");
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(all.substr(start + 2), c.want + "\n");
    }
}

TEST_F(LogTest, UnopenableLogFallsBack) {
    struct fb_case {
        std::string path;
        run_mode mode;
        int fd;
        std::string named;  // what the warning names
        int err;
    };
    // An empty file with a symbolic link to it at the log path. Opening must fail with ELOOP, and
    // the size check after the loop shows that nothing was written through the link.
    std::string target = dir + "/target";
    std::ofstream(target) << "";
    std::string link = dir + "/server/linked";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const fb_case cases[] = {
        {dir + "/nodir/log", run_mode::admin, 2, dir + "/nodir/log", ENOENT},
        // Standard output is the CGI reply: the lines go to standard error.
        {dir + "/nodir/log", run_mode::cgi, 2, dir + "/nodir/log", ENOENT},
        {dir + "/nodir/log", run_mode::mail, 1, dir + "/nodir/log", ENOENT},
        {link, run_mode::admin, 2, link, ELOOP},  // a planted link is not followed
    };
    for (const fb_case& c : cases) {
        SCOPED_TRACE(c.path);
        cfg_mut().log_path = c.path;
        proc().mode = c.mode;
        std::string got = capture(c.fd, [] { log_msg(LOG_INFO | LOG_POST, "posted %d", 3); });
        // Two lines are expected on the fallback stream: the warning with the errors flag, the
        // path and the errno value in parentheses, then the message with its own flags 0x802. The
        // path is quoted because it may hold characters special in a pattern.
        std::regex want(prefix_for(LOG_ERRORS) + quote_re("Warning: can't open log file: " + c.named +
                                                          " (" + std::to_string(c.err) + ")") +
                        "\n" + prefix_for(0x802) + "posted 3\n");
        EXPECT_TRUE(std::regex_match(got, want)) << got;
    }
    EXPECT_EQ(fs::file_size(target), 0u);
}

// Callers log an error and then return the errno they set: whatever the log
// itself runs into (a failed open, a first line, paring) leaves it alone.
TEST_F(LogTest, KeepsTheCallersErrno) {
    struct errno_case {
        const char* name;
        std::string path;
        long hiwat;
    } cases[] = {
        {"unopenable log", dir + "/nodir/log", 0},
        {"new log", dir + "/server/fresh.log", 0},
        {"paring", dir + "/server/pared.log", 300},
    };
    for (const errno_case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg_mut().log_path = c.path;
        cfg_mut().log_hiwat = c.hiwat;
        cfg_mut().log_lowat = c.hiwat / 2;
        // Eight messages cover both the first opening and later writes. With a five-digit process
        // number a line is 37 + 29 + 1 = 67 bytes, so in the paring case the fifth line passes the
        // mark of 300 (5 x 67 = 335).
        for (int i = 0; i < 8; ++i) {
            // ETIMEDOUT differs from the ENOENT that the missing directory causes, so an errno
            // overwritten by the log would be noticed. It is set anew for each message.
            errno = ETIMEDOUT;
            capture(2, [] { log_msg(LOG_ERRORS, "Read timeout after %d seconds.", 1); });
            EXPECT_EQ(errno, ETIMEDOUT) << "line " << i;
        }
    }
    EXPECT_LT(fs::file_size(dir + "/server/pared.log"), 300u);  // paring did run
}

// Before the work directory is known there is no log path: the message goes
// to standard error alone, in every run mode (standard output of CGI and mail
// mode is the reply), without a warning and without a lock file.
TEST_F(LogTest, NoLogPathWritesStandardErrorAlone) {
    // Kept because the setting is cleared for the loop; the directory is looked at afterwards to
    // see that no lock file was made.
    const std::string lock_dir = cfg().lock_dir;
    cfg_mut().log_path.clear();
    cfg_mut().lock_dir.clear();
    for (run_mode mode : {run_mode::admin, run_mode::server, run_mode::cgi, run_mode::mail}) {
        proc().mode = mode;
        std::string out;
        std::string err = capture(2, [&] {
            out = capture(1, [] { log_msg(LOG_INFO | LOG_POST, "posted %d", 3); });
        });
        // The pattern must match the whole text, so a warning line before the message would fail
        // here.
        EXPECT_TRUE(std::regex_match(err, std::regex(prefix_for(0x802) + "posted 3\n"))) << err;
        EXPECT_EQ(out, "");
    }
    cfg_mut().lock_dir = lock_dir;
    EXPECT_TRUE(fs::is_empty(lock_dir));
}

TEST_F(LogTest, AppendsUnderTheLogsKernelLockAndSetsTheMode) {
    named_lock* lock = lock_find("log");
    ASSERT_NE(lock, nullptr);
    // Set before the first message, because that message creates the file whose mode is checked.
    cfg_mut().file_mode = 0640;
    log_msg(LOG_INFO, "one");
    EXPECT_FALSE(lock_held(lock));
    EXPECT_TRUE(fs::is_empty(cfg().lock_dir));  // no lock file per message
    struct stat st;
    ASSERT_EQ(stat(cfg().log_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Code that holds the "log" lock may still log.
    ASSERT_EQ(lock_acquire(lock, false), 1);
    log_msg(LOG_INFO, "two");
    // The count is still 1: logging under the lock neither adds a hold that stays nor gives up the
    // caller's.
    EXPECT_EQ(lock->holds, 1);
    lock_release(lock);
    EXPECT_EQ(lines().size(), 2u);

    // Another process holding the log exclusively (as paring does) makes
    // the writer wait for it.
    int fds[2];
    // The child writes one byte to the pipe once it has tried for the lock, so the parent does not
    // log before the lock is taken.
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Ends the child should flock block for good, so that no process is left behind.
        alarm(10);
        // The child opens the log itself. A flock lock belongs to the open file description, and a
        // descriptor inherited through fork shares the parent's, so a lock on that one would not
        // make the parent wait.
        int fd = open(cfg().log_path.c_str(), O_RDONLY);
        char got = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
        if (write(fds[1], &got, 1) != 1) _exit(2);
        sleep_ms(300);
        // Leaving the process gives up the lock. _exit skips the exit handlers and the stdio
        // buffers copied from the parent, whose text would otherwise come out twice.
        _exit(0);
    }
    // With the parent's writing end closed, a child that dies early shows as end of file, and the
    // read below fails at once.
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    char got = '0';
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(fds[0], &got, 1), 1);
    close(fds[0]);
    EXPECT_EQ(got, '1');
    auto t0 = std::chrono::steady_clock::now();
    log_msg(LOG_INFO, "three");
    // The child holds the lock for 300 ms, counted from before the parent's clock starts. Asking
    // for half of that leaves room for the time between.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    int st_child = reap(pid);
    EXPECT_TRUE(WIFEXITED(st_child) && WEXITSTATUS(st_child) == 0);
    EXPECT_EQ(lines().size(), 3u);

    // The log replaced under the descriptor this process keeps (another
    // process pared it): the next line goes to the new file.
    std::string other = cfg().log_path + ".new";
    std::ofstream(other) << "kept line\n";
    // The rename puts a new file at the path while the kept descriptor still refers to the old
    // one. A line written through the old descriptor would be missing from the two lines expected
    // here.
    ASSERT_EQ(rename(other.c_str(), cfg().log_path.c_str()), 0);
    log_msg(LOG_INFO, "four");
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "kept line");
    EXPECT_TRUE(std::regex_match(l[1], std::regex(PREFIX + "four"))) << l[1];
}

TEST_F(LogTest, ParesToTheLowWaterMarkAtALineStart) {
    // Traced with a five-digit process number: a line is 37 + 36 + 1 = 74 bytes. Thirteen lines
    // are 962 bytes, the fourteenth makes 1036 and starts the paring. The last 600 bytes hold 8
    // bytes of a cut line and eight whole lines, so 592 bytes stay.
    cfg_mut().log_hiwat = 1000;
    cfg_mut().log_lowat = 600;
    std::uintmax_t prev = 0, before_pare = 0;
    int pared_at = -1;
    for (int i = 0; i < 200 && pared_at < 0; ++i) {
        log_msg(LOG_INFO, "message number %03d with some padding", i);
        std::uintmax_t size = fs::file_size(cfg().log_path);
        // A file smaller than after the previous message is the sign of paring; prev is then the
        // size just before the message that caused it.
        if (size < prev) {
            pared_at = i;
            before_pare = prev;
            EXPECT_LE(size, 600u);
        } else {
            EXPECT_LT(size, 1000u) << "not pared at " << size;
        }
        prev = size;
    }
    ASSERT_GE(pared_at, 0) << "never pared";
    std::vector<std::string> l = lines();
    ASSERT_FALSE(l.empty());
    // Pared by the first message that brought the file to 1000 bytes.
    EXPECT_GE(before_pare + l.back().size() + 1, 1000u);
    // What is left is whole lines, the newest ones, in order.
    for (std::size_t k = 0; k < l.size(); ++k) {
        char want[64];
        // Counts back from the newest line. With eight lines left after message 13, the first must
        // be 13 - 7 = 6 and the last 13, so a gap or a wrong order fails.
        std::snprintf(want, sizeof want, "message number %03d with some padding",
                      pared_at - static_cast<int>(l.size() - 1 - k));
        EXPECT_TRUE(std::regex_match(l[k], std::regex(PREFIX + want))) << l[k];
    }
    EXPECT_EQ(temp_file_count(), 0);
    EXPECT_TRUE(fs::is_empty(cfg().tmp_dir));
}

// What paring leaves, byte for byte: the newest log_lowat bytes less the
// rest of the line the cut lands in (at most 5119 bytes of it are dropped),
// or the whole log untouched when nothing follows that line.
std::string pared_as_expected(const std::string& log, std::size_t lowat) {
    // The log must hold at least lowat bytes, otherwise the subtraction wraps around. The cases
    // log past the high mark, which lies above the low one.
    std::string tail = log.substr(log.size() - lowat);
    std::size_t nl = tail.find('\n');
    // A line feed within the first 5119 bytes ends the cut line, and the rest starts after it.
    // Otherwise 5119 bytes go and the rest starts inside a line. The case with the 9000-character
    // line does this: its line feed is 6341 bytes into the tail, so 7000 - 5119 = 1881 bytes stay.
    std::size_t skip = nl != std::string::npos && nl < 5119 ? nl + 1
                                                             : std::min<std::size_t>(5119, tail.size());
    std::string rest = tail.substr(skip);
    return rest.empty() ? log : rest;
}

TEST_F(LogTest, ParingKeepsTheNewestBytesExactly) {
    // Numbered lines of exactly width bytes, line feed included, until at least the wanted number
    // of bytes is reached. The numbers make lines differ, so keeping the wrong ones changes the
    // text.
    auto lines_of = [](std::size_t bytes, std::size_t width) {
        std::string out;
        for (int i = 0; out.size() < bytes; i++) {
            std::string l = "line " + std::to_string(i) + " ";
            l.resize(width - 1, 'x');
            out += l + "\n";
        }
        return out;
    };
    struct pare_case {
        const char* what;
        std::string before;  // the log before the message
        long hiwat, lowat;
        std::size_t message;  // length of the message text (at most 765)
        bool tmp_elsewhere;   // temporary directory on another file system
    };
    const std::string shm = "/dev/shm/velk_pare_" + std::to_string(getpid());
    // In the "nothing left" case the message's line is 37 + 700 + 1 = 738 bytes, more than the 600
    // to keep. The cut falls inside it, nothing follows its line feed, and the log of 1638 bytes
    // must stay whole although it is over the high mark.
    const pare_case cases[] = {
        {"short lines", lines_of(950, 50), 1000, 600, 20, false},
        {"a line longer than a block at the cut",
         lines_of(400, 40) + std::string(9000, 'L') + "\n" + lines_of(600, 60), 9000, 7000, 20, false},
        {"the cut in the last line: nothing left", lines_of(900, 30), 1000, 600, 700, false},
        {"a large log", lines_of(530000, 97), 512000, 384000, 40, false},
        {"a large log, temporary directory on another file system", lines_of(530000, 97),
         512000, 384000, 40, true},
    };
    const std::string own_tmp = cfg().tmp_dir;
    for (const pare_case& k : cases) {
        SCOPED_TRACE(k.what);
        std::ofstream(cfg().log_path, std::ios::trunc) << k.before;
        if (k.tmp_elsewhere) {
            fs::create_directories(shm);
            struct stat here {}, there {};
            ASSERT_EQ(stat(shm.c_str(), &there), 0);
            ASSERT_EQ(stat(cfg().log_path.c_str(), &here), 0);
            // The case means something only if the two directories are on different file systems,
            // where a file cannot simply be renamed from one to the other. The device numbers
            // prove that they are.
            ASSERT_NE(here.st_dev, there.st_dev) << shm << " is on the log's file system";
            cfg_mut().tmp_dir = shm;
        }
        cfg_mut().log_hiwat = k.hiwat;
        cfg_mut().log_lowat = k.lowat;
        // One conversion gives at most 255 characters: the text in three.
        const std::string body(k.message, 'm');
        // The last piece takes the remainder: 700 characters are sent as 233, 233 and 234. Three
        // pieces of 255 give the limit of 765.
        const std::string third = body.substr(0, k.message / 3);
        log_msg(LOG_INFO, "%s%s%s", third.c_str(), third.c_str(),
                body.substr(2 * third.size()).c_str());

        // The log ends with the message's line whatever paring did.
        const std::string now = text();
        ASSERT_GT(now.size(), 1u);
        // The search starts before the final line feed, so it finds the end of the line before the
        // last one. If there is none, the whole text is the line.
        std::size_t nl = now.rfind('\n', now.size() - 2);
        const std::string line = now.substr(nl == std::string::npos ? 0 : nl + 1);
        ASSERT_TRUE(std::regex_match(line, std::regex(PREFIX + body + "\n"))) << line;
        EXPECT_EQ(now, pared_as_expected(k.before + line, static_cast<std::size_t>(k.lowat)));
        EXPECT_EQ(temp_file_count(), 0);
        EXPECT_TRUE(fs::is_empty(cfg().tmp_dir));
        cfg_mut().tmp_dir = own_tmp;
        fs::remove_all(shm);
    }
}

TEST(LogFlags, TableAndNames) {
    const log_flag_row* t = log_flag_table();
    struct row_case {
        int row;
        std::uint32_t bit;
        const char* name;
        const char* label;
        bool hide;
    };
    // Rows are checked by index, because the order of the table is the order in which the summary
    // prints its rows. An empty name marks a row that cannot be asked for by name.
    const row_case rows[] = {
        {0, 0x0, "none", nullptr, false},
        {3, 0xFFFFFFFF, "all", nullptr, false},
        {4, 0x8, "access", "Accesses", false},
        {5, 0x20, "", "    Successful queries", false},
        {9, 0x800, "post", "    Entries posted", true},
        {12, 0x4, "errors", "Errors", false},
        {15, 0x200, "", "    Locking errors", true},
        {19, 0x20000, "", "Internal errors", true},
        {22, 0x200000, "", "Validation attempts", true},
        {23, 0x1, "hello", "Connections", false},
    };
    for (const row_case& r : rows) {
        SCOPED_TRACE(r.row);
        EXPECT_EQ(t[r.row].bit, r.bit);
        EXPECT_STREQ(t[r.row].name, r.name);
        if (r.label == nullptr)
            EXPECT_EQ(t[r.row].label, nullptr);
        else
            EXPECT_STREQ(t[r.row].label, r.label);
        EXPECT_EQ(t[r.row].hide_if_zero, r.hide);
    }
    // Every subflag bit appears once.
    std::uint32_t seen = 0;
    for (int i = 0; i < LOG_FLAG_ROWS; ++i) {
        if (t[i].bit == LOG_ALL || t[i].bit == 0) continue;
        EXPECT_EQ(seen & t[i].bit, 0u) << i;
        seen |= t[i].bit;
    }
    // The bits 0 to 21, with no gap: 0x3FFFFF is 22 ones. The rows for "none" and "all" are left
    // out above, since "all" would collide with every other row.
    EXPECT_EQ(seen, 0x3FFFFFu);

    struct name_case {
        const char* word;
        int row;  // -1: none
    };
    // Letter case is ignored, but the whole word must match: "error" does not find "errors". The
    // empty word finds nothing, even though several rows have an empty name, and neither does a
    // null pointer.
    const name_case names[] = {{"ERRORS", 12}, {"Post", 9},  {"none", 0},  {"all", 3},
                               {"hello", 23},  {"INPUT", 1}, {"info", 2},  {"access", 4},
                               {"", -1},       {"xyz", -1},  {"error", -1}, {nullptr, -1}};
    for (const name_case& n : names) {
        const log_flag_row* got = log_flag_by_name(n.word);
        EXPECT_EQ(got, n.row < 0 ? nullptr : &t[n.row]) << (n.word ? n.word : "(null)");
    }
}

}  // namespace
