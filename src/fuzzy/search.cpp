// The fuzzy search over the hash file and the inexact answer of velk query.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "db/layout.h"
#include "db/lookup.h"
#include "fuzzy/fuzzy.h"
#include "log/log.h"

namespace {

constexpr std::uint32_t HASH_ERR = LOG_ERRORS | LOG_HASH_ERR;

// Sequential reads of one bucket through a buffer, by position (pread), so
// the scan can begin at any record. Nothing is read past `limit`: the end of
// the bucket as the header describes it, or the end of the file when that
// comes first.
class bucket_reader {
public:
    bucket_reader(int fd, off_t start, off_t limit) : fd_(fd), pos_(start), limit_(limit) {}

    // The next n bytes (n <= sizeof buf_), valid until the next call; null
    // when the bucket or the file ends first.
    const unsigned char* take(std::size_t n) {
        if (len_ - at_ < n && !fill(n)) return nullptr;
        const unsigned char* p = buf_ + at_;
        at_ += n;
        return p;
    }

    bool skip(std::size_t n) {
        std::size_t buffered = len_ - at_;
        if (n <= buffered) {
            at_ += n;
            return true;
        }
        n -= buffered;
        at_ = len_ = 0;
        if (static_cast<off_t>(n) > limit_ - pos_) return false;
        pos_ += static_cast<off_t>(n);
        return true;
    }

private:
    // Moves the unread bytes to the front and reads until n are buffered.
    bool fill(std::size_t n) {
        std::size_t keep = len_ - at_;
        std::memmove(buf_, buf_ + at_, keep);
        at_ = 0;
        len_ = keep;
        while (len_ < n) {
            off_t left = limit_ - pos_;
            if (left <= 0) return false;
            std::size_t room = sizeof buf_ - len_;
            std::size_t want = left < static_cast<off_t>(room) ? static_cast<std::size_t>(left) : room;
            ssize_t r = ::pread(fd_, buf_ + len_, want, pos_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            pos_ += r;
            len_ += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_;
    off_t pos_;  // file position of the byte after the buffered ones
    off_t limit_;
    unsigned char buf_[65536];
    std::size_t len_ = 0, at_ = 0;
};

// Index of the first record of the bucket that the scan has to look at: the
// first whose length is not below the window (d >= -window). Records of one
// track count are all the same size and sorted by length, so a binary search
// over the records that lie wholly inside the bucket and the file finds it
// by reading the fixed part of a few of them. When all of them lie below the
// window the result is their number, and the scan goes on from there to
// report a cut-off record as it would have met it. A probe that can't be read
// or whose track count is not n (a damaged file) gives 0: the scan then runs
// from the start of the bucket and reports the damage where it lies.
std::uint32_t first_in_window(int fd, off_t start, off_t limit, std::uint32_t count, int n,
                              long length, long window) {
    const off_t size = static_cast<off_t>(fuzzy_record_size(n));
    const off_t whole_records = limit > start ? (limit - start) / size : 0;
    std::uint32_t lo = 0;
    std::uint32_t hi = whole_records < static_cast<off_t>(count) ? static_cast<std::uint32_t>(whole_records)
                                                                  : count;
    unsigned char fixed[FUZZY_REC_FIXED];
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const off_t at = start + static_cast<off_t>(mid) * size;
        ssize_t r;
        do {
            r = ::pread(fd, fixed, sizeof fixed, at);
        } while (r < 0 && errno == EINTR);
        if (r != static_cast<ssize_t>(sizeof fixed)) return 0;
        fuzzy_record rec;
        fuzzy_record_decode_fixed(fixed, rec);
        if (rec.tracks != static_cast<std::uint32_t>(n)) return 0;
        if (static_cast<long>(rec.disc_length) - length < -window) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

named_lock* fuzzy_lock() {
    named_lock* l = lock_find("fuzzy");
    return l != nullptr ? l : lock_create("fuzzy");
}

bool read_header(int fd, unsigned char* hdr) {
    std::size_t got = 0;
    errno = 0;
    while (got < FUZZY_HEADER_SIZE) {
        ssize_t r = ::read(fd, hdr + got, FUZZY_HEADER_SIZE - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A header field that could not name a directory in velkdir (empty, a dot
// name or one with a slash) comes from a damaged file: such a record is
// passed over like one whose entry can't be read.
bool usable_category_name(const char* name) {
    return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

// True when some segment i < n of the stored offsets differs from the
// query's (q_seg: the query's segment lengths) by more than factor frames,
// with toc_match's arithmetic: toc_match is then false.
bool segment_beyond(const long long* q_seg, const unsigned char* offs, int n, long long factor) {
    long long prev = 0;
    for (int k = 0; k < n; k++) {
        const long long cur = static_cast<std::int32_t>(get_le32(offs + 4 * k));
        const long long diff = q_seg[k] - (cur - prev);
        if (diff > factor || -diff > factor) return true;
        prev = cur;
    }
    return false;
}

// Scans the bucket of n tracks from the file position past the header.
void scan_bucket(int fd, const fuzzy_header& h, off_t file_size, int n, const long* offsets,
                 long length, match_list& out) {
    const settings_t& c = cfg();
    const char* path = c.fuzzy_path.c_str();
    const off_t start = static_cast<off_t>(FUZZY_HEADER_SIZE) + h.offsets[n - 1];
    if (start > file_size) {
        log_msg(HASH_ERR, "Corrupt hash file: can't seek past header: %s", path);
        return;
    }
    const std::uint32_t count = h.counts[n - 1];
    const off_t bucket_end = start + static_cast<off_t>(count) * static_cast<off_t>(fuzzy_record_size(n));
    const off_t limit = bucket_end < file_size ? bucket_end : file_size;

    const long window = fuzzy_window(n, c.fuzzy_factor, c.fuzzy_div);
    const std::size_t offsets_size = 4 * static_cast<std::size_t>(n);
    const std::uint32_t first = first_in_window(fd, start, limit, count, n, length, window);
    bucket_reader in(fd, start + static_cast<off_t>(first) * static_cast<off_t>(fuzzy_record_size(n)),
                     limit);
    // toc_match's segment test, made here on the raw bytes: a record with
    // any segment more than fuzzy_factor frames off can't match, and most
    // records of the window are such. Only the rest go to toc_match.
    const long long factor = c.fuzzy_factor;
    long long q_seg[FUZZY_BUCKETS];
    for (int k = 0; k < n; k++)
        q_seg[k] = static_cast<long long>(offsets[k]) - (k > 0 ? static_cast<long long>(offsets[k - 1]) : 0);
    fuzzy_record rec;

    for (std::uint32_t i = first; i < count; i++) {
        const unsigned char* fixed = in.take(FUZZY_REC_FIXED);
        if (fixed == nullptr) {
            log_msg(HASH_ERR, "Truncated fuzzy matching hash file: %s.", path);
            return;
        }
        fuzzy_record_decode_fixed(fixed, rec);
        if (rec.tracks != static_cast<std::uint32_t>(n)) {
            log_msg(HASH_ERR, "Corrupt hash file: failed sanity check: %s", path);
            return;
        }
        const long d = static_cast<long>(rec.disc_length) - length;
        if (d > window) return;  // sorted by length: nothing later qualifies
        if (d < -window) {
            if (!in.skip(offsets_size)) {
                log_msg(HASH_ERR, "Corrupt hash file: failed to skip to next record: %s", path);
                return;
            }
            continue;
        }
        const unsigned char* offs = in.take(offsets_size);
        if (offs == nullptr) {
            log_msg(HASH_ERR, "Truncated fuzzy matching hash file: %s.", path);
            return;
        }
        if (segment_beyond(q_seg, offs, n, factor)) continue;
        fuzzy_offsets_decode(offs, n, rec.offsets);
        if (!toc_match(offsets, rec.offsets, length, rec.disc_length, n)) continue;

        char name[FUZZY_CAT_FIELD_LEN + 1];
        fuzzy_header_category(h, rec.category, name);
        if (!usable_category_name(name)) continue;
        std::string entry = db_entry_path(c.velkdir, name, rec.discid);
        char title[FUZZY_TEXT_SIZE] = "";
        if (fuzzy_read_entry(entry.c_str(), nullptr, title, false, nullptr) != db_err::ok) continue;

        int ci = category_index(name);
        if (ci < 0) {
            log_msg(HASH_ERR, "Corrupt hash file: illegal category %d: %s.", rec.category,
                    entry.c_str());
            server_exit(1);
        }
        if (!match_append(out, rec.discid, n, rec.disc_length, ci, title)) {
            log_msg(HASH_ERR, "Can't add to match list.");
            server_exit(1);
        }
    }
}

}  // namespace

long fuzzy_window(int n, long factor, long div) {
    if (div < 1) div = 1;
    long w = (static_cast<long>(n + 1) * factor / div) / 75;
    return w < 1 ? 1 : w;
}

match_list fuzzy_search(int n, const long* offsets, long length) {
    match_list out;
    if (n < 1 || n > FUZZY_BUCKETS) return out;
    const char* path = cfg().fuzzy_path.c_str();

    // Held only around the open: a swap in progress is waited for, and an
    // open file stays readable after a later swap.
    named_lock* lock = fuzzy_lock();
    lock_acquire(lock, true);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    int open_errno = errno;
    lock_release(lock);
    if (fd < 0) {
        log_msg(HASH_ERR, "Can't open hash file %s (%d).", path, open_errno);
        return out;
    }

    unsigned char raw[FUZZY_HEADER_SIZE];
    fuzzy_header h;
    struct stat st;
    if (!read_header(fd, raw)) {
        log_msg(HASH_ERR, "Can't read hash file header (%d).", errno);
    } else if (fuzzy_header_decode(raw, h), h.magic != FUZZY_MAGIC || h.version != FUZZY_VERSION) {
        log_msg(HASH_ERR, "Bad fuzzy matching hash file: %s.", path);
    } else if (fstat(fd, &st) != 0) {
        log_msg(HASH_ERR, "Corrupt hash file: can't seek past header: %s", path);
    } else {
        scan_bucket(fd, h, st.st_size, n, offsets, length, out);
    }
    close(fd);
    return out;
}
