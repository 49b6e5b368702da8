// Disc IDs: the 32-bit name of a disc computed from its table of contents.
// Bits 31-24: the sum of the decimal digit sums of every track's start second
// (offset / 75), modulo 255; bits 23-8: disc length minus the first track's
// start second; bits 7-0: the number of tracks. Written as "%08x".
#pragma once

#include <cstdint>

struct db_entry;

// Sum of the decimal digits of n (of its magnitude when negative).
int digit_sum(long n);
// The disc ID of ntrks offsets (frames) and a length in seconds. The parts
// are combined as 32-bit numbers without masking. With no tracks the first
// start second counts as 0.
std::uint32_t discid_compute(const long* offsets, int ntrks, long nsecs);
// The disc ID of an entry's offsets, track count and disc length.
std::uint32_t db_discid(const db_entry& entry);
