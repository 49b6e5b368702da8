// The lookups: one entry file read whole, and the exact search of a query.
#include "db/lookup.h"

#include <cstdio>
#include <cstring>

#include "core/categories.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/layout.h"
#include "db/match.h"
#include "db/toc.h"
#include "log/log.h"

namespace {

[[noreturn]] void match_memory_exit(const char* msg) {
    log_msg(LOG_ERRORS | LOG_QUERY_OK, "%s", msg);
    server_exit(1);
}

}  // namespace

// Opens velkdir/category/id and reads it as an entry (mode 0). Returns the
// entry, or nullptr with opened telling whether the file could be opened;
// a read failure is logged.
db_entry_ptr db_read_file(const std::string& category, std::uint32_t id, bool& opened) {
    std::string path = db_entry_path(cfg().velkdir, category, id);
    std::FILE* f = std::fopen(path.c_str(), "r");
    opened = f != nullptr;
    if (f == nullptr) return nullptr;
    // The stream's buffer on the stack (the file is closed here): no heap
    // buffer, and no status call to size one.
    char buf[4096];
    std::setvbuf(f, buf, _IOFBF, sizeof buf);
    char reason[DB_REASON_SIZE] = "";
    db_entry_ptr e = db_read_entry(f, reason, 0).entry;
    std::fclose(f);
    if (!e) log_msg(LOG_ERRORS, "Failed to read DB entry %s: %s", path.c_str(), reason);
    return e;
}

match_list db_exact_search(std::uint32_t id, int n, const long* offsets, long nsecs,
                           int& collisions) {
    // Exact matches in category order. A record holds its title, so adding
    // it is the only allocation that can fail.
    match_list exact;
    collisions = 0;
    const std::vector<std::string>& cats = categories();
    for (std::size_t ci = 0; ci < cats.size(); ci++) {
        bool opened = false;
        db_entry_ptr e = db_read_file(cats[ci], id, opened);
        if (!e) continue;
        if (e->track_count == n && toc_match(offsets, e->offsets, nsecs, e->disc_length, n)) {
            char title[256];
            db_field_text(*e, SEC_DTITLE, 0, title, sizeof title);
            if (!match_append(exact, id, n, e->disc_length, static_cast<int>(ci), title))
                match_memory_exit("Can't add to match list.");
        } else {
            collisions++;
        }
    }
    return exact;
}
