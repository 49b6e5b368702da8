// Reads arbitrary bytes as the fuzzy matching hash file with fuzzy_search.
// The database holds one 2-track entry (misc, 150 15150, 500 s) so that a
// file naming it reaches the entry read. Every match returned must lie in
// the queried bucket and window and name a current category.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/discid.h"
#include "fuzzy/fuzzy.h"

namespace {

const char ENTRY[] =
    "# qorn CD database file\n#\n# Track frame offsets:\n#\t150\n#\t15150\n#\n"
    "# Disc length: 500 seconds\n#\n# Revision: 1\n# Submitted via: fuzzclient 1.0\n#\n"
    "DISCID=%08x\nDTITLE=Fuzz / Disc\nTTITLE0=One\nTTITLE1=Two\nEXTD=\nEXTT0=\nEXTT1=\n"
    "PLAYORDER=\n";

void setup() {
    char tmpl[] = "/tmp/velk_hashfuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    settings_t& c = cfg_mut();
    c.workdir = tmpl;
    c.velkdir = std::string(tmpl) + "/db";
    c.user = c.db_user = geteuid();
    c.group = c.db_group = getegid();
    c.log_flags = 0;
    c.log_hiwat = c.log_lowat = 0;
    proc().mode = run_mode::admin;
    make_work_dirs();
    set_server_files();
    lock_register_defaults();
    for (const char* cat : {"", "/misc", "/rock"})
        if (mkdir((c.velkdir + cat).c_str(), 0755) != 0) std::abort();
    set_categories({"misc", "rock"});
    const long offsets[] = {150, 15150};
    const std::uint32_t id = discid_compute(offsets, 2, 500);
    char name[32];
    std::snprintf(name, sizeof name, "/misc/%08x", static_cast<unsigned>(id));
    std::FILE* f = std::fopen((c.velkdir + name).c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f, ENTRY, static_cast<unsigned>(id));
    std::fclose(f);
}

void check(const match_list& got, int n, long length) {
    const long w = fuzzy_window(n, cfg().fuzzy_factor, cfg().fuzzy_div);
    for (const match_record& m : got) {
        if (m.track_count != static_cast<std::uint32_t>(n)) std::abort();
        if (m.disc_length - length > w || length - m.disc_length > w) std::abort();
        if (m.category < 0 || static_cast<std::size_t>(m.category) >= categories().size())
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    std::FILE* f = std::fopen(cfg().fuzzy_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    const long seeded[] = {150, 15150};
    check(fuzzy_search(2, seeded, 500), 2, 500);
    // A second query in the bucket the last byte picks.
    if (size > 0) {
        int n = 1 + data[size - 1] % 99;
        long offsets[99];
        for (int i = 0; i < n; i++) offsets[i] = 150 + 1000L * i;
        long length = 2 + (1000L * n) / 75;
        check(fuzzy_search(n, offsets, length), n, length);
    }
    return 0;
}
