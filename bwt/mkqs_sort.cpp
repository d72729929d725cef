#include "bwt/mkqs_sort.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "bwt/rotation_compare.h"

namespace tavik {

int mkqs_block_period = 0;

namespace {

// Pending ranges, last in first out: entry j holds one range's first row,
// last row and depth. Each call starts with an empty stack.
int32_t stack_lo[kMkqsStackSize];
int32_t stack_hi[kMkqsStackSize];
int32_t stack_depth[kMkqsStackSize];

inline int byte_at(const uint32_t* rot_ptr, const uint8_t* text, int row, int depth) {
  return text[rot_ptr[row] + static_cast<uint32_t>(depth)];
}

}  // namespace

int median_of_three(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth) {
  const int x = byte_at(rot_ptr, text, lo, depth);
  const int y = byte_at(rot_ptr, text, (lo + hi) / 2, depth);
  const int z = byte_at(rot_ptr, text, hi, depth);
  const int m1 = std::min(x, y);
  const int m2 = std::max(x, y);
  if (z >= m2) return m2;
  if (z >= m1) return z;
  return m1;
}

void mkqs_insertion_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                         int len) {
  const std::size_t n = static_cast<std::size_t>(len - depth);
  const uint8_t* base = text + depth;
  const uint32_t period = static_cast<uint32_t>(mkqs_block_period);
  // q below the rotation at r; rotations a multiple of the period apart are
  // equal and need no reading.
  auto below = [&](uint32_t q, uint32_t r) {
    if (period != 0 && (q > r ? q - r : r - q) % period == 0) return false;
    return compare_bytes(base + q, base + r, n) < 0;
  };
  for (int i = lo + 1; i <= hi; ++i) {
    const uint32_t q = rot_ptr[i];
    int j = i - 1;
    // Only a strictly smaller rotation moves left: equal rotations keep
    // their order.
    while (j >= lo && below(q, rot_ptr[j])) {
      rot_ptr[j + 1] = rot_ptr[j];
      --j;
    }
    rot_ptr[j + 1] = q;
  }
}

int mkqs_sort(uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth, int len) {
  int pending = 0;
  stack_lo[pending] = lo;
  stack_hi[pending] = hi;
  stack_depth[pending] = depth;
  ++pending;

  while (pending > 0) {
    --pending;
    lo = stack_lo[pending];
    hi = stack_hi[pending];
    depth = stack_depth[pending];

    for (;;) {
      if (hi - lo <= kMkqsSmallRange - 1) {
        mkqs_insertion_sort(rot_ptr, text, lo, hi, depth, len);
        break;
      }
      const int v = median_of_three(rot_ptr, text, lo, hi, depth);
      const uint8_t* at = text + depth;

      // Split-end partition: equal bytes gather at both ends, the less rows
      // after the left block, the greater rows before the right block.
      int e = lo, p = lo, q = hi, f = hi;
      for (;;) {
        while (p <= q) {
          const int c = at[rot_ptr[p]];
          if (c > v) break;
          if (c == v) std::swap(rot_ptr[e++], rot_ptr[p]);
          ++p;
        }
        while (p <= q) {
          const int c = at[rot_ptr[q]];
          if (c < v) break;
          if (c == v) std::swap(rot_ptr[q], rot_ptr[f--]);
          --q;
        }
        if (p > q) break;
        std::swap(rot_ptr[p++], rot_ptr[q--]);
      }

      // Bring the equal blocks to the middle.
      const int s = std::min(e - lo, p - e);
      for (int k = 0; k < s; ++k) std::swap(rot_ptr[lo + k], rot_ptr[q - k]);
      const int t = std::min(hi - f, f - q);
      for (int k = 0; k < t; ++k) std::swap(rot_ptr[p + k], rot_ptr[hi - k]);

      const int less_rows = p - e;
      const int greater_rows = f - q;
      const int eq_lo = lo + less_rows;
      const int eq_hi = hi - greater_rows;

      if (less_rows >= 2) {
        if (pending == kMkqsStackSize) return 0;
        stack_lo[pending] = lo;
        stack_hi[pending] = eq_lo - 1;
        stack_depth[pending] = depth;
        ++pending;
      }
      if (greater_rows >= 2) {
        if (pending == kMkqsStackSize) return 0;
        stack_lo[pending] = eq_hi + 1;
        stack_hi[pending] = hi;
        stack_depth[pending] = depth;
        ++pending;
      }

      // The equal rows agree on one more byte; identical rotations (depth
      // len - 1) need nothing more.
      if (eq_hi - eq_lo < 1 || depth + 1 == len) break;
      if (pending >= kMkqsStackSize - 1 || depth + 1 >= kMkqsMaxDepth) return 0;
      lo = eq_lo;
      hi = eq_hi;
      ++depth;
    }
  }
  return 1;
}

}  // namespace tavik
