// Access control: identifying the remote host, host rules and their match
// levels, refusing and hanging, the user limit with one user file per
// connection, the hello handshake with client rules and version comparison.
#pragma once

#include <string>

#include "core/args.h"
#include "core/session.h"
#include "core/settings.h"

// Sets the remote host identity for the interface; name is used when no
// lookup happens or it fails. Returns the remote host name (<= 64 chars).
std::string identify_remote(int iface, const char* name);
bool host_pattern_match(const char* pattern);
// The host permission record for the interface; refuses or hangs (ending the
// process) or returns the record.
host_perms host_perms_lookup(int iface);
void check_post_dirs(host_perms& rec);
void user_limit_check();
// Number of live user files, or -1; with listing, writes the whom lines.
int count_users(bool listing);
[[noreturn]] void hang_client();
// 0 on success, -1 when a hello was already made.
int do_hello(session& s, arg_record& a);
// 0 allow, 1 disallow, 2 hang.
int ck_client_perms(const char* client, const char* version, int iface);
