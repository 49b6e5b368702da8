// Building the fuzzy matching hash file and the small entry reader it shares
// with the search.
//
// The new file is written to a temporary file, header last, and only then
// swapped in under the "fuzzy" lock; any failure before the swap ends the
// process with the old file untouched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/categories.h"
#include "core/format.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/timefmt.h"
#include "db/entry.h"
#include "db/layout.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"

namespace {

constexpr std::uint32_t HASH_ERR = LOG_ERRORS | LOG_HASH_ERR;

// One hashed entry; its offsets live in the shared pool from `first` on.
struct hashed {
    std::uint32_t discid;
    std::int16_t disc_length;
    std::int16_t category;
    std::uint8_t tracks;
    std::size_t first;
};

struct build_state {
    fuzzy_header header;
    std::vector<hashed> records;
    std::vector<std::int32_t> pool;
    int seen = 0, invalid = 0, unreadable = 0, links = 0;
};

[[noreturn]] void fail_exit() { server_exit(1); }

named_lock* lock_named(const char* name) {
    named_lock* l = lock_find(name);
    return l != nullptr ? l : lock_create(name);
}

// Files with more than one hard link already read in this category, by
// device and inode number.
struct file_id {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_id& o) const { return dev == o.dev && ino == o.ino; }
};
struct file_id_hash {
    std::size_t operator()(const file_id& f) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(f.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(f.dev));
    }
};
using seen_set = std::unordered_set<file_id, file_id_hash>;

// True when the id was not in the set and is now; false when it was there
// already. errno is ENOMEM and ok false when memory ran out.
bool seen_insert(seen_set& s, const file_id& id, bool& ok) noexcept {
    ok = true;
    try {
        return s.insert(id).second;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        ok = false;
        return false;
    }
}

bool add_record(build_state& b, const fuzzy_record& el) noexcept {
    try {
        b.records.push_back({el.discid, el.disc_length, el.category,
                             static_cast<std::uint8_t>(el.tracks), b.pool.size()});
        b.pool.insert(b.pool.end(), el.offsets, el.offsets + el.tracks);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

db_err read_entry_fd(int fd, long long known_size, fuzzy_record* element, char* title, bool want_toc,
                     char* err);

void scan_category(build_state& b, int index, const std::string& name, fuzzy_record& scratch) {
    const settings_t& c = cfg();
    fuzzy_header_set_category(b.header, index, name.c_str());

    char dir[256];
    bounded_format(dir, sizeof dir, "%s/%s", c.velkdir.c_str(), name.c_str());
    log_msg(LOG_INFO, "Scanning %s.", dir);
    DIR* d = opendir(dir);
    if (d == nullptr) {
        log_msg(HASH_ERR, "Can't open %s for reading.", dir);
        fail_exit();
    }
    // Files are opened by name relative to the open directory (one path
    // component to look up), unless "dir/name" does not fit the path buffer:
    // then, as with any path, the cut path is what is used.
    const int dfd = dirfd(d);
    const bool relative = dfd >= 0 && std::strlen(dir) + 1 + 8 < sizeof dir;
    seen_set seen;

    while (const dirent* de = readdir(d)) {
        if (interval_elapsed(c.elapse_time)) sleep_ms(c.delay_time);
        if (std::strlen(de->d_name) != 8) continue;
        std::uint32_t id;
        // Only names of eight hexadecimal digits (either case) are entries;
        // any other name (a backup, a temporary file) is neither read nor
        // counted.
        if (!db_entry_name_id(de->d_name, &id)) continue;
        b.seen++;
        progress_tick(static_cast<unsigned long>(index), static_cast<unsigned long>(b.seen));

        // The path is wanted only for messages (and for the open when the
        // directory can't be used); it is made when first needed.
        char path[256] = "";
        auto entry_path = [&]() -> const char* {
            if (path[0] == '\0') bounded_format(path, sizeof path, "%s/%s", dir, de->d_name);
            return path;
        };
        // Open first and take the status from the open file: one lookup of
        // the name. Only when it can't be opened is the name looked up
        // again, to tell a file that is gone from one that can't be read.
        int fd = relative ? openat(dfd, de->d_name, O_RDONLY | O_CLOEXEC)
                          : open(entry_path(), O_RDONLY | O_CLOEXEC);
        const int open_errno = errno;
        struct stat st;
        const int stat_r = fd >= 0 ? fstat(fd, &st)
                                   : relative ? fstatat(dfd, de->d_name, &st, 0) : stat(path, &st);
        if (stat_r != 0) {
            if (fd >= 0) close(fd);
            log_msg(LOG_ERRORS, "Warning: can't stat VELK file: %s", entry_path());
            continue;
        }
        const bool multi = st.st_nlink > 1;
        bool ok = true;
        if (multi && !seen_insert(seen, file_id{st.st_dev, st.st_ino}, ok)) {
            if (fd >= 0) close(fd);
            if (!ok) {
                closedir(d);
                log_msg(HASH_ERR, "Can't malloc linked list entry.");
                fail_exit();
            }
            b.links++;
            continue;
        }

        char err[FUZZY_TEXT_SIZE] = "";
        db_err r;
        int read_errno;
        if (fd < 0) {
            read_errno = open_errno;
            bounded_format(err, sizeof err, "can't open %s for reading", entry_path());
            r = db_err::file;
        } else {
            r = read_entry_fd(fd, static_cast<long long>(st.st_size), &scratch, nullptr, true, err);
            read_errno = errno;
        }
        if (r == db_err::ok) {
            scratch.discid = id;
            scratch.category = static_cast<std::int16_t>(index);
            if (!add_record(b, scratch)) {
                closedir(d);
                log_msg(HASH_ERR, "Can't malloc hash list entry (%d).", errno);
                fail_exit();
            }
            b.header.entries++;
            b.header.counts[scratch.tracks - 1]++;
        } else if (r == db_err::invalid) {
            log_msg(LOG_ERRORS, "Warning: invalid DB file: %s: %s", entry_path(), err);
            b.invalid++;
        } else {
            log_msg(LOG_ERRORS, "Warning: Can't read %s: %s (%d)", entry_path(), err, read_errno);
            b.unreadable++;
        }
    }
    closedir(d);
}

bool write_all(std::FILE* f, const void* data, std::size_t n) {
    return std::fwrite(data, 1, n, f) == n;
}

void write_file(build_state& b, std::FILE* f) {
    unsigned char hdr[FUZZY_HEADER_SIZE];
    // Placeholder: magic and version stay 0 until every record is written,
    // so a reader never takes a half-written file for a good one.
    fuzzy_header_encode(b.header, hdr);
    if (!write_all(f, hdr, sizeof hdr)) {
        log_msg(HASH_ERR, "Can't write hash table header (%d).", errno);
        fail_exit();
    }
    fuzzy_header_compute_offsets(b.header);

    unsigned char rec[fuzzy_record_size(FUZZY_BUCKETS)];
    for (const hashed& h : b.records) {
        fuzzy_record r;
        r.discid = h.discid;
        r.tracks = h.tracks;
        r.disc_length = h.disc_length;
        r.category = h.category;
        fuzzy_record_encode_fixed(r, rec);
        fuzzy_offsets_encode(b.pool.data() + h.first, h.tracks, rec + FUZZY_REC_FIXED);
        if (!write_all(f, rec, fuzzy_record_size(h.tracks))) {
            log_msg(HASH_ERR, "Can't write hash table entry (%d).", errno);
            fail_exit();
        }
    }
    if (std::fflush(f) != 0) {
        log_msg(HASH_ERR, "Can't write hash table entry (%d).", errno);
        fail_exit();
    }
    std::vector<hashed>().swap(b.records);
    std::vector<std::int32_t>().swap(b.pool);

    b.header.magic = FUZZY_MAGIC;
    b.header.version = FUZZY_VERSION;
    fuzzy_header_encode(b.header, hdr);
    // The data reaches the disk before the file can become fuzzy_index.
    if (std::fseek(f, 0, SEEK_SET) != 0 || !write_all(f, hdr, sizeof hdr) ||
        std::fflush(f) != 0 || fsync(fileno(f)) != 0) {
        log_msg(HASH_ERR, "Can't write hash table header (%d).", errno);
        fail_exit();
    }
    if (std::fclose(f) != 0) {
        log_msg(HASH_ERR, "Can't write hash table header (%d).", errno);
        fail_exit();
    }
}

}  // namespace

namespace {

// Read buffer of the entry reads, reused for every file.
char entry_buffer[16384];

// Reads the entry on fd and closes fd; the rest of fuzzy_read_entry. A file
// that fits the buffer is read whole and tried with the quick scan first;
// when that does not decide, the entry reader goes on from the bytes already
// read. With known_size (the file's size from its status; -1 when unknown)
// the end is taken as reached once that many bytes are in, without a read
// that returns nothing.
db_err read_entry_fd(int fd, long long known_size, fuzzy_record* element, char* title, bool want_toc,
                     char* err) {
    db_fd_input in{fd, entry_buffer, sizeof entry_buffer};
    while (in.filled < in.size && !in.at_end) {
        if (known_size >= 0 && in.filled == static_cast<std::size_t>(known_size)) {
            in.at_end = true;
            break;
        }
        const ssize_t r = read(fd, in.buf + in.filled, in.size - in.filled);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;  // the reader meets the error again and reports it
        if (r == 0) in.at_end = true;
        in.filled += static_cast<std::size_t>(r);
    }
    db_toc_info quick;
    db_entry_ptr e;
    if (!in.at_end || !db_quick_toc(in.buf, in.filled, quick)) {
        char reason[DB_REASON_SIZE] = "";
        db_read_result got = db_read_entry_fd(in, reason, DBR_TOC_ONLY);
        e = std::move(got.entry);
        if (!e) {
            const int saved = errno;
            close(fd);
            errno = saved;
            if (err != nullptr) bounded_format(err, FUZZY_TEXT_SIZE, "%s", reason);
            return got.err;
        }
    }
    close(fd);
    const int n = e ? e->track_count : quick.track_count;
    if (want_toc && element != nullptr) {
        if (n < 1 || n > FUZZY_BUCKETS) {
            if (err != nullptr) bounded_format(err, FUZZY_TEXT_SIZE, "bad track count %d", n);
            return db_err::invalid;
        }
        element->tracks = static_cast<std::uint32_t>(n);
        element->disc_length = e ? e->disc_length : quick.disc_length;
        std::memcpy(element->offsets, e ? e->offsets : quick.offsets,
                    sizeof(std::int32_t) * static_cast<std::size_t>(n));
    }
    if (title != nullptr) {
        if (e) {
            db_field_text(*e, SEC_DTITLE, 0, title, FUZZY_TEXT_SIZE);
        } else {
            const std::size_t len = std::min(quick.title_len, FUZZY_TEXT_SIZE - 1);
            std::memcpy(title, quick.title, len);
            title[len] = '\0';
        }
    }
    return db_err::ok;
}

}  // namespace

db_err fuzzy_read_entry(const char* path, fuzzy_record* element, char* title, bool want_toc,
                        char* err) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err != nullptr) bounded_format(err, FUZZY_TEXT_SIZE, "can't open %s for reading", path);
        return db_err::file;
    }
    return read_entry_fd(fd, -1, element, title, want_toc, err);
}

void fuzzy_build() {
    const settings_t& c = cfg();
    named_lock* mkfuzz = lock_named("mkfuzz");
    if (!lock_acquire(mkfuzz, false)) {
        log_msg(HASH_ERR, "Build of fuzzy matching hash file already in progress.");
        server_exit(2);
    }

    std::string tmp = temp_file_create();
    int fd = open(tmp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        log_msg(HASH_ERR, "Can't open %s for writing (%d).", tmp.c_str(), errno);
        if (fd >= 0) close(fd);
        fail_exit();
    }
    set_fd_mode(fd, tmp.c_str(), c.dir_mode, c.user, c.group);

    log_msg(LOG_INFO, "Generating the fuzzy matching hash file.");
    // Kept off the stack: the header and scratch element are a few KiB.
    build_state* b = new (std::nothrow) build_state;
    fuzzy_record* scratch = new (std::nothrow) fuzzy_record;
    if (b == nullptr || scratch == nullptr) {
        log_msg(HASH_ERR, "Can't malloc hash element.");
        fail_exit();
    }
    interval_elapsed(0);

    const std::vector<std::string>& cats = categories();
    const std::size_t ncats = std::min(cats.size(), static_cast<std::size_t>(FUZZY_CAT_FIELDS));
    progress_start("Fuzzy hash build", ncats);
    for (std::size_t i = 0; i < ncats; i++) {
        scan_category(*b, static_cast<int>(i), cats[i], *scratch);
        progress_tick(i + 1, static_cast<unsigned long>(b->seen));
    }
    delete scratch;

    if (b->header.entries == 0) {
        log_msg(HASH_ERR, "No valid database entries.");
        fail_exit();
    }
    progress_finish();

    std::sort(b->records.begin(), b->records.end(), [](const hashed& x, const hashed& y) {
        if (x.tracks != y.tracks) return x.tracks < y.tracks;
        return x.disc_length < y.disc_length;
    });
    write_file(*b, f);

    named_lock* fuzzy = lock_named("fuzzy");
    lock_acquire(fuzzy, true);
    if (!temp_file_commit(tmp, c.fuzzy_path)) {
        if (unlink(c.fuzzy_path.c_str()) != 0 && errno != ENOENT) {
            log_msg(HASH_ERR, "Can't unlink %s (%d).", c.fuzzy_path.c_str(), errno);
            fail_exit();
        }
        if (link_file(tmp.c_str(), c.fuzzy_path.c_str()) != 0) {
            log_msg(HASH_ERR, "Can't link %s to %s (%d).", tmp.c_str(), c.fuzzy_path.c_str(),
                    errno);
            fail_exit();
        }
        temp_file_remove(tmp);
    }
    // The new name reaches the disk too, not only the data.
    if (std::optional<std::string> dir = dir_name(c.fuzzy_path)) {
        const int dfd = open(dir->empty() ? "/" : dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    lock_release(mkfuzz);
    lock_release(fuzzy);

    const int entries = static_cast<int>(b->header.entries);
    progress_summary(LOG_INFO, "Hashed %d database entries out of %d.", entries, b->seen);
    progress_summary(LOG_INFO,
                     "Ignored %d files: %d invalid, %d unhashable, %d unreadable, %d links.",
                     b->seen - entries, b->invalid, 0, b->unreadable, b->links);
    progress_report();
    log_msg(LOG_INFO, "Done creating hash file.");
    delete b;
}
