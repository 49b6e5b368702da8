// Fixture of the remote-connection tests: a fresh work directory, short
// read time-outs, a fake resolver that knows "peer.test" as 127.0.0.1 (so no
// name ever leaves the machine), SIGPIPE ignored as in the processes that
// use the remote connection, and the connection closed at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/resolver.h"
#include "core/settings.h"
#include "net/remote.h"
#include "support/net.h"
#include "support/unit_env.h"

class net_test : public workdir_test {
protected:
    fake_resolver names;

    void SetUp() override {
        workdir_test::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        cfg_mut().xmit_time = 2;
        names.hosts.push_back({"peer.test", {}, {htonl(INADDR_LOOPBACK)}});
        set_host_resolver(&names);
        proc().verbose = false;
    }
    void TearDown() override {
        remote_close();
        set_host_resolver(nullptr);
        proc().verbose = false;
        workdir_test::TearDown();
    }

    // Messages logged that contain text.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& m : log_messages())
            if (m.find(text) != std::string::npos) out.push_back(m);
        return out;
    }
    // The flag word of the first log line containing text, or 0.
    std::uint32_t flags_of(const std::string& text) const {
        for (const std::string& l : log_lines()) {
            if (l.find(text) == std::string::npos) continue;
            std::size_t comma = l.find(',');
            if (comma != std::string::npos)
                return static_cast<std::uint32_t>(std::stoul(l.substr(comma + 1, 8), nullptr, 16));
        }
        return 0;
    }
};

// A loopback port that nothing listens on (bound, read and released).
inline int unused_port() { return velktest::free_port(); }

// Everything written to a stream by fn, through a temporary file.
template <typename F>
std::string stream_output(F fn) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return "<no tmpfile>";
    fn(f);
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// A temporary file holding text, rewound.
inline std::FILE* text_file(const std::string& text) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}
