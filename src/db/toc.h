// toc_match: the closeness test of two tables of contents, used by the
// exact query, the fuzzy search and the update's entry comparison. No side
// effects; reads fuzzy_factor and fuzzy_div.
#pragma once

#include <cstdint>

// Segment i (0..n-1) runs from the previous track start (0 for the first) to
// track i; segment n from the last track to the end (length x 75 frames).
// True when no segment differs by more than fuzzy_factor frames and the
// average difference (total / (n + 1)) is at most fuzzy_factor / fuzzy_div.
bool toc_match(const long* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n);
bool toc_match(const std::int32_t* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n);
