// Validation strings and the key tools.
#include "codec/validation.h"

#include <cstdio>
#include <cstring>

#include "core/conn.h"
#include "core/locks.h"
#include "core/parse.h"
#include "core/process.h"
#include "core/timefmt.h"
#include "log/log.h"

#ifndef VELKD_VALIDATION_CONSTANT
#error "VELKD_VALIDATION_CONSTANT must be defined by the build"
#endif
#ifndef VELKD_DEFAULT_KEY_WORD
#error "VELKD_DEFAULT_KEY_WORD must be defined by the build"
#endif

namespace {

constexpr std::uint32_t BUILD_VALIDATION_CONSTANT = VELKD_VALIDATION_CONSTANT;
constexpr std::uint32_t BUILD_DEFAULT_KEY_WORD = VELKD_DEFAULT_KEY_WORD;
constexpr std::size_t ANSWER_BUF = 256;  // validate answers and -P input lines
constexpr std::size_t SALT_TEXT_LEN = 8;

// The function-local static outlives the call, which is what lets key_parse hand out a pointer to
// it. All callers share this one key.
tea_key& key_buffer() {
    static tea_key k;
    return k;
}

// Reads one answer line for the -P tool into buf; false at end of input.
bool read_answer(char* buf, std::size_t size) {
    // The prompts end without a newline, so they are flushed here before the tool waits for input.
    std::fflush(stdout);
    if (std::fgets(buf, static_cast<int>(size), stdin) == nullptr) return false;
    strip_eol(buf);
    return true;
}

// Exactly eight hexadecimal digits.
bool parse_salt(const char* text, std::uint32_t& out) {
    // The length is tested separately so that extra characters after eight good digits are
    // refused.
    return std::strlen(text) == SALT_TEXT_LEN && parse_hex_fixed(text, 8, out);
}

}  // namespace

std::uint32_t validation_constant() { return BUILD_VALIDATION_CONSTANT; }

tea_key default_key() {
    return tea_key{{BUILD_DEFAULT_KEY_WORD, BUILD_DEFAULT_KEY_WORD, BUILD_DEFAULT_KEY_WORD,
                    BUILD_DEFAULT_KEY_WORD}};
}

const tea_key* key_parse(const char* text) {
    if (text == nullptr || std::strlen(text) != KEY_TEXT_LEN) return nullptr;
    // The words are parsed into a local first, so a text with a bad digit in its last word leaves
    // the key from an earlier call untouched.
    tea_key k;
    for (int i = 0; i < 4; i++)
        if (!parse_hex_fixed(text + 8 * i, 8, k.k[i])) return nullptr;
    key_buffer() = k;
    return &key_buffer();
}

const char* make_validation_string(std::uint32_t value, std::uint32_t challenge,
                                   const tea_key* key) {
    static char buf[VALIDATION_STRING_LEN + 1];
    const tea_key k = key != nullptr ? *key : default_key();
    // The random second word makes two strings for the same value, challenge and key differ, since
    // enciphering mixes both words together.
    tea_block b{value ^ challenge ^ k.k[0], random_word()};
    tea_crypt(TEA_ENCIPHER, b, k);
    std::snprintf(buf, sizeof buf, "%08X%08X", b.y, b.z);
    return buf;
}

std::optional<std::uint32_t> read_validation_string(const char* text, std::uint32_t challenge,
                                                    const tea_key* key) {
    // Only a minimum length is required here: characters after the sixteenth are ignored, whereas
    // key_parse insists on an exact length.
    if (text == nullptr || std::strlen(text) < VALIDATION_STRING_LEN) return std::nullopt;
    const tea_key k = key != nullptr ? *key : default_key();
    tea_block b{};
    if (!parse_hex_fixed(text, 8, b.y) || !parse_hex_fixed(text + 8, 8, b.z)) return std::nullopt;
    tea_crypt(TEA_DECIPHER, b, k);
    // XOR undoes itself: b.y is value ^ challenge ^ k0, so applying challenge and k0 again leaves
    // value. A wrong key or challenge still yields a number, not an empty result, so the caller
    // must compare it.
    return challenge ^ b.y ^ k.k[0];  // z, the random word, is discarded
}

bool validation_string_ok(const char* text, std::uint32_t challenge, const tea_key* key) {
    std::optional<std::uint32_t> v = read_validation_string(text, challenge, key);
    // The empty result of an unreadable text is tested before the dereference, so bad text and a
    // wrong value both give false.
    return v && *v == validation_constant();
}

void print_new_key() {
    std::printf("New key: ");
    // Four words padded to eight digits give exactly the 32 digits key_parse asks for; without the
    // padding a small word would shorten the key.
    for (int i = 0; i < 4; i++) std::printf("%08X", random_word());
    std::printf("\n");
}

void validation_calculator() {
    char buf[ANSWER_BUF];

    std::printf("Input key: ");
    if (!read_answer(buf, sizeof buf)) return;
    const tea_key* parsed = key_parse(buf);
    if (parsed == nullptr) {
        std::printf("Illegal key.\n");
        return;
    }
    // A copy is taken because the parsed key lives in the shared buffer, which another key_parse
    // would overwrite.
    const tea_key key = *parsed;

    std::uint32_t salt = 0, data = 0;
    std::printf("Input salt: ");
    if (!read_answer(buf, sizeof buf)) return;
    if (!parse_salt(buf, salt)) {
        std::printf("Illegal salt.\n");
        return;
    }
    std::printf("Input data: ");
    if (!read_answer(buf, sizeof buf)) return;
    if (!parse_salt(buf, data)) {
        std::printf("Illegal salt.\n");
        return;
    }
    // The salt takes the place of the challenge and the data that of the value, so
    // read_validation_string with the same key and salt gives the data back.
    std::printf("Password: %s\n", make_validation_string(data, salt, &key));
}
