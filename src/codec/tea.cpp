// TEA, unchanged from the published algorithm: unsigned 32-bit arithmetic,
// logical shifts, the round constant 0x9E3779B9 and 32 cycles.
#include "codec/tea.h"

namespace {

constexpr std::uint32_t TEA_DELTA = 0x9E3779B9u;
constexpr int TEA_CYCLES = 32;
// The product wraps at 32 bits: 32 * 0x9E3779B9 is 0x13C6EF3720, and the low word is kept. It is
// the sum on which enciphering ends, so deciphering has to start from it.
constexpr std::uint32_t TEA_DECIPHER_SUM = TEA_DELTA * TEA_CYCLES;  // 0xC6EF3720

}  // namespace

void tea_crypt(int direction, tea_block& block, const tea_key& key) {
    std::uint32_t y = block.y, z = block.z;
    const std::uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];

    if (direction == TEA_ENCIPHER) {
        std::uint32_t sum = 0;
        for (int n = 0; n < TEA_CYCLES; n++) {
            sum += TEA_DELTA;
            y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
            z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        }
    } else if (direction == TEA_DECIPHER) {
        std::uint32_t sum = TEA_DECIPHER_SUM;
        for (int n = 0; n < TEA_CYCLES; n++) {
            // The inverse runs backwards: z was changed last, using the new y, so it is restored
            // first while y still holds that value. sum steps down only after both words have used
            // it.
            z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
            y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
            sum -= TEA_DELTA;
        }
    } else {
        return;
    }
    block.y = y;
    block.z = z;
}
