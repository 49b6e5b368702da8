// The site file and the password file. The site file names the replication
// sites (velkp and SMTP records), the public server list (info records) and
// named groups of sites; the password file holds the keys shared with single
// sites under short labels.
//
// Reader state is process-wide: the open site file, the line number, the
// loaded group and the one record that site_next and site_find return (the
// next read overwrites it; copy it to keep it). A bad line is logged
// (LOG_ERRORS) and skipped. Three conditions end the process with status 1:
// a member named twice in one group, an allocation failure while loading a
// group, and a group scan without a loaded group.
//
// password_lookup reads the file anew on every call; it refuses a file that
// group or others may read or write, a symbolic link and anything that is
// not a regular file. Keys are never written to the log.
//
// Errors: records or none (a pointer or std::optional); group_load returns
// a count and site_file_error an error number (0: none); parse_coordinate
// gives bool, true for success, as in the rest of replication/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "codec/tea.h"

constexpr std::size_t SITE_NAME_MAX = 64;
constexpr std::size_t SITE_TEXT_MAX = 255;  // description, service name, address
constexpr std::size_t SITE_LINE_MAX = 2047;
constexpr std::size_t PWD_LINE_MAX = 255;
constexpr std::size_t SITE_LABEL_MAX = 16;

// Site flags.
constexpr unsigned SITE_NOXMIT = 0x01;    // "t": takes no transmissions
constexpr unsigned SITE_VALIDATE = 0x02;  // the line names a password label
constexpr unsigned SITE_QP_ONLY = 0x04;   // "m": one quoted-printable part by mail

// Record kinds.
constexpr int SITE_KIND_NONE = 0;
constexpr int SITE_KIND_VELKP = 1;
constexpr int SITE_KIND_SMTP = 2;
constexpr int SITE_KIND_INFO = 3;
constexpr int SITE_KIND_GROUP = 4;

// Scan kinds: which records a scan returns.
enum class site_scan {
    transmit,  // velkp and SMTP records
    velkp,     // velkp records
    info,      // info records
    group,     // group lines of the loaded group
};

struct coordinate {
    char dir = 0;  // 'N', 'S', 'E' or 'W'
    int degrees = 0;
    int minutes = 0;
};

struct site_record {
    char name[SITE_NAME_MAX + 1];
    char description[SITE_TEXT_MAX + 1];
    char service_name[SITE_TEXT_MAX + 1];
    char address[SITE_TEXT_MAX + 1];
    char pw_label[SITE_LABEL_MAX + 1];
    int kind;
    int service;  // info records: the service-table row (net/listener.h)
    int port;     // velkp: 0 = default port; info: the port to publish
    unsigned flags;
    coordinate latitude, longitude;
};

// The loaded group: its name and members (compared exactly).
struct site_group {
    std::string name;
    std::vector<std::string> members;
    bool has(const char* site) const;
};

// What one site-file line gave.
enum class site_line {
    record,     // rec holds a record of the wanted kind
    skip,       // comment, blank, other kind or not in the loaded group
    error,      // a rule was broken; logged
    duplicate,  // group scan: dup_member is already a member of the group
    no_memory,  // group scan: a member could not be stored
};

// Parses one line (without its line end) of the site file for a scan kind.
// group: the loaded group or nullptr; for the group scan the line's members
// are added to it. path and line number are for the messages. Never ends
// the process; site_next acts on a duplicate.
site_line site_parse_line(const char* text, site_scan scan, site_group* group, const char* path,
                          int lineno, site_record& rec, std::string* dup_member = nullptr);

void site_rewind();
// The next record of the scan kind, or nullptr at end of file.
const site_record* site_next(site_scan scan);
// Drops the loaded group, rewinds and returns the first record of the kind
// whose name equals name (ASCII case ignored), or nullptr.
const site_record* site_find(const char* name, site_scan scan);
// Loads the group lines named exactly name; returns how many were found
// (with 0 no group stays loaded). The site file is left rewound.
int group_load(const char* name);
void group_free();
// The loaded group, or nullptr.
const site_group* group_loaded();
void site_close();
// 0 when a scan can read the site file or none is configured (an empty
// `sitefile`); otherwise the error number of opening it. A scan of a site
// file that cannot be read finds nothing, which is not the same as a file
// that names no sites: callers that would drop data for sites no longer
// named check this first.
int site_file_error();

// The key stored under the label in the password file, or none.
std::optional<tea_key> password_lookup(const char* label);

// "N37.47"-style coordinates: a direction letter, degrees (N/S 0-90, E/W
// 0-180), a dot and minutes (0-59). False when malformed.
bool parse_coordinate(const char* word, coordinate& c);
// "%c%03d.%02d", e.g. N037.47.
std::string format_coordinate(const coordinate& c);
