// Match records: one per entry that answers a query, exact (velk query) or
// inexact (the fuzzy search). A match list keeps its records in the order
// they were found; destroying the list releases every record and its title.
//
// match_append never logs and never ends the process: it reports a memory
// shortage to the caller, which logs with its own flags and exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

constexpr std::size_t MATCH_TITLE_SIZE = 256;  // disc title, at most 255 characters

struct match_record {
    std::uint32_t discid = 0;
    std::uint32_t track_count = 0;
    std::int16_t disc_length = 0;  // seconds
    std::int16_t category = 0;     // index in the current category list
    char title[MATCH_TITLE_SIZE] = {};
};

using match_list = std::vector<match_record>;

// Appends a record; the title is copied and cut to 255 characters. False
// when memory ran out (the list is unchanged).
inline bool match_append(match_list& list, std::uint32_t discid, int track_count,
                         int disc_length, int category, const char* title) noexcept {
    match_record m;
    m.discid = discid;
    m.track_count = static_cast<std::uint32_t>(track_count);
    m.disc_length = static_cast<std::int16_t>(disc_length);
    m.category = static_cast<std::int16_t>(category);
    if (title != nullptr) {
        std::size_t n = std::strlen(title);
        if (n >= MATCH_TITLE_SIZE) n = MATCH_TITLE_SIZE - 1;
        std::memcpy(m.title, title, n);
        m.title[n] = '\0';
    }
    try {
        list.push_back(m);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
