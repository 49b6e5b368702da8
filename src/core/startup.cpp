// Program start: the command line, the run mode, the privilege test, the
// start-up defaults, signals, configuration, identity switch, and the jobs in
// their fixed order. Everything ends through server_exit.
//
// The jobs of other modules (and the standalone listener) come from the
// program's entry point as function pointers, so start-up includes no header
// of a higher module.
#include "core/startup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/access.h"
#include "core/categories.h"
#include "core/conn.h"
#include "core/locks.h"
#include "core/perms.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"

#ifndef VELKD_PRIVILEGED_LOGINS
#define VELKD_PRIVILEGED_LOGINS ""
#endif

namespace {

constexpr const char* PRIVILEGE_MSG = "Your UID != EUID. Only server mode is permitted.\n";

// ---- Signals ---------------------------------------------------------------

volatile sig_atomic_t g_safe_depth = 0;  // > 0 while parked at a safe point
volatile sig_atomic_t g_pending = 0;     // a recorded signal not yet acted on
volatile sig_atomic_t g_interactive = 0;
// The closing line for an interactive client, prepared once the local host
// name is known so that the async-signal-safe exit path can send it.
char g_close_line[160];
volatile sig_atomic_t g_close_len = 0;

bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT ||
           sig == SIGSYS || sig == SIGTRAP;
}

// Async-signal-safe end of the process.
[[noreturn]] void emergency_exit(int status) {
    if (g_interactive != 0 && g_close_len > 0 && status != 0) {
        ssize_t w = ::write(1, g_close_line, static_cast<std::size_t>(g_close_len));
        (void)w;
    }
    ::_exit(status);
}

// The specified reaction to a signal that ends the process; runs outside any
// unsafe code (at a safe point or a checkpoint).
[[noreturn]] void act_on_signal(int sig) {
    if (sig == SIGPIPE) server_exit(0);
    if (sig == SIGTERM && proc().standalone_daemon) server_exit(0);
    log_msg(LOG_ERRORS, "Received signal %d.", sig);
    // A refused or hung client gets no reply at all, not even a closing line.
    const session* s = exit_hooks_registry().served;
    server_exit(1, s == nullptr || s->perms.connect != CONNECT_REFUSE);
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);  // handlers never nest
    sa.sa_flags = 0;          // interrupt blocking calls so the waits notice
    sigaction(sig, &sa, nullptr);
}

// ---- Command line ----------------------------------------------------------

bool parse_number(const char* w, long* out) {
    if (w == nullptr || *w == '\0') return false;
    long v = 0;
    for (const char* p = w; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > 1000000) return false;
    }
    *out = v;
    return true;
}

// "default" (giving dflt) or a number in lo..hi.
bool parse_level(const char* w, long lo, long hi, long dflt, long* out) {
    if (std::strcmp(w, "default") == 0) {
        *out = dflt;
        return true;
    }
    long v;
    if (!parse_number(w, &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// ---- Jobs ------------------------------------------------------------------

// One selected job of step 12, in the fixed order of the table.
struct job_row {
    bool (*selected)(const process_state&);
    bool limit_check;  // user_limit_check before the job
    void (*run)(const module_jobs&, const job_options&, session&);
};

const job_row job_table[] = {
    {[](const process_state& p) { return p.jobs.check; }, false,
     [](const module_jobs& m, const job_options& j, session&) {
         m.db_check(j.check_lev, j.fix_lev);
     }},
    {[](const process_state& p) { return p.jobs.update; }, false,
     [](const module_jobs& m, const job_options&, session&) { m.db_update(); }},
    {[](const process_state& p) { return p.jobs.match_check; }, false,
     [](const module_jobs& m, const job_options&, session&) { m.db_match_check(); }},
    {[](const process_state& p) { return p.jobs.fuzzy_build; }, false,
     [](const module_jobs& m, const job_options&, session&) { m.fuzzy_build(); }},
    {[](const process_state& p) { return p.jobs.remote_op != 0; }, false,
     [](const module_jobs& m, const job_options& j, session&) {
         m.remote_op(j.remote_op, j.rhost.c_str(), j.remote_arg.c_str(), j.proto_arg.c_str());
     }},
    {[](const process_state& p) { return p.jobs.mail || p.jobs.mail_test; }, false,
     [](const module_jobs& m, const job_options& j, session& s) { m.mail_main(s, j.mail_test); }},
    {[](const process_state& p) { return p.mode == run_mode::cgi; }, true,
     [](const module_jobs& m, const job_options&, session& s) { m.cgi_main(s); }},
    {[](const process_state& p) { return p.mode == run_mode::server; }, true,
     [](const module_jobs& m, const job_options&, session& s) { m.serve_connection(s); }},
};

void run_jobs(const module_jobs& m, session& s) {
    process_state& p = proc();
    for (const job_row& row : job_table) {
        if (!row.selected(p)) continue;
        signal_checkpoint();
        if (row.limit_check) user_limit_check(s);
        row.run(m, p.jobs, s);
    }
}

// ---- Start-up defaults -----------------------------------------------------

void set_startup_defaults(session& s) {
    process_state& p = proc();
    lock_register_defaults();
    p.pid = ::getpid();

    if (const passwd* pw = ::getpwuid(p.euid); pw != nullptr && pw->pw_name != nullptr) {
        cfg_mut().admin_email = pw->pw_name;
        p.local_user = pw->pw_name;
    } else {
        cfg_mut().admin_email = "postmaster";
        p.local_user = "velkd";
    }

    char host[HOST_NAME_MAX_LEN + 2] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        host[HOST_NAME_MAX_LEN] = '\0';
        p.local_host = host;
    } else {
        p.local_host = "unknown";
    }

    // Files made before the access file is read (the log among them) belong
    // to the process's own identity, so no chown is attempted on them.
    settings_t& c = cfg_mut();
    c.user = c.db_user = p.euid;
    c.group = c.db_group = p.egid;

    host_perms start;
    bool allow = p.mode == run_mode::admin && p.privileged;
    start.get_denied = start.put_denied = start.post_denied = start.update_denied = !allow;
    p.start_perms = start;
    s.perms = start;

    set_server_files();

    int n = std::snprintf(g_close_line, sizeof g_close_line,
                          "530 %s Server error, closing connection.\r\n", p.local_host.c_str());
    g_close_len = n > 0 && static_cast<std::size_t>(n) < sizeof g_close_line ? n : 0;
    g_interactive = mode_interactive() ? 1 : 0;
}

}  // namespace

// ---- Signals (public) ------------------------------------------------------

signal_safe_point::signal_safe_point() {
    g_safe_depth = g_safe_depth + 1;
    signal_checkpoint();
}

signal_safe_point::~signal_safe_point() { g_safe_depth = g_safe_depth - 1; }

void signal_checkpoint() {
    int sig = g_pending;
    if (sig != 0) {
        g_pending = 0;
        act_on_signal(sig);
    }
}

void server_signal_handler(int sig) {
    int saved_errno = errno;
    if (sig == SIGHUP) {
        // Only installed while the daemon waits in accept (a safe point).
        std::signal(SIGHUP, SIG_IGN);
        if (g_safe_depth > 0) reload_access_file();
        errno = saved_errno;
        return;
    }
    if (is_fault_signal(sig)) emergency_exit(1);
    if (g_safe_depth > 0) act_on_signal(sig);
    if (g_pending == sig) emergency_exit(sig == SIGPIPE ? 0 : 1);
    g_pending = sig;
    errno = saved_errno;
}

void install_signals() {
    bool pipe_ignored = (interface_table[proc().start_interface].props & IFP_LOCAL) != 0;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sig == SIGHUP || sig == SIGCHLD || (sig == SIGPIPE && pipe_ignored))
            set_disposition(sig, SIG_IGN);
        else
            set_disposition(sig, server_signal_handler);
    }
}

namespace {

// In a connection child of the standalone daemon: gives back the start-up
// dispositions of the two signals the daemon handles itself (hang-up and
// child status, both ignored). Every other disposition is inherited over
// fork as install_signals set it.
void child_signals() {
    set_disposition(SIGHUP, SIG_IGN);
    set_disposition(SIGCHLD, SIG_IGN);
}

}  // namespace

void switch_identity() {
    process_state& p = proc();
    settings_t& c = cfg_mut();
    if (p.euid != 0) return;
    const bool to_user = c.user != 0 && c.user == c.db_user;
    auto gid_failed = [&p](gid_t wanted) {
        log_msg(LOG_ERRORS, "Can't change gid: effective %d, wanted %d.",
                static_cast<int>(p.egid), static_cast<int>(wanted));
        server_exit(1);
    };

    // The groups go first, while we may still change them: root's
    // supplementary groups are never kept. A configured group shared with
    // the database stands alone; otherwise a switch to the user takes the
    // user's own primary and supplementary groups, so that neither root's
    // gid nor its groups outlive the uid (group settings that were root's
    // follow).
    if (c.group_given && c.group == c.db_group) {
        gid_t g = c.group;
        if (::setgroups(1, &g) != 0) gid_failed(g);
        if (g != p.egid && ::setgid(g) != 0) gid_failed(g);
    } else if (to_user) {
        const passwd* pw = ::getpwuid(c.user);
        if (pw == nullptr) {
            log_msg(LOG_ERRORS, "No account for uid %d: its groups are unknown.",
                    static_cast<int>(c.user));
            server_exit(1);
        }
        gid_t g = pw->pw_gid;
        if (::initgroups(pw->pw_name, g) != 0 || ::setgid(g) != 0) gid_failed(g);
        if (!c.group_given) {
            if (c.db_group == c.group) c.db_group = g;
            c.group = g;
        }
    }
    p.egid = ::getegid();

    if (to_user) {
        if (::setuid(c.user) != 0) {
            log_msg(LOG_ERRORS, "Can't change uid: effective %d, wanted %d.",
                    static_cast<int>(p.euid), static_cast<int>(c.user));
            server_exit(1);
        }
        p.euid = ::geteuid();
    }
}

// ---- Command line (public) -------------------------------------------------

std::string usage_text(const char* prog) {
    static const char* const lines[] = {
        "usage: %s [-uef] [<-l|t <rhost|\"all\">> |\n",
        "       <-T <rhost|\"all\"> <hh[mm[ss[MM[DD[YY]]]]]>>]\n",
        "       [-c <check_lev|\"default\"> <fix_lev|\"default\">]\n",
        "       [-p <rhost|\"all\"> <file>] [-dqv] [-a access_file]\n",
        "or:    %s <-m|-M> [-dqv] [-a access_file]\n",
        "or:    %s -s <port|\"default\"> [-dqv] [-a access_file]\n",
        "or:    %s -C <rhost|\"all\"> <velkp_command> <proto_lev>\n",
        "or:    %s -k\n",
    };
    std::string out;
    for (const char* line : lines) {
        for (const char* q = line; *q != '\0'; q++) {
            if (q[0] == '%' && q[1] == 's') {
                out += prog;
                q++;
            } else {
                out += *q;
            }
        }
    }
    return out;
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr) return "velkd";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

bool invoker_privileged(uid_t ruid, uid_t euid, const char* logins) {
    if (ruid == 0 || ruid == euid) return true;
    std::string list = logins != nullptr ? logins : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string name = list.substr(start, comma - start);
        if (!name.empty()) {
            const passwd* pw = ::getpwnam(name.c_str());
            if (pw != nullptr && pw->pw_uid == ruid) return true;
        }
        start = comma + 1;
    }
    return false;
}

cmdline_status parse_command_line(int argc, const char* const* argv, bool cgi_env,
                                  bool privileged, parsed_cmdline& out, std::string* why) {
    out = parsed_cmdline{};
    if (cgi_env) {
        out.mode = run_mode::cgi;
        out.mode_chosen = true;
    }
    job_options& j = out.jobs;
    std::string reason;
    char mode_letter = 0;  // the option that chose the run mode; 0: the environment
    auto refuse = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return cmdline_status::usage;
    };
    auto opt = [](char c) { return std::string("-") + c; };

    int next = 1;  // next word to take arguments from
    for (int i = 1; i < argc; i = next) {
        const char* w = argv[i];
        if (w == nullptr || w[0] != '-')
            return refuse(std::string("unexpected argument ") + (w != nullptr ? w : ""));
        next = i + 1;
        for (const char* l = w + 1; *l != '\0'; l++) {
            const char c = *l;
            // Takes the arguments of this letter from the words that follow.
            auto take = [&](int n, const char** dst, const char* what) {
                if (next + n > argc) {
                    reason = opt(c) + " needs " + what;
                    return false;
                }
                for (int k = 0; k < n; k++) dst[k] = argv[next + k];
                next += n;
                return true;
            };
            auto select = [&](run_mode m) {
                if (out.mode_chosen && out.mode != m) {
                    reason = mode_letter != 0
                                 ? opt(c) + " cannot be combined with " + opt(mode_letter)
                                 : opt(c) + " cannot be used in CGI mode (GATEWAY_INTERFACE is set)";
                    return false;
                }
                if (!out.mode_chosen) mode_letter = c;
                out.mode = m;
                out.mode_chosen = true;
                return true;
            };
            auto remote = [&]() {
                if (j.remote_op != 0) {
                    reason = j.remote_op == c ? opt(c) + " given twice"
                                              : opt(c) + " cannot be combined with " + opt(j.remote_op);
                    return false;
                }
                j.remote_op = c;
                return select(run_mode::admin);
            };
            auto bad = [&](const char* what, const char* word) {
                reason = std::string("bad ") + what + " for " + opt(c) + ": " + word;
                return false;
            };
            const char* arg[3] = {};
            bool ok = true;
            switch (c) {
            case 'a':
                if (!privileged) return cmdline_status::privilege;
                ok = take(1, arg, "an access file");
                if (ok) j.access_file = arg[0];
                break;
            case 'c': {
                long cl = 1, fl = 1;
                ok = take(2, arg, "a check level and a fix level") &&
                     (parse_level(arg[0], 1, 2, 1, &cl) || bad("check level", arg[0])) &&
                     (parse_level(arg[1], 1, 3, 1, &fl) || bad("fix level", arg[1])) &&
                     select(run_mode::admin);
                if (ok) {
                    j.check = true;
                    j.check_lev = static_cast<int>(cl);
                    j.fix_lev = static_cast<int>(fl);
                }
                break;
            }
            case 'C':
                ok = take(3, arg, "a site, a command and a protocol level") && remote();
                if (ok) {
                    j.rhost = arg[0];
                    j.remote_arg = arg[1];
                    j.proto_arg = arg[2];
                }
                break;
            case 'd': out.debug = true; break;
            case 'q': out.quiet = true; break;
            case 'v': out.verbose = true; break;
            case 'e': ok = select(run_mode::admin); j.match_check = true; break;
            case 'f': ok = select(run_mode::admin); j.fuzzy_build = true; break;
            case 'u': ok = select(run_mode::admin); j.update = true; break;
            case 'k': ok = select(run_mode::utility); j.key_print = true; break;
            case 'P': ok = select(run_mode::utility); j.key_calc = true; break;
            case 'm': ok = select(run_mode::mail); j.mail = true; break;
            case 'M': ok = select(run_mode::mail); j.mail_test = true; break;
            case 'l':
            case 't':
                ok = take(1, arg, "a site") && remote();
                if (ok) j.rhost = arg[0];
                break;
            case 'p':
                ok = take(2, arg, "a site and a file") && remote();
                if (ok) {
                    j.rhost = arg[0];
                    j.remote_arg = arg[1];
                }
                break;
            case 'T': {
                char canon[CANONICAL_TIME_LEN + 1];
                ok = take(2, arg, "a site and a time") && remote();
                if (ok && std::strcmp(arg[1], "now") != 0) {
                    ok = parse_time_spec(arg[1], canon) || bad("time", arg[1]);
                    if (ok) j.remote_arg = canon;
                } else if (ok) {
                    j.remote_arg = "now";
                }
                if (ok) j.rhost = arg[0];
                break;
            }
            case 's': {
                long port;
                // A port is a number of 1 to 65535 or "default" (0).
                ok = take(1, arg, "a port") &&
                     (parse_level(arg[0], 1, 65535, 0, &port) || bad("port", arg[0])) &&
                     select(run_mode::server);
                if (ok) {
                    j.standalone = true;
                    j.port = static_cast<int>(port);
                }
                break;
            }
            default:
                reason = std::string("unknown option ") + opt(c);
                ok = false;
                break;
            }
            if (!ok) return refuse(reason);
        }
    }
    return cmdline_status::ok;
}

// ---- Program entry ---------------------------------------------------------

int velkd_main(int argc, char** argv, const module_jobs& jobs) {
    process_state& p = proc();
    // The connection (request, mail, run) this process serves. The process
    // ends through exit() in server_exit, so it outlives every use.
    session s;
    exit_hooks_registry().served = &s;

    // 1. Identity, privilege, protocol level, CGI environment.
    p.ruid = ::getuid();
    p.euid = ::geteuid();
    p.rgid = ::getgid();
    p.egid = ::getegid();
    p.privileged = invoker_privileged(p.ruid, p.euid, VELKD_PRIVILEGED_LOGINS);
    bool cgi = std::getenv("GATEWAY_INTERFACE") != nullptr;
    p.progname = program_name(argc > 0 ? argv[0] : nullptr);

    // 2. Options.
    parsed_cmdline pc;
    std::string why;
    switch (parse_command_line(argc, argv, cgi, p.privileged, pc, &why)) {
    case cmdline_status::usage:
        // The usage text as always on standard output; the word at fault
        // on standard error.
        std::fputs(usage_text(p.progname.c_str()).c_str(), stdout);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", p.progname.c_str(), why.c_str());
        std::exit(1);
    case cmdline_status::privilege:
        std::fputs(PRIVILEGE_MSG, stderr);
        std::exit(1);
    case cmdline_status::ok: break;
    }
    p.jobs = pc.jobs;
    p.mode = pc.mode;
    p.mode_chosen = pc.mode_chosen;
    p.debug = pc.debug;
    p.quiet = pc.quiet;
    p.verbose = pc.verbose;
    cfg_mut().access_path = p.jobs.access_file;

    // 3. Key tools.
    if (p.jobs.key_print || p.jobs.key_calc) {
        if (p.jobs.key_print) jobs.print_new_key();
        else jobs.validation_calculator();
        std::fflush(stdout);
        std::exit(0);
    }

    // 4. Run mode and start-up interface.
    if (!p.mode_chosen) p.mode = run_mode::server;
    switch (p.mode) {
    case run_mode::server: p.start_interface = IF_VELKP; break;
    case run_mode::cgi: p.start_interface = IF_HTTP; break;
    case run_mode::admin: p.start_interface = IF_NONE; break;
    case run_mode::mail:
    case run_mode::utility: p.start_interface = IF_UNKNOWN; break;
    }
    s.interface = p.start_interface;

    // 5. Privilege.
    if (!p.privileged && !mode_unprivileged_ok()) {
        std::fputs(PRIVILEGE_MSG, stderr);
        std::exit(1);
    }

    // The privilege decision is made: a set-user-id (or set-group-id)
    // process makes its real and saved ids the effective ones, so that the
    // invoker can no longer signal (stop) it or trace it.
    if (p.ruid != p.euid || p.rgid != p.egid) {
        if (::setresgid(p.egid, p.egid, p.egid) != 0 || ::setresuid(p.euid, p.euid, p.euid) != 0) {
            std::fprintf(stderr, "Can't change uid: effective %d, wanted %d.\n",
                         static_cast<int>(p.euid), static_cast<int>(p.euid));
            std::exit(1);
        }
    }

    // 6, 7. Defaults and signals.
    set_startup_defaults(s);
    install_signals();

    // 8. Configuration, or the standalone listener (returns in a connection
    // child, which then behaves like a super-server-started process).
    if (p.jobs.standalone) {
        p.standalone_setup = true;
        jobs.run_standalone(p.jobs.port);
        p.standalone_setup = false;
        p.standalone_daemon = false;
        child_signals();
    } else {
        read_access_file();
        if (p.mode == run_mode::admin) s.perms = host_perms_lookup(s, IF_NONE);
    }

    // 9. Remote host.
    if (p.mode != run_mode::mail) identify_remote(s, s.interface, nullptr);

    // 10, 11.
    switch_identity();
    build_category_list();

    // 12, 13.
    run_jobs(jobs, s);
    server_exit(0);
}
