#include "bwt/ls_sort.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/limits.h"

namespace tavik {

namespace {

// Positions fit in 23 bits: the largest block is kMaxBlockSize = 10 * 2^19 bytes.
constexpr int kMarkShift = 23;
static_assert(kMaxBlockSize <= 1 << kMarkShift);
constexpr uint32_t kPositionMask = (1u << kMarkShift) - 1;
// Ranges of this many rows or fewer go to the insertion sort.
constexpr int kLsSmallRange = 11;

// Pivot draws: a small xorshift generator, seeded afresh by every ls_sort
// call so that a block always sorts the same way.
constexpr uint32_t kPivotSeed = 0x9E3779B9u;

// The sort in progress: the block, its two tables and the pivot draws.
struct LsState {
  const uint8_t* block;
  int32_t* idx;  // ls_index
  int32_t* grp;  // ls_group
  int len;
  uint32_t pivot_state = kPivotSeed;
};

inline uint32_t next_draw(LsState& st) {
  uint32_t x = st.pivot_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  st.pivot_state = x;
  return x;
}

// Group number of the rotation h bytes after the one in row r.
inline int32_t ls_key(const LsState& st, int r, int h) {
  int at = st.idx[r] + h;
  if (at >= st.len) at -= st.len;
  return st.grp[at];
}

// A pending range of ls_split is described by marks in the spare upper bits
// (23 .. 30) of its own rows' ls_index entries, which hold positions below
// 2^23 and are not read while the range waits. A length below `escape` takes
// the first row's mark; a longer range stores escape there and the length in
// the marks of its next three rows, which exist because it is that long.
inline void put_mark(LsState& st, int r, uint32_t mark) {
  int32_t* ls_idx = st.idx;
  ls_idx[r] = static_cast<int32_t>(static_cast<uint32_t>(ls_idx[r]) | mark << kMarkShift);
}

inline uint32_t take_mark(LsState& st, int r) {
  int32_t* ls_idx = st.idx;
  const uint32_t x = static_cast<uint32_t>(ls_idx[r]);
  ls_idx[r] = static_cast<int32_t>(x & kPositionMask);
  return x >> kMarkShift;
}

inline void put_length(LsState& st, int r, int rows, uint32_t escape, uint32_t flags) {
  const uint32_t n = static_cast<uint32_t>(rows);
  if (n < escape) {
    put_mark(st, r, flags | n);
    return;
  }
  put_mark(st, r, flags | escape);
  put_mark(st, r + 1, n & 0xFF);
  put_mark(st, r + 2, n >> 8 & 0xFF);
  put_mark(st, r + 3, n >> 16);
}

inline int take_length(LsState& st, int r, uint32_t escape, uint32_t mark) {
  const uint32_t n = mark & escape;
  if (n < escape) return static_cast<int>(n);
  return static_cast<int>(take_mark(st, r + 1) | take_mark(st, r + 2) << 8 |
                          take_mark(st, r + 3) << 16);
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
void ls_finish_equal(LsState& st, int lo, int hi, int group_end) {
  int32_t* ls_idx = st.idx;
  int32_t* ls_grp = st.grp;
  if (lo == hi) {
    ls_grp[ls_idx[lo]] = lo;
    ls_idx[lo] = -1;
    return;
  }
  if (hi == group_end) return;
  for (int r = lo; r <= hi; ++r) ls_grp[ls_idx[r]] = hi;
}

// Initial bucket sort by the first two bytes; every rotation's group number is
// the last row of its bucket. The rows of a bucket hold its positions in
// ascending order.
void ls_init_groups(uint8_t* block, int len, LsState& st, LsSortWorkspace& ws) {
  int32_t* bucket = ws.bucket;
  int32_t* ls_idx = st.idx;
  int32_t* ls_grp = st.grp;
  block[len] = block[0];
  auto key = [block](int i) { return block[i] << 8 | block[i + 1]; };
  std::memset(bucket, 0, sizeof ws.bucket);
  for (int i = 0; i < len; ++i) ++bucket[key(i) + 1];
  for (int k = 1; k <= kPairKeys; ++k) bucket[k] += bucket[k - 1];
  for (int i = 0; i < len; ++i) ls_idx[bucket[key(i)]++] = i;
  for (int i = 0; i < len; ++i) ls_grp[i] = bucket[key(i)] - 1;
}

// Compares rotations p and q by their group numbers at offsets h, 2h, ...;
// they already agree on their first h bytes.
int ls_compare_deep(const LsState& st, int p, int q, int h) {
  const int32_t* ls_grp = st.grp;
  const int ls_len = st.len;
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
void ls_insertion_sort(LsState& st, int lo, int hi, int h) {
  int32_t* ls_idx = st.idx;
  int32_t* ls_grp = st.grp;
  for (int x = lo + 1; x <= hi; ++x) {
    const int32_t q = ls_idx[x];
    int y = x - 1;
    while (y >= lo && ls_compare_deep(st, q, ls_idx[y], h) < 0) {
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

int32_t ls_choose_pivot(LsState& st, int lo, int hi, int h) {
  switch (next_draw(st) % 3) {
    case 0:
      return ls_key(st, lo, h);
    case 1:
      return ls_key(st, (lo + hi) / 2, h);
    default:
      return ls_key(st, hi, h);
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
void ls_split(LsState& st, int lo, int hi, int h) {
  int32_t* ls_idx = st.idx;
  const int top = hi;
  for (;;) {
    for (;;) {
      if (hi - lo <= kLsSmallRange - 1) {
        ls_insertion_sort(st, lo, hi, h);
        break;
      }
      const int32_t v = ls_choose_pivot(st, lo, hi, h);

      // Split-end partition: equal keys gather at both ends.
      int a = lo, b = lo, y = hi, z = hi;
      for (;;) {
        while (b <= y) {
          const int32_t k = ls_key(st, b, h);
          if (k > v) break;
          if (k == v) std::swap(ls_idx[a++], ls_idx[b]);
          ++b;
        }
        while (y >= b) {
          const int32_t k = ls_key(st, y, h);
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
        put_length(st, eq_lo, eq_hi - eq_lo + 1, kEqualEscape, greater_rows > 0 ? kHasGreater : 0);
        if (greater_rows > 0) put_length(st, eq_hi + 1, greater_rows, kGreaterEscape, 0);
        hi = eq_lo - 1;
        continue;
      }
      ls_finish_equal(st, eq_lo, eq_hi, top);
      if (greater_rows == 0) break;
      lo = eq_hi + 1;
    }

    // Rows up to hi are done; resume the innermost waiting ranges.
    for (;;) {
      if (hi == top) return;
      const int eq_lo = hi + 1;
      const uint32_t mark = take_mark(st, eq_lo);
      const int eq_hi = eq_lo + take_length(st, eq_lo, kEqualEscape, mark) - 1;
      ls_finish_equal(st, eq_lo, eq_hi, top);
      if (mark & kHasGreater) {
        lo = eq_hi + 1;
        hi = lo + take_length(st, lo, kGreaterEscape, take_mark(st, lo)) - 1;
        break;
      }
      hi = eq_hi;
    }
  }
}

}  // namespace

int ls_sort(uint8_t* last_col, uint8_t* block, int32_t* ls_index, int32_t* ls_group, int len,
            LsSortWorkspace& ws) {
  LsState st{block, ls_index, ls_group, len};
  ls_init_groups(block, len, st, ws);
  constexpr int kFirstStep = 2;  // the groups of ls_init_groups share two bytes

  // Doubling passes; sorted rows are skipped a whole run at a time.
  for (int h = kFirstStep; h < len; h *= 2) {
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
        ls_split(st, i, g, h);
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
