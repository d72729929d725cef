#include "bwt/unique_rotation_sort.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/bytes.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tavik {

namespace {

// Compares the rotations at x and y of block[0 .. len) from byte `from` on,
// in pieces that do not wrap around the end; 2 when that would read more
// than budget bytes (budget is then spent), else -1, 0 or 1.
int compare_rotations_from(const uint8_t* block, int len, int x, int y, int from,
                           std::size_t& budget) {
  constexpr int kPiece = 256;
  for (int o = from; o < len;) {
    int a = x + o, b = y + o;
    if (a >= len) a -= len;
    if (b >= len) b -= len;
    const int m = std::min({len - o, len - a, len - b, kPiece});
    if (static_cast<std::size_t>(m) > budget) return 2;
    budget -= static_cast<std::size_t>(m);
    const int c = std::memcmp(block + a, block + b, static_cast<std::size_t>(m));
    if (c != 0) return c < 0 ? -1 : 1;
    o += m;
  }
  return 0;
}

// The least rotation begins a run of the least byte value that no other run
// of it outlasts: a rotation starting with fewer of them has a greater byte
// where the longer run still has the least one. So it is found in one pass
// where one run is the longest, and by comparing the rotations that start
// the longest runs where a few tie. -1 when more tie than kCandidates, when
// those comparisons would read more than 2 * len bytes, or when no byte
// differs from the least one: the answer is then left to the comparisons
// below.
int least_rotation_by_runs(const uint8_t* block, int len) {
  constexpr int kCandidates = 32;
  uint8_t least = 0xFF;
  for (int p = 0; p < len; ++p) least = std::min(least, block[p]);
  // The runs, 64 places at a time: bit b of a word's mask is set where
  // the byte at its place b is the least one.
  int best_len = 0;
  int starts[kCandidates] = {};  // of the longest runs so far
  int count = 0;                 // of them; kCandidates + 1: more
  auto close = [&](int start, int run) {
    if (run > best_len) {
      best_len = run;
      starts[0] = start;
      count = 1;
    } else if (run == best_len && count <= kCandidates) {
      if (count < kCandidates) starts[count] = start;
      ++count;
    }
  };
  int first_len = 0;  // of the run at place 0, closed last: it may go on from the end
  bool in_run = false;
  int run_start = 0, run = 0;
  for (int base = 0; base < len; base += 64) {
    const int width = std::min(64, len - base);
    uint64_t mask = 0;
#ifdef __SSE2__
    if (width == 64) {
      const __m128i key = _mm_set1_epi8(static_cast<char>(least));
      for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + base + 16 * q));
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, key))))
                << (16 * q);
      }
    } else
#endif
    {
      for (int b = 0; b < width; ++b) mask |= static_cast<uint64_t>(block[base + b] == least) << b;
    }
    int at = 0;
    while (at < width) {
      if (in_run) {
        const uint64_t rest = ~mask >> at;  // places past width read as greater bytes
        const int ones = rest == 0 ? 64 - at : __builtin_ctzll(rest);
        run += ones;
        at += ones;
        if (at >= width) break;  // the run goes on into the next word
        if (run_start == 0) {
          first_len = run;
        } else {
          close(run_start, run);
        }
        in_run = false;
      } else {
        const uint64_t rest = mask >> at;
        if (rest == 0) break;
        at += __builtin_ctzll(rest);
        in_run = true;
        run_start = base + at;
        run = 0;
      }
    }
  }
  if (in_run) {
    if (run_start == 0) return -1;  // every byte is the least one
    close(run_start, run + first_len);  // the last run goes on with the first
  } else if (first_len > 0) {
    close(0, first_len);
  }
  if (count == 0 || count > kCandidates) return -1;
  // Equal rotations keep the smallest start.
  int best = starts[0];
  std::size_t budget = 2 * static_cast<std::size_t>(len);
  for (int c = 1; c < count; ++c) {
    const int order = compare_rotations_from(block, len, starts[c], best, best_len, budget);
    if (order == 2) return -1;
    if (order < 0 || (order == 0 && starts[c] < best)) best = starts[c];
  }
  return best;
}

}  // namespace

// Two candidates i < j (or j < i) for the least start, compared k bytes deep.
// When the rotations at i and j first differ at offset k, the greater one's
// candidate and the k positions after it cannot start the least rotation
// (each is greater than the rotation at the same offset from the other
// candidate), so that candidate jumps past them. Every position below
// min(i, j) has been ruled out that way, which makes the answer the smallest
// least start; i + j + k grows by at least one per step, so there are at
// most about 3 * len steps.
int least_rotation(const uint8_t* block, int len) {
  const int by_runs = least_rotation_by_runs(block, len);
  if (by_runs >= 0) return by_runs;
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

namespace {

// The number of bytes that rank_of_rotation_zero's full comparisons may read,
// per byte of the block, before it leaves the row to the suffix array.
constexpr std::size_t kRankBytesPerByte = 1;
// The full comparisons read this many bytes at a time.
constexpr std::size_t kRankChunk = 64;

// The row of the block's rotation 0 among its rotations, which all differ:
// the number of rotations below it. Rotations are ordered by their first
// eight bytes; the few that agree with rotation 0 on those are compared
// further. -1 when those comparisons would read more than
// kRankBytesPerByte * len bytes (a block of long repeats), so that the cost
// stays linear.
int rank_of_rotation_zero(const uint8_t* doubled, int len) {
  const std::size_t n = static_cast<std::size_t>(len);
  std::size_t budget = kRankBytesPerByte * n;
  // Whether rotation p is below rotation 0, both agreeing on their first
  // `from` bytes; -1 when the budget runs out.
  auto below_from = [&](int p, std::size_t from) {
    for (std::size_t at = from; at < n; at += kRankChunk) {
      const std::size_t m = std::min(kRankChunk, n - at);
      if (m > budget) return -1;
      budget -= m;
      const int c = std::memcmp(doubled + p + at, doubled + at, m);
      if (c != 0) return c < 0 ? 1 : 0;
    }
    return 0;  // equal rotations, which the contract excludes
  };
  int below = 0;
  if (n < sizeof(uint64_t)) {
    for (int p = 1; p < len; ++p) {
      const int b = below_from(p, 0);
      if (b < 0) return -1;
      below += b;
    }
    return below;
  }
  const uint64_t first = load_be64(doubled);
  for (int p = 1; p < len; ++p) {
    const uint64_t w = load_be64(doubled + p);
    below += w < first ? 1 : 0;
    if (w == first) [[unlikely]] {
      const int b = below_from(p, sizeof(uint64_t));
      if (b < 0) return -1;
      below += b;
    }
  }
  return below;
}

}  // namespace

int unique_rotation_sort(uint8_t* last_col, const uint8_t* doubled, int32_t* sa, int len) {
  const int r = least_rotation(doubled, len);
  const uint8_t* text = doubled + r;  // the least rotation, len bytes
  // Suffix s of text is the rotation at r + s of the block. text, the least
  // of the block's rotations, which all differ, is below each of its proper
  // suffixes (a Lyndon word), so it is the first suffix: divbwt's sentinel
  // row comes right after it (its result is always 1) and its output, the
  // last column of text with a sentinel whose own byte is left out, is the
  // rotations' last column. It does not tell where rotation 0 of the block
  // (suffix len - r) stands; unless r is 0, that row is counted directly.
  const int primary_index = r == 0 ? 0 : rank_of_rotation_zero(doubled, len);
  if (primary_index >= 0) {
    // divbwt returns -2 when its bucket tables cannot be allocated; its
    // other failure, -1, means bad arguments, which the contract excludes.
    if (divbwt(text, last_col, sa, len) < 0) return kSortOutOfMemory;
    return primary_index;
  }
  // A block of long repeats: the suffix array, and the row of suffix len - r
  // in it.
  if (divsufsort(text, sa, len) != 0) return kSortOutOfMemory;
  const int32_t origin = len - r;
  const uint8_t before_first = text[len - 1];
  int row_of_origin = 0;
  for (int row = 0; row < len; ++row) {
    const int32_t s = sa[row];
    last_col[row] = s != 0 ? text[s - 1] : before_first;
    if (s == origin) row_of_origin = row;
  }
  return row_of_origin;
}

}  // namespace tavik
