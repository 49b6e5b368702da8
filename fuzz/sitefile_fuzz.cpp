// Feeds arbitrary bytes to the site-file reader and the password lookup: the
// bytes are the text of a site file, scanned for every kind of record (the
// group scan line by line, so that a duplicate member is reported rather
// than ending the process), and the text of a private password file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/process.h"
#include "core/settings.h"
#include "replication/sites.h"

namespace {

const std::string& scratch_path() {
    static const std::string* p = [] {
        char tmpl[] = "/tmp/velk_sitefuzz_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { unlink(scratch_path().c_str()); });
        return new std::string(tmpl);
    }();
    return *p;
}

bool write_scratch(const std::uint8_t* data, std::size_t size) {
    int fd = open(scratch_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    fchmod(fd, 0600);
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    proc().quiet = true;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Line by line through the parser, for every scan kind.
    site_group group{"east", {}};
    site_record rec{};
    std::size_t start = 0;
    for (int lineno = 1; start <= text.size() && lineno < 4096; lineno++) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start).c_str();
        if (line.size() > SITE_LINE_MAX) line.resize(SITE_LINE_MAX);
        for (site_scan scan : {site_scan::transmit, site_scan::velkp, site_scan::info}) {
            site_parse_line(line.c_str(), scan, nullptr, "fuzz", lineno, rec);
            site_parse_line(line.c_str(), scan, &group, "fuzz", lineno, rec);
        }
        std::string dup;
        site_parse_line(line.c_str(), site_scan::group, &group, "fuzz", lineno, rec, &dup);
        if (rec.kind == SITE_KIND_INFO) {
            (void)format_coordinate(rec.latitude);
            (void)format_coordinate(rec.longitude);
        }
        start = end + 1;
    }

    // Whole file through the reader and the password lookup.
    if (!write_scratch(data, size)) return 0;
    cfg_mut().sitefile = scratch_path();
    for (site_scan scan : {site_scan::transmit, site_scan::velkp, site_scan::info}) {
        site_rewind();
        for (int i = 0; i < 4096 && site_next(scan) != nullptr; i++) {
        }
    }
    (void)site_find("alpha", site_scan::transmit);
    site_close();

    cfg_mut().pwdfile = scratch_path();
    (void)password_lookup("alpha");
    (void)password_lookup("");
    return 0;
}
