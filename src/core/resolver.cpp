#include "core/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::optional<host_entry> from_hostent(const hostent* h) {
    if (h == nullptr || h->h_name == nullptr) return std::nullopt;
    host_entry e;
    e.name = h->h_name;
    for (char** a = h->h_aliases; a != nullptr && *a != nullptr; a++) e.aliases.emplace_back(*a);
    if (h->h_addrtype == AF_INET && h->h_length == 4) {
        for (char** p = h->h_addr_list; p != nullptr && *p != nullptr; p++) {
            std::uint32_t v;
            std::memcpy(&v, *p, 4);
            e.addrs.push_back(v);
        }
    }
    return e;
}

// Runs a reentrant lookup with a buffer that doubles while the service
// answers ERANGE (at most 8 tries). The lookup sets rc to the service's
// return code and turns its result, which lives in the buffer, into the
// answer; after the last try the answer is empty.
template <typename Lookup>
auto with_room(Lookup lookup) {
    using answer = decltype(lookup(static_cast<char*>(nullptr), std::size_t{0}, std::declval<int&>()));
    std::vector<char> buf(2048);
    for (int tries = 0; tries < 8; tries++) {
        int rc = 0;
        answer a = lookup(buf.data(), buf.size(), rc);
        if (rc != ERANGE) return a;
        buf.resize(buf.size() * 2);
    }
    return answer{};
}

// The platform's name services, through the reentrant lookups.
class platform_resolver : public resolver {
public:
    std::optional<host_entry> by_name(const std::string& name) override {
        return with_room([&](char* buf, std::size_t len, int& rc) -> std::optional<host_entry> {
            hostent he{};
            hostent* res = nullptr;
            int herr = 0;
            rc = gethostbyname_r(name.c_str(), &he, buf, len, &res, &herr);
            if (rc == ERANGE) return std::nullopt;
            // A host known by IPv6 addresses alone still has its names.
            if (rc != 0 || res == nullptr)
                rc = gethostbyname2_r(name.c_str(), AF_INET6, &he, buf, len, &res, &herr);
            if (rc != 0 || res == nullptr) return std::nullopt;
            return from_hostent(res);
        });
    }

    std::optional<host_entry> by_addr6(const in6_addr& addr) override {
        return with_room([&](char* buf, std::size_t len, int& rc) -> std::optional<host_entry> {
            hostent he{};
            hostent* res = nullptr;
            int herr = 0;
            rc = gethostbyaddr_r(&addr, sizeof addr, AF_INET6, &he, buf, len, &res, &herr);
            if (rc != 0 || res == nullptr) return std::nullopt;
            return from_hostent(res);
        });
    }

    std::optional<host_entry> by_addr(std::uint32_t addr) override {
        return with_room([&](char* buf, std::size_t len, int& rc) -> std::optional<host_entry> {
            hostent he{};
            hostent* res = nullptr;
            int herr = 0;
            rc = gethostbyaddr_r(&addr, sizeof addr, AF_INET, &he, buf, len, &res, &herr);
            if (rc != 0 || res == nullptr) return std::nullopt;
            return from_hostent(res);
        });
    }

    std::optional<std::uint32_t> net_by_name(const std::string& name) override {
        return with_room([&](char* buf, std::size_t len, int& rc) -> std::optional<std::uint32_t> {
            netent ne{};
            netent* res = nullptr;
            int herr = 0;
            rc = getnetbyname_r(name.c_str(), &ne, buf, len, &res, &herr);
            if (rc != 0 || res == nullptr || res->n_addrtype != AF_INET) return std::nullopt;
            return static_cast<std::uint32_t>(res->n_net);
        });
    }
};

resolver*& installed() {
    static resolver* r = nullptr;
    return r;
}

}  // namespace

resolver& host_resolver() {
    // Never destroyed: processes end through exit().
    static platform_resolver* platform = new platform_resolver;
    resolver* r = installed();
    return r != nullptr ? *r : *platform;
}

void set_host_resolver(resolver* r) { installed() = r; }

std::string addr_to_dotted(std::uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::string();
    return buf;
}

std::string net_to_dotted(std::uint32_t net) {
    // The database keeps the significant groups at the low end: shift them
    // to the top as a full address, as inet_makeaddr does for class-less nets.
    std::uint32_t v = net;
    if (v != 0) {
        while ((v & 0xFF000000u) == 0) v <<= 8;
    }
    return addr_to_dotted(htonl(v));
}

std::optional<host_entry> fake_resolver::by_name(const std::string& name) {
    lookups++;
    for (const host_entry& h : hosts) {
        if (h.name == name) return h;
        for (const std::string& a : h.aliases)
            if (a == name) return h;
    }
    return std::nullopt;
}

std::optional<host_entry> fake_resolver::by_addr(std::uint32_t addr) {
    lookups++;
    for (const auto& rev : reverse)
        if (rev.first == addr) return rev.second;
    for (const host_entry& h : hosts)
        for (std::uint32_t a : h.addrs)
            if (a == addr) return h;
    return std::nullopt;
}

std::optional<std::uint32_t> fake_resolver::net_by_name(const std::string& name) {
    lookups++;
    for (const auto& n : networks)
        if (n.first == name) return n.second;
    return std::nullopt;
}
