// Doubling rotation sort (prefix doubling with a ternary split quicksort in
// each group). Its number of passes is bounded by log2(len), whatever the data.
#pragma once

#include <cstdint>

namespace tavik {

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes.
//   block:    holds the block; must have room for len + 1 bytes (the sort
//             writes a copy of block[0] to block[len]).
//   ls_index, ls_group: len entries each, scratch.
// Returns primary_index. 1 <= len <= 10 * 2^19. Rebuilds pair_count and
// bucket_start. Not reentrant.
int ls_sort(uint8_t* last_col, uint8_t* block, int32_t* ls_index, int32_t* ls_group, int len);

}  // namespace tavik
