// Doubling rotation sort (Larsson-Sadakane prefix doubling with a ternary
// split quicksort in each group). Its number of passes is bounded by
// log2(len), whatever the data.
#pragma once

#include <cstdint>

#include "bwt/rotation_sort.h"

namespace tavik {

// The tables of the doubling sort, which every call rebuilds: the caller
// keeps one per thread, so that sorting allocates nothing.
struct LsSortWorkspace {
  // The buckets of the first two bytes: for each byte pair the first row of
  // its bucket, then, as the rows are placed, the row after its end.
  int32_t bucket[kPairKeys + 1];
  // Set when ls_sort returns kSortInconsistent: the row where a group was
  // expected and the group number found there.
  int error_row = 0;
  int error_group = 0;
};

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes.
//   block:    holds the block; must have room for len + 1 bytes (the sort
//             writes a copy of block[0] to block[len]).
//   ls_index, ls_group: len entries each, scratch.
//   ws:       the calling thread's workspace.
// Returns the primary row, or kSortInconsistent when a consistency check of
// the passes fails (ws.error_row, ws.error_group tell where; never on a
// correct build). Rotations equal as strings (a block that repeats a shorter
// pattern) keep rows that depend on the block alone. Allocates nothing.
// 1 <= len <= kMaxBlockSize.
int ls_sort(uint8_t* last_col, uint8_t* block, int32_t* ls_index, int32_t* ls_group, int len,
            LsSortWorkspace& ws);

}  // namespace tavik
