// Network namespaces made by a system test: a bridge in a namespace of its
// own, one namespace per node attached to it by a veth pair (no interface
// ever exists in the test's own namespace), host names from
// /etc/netns/<ns>/hosts and a resolver configuration that points at a
// loopback address where nothing answers, so no lookup leaves the machine.
// Names carry the test's pid; leftovers of a killed run (its namespaces,
// the processes in them, its tree in /tmp) are removed by pid and prefix.
// Needs root and `ip netns`.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/net.h"
#include "sys_util.h"

namespace netlab {

using velktest::run_program;
using velktest::run_result;
using velktest::spawn_options;

// The first of the paths that is an executable file, else the first path.
inline const char* find_program(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return *paths.begin();
}

inline const char* ip_program() {
    return find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
}

inline bool ip(const std::vector<std::string>& args, std::string* err = nullptr) {
    run_result r = run_program(ip_program(), args, spawn_options{{}, {}, "", 10000, "", ""});
    if (err != nullptr) *err = r.err;
    return r.status == 0;
}

inline bool pid_alive(pid_t p) { return kill(p, 0) == 0 || errno != ESRCH; }

// Namespaces and /etc/netns directories of runs of this test whose process
// is gone (a killed run): removed by their exact prefix and pid.
inline void remove_leftovers(const std::string& prefix) {
    run_result r = run_program(ip_program(), {"netns", "list"});
    std::istringstream in(r.out);
    const std::regex mine("^(" + prefix + "([0-9]+)-[a-z0-9]+)( .*)?$");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, mine)) continue;
        pid_t owner = static_cast<pid_t>(std::stol(m[2]));
        if (owner == getpid() || pid_alive(owner)) continue;
        // What the killed run left running in its namespace, by pid.
        run_result pids = run_program(ip_program(), {"netns", "pids", m[1]});
        std::istringstream w(pids.out);
        for (long p; w >> p;)
            if (p > 1) kill(static_cast<pid_t>(p), SIGKILL);
        ip({"netns", "delete", m[1]});
        run_program("/bin/rm", {"-rf", "/etc/netns/" + std::string(m[1])});
    }
    // Its directory tree in /tmp.
    const std::regex tree("^" + prefix + "([0-9]+)\\.[A-Za-z0-9]{6}$");
    for (const std::string& name : systest::dir_names("/tmp")) {
        std::smatch m;
        if (!std::regex_match(name, m, tree)) continue;
        pid_t owner = static_cast<pid_t>(std::stol(m[1]));
        if (owner != getpid() && !pid_alive(owner)) run_program("/bin/rm", {"-rf", "/tmp/" + name});
    }
}

// One node: its namespace, name, address and directory tree.
struct node {
    std::string ns, name, addr, root;
    std::string access() const { return root + "/etc/access"; }
    std::string log() const { return root + "/var/work/server/log"; }
    std::string db() const { return root + "/var/db"; }
};

// The namespaces of one run. The destructor deletes them and their
// /etc/netns directories; the processes in them are stopped before by
// their owners.
class lab {
public:
    // Namespaces <prefix><pid>-<name>, node trees under tmp, addresses
    // <net><host>/24, host names <name><domain>.
    lab(const std::string& prefix, const std::string& tmp, const std::string& net,
        const std::string& domain)
        : tmp_(tmp), net_(net), domain_(domain) {
        base_ = prefix + std::to_string(getpid()) + "-";
        sw_ = base_ + "sw";
        ok_ = add_ns(sw_) && ip({"-n", sw_, "link", "add", "br0", "type", "bridge"}) &&
              ip({"-n", sw_, "link", "set", "br0", "up"});
    }
    ~lab() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            ip({"netns", "delete", *it});
            run_program("/bin/rm", {"-rf", "/etc/netns/" + *it});
        }
    }
    lab(const lab&) = delete;
    lab& operator=(const lab&) = delete;
    bool ok() const { return ok_; }
    // Further lines for every hosts file ("address name"), written with
    // the next node.
    std::vector<std::string> extra_hosts;

    // A node with the given short name and last address byte, attached to
    // the bridge.
    bool add(const std::string& short_name, int host, node* out) {
        node n;
        n.ns = base_ + short_name;
        n.name = short_name + domain_;
        n.addr = net_ + std::to_string(host);
        n.root = tmp_ + "/" + short_name;
        const std::string port = "p" + std::to_string(host);
        if (!add_ns(n.ns) ||
            !ip({"link", "add", "name", "eth0", "netns", n.ns, "type", "veth", "peer", "name", port,
                 "netns", sw_}) ||
            !ip({"-n", sw_, "link", "set", port, "master", "br0"}) ||
            !ip({"-n", sw_, "link", "set", port, "up"}) ||
            !ip({"-n", n.ns, "addr", "add", n.addr + "/24", "dev", "eth0"}) ||
            !ip({"-n", n.ns, "link", "set", "eth0", "up"}))
            return false;
        nodes_.push_back(n);
        if (mkdir(n.root.c_str(), 0755) != 0) return false;
        *out = n;
        return write_hosts();
    }

private:
    bool add_ns(const std::string& ns) {
        if (!ip({"netns", "add", ns})) return false;
        made_.push_back(ns);
        return ip({"-n", ns, "link", "set", "lo", "up"});
    }
    // Every node's hosts file names every node; the resolver configuration
    // points at a loopback address where nothing answers.
    bool write_hosts() {
        std::string hosts = "127.0.0.1 localhost\n";
        for (const node& n : nodes_) hosts += n.addr + " " + n.name + "\n";
        for (const std::string& l : extra_hosts) hosts += l + "\n";
        for (const std::string& ns : made_) {
            const std::string dir = "/etc/netns/" + ns;
            mkdir("/etc/netns", 0755);
            mkdir(dir.c_str(), 0755);
            std::ofstream(dir + "/hosts") << hosts;
            std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
            if (!std::ifstream(dir + "/hosts")) return false;
        }
        return true;
    }

    std::string tmp_, net_, domain_, base_, sw_;
    std::vector<std::string> made_;
    std::vector<node> nodes_;
    bool ok_ = false;
};

// A TCP connection made from inside the namespace (the socket belongs to
// the namespace it was created in), or -1.
inline int connect_from(const std::string& ns, const std::string& addr, int port) {
    int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (here >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (setns(here, CLONE_NEWNET) != 0) std::abort();  // the test would run in the wrong namespace
    }
    if (here >= 0) close(here);
    if (there >= 0) close(there);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace netlab
