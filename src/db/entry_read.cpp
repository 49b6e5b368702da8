// The entry reader: line intake, section order, storing lines, and draining
// a rejected entry so that the input stays in step. The end-of-entry checks
// are in entry_end.cpp, the quick scan in entry_quick.cpp.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <unistd.h>

#include "core/conn.h"
#include "core/format.h"
#include "core/settings.h"
#include "db/entry.h"
#include "db/entry_reader.h"
#include "db/entry_store.h"
#include "db/entry_syntax.h"

namespace entry_syntax {

// One line (or a piece of at most 255 bytes) into line_; false at end of input.
bool reader::next_line() {
    has_nul_ = false;
    if (from_connection()) {
        if (!lines_->next(lines_->ctx, line_, sizeof line_)) return false;
        // A client line stops only after a line feed or a full buffer;
        // anything shorter without a line feed held a NUL byte.
        std::size_t n = std::strlen(line_);
        has_nul_ = n < sizeof line_ - 1 && (n == 0 || line_[n - 1] != '\n');
        len_ = n;
        return true;
    }
    if (fd_ != nullptr) return next_fd_line();
    // fgets stops after a line feed, a full buffer or the end of input, and
    // does not say how many bytes it stored; a NUL byte may be among them.
    // The buffer holds no NUL but the one fgets writes (what the line before
    // left is overwritten with 1 here), so a piece that ends in its line feed
    // or fills the buffer holds no other NUL; only a piece cut short needs
    // the search for the last NUL.
    std::memset(line_, 1, end_ + 1);
    if (fgets_unlocked(line_, sizeof line_, in_) == nullptr) {
        end_ = sizeof line_ - 1;  // the buffer's contents are unknown now
        return false;
    }
    const std::size_t n = std::strlen(line_);
    end_ = n;
    if (n != sizeof line_ - 1 && (n == 0 || line_[n - 1] != '\n'))
        end_ = static_cast<std::size_t>(static_cast<const char*>(memrchr(line_, '\0', sizeof line_)) - line_);
    has_nul_ = end_ != n;
    len_ = n;
    return end_ > 0;
}

// The same pieces fgets makes of a stream of the same bytes: up to and
// including the first line feed, at most DB_LINE_SIZE - 1 bytes, or what is
// left at the end; a read error ends the input as it does for fgets.
bool reader::next_fd_line() {
    fd_input& in = *fd_;
    constexpr std::size_t max = sizeof line_ - 1;
    std::size_t n = 0;
    while (n < max) {
        if (in.pos == in.end) {
            if (in.done) break;
            ssize_t r;
            do r = ::read(in.fd, in.buf, in.size);
            while (r < 0 && errno == EINTR);
            if (r <= 0) {
                in.done = true;
                if (r < 0) return false;
                break;
            }
            in.pos = 0;
            in.end = static_cast<std::size_t>(r);
        }
        const char* src = in.buf + in.pos;
        std::size_t want = in.end - in.pos;
        if (want > max - n) want = max - n;
        const void* nl = std::memchr(src, '\n', want);
        const std::size_t take =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - src) + 1 : want;
        std::memcpy(line_ + n, src, take);
        n += take;
        in.pos += take;
        if (nl != nullptr) break;
    }
    line_[n] = '\0';
    // A NUL byte is left to the check of legal bytes, which counts all n.
    has_nul_ = false;
    len_ = n;
    return n > 0;
}

db_entry_ptr reader::fail(db_err kind, const char* fmt, ...) {
    if (reason_ != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        bounded_vformat(reason_, DB_REASON_SIZE, fmt, ap);
        va_end(ap);
    }
    err_ = kind;
    e_.reset();
    return nullptr;
}

// Consumes the rest of a rejected entry. From the connection everything up to
// and including the terminator line goes, so that no entry line is taken for
// a command; from a file, lines up to and including the first line that is
// not a keyword line.
void reader::drain() {
    if ((mode_ & DBR_NO_DRAIN) != 0) return;
    keyword_line kl;
    while (next_line()) {
        if (from_connection() ? is_end_line(line_) : !recognize(line_, kl)) return;
    }
}

db_entry_ptr reader::run() {
    if (reason_ != nullptr) reason_[0] = '\0';
    e_.reset(new (std::nothrow) db_entry);
    if (!e_) return fail_nomem("can't get memory for DB entry");
    store_ = entry_store_new();
    if (store_ == nullptr) return fail_nomem("can't get memory for DB entry");

    const int max_lines = cfg().post_lines;
    while (next_line()) {
        if (++line_no_ > max_lines) {
            fail(db_err::invalid, "too many lines in input, max %d", max_lines);
            drain();
            return nullptr;
        }
        if (has_nul_ || !scan_bytes(legal_bytes, line_, len_)) {
            fail(db_err::invalid, "garbage character on line %d", line_no_);
            drain();
            return nullptr;
        }
        if (line_[0] == '.' && is_end_line(line_)) {
            if (!from_connection()) return fail(db_err::invalid, "illegal input on line %d", line_no_);
            if (playorder_reached()) break;
            return fail(db_err::invalid, "unexpected end on line %d", line_no_);
        }
        // CR LF reads as LF. Every CR before the LF goes, so that a value
        // reads back the same after it has been written.
        std::size_t n = len_;
        if (n >= 2 && line_[n - 1] == '\n' && line_[n - 2] == '\r') {
            n--;
            while (n > 0 && line_[n - 1] == '\r') n--;
            line_[n] = '\n';
            line_[n + 1] = '\0';
            len_ = n + 1;
        }
        if (is_blank(line_, false)) {
            if (!started_) continue;
            if (!from_connection() && playorder_reached()) break;
            fail(db_err::invalid, "blank line in input on line %d", line_no_);
            drain();
            return nullptr;
        }
        keyword_line kl;
        if (!recognize(line_, kl)) {
            if (!from_connection() && playorder_reached()) break;
            if (!started_ && (mode_ & DBR_SKIP_LEADING) != 0) continue;
            fail(db_err::invalid, "unrecognized input on line %d", line_no_);
            drain();
            return nullptr;
        }
        if (!take_line(kl)) {
            drain();
            return nullptr;
        }
    }
    if (!finish()) return nullptr;
    return std::move(e_);
}

// Section order, then storing.
bool reader::take_line(const keyword_line& kl) {
    if (!started_ && (mode_ & DBR_SKIP_LEADING) != 0) line_no_ = 1;
    const int k = kl.section;
    if (kl.track > MAX_TRACK_NUMBER) {
        fail(db_err::invalid, "invalid numerical argument in %s on line %d", entry_keywords[cur_].name,
             line_no_);
        return false;
    }
    if (k < cur_) {
        if (k == SEC_COMMENT) return true;  // late comments are ignored
        fail(db_err::invalid, "missing expected %s on line %d", entry_keywords[cur_].name, line_no_);
        return false;
    }
    if (k > cur_) {
        if (k != cur_ + 1 || e_->sections[cur_] == nullptr) {
            fail(db_err::invalid, "missing expected %s on line %d", entry_keywords[cur_ + 1].name,
                 line_no_);
            return false;
        }
        cur_ = k;
    }
    list_head*& list = e_->sections[k];
    if (list == nullptr) {
        list = k == SEC_DISCID ? entry_number_list()
               : entry_keywords[k].numbered ? entry_track_list()
                                            : new_string_list();
        if (list == nullptr) {
            fail_nomem("can't malloc list head");
            return false;
        }
        track_ = 0;
    }
    if (k == SEC_COMMENT) started_ = true;
    if (entry_keywords[k].numbered) return store_numbered(kl);
    if (k == SEC_DISCID) return store_discids(kl.value);
    if (!keeps_lines(k)) return true;
    if (k == SEC_PLAYORDER) {
        while (list->count > 0) list_delete(list, list->first());
        return add_string(list, "\n");
    }
    return add_string(list, kl.value, len_ - static_cast<std::size_t>(kl.value - line_));
}

bool reader::store_numbered(const keyword_line& kl) {
    list_head* tracks = e_->sections[kl.section];
    const int n = kl.track;
    bool same_track = false;
    bool new_track = false;
    if (tracks->count == 0) {
        new_track = n == 0;
    } else if (n == track_) {
        same_track = true;
    } else if (n == track_ + 1) {
        new_track = true;
    }
    if (!same_track && !new_track) {
        fail(db_err::invalid, "unexpected track # `%d' in %s on line %d", n,
             entry_keywords[kl.section].name, line_no_);
        return false;
    }
    if (kl.section == SEC_EXTT && !is_blank(kl.value, false)) e_->flags |= EF_EXT_DATA;
    const bool keep = keeps_lines(kl.section);
    list_head* target = same_track && keep ? entry_track(tracks->last()) : nullptr;
    if (new_track) {
        if (keep) {
            target = new_string_list();
            if (target == nullptr) {
                fail_nomem("can't malloc list head");
                return false;
            }
        }
        if (list_add_tail(tracks, reinterpret_cast<std::uintptr_t>(target)) == nullptr) {
            list_free(target);
            fail_nomem("can't malloc list entry");
            return false;
        }
        track_ = n;
    }
    return !keep || add_string(target, kl.value, len_ - static_cast<std::size_t>(kl.value - line_));
}

// A comma-separated list of disc IDs, each in a field of eight characters.
// Not parse_hex_fixed: a field holds white space and then one to eight digits.
bool reader::store_discids(const char* value) {
    list_head* ids = e_->sections[SEC_DISCID];
    const std::size_t len = std::strlen(value);
    std::size_t pos = 0;
    for (;;) {
        if (len - pos < 8) break;
        const char* p = skip_space(value + pos);
        std::uint32_t id = 0;
        int digits = 0;
        for (; digits < 8; digits++, p++) {
            const int v = hex_value(*p);
            if (v < 0) break;
            id = (id << 4) | static_cast<std::uint32_t>(v);
        }
        if (digits == 0) break;
        pos += 8;
        const char c = value[pos];
        if (c != ',' && c != '\n' && c != '\0') break;
        if (list_find(ids, id) != nullptr) {
            fail(db_err::invalid, "duplicate disc ID on line %d", line_no_);
            return false;
        }
        if (list_add_cur(ids, id) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
        if (c != ',') return true;
        pos++;
    }
    fail(db_err::invalid, "bad disc ID on line %d", line_no_);
    return false;
}

}  // namespace entry_syntax

using entry_syntax::fd_input;
using entry_syntax::reader;

db_read_result db_read_entry(std::FILE* stream, char* reason, unsigned mode) {
    reader r(stream, reason, mode & ~DBR_CONNECTION);
    db_entry_ptr e = r.run();
    return {std::move(e), r.err()};
}

db_read_result db_read_entry_lines(const db_line_source& src, char* reason, unsigned mode) {
    reader r(&src, reason, mode);
    db_entry_ptr e = r.run();
    return {std::move(e), r.err()};
}

db_read_result db_read_entry_fd(const db_fd_input& input, char* reason, unsigned mode) {
    fd_input in{input.fd, input.buf, input.size, 0, input.filled, input.at_end};
    reader r(&in, reason, mode & ~DBR_CONNECTION);
    db_entry_ptr e = r.run();
    return {std::move(e), r.err()};
}
