// A real SMTP server as the relay of a test: Debian's python3-aiosmtpd run
// as a child of the test on a free 127.0.0.1 port, with a capturing handler
// the test writes into its own directory. Every accepted message is stored
// as <dir>/spool/msgN (N from 0): the helo name, the envelope, a blank line
// and the data as the relay received it (CR LF line ends, transparency dots
// removed). Recipients starting "nobody@" are refused with 550. The relay is
// stopped by its pid when the object goes away.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velktest {

// True when /usr/bin/python3 can import aiosmtpd.
bool aiosmtpd_available();

// One message as the relay captured it.
struct captured_mail {
    std::string helo, mail_from;
    std::vector<std::string> rcpt;
    std::string data;  // the whole message: header, blank line, body; CR LF kept
    std::vector<std::pair<std::string, std::string>> headers;  // in order, folded lines joined by "\n"
    std::string body;  // after the blank line, CR LF kept

    // The value of the first header of that name, or "<missing>".
    std::string header(const std::string& name) const;
    std::vector<std::string> header_names() const;
};

// Parses a capture file; none when it has no envelope block.
std::optional<captured_mail> parse_captured_mail(const std::string& raw);

// Splits a message (or a MIME part) at its first empty line into headers
// (continuation lines joined to their header with "\n") and the rest.
void split_mail(const std::string& data, std::vector<std::pair<std::string, std::string>>& headers,
                std::string& body);

// The text with every CR LF turned into LF (as a mail system delivers a
// message to a local program).
std::string crlf_to_lf(const std::string& text);

class aiosmtpd_relay {
public:
    // Starts the relay with its files under dir (which must exist) and waits
    // until it accepts connections (10 s at most).
    explicit aiosmtpd_relay(const std::string& dir);
    ~aiosmtpd_relay();
    aiosmtpd_relay(const aiosmtpd_relay&) = delete;
    aiosmtpd_relay& operator=(const aiosmtpd_relay&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What the relay wrote to its standard error (for failure messages).
    std::string errors() const;

    // The n-th message, waiting up to timeout_ms for the handler to store it.
    std::optional<captured_mail> message(int n, int timeout_ms = 3000) const;
    // How many messages are stored now.
    int count() const;

private:
    std::string dir_, spool_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace velktest
