// Splits arbitrary text as a sender header value. Every output must stay
// terminated within its buffer and free of line ends; the reply address is
// taken from the value, the sender text is that address alone or followed
// by a name in parentheses, and the host is part of the address, "localhost"
// or, without an address, what it was before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontends/mail_in.h"

namespace {

void terminated(const char* text) {
    if (strnlen(text, MAIL_TEXT_LEN) >= MAIL_TEXT_LEN) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    char reply[MAIL_TEXT_LEN], sender[MAIL_TEXT_LEN], host[MAIL_TEXT_LEN];
    std::memset(reply, 'r', sizeof reply);
    std::memset(sender, 's', sizeof sender);
    std::strcpy(host, "\x01previous");
    parse_sender(value.c_str(), reply, sender, host);
    terminated(reply);
    terminated(sender);
    terminated(host);

    if (std::strpbrk(reply, "\r\n") || std::strpbrk(sender, "\r\n") || std::strpbrk(host, "\r\n"))
        std::abort();
    if (value.find(reply) == std::string::npos) std::abort();
    std::size_t rl = std::strlen(reply);
    if (std::strncmp(sender, reply, rl) != 0) std::abort();
    std::size_t sl = std::strlen(sender);
    if (sl > rl && sl < MAIL_TEXT_LEN - 1 &&
        (std::strncmp(sender + rl, " (", 2) != 0 || sender[sl - 1] != ')'))
        std::abort();
    if (std::strcmp(host, "\x01previous") != 0 && std::strcmp(host, "localhost") != 0 &&
        value.find(host) == std::string::npos)
        std::abort();
    return 0;
}
