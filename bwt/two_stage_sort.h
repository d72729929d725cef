// Two-stage rotation sort: bucket sort by the first two bytes, comparison
// sort of one kind of bucket (descending or ascending, whichever holds fewer
// rotations), induction of every other rotation.
#pragma once

#include <cstdint>

#include "bwt/sort_workspace.h"

namespace tavik {

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes. Until the induction it
//             also serves as the direct sort's scratch, so after a give-up
//             its bytes are unspecified.
//   block:    holds the block; must have room for 2 * len bytes, since the
//             sort copies the block to block[len .. 2 * len).
//   rot_ptr:  len entries; receives the sorted start positions.
//   ws:       the calling thread's workspace; its pair and bucket tables are
//             rebuilt, its defer list grown when the block needs more.
// Returns primary_index (the row of the rotation at position 0), or
// kSortGaveUp when the block is too repetitive for the comparison sort,
// kSortCancelled when ws.cancel was set while it sorted, or kSortOutOfMemory
// when the defer list cannot grow; block[0 .. len) is then unchanged. 1 <= len <= kMaxBlockSize.
int two_stage_sort(uint8_t* last_col, uint8_t* block, uint32_t* rot_ptr, int len,
                   SortWorkspace& ws);

}  // namespace tavik
