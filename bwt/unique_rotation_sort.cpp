#include "bwt/unique_rotation_sort.h"

#include <divsufsort.h>

namespace tavik {

// Two candidates i < j (or j < i) for the least start, compared k bytes deep.
// When the rotations at i and j first differ at offset k, the greater one's
// candidate and the k positions after it cannot start the least rotation
// (each is greater than the rotation at the same offset from the other
// candidate), so that candidate jumps past them. Every position below
// min(i, j) has been ruled out that way, which makes the answer the smallest
// least start; i + j + k grows by at least one per step, so there are at
// most about 3 * len steps.
int least_rotation(const uint8_t* block, int len) {
  int i = 0, j = 1, k = 0;
  while (i < len && j < len && k < len) {
    int a = i + k, b = j + k;
    if (a >= len) a -= len;
    if (b >= len) b -= len;
    const uint8_t x = block[a], y = block[b];
    if (x == y) {
      ++k;
      continue;
    }
    if (x > y) {
      i += k + 1;
    } else {
      j += k + 1;
    }
    if (i == j) ++j;
    k = 0;
  }
  return i < j ? i : j;
}

int unique_rotation_sort(uint8_t* last_col, const uint8_t* doubled, int32_t* sa, int len) {
  const int r = least_rotation(doubled, len);
  const uint8_t* text = doubled + r;  // the least rotation, len bytes
  // divsufsort returns -2 when its bucket tables cannot be allocated; its
  // other failure, -1, means bad arguments, which the contract excludes.
  if (divsufsort(text, sa, len) != 0) return kSortOutOfMemory;
  // Suffix s of text is the rotation at r + s of the block; the block's own
  // first rotation (position 0) is suffix len - r, or 0 when r == 0.
  const int32_t origin = r == 0 ? 0 : len - r;
  const uint8_t before_first = text[len - 1];
  int primary_index = 0;
  for (int row = 0; row < len; ++row) {
    const int32_t s = sa[row];
    last_col[row] = s != 0 ? text[s - 1] : before_first;
    if (s == origin) primary_index = row;
  }
  return primary_index;
}

}  // namespace tavik
