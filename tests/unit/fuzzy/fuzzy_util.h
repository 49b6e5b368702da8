// Helpers of the fuzzy tests: entry texts for a table of contents, and a
// hash file writer that works from literal byte positions (independent of
// the library's own encoder), so the tests can also write damaged files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db/discid.h"

namespace fuzzytest {

inline std::uint32_t toc_id(const std::vector<long>& offsets, long length) {
    return discid_compute(offsets.data(), static_cast<int>(offsets.size()), length);
}

inline std::string hex_id(std::uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(id));
    return buf;
}

// A valid entry file. Its DISCID line lists the disc ID of the table of
// contents and the extra IDs (which must end in the track count byte).
inline std::string entry_text(const std::vector<long>& offsets, long length,
                              const std::string& title,
                              const std::vector<std::uint32_t>& extra_ids = {}) {
    std::string t = "# qorn CD database file\n#\n# Track frame offsets:\n";
    for (long o : offsets) t += "#\t" + std::to_string(o) + "\n";
    t += "#\n# Disc length: " + std::to_string(length) + " seconds\n#\n# Revision: 1\n";
    t += "# Submitted via: testclient 1.0\n#\nDISCID=" + hex_id(toc_id(offsets, length));
    for (std::uint32_t id : extra_ids) t += "," + hex_id(id);
    t += "\nDTITLE=" + title + "\n";
    for (std::size_t i = 0; i < offsets.size(); i++)
        t += "TTITLE" + std::to_string(i) + "=Song number " + std::to_string(i + 1) + "\n";
    t += "EXTD=\n";
    for (std::size_t i = 0; i < offsets.size(); i++) t += "EXTT" + std::to_string(i) + "=\n";
    t += "PLAYORDER=\n";
    return t;
}

// Offsets of an n-track disc: 150, then one track every `gap` frames.
inline std::vector<long> even_toc(int n, long gap = 15000) {
    std::vector<long> v;
    for (int i = 0; i < n; i++) v.push_back(150 + gap * i);
    return v;
}

inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, '\0');
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
inline std::uint32_t get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
inline std::int16_t get16(const std::string& b, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) |
                                     static_cast<unsigned char>(b[at + 1]) << 8);
}

struct rec {
    std::uint32_t id;
    int category;
    std::vector<long> offsets;
    long length;
    int tracks = -1;  // written track count; -1: offsets.size()
};

// A hash file holding the records in the order given, with bucket counts
// and offsets computed from them by the sum rule.
inline std::string hash_file(const std::vector<std::string>& cats, const std::vector<rec>& recs,
                             std::uint32_t magic = 0x32FD91C4u, std::uint32_t version = 2) {
    std::string b(2404, '\0');
    put32(b, 0, magic);
    put32(b, 4, version);
    put32(b, 8, static_cast<std::uint32_t>(recs.size()));
    std::uint32_t counts[99] = {};
    for (const rec& r : recs) counts[r.offsets.size() - 1]++;
    std::uint32_t pos = 0;
    for (int k = 0; k < 99; k++) {
        put32(b, 12 + 4 * k, counts[k]);
        put32(b, 408 + 4 * k, pos);
        pos += counts[k] * (12 + 4 * (k + 1));
    }
    for (std::size_t i = 0; i < cats.size(); i++)
        b.replace(804 + 32 * i, cats[i].size() < 32 ? cats[i].size() : 32, cats[i], 0, 32);
    for (const rec& r : recs) {
        std::size_t at = b.size();
        put32(b, at, r.id);
        put32(b, at + 4, static_cast<std::uint32_t>(r.tracks < 0 ? r.offsets.size() : r.tracks));
        put16(b, at + 8, static_cast<std::uint16_t>(r.length));
        put16(b, at + 10, static_cast<std::uint16_t>(r.category));
        for (std::size_t i = 0; i < r.offsets.size(); i++)
            put32(b, at + 12 + 4 * i, static_cast<std::uint32_t>(r.offsets[i]));
    }
    return b;
}

}  // namespace fuzzytest
