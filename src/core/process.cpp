#include "core/process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/conn.h"
#include "core/locks.h"
#include "core/session.h"
#include "log/log.h"

const interface_row interface_table[IF_COUNT] = {
    {"submit_mail", 's', 0x02 | 0x04 | 0x08},
    {"email", 'e', 0x04 | 0x10},
    {"velkp", 'c', 0x10},
    {"http", 'h', 0x10},
    {"Unknown", 0, 0x01 | 0x04},
    {"none", 0, 0x01 | 0x04 | 0x08},
};

process_state& proc() {
    // Never destroyed: processes end through exit() in server_exit.
    static process_state* p = new process_state;
    return *p;
}

exit_hooks& exit_hooks_registry() {
    static exit_hooks h;
    return h;
}

bool mode_non_interactive() {
    return proc().mode == run_mode::cgi || proc().mode == run_mode::mail;
}

bool mode_interactive() { return proc().mode == run_mode::server; }

bool mode_unprivileged_ok() { return proc().mode != run_mode::admin; }

void server_exit(int status, bool announce) {
    // Crash signals keep their default action so a fault during clean-up
    // still ends the process; everything else is ignored from here on.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        bool crash = sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGBUS ||
                     sig == SIGSEGV;
        std::signal(sig, crash ? SIG_DFL : SIG_IGN);
    }

    process_state& p = proc();
    if (p.standalone_daemon) {
        log_msg(LOG_INFO, "Standalone daemon exiting, status: %d", status);
        std::exit(status);
    }

    const session& s = sess();
    if (s.perms.connect == CONNECT_OK && s.perms.pw == PW_NONE && s.hello_count == 0 &&
        p.sites_log_used == 0 && (cur_iface().props & IFP_NO_HS_NOTE) == 0) {
        log_msg(LOG_HELLO, "Connect [%s]: %s, no handshake.", cur_iface().name,
                p.remote_host.c_str());
    }

    exit_hooks& hooks = exit_hooks_registry();
    if (hooks.remove_user_file != nullptr) hooks.remove_user_file();
    if (hooks.write_held_history != nullptr) hooks.write_held_history();

    if (status != 0) log_msg(LOG_INFO, "Quitting, status %d.", status);

    temp_dir_clean();
    lock_free_all();

    if (mode_interactive() && announce) {
        if (status == 0)
            reply("230 %s Closing connection.  Goodbye.\r\n", p.local_host.c_str());
        else
            reply("530 %s Server error, closing connection.\r\n", p.local_host.c_str());
    }
    reply_flush();
    std::fflush(stdout);
    std::exit(status);
}
