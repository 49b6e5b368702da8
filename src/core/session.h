// The state of the one connection (or request, or mail, or run) this process
// serves: protocol level, hello, error counter, the current host permission
// record, the user id, the interface served, the remote host and what was
// learnt about it, the host-rule match so far, this connection's user file,
// and the client channel with its input buffer and timers (io), which every
// reply is written to. velkd_main makes the one session of the process and
// hands it to the job that serves the connection; handlers receive it with
// the argument record.
//
// Per process, and so not here: identity, run mode, start interface, pid and
// host names (proc()) and the settings (cfg()).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/conn.h"
#include "core/process.h"
#include "core/resolver.h"
#include "core/settings.h"

constexpr int PROTO_MAX_LEVEL = 4;
// Level features, cumulative: level n has the features of every lower level.
constexpr unsigned FEAT_QUOTING = 0x01;      // level 2
constexpr unsigned FEAT_LONG_SITES = 0x02;   // level 3
constexpr unsigned FEAT_MULTI_EXACT = 0x04;  // level 4

// The remote host identity of the connection.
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

// Best host-rule match so far for the connection: level 0 none, 1 default,
// 2 domain, 3 network, 4 host; and the component count of the best domain.
struct host_match_state {
    int best_level = 0;
    int best_domain_comps = 0;
};

// The connection's user file: its path (empty when it has none) and the
// descriptor that created it, through which the hello rewrites it.
struct user_file_state {
    std::string path;
    int fd = -1;
    off_t size = 0;  // the length of the text it holds
};

struct session {
    int level = 1;
    int hello_count = 0;
    int error_count = 0;
    host_perms perms;          // the current host permission record
    std::uint32_t user_id = 0;  // CRC of "user host remotehost", set by hello
    int active_users = 0;       // from the last user_limit_check
    int interface = IF_VELKP;   // the interface served (a row of interface_table)
    remote_identity remote;    // remote.name: the remote host's name, as identified
    host_match_state match;
    int sites_log_used = 0;  // 1: the site list or the log was sent (no "no handshake" note)
    user_file_state user_file;
    connection io;  // the client channel: descriptors, input buffer, timers

    bool has_feature(unsigned f) const;
    const interface_row& iface() const { return interface_table[interface]; }
};

// Feature bits of a level (cumulative).
unsigned level_features(int level);
