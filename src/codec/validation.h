// Validation strings and the key tools. A validation string is 16 hex digits
// made from a 32-bit value, a 32-bit challenge and a 128-bit key with TEA;
// it proves the holder of a shared key (the validate command, the velkp
// client, the mail checksum header). The validation constant and the
// default key are build settings (VELKD_VALIDATION_CONSTANT,
// VELKD_DEFAULT_KEY_WORD).
//
// Keys and validation strings are secrets: nothing here writes them to the
// log.
#pragma once

#include <cstdint>
#include <optional>

#include "codec/tea.h"

constexpr std::size_t KEY_TEXT_LEN = 32;
constexpr std::size_t VALIDATION_STRING_LEN = 16;

// The value a client enciphers to prove its key.
std::uint32_t validation_constant();
// Four copies of the default key word; used wherever no key is given.
tea_key default_key();

// The key for a text of exactly 32 hexadecimal digits (word i is digits
// 8i+1..8i+8), or nullptr. The result lives in a process-wide buffer that
// the next call overwrites.
const tea_key* key_parse(const char* text);

// "%08X%08X" of the enciphered block (value ^ challenge ^ k0, random word),
// in a process-wide buffer that the next call overwrites. key nullptr: the
// default key.
const char* make_validation_string(std::uint32_t value, std::uint32_t challenge,
                                   const tea_key* key);

// The value read back from a validation string (digits of either case), or
// none when the text does not begin with 16 hexadecimal digits.
std::optional<std::uint32_t> read_validation_string(const char* text, std::uint32_t challenge,
                                                    const tea_key* key);

// True when text deciphers with key (the default key when nullptr) and the
// challenge to the validation constant.
bool validation_string_ok(const char* text, std::uint32_t challenge, const tea_key* key);

// The -k tool: prints a new random key.
void print_new_key();
// The -P tool: reads a key, a salt and a value from standard input and
// prints the validation string.
void validation_calculator();
