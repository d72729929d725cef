/*
 * Sorts the cyclic rotations of a block by doubling the compared prefix, and undoes the transform
 * by following a chain of table entries. The last column is read off the sorted order; the inverse
 * fills its table, walks it and then checks that the walk closed. No state is kept between calls.
 */
#include "support/reference_bwt.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "bwt/bwt_inverse.h"

namespace tavik::test {

std::vector<int> reference_rotation_order(const std::vector<uint8_t>& block) {
  const int n = static_cast<int>(block.size());
  std::vector<int> order(block.size());
  std::iota(order.begin(), order.end(), 0);
  if (n == 0) return order;
  // rank[p] orders the rotations at p by their first k bytes.
  std::vector<int> rank(block.begin(), block.end());
  std::vector<int> next(block.size());
  for (int k = 1;; k *= 2) {
    auto key = [&](int p) { return std::pair(rank[p], rank[(p + k) % n]); };
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return key(a) != key(b) ? key(a) < key(b) : a < b;
    });
    // Equal keys share a rank. In "aba" the first pass orders the rotations 2, 0, 1 with ranks 0,
    // 1, 2, all distinct, so it stops. In "abab" ranks stay tied, and the length test ends the
    // loop at k = 2.
    next[order[0]] = 0;
    for (int r = 1; r < n; ++r) {
      next[order[r]] = next[order[r - 1]] + (key(order[r - 1]) < key(order[r]) ? 1 : 0);
    }
    rank.swap(next);
    // Ranks now cover 2k bytes, the whole rotation once 2k >= n.
    if (rank[order[n - 1]] == n - 1 || 2 * k >= n) break;
  }
  return order;
}

std::vector<uint8_t> reference_last_column(const std::vector<uint8_t>& block) {
  const int n = static_cast<int>(block.size());
  std::vector<uint8_t> last;
  // Adding n before the subtraction keeps the index from going negative at p = 0.
  for (int p : reference_rotation_order(block)) last.push_back(block[(p + n - 1) % n]);
  return last;
}

int compare_rotations(const std::vector<uint8_t>& block, int p, int q) {
  const int n = static_cast<int>(block.size());
  for (int k = 0; k < n; ++k) {
    const int x = block[(p + k) % n];
    const int y = block[(q + k) % n];
    if (x != y) return x - y;
  }
  return 0;
}

uint32_t inverse_walk(uint8_t* dst, const uint32_t* rot_ptr, uint32_t entry, int from, int to) {
  for (int k = from; k < to; ++k) {
    dst[k] = static_cast<uint8_t>(entry);
    entry = rot_ptr[entry >> kInverseEntryIndexShift];
  }
  return entry;
}

bool inverse_walk_closed(const uint32_t* rot_ptr, int primary_index, uint32_t final_entry) {
  return final_entry == rot_ptr[primary_index];
}

int one_walk_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index,
                     int len) {
  const uint32_t entry = bwt_inverse_table(rot_ptr, src, primary_index, len);
  const uint32_t last = inverse_walk(dst, rot_ptr, entry, 0, len);
  return inverse_walk_closed(rot_ptr, primary_index, last) ? len : kInverseDamaged;
}

}  // namespace tavik::test
