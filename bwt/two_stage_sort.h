// Two-stage rotation sort: bucket sort by the first two bytes, comparison
// sort of one kind of bucket (descending or ascending, whichever holds fewer
// rotations), induction of every other rotation.
#pragma once

#include <cstdint>

namespace tavik {

// Sorts the len cyclic rotations of block[0 .. len).
//   last_col: receives the last column, len bytes.
//   block:    holds the block; must have room for 2 * len bytes, since the
//             sort copies the block to block[len .. 2 * len).
//   rot_ptr:  len entries; receives the sorted start positions.
// Returns primary_index (the row of the rotation at position 0), or -1 when
// the block is too repetitive for the comparison sort; block[0 .. len) is then
// unchanged and last_col is not written. 1 <= len <= 10 * 2^19.
// Rebuilds pair_count and bucket_start. Not reentrant.
int two_stage_sort(uint8_t* last_col, uint8_t* block, uint32_t* rot_ptr, int len);

// The bucket sort by the first two bytes on its own, for tests: fills
// pair_count, bucket_start and rot_ptr rows 0 .. len - 1 with the rotations
// bucketed by their first two bytes, positions ascending in each bucket.
// block must already be doubled. (two_stage_sort itself lays out only the
// rows of the buckets it compares; the induction writes all others.)
void pair_bucket_sort(const uint8_t* block, uint32_t* rot_ptr, int len);

}  // namespace tavik
