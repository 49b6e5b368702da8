// Conversation helpers of the integration tests that talk to velkd over an
// inetd_session: the greeting, one command and its reply, the closing quit,
// and reply bodies written as plain lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace velktest {

// Reads the greeting: true when the session started and a whole 200 or 201
// greeting arrived.
inline bool greeted(inetd_session& s) {
    if (!s.started()) return false;
    reply g = s.read_reply();
    return g.complete && (g.code() == 200 || g.code() == 201);
}

// Sends one command line and returns its whole reply.
inline reply ask(line_conn& s, const std::string& line) {
    s.send_line(line);
    return s.read_reply();
}

// Sends quit, reads what is left and expects the server to exit with 0.
inline void quit(inetd_session& s) {
    s.send_line("quit");
    s.read_all(3000);
    EXPECT_EQ(s.wait_exit(), 0);
}

// Body lines from plain texts (each gets CR LF).
inline std::vector<std::string> crlf(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(l + "\r\n");
    return out;
}

}  // namespace velktest
