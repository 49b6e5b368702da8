// velkd run by a real web server (lighttpd with mod_cgi) on a loopback port,
// with the configuration and wrapper script shipped in docs/cgi-lighttpd.md,
// and real HTTP requests sent with curl.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/net.h"

using namespace velktest;

namespace {

// Sends a table of GET and POST requests through lighttpd to velkd and checks the headers and body
// of each response. The test cuts the configuration and the wrapper script out of the document
// with fenced_block, then adapts them to a temporary install with configure and replace_all. A
// web_server object keeps lighttpd running for the rest of the test, while curl makes the requests
// and parse_response splits its output. Last, velkd's log is searched for the client identity that
// the requests carried. Without lighttpd or curl the test is skipped.
const char* find_program(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// The fenced block of the document that starts with the given fence line.
std::string fenced_block(const std::string& doc, const std::string& fence) {
    // The line feed is part of the search, so "```sh" does not match a block that opens with
    // "```shell".
    std::size_t at = doc.find(fence + "\n");
    if (at == std::string::npos) return "";
    at += fence.size() + 1;
    std::size_t end = doc.find("```", at);
    // The text returned keeps its last line feed. A missing opening or closing fence gives an
    // empty string, which the test's assertions on the blocks turn into a failure.
    return end == std::string::npos ? "" : doc.substr(at, end - at);
}

// The configuration with the values of the given keys replaced.
std::string configure(const std::string& conf, const std::map<std::string, std::string>& set) {
    std::istringstream in(conf);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            // The key is taken from column 0, so an indented line gives an empty key and a
            // commented one such as "#server.port = 80" keeps its `#'; neither matches a plain key
            // name.
            std::string key = line.substr(0, line.find_first_of(" \t="));
            auto it = set.find(key);
            if (it != set.end()) line = line.substr(0, eq + 1) + " " + it->second;
        }
        out << line << "\n";
    }
    return out.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from' is
    // not replaced again: "aba" with "a" to "aa" gives "aabaa". `from' must not be empty, as it
    // would match everywhere and the loop would not end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct http_response {
    // Stays -1 when the output has no empty line after the headers or no valid status line.
    int status = -1;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Parses curl -i output: status line, header lines, empty line, body.
http_response parse_response(const std::string& raw) {
    http_response r;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^HTTP/[0-9.]+ ([0-9]{3})"))) r.status = std::stoi(m[1]);
    while (std::getline(head, line)) {
        // getline leaves the `\r' on each line but the last, whose line end was cut off with the
        // empty line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // HTTP header names are case-insensitive; lower case lets the test look up "content-type"
        // however the server writes it.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    r.body = raw.substr(end + 4);
    return r;
}

// lighttpd in the foreground, started and stopped by this object by pid.
class web_server {
public:
    web_server(const char* lighttpd, const std::string& conf, const std::string& log, int port) {
        background_io io;
        io.out = io.err = log;
        io.append = true;
        pid_ = spawn_background(lighttpd, {"lighttpd", "-D", "-f", conf}, io);
        // Up to 5 s for the listener.
        bool exited = false;
        // A failed spawn skips the wait and leaves ready_ false.
        ready_ = pid_ > 0 && wait_listening(port, 5000, pid_, "127.0.0.1", &exited);
        // Forget the pid of a process that has ended, as the system may reuse the number before
        // the destructor passes it to stop_pid.
        if (exited) pid_ = -1;
    }
    ~web_server() { stop_pid(pid_, 5000); }
    // A copy would stop the same process a second time from its own destructor.
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(WebServer, LighttpdRunsVelkdThroughMod_cgi) {
    const char* lighttpd = find_program({"/usr/sbin/lighttpd", "/usr/bin/lighttpd"});
    const char* curl = find_program({"/usr/bin/curl", "/bin/curl"});
    if (lighttpd == nullptr || curl == nullptr) GTEST_SKIP() << "lighttpd or curl is not installed";

    temp_install inst;
    ASSERT_TRUE(inst.ok());
    const std::string entry =
        read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt");
    ASSERT_FALSE(entry.empty());
    ASSERT_TRUE(inst.add_entry("rock", "10025602", entry));

    const std::string doc = read_file(std::string(source_dir()) + "/docs/cgi-lighttpd.md");
    const std::string conf_text = fenced_block(doc, "```lighttpd");
    const std::string wrapper_text = fenced_block(doc, "```sh");
    ASSERT_FALSE(conf_text.empty());
    // Checked before the replacements below: replace_all changes nothing when the text is absent,
    // and the wrapper would then still name the installed paths instead of this build and its
    // access file.
    ASSERT_NE(wrapper_text.find("/usr/local/sbin/velkd -a /etc/velkd/access"), std::string::npos);

    // The wrapper and the document root; the work tree must be writable by
    // whoever lighttpd runs CGI programs as, which is this user here.
    const std::string docroot = inst.root() + "/cgi";
    ASSERT_EQ(mkdir(docroot.c_str(), 0755), 0);
    std::string wrapper = replace_all(wrapper_text, "/usr/local/sbin/velkd", velkd_binary());
    wrapper = replace_all(wrapper, "/etc/velkd/access", inst.access_path());
    ASSERT_TRUE(inst.write_file(docroot + "/velk.cgi", wrapper));
    ASSERT_EQ(chmod((docroot + "/velk.cgi").c_str(), 0755), 0);

    int port = free_port();
    ASSERT_GT(port, 0);
    const std::string conf = inst.root() + "/lighttpd.conf";
    // String values carry their own quotes because configure inserts them verbatim; the port is a
    // bare number.
    ASSERT_TRUE(inst.write_file(
        conf, configure(conf_text, {{"server.document-root", "\"" + docroot + "\""},
                                    {"server.port", std::to_string(port)},
                                    {"server.errorlog", "\"" + inst.root() + "/error.log\""},
                                    {"server.pid-file", "\"" + inst.root() + "/lighttpd.pid\""}})));

    // Declared after inst and so destroyed before it: lighttpd is stopped while the install still
    // exists, also when an assertion ends the test early.
    web_server server(lighttpd, conf, inst.root() + "/lighttpd.out", port);
    ASSERT_TRUE(server.ready()) << read_file(inst.root() + "/lighttpd.out")
                                << read_file(inst.root() + "/error.log");

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/velk.cgi";
    const std::string hello = "hello=joe+my.host+xcd+1.0&proto=3";
    // An empty last_line means that only the first line of the body is checked. In the "POST too
    // long" case, "cmd=ver&" is 8 characters and hello 33, so with 3000 more the length reported
    // is 3041, above the limit of 2047.
    struct {
        const char* label;
        std::string query;  // GET when post is empty
        std::string post;
        std::string first_line;
        std::string last_line;
    } cases[] = {
        {"GET query", "cmd=velk+query+10025602+2+150+20000+600&" + hello, "",
         "200 rock 10025602 Some Artist / Some Album\r\n", ""},
        {"POST read", "", "cmd=velk+read+rock+10025602&" + hello,
         "210 rock 10025602 CD database entry follows (until terminating `.')\r\n", ".\r\n"},
        {"GET read", "cmd=velk+read+rock+10025602&" + hello, "",
         "210 rock 10025602 CD database entry follows (until terminating `.')\r\n", ".\r\n"},
        {"GET quit refused", "cmd=quit&" + hello, "", "500 Unsupported http mode command.\r\n",
         ""},
        {"POST write refused", "", "cmd=velk+write+rock+10025602&" + hello,
         "500 Unsupported CGI mode command.\r\n", ""},
        {"POST too long", "", "cmd=ver&" + hello + std::string(3000, '&'),
         "500 Invalid input length: max 2047, min 0, actual " +
             std::to_string(std::string("cmd=ver&" + hello).size() + 3000) + ".\r\n",
         ""},
    };
    // The day is padded with a space, as in "Thu Jan  1 00:00:00 1970". regex_match must cover the
    // whole value, so a trailing time zone would fail.
    const std::regex expires(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    for (const auto& c : cases) {
        // -i puts the headers into the output, where parse_response needs them; -S still reports
        // errors although -s silences progress. When --max-time runs out, curl exits with a
        // non-zero status and the assertion below ends the test.
        std::vector<std::string> args = {"-s", "-S", "-i", "--max-time", "10"};
        if (!c.post.empty()) {
            args.push_back("--data-binary");
            args.push_back(c.post);
            args.push_back(url);
        } else {
            args.push_back(url + "?" + c.query);
        }
        run_result r = run_program(curl, args, spawn_options{{}, {}, "", 15000, "", ""});
        ASSERT_EQ(r.status, 0) << c.label << ": " << r.err;
        http_response h = parse_response(r.out);
        // Refused commands also come with HTTP status 200; velkd's own 500 is in the first line of
        // the body.
        EXPECT_EQ(h.status, 200) << c.label << ": " << r.out;
        // A missing header reads as an empty string through operator[] and so fails the
        // comparison.
        EXPECT_EQ(h.headers["content-type"], "text/plain") << c.label;
        EXPECT_TRUE(std::regex_match(h.headers["expires"], expires))
            << c.label << ": " << h.headers["expires"];
        // Without a line feed, npos + 1 wraps to 0 and the empty string compared here fails the
        // check.
        EXPECT_EQ(h.body.substr(0, h.body.find('\n') + 1), c.first_line) << c.label << ": "
                                                                         << h.body;
        if (!c.last_line.empty()) {
            // Fatal, because the subtraction below would wrap on a shorter body and substr would
            // throw.
            ASSERT_GE(h.body.size(), c.last_line.size()) << c.label;
            EXPECT_EQ(h.body.substr(h.body.size() - c.last_line.size()), c.last_line) << c.label;
            EXPECT_NE(h.body.find("\r\nDTITLE=Some Artist / Some Album\r\n"), std::string::npos)
                << c.label;
        }
    }

    // The client's address reached velkd through the web server.
    bool seen = false;
    for (const std::string& l : read_log(inst))
        if (l.find("Connect [http]: joe@my.host (localhost) using xcd 1.0") != std::string::npos)
            seen = true;
    EXPECT_TRUE(seen) << read_file(inst.log_path());
}

}  // namespace
