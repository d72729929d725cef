#include "bwt/bwt_inverse.h"

#include <cstddef>
#include <cstring>

namespace tavik {

namespace {

// Rows whose rotation begins with byte value v are start[v] .. start[v + 1).
void bucket_starts(const uint8_t* src, int len, int* start) {
  // Four count tables, so that a run of one value does not make every
  // increment wait for the one before it.
  int count[4][256] = {};
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    ++count[0][src[i]];
    ++count[1][src[i + 1]];
    ++count[2][src[i + 2]];
    ++count[3][src[i + 3]];
  }
  for (; i < len; ++i) ++count[0][src[i]];
  int sum = 0;
  for (int v = 0; v < 256; ++v) {
    start[v] = sum;
    sum += count[0][v] + count[1][v] + count[2][v] + count[3][v];
  }
  start[256] = sum;
}

// Each rot_ptr entry packs the source index of the row's successor (upper 24
// bits) with that index's last-column byte (lower 8 bits), so one step of the
// walk is one dependent load. Blocks are at most 10 * 2^19 < 2^24 bytes.
int inverse_one_walk(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index,
                     int len) {
  int start[257];
  bucket_starts(src, len, start);

  // Among the rows whose rotation begins with v, the k-th from the top pairs
  // with the k-th occurrence of v in the last column.
  for (int i = 0; i < len; ++i) {
    const int v = src[i];
    rot_ptr[start[v]++] = (static_cast<uint32_t>(i) << 8) | static_cast<uint32_t>(v);
  }

  uint32_t e = rot_ptr[primary_index];
  for (int k = 0; k < len; ++k) {
    dst[k] = static_cast<uint8_t>(e);
    e = rot_ptr[e >> 8];
  }
  return len;
}

// The two-walk form, for blocks of at most 2^20 bytes. Row r's successor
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

int inverse_two_walks(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  int start[257];
  bucket_starts(src, len, start);
  const BucketOfRow bucket(start, len);

  // The k-th occurrence of v in the last column, at index i, and the k-th
  // row of bucket v hold the same rotation shifted by one: that row's next is
  // i, and row i's prev is that row. Both halves of an entry are filled by
  // or-ing into a cleared table, one of them in index order.
  int place[256];
  for (int v = 0; v < 256; ++v) place[v] = start[v];
  std::memset(rot_ptr, 0, sizeof(uint32_t) * static_cast<std::size_t>(len));
  uint32_t* __restrict rp = rot_ptr;
  uint8_t* __restrict sp = src;
  auto link = [&](int i, uint32_t row) {
    rp[row] |= static_cast<uint32_t>(i);
    rp[i] |= row << kTwoWalkBits;
    sp[i] = static_cast<uint8_t>(row >> kPrevLowBits);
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

  // Give the source back its last column: the rows of bucket v point at the
  // last-column places that hold v.
  for (int v = 0; v < 256; ++v) {
    for (int row = start[v]; row < start[v + 1]; ++row) {
      src[rot_ptr[row] & kNextMask] = static_cast<uint8_t>(v);
    }
  }
  return len;
}

}  // namespace

int bwt_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  return inverse_one_walk(dst, src, rot_ptr, primary_index, len);
}

int bwt_inverse(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  if (len < 2 || len > kTwoWalkMaxLen) {
    return inverse_one_walk(dst, src, rot_ptr, primary_index, len);
  }
  return inverse_two_walks(dst, src, rot_ptr, primary_index, len);
}

}  // namespace tavik
