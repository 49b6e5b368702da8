// The entry reader's state while it reads one entry: line intake from a
// stream, a descriptor or client lines, section order and storing
// (entry_read.cpp), and the end-of-entry checks with the normal form of the
// comment block (entry_end.cpp). Internal to those two files. A failure is
// recorded by fail(): the reason into the caller's buffer, the kind into
// err(); the functions then return false or nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/list.h"
#include "db/entry.h"
#include "db/entry_store.h"
#include "db/entry_syntax.h"

namespace entry_syntax {

// A descriptor read through the caller's buffer.
struct fd_input {
    int fd;
    char* buf;
    std::size_t size;
    std::size_t pos, end;
    bool done;  // end of file or a read error
};

class reader {
public:
    reader(std::FILE* in, char* reason, unsigned mode) : in_(in), reason_(reason), mode_(mode) {}
    reader(fd_input* fd, char* reason, unsigned mode) : fd_(fd), reason_(reason), mode_(mode) {}
    reader(const db_line_source* lines, char* reason, unsigned mode)
        : lines_(lines), reason_(reason), mode_(mode | DBR_CONNECTION) {}
    ~reader() { entry_store_release(store_); }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    db_entry_ptr run();
    // The kind of the failure recorded last; db_err::ok when there is none.
    db_err err() const { return err_; }

private:
    bool next_line();
    bool next_fd_line();
    bool from_connection() const { return (mode_ & DBR_CONNECTION) != 0; }
    bool playorder_reached() const { return cur_ == SEC_PLAYORDER; }
    // With DBR_TOC_ONLY the sections after the track titles are checked but
    // their lines are not kept.
    bool keeps_lines(int section) const {
        return (mode_ & DBR_TOC_ONLY) == 0 || section < SEC_EXTD;
    }

    // Records the reason and kind; returns nullptr for the caller to pass on.
    db_entry_ptr fail(db_err kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    db_entry_ptr fail_nomem(const char* text) { return fail(db_err::nomem, "%s", text); }
    void drain();

    // Returns false with the failure recorded.
    bool take_line(const keyword_line& kl);
    bool store_numbered(const keyword_line& kl);
    bool store_discids(const char* value);
    bool finish();

    // The line texts of the entry live in store_ (see entry_store.h).
    list_head* new_string_list() { return entry_store_list(store_); }
    bool add_string(list_head* l, const char* text) { return add_string(l, text, std::strlen(text)); }
    bool add_string(list_head* l, const char* text, std::size_t n) {
        char* copy = entry_store_copy(store_, text, n);
        if (copy == nullptr) {
            fail_nomem("can't malloc list data");
            return false;
        }
        if (list_add_tail(l, reinterpret_cast<std::uintptr_t>(copy)) == nullptr) {
            fail_nomem("can't malloc list entry");
            return false;
        }
        return true;
    }

    std::FILE* in_ = nullptr;
    fd_input* fd_ = nullptr;
    const db_line_source* lines_ = nullptr;
    char* reason_;
    unsigned mode_;
    db_err err_ = db_err::ok;
    db_entry_ptr e_;
    entry_store* store_ = nullptr;
    char line_[DB_LINE_SIZE];
    // Bytes in line_ before its first NUL (all of a piece read from a descriptor).
    std::size_t len_ = 0;
    std::size_t end_ = DB_LINE_SIZE - 1;  // where the last read put its terminating NUL
    bool has_nul_ = false;
    int line_no_ = 0;
    int cur_ = SEC_COMMENT;
    int track_ = 0;
    bool started_ = false;
};

}  // namespace entry_syntax
