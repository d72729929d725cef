#include "bwt/bwt_inverse.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/limits.h"

namespace tavik {

namespace {

// Adds the number of each byte value in src[0 .. len) to count. Four count
// tables, so that a run of one value does not make every increment wait for
// the one before it.
void add_counts(const uint8_t* src, int len, int* count) {
  int part[4][256] = {};
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    ++part[0][src[i]];
    ++part[1][src[i + 1]];
    ++part[2][src[i + 2]];
    ++part[3][src[i + 3]];
  }
  for (; i < len; ++i) ++part[0][src[i]];
  for (int v = 0; v < 256; ++v) count[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

// From the counts: rows whose rotation begins with byte value v are
// start[v] .. start[v + 1).
void starts_of(const int* count, int* start) {
  int sum = 0;
  for (int v = 0; v < 256; ++v) {
    start[v] = sum;
    sum += count[v];
  }
  start[256] = sum;
}

void bucket_starts(const uint8_t* src, int len, int* start) {
  int count[256] = {};
  add_counts(src, len, count);
  starts_of(count, start);
}

int inverse_one_walk(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index,
                     int len) {
  const uint32_t entry = bwt_inverse_table(rot_ptr, src, primary_index, len);
  const uint32_t last = bwt_inverse_walk(dst, rot_ptr, entry, 0, len);
  return bwt_inverse_walk_closed(rot_ptr, primary_index, last) ? len : kInverseDamaged;
}

// The two-walk form, for blocks of 2 .. 2^20 bytes. Row r's successor
// (the row of the rotation one position later, "next") and predecessor
// ("prev") take 20 bits each: next in bits 0 .. 19 of rot_ptr[r], the low 12
// bits of prev in bits 20 .. 31, the high 8 bits of prev in src[r]. Walking
// next from the primary row gives the block from its front, walking prev
// gives it from its end; the two walks do not depend on each other, so their
// loads overlap. Neither entry leaves room for a byte, so the byte of a row,
// the first byte of its rotation, comes from the bucket the row lies in.
constexpr int kTwoWalkBits = 20;
constexpr int kTwoWalkMaxLen = 1 << kTwoWalkBits;
constexpr uint32_t kNextMask = (1u << kTwoWalkBits) - 1;
constexpr int kPrevLowBits = 32 - kTwoWalkBits;

// Finds the bucket of a row: cells of 2^shift rows record the bucket of
// their first row; a cell with at most one further bucket start is resolved
// by one comparison, a cell with more is marked and searched.
class BucketOfRow {
 public:
  static constexpr int kCellBits = 12;
  static constexpr uint16_t kCrowded = 0x100;

  BucketOfRow(const int* start, int len) {
    shift_ = 0;
    while ((len - 1) >> shift_ >= (1 << kCellBits)) ++shift_;
    for (int v = 0; v < 256; ++v) next_start_[v] = static_cast<uint32_t>(start[v + 1]);
    const int cells = ((len - 1) >> shift_) + 1;
    int v = 0;
    for (int c = 0; c < cells; ++c) {
      const int first = c << shift_;
      const int last = first + (1 << shift_) - 1;
      while (start[v + 1] <= first) ++v;  // start[256] = len > first
      // Buckets that start inside the cell, empty ones included: the
      // comparison in operator() steps over one start, so a cell with a
      // second one is searched instead.
      int inside = 0;
      for (int w = v + 1; w < 256 && start[w] <= last; ++w) ++inside;
      cell_[c] = static_cast<uint16_t>(v | (inside > 1 ? kCrowded : 0));
    }
  }

  uint32_t operator()(uint32_t r) const {
    uint32_t v = cell_[r >> shift_];
    if (v & kCrowded) [[unlikely]] {
      v &= 0xFF;
      while (next_start_[v] <= r) ++v;
      return v;
    }
    return v + (next_start_[v] <= r ? 1u : 0u);
  }

 private:
  int shift_;
  uint32_t next_start_[256];  // start of the bucket after v; len for v = 255
  uint16_t cell_[1 << kCellBits];
};

// Fills the links of the two-walk forms. The k-th occurrence of v in the
// last column, at index i, and the k-th row r of bucket v hold the same
// rotation shifted by one: r's next is i (its low next_bits bits go to the
// low bits of rot_ptr[r]) and i's prev is r (split between the high bits of
// rot_ptr[i] and src[i]). rot_ptr is cleared first and both halves are
// or-ed in. Inline, so that the form with constant widths keeps them
// constant.
inline void link_rows(uint32_t* __restrict rp, uint8_t* __restrict sp, const int* start, int len,
                      uint32_t next_mask, int next_bits, int prev_low_bits) {
  int place[256];
  for (int v = 0; v < 256; ++v) place[v] = start[v];
  std::memset(rp, 0, sizeof(uint32_t) * static_cast<std::size_t>(len));
  auto link = [&](int i, uint32_t row) {
    rp[row] |= static_cast<uint32_t>(i) & next_mask;
    rp[i] |= row << next_bits;
    sp[i] = static_cast<uint8_t>(row >> prev_low_bits);
  };
  // Two indices per round: the second one's row accounts for the first, so
  // a run of one value does not make each round wait for the previous
  // round's update of place.
  int i = 0;
  for (; i + 2 <= len; i += 2) {
    const int v0 = sp[i];
    const int v1 = sp[i + 1];
    const uint32_t row0 = static_cast<uint32_t>(place[v0]);
    const uint32_t row1 = static_cast<uint32_t>(place[v1]) + (v0 == v1 ? 1u : 0u);
    place[v0] = static_cast<int>(row0 + 1);
    place[v1] = static_cast<int>(row1 + 1);
    link(i, row0);
    link(i + 1, row1);
  }
  if (i < len) link(i, static_cast<uint32_t>(place[sp[i]]));
}

int inverse_two_walks(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  int start[257];
  bucket_starts(src, len, start);
  const BucketOfRow bucket(start, len);

  link_rows(rot_ptr, src, start, len, kNextMask, kTwoWalkBits, kPrevLowBits);

  const int half = len / 2;
  uint32_t r = static_cast<uint32_t>(primary_index);
  uint32_t s = r;
  int p = len - 1;
  for (int k = 0; k < half; ++k, --p) {
    dst[k] = static_cast<uint8_t>(bucket(r));
    const uint32_t e = rot_ptr[s];
    s = (e >> kTwoWalkBits) | (static_cast<uint32_t>(src[s]) << kPrevLowBits);
    r = rot_ptr[r] & kNextMask;
    dst[p] = static_cast<uint8_t>(bucket(s));
  }
  if (p >= half) {  // odd len: the middle byte
    s = (rot_ptr[s] >> kTwoWalkBits) | (static_cast<uint32_t>(src[s]) << kPrevLowBits);
    dst[p] = static_cast<uint8_t>(bucket(s));
  }
  // Forward, r is half steps from the primary row; backward, s is len - half
  // steps before it. They are one row exactly when len steps lead back.
  const bool closed = r == s;

  // Give the source back its last column: the rows of bucket v point at the
  // last-column places that hold v.
  for (int v = 0; v < 256; ++v) {
    for (int row = start[v]; row < start[v + 1]; ++row) {
      src[rot_ptr[row] & kNextMask] = static_cast<uint8_t>(v);
    }
  }
  return closed ? len : kInverseDamaged;
}

// The two walks for blocks above 2^20 bytes, whose rows take `bits` = 21 ..
// 23 bits. 40 bits per row are at hand; prev keeps all its bits (bits - 8
// in rot_ptr above next, 8 in src), next keeps its low 40 - bits. The rest
// of next follows from the row itself: the rows of one bucket have
// increasing next, so for each bucket the rows where next enters each
// stretch of 2^(40 - bits) indices (seg_start) tell the missing high bits,
// found by comparing the row with the bucket's stretch starts. That step
// lies on the forward walk's chain of loads but is short next to a load
// that misses the caches.
constexpr int kSplitMaxBits = 23;
constexpr int kSplitMaxSegs = 1 << (2 * kSplitMaxBits - 40);
static_assert(((kMaxBlockSize - 1) >> kSplitMaxBits) == 0, "every block takes a two-walk form");

int inverse_two_walks_split(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index,
                            int len) {
  int bits = kTwoWalkBits + 1;
  while ((len - 1) >> bits != 0) ++bits;
  const int next_bits = 40 - bits;
  const int prev_low_bits = 32 - next_bits;
  const int seg_bits = bits - next_bits;
  const int segs = 1 << seg_bits;
  const uint32_t next_mask = (1u << next_bits) - 1;

  // seg_start[v][h]: the first row of bucket v whose next is at least
  // h << next_bits; seg_start[v][segs] is the bucket's end.
  static_assert(kSplitMaxSegs == 64);
  uint32_t seg_start[256][kSplitMaxSegs + 1];
  int count[256] = {};
  for (int h = 0; h < segs; ++h) {
    for (int v = 0; v < 256; ++v) seg_start[v][h] = static_cast<uint32_t>(count[v]);
    const int first = h << next_bits;
    if (first < len) add_counts(src + first, std::min(len - first, 1 << next_bits), count);
  }
  int start[257];
  starts_of(count, start);
  for (int v = 0; v < 256; ++v) {
    for (int h = 0; h < segs; ++h) seg_start[v][h] += static_cast<uint32_t>(start[v]);
    seg_start[v][segs] = static_cast<uint32_t>(start[v + 1]);
  }
  const BucketOfRow bucket(start, len);

  link_rows(rot_ptr, src, start, len, next_mask, next_bits, prev_low_bits);
  uint32_t* __restrict rp = rot_ptr;
  uint8_t* __restrict sp = src;

  auto next_of = [&](uint32_t row, uint32_t v) {
    // The number of stretch starts 1 .. segs at or below row (the entry for
    // segs, the bucket's end, never is); independent compares rather than a
    // search, to keep the chain short.
    const uint32_t* at = seg_start[v] + 1;
#if defined(__SSE2__)
    const __m128i key = _mm_set1_epi32(static_cast<int>(row) + 1);
    __m128i sum = _mm_setzero_si128();
    for (int q = 0; q < segs; q += 4) {
      const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + q));
      sum = _mm_sub_epi32(sum, _mm_cmpgt_epi32(key, starts));  // rows below 2^23: signed is fine
    }
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    const uint32_t h = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
    uint32_t h = 0;
    for (int q = 0; q < segs; ++q) h += at[q] <= row ? 1u : 0u;
#endif
    return (rp[row] & next_mask) | (h << next_bits);
  };
  auto prev_of = [&](uint32_t row) {
    return (rp[row] >> next_bits) | (static_cast<uint32_t>(sp[row]) << prev_low_bits);
  };
  const int half = len / 2;
  uint32_t r = static_cast<uint32_t>(primary_index);
  uint32_t s = r;
  int p = len - 1;
  for (int k = 0; k < half; ++k, --p) {
    const uint32_t v = bucket(r);
    dst[k] = static_cast<uint8_t>(v);
    s = prev_of(s);
    r = next_of(r, v);
    dst[p] = static_cast<uint8_t>(bucket(s));
  }
  if (p >= half) {  // odd len: the middle byte
    s = prev_of(s);
    dst[p] = static_cast<uint8_t>(bucket(s));
  }
  const bool closed = r == s;  // as in inverse_two_walks

  for (int v = 0; v < 256; ++v) {
    for (int h = 0; h < segs; ++h) {
      const uint32_t high = static_cast<uint32_t>(h) << next_bits;
      for (uint32_t row = seg_start[v][h]; row < seg_start[v][h + 1]; ++row) {
        sp[(rp[row] & next_mask) | high] = static_cast<uint8_t>(v);
      }
    }
  }
  return closed ? len : kInverseDamaged;
}

}  // namespace

// Each rot_ptr entry packs the source index of the row's successor (upper 24
// bits) with that index's last-column byte (lower 8 bits), so one step of the
// walk is one dependent load. Blocks are at most 10 * 2^19 < 2^24 bytes.
static_assert(kMaxBlockSize <= 1 << 24, "a row index must fit an entry's upper 24 bits");
uint32_t bwt_inverse_table(uint32_t* rot_ptr, const uint8_t* src, int primary_index, int len) {
  int start[257];
  bucket_starts(src, len, start);

  // Among the rows whose rotation begins with v, the k-th from the top pairs
  // with the k-th occurrence of v in the last column. Two indices per round,
  // the second one's row accounting for the first, so that a run of one
  // value does not make each index wait for the previous one's update.
  auto entry = [](int i, int v) {
    return (static_cast<uint32_t>(i) << 8) | static_cast<uint32_t>(v);
  };
  int i = 0;
  for (; i + 2 <= len; i += 2) {
    const int v0 = src[i];
    const int v1 = src[i + 1];
    const int row0 = start[v0];
    const int row1 = start[v1] + (v0 == v1 ? 1 : 0);
    start[v0] = row0 + 1;
    start[v1] = row1 + 1;
    rot_ptr[row0] = entry(i, v0);
    rot_ptr[row1] = entry(i + 1, v1);
  }
  if (i < len) rot_ptr[start[src[i]]] = entry(i, src[i]);
  return rot_ptr[primary_index];
}

namespace {

// Segments begin at the rows whose index has its low kMarkBits bits clear,
// and at the primary row. A segment's bytes go to the pool (src, once the
// walk table is built) in chunks of 2^kChunkBits bytes; each lane fills one
// chunk at a time and takes the next free one when it is full, so the pool
// needs len bytes plus one chunk per lane.
constexpr int kMarkBits = 8;
constexpr uint32_t kMarkMask = (1u << kMarkBits) - 1;
constexpr int kChunkBits = 12;
constexpr uint32_t kChunk = 1u << kChunkBits;

std::size_t mark_ids(int len) { return (static_cast<std::size_t>(len - 1) >> kMarkBits) + 2; }
std::size_t chunk_count(int len) {
  return (static_cast<std::size_t>(len) >> kChunkBits) + kInverseLanes + 1;
}

int inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len) {
  uint32_t* const table = work;
  bwt_inverse_table(table, src, primary_index, len);
  uint8_t* const pool = src;  // the column is in the table now

  const uint32_t primary = static_cast<uint32_t>(primary_index);
  const uint32_t marks = static_cast<uint32_t>(((len - 1) >> kMarkBits) + 1);
  // Segment ids: id k < marks starts at row k << kMarkBits; id marks, the
  // primary row when it is not such a row.
  const uint32_t primary_id = (primary & kMarkMask) == 0 ? primary >> kMarkBits : marks;
  const uint32_t ids = (primary & kMarkMask) == 0 ? marks : marks + 1;
  const std::size_t id_room = mark_ids(len);
  uint32_t* const seg_at = work + len;           // pool offset of the first byte
  uint32_t* const seg_len = seg_at + id_room;    // bytes
  uint32_t* const seg_end = seg_len + id_room;   // id of the segment that follows
  uint32_t* const chunk_next = seg_end + id_room;  // a lane's chunk after this one

  uint32_t free_chunk = 0;
  uint32_t next_id = 0;
  uint32_t entry[kInverseLanes];
  uint32_t pos[kInverseLanes];
  uint32_t count[kInverseLanes];
  uint32_t id[kInverseLanes];
  int active = 0;
  // A full chunk is followed at once by the lane's next one, so that a
  // segment that starts next begins in it.
  auto put = [&](int j, uint8_t byte) __attribute__((always_inline)) {
    pool[pos[j]++] = byte;
    ++count[j];
    if ((pos[j] & (kChunk - 1)) == 0) [[unlikely]] {
      const uint32_t c = free_chunk++;
      chunk_next[(pos[j] - 1) >> kChunkBits] = c;
      pos[j] = c << kChunkBits;
    }
  };
  auto start = [&](int j) {
    const uint32_t k = next_id++;
    id[j] = k;
    seg_at[k] = pos[j];
    count[j] = 0;
    entry[j] = table[k < marks ? k << kMarkBits : primary];
  };
  for (int j = 0; j < kInverseLanes; ++j) {
    pos[j] = free_chunk++ << kChunkBits;
    if (next_id < ids) {
      start(j);
      ++active;
    } else {
      id[j] = ~0u;
    }
  }
  // One step of lane j; false when its last segment has ended.
  auto step = [&](int j) __attribute__((always_inline)) {
    const uint32_t e = entry[j];
    put(j, static_cast<uint8_t>(e));
    const uint32_t row = e >> 8;
    if ((row & kMarkMask) != 0 && row != primary) [[likely]] {
      entry[j] = table[row];
      return true;
    }
    seg_len[id[j]] = count[j];
    seg_end[id[j]] = (row & kMarkMask) == 0 ? row >> kMarkBits : marks;
    if (next_id < ids) {
      start(j);
      return true;
    }
    id[j] = ~0u;
    return false;
  };
  // Every walk begins at a segment start, and the table is a permutation
  // of the rows, so each one comes to a start again: every lane ends. All
  // lanes step together until the first runs out of segments; the others
  // then finish theirs one by one.
  while (active == kInverseLanes) {
    for (int j = 0; j < kInverseLanes; ++j) {
      if (!step(j)) --active;
    }
  }
  for (int j = 0; j < kInverseLanes; ++j) {
    while (id[j] != ~0u) step(j);
  }

  // Join the segments from the primary row's on. The block is whole when
  // the len-th byte ends a segment that leads back to the primary row, as
  // a single walk would be back there after len steps.
  int out = 0;
  uint32_t cur = primary_id;
  for (;;) {
    const uint32_t want = seg_len[cur];
    const uint32_t take = std::min(want, static_cast<uint32_t>(len - out));
    uint32_t at = seg_at[cur];
    for (uint32_t left = take;;) {
      const uint32_t chunk = at >> kChunkBits;
      const uint32_t piece = std::min(left, ((chunk + 1) << kChunkBits) - at);
      std::memcpy(dst + out, pool + at, piece);
      out += static_cast<int>(piece);
      left -= piece;
      if (left == 0) break;
      at = chunk_next[chunk] << kChunkBits;
    }
    if (take < want) return kInverseDamaged;
    cur = seg_end[cur];
    if (out == len) return cur == primary_id ? len : kInverseDamaged;
  }
}

}  // namespace

std::size_t bwt_inverse_lanes_src_room(int len) {
  return static_cast<std::size_t>(len) + (kInverseLanes + 1) * std::size_t{kChunk};
}

std::size_t bwt_inverse_lanes_work_words(int len) {
  return static_cast<std::size_t>(len) + 3 * mark_ids(len) + chunk_count(len);
}

int bwt_inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len,
                      int min_len) {
  if (len < min_len) return bwt_inverse(dst, src, work, primary_index, len);
  return inverse_lanes(dst, src, work, primary_index, len);
}

int bwt_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  return inverse_one_walk(dst, src, rot_ptr, primary_index, len);
}

int bwt_inverse(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  if (len < 2 || ((len - 1) >> kSplitMaxBits) != 0) {
    return inverse_one_walk(dst, src, rot_ptr, primary_index, len);
  }
  if (len > kTwoWalkMaxLen) return inverse_two_walks_split(dst, src, rot_ptr, primary_index, len);
  return inverse_two_walks(dst, src, rot_ptr, primary_index, len);
}

}  // namespace tavik
