// Helpers of the load and fault tests beyond those of support/net.h: a
// whole reply read from a line client, entries with valid disc IDs, and the
// checks that a run left the work directory clean.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "db/discid.h"
#include "support/harness.h"
#include "support/net.h"

namespace systest {

using velktest::read_file;

// A reply: its first line into `first` and, for x1x codes, the body lines up
// to ".\r\n" appended to *body. False when it did not arrive whole.
inline bool read_whole_reply(velktest::line_client& c, std::string& first,
                             std::vector<std::string>* body, int timeout_ms) {
    velktest::reply r = c.read_reply(timeout_ms);
    first = r.line;
    if (!r.complete || first.size() < 6 || first.compare(first.size() - 2, 2, "\r\n") != 0)
        return false;
    if (body != nullptr) body->insert(body->end(), r.body.begin(), r.body.end());
    return true;
}

// An entry with n tracks whose offsets depend on seed, so that different
// seeds give different disc IDs; the ID is returned in *id.
inline std::string make_entry(int seed, const std::string& title, std::uint32_t* id,
                              int revision = 1) {
    const int n = 2;
    long offsets[n] = {150, 20000 + 75L * seed};
    long length = (offsets[1] + 75L * 200) / 75;
    *id = discid_compute(offsets, n, length);
    char idtext[16];
    std::snprintf(idtext, sizeof idtext, "%08x", static_cast<unsigned>(*id));
    std::string e = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (long o : offsets) e += "#\t" + std::to_string(o) + "\n";
    e += "#\n# Disc length: " + std::to_string(length) + " seconds\n#\n# Revision: " +
         std::to_string(revision) + "\n# Submitted via: loadclient 1.0\n#\nDISCID=" + idtext +
         "\nDTITLE=" + title + "\nTTITLE0=One\nTTITLE1=Two\nEXTD=\nEXTT0=\nEXTT1=\nPLAYORDER=\n";
    return e;
}

inline std::string hex_id(std::uint32_t id) {
    char t[16];
    std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(id));
    return t;
}

// Names in a directory other than "." and "..".
inline std::vector<std::string> dir_names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// Log lines that are not whole lines in the log line format.
inline std::vector<std::string> malformed_log_lines(const std::string& text) {
    static const std::regex prefix(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d{5,},[0-9A-F]{8}\] .*$)");
    std::vector<std::string> bad;
    if (!text.empty() && text.back() != '\n') bad.push_back("(no line feed at the end)");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string l = text.substr(start, nl - start);
        if (!std::regex_match(l, prefix)) bad.push_back(l);
        start = nl + 1;
    }
    return bad;
}

}  // namespace systest
