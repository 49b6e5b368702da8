// The hello handshake: the client rules decide, the session counts the
// hello and takes its user id, the user file records who is connected.
#include "protocol/hello.h"

#include "codec/crc.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "protocol/handlers.h"

// Joins the three names with spaces, so "joe", "pc" and "gate" are summed as "joe pc gate". The
// text is bounded by the 512-byte buffer. A failed checksum gives 0, which callers cannot tell
// from a real sum of 0.
std::uint32_t make_user_id(const char* user, const char* host, const char* remote) {
    char text[512];
    bounded_format(text, sizeof text, "%s %s %s", user, host, remote);
    std::uint32_t crc = 0;
    if (cksum_crc(crc_mode::text, text, &crc, nullptr) != crc_rc::ok) return 0;
    return crc;
}

void cmd_hello(session& s, arg_record& a) {
    // Six words are "velk", "hello" and the four arguments, so the user name is at index 2, where
    // the cursor is set.
    if (a.nwords != 6) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    a.cur = 2;
    do_hello(s, a);
}

int do_hello(session& s, arg_record& a) {
    // Tested before the cursor moves, so a repeated hello changes neither a.cur nor the session.
    if (s.hello_count > 0) {
        reply(s.io, "402 Already shook hands.\r\n");
        return -1;
    }
    const char* w[4];
    for (int i = 0; i < 4; i++) {
        const char* word = a.word(a.cur + i);
        // A missing word becomes an empty string, because these pointers go straight into %s
        // formats below.
        w[i] = word != nullptr ? word : "";
    }
    const char *user = w[0], *host = w[1], *client = w[2], *version = w[3];
    a.cur += 4;

    const char* ifname = s.iface().name;
    const char* remote = s.remote.name.c_str();
    int r = ck_client_perms(client, version, s.interface);
    switch (r) {
    case CLIENT_ALLOW:
        break;
    case CLIENT_DISALLOW:
        reply(s.io, "433 Unauthorized client: %s %s\r\n", client, version);
        log_msg(LOG_INFO | LOG_REJECTED, "Rejected connect [%s]: %s@%s (%s) using %s %s", ifname,
                user, host, remote, client, version);
        // There is no break after this call or after hang_client: both cases rely on the call not
        // returning, or control would fall into the next case.
        server_exit(0, false);
    case CLIENT_HANG:
        log_msg(LOG_INFO | LOG_REJECTED, "Rejected connect [%s]: %s@%s (%s) using %s %s", ifname,
                user, host, remote, client, version);
        hang_client(s);
    default:
        log_msg(LOG_ERRORS | LOG_INTERNAL_ERR, "Unknown response from ck_client_perms().");
        break;
    }

    // Raised once the client rules have been applied; from here on run_row lets rows with
    // CMD_HANDSHAKE through.
    s.hello_count++;
    if (!mode_non_interactive())
        reply(s.io, "200 Hello and welcome %s@%s running %s %s.\r\n", user, host, client, version);
    log_msg(LOG_HELLO, "Connect [%s]: %s@%s (%s) using %s %s", ifname, user, host, remote, client,
            version);
    // Set before user_file_record, which is handed the session.
    s.user_id = make_user_id(user, host, remote);

    user_file_record(s, user, host, client, remote);
    return 0;
}
