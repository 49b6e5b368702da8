// The category list: at most 50 names of at most 32 characters, the
// subdirectories of velkdir in directory-listing order, built once per
// process. Every module uses this one list.
#pragma once

#include <string>
#include <vector>

constexpr int MAX_CATEGORIES = 50;
constexpr std::size_t MAX_CATEGORY_LEN = 32;

// Builds the list (logs "Database is empty." when there is none; ends the
// process when velkdir cannot be opened).
void build_category_list();
const std::vector<std::string>& categories();
// Position of name in the list, or -1.
int category_index(const char* name);
// Replaces the list (tests).
void set_categories(std::vector<std::string> names);
