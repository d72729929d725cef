// What the rotation sorts (two_stage_sort, ls_sort, unique_rotation_sort)
// share: one result convention and the size of their byte-pair tables.
#pragma once

namespace tavik {

// Every rotation sort returns the primary row (>= 0: the row of the
// rotation at position 0), or one of these.
inline constexpr int kSortGaveUp = -1;        // two_stage_sort: too repetitive a block for it
inline constexpr int kSortOutOfMemory = -2;   // scratch memory could not be had
inline constexpr int kSortInconsistent = -3;  // ls_sort's consistency check failed
inline constexpr int kSortCancelled = -4;     // two_stage_sort: its cancel flag was set meanwhile

// Keys of the byte-pair tables: first byte * 256 + second byte.
inline constexpr int kPairKeys = 65536;

}  // namespace tavik
