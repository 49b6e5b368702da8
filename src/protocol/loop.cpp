// The connection loop of a server-mode process, and quit.
#include "protocol/loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/args.h"
#include "core/conn.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/handlers.h"

namespace {

// The record is large (a 2048-byte line); one per process.
arg_record& loop_record() {
    static arg_record* a = new arg_record;
    return *a;
}

}  // namespace

void handle_line(session& s, char* line) {
    bool error = false;
    std::size_t len = std::strlen(line);

    if (len > MAX_INPUT_LINE) {
        reply(s.io, "500 Input too long.\r\n");
        error = true;
    } else {
        strip_eol(line);
        // A zero byte is no permitted byte either; the text after it would
        // otherwise vanish unseen (and unlogged).
        if (s.io.last_line_had_nul || !is_legal_input(line)) {
            reply(s.io, "500 Illegal input.\r\n");
            error = true;
        } else {
            log_msg(LOG_INPUT, "Input: \"%s\"", line);
            arg_record& a = loop_record();
            std::memcpy(a.line, line, std::strlen(line) + 1);
            split_args(a, s.has_feature(FEAT_QUOTING) ? (SPLIT_QUOTES | SPLIT_QUOTE_BLANKS) : 0);
            if (a.errors != 0) {
                reply(s.io, "500 Input too long.\r\n");
                error = true;
            } else if (a.nwords == 0) {
                return;  // blank line: no reply, counter unchanged
            } else if (dispatch_command(s, a, dispatch_from::connection)) {
                s.error_count = 0;
            } else {
                error = true;
            }
        }
    }

    if (error) s.error_count++;
    if (s.error_count > 2) {
        reply(s.io, "530 Too many errors, closing connection.\r\n");
        server_exit(1, false);
    }
}

void serve_connection(session& s) {
    // Replies travel over the connection itself; so does standard error
    // (log text never goes there), except in debug mode, where it stays the
    // terminal the debug text is for. A child of the standalone daemon has
    // them there already.
    if (!proc().jobs.standalone) {
        ::dup2(0, 1);
        if (!proc().debug) ::dup2(0, 2);
    }
    // Every reply is flushed whole, so small segments need not wait for the
    // client's acknowledgement of the one before: a reply longer than the
    // output buffer (a large entry) would otherwise stall some 40 ms on its
    // last piece. Fails harmlessly when descriptor 0 is not a TCP socket.
    const int one = 1;
    ::setsockopt(0, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Replies wait for a slow client only as long as the timers allow.
    if (std::FILE* out = client_stream(s.io, 1)) s.io.out = out;

    s.interface = IF_VELKP;
    s.perms = host_perms_lookup(s, IF_VELKP);

    const char* code = (s.perms.post_denied || s.perms.pw != PW_NONE) ? "201" : "200";
    reply(s.io, "%s %s VELKP server v%sPL%d ready at %s\r\n", code, proc().local_host.c_str(),
          VELKD_VERSION, VELKD_PATCHLEVEL, now_str(true));
    reply_flush(s.io);

    char line[LINE_BUF_SIZE];
    for (;;) {
        // End of input: the client is gone, so no closing line.
        if (!read_line(s.io, line, sizeof line)) server_exit(0, false);
        handle_line(s, line);
        reply_flush(s.io);
    }
}

void cmd_quit(session&, arg_record&) { server_exit(0); }
