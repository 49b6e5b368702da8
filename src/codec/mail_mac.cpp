/*
 * Computes an HMAC-SHA-256 over a mail's sender, subject and body, and compares two such codes in
 * their hexadecimal form. The sender and subject are fed first, each behind its length, then the
 * whole body stream. Field order and length format are part of the result, so changing either
 * makes codes computed earlier stop matching.
 */
#include "codec/mail_mac.h"

#include <cstdint>
#include <cstring>

#include "codec/sha256.h"
#include "codec/validation.h"

namespace {

void add_field(hmac_sha256& mac, const char* text) {
    std::size_t len = std::strlen(text);
    std::uint8_t be[4];
    // The length goes in as four bytes, highest first. Without it, "ab" with "c" and "a" with "bc"
    // would feed identical bytes.
    for (int i = 0; i < 4; i++) be[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    mac.update(be, sizeof be);
    mac.update(text, len);
}

unsigned char fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

}  // namespace

bool mail_mac(char out[MAIL_MAC_LEN + 1], std::FILE* body, const char* sender,
              const char* subject, const tea_key* key) {
    tea_key k = key != nullptr ? *key : default_key();
    // Writing each key word highest byte first makes the code independent of the machine's byte
    // order.
    std::uint8_t kb[16];
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++) kb[4 * w + i] = static_cast<std::uint8_t>(k.k[w] >> (24 - 8 * i));
    hmac_sha256 mac(kb, sizeof kb);
    add_field(mac, sender);
    add_field(mac, subject);

    // Reading starts at the beginning wherever the caller left the stream, and leaves it at the
    // end.
    std::rewind(body);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, body)) > 0) mac.update(buf, n);
    // On a read error out has not been written.
    if (std::ferror(body)) return false;

    std::uint8_t digest[SHA256_DIGEST_LEN];
    mac.finish(digest);
    static const char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < SHA256_DIGEST_LEN; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    out[MAIL_MAC_LEN] = '\0';
    return true;
}

bool mail_mac_equal(const char* a, const char* b) {
    if (std::strlen(a) != MAIL_MAC_LEN || std::strlen(b) != MAIL_MAC_LEN) return false;
    // Differences are collected over all positions instead of returning at the first, so the loop
    // count does not reveal where the codes differ.
    unsigned diff = 0;
    for (std::size_t i = 0; i < MAIL_MAC_LEN; i++)
        diff |= static_cast<unsigned>(fold(static_cast<unsigned char>(a[i])) ^
                                      fold(static_cast<unsigned char>(b[i])));
    return diff == 0;
}
