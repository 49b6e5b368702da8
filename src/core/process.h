// Process-wide identity and run mode: who invoked us, which run mode and
// start interface we are in, the local host name, switches, and the jobs the
// command line selected (the connection served is a session, core/session.h). server_exit is the one orderly way to end a process; it drains
// the resources registered for clean-up (locks, user file, temporary files,
// a held transmit queue).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/settings.h"

struct session;

constexpr const char* VELKD_VERSION = "1.4b41";
constexpr int VELKD_PATCHLEVEL = 0;
constexpr std::size_t HOST_NAME_MAX_LEN = 64;

enum class run_mode { server, cgi, mail, admin, utility };

// Interface table rows, in order; the index is the current interface.
enum iface : int {
    IF_SUBMIT_MAIL = 0,
    IF_EMAIL = 1,
    IF_VELKP = 2,
    IF_HTTP = 3,
    IF_UNKNOWN = 4,
    IF_NONE = 5,
};
constexpr int IF_COUNT = 6;
constexpr int IF_WITH_RULES = 4;  // rows 0..3 have rule lists

constexpr unsigned IFP_NO_RULES = 0x01;     // no rule lists; default record only
constexpr unsigned IFP_NOT_COUNTED = 0x02;  // not counted under its own name in log stats
constexpr unsigned IFP_LOCAL = 0x04;        // hang = refuse, SIGPIPE ignored, no timers
constexpr unsigned IFP_NO_HS_NOTE = 0x08;   // no missing-handshake note at exit
constexpr unsigned IFP_REMOTE = 0x10;       // host rules decide get/put/post/update

struct interface_row {
    const char* name;
    char letter;  // access-file letter, 0 for none
    unsigned props;
};
extern const interface_row interface_table[IF_COUNT];

// The jobs and arguments the command line selected.
struct job_options {
    bool check = false;
    int check_lev = 1, fix_lev = 1;
    bool update = false, match_check = false, fuzzy_build = false;
    char remote_op = 0;          // one of 'l', 't', 'T', 'p', 'C', or 0
    std::string rhost, remote_arg, proto_arg;  // rhost, file/command/time, proto_lev
    bool mail = false, mail_test = false;      // -m / -M
    bool standalone = false;
    int port = 0;                // -s port; 0 = default
    bool key_print = false, key_calc = false;  // -k / -P
    std::string access_file = "/velk/access";
};

struct process_state {
    uid_t ruid = 0, euid = 0;
    gid_t rgid = 0, egid = 0;
    bool privileged = false;
    run_mode mode = run_mode::server;
    bool mode_chosen = false;
    int start_interface = IF_VELKP;
    // The host permission record a session starts with (run mode and
    // privilege); the host rules of the access file start from it too.
    host_perms start_perms;
    bool standalone_daemon = false;
    bool standalone_setup = false;  // -s: configuring, before any connection
    bool debug = false, quiet = false, verbose = false;
    pid_t pid = 0;
    std::string progname = "velkd";
    std::string local_host = "unknown";
    std::string local_user = "velkd";  // name given to other servers and the relay
    job_options jobs;
};

process_state& proc();

// This process's id, asked of the system once per process (again in a child
// after any fork).
pid_t self_pid();

bool mode_non_interactive();  // CGI or mail mode
bool mode_interactive();      // server mode
bool mode_unprivileged_ok();  // server, CGI, mail, utility

// Ends the process in order; see process.cpp. announce: send the closing line
// to an interactive client.
[[noreturn]] void server_exit(int status, bool announce = true);

// Clean-up hooks that server_exit runs (user file, held transmit queue).
// Each owner sets its own; nullptr means nothing to do.
struct exit_hooks {
    // The session this process serves, registered by velkd_main, which
    // made it: server_exit (run from anywhere) reads it for the missing-
    // handshake note and sends the closing line on its connection and
    // flushes it; the signal path reads whether the client may still get a
    // closing line. This is the one way to the connection that is not
    // passed by hand; nothing else reads it. With none registered there is
    // no client to say anything to.
    session* served = nullptr;
    void (*remove_user_file)() = nullptr;
    void (*write_held_history)() = nullptr;
    // Run by fork_child in the child: the user file belongs to the parent.
    void (*forget_user_file)() = nullptr;
};
exit_hooks& exit_hooks_registry();
