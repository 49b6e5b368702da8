// A directory's entries read with getdents64 into a buffer held by the
// reader (on the caller's stack): the same entries, in the same order, as a
// directory stream gives, without its heap buffer or its set-up calls.
#pragma once

#include <dirent.h>
#include <sys/types.h>

class dir_reader {
public:
    // fd: a directory open for reading, at the place to read from; the
    // reader neither closes nor moves it otherwise.
    explicit dir_reader(int fd) : fd_(fd) {}
    dir_reader(const dir_reader&) = delete;
    dir_reader& operator=(const dir_reader&) = delete;

    // The next entry ("." and ".." included), or nullptr at the end or on a
    // read error. Entries with no inode number are passed over, as a
    // directory stream does.
    const dirent64* next() {
        for (;;) {
            if (at_ >= got_) {
                got_ = getdents64(fd_, buf_, sizeof buf_);
                at_ = 0;
                if (got_ <= 0) return nullptr;
            }
            const auto* e = reinterpret_cast<const dirent64*>(buf_ + at_);
            at_ += e->d_reclen;
            if (e->d_ino != 0) return e;
        }
    }

private:
    int fd_;
    ssize_t got_ = 0, at_ = 0;
    alignas(8) char buf_[4096];
};
