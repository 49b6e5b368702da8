// Transmission of site queues over velkp or mail, and the -t run.
#include "replication/transmit.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/tea.h"
#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "db/entry.h"
#include "log/log.h"
#include "net/client.h"
#include "net/smtp.h"
#include "replication/history.h"

namespace {

// Sends the queued entries of one or more sites, either over a velkp connection or as one mail per
// entry. transmit_run turns its target into a list of site records and handles them one after
// another or in parallel child processes. For each site, transmit_site loads the history queue,
// opens the link, passes the entries to send_one and closes the link. Once the queue has been
// loaded, each way out goes through write_back, so the held queue is not left behind.
constexpr std::uint32_t XMIT_FLAGS = LOG_ERRORS | LOG_XMIT_ERR;
constexpr std::size_t PATH_SIZE = 256;

// Writes the held queue back; logs when the history cannot be rewritten.
void write_back(const char* site) {
    if (!hist_commit()) log_msg(XMIT_FLAGS, "Failed to update the history for: %s.", site);
}

// The open connection of one transmission.
struct xmit_link {
    bool smtp = false;
    int mode = MAIL_MODE_MULTIPART;
    std::optional<tea_key> key;
    // A 255-character address, the @ and a 64-character name make 320 characters, which fit the
    // 385 bytes with their terminator.
    char recipient[2 * SITE_NAME_MAX + SITE_TEXT_MAX + 2] = "";
};

// Opens the connection for the site; false (queue written back) when it
// cannot be opened.
bool open_link(const site_record& site, xmit_link& l) {
    if (site.kind == SITE_KIND_VELKP) {
        remote_site rs;
        rs.name = site.name;
        rs.port = site.port;
        rs.validate = (site.flags & SITE_VALIDATE) != 0;
        rs.pw_label = site.pw_label;
        // For velkp the connection is kept by the client functions, so l stays at its defaults,
        // and the key is fetched through the lookup function passed here.
        if (!server_open(rs, password_lookup)) {
            log_msg(XMIT_FLAGS, "Failed to open %s for file transmission.", site.name);
            write_back(site.name);
            return false;
        }
        return true;
    }
    l.smtp = true;
    if ((site.flags & SITE_VALIDATE) != 0) {
        // Looked up before smtp_open, so a missing label returns with no mail connection to close.
        l.key = password_lookup(site.pw_label);
        if (!l.key) {
            log_msg(XMIT_FLAGS, "No password label \"%s\" found for site: %s", site.pw_label,
                    site.name);
            write_back(site.name);
            return false;
        }
    }
    l.mode = transmit_mail_mode(site.flags);
    if (!smtp_open()) {
        log_msg(XMIT_FLAGS, "Failed to open SMTP for file transmission to %s.", site.name);
        write_back(site.name);
        return false;
    }
    bounded_format(l.recipient, sizeof l.recipient, "%s@%s", site.address, site.name);
    return true;
}

// A skipped entry leaves the queue just as a sent one does, but is not counted as sent. A failed
// one ends the work for the site and goes back on the queue.
enum class send_result { sent, skipped, failed };

// Sends one queued entry over the open link.
send_result send_one(xmit_link& l, const char* category, std::uint32_t id, long long* size,
                     std::set<std::pair<dev_t, ino_t>>& handled, int* total) {
    char path[PATH_SIZE];
    bounded_format(path, sizeof path, "%s/%s/%08x", cfg().velkdir.c_str(), category,
                   static_cast<unsigned>(id));
    struct stat st {};
    if (::stat(path, &st) != 0) {
        log_msg(XMIT_FLAGS, "Can't stat DB file: %s (%d).", path, errno);
        return send_result::skipped;
    }
    // Another name of an entry already handled in this run.
    if (!handled.insert({st.st_dev, st.st_ino}).second) {
        (*total)--;
        // Taken out of the total as well: three queued pairs that name two files end as "2 of 2"
        // when both are sent.
        return send_result::skipped;
    }
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        log_msg(XMIT_FLAGS, "Failed to open DB file %s for transmission.", path);
        return send_result::skipped;
    }
    char reason[DB_REASON_SIZE] = "";
    auto [entry, read_err] = db_read_entry(f, reason, 0);
    if (!entry) {
        if (read_err == db_err::invalid)
            log_msg(XMIT_FLAGS, "Invalid DB file: %s: %s.", path, reason);
        else
            log_msg(XMIT_FLAGS, "Can't read DB file: %s: %s (%d).", path, reason, errno);
        std::fclose(f);
        return send_result::skipped;
    }

    send_result r = send_result::failed;
    *size = static_cast<long long>(st.st_size);
    if (!l.smtp) {
        switch (server_write_entry(*entry, category, id)) {
        case write_result::stored: r = send_result::sent; break;
        case write_result::refused: r = send_result::skipped; break;
        case write_result::failed: break;
        }
    } else {
        char subject[PATH_SIZE];
        bounded_format(subject, sizeof subject, "velk %s %08x", category,
                       static_cast<unsigned>(id));
        // db_read_entry has moved the file position, and the mail is made from the file itself,
        // with st_size as its length.
        std::rewind(f);
        if (smtp_send_mail(f, subject, l.recipient, l.recipient, cfg().admin_email.c_str(),
                           nullptr, l.mode, static_cast<long>(st.st_size),
                           l.key ? &*l.key : nullptr)) {
            r = send_result::sent;
            if (cfg().email_time > 0) sleep_ms(cfg().email_time);
        }
    }
    std::fclose(f);
    db_free_entry(entry);
    return r;
}

// Waits for one child of the run; false when there is none left to wait for.
bool wait_one(std::vector<pid_t>& children) {
    for (;;) {
        int status = 0;
        // Takes whichever child ends first; one that is not in the list is reaped and passed over,
        // and the wait goes on.
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid > 0) {
            for (auto it = children.begin(); it != children.end(); ++it) {
                if (*it == pid) {
                    children.erase(it);
                    return true;
                }
            }
            continue;  // not one of ours
        }
        if (errno == EINTR) continue;
        // Emptied so that a caller looping while children remain comes to an end.
        children.clear();  // ECHILD: nothing left
        return false;
    }
}

}  // namespace

// The target is tried as the word "all", then as a group, then as a single site, so a group named
// "all" cannot be reached here. Records are copied because the reader reuses its one record. For
// an unknown name, single is true and sites is empty.
site_target target_sites(const char* target, site_scan scan) {
    site_target t;
    if (std::strcmp(target, "all") == 0) {
        group_free();
        site_rewind();
        while (const site_record* r = site_next(scan)) t.sites.push_back(*r);
    } else if (group_load(target) > 0) {
        // The file is rewound; a scan now returns the group's members only.
        while (const site_record* r = site_next(scan)) t.sites.push_back(*r);
        group_free();
    } else {
        t.single = true;
        if (const site_record* r = site_find(target, scan)) t.sites.push_back(*r);
    }
    site_close();
    return t;
}

int transmit_mail_mode(unsigned site_flags) {
    // A password label wins over the "m" flag: flags 0x04 give quoted-printable, 0x06 give
    // multipart.
    if ((site_flags & SITE_VALIDATE) == 0 && (site_flags & SITE_QP_ONLY) != 0) return MAIL_MODE_QP;
    return MAIL_MODE_MULTIPART;
}

// The tenth is cut, not rounded, and stays within 0 to 9. For 10000 bytes in 4 seconds the rate is
// 2500: 2 kilobytes, remainder 452, and 4520 / 1024 gives 4, so 2.4.
transmit_rate transmit_rate_of(long long bytes, long long secs) {
    if (secs < 1) secs = 1;
    long long rate = bytes / secs;
    return {rate / 1024, static_cast<int>((rate % 1024) * 10 / 1024)};
}

std::string transmit_summary(int sent, int total, long long bytes, long long secs) {
    transmit_rate r = transmit_rate_of(bytes, secs);
    char line[PATH_SIZE];
    bounded_format(line, sizeof line,
                   "Transmitted %d of %d files, %lld bytes in %lld sec (%lld.%dK/sec).", sent,
                   total, bytes, secs, r.kilobytes, r.tenths);
    return line;
}

// The flag, the history and the queue length are checked before the link is opened, so a site with
// nothing to send costs no connection. A site flagged against transmits returns before its queue
// is loaded.
void transmit_site(const site_record& site) {
    if ((site.flags & SITE_NOXMIT) != 0) {
        log_msg(XMIT_FLAGS, "Remote host %s is not configured for transmits.", site.name);
        return;
    }
    if (!hist_load(site.name)) {
        log_msg(XMIT_FLAGS, "Failed to open history file %s.", cfg().hist_path.c_str());
        return;
    }
    int total = hist_queue_length();
    if (total <= 0) {
        if (proc().verbose) log_msg(LOG_INFO, "Remote host %s is up to date.", site.name);
        // The queue is already held after hist_load, so it goes back even though nothing was sent.
        write_back(site.name);
        return;
    }
    log_msg(LOG_INFO, "Beginning file transmission to %s.", site.name);

    xmit_link l;
    // open_link has already written the queue back when it fails.
    if (!open_link(site, l)) return;

    std::time_t start = std::time(nullptr);
    int sent = 0;
    long long bytes = 0;
    bool failed = false;
    std::set<std::pair<dev_t, ino_t>> handled;
    char category[MAX_CATEGORY_LEN + 1];
    std::uint32_t id = 0;
    while (hist_next(category, sizeof category, &id)) {
        long long size = 0;
        send_result r = send_one(l, category, id, &size, handled, &total);
        // Until here the pair counts as queued, so that a process ended
        // while it waits for the peer keeps it.
        if (r != send_result::failed) hist_done();
        if (r == send_result::sent) {
            sent++;
            bytes += size;
            progress_add(0, 1);
        } else if (r == send_result::failed) {
            log_msg(XMIT_FLAGS, "Failed to transmit DB file: %s/%08x.", category,
                    static_cast<unsigned>(id));
            // The entry goes back on the held queue before the write_back at the end stores it.
            hist_add(category, id);
            failed = true;
            break;
        }
    }
    handled.clear();
    long long secs = static_cast<long long>(std::time(nullptr) - start);
    // Raised here too, so that the seconds printed match the divisor used for the rate.
    if (secs < 1) secs = 1;

    if (failed)
        log_msg(XMIT_FLAGS, "Aborting transmit to %s.", site.name);
    else
        log_msg(LOG_INFO, "Completed transmit to %s.", site.name);
    log_msg(LOG_INFO, "%s", transmit_summary(sent, total, bytes, secs).c_str());

    if (l.smtp) {
        smtp_quit();
    } else {
        // Called only when no entry failed, and before server_quit ends the connection.
        if (!failed) server_update();
        server_quit();
    }
    write_back(site.name);
}

void transmit_run(const char* target) {
    site_target t = target_sites(target, site_scan::transmit);
    // Sites done and, for sites served in this process, entries sent.
    progress_run progress("Transmit", t.sites.size(), "sites");
    // A single site is handled in this process, whatever the limit on parallel transmits.
    if (t.single) {
        if (!t.sites.empty()) {
            transmit_site(t.sites.front());
            progress_add(1, 0);
        }
        return;
    }
    int limit = cfg().transmits;
    if (limit <= 1) {
        for (const site_record& s : t.sites) {
            transmit_site(s);
            progress_add(1, 0);
        }
        return;
    }

    // SIGCHLD is ignored process-wide, which makes the system reap children
    // and leaves nothing to wait for. For the run it gets its default action,
    // so each child stays waitable until this process has seen its end.
    struct sigaction dfl {}, saved {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &saved);

    std::vector<pid_t> children;
    bool complete = true;
    for (const site_record& s : t.sites) {
        // With a limit of 3 and three children running, this blocks until one ends, then the next
        // site gets its child.
        while (static_cast<int>(children.size()) >= limit && wait_one(children))
            progress_add(1, 0);
        pid_t pid = fork_child();
        if (pid < 0) {
            log_msg(XMIT_FLAGS, "Can't fork child for xmit (%d).", errno);
            complete = false;
            // The remaining sites are not started in this run.
            break;
        }
        if (pid == 0) {
            ::sigaction(SIGCHLD, &saved, nullptr);
            transmit_site(s);
            // The child has to end here; otherwise it would go on through the loop and fork
            // children for the remaining sites.
            server_exit(0);
        }
        children.push_back(pid);
    }
    // After a failed fork the children already started finish on their own.
    if (complete)
        while (!children.empty() && wait_one(children)) progress_add(1, 0);
    ::sigaction(SIGCHLD, &saved, nullptr);
}
