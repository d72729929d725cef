#include "support/reference_bwt.h"

#include <algorithm>
#include <numeric>
#include <utility>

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

}  // namespace tavik::test
