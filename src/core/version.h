// Client version strings: parsing into a dotted number part and a suffix, and
// comparing against rule bounds.
#pragma once

#include <string>

enum version_kind : int {
    VK_DEVELOP = 0, VK_ALPHA = 1, VK_BETA = 2, VK_OTHER = 3, VK_RELEASE = 4, VK_PATCH = 5,
};

struct parsed_version {
    std::string number;  // dotted number part, plain decimal groups
    int kind = VK_RELEASE;
    std::string suffix;
};

parsed_version parse_version(const char* text);
int dotted_compare(const char* a, const char* b);
// kind 0: version >= bound; kind 1: version <= bound. A bound "-" is true.
bool version_compare(const char* version, const char* bound, int kind);
