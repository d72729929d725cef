#include "bwt/two_stage_sort.h"

#include <algorithm>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/memory.h"
#include "bwt/mkqs_sort.h"

namespace tavik {

namespace {

inline int key_of(const uint8_t* t, uint32_t p) { return t[p] << 8 | t[p + 1]; }

// The rotations of a bucket agree on their first two bytes, from which the
// comparison sort starts.
constexpr int kPairBytes = 2;

// The induction scans read the two bytes before each rotation they meet, in
// the block's second copy (t[p + n - 2], t[p + n - 1], which needs no test
// for a wrap), at places that jump about the block; they ask for them this
// many rows ahead. Only rows already written are looked at: the rows past
// the forward scan's bound (before the backward scan's) are not placed yet.
constexpr int kAhead = 16;

inline void prefetch_before(const uint8_t* t, uint32_t p, uint32_t n) {
  __builtin_prefetch(t + p + n - 2);
}

// The compared parts are sorted in tiers of size, the largest first (parts
// of kPartTiers[0] rows or more, then of kPartTiers[1] or more, then the
// rest). A block whose sort gives up does so in a range of rows that agree
// on a long prefix, which in real data lies in one of the large parts (of
// byte pairs such as (1, 0) in binaries). The parts are sorted
// independently of each other, so their order changes neither the rows nor
// whether the sort gives up, only how soon a give-up is found.
constexpr int kPartTiers[] = {4096, 512, 2};
constexpr int kTiers = 3;
inline bool in_tier(int rows, int tier) {
  return rows >= kPartTiers[tier] && (tier == 0 || rows < kPartTiers[tier - 1]);
}

// Descending variant: compares the front part (third byte <= first byte) of
// each bucket (a, b) with a > b; the back part is induced later. The front
// parts were laid out by bucket_compared_kind, which leaves the end of each
// in bucket_fill. The parts go by tiers of size.
int sort_desc_buckets(uint8_t* t, uint32_t* rot_ptr, int len, TwoStageWorkspace& ws,
                      MkqsBlock& blk) {
  const int32_t* bucket_start = ws.bucket_start;
  const int32_t* bucket_fill = ws.bucket_fill;
  for (int tier = 0; tier < kTiers; ++tier) {
    for (int a = 255; a >= 0; --a) {
      for (int b = 0; b < a; ++b) {
        const int k = a << 8 | b;
        const int s = bucket_start[k];
        const int rows = bucket_fill[k] - s;
        if (in_tier(rows, tier)) {
          const int sorted = mkqs_sort(rot_ptr, t, s, s + rows - 1, kPairBytes, len, blk);
          if (sorted != kMkqsSorted) return sorted;
        }
      }
    }
  }
  // The induction fills the back parts from each bucket's last row down.
  for (int a = 255; a >= 0; --a) {
    for (int b = 0; b < a; ++b) ws.bucket_fill[a << 8 | b] = bucket_start[(a << 8 | b) + 1] - 1;
  }
  return kMkqsSorted;
}

// Ascending variant: compares the back part (third byte >= first byte) of
// each bucket (a, b) with a < b; the front part is induced later. The back
// parts were laid out by bucket_compared_kind, which leaves the start of
// each in bucket_fill. The parts go by tiers of size.
int sort_asc_buckets(uint8_t* t, uint32_t* rot_ptr, int len, TwoStageWorkspace& ws,
                     MkqsBlock& blk) {
  const int32_t* bucket_start = ws.bucket_start;
  const int32_t* bucket_fill = ws.bucket_fill;
  for (int tier = 0; tier < kTiers; ++tier) {
    for (int a = 0; a < 256; ++a) {
      for (int b = a + 1; b < 256; ++b) {
        const int k = a << 8 | b;
        const int l = bucket_fill[k];
        const int rows = bucket_start[k + 1] - l;
        if (in_tier(rows, tier)) {
          const int sorted = mkqs_sort(rot_ptr, t, l, l + rows - 1, kPairBytes, len, blk);
          if (sorted != kMkqsSorted) return sorted;
        }
      }
    }
  }
  // The induction fills the front parts from each bucket's first row up.
  for (int a = 0; a < 256; ++a) {
    for (int b = a + 1; b < 256; ++b) ws.bucket_fill[a << 8 | b] = bucket_start[a << 8 | b];
  }
  return kMkqsSorted;
}

// One pass per group i, from the highest byte down. The forward scan reads
// the descending buckets of group i and the front of (i, i) it fills itself;
// the backward scan reads the ascending buckets and the back of (i, i). Each
// rotation read places the rotation one byte earlier into an ascending or
// equal bucket, and the rotation two bytes earlier into the back part of a
// descending bucket, which fills from its last row down. The scans between
// them read every row once and write its last-column byte, the byte before
// its rotation, as they go; the result is the row of rotation 0.
int induce_from_desc(uint8_t* last_col, const uint8_t* t, uint32_t* rot_ptr, int len,
                     TwoStageWorkspace& ws) {
  const int32_t* bucket_start = ws.bucket_start;
  int32_t* bucket_head = ws.bucket_head;
  int32_t* bucket_tail = ws.bucket_tail;
  int32_t* bucket_fill = ws.bucket_fill;
  uint32_t* defer_list = ws.defer_list;
  const uint32_t n = static_cast<uint32_t>(len);
  int primary_index = 0;
  for (int i = 255; i >= 0; --i) {
    for (int x = 0; x <= i; ++x) {
      bucket_head[x] = bucket_start[x << 8 | i];
      bucket_tail[x] = bucket_start[(x << 8 | i) + 1] - 1;
    }
    int deferred = 0;

    for (int r = bucket_start[i << 8]; r < bucket_head[i]; ++r) {
      if (r + kAhead < bucket_head[i]) prefetch_before(t, rot_ptr[r + kAhead], n);
      const uint32_t p = rot_ptr[r];
      const uint32_t u = p == 0 ? n : p;
      const int c1 = t[p + n - 1];
      last_col[r] = static_cast<uint8_t>(c1);
      if (p == 0) primary_index = r;
      if (c1 <= i) rot_ptr[bucket_head[c1]++] = u - 1;
      const uint32_t v = p < 2 ? p + n : p;
      const int c2 = t[p + n - 2];
      defer_list[deferred] = v - 2;
      deferred += (c2 < i) & (c2 > c1);
    }

    for (int r = bucket_start[(i + 1) << 8] - 1; r > bucket_tail[i]; --r) {
      if (r - kAhead > bucket_tail[i]) prefetch_before(t, rot_ptr[r - kAhead], n);
      const uint32_t p = rot_ptr[r];
      const uint32_t u = p == 0 ? n : p;
      const int c1 = t[p + n - 1];
      last_col[r] = static_cast<uint8_t>(c1);
      if (p == 0) primary_index = r;
      if (c1 <= i) rot_ptr[bucket_tail[c1]--] = u - 1;
      const uint32_t v = p < 2 ? p + n : p;
      const int c2 = t[p + n - 2];
      const int c3 = t[p + n - 1];
      if (c2 < i && c2 > c3) rot_ptr[bucket_fill[c2 << 8 | c3]--] = v - 2;
    }

    while (deferred > 0) {
      const uint32_t q = defer_list[--deferred];
      rot_ptr[bucket_fill[key_of(t, q)]--] = q;
    }
  }
  return primary_index;
}

// Mirror image of induce_from_desc: passes from the lowest byte up; the
// front parts of ascending buckets fill from their first row up.
int induce_from_asc(uint8_t* last_col, const uint8_t* t, uint32_t* rot_ptr, int len,
                     TwoStageWorkspace& ws) {
  const int32_t* bucket_start = ws.bucket_start;
  int32_t* bucket_head = ws.bucket_head;
  int32_t* bucket_tail = ws.bucket_tail;
  int32_t* bucket_fill = ws.bucket_fill;
  uint32_t* defer_list = ws.defer_list;
  const uint32_t n = static_cast<uint32_t>(len);
  int primary_index = 0;
  for (int i = 0; i < 256; ++i) {
    for (int x = i; x < 256; ++x) {
      bucket_head[x] = bucket_start[x << 8 | i];
      bucket_tail[x] = bucket_start[(x << 8 | i) + 1] - 1;
    }
    int deferred = 0;

    for (int r = bucket_start[i << 8]; r < bucket_head[i]; ++r) {
      if (r + kAhead < bucket_head[i]) prefetch_before(t, rot_ptr[r + kAhead], n);
      const uint32_t p = rot_ptr[r];
      const uint32_t u = p == 0 ? n : p;
      const int c1 = t[p + n - 1];
      last_col[r] = static_cast<uint8_t>(c1);
      if (p == 0) primary_index = r;
      if (c1 >= i) rot_ptr[bucket_head[c1]++] = u - 1;
      const uint32_t v = p < 2 ? p + n : p;
      const int c2 = t[p + n - 2];
      const int c3 = t[p + n - 1];
      if (c2 > i && c2 < c3) rot_ptr[bucket_fill[c2 << 8 | c3]++] = v - 2;
    }

    for (int r = bucket_start[(i + 1) << 8] - 1; r > bucket_tail[i]; --r) {
      if (r - kAhead > bucket_tail[i]) prefetch_before(t, rot_ptr[r - kAhead], n);
      const uint32_t p = rot_ptr[r];
      const uint32_t u = p == 0 ? n : p;
      const int c1 = t[p + n - 1];
      last_col[r] = static_cast<uint8_t>(c1);
      if (p == 0) primary_index = r;
      if (c1 >= i) rot_ptr[bucket_tail[c1]--] = u - 1;
      const uint32_t v = p < 2 ? p + n : p;
      const int c2 = t[p + n - 2];
      defer_list[deferred] = v - 2;
      deferred += (c2 > i) & (c2 < c1);
    }

    while (deferred > 0) {
      const uint32_t q = defer_list[--deferred];
      rot_ptr[bucket_fill[key_of(t, q)]++] = q;
    }
  }
  return primary_index;
}

// Steps 1 to 4 of the bucket sort: ws.pair_count and ws.bucket_start from
// the pair counts; pair_count[k] ends as the row past the end of bucket k.
void count_pairs(const uint8_t* block, int len, TwoStageWorkspace& ws) {
  int32_t* pair_count = ws.pair_count;
  int32_t* bucket_start = ws.bucket_start;
  // The odd positions are counted apart (in bucket_start, rebuilt from the
  // counts below), so that in a run of one pair, as long runs of a byte
  // make, each count does not wait for the one before it to be stored.
  int32_t* odd_count = bucket_start;
  std::memset(pair_count, 0, sizeof ws.pair_count);
  std::memset(odd_count, 0, kPairKeys * sizeof *odd_count);
  int i = 0;
  for (; i + 1 < len; i += 2) {
    ++pair_count[block[i] << 8 | block[i + 1]];
    ++odd_count[block[i + 1] << 8 | block[i + 2]];
  }
  if (i < len) ++pair_count[block[i] << 8 | block[i + 1]];
  for (int k = 0; k < kPairKeys; ++k) pair_count[k] += odd_count[k];
  bucket_start[0] = 0;
  for (int k = 1; k <= kPairKeys; ++k) bucket_start[k] = bucket_start[k - 1] + pair_count[k - 1];
  for (int k = 1; k < kPairKeys; ++k) pair_count[k] += pair_count[k - 1];
}

// The bucket sort's last step and the split of each bucket of the compared
// kind into its front and back part, for the buckets of that kind only
// (first byte above the second for the descending variant, below it for
// the ascending one), with the rows the compared part would hold after a
// stable bucket sort by the first two bytes (positions ascending in each
// bucket) and that split: in the descending variant the front part
// holds its positions in ascending order; in the ascending variant the
// back part holds them in the order the split's exchanges leave, so the
// exchanges are made here as the rows arrive in ascending order. The end of
// each front part goes to bucket_fill. Every other row is written by the
// induction before it is read; only a block of one repeated byte, which the
// induction does not touch, needs its rows (0, 1, 2, ...) written here.
// Done as the block is read in order, this writes far fewer rows and reads
// no byte at a random place.
// Rows listed at a time by bucket_compared_kind, and its flag for a row of a
// front part (positions stay below 2^23).
constexpr int kStretch = 4096;
constexpr uint32_t kFrontRow = 1u << 31;

void bucket_compared_kind(const uint8_t* t, uint32_t* rot_ptr, int len, bool descending,
                          TwoStageWorkspace& ws) {
  int32_t* pair_count = ws.pair_count;
  const int32_t* bucket_start = ws.bucket_start;
  int32_t* bucket_fill = ws.bucket_fill;
  std::memcpy(bucket_fill, bucket_start, sizeof ws.bucket_fill);
  const int same = t[0] << 8 | t[0];
  if (bucket_start[same + 1] - bucket_start[same] == len) {
    for (int i = 0; i < len; ++i) rot_ptr[i] = static_cast<uint32_t>(i);
  } else if (descending) {
    // In two steps per stretch of the block: the rows that go into front
    // parts are listed without a branch on the bytes, then placed.
    uint32_t listed[kStretch];
    for (int from = 0; from < len; from += kStretch) {
      const int to = std::min(len, from + kStretch);
      int m = 0;
      int r = from;
#ifdef __SSE2__
      // Sixteen rows at a time, with differences that stop at 0: a > b
      // when a - b is not 0, a >= c when c - a is 0.
      for (; r + 16 <= to; r += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + r + 2));
        const __m128i zero = _mm_setzero_si128();
        const __m128i a_gt_b = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(a, b), zero),
                                                _mm_set1_epi8(-1));
        const __m128i a_ge_c = _mm_cmpeq_epi8(_mm_subs_epu8(c, a), zero);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a_gt_b, a_ge_c)));
        while (mask != 0) {
          listed[m++] = static_cast<uint32_t>(r + __builtin_ctz(mask));
          mask &= mask - 1;
        }
      }
#endif
      for (; r < to; ++r) {
        const int a = t[r];
        listed[m] = static_cast<uint32_t>(r);
        m += (a > t[r + 1]) & (a >= t[r + 2]);
      }
      for (int j = 0; j < m; ++j) {
        const uint32_t i = listed[j];
        rot_ptr[bucket_fill[t[i] << 8 | t[i + 1]]++] = i;
      }
    }
  } else {
    // As above, for the rows of ascending buckets; the flag kFrontRow marks
    // those of front parts.
    std::memcpy(pair_count, bucket_start, sizeof ws.pair_count);
    uint32_t listed[kStretch];
    for (int from = 0; from < len; from += kStretch) {
      const int to = std::min(len, from + kStretch);
      int m = 0;
      for (int r = from; r < to; ++r) {
        const int a = t[r];
        listed[m] = static_cast<uint32_t>(r) | (a > t[r + 2] ? kFrontRow : 0u);
        m += a < t[r + 1];
      }
      for (int j = 0; j < m; ++j) {
        const uint32_t i = listed[j] & ~kFrontRow;
        const int k = t[i] << 8 | t[i + 1];
        const int row = pair_count[k]++;
        rot_ptr[row] = i;
        if (listed[j] & kFrontRow) std::swap(rot_ptr[row], rot_ptr[bucket_fill[k]++]);
      }
    }
  }
}

}  // namespace

TwoStageWorkspace::~TwoStageWorkspace() { release_memory(defer_list); }

MkqsLimits two_stage_deep_limits(int len) {
  constexpr long long kWorkPerRotation = 1;
  return {kMkqsDeepMaxDepth, kWorkPerRotation * len};
}

int two_stage_sort(uint8_t* last_col, uint8_t* block, uint32_t* rot_ptr, int len,
                   TwoStageWorkspace& ws, const std::atomic<bool>* cancel,
                   const MkqsLimits& limits) {
  const int32_t* bucket_start = ws.bucket_start;
  std::memcpy(block + len, block, static_cast<std::size_t>(len));
  count_pairs(block, len, ws);

  int desc_total = 0;
  int asc_total = 0;
  int most = 0;
  for (int a = 0; a < 256; ++a) {
    const int desc = bucket_start[a << 8 | a] - bucket_start[a << 8];
    const int asc = bucket_start[(a + 1) << 8] - bucket_start[(a << 8 | a) + 1];
    desc_total += desc;
    asc_total += asc;
    most = std::max(most, std::max(desc, asc));
  }
  // One pass defers at most the descending (ascending) count of its group.
  // One entry more: the scans write the next entry whether or not they keep
  // it, so that keeping it takes no branch on the bytes.
  const std::size_t defer_entries = static_cast<std::size_t>(most) + 1;
  if (ws.defer_capacity < defer_entries) {
    release_memory(ws.defer_list);
    ws.defer_capacity = 0;
    ws.defer_list = static_cast<uint32_t*>(try_alloc(defer_entries * sizeof(uint32_t)));
    if (ws.defer_list == nullptr) return kSortOutOfMemory;
    ws.defer_capacity = defer_entries;
  }

  const bool descending = desc_total <= asc_total;
  bucket_compared_kind(block, rot_ptr, len, descending, ws);

  // last_col is written only by the induction, after the sorts: until then
  // it is the direct sort's scratch, so that sorting needs no memory of its
  // own.
  MkqsBlock blk(ws.mkqs, cancel, limits);
  mkqs_begin_block(blk, block, len, last_col, static_cast<std::size_t>(len));
  int sorted;
  int primary_index = 0;
  if (!descending) {
    sorted = sort_asc_buckets(block, rot_ptr, len, ws, blk);
    if (sorted == kMkqsSorted) primary_index = induce_from_asc(last_col, block, rot_ptr, len, ws);
  } else {
    sorted = sort_desc_buckets(block, rot_ptr, len, ws, blk);
    if (sorted == kMkqsSorted) primary_index = induce_from_desc(last_col, block, rot_ptr, len, ws);
  }
  mkqs_end_block(blk);
  if (sorted == kMkqsCancelled) return kSortCancelled;
  if (sorted == kMkqsGaveUp) return kSortGaveUp;

  // The scans read every row once, and the byte before its rotation with
  // it, and so wrote the last column; only a block of one repeated byte has
  // no scan steps.
  const int same = block[0] << 8 | block[0];
  if (bucket_start[same + 1] - bucket_start[same] == len) {
    std::memset(last_col, block[0], static_cast<std::size_t>(len));
    primary_index = 0;
  }
  return primary_index;
}

}  // namespace tavik
