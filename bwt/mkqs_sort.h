// Multikey quicksort of a range of rotation rows, with a fixed explicit stack.
// Its limits (kMkqsStackSize, kMkqsMaxDepth, kMkqsSmallRange) and all its
// state live in bwt/sort_workspace.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bwt/sort_workspace.h"

namespace tavik {

// Facts about one block that let the insertion sort skip long equal
// stretches instead of reading them again: the block's smallest period (rows
// whose positions differ by a multiple of it hold equal rotations) and a few
// long runs of equal bytes found at a fixed distance. They change no result,
// only the work. two_stage_sort brackets its calls of mkqs_sort for one block
// with mkqs_begin_block and mkqs_end_block; outside a bracket the insertion
// sort reads every byte it compares. text and len as for mkqs_sort.
// scratch (scratch_size bytes, unused by the caller until mkqs_end_block)
// is the direct sort's memory inside the bracket: a range of more rows than
// it holds goes to the quicksort.
void mkqs_begin_block(const uint8_t* text, int len, uint8_t* scratch, std::size_t scratch_size,
                      SortWorkspace& ws);
void mkqs_end_block(SortWorkspace& ws);

// Sorts rows lo .. hi (inclusive) of rot_ptr in ascending order of their
// rotations, which all agree on their first depth bytes (depth < len).
// text is the doubled block: byte k of the rotation at p is text[p + k].
// Returns 1 when sorted, 0 when it gave up (the rows then hold the same
// positions in a partial order), -1 when ws.cancel was set meanwhile. Most ranges are sorted by a faster direct
// sort whose outcome is proven to be the quicksort's; its scratch (24 bytes
// per row of the largest such range, which has at most 4,096 rows or an
// eighth of the block) is the bracket's (mkqs_begin_block), or outside a
// bracket allocated for the call; when that allocation fails, the quicksort
// alone sorts the range, with the same result.
int mkqs_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len,
              SortWorkspace& ws);

// Orders rows lo .. hi by bytes depth .. len - 1 of their rotations; stable.
void mkqs_insertion_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                         int len, SortWorkspace& ws);

// Median of the bytes at depth of rows lo, (lo + hi) / 2 and hi.
int median_of_three(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth);

}  // namespace tavik
