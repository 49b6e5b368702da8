/*
 * Packs a digit-sum checksum, a length in seconds and the track count into one 32-bit ID, from raw
 * offsets or an entry.
 */
#include "db/discid.h"

#include "db/entry.h"

int digit_sum(long n) {
    // Negating as unsigned keeps LONG_MIN from overflowing.
    unsigned long v = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    int sum = 0;
    for (; v > 0; v /= 10) sum += static_cast<int>(v % 10);
    return sum;
}

std::uint32_t discid_compute(const long* offsets, int ntrks, long nsecs) {
    std::uint32_t checksum = 0;
    for (int i = 0; i < ntrks; i++) checksum += static_cast<std::uint32_t>(digit_sum(offsets[i] / 75));
    const long first = ntrks > 0 ? offsets[0] / 75 : 0;
    const auto length = static_cast<std::uint32_t>(nsecs - first);
    // Offsets 150 and 15000 with nsecs 300 give seconds 2 and 200, checksum 4, length 298:
    // 0x04012a02.
    return ((checksum % 255) << 24) | (length << 8) | static_cast<std::uint32_t>(ntrks);
}

std::uint32_t db_discid(const db_entry& entry) {
    long offsets[DB_MAX_TRACKS];
    int n = entry.track_count;
    if (n < 0) n = 0;
    // The clamp keeps the copy inside the fixed array.
    if (n > DB_MAX_TRACKS) n = DB_MAX_TRACKS;
    for (int i = 0; i < n; i++) offsets[i] = entry.offsets[i];
    return discid_compute(offsets, n, entry.disc_length);
}
