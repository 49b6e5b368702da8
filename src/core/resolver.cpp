#include "core/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

// The platform's name services, through the reentrant lookups with a
// buffer that grows while the service asks for more room.
class platform_resolver : public resolver {
public:
    std::optional<host_entry> by_name(const std::string& name) override {
        std::vector<char> buf(2048);
        for (int tries = 0; tries < 8; tries++) {
            hostent he{};
            hostent* res = nullptr;
            int herr = 0;
            int rc = gethostbyname_r(name.c_str(), &he, buf.data(), buf.size(), &res, &herr);
            if (rc == ERANGE) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc != 0 || res == nullptr) return std::nullopt;
            return from_hostent(res);
        }
        return std::nullopt;
    }

    std::optional<host_entry> by_addr(std::uint32_t addr) override {
        std::vector<char> buf(2048);
        for (int tries = 0; tries < 8; tries++) {
            hostent he{};
            hostent* res = nullptr;
            int herr = 0;
            int rc = gethostbyaddr_r(&addr, sizeof addr, AF_INET, &he, buf.data(), buf.size(),
                                     &res, &herr);
            if (rc == ERANGE) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc != 0 || res == nullptr) return std::nullopt;
            return from_hostent(res);
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> net_by_name(const std::string& name) override {
        std::vector<char> buf(2048);
        for (int tries = 0; tries < 8; tries++) {
            netent ne{};
            netent* res = nullptr;
            int herr = 0;
            int rc = getnetbyname_r(name.c_str(), &ne, buf.data(), buf.size(), &res, &herr);
            if (rc == ERANGE) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc != 0 || res == nullptr || res->n_addrtype != AF_INET) return std::nullopt;
            return static_cast<std::uint32_t>(res->n_net);
        }
        return std::nullopt;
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
