// Rotation sort for blocks whose rotations all differ, through a suffix
// sort. Such a block has one rotation order only, so this gives exactly the
// last column and primary index of the doubling sort (ls_sort), usually much
// faster. Rotated to start at its least rotation, the block's rotations sort
// as its suffixes do (a suffix that is a prefix of another sorts first), so
// the suffix order of that rotated string is the rotation order.
#pragma once

#include <cstdint>

#include "bwt/rotation_sort.h"

namespace tavik {

// The start r of the lexicographically least rotation of block[0 .. len), the
// smallest such r when several rotations are equal. Linear time, no
// allocation. 1 <= len.
int least_rotation(const uint8_t* block, int len);

// Sorts the rotations of a block whose rotations all differ.
//   last_col: receives the last column, len bytes.
//   doubled:  the block followed by a copy of itself, 2 * len bytes, so that
//             the rotation at r is doubled + r, contiguous; not changed.
//   sa:       len entries of scratch.
// Returns the primary row, or kSortOutOfMemory when the suffix sorter's
// bucket tables (a few hundred KiB, which libdivsufsort takes from malloc and
// frees before returning) cannot be allocated; no other memory is used.
// Requires smallest_period(block, len) == 0 and 1 <= len <= kMaxBlockSize.
// Unlike the other sorts it takes no workspace and keeps no global state:
// reentrant.
int unique_rotation_sort(uint8_t* last_col, const uint8_t* doubled, int32_t* sa, int len);

}  // namespace tavik
