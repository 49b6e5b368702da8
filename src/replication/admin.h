// Remote administration: the dispatcher of the -l, -t, -T, -p and -C
// options and the four operations other than transmission: fetching log
// statistics, issuing a protocol command (over velkp, or by mail to a mail
// site), putting server files, and resetting transmit queues by the
// modification time of the database files.
//
// Results meant for the administrator go to standard output; failures are
// also logged. A site that cannot be reached is reported and the run goes on
// with the next. Only a reset whose queue cannot be replaced ends the process
// (status 1). The site file and the password file are never changed.
//
// Settings read: sitefile, pwdfile, workdir, velkdir, admin_email, smtphost.
//
// Errors: bool, true for success and false for failure, as in the rest of
// replication/; put_path, which has a third outcome, returns put_result.
// command_level returns a level.
#pragma once

#include <cstdio>
#include <string>

#include "replication/sites.h"

// Runs one remote operation ('l', 't', 'T', 'p' or 'C') on a target ("all",
// a group or one site). second: time (-T), file (-p) or command (-C);
// third: the protocol level word of -C.
void remote_op(char op, const char* target, const char* second, const char* third);

void log_run(const char* target);
void command_run(const char* target, const char* command, const char* level_word);
void put_run(const char* target, const char* file);
// time: "now" or a canonical 24-digit time string.
void reset_run(const char* target, const char* time);
void reset_site(const char* site, const char* time);

// Mails the command as a one-line form request to a mail site over the
// open SMTP connection. True when sent; a failure is logged.
bool mail_command(const site_record& site, const char* command, int level, const char* recipient,
                  const char* sender);
// What put_path did.
enum class put_result {
    done,     // put, or a directory walked (a directory that cannot be opened counts as done)
    stop,     // the path cannot be stat'ed or the connection is no longer usable: stop the walk
    not_put,  // this file was not put (cannot be read, or not a regular file); go on
};
// Puts the file or the regular files below the directory dir/name on the
// open velkp connection.
put_result put_path(const char* site, const char* dir, const char* name);

// ---- Pieces with no side effects (also used by tests) --------------------------

// The command as a form field value: url_encode, then blanks become "+".
// False when memory runs out.
bool form_encode_command(const char* command, std::string* out);
// The protocol level word of -C: 1 for "default", else its decimal value
// (0 when it is not a number).
int command_level(const char* word);
