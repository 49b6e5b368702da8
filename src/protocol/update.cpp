// The update command: a child of the connection runs the database update
// and the hash-file build while the parent answers at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/conn.h"
#include "core/locks.h"
#include "core/process.h"
#include "jobs/update.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"
#include "protocol/handlers.h"

void cmd_update(session& s, arg_record& a) {
    if (a.nwords != 1) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    // As for posting: a host whose rule names a password updates only after
    // it has validated.
    if (s.perms.update_denied || s.perms.pw != PW_NONE) {
        reply(s.io, "401 Permission denied.\r\n");
        return;
    }
    // Flush what is pending so the child has nothing of the parent's to send.
    reply_flush(s.io);
    pid_t pid = fork_child();
    if (pid < 0) {
        int err = errno;
        reply(s.io, "402 Unable to update the database.\r\n");
        log_msg(LOG_ERRORS, "Can't fork child for update (%d).", err);
        return;
    }
    if (pid > 0) {
        // SIGCHLD is ignored, so the system reaps the child: no wait here.
        reply(s.io, "200 Updating the database.\r\n");
        return;
    }
    // The child lets go of the connection. Descriptors 0-2 are put on
    // /dev/null rather than left closed, so that no file opened later can
    // take their numbers and receive stray output.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; fd++) {
        if (null_fd >= 0)
            ::dup2(null_fd, fd);
        else
            ::close(fd);
    }
    if (null_fd > 2) ::close(null_fd);
    db_update();
    fuzzy_build();
    server_exit(0, false);
}
