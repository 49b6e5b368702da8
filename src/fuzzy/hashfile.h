// The fuzzy matching hash file: its binary layout, shared by the builder and
// the search. All numbers are little-endian; 32-bit fields are unsigned
// unless noted.
//
//   header (2404 bytes)
//     0    magic            FUZZY_MAGIC
//     4    version          FUZZY_VERSION
//     8    entry count      number of records
//     12   bucket counts    99 x u32; [k] = records with k+1 tracks
//     408  bucket offsets   99 x u32; [k] = position of the first record with
//                           k+1 tracks, counted from the end of the header
//     804  category names   50 fields of 32 bytes, zero-filled; a 32-character
//                           name has no terminating zero
//   records, sorted by track count, then by disc length (signed)
//     0    disc ID          u32
//     4    track count      u32, 1..99
//     8    disc length      s16, seconds
//     10   category         s16, index into the header's names
//     12   offsets          track count x u32, frames
//
// Encoding and decoding only move bytes; they never log and never fail.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t FUZZY_MAGIC = 0x32FD91C4u;
constexpr std::uint32_t FUZZY_VERSION = 2;
constexpr int FUZZY_BUCKETS = 99;        // track counts 1..99
constexpr int FUZZY_CAT_FIELDS = 50;
constexpr std::size_t FUZZY_CAT_FIELD_LEN = 32;

constexpr std::size_t FUZZY_HDR_MAGIC = 0;
constexpr std::size_t FUZZY_HDR_VERSION = 4;
constexpr std::size_t FUZZY_HDR_ENTRIES = 8;
constexpr std::size_t FUZZY_HDR_COUNTS = 12;
constexpr std::size_t FUZZY_HDR_OFFSETS = FUZZY_HDR_COUNTS + 4 * FUZZY_BUCKETS;             // 408
constexpr std::size_t FUZZY_HDR_CATEGORIES = FUZZY_HDR_OFFSETS + 4 * FUZZY_BUCKETS;         // 804
constexpr std::size_t FUZZY_HEADER_SIZE =
    FUZZY_HDR_CATEGORIES + FUZZY_CAT_FIELDS * FUZZY_CAT_FIELD_LEN;                          // 2404
static_assert(FUZZY_HEADER_SIZE == 2404);

constexpr std::size_t FUZZY_REC_FIXED = 12;  // disc ID, track count, length, category

constexpr std::size_t fuzzy_record_size(int tracks) {
    return FUZZY_REC_FIXED + 4 * static_cast<std::size_t>(tracks);
}

struct fuzzy_header {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::uint32_t entries = 0;
    std::uint32_t counts[FUZZY_BUCKETS] = {};
    std::uint32_t offsets[FUZZY_BUCKETS] = {};
    char categories[FUZZY_CAT_FIELDS][FUZZY_CAT_FIELD_LEN] = {};
};

// One record; also the scratch element the entry reader fills.
struct fuzzy_record {
    std::uint32_t discid = 0;
    std::uint32_t tracks = 0;
    std::int16_t disc_length = 0;
    std::int16_t category = 0;
    std::int32_t offsets[FUZZY_BUCKETS] = {};
};

inline void put_le32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void put_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t get_le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// out / in: FUZZY_HEADER_SIZE bytes.
void fuzzy_header_encode(const fuzzy_header& h, unsigned char* out);
void fuzzy_header_decode(const unsigned char* in, fuzzy_header& h);
// A category field as a string: at most 32 bytes, up to the first zero.
// out must hold FUZZY_CAT_FIELD_LEN + 1 bytes.
void fuzzy_header_category(const fuzzy_header& h, int index, char* out);
// Stores a name in a category field (cut to 32 bytes, zero-filled).
void fuzzy_header_set_category(fuzzy_header& h, int index, const char* name);
// Bucket offsets by the sum rule: offsets[k] = sum over j < k of
// counts[j] x record size of j+1 tracks.
void fuzzy_header_compute_offsets(fuzzy_header& h);

// The 12 fixed bytes of a record (out / in: FUZZY_REC_FIXED bytes).
void fuzzy_record_encode_fixed(const fuzzy_record& r, unsigned char* out);
void fuzzy_record_decode_fixed(const unsigned char* in, fuzzy_record& r);
// n offsets as 4n bytes.
void fuzzy_offsets_encode(const std::int32_t* offsets, int n, unsigned char* out);
void fuzzy_offsets_decode(const unsigned char* in, int n, std::int32_t* offsets);
