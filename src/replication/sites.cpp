// Site file reader, group loading, the password lookup and coordinates.
#include "replication/sites.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/validation.h"
#include "core/args.h"
#include "core/conn.h"
#include "core/format.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/settings.h"
#include "log/log.h"
#include "net/listener.h"

namespace {

// Process-wide reader state; never destroyed (the process ends by exit).
struct site_reader {
    // Opened by site_rewind and kept until site_close; while it is null, site_next finds nothing.
    std::FILE* file = nullptr;
    int line = 0;
    // Owned here: group_load allocates it and group_free deletes it. While it is set, scans for
    // velkp, smtp and info records return only sites that are members.
    site_group* group = nullptr;
    // Cleared for each line parsed, so a pointer from site_next keeps its address but loses its
    // contents on the next read.
    site_record rec{};
};

site_reader& reader() {
    static site_reader* r = new site_reader;
    return *r;
}

const char* site_path() { return cfg().sitefile.c_str(); }

// Copies text into a fixed field, cut to fit.
template <std::size_t N>
void set_field(char (&field)[N], const char* text) {
    std::size_t n = std::strlen(text);
    // N counts the terminator, so pw_label with its 17 bytes keeps 16 characters of a longer
    // label.
    if (n > N - 1) n = N - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

bool is_dash(const char* w) { return w != nullptr && std::strcmp(w, "-") == 0; }

// Applies a flags word; false (logged) on a letter that is not a flag.
bool apply_flags(const char* w, site_record& rec, const char* path, int lineno) {
    if (w == nullptr || is_dash(w)) return true;
    for (const char* p = w; *p != '\0'; p++) {
        if (*p == 't') {
            rec.flags |= SITE_NOXMIT;
        } else if (*p == 'm') {
            rec.flags |= SITE_QP_ONLY;
        } else {
            log_msg(LOG_ERRORS, "Invalid flag '%c' in %s on line %d.", *p, path, lineno);
            return false;
        }
    }
    return true;
}

void apply_label(const char* w, site_record& rec) {
    if (w == nullptr || is_dash(w)) return;
    // Flag and label are set together: a record without SITE_VALIDATE has an empty pw_label.
    rec.flags |= SITE_VALIDATE;
    set_field(rec.pw_label, w);
}

// Words from first on, joined with single blanks while they fit in 255
// characters; the first word that does not fit and all after it are dropped.
void join_description(const arg_record& a, int first, site_record& rec) {
    std::size_t len = 0;
    for (int i = first; i < a.nwords; i++) {
        if (i > first) {
            // The limit keeps the last of the 256 bytes for the terminator. From len 250 a blank
            // makes 251; a word of 4 characters then fills the field to 255, one of 5 is dropped.
            if (len + 1 > SITE_TEXT_MAX) break;
            rec.description[len++] = ' ';
        }
        std::size_t n = std::strlen(a.words[i]);
        if (len + n > SITE_TEXT_MAX) break;
        std::memcpy(rec.description + len, a.words[i], n);
        len += n;
    }
    rec.description[len] = '\0';
}

site_line parse_velkp(const arg_record& a, site_record& rec, const char* path, int lineno) {
    rec.kind = SITE_KIND_VELKP;
    const char* port = a.word(2);
    // Without a port, or with "-", rec.port stays at the 0 set by the reset in site_parse_line,
    // which means the default port.
    if (port != nullptr && !is_dash(port)) {
        long v = atoi_clamped(port);
        if (v < 0) {
            log_msg(LOG_ERRORS, "Invalid port in %s on line %d.", path, lineno);
            return site_line::error;
        }
        rec.port = static_cast<int>(v);
    }
    if (!apply_flags(a.word(3), rec, path, lineno)) return site_line::error;
    apply_label(a.word(4), rec);
    return site_line::record;
}

site_line parse_smtp(const arg_record& a, site_record& rec, const char* path, int lineno) {
    rec.kind = SITE_KIND_SMTP;
    const char* addr = a.word(2);
    if (addr == nullptr) {
        log_msg(LOG_ERRORS, "Missing address in %s on line %d.", path, lineno);
        return site_line::error;
    }
    set_field(rec.address, addr);
    if (!apply_flags(a.word(3), rec, path, lineno)) return site_line::error;
    apply_label(a.word(4), rec);
    return site_line::record;
}

site_line parse_info(const arg_record& a, site_record& rec, const char* path, int lineno) {
    rec.kind = SITE_KIND_INFO;
    // Words 2 to 7 need no null checks here because site_parse_line has refused info lines of
    // fewer than eight words.
    int svc = service_lookup(a.words[2]);
    if (svc < 0) {
        log_msg(LOG_ERRORS, "Invalid service %s in %s on line %d.", a.words[2], path, lineno);
        return site_line::error;
    }
    rec.service = svc;
    set_field(rec.service_name, a.words[2]);

    if (is_dash(a.words[3])) {
        // The service's own port comes in network byte order, while rec.port is kept in host order
        // like a port read from the line.
        rec.port = ntohs(service_port(0, svc));
    } else {
        long v = atoi_clamped(a.words[3]);
        if (v < 1) {
            log_msg(LOG_ERRORS, "Invalid port in %s on line %d.", path, lineno);
            return site_line::error;
        }
        rec.port = static_cast<int>(v);
    }
    set_field(rec.address, a.words[4]);
    if (!parse_coordinate(a.words[5], rec.latitude) ||
        !parse_coordinate(a.words[6], rec.longitude)) {
        log_msg(LOG_ERRORS, "Malformed coordinate in %s on line %d.", path, lineno);
        return site_line::error;
    }
    join_description(a, 7, rec);
    return site_line::record;
}

site_line parse_group(const arg_record& a, site_group& group, site_record& rec,
                      std::string* dup_member) {
    rec.kind = SITE_KIND_GROUP;
    try {
        // Members gather over several lines: site_next passes the same group for each matching
        // line, so a name repeated on a later line is a duplicate too. Members added before the
        // duplicate stay in the group.
        for (int i = 2; i < a.nwords; i++) {
            if (group.has(a.words[i])) {
                if (dup_member != nullptr) *dup_member = a.words[i];
                return site_line::duplicate;
            }
            group.members.emplace_back(a.words[i]);
        }
    } catch (const std::bad_alloc&) {
        return site_line::no_memory;
    }
    return site_line::record;
}

[[noreturn]] void fatal(const char* msg) {
    log_msg(LOG_ERRORS, "%s", msg);
    server_exit(1);
}

}  // namespace

// A member spelled "Host1" does not let a record named "host1" through, although site_find ignores
// case.
bool site_group::has(const char* site) const {
    for (const std::string& m : members)
        if (m == site) return true;
    return false;
}

// Type and word count are checked before the scan kind, so a malformed line is logged whatever the
// scan, but bad ports, flags, services and coordinates are logged only when the line is wanted.
// Unless the result is record, rec may be blank or half filled.
site_line site_parse_line(const char* text, site_scan scan, site_group* group, const char* path,
                          int lineno, site_record& rec, std::string* dup_member) {
    rec = site_record{};
    if (text[0] == '#') return site_line::skip;

    arg_record a;
    split_text(a, text, 0);
    if (a.nwords == 0) return site_line::skip;
    if (a.nwords < 2) {
        log_msg(LOG_ERRORS, "Syntax error in %s on line %d.", path, lineno);
        return site_line::error;
    }

    const char* type = a.words[1];
    int kind = SITE_KIND_NONE;
    bool bad_count = false;
    if (str_casecmp(type, "velkp") == 0) {
        kind = SITE_KIND_VELKP;
        bad_count = a.nwords > 5;
    } else if (str_casecmp(type, "smtp") == 0) {
        kind = SITE_KIND_SMTP;
        bad_count = a.nwords > 5;
    } else if (str_casecmp(type, "info") == 0) {
        kind = SITE_KIND_INFO;
        // Name, type, service, port, address, latitude, longitude and at least one word of
        // description make eight.
        bad_count = a.nwords < 8;
    } else if (str_casecmp(type, "group") == 0) {
        kind = SITE_KIND_GROUP;
        bad_count = a.nwords < 3;
    } else {
        log_msg(LOG_ERRORS, "Unknown site record type \"%s\" in %s on line %d.", type, path,
                lineno);
        return site_line::error;
    }
    // More than 127 words leaves the rest of the line as one unsplit word,
    // which is never taken as a field: an info line keeps its first 127
    // words (its description is cut to 255 characters anyway), any other
    // line is refused.
    if ((a.errors & ARG_ERR_TOO_MANY) != 0) {
        if (kind == SITE_KIND_INFO)
            a.nwords = MAX_WORDS;
        else
            bad_count = true;
    }
    if (bad_count) {
        log_msg(LOG_ERRORS, "Syntax error in %s on line %d.", path, lineno);
        return site_line::error;
    }

    const char* name = a.words[0];
    // Group scans bypass this filter because the first word is then the group's own name, not a
    // member. The whole word is compared, before set_field cuts it to 64 characters.
    if (scan != site_scan::group && group != nullptr && !group->has(name)) return site_line::skip;

    bool wanted = false;
    switch (scan) {
    case site_scan::transmit: wanted = kind == SITE_KIND_VELKP || kind == SITE_KIND_SMTP; break;
    case site_scan::velkp: wanted = kind == SITE_KIND_VELKP; break;
    case site_scan::info: wanted = kind == SITE_KIND_INFO; break;
    case site_scan::group:
        // The null test is also what allows the switch below to dereference group for parse_group.
        wanted = kind == SITE_KIND_GROUP && group != nullptr && group->name == name;
        break;
    }
    if (!wanted) return site_line::skip;

    set_field(rec.name, name);
    switch (kind) {
    case SITE_KIND_VELKP: return parse_velkp(a, rec, path, lineno);
    case SITE_KIND_SMTP: return parse_smtp(a, rec, path, lineno);
    case SITE_KIND_INFO: return parse_info(a, rec, path, lineno);
    default: return parse_group(a, *group, rec, dup_member);
    }
}

// Has to run before the first site_next, which does not open the file itself. A file already open
// is only repositioned, so a site file replaced on disk is seen only after site_close.
void site_rewind() {
    site_reader& r = reader();
    r.line = 0;
    if (r.file != nullptr) {
        std::rewind(r.file);
        return;
    }
    if (cfg().sitefile.empty()) return;
    r.file = std::fopen(site_path(), "re");
}

const site_record* site_next(site_scan scan) {
    site_reader& r = reader();
    if (scan == site_scan::group && r.group == nullptr)
        fatal("Internal error: no grouplist in group search.");
    if (r.file == nullptr) return nullptr;

    // One byte more than a line may hold, so that an over-long line shows.
    char buf[SITE_LINE_MAX + 2];
    while (std::fgets(buf, sizeof buf, r.file) != nullptr) {
        r.line++;
        std::size_t len = std::strlen(buf);
        bool ended = len > 0 && buf[len - 1] == '\n';
        strip_eol(buf);
        // buf holds 2048 characters and a terminator, so 2047 plus the newline fit, while a line
        // of 2048 fills it before the newline is read. A last line without a newline passes
        // because fgets has then met the end of the file.
        if (std::strlen(buf) > SITE_LINE_MAX || (!ended && !std::feof(r.file))) {
            // Over-long: drop the whole physical line, not only its head.
            for (int c = std::fgetc(r.file); c != EOF && c != '\n'; c = std::fgetc(r.file)) {
            }
            // The rest was read without touching r.line, so later messages still name the right
            // line.
            log_msg(LOG_ERRORS, "Syntax error in %s on line %d.", site_path(), r.line);
            continue;
        }
        std::string dup;
        switch (site_parse_line(buf, scan, r.group, site_path(), r.line, r.rec, &dup)) {
        case site_line::record: return &r.rec;
        case site_line::skip:
        case site_line::error: break;
        case site_line::duplicate:
            log_msg(LOG_ERRORS, "Site \"%s\" multiply defined in group \"%s\" in %s on line %d.",
                    dup.c_str(), r.group->name.c_str(), site_path(), r.line);
            server_exit(1);
        case site_line::no_memory: fatal("Failed to allocategroup list entry.");
        }
    }
    return nullptr;
}

// The group is dropped first because its member filter would hide sites outside it. For that
// reason scan must not be site_scan::group: site_next would find no group and end the process.
const site_record* site_find(const char* name, site_scan scan) {
    group_free();
    site_rewind();
    while (const site_record* rec = site_next(scan))
        if (str_casecmp(rec->name, name) == 0) return rec;
    return nullptr;
}

// The group starts without members and the scan itself fills it through parse_group. The result
// counts lines, not members: two lines with three sites each give 2 and a list of six. The group
// then stays as the filter for later scans until it is dropped.
int group_load(const char* name) {
    group_free();
    site_rewind();
    site_reader& r = reader();
    try {
        r.group = new site_group;
        r.group->name = name;
    } catch (const std::bad_alloc&) {
        fatal("Failed to allocate list head.");
    }
    int found = 0;
    while (site_next(site_scan::group) != nullptr) found++;
    site_rewind();
    if (found == 0) group_free();
    return found;
}

// Deleting null does nothing, so this may be called with no group loaded; clearing the pointer
// prevents a second delete.
void group_free() {
    site_reader& r = reader();
    delete r.group;
    r.group = nullptr;
}

const site_group* group_loaded() { return reader().group; }

int site_file_error() {
    if (cfg().sitefile.empty()) return 0;
    std::FILE* f = std::fopen(site_path(), "re");
    if (f == nullptr) return errno != 0 ? errno : EIO;
    // A directory opens but cannot be read.
    int err = 0;
    // An empty file also gives EOF but without the error flag, so it counts as readable. The
    // number is taken before fclose, which may change errno.
    if (std::fgetc(f) == EOF && std::ferror(f)) err = errno != 0 ? errno : EIO;
    std::fclose(f);
    return err;
}

void site_close() {
    site_reader& r = reader();
    if (r.file != nullptr) std::fclose(r.file);
    r.file = nullptr;
    r.line = 0;
}

// ---- Coordinates ------------------------------------------------------------

namespace {

// Decimal digits up to the end or the stop byte; false for none or more
// than three (no valid field needs more).
bool read_digits(const char*& p, char stop, int& out) {
    int v = 0, n = 0;
    for (; *p != '\0' && *p != stop; p++, n++) {
        // n is 3 when a fourth digit comes up, so v stays within 999 and cannot overflow. For
        // "037" it runs 0, 3, 37.
        if (*p < '0' || *p > '9' || n == 3) return false;
        v = v * 10 + (*p - '0');
    }
    if (n == 0) return false;
    out = v;
    return true;
}

}  // namespace

// "N37.47" gives a limit of 90, degrees 37 and minutes 47. Digits after the dot are whole minutes,
// not a fraction: "N37.5" means 5 minutes and is formatted as N037.05. On failure c is left as it
// was.
bool parse_coordinate(const char* word, coordinate& c) {
    if (word == nullptr) return false;
    int max_degrees;
    switch (word[0]) {
    case 'N':
    case 'S': max_degrees = 90; break;
    case 'E':
    case 'W': max_degrees = 180; break;
    default: return false;
    }
    const char* p = word + 1;
    int degrees = 0, minutes = 0;
    // read_digits also stops at the end of the word, so the dot needs its own test: "N37" yields
    // 37 and then fails here.
    if (!read_digits(p, '.', degrees) || *p != '.') return false;
    p++;
    if (!read_digits(p, '\0', minutes)) return false;
    if (degrees > max_degrees || minutes > 59) return false;
    c.dir = word[0];
    c.degrees = degrees;
    c.minutes = minutes;
    return true;
}

std::string format_coordinate(const coordinate& c) {
    char buf[32];
    // A default coordinate has dir 0, which puts the terminator first, so the result is an empty
    // string.
    std::snprintf(buf, sizeof buf, "%c%03d.%02d", c.dir, c.degrees, c.minutes);
    return buf;
}

// ---- Password file ------------------------------------------------------------

namespace {

// Execute bits and the owner's bits do not count: 0600 and 0711 pass, while 0640 leaves 0040 and
// is refused.
constexpr mode_t PWD_INSECURE_BITS = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts the next blank-separated word out of the line; nullptr when none.
char* next_word(char*& p) {
    while (*p != '\0' && is_space(*p)) p++;
    if (*p == '\0') return nullptr;
    char* w = p;
    while (*p != '\0' && !is_space(*p)) p++;
    if (*p != '\0') *p++ = '\0';
    return w;
}

// Opens the password file for reading after the permission checks; -1
// (logged) when it may not be used. A symbolic link is refused as insecure
// (its own mode is 0777): the file read must be the file checked.
int open_password_file(const char* path) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from hanging on
    // a FIFO without a writer, which the type check below then refuses.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat ls {};
        // A loop of links among the directories of the path also gives ELOOP, so lstat confirms
        // that the last component itself is a link.
        if (err == ELOOP && ::lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
            log_msg(LOG_ERRORS, "Insecure permissions (%04o) on password file: %s",
                    static_cast<unsigned>(ls.st_mode & 0777), path);
        } else {
            log_msg(LOG_ERRORS, "Can't stat password file: %s (%d)", path, err);
        }
        return -1;
    }
    struct stat st {};
    int err = 0;
    // Asks the open descriptor, not the path, so the answer holds for the file that will be read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if ((st.st_mode & PWD_INSECURE_BITS) != 0) {
        log_msg(LOG_ERRORS, "Insecure permissions (%04o) on password file: %s",
                static_cast<unsigned>(st.st_mode & 0777), path);
        ::close(fd);
        return -1;
    } else if (!S_ISREG(st.st_mode)) {
        // fstat succeeded and set no errno, so a number is supplied for the message. Permissions
        // come first: a directory with mode 0755 is reported as insecure, one with 0700 as EISDIR.
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (err != 0) {
        log_msg(LOG_ERRORS, "Can't stat password file: %s (%d)", path, err);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The first line with the label decides: if its key is missing or not accepted, the search ends
// with none and a later line with the same label is not tried.
std::optional<tea_key> password_lookup(const char* label) {
    const std::string& pwd = cfg().pwdfile;
    if (pwd.empty()) {
        log_msg(LOG_ERRORS, "No password file defined.");
        return std::nullopt;
    }
    const char* path = pwd.c_str();
    int fd = open_password_file(path);
    if (fd < 0) return std::nullopt;
    // On success the stream owns fd and fclose closes both; only a failed fdopen leaves the
    // descriptor to be closed by hand.
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        log_msg(LOG_ERRORS, "Can't stat password file: %s (%d)", path, errno);
        ::close(fd);
        return std::nullopt;
    }

    std::optional<tea_key> found;
    char buf[PWD_LINE_MAX + 2];
    for (int lineno = 1; std::fgets(buf, sizeof buf, f) != nullptr; lineno++) {
        std::size_t len = std::strlen(buf);
        bool ended = len > 0 && buf[len - 1] == '\n';
        strip_eol(buf);
        if (std::strlen(buf) > PWD_LINE_MAX || (!ended && !std::feof(f))) {
            for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
            }
            log_msg(LOG_ERRORS, "Syntax error in password file %s on line %d", path, lineno);
            continue;
        }
        if (buf[0] == '#') continue;
        char* p = buf;
        char* word = next_word(p);
        if (word == nullptr) continue;  // blank line

        // next_word returns at least one character, so wlen - 1 cannot wrap below 0.
        std::size_t wlen = std::strlen(word);
        if (word[wlen - 1] != ':')
            log_msg(LOG_ERRORS, "Syntax error in password file %s on line %d", path, lineno);
        word[wlen - 1] = '\0';  // the colon, or the last character without one
        if (wlen - 1 > SITE_LABEL_MAX) {
            log_msg(LOG_ERRORS, "Label %s too long in password file %s on line %d", label, path,
                    lineno);
            break;
        }
        if (std::strcmp(word, label) != 0) continue;

        const char* key_text = next_word(p);
        if (key_text == nullptr) {
            log_msg(LOG_ERRORS, "Missing password %s in password file %s on line %d", label,
                    path, lineno);
            break;
        }
        if (const tea_key* k = key_parse(key_text)) {
            found = *k;
        } else {
            log_msg(LOG_ERRORS, "Illegal password for %s in password file %s on line %d", label,
                    path, lineno);
        }
        break;
    }
    std::fclose(f);
    return found;
}
