// Shared body of the two entry-reader fuzz targets: reads arbitrary text as
// an entry, from a file stream or from the client connection (a pipe), in
// every read mode the first byte selects. An accepted entry must keep its
// invariants and survive a write and re-read unchanged.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/conn.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "db/entry.h"

namespace entry_fuzz {

std::string file_form(const db_entry& e) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) std::abort();
    if (!db_write_entry(f, e)) std::abort();
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

db_read_result read_file(const char* data, std::size_t size, char* reason, unsigned mode) {
    std::FILE* f = fmemopen(const_cast<char*>(data), size, "r");
    if (f == nullptr) return {};
    db_read_result r = db_read_entry(f, reason, mode);
    std::fclose(f);
    return r;
}

void check(const db_entry& e) {
    if (e.track_count < 1 || e.track_count > DB_MAX_TRACKS || e.disc_length <= 0) std::abort();
    for (int t = 0; t < e.track_count; t++) {
        if (e.offsets[t] <= (t > 0 ? e.offsets[t - 1] : 0)) std::abort();
    }
    if (!db_has_discid(e, db_discid(e))) std::abort();
    if (e.sections[SEC_PLAYORDER]->count != 1) std::abort();
    if (e.sections[SEC_TTITLE]->count != e.track_count || e.sections[SEC_EXTT]->count != e.track_count)
        std::abort();

    // The canonical form reads back as the same entry.
    std::string once = file_form(e);
    char reason[DB_REASON_SIZE];
    const int limit = cfg().post_lines;
    cfg_mut().post_lines = 1 << 20;
    db_entry_ptr again = read_file(once.data(), once.size(), reason, 0).entry;
    cfg_mut().post_lines = limit;
    if (!again || file_form(*again) != once) std::abort();
}


// One input: data[0] selects the read mode bits, the rest is the text.
inline int run(const std::uint8_t* data, std::size_t size, bool connection) {
    if (size == 0) return 0;
    const unsigned mode = connection ? (data[0] & 0x1F) | DBR_CONNECTION
                                     : (data[0] & 0x1F) & ~DBR_CONNECTION;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size--;
    cfg_mut().post_lines = 300;
    cfg_mut().client_rules[IF_SUBMIT_MAIL] = {{"badclient", "-", "-", CLIENT_DISALLOW}};

    char reason[DB_REASON_SIZE];
    reason[0] = '\0';
    db_read_result r;
    if ((mode & DBR_CONNECTION) == 0) {
        r = read_file(text, size, reason, mode);
    } else {
        // A pipe holds the whole input, so the writer never blocks.
        if (size > 32768) size = 32768;
        int fds[2];
        if (pipe(fds) != 0) return 0;
        if (write(fds[1], text, size) != static_cast<ssize_t>(size)) std::abort();
        close(fds[1]);
        ::connection io(fds[0], stdout);  // the parameter "connection" hides the type
        r = db_read_entry_lines({read_line_from, &io}, reason, mode);
        close(fds[0]);
    }
    if (r.entry) {
        if (r.err != db_err::ok) std::abort();
        check(*r.entry);
    } else {
        if (r.err != db_err::invalid && r.err != db_err::nomem) std::abort();
        if (reason[0] == '\0' || std::strlen(reason) > DB_REASON_SIZE - 1) std::abort();
    }
    return 0;
}

}  // namespace entry_fuzz
