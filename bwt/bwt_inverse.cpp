#include "bwt/bwt_inverse.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/limits.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVIK_INVERSE_GATHER 1  // the walks by vector gathers where the processor has them
#endif

namespace tavik {

namespace {

// From the number of each byte value in src[0 .. len): rows whose rotation
// begins with byte value v are start[v] .. start[v + 1). Four count tables,
// so that a run of one value does not make every increment wait for the one
// before it.
void bucket_starts(const uint8_t* src, int len, int* start) {
  int part[4][256] = {};
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    ++part[0][src[i]];
    ++part[1][src[i + 1]];
    ++part[2][src[i + 2]];
    ++part[3][src[i + 3]];
  }
  for (; i < len; ++i) ++part[0][src[i]];
  int sum = 0;
  for (int v = 0; v < 256; ++v) {
    start[v] = sum;
    sum += part[0][v] + part[1][v] + part[2][v] + part[3][v];
  }
  start[256] = sum;
}

// The two-walk form, for blocks of up to 2^20 bytes. Row r's successor
// (the row of the rotation one position later, "next") and predecessor
// ("prev") take 20 bits each: next in bits 0 .. 19 of rot_ptr[r], the low 12
// bits of prev in bits 20 .. 31, the high 8 bits of prev in src[r]. Walking
// next from the primary row gives the block from its front, walking prev
// gives it from its end; the two walks do not depend on each other, so their
// loads overlap. Neither entry leaves room for a byte, so the byte of a row,
// the first byte of its rotation, comes from the bucket the row lies in.
constexpr int kTwoWalkBits = 20;
static_assert(kInverseTwoWalksMaxLen == 1 << kTwoWalkBits, "a row index takes kTwoWalkBits bits");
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

// Fills the links of the two-walk form. The k-th occurrence of v in the
// last column, at index i, and the k-th row r of bucket v hold the same
// rotation shifted by one: r's next is i (its low next_bits bits go to the
// low bits of rot_ptr[r]) and i's prev is r (split between the high bits of
// rot_ptr[i] and src[i]). rot_ptr is cleared first and both halves are
// or-ed in.
void link_rows(uint32_t* __restrict rp, uint8_t* __restrict sp, const int* start, int len) {
  constexpr uint32_t next_mask = kNextMask;
  constexpr int next_bits = kTwoWalkBits;
  constexpr int prev_low_bits = kPrevLowBits;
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

}  // namespace

int bwt_inverse_two_walks(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index,
                          int len) {
  int start[257];
  bucket_starts(src, len, start);
  const BucketOfRow bucket(start, len);

  link_rows(rot_ptr, src, start, len);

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

// Each rot_ptr entry packs the source index of the row's successor (upper 24
// bits) with that index's last-column byte (lower 8 bits), so one step of the
// walk is one dependent load.
static_assert(kMaxBlockSize <= 1 << (32 - kInverseEntryIndexShift),
              "a row index must fit an entry's upper 24 bits");
uint32_t bwt_inverse_table(uint32_t* rot_ptr, const uint8_t* src, int primary_index, int len) {
  int start[257];
  bucket_starts(src, len, start);

  // Among the rows whose rotation begins with v, the k-th from the top pairs
  // with the k-th occurrence of v in the last column. Four indices per
  // round, each one's row counting the equal values before it in the round,
  // so that a run of one value does not make each index wait for the
  // previous one's update; of equal values, the last one's update is stored
  // last and stands.
  auto entry = [](int i, int v) {
    return (static_cast<uint32_t>(i) << kInverseEntryIndexShift) | static_cast<uint32_t>(v);
  };
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    const int v0 = src[i];
    const int v1 = src[i + 1];
    const int v2 = src[i + 2];
    const int v3 = src[i + 3];
    const int row0 = start[v0];
    const int row1 = start[v1] + int(v1 == v0);
    const int row2 = start[v2] + int(v2 == v0) + int(v2 == v1);
    const int row3 = start[v3] + int(v3 == v0) + int(v3 == v1) + int(v3 == v2);
    start[v0] = row0 + 1;
    start[v1] = row1 + 1;
    start[v2] = row2 + 1;
    start[v3] = row3 + 1;
    rot_ptr[row0] = entry(i, v0);
    rot_ptr[row1] = entry(i + 1, v1);
    rot_ptr[row2] = entry(i + 2, v2);
    rot_ptr[row3] = entry(i + 3, v3);
  }
  for (; i < len; ++i) rot_ptr[start[src[i]]++] = entry(i, src[i]);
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

// The segments of a block's walk, by id: id k < marks starts at row
// k << kMarkBits; id marks at the primary row, when it is not such a row.
struct Segments {
  uint32_t primary;
  uint32_t marks;
  uint32_t ids;
  Segments(int primary_index, int len)
      : primary(static_cast<uint32_t>(primary_index)),
        marks(static_cast<uint32_t>(((len - 1) >> kMarkBits) + 1)),
        ids(marks + ((primary & kMarkMask) != 0 ? 1u : 0u)) {}
  bool starts(uint32_t row) const { return (row & kMarkMask) == 0 || row == primary; }
  // The id of a row that starts a segment, and the row of an id.
  uint32_t id_of(uint32_t row) const { return (row & kMarkMask) == 0 ? row >> kMarkBits : marks; }
  uint32_t row_of(uint32_t k) const { return k < marks ? k << kMarkBits : primary; }
};

int inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len) {
  uint32_t* const table = work;
  bwt_inverse_table(table, src, primary_index, len);
  uint8_t* const pool = src;  // the column is in the table now

  const Segments segs(primary_index, len);
  const uint32_t primary_id = segs.id_of(segs.primary);
  const uint32_t ids = segs.ids;
  const std::size_t id_room = mark_ids(len);
  uint32_t* const seg_at = work + len;           // pool offset of the first byte
  uint32_t* const seg_len = seg_at + id_room;    // bytes
  uint32_t* const seg_end = seg_len + id_room;   // id of the segment that follows
  uint32_t* const chunk_next = seg_end + id_room;  // a lane's chunk after this one

  uint32_t free_chunk = 0;
  uint32_t next_id = 0;
  // What each step of a lane touches, side by side: its next entry and its
  // place in the pool. The rest is touched only when a chunk fills or a
  // segment ends, so that a step takes few instructions and the processor
  // keeps the loads of many lanes in flight at once.
  struct Lane {
    uint32_t entry;
    uint32_t pos;
  };
  Lane lane[kInverseLanes];
  uint32_t id[kInverseLanes];
  // Bytes the lane wrote before its current chunk, and the bytes it had
  // written when its segment began: the segment's length follows from them
  // when it ends. A lane's place is always inside its current chunk (a full
  // chunk is left at once), so the place gives the bytes written in it.
  uint32_t before_chunk[kInverseLanes];
  uint32_t seg_first[kInverseLanes];
  auto written = [&](int j) { return before_chunk[j] + (lane[j].pos & (kChunk - 1)); };
  int active = 0;
  // A full chunk is followed at once by the lane's next one, so that a
  // segment that starts next begins in it.
  auto next_chunk = [&](int j) {
    const uint32_t c = free_chunk++;
    chunk_next[(lane[j].pos - 1) >> kChunkBits] = c;
    before_chunk[j] += kChunk;
    lane[j].pos = c << kChunkBits;
  };
  auto start = [&](int j) {
    const uint32_t k = next_id++;
    id[j] = k;
    seg_at[k] = lane[j].pos;
    seg_first[j] = written(j);
    lane[j].entry = table[segs.row_of(k)];
  };
  for (int j = 0; j < kInverseLanes; ++j) {
    lane[j].pos = free_chunk++ << kChunkBits;
    before_chunk[j] = 0;
    if (next_id < ids) {
      start(j);
      ++active;
    } else {
      id[j] = ~0u;
    }
  }
  // One step of lane j; false when its last segment has ended.
  auto step = [&](int j) __attribute__((always_inline)) {
    const uint32_t e = lane[j].entry;
    const uint32_t at = lane[j].pos;
    pool[at] = static_cast<uint8_t>(e);
    lane[j].pos = at + 1;
    if (((at + 1) & (kChunk - 1)) == 0) [[unlikely]] next_chunk(j);
    const uint32_t row = e >> kInverseEntryIndexShift;
    if (!segs.starts(row)) [[likely]] {
      lane[j].entry = table[row];
      return true;
    }
    seg_len[id[j]] = written(j) - seg_first[j];
    seg_end[id[j]] = segs.id_of(row);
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

#if defined(TAVIK_INVERSE_GATHER)
// The many walks of inverse_lanes with AVX-512: 64 walks in four vectors of
// 16, each step one gather per vector, so that the steps of all walks are
// a few instructions and the loads of four times as many walks as
// inverse_lanes has are in flight. The walk waits on memory, not on
// instructions: 64 walks restore a 1 MiB block about 1.1 to 1.2 times as
// fast as 32, a 5 MiB one about 1.5 times.
// The walks take segments as inverse_lanes does, but step in lockstep:
// step k of walk w puts its byte at pool[k * kGatherWalks + w], one
// 16-byte store per vector, and the join reads each segment's bytes at
// that stride. A walk ends a segment where its row starts one (a vector
// compare, true for one step in 256 of each walk) and takes the next one.
//
// While segments are left to take every walk is busy, so the bytes of the
// steps (kGatherWalks per step) stay within the block's len; once all are
// taken the walks finish theirs, and the pool holds at most max_steps
// steps. A walk still busy then leaves its segment unfinished, and the join
// walks it on alone, into dst.

// GCC 12 builds these intrinsics with an "undefined" filler that it then
// reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
constexpr int kGatherVectors = 4;
constexpr int kGatherWalks = 16 * kGatherVectors;
constexpr uint32_t kUnfinished = ~0u;

__attribute__((target("avx512f"))) int inverse_gather(uint8_t* dst, uint8_t* src, uint32_t* work,
                                                     int primary_index, int len) {
  const uint32_t* const table = work;
  bwt_inverse_table(work, src, primary_index, len);
  uint8_t* const pool = src;  // the column is in the table now
  const uint32_t max_steps =
      static_cast<uint32_t>(bwt_inverse_lanes_src_room(len) / kGatherWalks);

  const Segments segs(primary_index, len);
  const uint32_t primary_id = segs.id_of(segs.primary);
  const uint32_t ids = segs.ids;
  const std::size_t id_room = mark_ids(len);
  uint32_t* const seg_at = work + len;         // pool index of the first byte: step * walks + walk
  uint32_t* const seg_len = seg_at + id_room;  // bytes (in the pool, when unfinished)
  uint32_t* const seg_end = seg_len + id_room;  // id of the segment that follows, or kUnfinished

  uint32_t next_id = 0;
  uint32_t walk_id[kGatherWalks];     // the walk's segment, or kUnfinished when it has none
  alignas(64) uint32_t rows[kGatherWalks];
  __mmask16 busy[kGatherVectors] = {};
  for (int w = 0; w < kGatherWalks; ++w) {
    rows[w] = 0;  // an idle walk reads row 0 and writes bytes nobody reads
    walk_id[w] = kUnfinished;
    if (next_id < ids) {
      const uint32_t k = next_id++;
      walk_id[w] = k;
      seg_at[k] = static_cast<uint32_t>(w);
      rows[w] = segs.row_of(k);
      busy[w / 16] = static_cast<__mmask16>(busy[w / 16] | 1u << (w % 16));
    }
  }
  __m512i entry[kGatherVectors];
  for (int v = 0; v < kGatherVectors; ++v) {
    entry[v] = _mm512_i32gather_epi32(_mm512_load_si512(rows + 16 * v), table, 4);
  }
  const __m512i mark_bits = _mm512_set1_epi32(static_cast<int>(kMarkMask));
  const __m512i primary_row = _mm512_set1_epi32(static_cast<int>(segs.primary));
  auto any_busy = [&] {
    uint32_t any = 0;
    for (int v = 0; v < kGatherVectors; ++v) any |= busy[v];
    return any != 0;
  };
  uint32_t step = 0;
  while (any_busy() && step < max_steps) {
    for (int v = 0; v < kGatherVectors; ++v) {
      const __m512i e = entry[v];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pool + std::size_t{step} * kGatherWalks + 16 * v),
                       _mm512_cvtepi32_epi8(e));
      __m512i row = _mm512_srli_epi32(e, kInverseEntryIndexShift);
      const __mmask16 ends = static_cast<__mmask16>(
          (_mm512_testn_epi32_mask(row, mark_bits) | _mm512_cmpeq_epi32_mask(row, primary_row)) &
          busy[v]);
      if (ends != 0) [[unlikely]] {
        uint32_t* r = rows + 16 * v;
        _mm512_store_si512(r, row);
        for (uint32_t m = ends; m != 0; m &= m - 1) {
          const int j = __builtin_ctz(m);
          const int w = 16 * v + j;
          const uint32_t id = walk_id[w];
          seg_len[id] = step + 1 - seg_at[id] / kGatherWalks;
          seg_end[id] = segs.id_of(r[j]);
          if (next_id < ids) {
            const uint32_t k = next_id++;
            walk_id[w] = k;
            seg_at[k] = (step + 1) * kGatherWalks + static_cast<uint32_t>(w);
            r[j] = segs.row_of(k);
          } else {
            walk_id[w] = kUnfinished;
            busy[v] = static_cast<__mmask16>(busy[v] & ~(1u << j));
          }
        }
        row = _mm512_load_si512(r);
      }
      entry[v] = _mm512_i32gather_epi32(row, table, 4);
    }
    ++step;
  }
  // Walks still busy: their segments so far, and the entry each goes on with.
  alignas(64) uint32_t last_entry[kGatherWalks];
  for (int v = 0; v < kGatherVectors; ++v) _mm512_store_si512(last_entry + 16 * v, entry[v]);
  for (int w = 0; w < kGatherWalks; ++w) {
    if (walk_id[w] == kUnfinished) continue;
    seg_len[walk_id[w]] = step - seg_at[walk_id[w]] / kGatherWalks;
    seg_end[walk_id[w]] = kUnfinished;
  }

  // Join the segments from the primary row's on, as inverse_lanes does.
  int out = 0;
  uint32_t cur = primary_id;
  for (;;) {
    const uint32_t want = seg_len[cur];
    const uint32_t take = std::min(want, static_cast<uint32_t>(len - out));
    const uint8_t* from = pool + seg_at[cur];
    for (uint32_t i = 0; i < take; ++i) dst[out + static_cast<int>(i)] = from[std::size_t{i} * kGatherWalks];
    out += static_cast<int>(take);
    if (take < want) return kInverseDamaged;
    uint32_t next = seg_end[cur];
    if (next == kUnfinished) {
      // Walk the rest of the segment: a segment longer than the block's
      // remaining bytes cannot be part of it.
      uint32_t e = last_entry[seg_at[cur] % kGatherWalks];
      for (;;) {
        if (out == len) return kInverseDamaged;
        dst[out++] = static_cast<uint8_t>(e);
        const uint32_t row = e >> kInverseEntryIndexShift;
        if (segs.starts(row)) {
          next = segs.id_of(row);
          break;
        }
        e = table[row];
      }
    }
    cur = next;
    if (out == len) return cur == primary_id ? len : kInverseDamaged;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool has_gather() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
  return have;
}
#else
int inverse_gather(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len) {
  return inverse_lanes(dst, src, work, primary_index, len);
}
bool has_gather() { return false; }
#endif

}  // namespace

std::size_t bwt_inverse_lanes_src_room(int len) {
  return static_cast<std::size_t>(len) + (kInverseLanes + 1) * std::size_t{kChunk};
}

std::size_t bwt_inverse_lanes_work_words(int len) {
  return static_cast<std::size_t>(len) + 3 * mark_ids(len) + chunk_count(len);
}

int bwt_inverse_lanes(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index, int len) {
  if (len < kInverseLanesMinLen) return bwt_inverse_two_walks(dst, src, work, primary_index, len);
  if (has_gather()) return inverse_gather(dst, src, work, primary_index, len);
  return inverse_lanes(dst, src, work, primary_index, len);
}

int bwt_inverse_gather_any_len(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index,
                               int len) {
  if (!has_gather()) return inverse_lanes(dst, src, work, primary_index, len);
  return inverse_gather(dst, src, work, primary_index, len);
}

int bwt_inverse_lanes_any_len(uint8_t* dst, uint8_t* src, uint32_t* work, int primary_index,
                              int len) {
  return inverse_lanes(dst, src, work, primary_index, len);
}

}  // namespace tavik
