// Doubling rotation sort (prefix doubling with a ternary split quicksort in
// each group). Its number of passes is bounded by log2(len), whatever the data.
#pragma once

#include <cstdint>

#include "bwt/sort_workspace.h"

namespace tavik {

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes.
//   block:    holds the block; must have room for len + 1 bytes (the sort
//             writes a copy of block[0] to block[len]).
//   ls_index, ls_group: len entries each, scratch.
//   ws:       the calling thread's workspace; its pair and bucket tables are
//             rebuilt and its pivot draws reseeded, so the result depends on
//             the block alone.
// Returns primary_index, or kSortInconsistent when a consistency check of the
// passes fails (ws.error_row, ws.error_group tell where; never on a correct
// build). Allocates nothing. 1 <= len <= kMaxBlockSize.
int ls_sort(uint8_t* last_col, uint8_t* block, int32_t* ls_index, int32_t* ls_group, int len,
            SortWorkspace& ws);

}  // namespace tavik
