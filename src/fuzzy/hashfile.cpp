// Byte encoding of the hash file header and records.
#include "fuzzy/hashfile.h"

#include <cstring>

// Moves the header and records field by field between structs and little-endian bytes, so struct
// padding and host byte order never reach the file. Nothing is validated: the search checks magic,
// version and track counts after decoding. Bucket offsets are written as they stand, so
// fuzzy_header_compute_offsets must run once the counts are final and before the header is
// encoded.
void fuzzy_header_encode(const fuzzy_header& h, unsigned char* out) {
    put_le32(out + FUZZY_HDR_MAGIC, h.magic);
    put_le32(out + FUZZY_HDR_VERSION, h.version);
    put_le32(out + FUZZY_HDR_ENTRIES, h.entries);
    for (int k = 0; k < FUZZY_BUCKETS; k++) {
        put_le32(out + FUZZY_HDR_COUNTS + 4 * k, h.counts[k]);
        put_le32(out + FUZZY_HDR_OFFSETS + 4 * k, h.offsets[k]);
    }
    std::memcpy(out + FUZZY_HDR_CATEGORIES, h.categories, sizeof h.categories);
}

void fuzzy_header_decode(const unsigned char* in, fuzzy_header& h) {
    h.magic = get_le32(in + FUZZY_HDR_MAGIC);
    h.version = get_le32(in + FUZZY_HDR_VERSION);
    h.entries = get_le32(in + FUZZY_HDR_ENTRIES);
    for (int k = 0; k < FUZZY_BUCKETS; k++) {
        h.counts[k] = get_le32(in + FUZZY_HDR_COUNTS + 4 * k);
        h.offsets[k] = get_le32(in + FUZZY_HDR_OFFSETS + 4 * k);
    }
    std::memcpy(h.categories, in + FUZZY_HDR_CATEGORIES, sizeof h.categories);
}

void fuzzy_header_category(const fuzzy_header& h, int index, char* out) {
    // An index out of range, as a damaged record can hold, leaves an empty name, which the search
    // passes over.
    out[0] = '\0';
    if (index < 0 || index >= FUZZY_CAT_FIELDS) return;
    const char* f = h.categories[index];
    std::size_t n = 0;
    while (n < FUZZY_CAT_FIELD_LEN && f[n] != '\0') n++;
    std::memcpy(out, f, n);
    out[n] = '\0';
}

void fuzzy_header_set_category(fuzzy_header& h, int index, const char* name) {
    if (index < 0 || index >= FUZZY_CAT_FIELDS) return;
    char* f = h.categories[index];
    // Clears the tail of a longer earlier name, since reading stops at the first zero.
    std::memset(f, 0, FUZZY_CAT_FIELD_LEN);
    std::size_t n = std::strlen(name);
    std::memcpy(f, name, n < FUZZY_CAT_FIELD_LEN ? n : FUZZY_CAT_FIELD_LEN);
}

void fuzzy_header_compute_offsets(fuzzy_header& h) {
    std::uint32_t pos = 0;
    for (int k = 0; k < FUZZY_BUCKETS; k++) {
        // Counts of 2 and 3 for one and two tracks (16 and 20 bytes each) give offsets 0, 32 and
        // 92. An empty bucket shares its successor's offset.
        h.offsets[k] = pos;
        pos += h.counts[k] * static_cast<std::uint32_t>(fuzzy_record_size(k + 1));
    }
}

void fuzzy_record_encode_fixed(const fuzzy_record& r, unsigned char* out) {
    put_le32(out, r.discid);
    put_le32(out + 4, r.tracks);
    put_le16(out + 8, static_cast<std::uint16_t>(r.disc_length));
    put_le16(out + 10, static_cast<std::uint16_t>(r.category));
}

// Leaves r.offsets untouched, so a reused record keeps the previous ones until
// fuzzy_offsets_decode runs.
void fuzzy_record_decode_fixed(const unsigned char* in, fuzzy_record& r) {
    r.discid = get_le32(in);
    r.tracks = get_le32(in + 4);
    // The signed cast restores negatives: 0xFFFF becomes -1.
    r.disc_length = static_cast<std::int16_t>(get_le16(in + 8));
    r.category = static_cast<std::int16_t>(get_le16(in + 10));
}

void fuzzy_offsets_encode(const std::int32_t* offsets, int n, unsigned char* out) {
    for (int i = 0; i < n; i++) put_le32(out + 4 * i, static_cast<std::uint32_t>(offsets[i]));
}

void fuzzy_offsets_decode(const unsigned char* in, int n, std::int32_t* offsets) {
    for (int i = 0; i < n; i++) offsets[i] = static_cast<std::int32_t>(get_le32(in + 4 * i));
}
