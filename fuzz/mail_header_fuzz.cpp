// Reads arbitrary text as an incoming mail: the header parser must end in
// success or an error text, keep every record field terminated and within
// its table, and leave the stream where the body decoder can take it; the
// decoded body is never longer than what was left of the message, and its
// checksum and MAC headers are verified without fault (success, or failure
// with an error text).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "core/process.h"
#include "core/session.h"
#include "frontends/mail_in.h"

namespace {

std::string& body_path() {
    static std::string* path = [] {
        char tmpl[] = "/tmp/mail_header_fuzz_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { unlink(body_path().c_str()); });
        return new std::string(tmpl);
    }();
    return *path;
}

template <std::size_t N>
void terminated(const char (&text)[N]) {
    if (strnlen(text, N) >= N) std::abort();
}

void check(const mail_header& h) {
    terminated(h.sender);
    terminated(h.reply_addr);
    terminated(h.subject);
    terminated(h.sender_host);
    terminated(h.category);
    terminated(h.boundary);
    terminated(h.request);
    terminated(h.checksum);
    terminated(h.echo);
    terminated(h.note);
    terminated(h.mac);
    if ((h.flags & ~0x7Fu) != 0) std::abort();
    if (h.kind < MAIL_KIND_NONE || h.kind > MAIL_KIND_COMMAND) std::abort();
    if (h.encoding < 0 || h.encoding >= ENCODING_ROWS) std::abort();
    if (h.charset < 0 || h.charset >= CHARSET_ROWS) std::abort();
    if ((h.flags & MH_CRC) && std::strlen(h.checksum) != MAIL_CRC_LEN) std::abort();
    if ((h.flags & MH_MAC) && std::strlen(h.mac) != MAIL_MAC_LEN) std::abort();
    if ((h.flags & MH_BOUNDARY) && h.boundary[0] == '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    session s;
    s.interface = IF_UNKNOWN;  // the sender host is taken as given
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (in == nullptr) return 0;

    mail_header h;
    char err[MAIL_ERR_LEN] = {};
    mail_rc rc = mail_parse_header(s, in, &h, err);
    check(h);
    if (rc != mail_rc::ok) {
        if (err[0] == '\0') std::abort();
        std::fclose(in);
        return 0;
    }
    if ((h.flags & (MH_SENDER | MH_SUBJECT)) != (MH_SENDER | MH_SUBJECT)) std::abort();
    if (h.kind == MAIL_KIND_NONE) std::abort();

    long at = std::ftell(in);
    if (at < 0 || static_cast<std::size_t>(at) > size) std::abort();
    err[0] = '\0';
    std::FILE* out = mail_decode_body(in, &h, body_path().c_str(), err);
    if (out == nullptr) {
        if (err[0] == '\0') std::abort();
    } else {
        if (std::fseek(out, 0, SEEK_END) != 0) std::abort();
        long decoded = std::ftell(out);
        if (decoded < 0 || static_cast<std::size_t>(decoded) > size - static_cast<std::size_t>(at))
            std::abort();
        // No password is required here, so the default key applies.
        s.perms.pw = PW_NONE;
        err[0] = '\0';
        if (mail_check_checksum(s, out, &h, err) != mail_rc::ok && err[0] == '\0') std::abort();
        std::fclose(out);
    }
    std::fclose(in);
    return 0;
}
