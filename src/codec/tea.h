// The TEA block cipher (Tiny Encryption Algorithm) as published: 64-bit
// blocks of two 32-bit words, a 128-bit key of four words, 32 cycles.
// Used only to make and read validation strings (codec/validation.h).
#pragma once

#include <cstdint>

struct tea_key {
    std::uint32_t k[4];
};

struct tea_block {
    std::uint32_t y, z;
};

constexpr int TEA_ENCIPHER = 1;
constexpr int TEA_DECIPHER = 2;

// Enciphers or deciphers the block in place; any other direction leaves the
// block unchanged.
void tea_crypt(int direction, tea_block& block, const tea_key& key);
