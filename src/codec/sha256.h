// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), written here from the
// published standards so that mail between sites can carry a message
// authentication code without a library dependency. Streaming: update with
// pieces in order, then finish once. Nothing here logs or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SHA256_DIGEST_LEN = 32;
constexpr std::size_t SHA256_BLOCK_LEN = 64;

class sha256 {
public:
    sha256();
    void update(const void* data, std::size_t len);
    // Writes the 32-byte digest; the object is spent afterwards.
    void finish(std::uint8_t out[SHA256_DIGEST_LEN]);

private:
    void block(const std::uint8_t* p);

    std::uint32_t h_[8];
    std::uint8_t buf_[SHA256_BLOCK_LEN];
    std::size_t used_ = 0;
    std::uint64_t total_ = 0;  // bytes hashed so far
};

class hmac_sha256 {
public:
    hmac_sha256(const void* key, std::size_t key_len);
    void update(const void* data, std::size_t len) { inner_.update(data, len); }
    void finish(std::uint8_t out[SHA256_DIGEST_LEN]);

private:
    sha256 inner_, outer_;
};
