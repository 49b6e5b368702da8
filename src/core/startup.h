// Program entry: command-line grammar, run-mode selection, privilege test,
// start-up order, signals, category scan and the jobs in their fixed order.
//
// Signals are handled by record-and-act: a signal that ends the process is
// acted on at once only while the process is parked in a blocking system call
// marked with signal_safe_point (the connection's wait for input, the
// listener's accept); nothing that is not async-signal-safe is interrupted
// there, so the full server_exit (log line, lock and file clean-up) may run.
// Elsewhere the signal is recorded and acted on at the next safe point or
// signal_checkpoint(); a second one of the same kind while still pending, or
// a fault signal (segmentation, bus, illegal instruction, arithmetic, abort),
// ends the process at once by an async-signal-safe path (closing line for an
// interactive client, _exit); stale locks and user files of that process are
// swept later by their owners' liveness checks.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/process.h"
#include "core/session.h"

// The jobs that higher modules provide; the program's entry point fills it
// in, so that start-up needs none of their headers.
struct module_jobs {
    void (*db_check)(int check_lev, int fix_lev);
    void (*db_update)();
    void (*db_match_check)();
    void (*fuzzy_build)();
    void (*remote_op)(char op, const char* target, const char* second, const char* third);
    // The entries that serve a connection (a mail, a request) get the
    // process's session.
    void (*mail_main)(session& s, bool test_mode);
    void (*cgi_main)(session& s);
    // One protocol connection on descriptor 0; ends through server_exit.
    void (*serve_connection)(session& s);
    // Returns only in a connection child with the client on descriptor 0.
    void (*run_standalone)(int port);
    void (*print_new_key)();
    void (*validation_calculator)();
};

int velkd_main(int argc, char** argv, const module_jobs& jobs);

// Installs the server's signal dispositions (start-up).
void install_signals();
// The server's signal handler (also used by the listener for hang-up).
void server_signal_handler(int sig);
void switch_identity();

// Marks a blocking system call during which a signal may be acted on at once.
struct signal_safe_point {
    signal_safe_point();
    ~signal_safe_point();
    signal_safe_point(const signal_safe_point&) = delete;
    signal_safe_point& operator=(const signal_safe_point&) = delete;
};
// Acts on a recorded signal, if any (may end the process).
void signal_checkpoint();
// The command line as parsed, before it is copied into proc().
struct parsed_cmdline {
    job_options jobs;
    run_mode mode = run_mode::server;
    bool mode_chosen = false;
    bool debug = false, quiet = false, verbose = false;
};

enum class cmdline_status { ok, usage, privilege };

// Parses the words after the program name. cgi_env: GATEWAY_INTERFACE is
// set; privileged: the invoker may give -a. Decides only; prints nothing.
// On a usage result, why (when given) names the word at fault, for example
// "unknown option -z" or "-s needs a port".
cmdline_status parse_command_line(int argc, const char* const* argv, bool cgi_env,
                                  bool privileged, parsed_cmdline& out,
                                  std::string* why = nullptr);

// The usage text with the program name filled in.
std::string usage_text(const char* progname);
// The last path component of the name the program was started by.
std::string program_name(const char* argv0);

// The privileged-invoker rule: real uid 0, real uid == effective uid, or the
// real uid of one of the comma-separated login names.
bool invoker_privileged(uid_t ruid, uid_t euid, const char* logins);
