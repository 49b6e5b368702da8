// Entry file names: eight hexadecimal digits of either case name an entry,
// and their value is the disc ID.
#include <cstdint>

#include <gtest/gtest.h>

#include "db/layout.h"

namespace {

TEST(EntryNameId, OnlyEightHexDigitsOfEitherCaseNameAnEntry) {
    const struct {
        const char* name;
        bool entry;
        std::uint32_t id;
    } cases[] = {
        {"10025602", true, 0x10025602u}, {"00000000", true, 0u},
        {"ffffffff", true, 0xffffffffu}, {"a0b1c2d3", true, 0xa0b1c2d3u},
        {"1002560", false, 0},           {"100256020", false, 0},
        {"", false, 0},                  {"1002560F", true, 0x1002560fu},
        {"4107CE0A", true, 0x4107ce0au}, {"4107cE0a", true, 0x4107ce0au},
        {"1002560g", false, 0},          {"1002 602", false, 0},
        {"-1002560", false, 0},          {"........", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t id = 0x5a5a5a5au;
        EXPECT_EQ(db_entry_name_id(c.name, &id), c.entry) << '"' << c.name << '"';
        // A rejected name leaves *id as it was.
        EXPECT_EQ(id, c.entry ? c.id : 0x5a5a5a5au) << '"' << c.name << '"';
    }
}

}  // namespace
