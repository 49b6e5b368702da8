// The 32-bit checksum of mail bodies and user numbers: CRC-32 with generator
// 0x04C11DB7, most significant bit first, initial value 0, the byte count
// fed in after the data (least significant byte first, until the count is
// 0), and no final complement. It is therefore the bitwise complement of
// what the POSIX cksum utility prints for the same bytes.
//
// One running computation per process (modes start/finish/update); the
// one-call modes 3 to 6 use and reset the same state. Reads its stream or
// descriptor in modes 5 and 6; otherwise no I/O. Never logs or exits.
#pragma once

#include <cstddef>
#include <cstdint>

enum class crc_mode : int {
    start = 0,   // CRC 0, count 0, started
    finish = 1,  // feed the count; *crc = result, *length = total count
    update = 2,  // feed *length bytes of data; *length, *crc = running values
    buffer = 3,  // start, update with *length bytes of data, finish
    text = 4,    // the same over the zero-terminated text data; length optional
    stream = 5,  // the same over the FILE* data, read until end of file
    fd = 6,      // the same over the descriptor *(const int*)data, read to EOF
};

// The result of cksum_crc: ok (0), or failed (-1) with errno set.
enum class crc_rc : int { ok = 0, failed = -1 };

// Returns ok, or failed with errno: EINVAL for a mode outside 0 to 6, finish or
// update before start, or a missing argument; the read's error number when a
// read in modes 5 and 6 fails. crc is needed in every mode but start;
// length may be null in modes 1 and 4 to 6.
crc_rc cksum_crc(crc_mode mode, const void* data, std::uint32_t* crc, std::size_t* length);
