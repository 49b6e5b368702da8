// Remote administration: log statistics, commands, puts and history resets.
#include "replication/admin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "codec/escape.h"
#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "log/log.h"
#include "net/client.h"
#include "net/smtp.h"
#include "replication/history.h"
#include "replication/transmit.h"

namespace {

// Carries out operator requests against other servers. remote_op checks that the target is "all",
// a group or a known site, then hands it to one of the run functions, which expand it to a list of
// sites and treat them in turn. Logs, commands and puts open a session per site, or a mail
// connection for commands to sites that are not of the velkp kind; a site that cannot be reached
// is reported and the next one tried. History resets work on local files only, and a failure there
// ends the process.
constexpr std::uint32_t XMIT_FLAGS = LOG_ERRORS | LOG_XMIT_ERR;
constexpr std::uint32_t NET_FLAGS = LOG_ERRORS | LOG_NET_ERR;
constexpr std::size_t PATH_SIZE = 256;

remote_site velkp_site(const site_record& s) {
    remote_site rs;
    rs.name = s.name;
    rs.port = s.port;
    rs.validate = (s.flags & SITE_VALIDATE) != 0;
    rs.pw_label = s.pw_label;
    return rs;
}

void print_unavailable(const char* site) {
    std::printf("Unknown host %s or host unavailable.\n", site);
    std::fflush(stdout);
}

// Prints the blank lines that separate the output of two sites.
struct separator {
    bool first = true;
    // Called before each site's output; the first call prints nothing, so the blank lines stand
    // between sites and not ahead of the first.
    void next() {
        if (!first) std::fputs("\n\n", stdout);
        first = false;
    }
};

// Replaces the site's queue by nothing: its section leaves the file.
bool empty_queue(const char* site) { return hist_clear(site); }

// Ends the process with status 1, so when reset_run covers several sites, those after the failing
// one are not reset.
[[noreturn]] void reset_failed(const char* site) {
    log_msg(LOG_ERRORS, "Failed to update history for %s.", site);
    server_exit(1);
}

// Queues every database file modified at or after the canonical time.
void queue_since(const char* site, const char* time) {
    for (const std::string& cat : categories()) {
        char dir_path[PATH_SIZE];
        bounded_format(dir_path, sizeof dir_path, "%s/%s", cfg().velkdir.c_str(), cat.c_str());
        DIR* d = ::opendir(dir_path);
        // A category without a readable directory adds nothing to the queue and is passed over
        // without a log line.
        if (d == nullptr) continue;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            char path[PATH_SIZE];
            bounded_format(path, sizeof path, "%s/%s", dir_path, e->d_name);
            // Database files are named by the disc ID written as eight characters. Only the length
            // is tested here, not whether the characters are hexadecimal digits.
            if (std::strlen(e->d_name) != 8) {
                log_msg(LOG_INFO, "Non-VELK file: %s", path);
                continue;
            }
            struct stat st {};
            if (::stat(path, &st) != 0) {
                log_msg(LOG_ERRORS, "Can't stat DB file: %s (%d).", path, errno);
                continue;
            }
            char mtime[CANONICAL_TIME_LEN + 1];
            time_to_canonical(st.st_mtime, mtime);
            // This relies on canonical times sorting as text in the order of time. A file modified
            // exactly at the given time is queued too.
            if (std::strcmp(mtime, time) >= 0 && !uhist_add(cat.c_str(), e->d_name)) {
                ::closedir(d);
                reset_failed(site);
            }
        }
        ::closedir(d);
    }
}

}  // namespace

bool form_encode_command(const char* command, std::string* out) {
    if (!url_encode(command, out)) return false;
    // Done after the encoding, so that the plus signs put in here are not encoded themselves.
    for (char& c : *out)
        if (c == ' ') c = '+';
    return true;
}

// Not atoi_clamped (core/parse.h): a number outside the int range gives 0.
int command_level(const char* word) {
    if (std::strcmp(word, "default") == 0) return 1;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word, &end, 10);
    // Text after the number is ignored, so "6x" gives 6, while "abc" gives 0. Both range tests are
    // needed: where long is wider than int, strtol accepts 99999999999 without ERANGE and the
    // comparison with INT_MAX catches it.
    if (end == word || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    return static_cast<int>(v);
}

void remote_op(char op, const char* target, const char* second, const char* third) {
    // Log statistics can be asked only of velkp sites; the other operations look among the
    // transmit sites.
    site_scan scan = op == 'l' ? site_scan::velkp : site_scan::transmit;
    if (std::strcmp(target, "all") != 0) {
        // Loaded only to learn whether a group of this name has members, and freed at once; the
        // run functions expand the target again for themselves. A group takes precedence over a
        // site, which is looked up only when there is no such group.
        bool group = group_load(target) > 0;
        group_free();
        if (!group && site_find(target, scan) == nullptr) {
            log_msg(LOG_ERRORS, "Site \"%s\" is not defined in %s.", target,
                    cfg().sitefile.c_str());
            site_close();
            return;
        }
    }
    switch (op) {
    case 'l': log_run(target); break;
    case 'C': command_run(target, second, third); break;
    case 'p': put_run(target, second); break;
    case 'T':
        hist_purge();
        // Ends the lookup that site_find may have begun above, since reset_run searches the site
        // list again.
        site_close();
        reset_run(target, second);
        break;
    case 't':
        hist_purge();
        site_close();
        transmit_run(target);
        break;
    default: break;
    }
}

void log_run(const char* target) {
    site_target t = target_sites(target, site_scan::velkp);
    separator sep;
    for (const site_record& s : t.sites) {
        sep.next();
        std::printf("Log statistics for %s:\n\n", s.name);
        std::fflush(stdout);
        // server_quit belongs only to a session that was opened, so a failed open goes straight to
        // the next site.
        if (!server_open(velkp_site(s), password_lookup)) {
            print_unavailable(s.name);
            log_msg(XMIT_FLAGS, "Failed to open %s for log acquisition.", s.name);
            continue;
        }
        if (!server_log_stats()) std::fputs("Unable to get log stats.\n", stdout);
        std::fflush(stdout);
        server_quit();
    }
    std::fflush(stdout);
}

void command_run(const char* target, const char* command, const char* level_word) {
    site_target t = target_sites(target, site_scan::transmit);
    // Worked out once for all sites; a word that is no number gives level 0, which is passed on as
    // it is.
    int level = command_level(level_word);
    const char* sender = cfg().admin_email.c_str();
    separator sep;
    for (const site_record& s : t.sites) {
        sep.next();
        if (proc().verbose) std::printf("Issuing command to %s:\n\n", s.name);
        // Flushed before the network exchange, so the heading is visible while the site is still
        // being contacted.
        std::fflush(stdout);
        if (s.kind == SITE_KIND_VELKP) {
            if (!server_open(velkp_site(s), password_lookup)) {
                print_unavailable(s.name);
                continue;
            }
            if (!server_command(command, level))
                std::fputs("Unable to issue command.\n", stdout);
            std::fflush(stdout);
            server_quit();
            continue;
        }
        if (!smtp_open()) {
            print_unavailable(s.name);
            continue;
        }
        // Room for the address and the name, with the 2 covering the "@" and the terminating zero.
        char recipient[2 * SITE_NAME_MAX + SITE_TEXT_MAX + 2];
        bounded_format(recipient, sizeof recipient, "%s@%s", s.address, s.name);
        bool ok = mail_command(s, command, level, recipient, sender);
        // The connection is closed whether or not the mail went out; the result is kept so that it
        // can be reported afterwards.
        smtp_quit();
        if (ok)
            std::printf("Email command sent to %s, return addr %s.\n", recipient, sender);
        else
            std::fputs("Unable to issue command.\n", stdout);
        std::fflush(stdout);
    }
    std::fflush(stdout);
}

// Needs the SMTP connection the caller has opened, and leaves closing it to the caller. The
// command is written to a temporary file as one line of form data, which then becomes the mail's
// content. Each way out removes that file.
bool mail_command(const site_record& site, const char* command, int level, const char* recipient,
                  const char* sender) {
    std::string path = temp_file_create();
    std::FILE* f = std::fopen(path.c_str(), "w+e");
    if (f == nullptr) {
        log_msg(NET_FLAGS, "Failed to open command temp file: %s (%d)", path.c_str(), errno);
        temp_file_remove(path);
        return false;
    }
    // For failures after the file is open. Callers log first, because fclose and the removal may
    // change errno.
    auto fail = [&]() {
        std::fclose(f);
        temp_file_remove(path);
        return false;
    };

    std::string encoded;
    if (!form_encode_command(command, &encoded)) {
        log_msg(NET_FLAGS, "Failed encode command: %s (%d)", command, errno);
        return fail();
    }
    const process_state& p = proc();
    // For the command "stat" at level 6 the line starts with "cmd=stat&hello=" and ends with
    // "&proto=6". The flush brings a write error, such as a full disk, to light here rather than
    // letting a cut command be mailed.
    if (std::fprintf(f, "cmd=%s&hello=%s+%s+velkd+%sPL%d&proto=%d\n", encoded.c_str(),
                     p.local_user.c_str(), p.local_host.c_str(), VELKD_VERSION, VELKD_PATCHLEVEL,
                     level) <= 0 ||
        std::fflush(f) != 0) {
        log_msg(NET_FLAGS, "Failed to open command temp file: %s (%d)", path.c_str(), errno);
        return fail();
    }
    // The same stream is read next, so it must go back to the start; otherwise reading would begin
    // after the line just written.
    std::rewind(f);

    std::optional<tea_key> key;
    // A site that demands validation gets no mail at all when its label has no key, rather than
    // one sent without the key.
    if ((site.flags & SITE_VALIDATE) != 0) {
        key = password_lookup(site.pw_label);
        if (!key) {
            log_msg(XMIT_FLAGS, "No password label \"%s\" found for site: %s", site.pw_label,
                    site.name);
            return fail();
        }
    }

    char request[16];
    // "cmd_" and eight hexadecimal digits make 12 characters, which fit the buffer; the random
    // part tells one request from another.
    bounded_format(request, sizeof request, "cmd_%08x", static_cast<unsigned>(random_word()));
    char subject[64];
    bounded_format(subject, sizeof subject, "velk #command %.16s", request);
    if (!smtp_send_mail(f, subject, recipient, recipient, sender, nullptr, MAIL_MODE_MULTIPART, 0,
                        key ? &*key : nullptr)) {
        log_msg(XMIT_FLAGS, "Failed to send command \"%s\" to %s server (%d)", command,
                cfg().smtphost.c_str(), errno);
        return fail();
    }
    std::fclose(f);
    temp_file_remove(path);
    return true;
}

void put_run(const char* target, const char* file) {
    site_target t = target_sites(target, site_scan::transmit);
    for (const site_record& s : t.sites) {
        if (s.kind != SITE_KIND_VELKP) continue;
        if (!server_open(velkp_site(s), password_lookup)) {
            log_msg(XMIT_FLAGS, "Failed to open %s for putting.", s.name);
            continue;
        }
        // The result is not used: a put that stops at one site does not keep the file from the
        // sites after it.
        put_path(s.name, cfg().workdir.c_str(), file);
        server_quit();
    }
}

// Sends one file, or everything below a directory by calling itself for each name in it. The
// result steers the caller's loop: done and not_put let it go on to the next name, stop ends it.
put_result put_path(const char* site, const char* dir, const char* name) {
    char path[PATH_SIZE];
    // A longer path could not be formed without cutting it; refusing it also
    // bounds the descent through a directory that links back to itself.
    int len = std::snprintf(path, sizeof path, "%s/%s", dir, name);
    struct stat st {};
    // snprintf returns the length the whole path would have, so 255 is the longest accepted and
    // 256 is already refused.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) {
        log_msg(XMIT_FLAGS, "Can't stat file: %s (%d).", path, ENAMETOOLONG);
        return put_result::stop;
    }
    if (::stat(path, &st) != 0) {
        log_msg(XMIT_FLAGS, "Can't stat file: %s (%d).", path, errno);
        return put_result::stop;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path);
        if (d == nullptr) {
            log_msg(XMIT_FLAGS, "Can't open directory: %s (%d).", path, errno);
            return put_result::done;
        }
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            // A stop, such as a failed transfer, ends the loop for this directory only. The
            // directory itself then reports done, so a parent directory goes on with its next
            // name.
            if (put_path(site, path, e->d_name) == put_result::stop) break;
        }
        ::closedir(d);
        return put_result::done;
    }
    if (S_ISREG(st.st_mode)) {
        log_msg(LOG_INFO, "Putting %s on %s.", path, site);
        std::FILE* f = std::fopen(path, "re");
        if (f == nullptr) {
            log_msg(XMIT_FLAGS, "Can't open file for reading: %s (%d)", path, errno);
            return put_result::not_put;
        }
        // The name given by the operator may contain directories: for "sub/file" the server is
        // told only "file".
        const char* slash = std::strrchr(name, '/');
        const bool put = server_put_file(f, slash != nullptr ? slash + 1 : name);
        std::fclose(f);
        return put ? put_result::done : put_result::stop;
    }
    log_msg(XMIT_FLAGS, "Can't put %s on %s: not a regular file", path, site);
    return put_result::not_put;
}

void reset_run(const char* target, const char* time) {
    site_target t = target_sites(target, site_scan::transmit);
    for (const site_record& s : t.sites) reset_site(s.name, time);
}

void reset_site(const char* site, const char* time) {
    char name[SITE_NAME_MAX + 1];
    // Starts as the name given, which is kept if no transmit site is found; otherwise the spelling
    // in the site record replaces it below. The copy is needed because the record is not used
    // after site_close.
    bounded_format(name, sizeof name, "%s", site);
    if (const site_record* r = site_find(site, site_scan::transmit)) {
        if ((r->flags & SITE_NOXMIT) != 0) {
            log_msg(LOG_ERRORS, "Remote host %s is not configured for transmits.", r->name);
            site_close();
            return;
        }
        bounded_format(name, sizeof name, "%s", r->name);
    }
    site_close();

    // "now" means that nothing is outstanding, so the queue is emptied without looking at any
    // database file.
    if (std::strcmp(time, "now") == 0) {
        log_msg(LOG_INFO, "Resetting transmit history for %s to %s.", name, now_str(false));
        if (!empty_queue(name)) reset_failed(name);
        return;
    }
    const struct tm* tm = canonical_to_tm(time);
    // A time that cannot be converted is logged as it was given; queue_since compares against the
    // original string in either case.
    log_msg(LOG_INFO, "Resetting transmit history for %s to %s.", name,
            tm != nullptr ? date_str(tm) : time);
    // Only collects the qualifying files; the site's own queue changes in the step that follows.
    queue_since(name, time);
    // No file qualified: there is no update-history file, and the queue
    // becomes empty.
    bool ok = uhist_path().empty() ? empty_queue(name) : uhist_commit(name, false);
    if (!ok) reset_failed(name);
}
