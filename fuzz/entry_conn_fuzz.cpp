// The entry reader in connection mode.
#include "entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return entry_fuzz::run(data, size, true);
}
