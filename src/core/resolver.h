// Host and network name lookups. Every lookup of the server goes through the
// one resolver installed here: the platform's name services by default, a
// table-driven fake in unit tests. Addresses are IPv4 in network byte order.
// IPv6 peers have a reverse lookup of their own. A lookup that fails gives no
// result; nothing here logs or ends the process.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct host_entry {
    std::string name;                  // official name
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addrs;  // network byte order
};

class resolver {
public:
    virtual ~resolver() = default;
    // Forward lookup of a host name.
    virtual std::optional<host_entry> by_name(const std::string& name) = 0;
    // Reverse lookup of an address (network byte order).
    virtual std::optional<host_entry> by_addr(std::uint32_t addr) = 0;
    // Reverse lookup of an IPv6 address; none unless a resolver knows how.
    virtual std::optional<host_entry> by_addr6(const in6_addr& addr) {
        (void)addr;
        return std::nullopt;
    }
    // Network number of a name in the network database, in host byte order
    // with the significant groups at the low end (as the database gives it).
    virtual std::optional<std::uint32_t> net_by_name(const std::string& name) = 0;
};

// The resolver in use (the platform one unless replaced).
resolver& host_resolver();
// Replaces the resolver; nullptr restores the platform one. The caller keeps
// ownership and keeps the object alive while it is installed.
void set_host_resolver(resolver* r);

// Dotted text of an address in network byte order.
std::string addr_to_dotted(std::uint32_t addr);
// Dotted text of a network number as the network database gives it
// (10 gives "10.0.0.0", 0x0a01 gives "10.1.0.0").
std::string net_to_dotted(std::uint32_t net);

// A fixed table of hosts and networks for tests.
class fake_resolver : public resolver {
public:
    std::vector<host_entry> hosts;
    // Reverse records asked before the hosts' own addresses: a reverse
    // record may name a host whose forward addresses differ.
    std::vector<std::pair<std::uint32_t, host_entry>> reverse;
    std::vector<std::pair<std::string, std::uint32_t>> networks;
    int lookups = 0;  // number of calls made

    std::optional<host_entry> by_name(const std::string& name) override;
    std::optional<host_entry> by_addr(std::uint32_t addr) override;
    std::optional<std::uint32_t> net_by_name(const std::string& name) override;
};
