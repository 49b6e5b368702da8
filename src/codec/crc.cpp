// CRC-32 (generator 0x04C11DB7, MSB first, no final complement) with the byte
// count appended as the POSIX cksum utility does.

#include "codec/crc.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::uint32_t CRC_POLY = 0x04C11DB7;
constexpr std::size_t CRC_BLOCK = 5120;

// Entry i is the register after byte i, placed in the top eight bits, has been shifted out bit by
// bit. For i = 1 the set bit reaches the top after seven shifts and the eighth replaces it with
// the generator, which is what the assertion below checks.
constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ CRC_POLY : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_table();
static_assert(CRC_TABLE[1] == CRC_POLY);

struct crc_state {
    std::uint32_t crc = 0;
    std::uint32_t count = 0;
    bool started = false;
};
// All modes share this one state, so a one-call mode used between start and finish destroys the
// running computation, and concurrent callers would corrupt each other's.
constinit crc_state crc_run;

std::uint32_t crc_byte(std::uint32_t crc, unsigned char b) {
    // The register's top byte combined with the input byte selects the entry, which handles eight
    // bits in one step.
    return (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ b) & 0xFF];
}

void crc_start(crc_state& s) {
    s.crc = 0;
    s.count = 0;
    s.started = true;
}

void crc_update(crc_state& s, const unsigned char* p, std::size_t n) {
    std::uint32_t c = s.crc;
    for (std::size_t i = 0; i < n; ++i) c = crc_byte(c, p[i]);
    s.crc = c;
    // The count wraps at 2^32, so for longer data only its low 32 bits are fed in and reported.
    s.count += static_cast<std::uint32_t>(n);
}

void crc_finish(crc_state& s, std::uint32_t* crc, std::size_t* length) {
    std::uint32_t c = s.crc;
    // A count of 300 (0x12C) feeds 0x2C, then 0x01. A count of 0 feeds nothing, so empty data
    // yields 0.
    for (std::uint32_t n = s.count; n != 0; n >>= 8) c = crc_byte(c, static_cast<unsigned char>(n));
    *crc = c;
    if (length != nullptr) *length = s.count;
    s.started = false;
}

crc_rc invalid() {
    errno = EINVAL;
    return crc_rc::failed;
}

crc_rc read_failed(crc_state& s, int err) {
    // Ending the computation makes a later update or finish fail with EINVAL until a new start, so
    // a partial checksum is not taken for a result.
    s.started = false;
    errno = err;
    return crc_rc::failed;
}

crc_rc crc_stream(crc_state& s, std::FILE* f) {
    unsigned char buf[CRC_BLOCK];
    for (;;) {
        std::size_t got = std::fread(buf, 1, sizeof buf, f);
        crc_update(s, buf, got);
        // A short fread means end of file or an error, and only ferror tells them apart. EIO
        // stands in when the failed read left errno at the 0 set by the caller.
        if (got < sizeof buf) {
            if (std::ferror(f)) return read_failed(s, errno != 0 ? errno : EIO);
            return crc_rc::ok;
        }
    }
}

crc_rc crc_fd(crc_state& s, int fd) {
    unsigned char buf[CRC_BLOCK];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return read_failed(s, errno);
        }
        // Only a zero return ends the data; a pipe or terminal may deliver fewer bytes than asked
        // for long before its end.
        if (got == 0) return crc_rc::ok;
        crc_update(s, buf, static_cast<std::size_t>(got));
    }
}

}  // namespace

crc_rc cksum_crc(crc_mode mode, const void* data, std::uint32_t* crc, std::size_t* length) {
    crc_state& s = crc_run;
    if (mode != crc_mode::start && crc == nullptr) return invalid();
    switch (mode) {
    case crc_mode::start:
        crc_start(s);
        return crc_rc::ok;
    case crc_mode::finish:
        if (!s.started) return invalid();
        crc_finish(s, crc, length);
        return crc_rc::ok;
    case crc_mode::update:
        // length is in-out here: after chunks of 10 and 5 bytes it holds 15, so the caller must
        // set it again before each update.
        if (!s.started || length == nullptr || (data == nullptr && *length > 0)) return invalid();
        crc_update(s, static_cast<const unsigned char*>(data), *length);
        *length = s.count;
        *crc = s.crc;
        return crc_rc::ok;
    case crc_mode::buffer:
        if (length == nullptr || (data == nullptr && *length > 0)) return invalid();
        crc_start(s);
        crc_update(s, static_cast<const unsigned char*>(data), *length);
        crc_finish(s, crc, length);
        return crc_rc::ok;
    case crc_mode::text: {
        if (data == nullptr) return invalid();
        const char* t = static_cast<const char*>(data);
        crc_start(s);
        crc_update(s, reinterpret_cast<const unsigned char*>(t), std::strlen(t));
        crc_finish(s, crc, length);
        return crc_rc::ok;
    }
    case crc_mode::stream:
        if (data == nullptr) return invalid();
        crc_start(s);
        errno = 0;
        if (crc_stream(s, static_cast<std::FILE*>(const_cast<void*>(data))) != crc_rc::ok)
            return crc_rc::failed;
        crc_finish(s, crc, length);
        return crc_rc::ok;
    case crc_mode::fd:
        if (data == nullptr) return invalid();
        crc_start(s);
        // On a read failure *crc and *length keep their old values.
        if (crc_fd(s, *static_cast<const int*>(data)) != crc_rc::ok) return crc_rc::failed;
        crc_finish(s, crc, length);
        return crc_rc::ok;
    }
    // Reached only when the caller cast a number outside the enumerators to crc_mode.
    return invalid();
}
