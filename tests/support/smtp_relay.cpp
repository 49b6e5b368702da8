// The aiosmtpd relay of the tests: started by fork and exec, waited for on
// its port, stopped by its pid; its capturing handler and the parsing of
// what it stores.
#include "support/smtp_relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/harness.h"
#include "support/net.h"

namespace velktest {

namespace {

// The same absolute path serves the import probe and the relay itself, so both use one
// interpreter.
constexpr const char* PYTHON = "/usr/bin/python3";

// The handler class aiosmtpd loads with "-c velk_capture.Capture <spool>".
// Each message is written to a temporary name and renamed, so a reader sees
// only whole files.
constexpr const char* CAPTURE_PY = R"(import os

class Capture:
    @classmethod
    def from_cli(cls, parser, *args):
        h = cls()
        h.outdir = args[0]
        h.count = 0
        return h

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith('nobody@'):
            return '550 5.1.1 No such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        tmp = os.path.join(self.outdir, '.part')
        with open(tmp, 'wb') as f:
            f.write(('HELO:%s\n' % session.host_name).encode())
            f.write(('MAIL FROM:%s\n' % envelope.mail_from).encode())
            for r in envelope.rcpt_tos:
                f.write(('RCPT TO:%s\n' % r).encode())
            f.write(b'\n')
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(self.outdir, 'msg%d' % self.count))
        self.count += 1
        return '250 OK captured'
)";

// The file is closed even after a short write. The result of fclose counts too, because buffered
// text may only fail when it is flushed there.
bool write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Pieces come without their CR LF, and a final CR LF adds no empty piece: "a\r\n\r\nb\r\n" gives
// "a", "" and "b".
std::vector<std::string> split_crlf(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t e = s.find("\r\n", at);
        if (e == std::string::npos) {
            out.push_back(s.substr(at));
            break;
        }
        out.push_back(s.substr(at, e - at));
        at = e + 2;
    }
    return out;
}

}  // namespace

bool aiosmtpd_available() {
    run_result probe = run_program(PYTHON, {"-c", "import aiosmtpd"}, {});
    return probe.status == 0;
}

// Names are compared exactly, case included. "<missing>" lets a test tell an absent header from
// one with an empty value.
std::string captured_mail::header(const std::string& name) const {
    for (const auto& kv : headers)
        if (kv.first == name) return kv.second;
    return "<missing>";
}

std::vector<std::string> captured_mail::header_names() const {
    std::vector<std::string> out;
    for (const auto& kv : headers) out.push_back(kv.first);
    return out;
}

void split_mail(const std::string& data, std::vector<std::pair<std::string, std::string>>& h,
                std::string& body) {
    // For "A: 1\r\n\r\nx" the separator is at 4, so the head is "A: 1" and the body starts at 8.
    // Without an empty line everything is head and the body is empty. The body is overwritten, but
    // headers are appended to what h already holds.
    std::size_t end = data.find("\r\n\r\n");
    std::string head = end == std::string::npos ? data : data.substr(0, end);
    body = end == std::string::npos ? "" : data.substr(end + 4);
    for (const std::string& l : split_crlf(head)) {
        // A folded line keeps its leading blank, so "A: 1" followed by "\t2" gives the value
        // "1\n\t2". The check on h keeps back() valid when the very first line starts with a
        // blank.
        if (!l.empty() && (l[0] == '\t' || l[0] == ' ') && !h.empty()) {
            h.back().second += "\n" + l;
            continue;
        }
        // A line without ": " is kept whole as a name with an empty value, so "Subject:" is stored
        // under that name, colon included.
        std::size_t colon = l.find(": ");
        if (colon == std::string::npos)
            h.emplace_back(l, "");
        else
            h.emplace_back(l.substr(0, colon), l.substr(colon + 2));
    }
}

std::optional<captured_mail> parse_captured_mail(const std::string& raw) {
    // The handler ends each envelope line with LF and adds one more, so the first double LF closes
    // the envelope. blank is the LF of the last envelope line, which is why the search for '\n' in
    // the loop always succeeds.
    std::size_t blank = raw.find("\n\n");
    if (blank == std::string::npos) return std::nullopt;
    captured_mail c;
    std::size_t at = 0;
    while (at < blank) {
        std::size_t nl = raw.find('\n', at);
        std::string l = raw.substr(at, nl - at);
        at = nl + 1;
        if (l.rfind("HELO:", 0) == 0) c.helo = l.substr(5);
        if (l.rfind("MAIL FROM:", 0) == 0) c.mail_from = l.substr(10);
        if (l.rfind("RCPT TO:", 0) == 0) c.rcpt.push_back(l.substr(8));
    }
    c.data = raw.substr(blank + 2);
    split_mail(c.data, c.headers, c.body);
    return c;
}

// Only a CR directly before LF is dropped; a lone CR stays, so "a\r\nb\r" becomes "a\nb\r".
std::string crlf_to_lf(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// Every early return leaves port_ at -1, so ok() is false and the test can decide what to do.
aiosmtpd_relay::aiosmtpd_relay(const std::string& dir) : dir_(dir), spool_(dir + "/spool") {
    std::error_code ec;
    std::filesystem::create_directories(spool_, ec);
    std::filesystem::create_directories(dir_ + "/py", ec);
    if (ec || !write_text(dir_ + "/py/velk_capture.py", CAPTURE_PY)) return;
    int port = free_port();
    if (port <= 0) return;
    background_io io;
    io.out = "/dev/null";
    io.err = dir_ + "/relay.err";
    // Lets the interpreter import velk_capture from the directory the handler was just written to.
    io.env = {{"PYTHONPATH", dir_ + "/py"}};
    pid_ = spawn_background(PYTHON,
                            {"python3", "-m", "aiosmtpd", "-n", "-l",
                             "127.0.0.1:" + std::to_string(port), "-c", "velk_capture.Capture",
                             spool_},
                            io);
    if (pid_ <= 0) return;
    bool exited = false;
    // The port is bound by the child some time after the fork, so the pid is passed along: a relay
    // that dies at startup ends the wait early instead of using up the 10 s.
    if (wait_listening(port, 10000, pid_, "127.0.0.1", &exited)) {
        port_ = port;
        return;
    }
    // A child that exited was already reaped by wait_listening, and its pid may belong to another
    // process by now, so it must not be signalled again.
    if (exited)
        pid_ = -1;  // reaped already
    else
        stop_pid(pid_, 0);
    pid_ = -1;
}

// After a failed start pid_ is -1, for which stop_pid does nothing.
aiosmtpd_relay::~aiosmtpd_relay() { stop_pid(pid_, 3000); }

std::string aiosmtpd_relay::errors() const { return read_file(dir_ + "/relay.err"); }

// Seeing the name is enough to read the file, since the handler renames it into place when
// complete. The second check decides the result, because the wait may have ended by time-out.
std::optional<captured_mail> aiosmtpd_relay::message(int n, int timeout_ms) const {
    std::string path = spool_ + "/msg" + std::to_string(n);
    eventually([&] { return access(path.c_str(), F_OK) == 0; }, timeout_ms, 10);
    if (access(path.c_str(), F_OK) != 0) return std::nullopt;
    return parse_captured_mail(read_file(path));
}

// Counts up from msg0 to the first missing name, which works because the handler numbers messages
// without gaps. The bound of 10000 ends the loop in any case.
int aiosmtpd_relay::count() const {
    int n = 0;
    while (n < 10000 && access((spool_ + "/msg" + std::to_string(n)).c_str(), F_OK) == 0) n++;
    return n;
}

}  // namespace velktest
