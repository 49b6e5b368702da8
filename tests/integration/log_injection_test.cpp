// Outside text cannot forge log lines: line feeds, carriage returns, ESC
// and every other control byte that reaches a log message from a client
// line, a CGI query or body, a mail header or mail command, a site name or
// a peer's reply is written as a visible escape. After each attack every
// log line parses with the log line format and holds no control byte, and
// the statistics the log command counts are unchanged (no forged post).

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "replication_peers.h"
#include "reply_peer.h"
#include "support/harness.h"
#include "support/net.h"

using namespace velktest;

namespace {

// A whole log line of the forger's choosing, counted as a post.
const std::string FORGED = "01/02/2001 03:04:05 [00001,00000802] Write: forged post";

std::string form_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') {
            out += '+';
        } else if (c < 0x20 || c == '%' || c == '&' || c == '+' || c >= 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const std::string FORM_TAIL = "&hello=joe+localhost+xcd+1.0&proto=1";

env_list cgi_env(const std::string& method) {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"REMOTE_ADDR", "127.0.0.1"},
            {"REQUEST_METHOD", method}};
}

std::string mail(const std::string& from, const std::string& subject, const std::string& body) {
    return "Return-Path: <joe@localhost>\nFrom: " + from + "\nTo: velk@localhost\nSubject: " +
           subject + "\n\n" + body;
}

void velkp_line(temp_install& inst, const std::string& line) {
    inetd_session s(inst);
    ASSERT_TRUE(s.started());
    s.read_reply();
    s.send_raw(line);
    s.read_reply();
    s.send_line("quit");
    s.read_all(3000);
    s.wait_exit();
}

struct channel {
    const char* name;
    std::function<void(temp_install&)> attack;
    std::string shown;  // the escaped text the log must show
};

std::vector<channel> channels() {
    const std::string form_cmd = "cmd=" + form_encoded("ver\n" + FORGED) + FORM_TAIL;
    return {
        {"velkp line with CR", [](temp_install& i) { velkp_line(i, "ver\r" + FORGED + "\r\n"); },
         "Input: \"ver\\r" + FORGED + "\""},
        {"velkp line with VT", [](temp_install& i) { velkp_line(i, "help\x0b" + FORGED + "\r\n"); },
         "Input: \"help\\x0b" + FORGED + "\""},
        {"CGI query",
         [form_cmd](temp_install& i) {
             env_list env = cgi_env("GET");
             env.emplace_back("QUERY_STRING", form_cmd);
             run_velkd({"-a", i.access_path()}, env);
         },
         "ver\\n" + FORGED},
        {"CGI body",
         [form_cmd](temp_install& i) {
             env_list env = cgi_env("POST");
             env.emplace_back("CONTENT_LENGTH", std::to_string(form_cmd.size()));
             run_velkd({"-a", i.access_path()}, env, form_cmd);
         },
         "ver\\n" + FORGED},
        {"mail command body",
         [form_cmd](temp_install& i) {
             run_velkd({"-m", "-a", i.access_path()}, {},
                       mail("Joe <joe@localhost>", "velk #command abc", form_cmd + "\n"));
         },
         "ver\\n" + FORGED},
        {"mail header fields",
         [](temp_install& i) {
             // A test submission logs its sender.
             run_velkd({"-M", "-a", i.access_path()}, {},
                       mail("Joe\x1b[2J\r" + FORGED + " <joe@localhost>", "velk rock 10025602",
                            read_file(std::string(VELKD_FIXTURES) + "/entries/good_two_tracks.txt")));
         },
         "Test email submission (from Joe\\x1b[2J): rock 10025602"},
        {"site name",
         [](temp_install& i) {
             peers::use_site_file(i, "bad\x1b[2J\x01name velkp 888\n");
             run_velkd({"-a", i.access_path(), "-l", "all"});
         },
         "bad\\x1b[2J\\x01name"},
        {"peer reply",
         [](temp_install& i) {
             peers::reply_peer peer(
                 {"", "", false, "200-\x1b]0;owned\x07\r" + FORGED + "\r\n500 no\x1b[2J\x7f\r\n"});
             peers::use_site_file(i, peers::velkp_line("localhost", peer.port));
             run_velkd({"-v", "-a", i.access_path(), "-l", "localhost"});
         },
         "\\x1b]0;owned\\x07\\r" + FORGED},
    };
}

TEST(LogInjection, EveryChannelStaysOnItsLine) {
    for (const channel& c : channels()) {
        SCOPED_TRACE(c.name);
        install_options o;
        o.settings = {{"smtphost", "127.0.0.1"}, {"lock_wait", "1"}};
        temp_install inst(o);
        ASSERT_TRUE(inst.ok());
        c.attack(inst);
        std::string log = read_file(inst.log_path());
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        std::vector<std::string> lines = read_log(inst);
        ASSERT_FALSE(lines.empty());
        for (const std::string& l : lines) {
            int f[7];
            unsigned flags = 0;
            EXPECT_EQ(std::sscanf(l.c_str(), LOG_LINE_SCAN, &f[0], &f[1], &f[2], &f[3], &f[4],
                                  &f[5], &f[6], &flags),
                      8)
                << l;
            EXPECT_EQ(flags & LOG_POST, 0u) << l;
            EXPECT_NE(l.rfind("01/02/2001", 0), 0u) << l;  // no forged line
            for (unsigned char b : l) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << l;
        }
    }
}

}  // namespace
