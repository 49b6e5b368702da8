// Access control: identifying the remote host, host rules and their match
// levels, refusing and hanging, the user limit with one user file per
// connection, the hello handshake with client rules and version comparison.
//
// Host and address lookups go through host_resolver() (core/resolver.h).
// Refusals, hangs and fatal file errors end the process through server_exit.
#pragma once

#include <string>
#include <vector>

#include "core/args.h"
#include "core/resolver.h"
#include "core/session.h"
#include "core/settings.h"

// Sets the session's remote host identity for the interface; name is used
// when no lookup happens or it fails. A name from a reverse lookup is taken
// only when a forward lookup of it gives the peer's address; otherwise the
// peer is known by its dotted address (and the mismatch is logged). Returns
// the remote host name (<= 64 chars).
std::string identify_remote(session& s, int iface, const char* name);
// Whether a host rule's pattern names the session's remote host, better
// than (or as well as) the best rule matched so far in s.match.
bool host_pattern_match(session& s, const char* pattern);
// The host permission record for the interface; refuses or hangs (ending the
// process) or returns the record.
host_perms host_perms_lookup(session& s, int iface);
void check_post_dirs(host_perms& rec);
// Counts the users and makes the session's user file, once per session;
// refuses (ending the process) when the limit is reached.
void user_limit_check(session& s);
// Number of live user files, or -1; with list_to, writes the whom lines to it.
int count_users(connection* list_to = nullptr);
[[noreturn]] void hang_client(session& s);
// Records the hello's words in the session's user file, when it has one.
void user_file_record(session& s, const char* user, const char* host, const char* client,
                      const char* remote);
// 0 allow, 1 disallow, 2 hang.
int ck_client_perms(const char* client, const char* version, int iface);

// Four groups of decimal digits (a group may be empty) and three dots.
bool is_dotted_addr(const char* text);
// Network pattern test on dotted texts: trailing all-zero groups of the
// pattern are dropped and the address must begin with the rest, group-wise.
bool net_match(const char* addr, const char* pattern);
// Dot-separated parts of a domain, leading dots ignored.
int domain_components(const char* domain);
// Index of the rule host_perms_lookup chooses among rules (the last one
// host_pattern_match accepts), or -1.
int choose_host_rule(session& s, const std::vector<host_perms>& rules);

// Path of this process's user file ("%s/%s.%05d": lock dir, "db_lck", pid).
std::string user_file_path(int pid);
