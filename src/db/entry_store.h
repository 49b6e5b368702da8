// Storage of the reader's lines. An entry of 15 tracks holds some sixty
// lines; a malloc per line was the largest cost of reading one. The reader
// therefore copies the line texts into one store per entry, a chain of
// blocks, and the string lists it makes keep the store alive: each such list
// holds one reference (its user data) and gives it back when it is freed, so
// the store lives exactly as long as the last list that holds its texts,
// wherever those lists end up. Deleting a line from such a list frees
// nothing; entry_append_line on such a list copies into the same store.
//
// Lists made with entry_string_list keep malloc'ed texts as before.
#pragma once

#include <cstddef>

#include "core/list.h"

struct entry_store;

// A new store holding one reference for the caller; nullptr when memory is short.
entry_store* entry_store_new();
// Gives back one reference; the last frees the store and every text in it.
void entry_store_release(entry_store* s);
// An empty string list whose texts live in s (takes a reference); nullptr
// when memory is short.
list_head* entry_store_list(entry_store* s);
// A copy of text[0..n) with a terminating NUL in s; nullptr when memory is short.
char* entry_store_copy(entry_store* s, const char* text, std::size_t n);
