// The validate command: a challenge, the client's validation string checked
// against the key of the host's password label. Ends the process (status 1)
// when the client input ends.
#include <cstdint>
#include <cstring>
#include <optional>

#include "codec/validation.h"
#include "core/conn.h"
#include "core/locks.h"
#include "core/perms.h"
#include "core/process.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "protocol/handlers.h"
#include "replication/sites.h"

namespace {

constexpr std::size_t ANSWER_BUF = 256;  // the client's answer line

// Checks the answer to the challenge and updates the password state of the
// session's host permission record.
void check_validation(session& s, char* line, std::uint32_t challenge) {
    strip_eol(line);
    host_perms& rec = s.perms;
    if (std::strlen(line) != VALIDATION_STRING_LEN) {
        reply(s.io, "501 Incorrect validation string length.\r\n");
        rec.pw = PW_FAILED;
        return;
    }

    if (rec.pw == PW_REQUIRED && !rec.pw_label.empty()) {
        if (std::optional<tea_key> key = password_lookup(rec.pw_label.c_str())) {
            if (validation_string_ok(line, challenge, &*key)) {
                log_msg(LOG_INFO | LOG_VALIDATION, "User validation successful from %s.",
                        s.remote.name.c_str());
                reply(s.io, "200 Validation successful.\r\n");
                rec.pw = PW_NONE;
                check_post_dirs(rec);
                if ((s.iface().props & IFP_LOCAL) == 0) start_timers(s.io, rec);
                return;
            }
        }
    }

    log_msg(LOG_INFO | LOG_VALIDATION, "User validation failed from %s.",
            s.remote.name.c_str());
    reply_flush(s.io);
    sleep_ms(1000);
    reply(s.io, "502 Invalid validation string.\r\n");
    rec.pw = PW_FAILED;
}

}  // namespace

void cmd_validate(session& s, arg_record& a) {
    if (a.nwords > 1) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    if (s.perms.pw == PW_NONE) {
        reply(s.io, "503 Validation not required.\r\n");
        return;
    }
    std::uint32_t challenge = random_word();
    reply(s.io, "320 OK, input validation string, %s%08X (terminate with newline)\r\n", "salt=",
          challenge);
    reply_flush(s.io);

    char line[ANSWER_BUF];
    if (!read_line(s.io, line, sizeof line)) server_exit(1);
    check_validation(s, line, challenge);
}
