#include "bwt/ls_sort.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/limits.h"
#include "bwt/period.h"

namespace tavik {

namespace {

// Positions fit in 23 bits: the largest block is 10 * 2^19 bytes.
constexpr int kMarkShift = 23;
static_assert(kMaxBlockSize <= 1 << kMarkShift);
constexpr uint32_t kPositionMask = (1u << kMarkShift) - 1;
// Ranges of this many rows or fewer go to the insertion sort.
constexpr int kLsSmallRange = 11;
// Blocks of at least this many bytes whose rotations all differ start from
// eight-byte groups.
constexpr int kEightByteStart = 16;

// Pivot draws: a small xorshift generator (ws.pivot_state), reseeded by
// every ls_sort call so that a block always sorts the same way.
constexpr uint32_t kPivotSeed = 0x9E3779B9u;

inline uint32_t next_draw(SortWorkspace& ws) {
  uint32_t x = ws.pivot_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  ws.pivot_state = x;
  return x;
}

// Group number of the rotation h bytes after the one in row r.
inline int32_t ls_key(const SortWorkspace& ws, int r, int h) {
  int at = ws.ls_idx[r] + h;
  if (at >= ws.ls_len) at -= ws.ls_len;
  return ws.ls_grp[at];
}

// A pending range of ls_split is described by marks in the spare upper bits
// (23 .. 30) of its own rows' ls_index entries, which hold positions below
// 2^23 and are not read while the range waits. A length below `escape` takes
// the first row's mark; a longer range stores escape there and the length in
// the marks of its next three rows, which exist because it is that long.
inline void put_mark(SortWorkspace& ws, int r, uint32_t mark) {
  int32_t* ls_idx = ws.ls_idx;
  ls_idx[r] = static_cast<int32_t>(static_cast<uint32_t>(ls_idx[r]) | mark << kMarkShift);
}

inline uint32_t take_mark(SortWorkspace& ws, int r) {
  int32_t* ls_idx = ws.ls_idx;
  const uint32_t x = static_cast<uint32_t>(ls_idx[r]);
  ls_idx[r] = static_cast<int32_t>(x & kPositionMask);
  return x >> kMarkShift;
}

inline void put_length(SortWorkspace& ws, int r, int rows, uint32_t escape, uint32_t flags) {
  const uint32_t n = static_cast<uint32_t>(rows);
  if (n < escape) {
    put_mark(ws, r, flags | n);
    return;
  }
  put_mark(ws, r, flags | escape);
  put_mark(ws, r + 1, n & 0xFF);
  put_mark(ws, r + 2, n >> 8 & 0xFF);
  put_mark(ws, r + 3, n >> 16);
}

inline int take_length(SortWorkspace& ws, int r, uint32_t escape, uint32_t mark) {
  const uint32_t n = mark & escape;
  if (n < escape) return static_cast<int>(n);
  return static_cast<int>(take_mark(ws, r + 1) | take_mark(ws, r + 2) << 8 |
                          take_mark(ws, r + 3) << 16);
}

// An equal range's first mark: 7 bits of length and whether a greater range
// follows it; a greater range's first mark: 8 bits of length.
constexpr uint32_t kEqualEscape = 0x7F;
constexpr uint32_t kHasGreater = 0x80;
constexpr uint32_t kGreaterEscape = 0xFF;

// Rows lo .. hi share one key: one row becomes a sorted singleton, more rows
// stay an unsorted group numbered by its last row. Rows of the group being
// split still carry its number, the last row of the group, so a range ending
// there keeps its numbers as they are.
void ls_finish_equal(SortWorkspace& ws, int lo, int hi, int group_end) {
  int32_t* ls_idx = ws.ls_idx;
  int32_t* ls_grp = ws.ls_grp;
  if (lo == hi) {
    ls_grp[ls_idx[lo]] = lo;
    ls_idx[lo] = -1;
    return;
  }
  if (hi == group_end) return;
  for (int r = lo; r <= hi; ++r) ls_grp[ls_idx[r]] = hi;
}

// Initial bucket sort by the first two bytes; every rotation's group number is
// the last row of its bucket.
void ls_init_groups(uint8_t* block, int len, SortWorkspace& ws) {
  int32_t* pair_count = ws.pair_count;
  int32_t* bucket_start = ws.bucket_start;
  int32_t* ls_idx = ws.ls_idx;
  int32_t* ls_grp = ws.ls_grp;
  block[len] = block[0];
  std::memset(pair_count, 0, sizeof ws.pair_count);
  for (int i = 0; i < len; ++i) ++pair_count[block[i] << 8 | block[i + 1]];
  bucket_start[0] = 0;
  for (int k = 1; k <= kPairKeys; ++k) bucket_start[k] = bucket_start[k - 1] + pair_count[k - 1];
  for (int k = 1; k < kPairKeys; ++k) pair_count[k] += pair_count[k - 1];
  for (int i = len - 1; i >= 0; --i) {
    const int k = block[i] << 8 | block[i + 1];
    ls_idx[--pair_count[k]] = i;
    ls_grp[i] = bucket_start[k + 1] - 1;
  }
}

// The first eight bytes of the rotation at p, as a big-endian number.
inline uint64_t first_eight(const uint8_t* block, int len, int p) {
  if (p + 8 <= len) return load_be64(block + p);
  uint64_t w = 0;
  for (int k = 0; k < 8; ++k) {
    int at = p + k;
    while (at >= len) at -= len;
    w = w << 8 | block[at];
  }
  return w;
}

// The byte pair at offset p (wrapping).
inline int pair_at(const uint8_t* block, int len, int p) {
  if (p >= len) p -= len;
  const int q = p + 1 < len ? p + 1 : 0;
  return block[p] << 8 | block[q];
}

// One stable counting pass: the positions of from[0 .. len) in order of the
// pair at offset shift, into to; starts[k] is the first row of pair k. Positions
// come from from, or are 0 .. len - 1 when from is null. Every shift sees
// the same pairs, since the rotations are cyclic, so one table of starts
// serves all passes.
void pair_pass(int32_t* to, const int32_t* from, int len, int shift, SortWorkspace& ws) {
  const uint8_t* block = ws.ls_block;
  int32_t* pair_count = ws.pair_count;
  std::memcpy(pair_count, ws.bucket_start, sizeof ws.pair_count);
  constexpr int kAhead = 16;
  for (int r = 0; r < len; ++r) {
    const int32_t p = from != nullptr ? from[r] : r;
    if (from != nullptr && r + kAhead < len) {
      int at = from[r + kAhead] + shift;
      if (at >= len) at -= len;
      __builtin_prefetch(block + at);
    }
    to[pair_count[pair_at(block, len, p + shift)]++] = p;
  }
}

// Initial sort by the first eight bytes for a block whose rotations all
// differ: four stable counting passes by byte pairs, last pair first,
// alternating between ls_group and ls_index. Groups are the runs of equal
// eight-byte prefixes, numbered by their last row; a run of one row is a
// sorted singleton. The passes then start with h = 8. Where all rotations
// differ, the sorted order and so the result do not depend on how the work
// is split; periodic blocks keep the two-byte start, since their equal
// rotations stay in the rows where that start leaves them.
void ls_init_groups8(int len, SortWorkspace& ws) {
  const uint8_t* block = ws.ls_block;
  int32_t* pair_count = ws.pair_count;
  int32_t* bucket_start = ws.bucket_start;
  int32_t* ls_idx = ws.ls_idx;
  int32_t* ls_grp = ws.ls_grp;
  std::memset(pair_count, 0, sizeof ws.pair_count);
  for (int p = 0; p < len; ++p) ++pair_count[pair_at(block, len, p)];
  int32_t sum = 0;
  for (int k = 0; k < kPairKeys; ++k) {
    bucket_start[k] = sum;
    sum += pair_count[k];
  }
  bucket_start[kPairKeys] = sum;
  pair_pass(ls_grp, nullptr, len, 6, ws);
  pair_pass(ls_idx, ls_grp, len, 4, ws);
  pair_pass(ls_grp, ls_idx, len, 2, ws);
  pair_pass(ls_idx, ls_grp, len, 0, ws);
  // Group numbers; ls_group is free again. Numbering a run reads only the
  // rows after it, so a run of one row is marked sorted at once.
  for (int r = 0; r < len;) {
    const uint64_t key = first_eight(block, len, ls_idx[r]);
    int e = r + 1;
    while (e < len && first_eight(block, len, ls_idx[e]) == key) ++e;
    for (int k = r; k < e; ++k) ls_grp[ls_idx[k]] = e - 1;
    if (e == r + 1) ls_idx[r] = -1;
    r = e;
  }
}

// Compares rotations p and q by their group numbers at offsets h, 2h, ...;
// they already agree on their first h bytes.
int ls_compare_deep(const SortWorkspace& ws, int p, int q, int h) {
  const int32_t* ls_grp = ws.ls_grp;
  const int ls_len = ws.ls_len;
  int pd = p + h;
  int qd = q + h;
  if (pd >= ls_len) pd -= ls_len;
  if (qd >= ls_len) qd -= ls_len;
  for (int d = h; d < ls_len; d += h) {
    const int32_t x = ls_grp[pd] - ls_grp[qd];
    if (x != 0) return x;
    pd += h;
    qd += h;
    if (pd >= ls_len) pd -= ls_len;
    if (qd >= ls_len) qd -= ls_len;
  }
  return 0;
}

// Orders rows lo .. hi completely and makes each a sorted singleton; equal
// rotations keep their order.
void ls_insertion_sort(SortWorkspace& ws, int lo, int hi, int h) {
  int32_t* ls_idx = ws.ls_idx;
  int32_t* ls_grp = ws.ls_grp;
  for (int x = lo + 1; x <= hi; ++x) {
    const int32_t q = ls_idx[x];
    int y = x - 1;
    while (y >= lo && ls_compare_deep(ws, q, ls_idx[y], h) < 0) {
      ls_idx[y + 1] = ls_idx[y];
      --y;
    }
    ls_idx[y + 1] = q;
  }
  for (int r = lo; r <= hi; ++r) {
    ls_grp[ls_idx[r]] = r;
    ls_idx[r] = -1;
  }
}

int32_t ls_choose_pivot(SortWorkspace& ws, int lo, int hi, int h) {
  switch (next_draw(ws) % 3) {
    case 0:
      return ls_key(ws, lo, h);
    case 1:
      return ls_key(ws, (lo + hi) / 2, h);
    default:
      return ls_key(ws, hi, h);
  }
}

// Sorts the rows lo .. hi of one unsorted group by key. Each split handles
// its lesser range completely, then its equal range, then its greater range:
// group numbers given out so far must stay in row order, since keys read
// later in the same pass see them. Instead of recursing, a split that has a
// lesser range marks its equal and greater ranges (in their own rows) as
// waiting and goes on with the lesser range. Waiting ranges tile the rows
// from the end of the current range to hi, innermost first, so when a range
// is done the next row starts the innermost waiting equal range. This takes
// no stack and no memory whatever the keys, while doing exactly the work of
// the recursive form.
void ls_split(SortWorkspace& ws, int lo, int hi, int h) {
  int32_t* ls_idx = ws.ls_idx;
  const int top = hi;
  for (;;) {
    for (;;) {
      if (hi - lo <= kLsSmallRange - 1) {
        ls_insertion_sort(ws, lo, hi, h);
        break;
      }
      const int32_t v = ls_choose_pivot(ws, lo, hi, h);

      // Split-end partition: equal keys gather at both ends.
      int a = lo, b = lo, y = hi, z = hi;
      for (;;) {
        while (b <= y) {
          const int32_t k = ls_key(ws, b, h);
          if (k > v) break;
          if (k == v) std::swap(ls_idx[a++], ls_idx[b]);
          ++b;
        }
        while (y >= b) {
          const int32_t k = ls_key(ws, y, h);
          if (k < v) break;
          if (k == v) std::swap(ls_idx[y], ls_idx[z--]);
          --y;
        }
        if (y < b) break;
        std::swap(ls_idx[b++], ls_idx[y--]);
      }
      // Move the equal keys to the middle by mirrored exchanges.
      int s = std::min(a - lo, b - a);
      for (int t = 0; t < s; ++t) std::swap(ls_idx[lo + t], ls_idx[y - t]);
      s = std::min(hi - z, z - y);
      for (int t = 0; t < s; ++t) std::swap(ls_idx[b + t], ls_idx[hi - t]);

      const int less_rows = b - a;
      const int greater_rows = z - y;
      const int eq_lo = lo + less_rows;
      const int eq_hi = hi - greater_rows;
      if (less_rows > 0) {
        put_length(ws, eq_lo, eq_hi - eq_lo + 1, kEqualEscape, greater_rows > 0 ? kHasGreater : 0);
        if (greater_rows > 0) put_length(ws, eq_hi + 1, greater_rows, kGreaterEscape, 0);
        hi = eq_lo - 1;
        continue;
      }
      ls_finish_equal(ws, eq_lo, eq_hi, top);
      if (greater_rows == 0) break;
      lo = eq_hi + 1;
    }

    // Rows up to hi are done; resume the innermost waiting ranges.
    for (;;) {
      if (hi == top) return;
      const int eq_lo = hi + 1;
      const uint32_t mark = take_mark(ws, eq_lo);
      const int eq_hi = eq_lo + take_length(ws, eq_lo, kEqualEscape, mark) - 1;
      ls_finish_equal(ws, eq_lo, eq_hi, top);
      if (mark & kHasGreater) {
        lo = eq_hi + 1;
        hi = lo + take_length(ws, lo, kGreaterEscape, take_mark(ws, lo)) - 1;
        break;
      }
      hi = eq_hi;
    }
  }
}

}  // namespace

int ls_sort(uint8_t* last_col, uint8_t* block, int32_t* ls_index, int32_t* ls_group, int len,
            SortWorkspace& ws) {
  ws.ls_len = len;
  ws.ls_block = block;
  ws.ls_idx = ls_index;
  ws.ls_grp = ls_group;
  ws.pivot_state = kPivotSeed;
  int first_step = 2;
  // A block that repeats a shorter pattern has rotations equal as strings.
  if (len >= kEightByteStart && smallest_period(block, len) == 0) {
    block[len] = block[0];
    ls_init_groups8(len, ws);
    first_step = 8;
  } else {
    ls_init_groups(block, len, ws);
  }

  // Doubling passes; sorted rows are skipped a whole run at a time.
  for (int h = first_step; h < len; h *= 2) {
    bool met_group = false;
    int i = 0;
    while (i < len) {
      int j = i;
      while (j < len && ls_index[j] < 0) j -= ls_index[j];
      if (j > i) {
        ls_index[i] = -(j - i);
        i = j;
      }
      if (i < len) {
        const int g = ls_group[ls_index[i]];
        if (g < i) {
          // A row's group must end at or after it; this never fails while
          // the passes keep their invariants.
          ws.error_row = i;
          ws.error_group = g;
          return kSortInconsistent;
        }
        ls_split(ws, i, g, h);
        i = g + 1;
        met_group = true;
      }
    }
    if (!met_group) break;
  }

  // Every group left consists of rotations equal as strings; each member
  // keeps the row it stands at.
  for (int i = 0; i < len;) {
    if (ls_index[i] < 0) {
      i -= ls_index[i];
      continue;
    }
    const int g = ls_group[ls_index[i]];
    for (int r = i; r <= g; ++r) ls_group[ls_index[r]] = r;
    i = g + 1;
  }
  for (int p = 0; p < len; ++p) ls_index[ls_group[p]] = p;

  int primary_index = 0;
  for (int r = 0; r < len; ++r) {
    const int p = ls_index[r];
    if (p == 0) {
      last_col[r] = block[len - 1];
      primary_index = r;
    } else {
      last_col[r] = block[p - 1];
    }
  }
  return primary_index;
}

}  // namespace tavik
