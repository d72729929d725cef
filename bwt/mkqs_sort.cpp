#include "bwt/mkqs_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "bwt/rotation_compare.h"

namespace tavik {

namespace {

// Pending ranges, last in first out: entry j holds one range's first row,
// last row and depth. Each call starts with an empty stack.
int32_t stack_lo[kMkqsStackSize];
int32_t stack_hi[kMkqsStackSize];
int32_t stack_depth[kMkqsStackSize];

inline int byte_at(const uint32_t* rot_ptr, const uint8_t* text, int row, int depth) {
  return text[rot_ptr[row] + static_cast<uint32_t>(depth)];
}

// Every this many depths, a continued equal range is probed for a give-up
// that is already certain (see give_up_is_certain).
constexpr int kGiveUpProbe = 32;

// Twelve rotations that agree on their first kMkqsMaxDepth bytes always stay
// in one range of more than kMkqsSmallRange rows, so they are never finished
// by the insertion sort, and the equal range holding them at depth
// kMkqsMaxDepth - 1 ends the sort with a give-up (when len exceeds
// kMkqsMaxDepth). Returns whether the first twelve rows of lo .. hi, which
// agree on depth bytes, are such rotations.
bool give_up_is_certain(const uint32_t* rot_ptr, const uint8_t* text, int lo, int hi, int depth,
                        int len) {
  if (len <= kMkqsMaxDepth || hi - lo < kMkqsSmallRange) return false;
  const std::size_t n = static_cast<std::size_t>(kMkqsMaxDepth - depth);
  const uint8_t* first = text + rot_ptr[lo] + depth;
  for (int r = lo + 1; r <= lo + kMkqsSmallRange; ++r) {
    if (std::memcmp(first, text + rot_ptr[r] + depth, n) != 0) return false;
  }
  return true;
}

// Facts of the block in work (mkqs_begin_block).
bool facts_on = false;
const uint8_t* facts_text;
uint32_t facts_period;  // 0: no period below len

// A known stretch of the doubled block: text[i] == text[i + shift] for
// lo <= i < hi, and text[hi] != text[hi + shift] when mismatch is set. Long
// repeats in a block make the insertion sort compare the same two copies
// from many starting points; one stretch per distance answers them all.
struct EqualStretch {
  uint32_t shift;
  uint32_t lo;
  uint32_t hi;
  bool mismatch;
};
constexpr int kStretchSlots = 16;
// Stretches shorter than this are found again faster than they are looked up.
constexpr std::size_t kLongStretch = 4096;
// Comparisons that agree on fewer bytes than this never consult the stretches.
constexpr std::size_t kShortCompare = 256;
EqualStretch stretches[kStretchSlots];
int stretch_count = 0;
int stretch_victim = 0;

// Index of the first byte where a[0 .. n) and b[0 .. n) differ, or n.
std::size_t first_mismatch(const uint8_t* a, const uint8_t* b, std::size_t n) {
  constexpr std::size_t kChunk = 4096;
  std::size_t k = 0;
  while (n - k >= kChunk && std::memcmp(a + k, b + k, kChunk) == 0) k += kChunk;
  while (n - k >= 8) {
    const uint64_t x = load_be64(a + k) ^ load_be64(b + k);
    if (x != 0) return k + static_cast<std::size_t>(__builtin_clzll(x) / 8);
    k += 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Compares text[x .. x + n) with text[y .. y + n) through the stretch table.
int stretch_compare(uint32_t x, uint32_t y, std::size_t n) {
  const uint8_t* t = facts_text;
  const bool flip = x > y;
  if (flip) std::swap(x, y);
  const uint32_t s = y - x;
  const std::size_t end = x + n;
  auto result_at = [&](std::size_t i) {
    if (i >= end) return 0;
    const int c = t[i] < t[i + s] ? -1 : 1;
    return flip ? -c : c;
  };

  // A stretch at this distance that covers x, or else the nearest one that
  // starts after x within the compared bytes.
  EqualStretch* covering = nullptr;
  EqualStretch* ahead = nullptr;
  for (int j = 0; j < stretch_count; ++j) {
    EqualStretch& st = stretches[j];
    if (st.shift != s) continue;
    if (st.lo <= x && x <= st.hi) covering = &st;
    if (x < st.lo && st.lo <= end && (ahead == nullptr || st.lo < ahead->lo)) ahead = &st;
  }
  auto remember = [&](std::size_t m, std::size_t limit) {
    if (m < kLongStretch) return;
    EqualStretch* slot;
    if (stretch_count < kStretchSlots) {
      slot = &stretches[stretch_count++];
    } else {
      slot = &stretches[stretch_victim];
      stretch_victim = (stretch_victim + 1) % kStretchSlots;
    }
    *slot = EqualStretch{s, x, static_cast<uint32_t>(x + m), m < limit};
  };
  if (covering == nullptr && ahead != nullptr) {
    const std::size_t gap = ahead->lo - x;
    const std::size_t m = first_mismatch(t + x, t + y, gap);
    if (m < gap) {
      remember(m, gap);
      return result_at(x + m);
    }
    ahead->lo = x;
    covering = ahead;
  }
  if (covering != nullptr) {
    if (covering->hi < end && !covering->mismatch) {
      const std::size_t from = covering->hi;
      const std::size_t m = first_mismatch(t + from, t + from + s, end - from);
      covering->hi = static_cast<uint32_t>(from + m);
      covering->mismatch = from + m < end;
    }
    return result_at(covering->hi);
  }
  const std::size_t m = first_mismatch(t + x, t + y, n);
  remember(m, n);
  return result_at(x + m);
}

// Compares the rotations at x and y from byte offset depth on, n = len -
// depth bytes: negative, zero or positive, as memcmp would.
inline int compare_rotations_from(const uint8_t* text, uint32_t x, uint32_t y, std::size_t n) {
  const uint8_t* a = text + x;
  const uint8_t* b = text + y;
  if (n < kShortCompare || !facts_on) return compare_bytes(a, b, n);
  const int c = compare_bytes(a, b, kShortCompare);
  if (c != 0) return c;
  return stretch_compare(x + static_cast<uint32_t>(kShortCompare),
                         y + static_cast<uint32_t>(kShortCompare), n - kShortCompare);
}

}  // namespace

void mkqs_begin_block(const uint8_t* text, int len) {
  facts_on = true;
  facts_text = text;
  stretch_count = 0;
  stretch_victim = 0;
  // The smallest period divides len: try the divisors in ascending order; a
  // mismatch usually shows within a few bytes.
  const std::size_t n = static_cast<std::size_t>(len);
  auto is_period = [&](int d) { return std::memcmp(text, text + d, n) == 0; };
  facts_period = 0;
  int d = 1;
  for (; d * d < len; ++d) {
    if (len % d == 0 && is_period(d)) {
      facts_period = static_cast<uint32_t>(d);
      return;
    }
  }
  for (; d >= 2; --d) {
    if (len % d == 0 && is_period(len / d)) {
      facts_period = static_cast<uint32_t>(len / d);
      return;
    }
  }
}

void mkqs_end_block() { facts_on = false; }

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
  const uint32_t d = static_cast<uint32_t>(depth);
  const uint32_t period = facts_on ? facts_period : 0;
  // q below the rotation at r; rotations a multiple of the period apart are
  // equal and need no reading.
  auto below = [&](uint32_t q, uint32_t r) {
    if (period != 0 && (q > r ? q - r : r - q) % period == 0) return false;
    return compare_rotations_from(text, q + d, r + d, n) < 0;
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
      if (depth % kGiveUpProbe == 0 && give_up_is_certain(rot_ptr, text, lo, hi, depth, len)) {
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace tavik
