#include "core/process.h"

#include <pthread.h>
#include <unistd.h>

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

namespace {
pid_t cached_pid = 0;
void forget_cached_pid() { cached_pid = 0; }
}  // namespace

pid_t self_pid() {
    // Forgotten in the child of every fork, however it was made.
    static const bool tracked = pthread_atfork(nullptr, nullptr, forget_cached_pid) == 0;
    if (cached_pid != 0) return cached_pid;
    pid_t pid = ::getpid();
    if (tracked) cached_pid = pid;
    return pid;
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

#if defined(__SANITIZE_ADDRESS__)
#define VELKD_EXIT_HOOKS_NEEDED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKD_EXIT_HOOKS_NEEDED 1
#endif
#endif

namespace {

// A server-mode process registers nothing of its own to run at exit, so once
// every stream is flushed it ends at once: the libraries' exit code would
// only bring pages into the process (copied from the standalone daemon) for
// the first time. Other run modes keep exit() for their hooks (the progress
// line of maintenance runs), and so do sanitizer builds for their reports.
[[noreturn]] void end_process(int status) {
#ifndef VELKD_EXIT_HOOKS_NEEDED
    if (mode_interactive()) {
        std::fflush(nullptr);
        ::_exit(status);
    }
#endif
    std::exit(status);
}

bool is_crash_signal(int sig) {
    return sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGBUS || sig == SIGSEGV;
}

// From here on only a crash signal (and a lock wait's own timer) acts on
// the process. A connection's
// clean-up (user file, temporary files, lock files, log lines) starts no
// other process, so blocking the other signals is the same as ignoring them
// (a blocked signal is never delivered before the process ends), at one
// system call instead of one per signal. Child status and the lock wait's
// timer signal are still set to ignored, and the timer signal stays
// unblocked, so that a log line's lock wait here is bounded by lock_wait as
// before (the wait installs its own handler). Other run modes, a process
// that commits held history at exit, and sanitizer builds (whose exit
// reports may use signals) keep the loop.
void shut_out_signals() {
#ifndef VELKD_EXIT_HOOKS_NEEDED
    if (mode_interactive() && exit_hooks_registry().write_held_history == nullptr) {
        sigset_t others;
        sigfillset(&others);
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = SIG_DFL;
        for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) {
            sigdelset(&others, sig);
            sigaction(sig, &sa, nullptr);
        }
        sigdelset(&others, SIGRTMIN);
        sa.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &sa, nullptr);
        sigaction(SIGRTMIN, &sa, nullptr);
        if (sigprocmask(SIG_BLOCK, &others, nullptr) == 0) return;
    }
#endif
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        std::signal(sig, is_crash_signal(sig) ? SIG_DFL : SIG_IGN);
    }
}

}  // namespace

void server_exit(int status, bool announce) {
    // Crash signals keep their default action so a fault during clean-up
    // still ends the process; everything else is ignored from here on.
    shut_out_signals();

    process_state& p = proc();
    if (p.standalone_setup && !p.standalone_daemon) {
        // No connection yet: the messages went to the terminal.
        std::fflush(nullptr);
        std::exit(status);
    }
    if (p.standalone_daemon) {
        log_msg(LOG_INFO, "Standalone daemon exiting, status: %d", status);
        std::exit(status);
    }

    exit_hooks& hooks = exit_hooks_registry();
    // A mail is no connection, even when it is rejected before its header
    // names the interface.
    if (const session* s = hooks.served; s != nullptr && s->perms.connect == CONNECT_OK &&
        s->perms.pw == PW_NONE && s->hello_count == 0 && s->sites_log_used == 0 &&
        (s->iface().props & IFP_NO_HS_NOTE) == 0 && p.mode != run_mode::mail) {
        log_msg(LOG_HELLO, "Connect [%s]: %s, no handshake.", s->iface().name,
                s->remote.name.c_str());
    }

    if (hooks.remove_user_file != nullptr) hooks.remove_user_file();
    if (hooks.write_held_history != nullptr) hooks.write_held_history();

    if (status != 0) log_msg(LOG_INFO, "Quitting, status %d.", status);

    temp_dir_clean();
    lock_free_all();

    if (session* s = hooks.served; s != nullptr) {
        if (mode_interactive() && announce) {
            if (status == 0)
                reply(s->io, "230 %s Closing connection.  Goodbye.\r\n", p.local_host.c_str());
            else
                reply(s->io, "530 %s Server error, closing connection.\r\n", p.local_host.c_str());
        }
        reply_flush(s->io);
    }
    std::fflush(stdout);
    end_process(status);
}
