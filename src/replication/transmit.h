// Transmission of queued database entries to the replication sites: one
// site's queue over velkp (velk write, then the remote update) or as one mail
// message per entry through the SMTP relay, and the -t run over one site, a
// group or every transmit site with at most `transmits` children at a time.
//
// A site's queue is read from the history file for the transmission and
// written back at its end, the file keeping the site's section meanwhile;
// entries that were not delivered (the failed one, the one on its way and
// all not yet tried) stay queued, and an entry the peer refuses with "501"
// is dropped. An entry linked into several categories is sent once per run.
// Messages go to the log only; nothing is printed. A held queue is written
// back by server_exit should the process end during a transmission.
//
// Settings read: velkdir, hist_path, admin_email, email_time, transmits,
// smtphost (through the SMTP client), xmit_time (through the connection).
//
// Errors: failures are logged here; the caller learns nothing more than
// what the history file keeps queued.
#pragma once

#include <string>
#include <vector>

#include "replication/sites.h"

// The sites a remote operation addresses, copied out of the site file in
// site-file order: every site of the scan kind for "all", the members of the
// group of that name, or the one site of that name. single: the target named
// one site (neither "all" nor a group). The site file is closed afterwards.
struct site_target {
    bool single = false;
    std::vector<site_record> sites;
};
site_target target_sites(const char* target, site_scan scan);

// Sends the queue of one site (velkp or SMTP record).
void transmit_site(const site_record& site);

// The -t operation for a target ("all", a group or one transmit site). The
// caller has checked that the target exists, purged the history and closed
// the site file. Children are waited for before this returns, except after
// a failed fork, which ends the run at once.
void transmit_run(const char* target);

// ---- Pieces with no side effects (also used by tests) --------------------------

// The message form for a mail site: two parts, or one quoted-printable part
// for a site without a key that asks for it.
int transmit_mail_mode(unsigned site_flags);

// Transfer rate of bytes over secs (at least 1): whole kilobytes per second
// and tenths, both truncated.
struct transmit_rate {
    long long kilobytes;
    int tenths;
};
transmit_rate transmit_rate_of(long long bytes, long long secs);

// "Transmitted %d of %d files, %d bytes in %d sec (%d.%dK/sec)." filled in.
std::string transmit_summary(int sent, int total, long long bytes, long long secs);
