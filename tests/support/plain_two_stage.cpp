#include "support/plain_two_stage.h"

#include <algorithm>
#include <utility>

namespace tavik::test {

namespace {

// The largest range (in rows, minus one) the quicksort leaves to the
// insertion sort.
constexpr int kSmallRange = 11;

}  // namespace

bool plain_mkqs_completes(std::vector<uint32_t> rows, const uint8_t* text, int depth, int len,
                          int max_depth) {
  const int stack_size = max_depth + 1;
  struct Range {
    int lo, hi, depth;
  };
  std::vector<Range> stack;
  stack.push_back({0, static_cast<int>(rows.size()) - 1, depth});
  auto byte = [&](int r, int d) { return int{text[rows[r] + static_cast<uint32_t>(d)]}; };
  while (!stack.empty()) {
    int lo = stack.back().lo;
    int hi = stack.back().hi;
    depth = stack.back().depth;
    stack.pop_back();
    for (;;) {
      if (hi - lo <= kSmallRange - 1) break;
      const int x = byte(lo, depth);
      const int y = byte((lo + hi) / 2, depth);
      const int z = byte(hi, depth);
      const int v = z >= std::max(x, y) ? std::max(x, y) : z >= std::min(x, y) ? z : std::min(x, y);

      // Split-end partition, exchange for exchange: later pivots read the
      // rows where it leaves them.
      int e = lo, p = lo, q = hi, f = hi;
      for (;;) {
        while (p <= q) {
          const int c = byte(p, depth);
          if (c > v) break;
          if (c == v) std::swap(rows[e++], rows[p]);
          ++p;
        }
        while (p <= q) {
          const int c = byte(q, depth);
          if (c < v) break;
          if (c == v) std::swap(rows[q], rows[f--]);
          --q;
        }
        if (p > q) break;
        std::swap(rows[p++], rows[q--]);
      }
      const int s = std::min(e - lo, p - e);
      for (int k = 0; k < s; ++k) std::swap(rows[lo + k], rows[q - k]);
      const int t = std::min(hi - f, f - q);
      for (int k = 0; k < t; ++k) std::swap(rows[p + k], rows[hi - k]);

      const int less_rows = p - e;
      const int greater_rows = f - q;
      const int eq_lo = lo + less_rows;
      const int eq_hi = hi - greater_rows;
      const int pending = static_cast<int>(stack.size());
      if (less_rows >= 2) {
        if (pending == stack_size) return false;
        stack.push_back({lo, eq_lo - 1, depth});
      }
      if (greater_rows >= 2) {
        if (static_cast<int>(stack.size()) == stack_size) return false;
        stack.push_back({eq_hi + 1, hi, depth});
      }
      if (eq_hi - eq_lo < 1 || depth + 1 == len) break;
      if (static_cast<int>(stack.size()) >= stack_size - 1 || depth + 1 >= max_depth) return false;
      lo = eq_lo;
      hi = eq_hi;
      ++depth;
    }
  }
  return true;
}

bool plain_two_stage_gives_up(const std::vector<uint8_t>& block, int max_depth) {
  const int len = static_cast<int>(block.size());
  // Three copies, so that the third byte of every rotation is at hand even
  // in a block of one or two bytes.
  std::vector<uint8_t> text;
  for (int copy = 0; copy < 3; ++copy) text.insert(text.end(), block.begin(), block.end());

  // Positions by bucket (first byte, second byte), ascending in each.
  std::vector<std::vector<uint32_t>> bucket(65536);
  for (int p = 0; p < len; ++p) bucket[text[p] << 8 | text[p + 1]].push_back(static_cast<uint32_t>(p));

  // The compared kind is the one with fewer rotations: descending buckets
  // (first byte above the second) unless the ascending ones are fewer.
  long long desc_total = 0;
  long long asc_total = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const long long n = static_cast<long long>(bucket[a << 8 | b].size());
      if (a > b) desc_total += n;
      if (a < b) asc_total += n;
    }
  }
  const bool descending = desc_total <= asc_total;

  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      if (descending ? a <= b : a >= b) continue;
      const std::vector<uint32_t>& rows = bucket[a << 8 | b];
      std::vector<uint32_t> part;
      if (descending) {
        // The front part (third byte at most the first), positions ascending.
        for (uint32_t p : rows) {
          if (text[p + 2] <= a) part.push_back(p);
        }
      } else {
        // The back part (third byte at least the first), in the order the
        // split leaves it: front rows are exchanged to the front in turn.
        std::vector<uint32_t> split(rows);
        std::size_t front = 0;
        for (std::size_t j = 0; j < split.size(); ++j) {
          if (text[split[j] + 2] < a) std::swap(split[j], split[front++]);
        }
        part.assign(split.begin() + static_cast<std::ptrdiff_t>(front), split.end());
      }
      if (part.size() >= 2 &&
          !plain_mkqs_completes(std::move(part), text.data(), 2, len, max_depth)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace tavik::test
