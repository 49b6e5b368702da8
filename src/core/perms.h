// Access control: identifying the remote host, host rules and their match
// levels, refusing and hanging, the user limit with one user file per
// connection, the hello handshake with client rules and version comparison.
//
// Host and address lookups go through host_resolver() (core/resolver.h).
// Refusals, hangs and fatal file errors end the process through server_exit.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/resolver.h"
#include "core/session.h"
#include "core/settings.h"

// Sets the remote host identity for the interface; name is used when no
// lookup happens or it fails. A name from a reverse lookup is taken only
// when a forward lookup of it gives the peer's address; otherwise the peer
// is known by its dotted address (and the mismatch is logged). Returns the
// remote host name (<= 64 chars).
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
// Records the hello's words in this process's user file, when there is one.
void user_file_record(const char* user, const char* host, const char* client,
                      const char* remote);
// 0 allow, 1 disallow, 2 hang.
int ck_client_perms(const char* client, const char* version, int iface);

// The remote host identity of this process.
struct remote_identity {
    std::uint32_t addr = 0;        // network byte order; valid unless no_addr
    bool no_addr = true;           // no IPv4 peer address is known
    // A native IPv6 peer (a v4-mapped one counts as its IPv4 address): a
    // network peer all the same, named by its reverse lookup or its text.
    bool v6 = false;
    in6_addr addr6{};
    bool name_unresolved = false;  // name is "localhost" or a dotted address
    std::string name = "unknown";  // at most 64 characters
    // Answers of the lookups made for this identity, by name and by address
    // (network byte order): host rules ask some of them more than once
    // (every domain rule looks the remote host's name up), and within one
    // identification the first answer stands.
    std::vector<std::pair<std::string, std::optional<host_entry>>> by_name;
    std::vector<std::pair<std::uint32_t, std::optional<host_entry>>> by_addr;
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> by_net;  // network names
};
remote_identity& remote_id();

// Best host-rule match so far in this process: level 0 none, 1 default,
// 2 domain, 3 network, 4 host; and the component count of the best domain.
struct host_match_state {
    int best_level = 0;
    int best_domain_comps = 0;
};
host_match_state& host_match();

// Four groups of decimal digits (a group may be empty) and three dots.
bool is_dotted_addr(const char* text);
// Network pattern test on dotted texts: trailing all-zero groups of the
// pattern are dropped and the address must begin with the rest, group-wise.
bool net_match(const char* addr, const char* pattern);
// Dot-separated parts of a domain, leading dots ignored.
int domain_components(const char* domain);
// Index of the rule host_perms_lookup chooses among rules (the last one
// host_pattern_match accepts), or -1.
int choose_host_rule(const std::vector<host_perms>& rules);

// Path of this process's user file ("%s/%s.%05d": lock dir, "db_lck", pid).
std::string user_file_path(int pid);
