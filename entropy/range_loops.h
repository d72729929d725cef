// The coding loops of the range coder. Included by range_coder.cpp, which
// compiles them for every processor, and by range_coder_avx2.cpp, which
// compiles the same loops for AVX2 with TAVIK_RANGE_AVX2 set to 1 (the
// vector steps then take 32-byte vectors). Everything here but the
// reciprocal table has internal linkage, so the two copies stay apart.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "entropy/model.h"
#include "entropy/range_coder.h"

#ifndef TAVIK_RANGE_AVX2
#define TAVIK_RANGE_AVX2 0
#endif

namespace tavik {

namespace range_tables {

// Normalisation keeps range at or above 2^24, so one decision's quotient is
// at least 2^24 / kMaxTotal and its slot never collapses to zero width.
inline constexpr uint32_t kRangeBottom = 1u << 24;
inline constexpr uint32_t kRangeStart = 0xFFFFFFFFu;
inline constexpr int kInitialBytes = 4;
// The largest coding total of any decision: (2,048 - 1) + 128 for an offset
// table; class and group totals are at most 833 and 1,030.
inline constexpr uint32_t kMaxTotal = uint32_t(model_params::kMaxTotal);

// range / total as a multiplication by a stored reciprocal. With
// m = ceil(2^64 / d), x * m / 2^64 = x / d + x * e / (d * 2^64) for some
// 0 <= e < d, and the added term is below 2^-32 < 1/d while the fraction of
// x / d is at most (d - 1) / d; so the floor is exactly x / d for every
// 32-bit x and every 2 <= d < 2^32.
constexpr std::array<uint64_t, kMaxTotal + 1> make_reciprocals() {
  std::array<uint64_t, kMaxTotal + 1> table{};
  for (uint32_t d = 2; d <= kMaxTotal; ++d) table[d] = ~uint64_t(0) / d + 1;
  return table;
}
inline constexpr std::array<uint64_t, kMaxTotal + 1> kReciprocal = make_reciprocals();

}  // namespace range_tables

namespace {

namespace m = model_params;
using namespace range_tables;

__extension__ typedef unsigned __int128 Product128;

inline uint32_t times_reciprocal(uint32_t x, uint64_t reciprocal) {
  return uint32_t((Product128(x) * reciprocal) >> 64);
}
inline uint32_t divide_by_total(uint32_t x, uint32_t total) {
  return times_reciprocal(x, kReciprocal[total]);
}

inline void carry_into(uint8_t* buf, int pos) {
  while (pos > 0) {
    if (++buf[--pos] != 0) return;
  }
}

// The slots of the three classes from packed blended counts (lanes 0 .. 2,
// total in lane 3): starts in lanes 0 .. 2 of starts, in units of one count;
// the last slot ends at the total.
struct ClassSlots {
  uint64_t starts;
  uint32_t total;
  explicit ClassSlots(uint64_t blend)
      : starts(blend * kPrefixLanes + 0x0000000200010000u),
        total(uint32_t(blend >> 48) + kClasses) {}
  uint32_t start(int k) const { return lane(starts, k); }
};

// The slots of the eight groups from a packed blend: group i's start is
// lane i & 3 of lo_starts or hi_starts.
struct GroupSlots {
  ClassGroupTables::GroupBlend counts;
  uint64_t lo_starts, hi_starts;
  uint32_t total;
  explicit GroupSlots(const ClassGroupTables::GroupBlend& blend)
      : counts(blend),
        lo_starts(blend.lo * kPrefixLanes + 0x0003000200010000u),
        hi_starts(blend.hi * kPrefixLanes + lane_sum(blend.lo) * kEachLane + 0x0007000600050004u),
        total(blend.total + kGroups) {}
  uint32_t start(int g) const { return lane(pick(lo_starts, hi_starts, g), g & 3); }
  uint32_t width(int g) const { return lane(pick(counts.lo, counts.hi, g), g & 3) + 1; }
  // lo for groups 0 .. 3, hi for 4 .. 7, chosen by a mask: a branch would
  // mispredict with the groups.
  static uint64_t pick(uint64_t lo, uint64_t hi, int g) {
    return lo ^ ((lo ^ hi) & (0 - uint64_t(g >> 2)));
  }
  // The group whose slot holds w < total: the number of slot starts at or
  // below w, less one. Each lane of (w | 0x8000) - start keeps its top bit
  // exactly when w >= start, since both are below 0x8000.
  int find(uint32_t w) const {
    const uint64_t probe = (w | 0x8000u) * kEachLane;
    const uint64_t lo = ((probe - lo_starts) >> 15) & kEachLane;
    const uint64_t hi = ((probe - hi_starts) >> 15) & kEachLane;
    return int(lane_sum(lo + hi)) - 1;
  }
};
static_assert(m::kMaxGroupTotal < 0x8000, "GroupSlots::find compares below 2^15");

// Normalisation shifts out whole bytes until range is back at or above 2^24;
// since a decision leaves range at least r >= 2^12, that takes at most two.
// The count is found without a branch, which would mispredict as often as
// the shifts come and go. (bsr would give it too, but is slow on some
// processors.)
inline int shifts_for(uint32_t range) {
  return int(range < kRangeBottom) + int(range < (1u << 16));
}

// For each group g, masks of the lanes of the groups below it: in lo
// (groups 0 .. 3) and in hi (groups 4 .. 7).
constexpr std::array<uint64_t, kGroups> make_below_masks(int first) {
  std::array<uint64_t, kGroups> masks{};
  for (int g = 0; g < kGroups; ++g) {
    for (int i = first; i < first + 4 && i < g; ++i) {
      masks[g] |= uint64_t(0xFFFF) << (16 * (i - first));
    }
  }
  return masks;
}
constexpr std::array<uint64_t, kGroups> kBelowLo = make_below_masks(0);
constexpr std::array<uint64_t, kGroups> kBelowHi = make_below_masks(4);

// --- Offsets -------------------------------------------------------------

using Tables = OffsetTables;

// For each group, the lanes that the searches must not pass, two bits per
// 16-bit lane: those past the group's last block among the block ends, and
// those past a block's last slot among its slot ends.
constexpr std::array<uint32_t, kGroups> make_stops(bool blocks) {
  std::array<uint32_t, kGroups> stops{};
  for (int g = 1; g < kGroups; ++g) {
    const int used = blocks ? Tables::blocks_of(g) : std::min(Tables::count_of(g), Tables::kBlock);
    const int lanes = blocks ? Tables::kMaxBlocks : Tables::kBlock;
    for (int i = used; i < lanes; ++i) stops[g] |= 3u << (2 * i);
  }
  return stops;
}
constexpr std::array<uint32_t, kGroups> kBlockStops = make_stops(true);
constexpr std::array<uint32_t, kGroups> kSlotStops = make_stops(false);

typedef uint16_t Lanes8 __attribute__((vector_size(16)));
typedef uint16_t Lanes16 __attribute__((vector_size(32)));

// The first of the 8 (or 16) slot bounds at x that lies above q, or that
// stop marks, whichever comes first: the bounds are increasing, so this is
// the number of them at or below q. Each bound and q are below 2^15 and
// compare as signed lanes; a lane that stop marks may hold anything. One of
// them lies above q or is marked; the count is at most 8 (16) regardless.
inline int count_at_or_below8(const uint16_t* x, uint32_t q, uint32_t stop) {
#if defined(__SSE2__)
  const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
  const uint32_t above =
      uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi16(v, _mm_set1_epi16(static_cast<short>(q)))));
#else
  uint32_t above = 0;
  for (int i = 0; i < 8; ++i) above |= uint32_t(x[i] > q) * (3u << (2 * i));
#endif
  return __builtin_ctz(above | stop | 0x10000u) >> 1;
}
inline int count_at_or_below16(const uint16_t* x, uint32_t q, uint32_t stop) {
#if TAVIK_RANGE_AVX2
  const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(x));
  const uint32_t above =
      uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi16(v, _mm256_set1_epi16(static_cast<short>(q)))));
#elif defined(__SSE2__)
  const __m128i probe = _mm_set1_epi16(static_cast<short>(q));
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(x + 8));
  const uint32_t above = uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi16(lo, probe))) |
                         uint32_t(_mm_movemask_epi8(_mm_cmpgt_epi16(hi, probe))) << 16;
#else
  uint32_t above = 0;
  for (int i = 0; i < 16; ++i) above |= uint32_t(x[i] > q) * (3u << (2 * i));
#endif
  return int(__builtin_ctzll(uint64_t(above | stop) | uint64_t(1) << 32) >> 1);
}

// Adds the increment to the lanes from first on of 8 (or 16) entries at x.
inline void add_from8(uint16_t* x, int first) {
  const Lanes8 index = {0, 1, 2, 3, 4, 5, 6, 7};
  Lanes8 v;
  __builtin_memcpy(&v, x, sizeof v);
  v += (Lanes8{} + uint16_t(m::kOffsetInc)) & Lanes8(index >= uint16_t(first));
  __builtin_memcpy(x, &v, sizeof v);
}
inline void add_from16(uint16_t* x, int first) {
  const Lanes16 index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Lanes16 v;
  __builtin_memcpy(&v, x, sizeof v);
  v += (Lanes16{} + uint16_t(m::kOffsetInc)) & Lanes16(index >= uint16_t(first));
  __builtin_memcpy(x, &v, sizeof v);
}

// The slot of offset o in group g, as bounds in units of one count.
struct OffsetSlot {
  uint32_t start, end;
};
inline OffsetSlot offset_slot(const Tables& t, int g, int b, int i) {
  const uint16_t* ends = t.block(g, b);
  const uint32_t base = t.block_start(g, b);
  const uint32_t before = ends[i - int(i != 0)] & (0u - uint32_t(i != 0));  // no branch
  return {base + before, base + ends[i]};
}

// Learns offset o of group g: the slot ends from o on and the block ends
// from its block on grow by the increment; the counts halve when the total
// reaches the limit, as the table's rule says.
inline void learn_offset(Tables& t, int g, int o) {
  const int b = o / Tables::kBlock;
  add_from8(&t.block_end[g][Tables::kBase], b);
  add_from16(t.block(g, b), o % Tables::kBlock);
  if (t.total(g) - uint32_t(Tables::count_of(g)) >= uint32_t(m::kOffsetLimit)) [[unlikely]] {
    t.halve(g);
  }
}

// --- Coding --------------------------------------------------------------

struct Encoder {
  uint8_t* dst;  // the payload's first byte, for carries
  uint8_t* at;   // the next byte to shift out
  uint32_t low;
  uint32_t range;

  // Codes the scaled slot [start, end) of a decision, the slot's bounds in
  // units of one count times the quotient range / total.
  // Both bytes that a normalisation can shift out are written; at moves
  // over the ones shifted. Every byte at at[0] or at[1] lies inside the
  // payload, since the four bytes of the final low follow the last shifted
  // one, and a later decision overwrites the bytes not taken.
  inline void code_scaled(uint32_t start, uint32_t end) {
    if (start > ~low) carry_into(dst, int(at - dst));  // low + start leaves the 32-bit window
    low += start;
    const uint32_t width = end - start;
    const int n = shifts_for(width);
    at[0] = uint8_t(low >> 24);
    at[1] = uint8_t(low >> 16);
    at += n;
    low <<= 8 * n;
    range = width << (8 * n);
  }

  // code_scaled for the slot of class 0, which mostly leaves range wide:
  // then nothing shifts and the branch is predicted.
  inline void code_class0(uint32_t end) {
    if (end >= kRangeBottom) {
      range = end;
      return;
    }
    code_scaled(0, end);
  }

  inline void code_offset(const Tables& t, int g, int o) {
    const uint32_t r = divide_by_total(range, t.total(g));
    const OffsetSlot s = offset_slot(t, g, o / Tables::kBlock, o % Tables::kBlock);
    code_scaled(r * s.start, r * s.end);
  }
};

struct Decoder {
  const uint8_t* next;  // the next payload byte
  const uint8_t* stop;  // the end of the payload
  uint32_t code;
  uint32_t range;

  // Narrows to the scaled slot [start, end) and normalises. False when the
  // payload ends before normalisation is done. A slot that leaves range
  // wide, as the common class does, returns at once.
  inline bool take(uint32_t start, uint32_t end) {
    code -= start;
    const uint32_t width = end - start;
    if (width >= kRangeBottom) {
      range = width;
      return true;
    }
    const int n = shifts_for(width);
    uint32_t bytes;  // the next two payload bytes, zeros past its end
    if (stop - next >= 2) [[likely]] {
      bytes = uint32_t(next[0]) << 8 | next[1];
    } else {
      if (stop - next < n) return false;
      bytes = next < stop ? uint32_t(next[0]) << 8 : 0;
    }
    code = code << (8 * n) | bytes >> (16 - 8 * n);
    range = width << (8 * n);
    next += n;
    return true;
  }

  // The same without the early return: for the group and offset decisions,
  // where whether range stays wide follows the data too closely for a
  // predictor. (No shift at all leaves code and range as they are.)
  inline bool take_shifting(uint32_t start, uint32_t end) {
    code -= start;
    const uint32_t width = end - start;
    const int n = shifts_for(width);
    uint32_t bytes;  // the next two payload bytes, zeros past its end
    if (stop - next >= 2) [[likely]] {
      bytes = uint32_t(next[0]) << 8 | next[1];
    } else {
      if (stop - next < n) return false;
      bytes = next < stop ? uint32_t(next[0]) << 8 : 0;
    }
    code = code << (8 * n) | bytes >> (16 - 8 * n);
    range = width << (8 * n);
    next += n;
    return true;
  }
};

// x >= bound ? a : b, by a conditional move: the slot that a decision's
// code falls in follows the data too closely for a branch predictor.
inline uint32_t pick_at_or_above(uint32_t x, uint32_t bound, uint32_t a, uint32_t b) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__("cmpl %[bound], %[x]\n\tcmovael %[a], %[b]"
          : [b] "+r"(b)
          : [x] "r"(x), [bound] "r"(bound), [a] "r"(a)
          : "cc");
  return b;
#else
  return x >= bound ? a : b;
#endif
}

// The scaled bounds of the slot that holds x, among the four slots between
// the non-decreasing bounds b0 .. b4, with b0 <= x < b4. The searches below
// compare x with every bound already, so the slot's start and end are
// chosen among them instead of being read and scaled again once the slot is
// known, which would lengthen the chain from one decision to the next.
struct ScaledSlot {
  uint32_t start, end;
};
inline ScaledSlot slot_of_four(uint32_t x, uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3,
                               uint32_t b4) {
  return {pick_at_or_above(x, b2, pick_at_or_above(x, b3, b3, b2), pick_at_or_above(x, b1, b1, b0)),
          pick_at_or_above(x, b2, pick_at_or_above(x, b3, b4, b3),
                           pick_at_or_above(x, b1, b2, b1))};
}

// One group decision. Beyond the scaled total (a damaged payload) the low
// 16 bits of the quotient pick the slot, as for every decision.
inline int decode_group(Decoder& d, const GroupSlots& slots) {
  const uint32_t r = divide_by_total(d.range, slots.total);
  const uint32_t c = d.code;
  const uint32_t scaled_total = r * slots.total;
  if (c < scaled_total) [[likely]] {
    // As for the classes: code is compared with the scaled slot starts
    // instead of waiting for a quotient. The frequent groups 0 .. 3 are
    // told apart from groups 4 .. 7 by a branch, which the predictor gets
    // right often enough to beat comparing all eight starts.
    const uint64_t lo = slots.lo_starts, hi = slots.hi_starts;
    const uint32_t start4 = r * lane(hi, 0);
    int g;
    ScaledSlot s;
    if (c < start4) {
      const uint32_t p1 = r * lane(lo, 1), p2 = r * lane(lo, 2), p3 = r * lane(lo, 3);
      g = int(p1 <= c) + int(p2 <= c) + int(p3 <= c);
      s = slot_of_four(c, 0, p1, p2, p3, start4);
    } else {
      const uint32_t p5 = r * lane(hi, 1), p6 = r * lane(hi, 2), p7 = r * lane(hi, 3);
      g = 4 + int(p5 <= c) + int(p6 <= c) + int(p7 <= c);
      s = slot_of_four(c, start4, p5, p6, p7, scaled_total);
    }
    return d.take_shifting(s.start, s.end) ? g : kRangeOverrun;
  }
  const uint32_t w = (c / r) & 0xFFFFu;
  if (w >= slots.total) return -kGroups;
  const int g = slots.find(w);
  const uint32_t start = r * slots.start(g);
  return d.take_shifting(start, start + r * slots.width(g)) ? g : kRangeOverrun;
}

#if TAVIK_RANGE_AVX2
// For the 8 slot bounds at x (plus add) times scale, one bit per bound: set
// where the product lies above code (compared unsigned).
inline uint32_t scaled_above8(const uint16_t* x, __m256i add, __m256i scale, __m256i code) {
  const __m256i bounds = _mm256_add_epi32(
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))), add);
  const __m256i scaled = _mm256_mullo_epi32(bounds, scale);
  const __m256i at_or_below = _mm256_cmpeq_epi32(_mm256_max_epu32(scaled, code), code);
  return ~uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(at_or_below))) & 0xFFu;
}

#endif

// One offset decision in group g, reciprocal being that of the group's
// total. The offset is the slot whose scaled bounds r * start <= code <
// r * end hold code: below the scaled total, that is the slot that the
// quotient w = code / r falls in, since w >= bound exactly when code >=
// r * bound, and every scaled bound up to the total fits 32 bits; so no
// division is needed. Beyond the scaled total (a damaged payload) the low
// 16 bits of the quotient pick the slot, as for every decision. Either way
// the search finds the block whose end is the first above the point, then
// the slot in it whose end is the first above it.
inline int decode_offset(Decoder& d, const Tables& t, uint64_t reciprocal, int g) {
  const uint32_t total = t.total(g);
  const uint32_t r = times_reciprocal(d.range, reciprocal);
  const uint32_t c = d.code;
  const uint32_t scaled_total = r * total;
  int b = 0, i;
  if (c < scaled_total) [[likely]] {
    if (g <= 3) {
      // The groups of 2 to 8 offsets: the slot ends at or below code
      // among the first seven, counted side by side, and the slot chosen
      // among them. Scaled ends past the group's last slot become all ones,
      // so that they stay non-decreasing and never lie at or below code
      // (the last slot's own end, ends[1] of the group of two and ends[3]
      // of the group of four, is the total). (A branch on the group size:
      // the short chain of the small groups pays for its mispredictions.)
      const uint16_t* ends = t.block(g, 0);
      const uint32_t past2 = 0u - uint32_t(g < 2), past3 = 0u - uint32_t(g < 3);
      const uint32_t q0 = r * ends[0], q1 = r * ends[1], q2 = r * ends[2] | past2,
                     q3 = r * ends[3] | past2, q4 = r * ends[4] | past3,
                     q5 = r * ends[5] | past3, q6 = r * ends[6] | past3;
      i = int(q0 <= c) + int(q1 <= c) + int(q2 <= c) + int(q3 <= c) + int(q4 <= c) +
          int(q5 <= c) + int(q6 <= c);
      const ScaledSlot lo = slot_of_four(c, 0, q0, q1, q2, q3);
      const ScaledSlot hi = slot_of_four(c, q3, q4, q5, q6, scaled_total);
      return d.take_shifting(pick_at_or_above(c, q3, hi.start, lo.start),
                             pick_at_or_above(c, q3, hi.end, lo.end))
                 ? i
                 : kRangeOverrun;
    } else {
      // The block: the block ends at or below code among the first seven,
      // counted side by side in scalar registers (a shorter chain than a
      // vector's round trip); those past the group's last block are masked
      // out, all of them for the group of one block.
      const uint16_t* block_ends = &t.block_end[g][Tables::kBase];
      const uint32_t in5 = 0u - uint32_t(g >= 5), in6 = 0u - uint32_t(g >= 6),
                     in7 = 0u - uint32_t(g >= 7);
      const uint32_t first = uint32_t(r * block_ends[0] <= c);
      const uint32_t second = uint32_t(r * block_ends[1] <= c) + uint32_t(r * block_ends[2] <= c);
      const uint32_t rest = uint32_t(r * block_ends[3] <= c) + uint32_t(r * block_ends[4] <= c) +
                            uint32_t(r * block_ends[5] <= c) + uint32_t(r * block_ends[6] <= c);
      b = int((first & in5) + (second & in6) + (rest & in7));
      // The slot among the block's 16: its last end lies above code.
      const uint16_t* ends = t.block(g, b);
      const uint32_t base = t.block_start(g, b);
#if TAVIK_RANGE_AVX2
      const __m256i code = _mm256_set1_epi32(int(c));
      const __m256i scale = _mm256_set1_epi32(int(r));
      const __m256i add = _mm256_set1_epi32(int(base));
      i = __builtin_ctz(scaled_above8(ends, add, scale, code) |
                        scaled_above8(ends + 8, add, scale, code) << 8 | 0x10000u);
#else
      // r * (base + end) <= code exactly when r * end <= code - r * base,
      // since the block's start lies at or below code.
      const uint32_t cb = c - r * base;
      uint32_t n = 0;
      for (int j = 0; j < Tables::kBlock - 1; ++j) n += uint32_t(r * ends[j] <= cb);
      i = int(n);
#endif
    }
  } else {
    const uint32_t w = (c / r) & 0xFFFFu;
    if (w >= total) [[unlikely]] return -Tables::count_of(g);
    b = count_at_or_below8(&t.block_end[g][Tables::kBase], w, kBlockStops[g]);
    i = count_at_or_below16(t.block(g, b), w - t.block_start(g, b), kSlotStops[g]);
  }
  const OffsetSlot s = offset_slot(t, g, b, i);
  return d.take_shifting(r * s.start, r * s.end) ? b * Tables::kBlock + i : kRangeOverrun;
}

// Codes one value with the tables and the histories as class_bits and
// group_ctx.
struct ValueEncoder {
  Encoder e;
  ClassGroupTables& pm;
  Tables& offsets;
  uint32_t class_bits;
  int group_ctx;
  uint64_t four, one;  // the tables of the next class blend (learn_class)

  // A branch for each class, as in the decoder, so that each codes and
  // learns its class with constants.
  [[gnu::always_inline]] inline void code(int v) {
    const ClassSlots c(four + one);
    const uint32_t r = divide_by_total(e.range, c.total);
    if (v == 0) {
      e.code_class0(r * c.start(1));
      class_bits = pm.learn_class(class_bits, 0, four, one);
      return;
    }
    if (v == 1) {
      e.code_scaled(r * c.start(1), r * c.start(2));
      class_bits = pm.learn_class(class_bits, 1, four, one);
      return;
    }
    e.code_scaled(r * c.start(2), r * c.total);
    class_bits = pm.learn_class(class_bits, 2, four, one);
    const int g = group_of[v];
    {
      // Group g's slot straight from the blend: its start sums the counts
      // below it (masks pick them) plus g, its width is its count plus one.
      const ClassGroupTables::GroupBlend b = pm.group_blend(group_ctx);
      const uint32_t rg = divide_by_total(e.range, b.total + kGroups);
      const uint32_t start = lane_sum((b.lo & kBelowLo[g]) + (b.hi & kBelowHi[g])) + uint32_t(g);
      const uint32_t width = lane(GroupSlots::pick(b.lo, b.hi, g), g & 3) + 1;
      const uint32_t scaled = rg * start;
      e.code_scaled(scaled, scaled + rg * width);
    }
    group_ctx = pm.learn_group(group_ctx, g);
    if (g == 0) return;
    const int o = v - 2 - group_base[g];
    e.code_offset(offsets, g, o);
    learn_offset(offsets, g, o);
  }
};

// The coding loop of range_encode_block over src[0 .. n) and EOB, from a
// cleared model. The values and EOB are coded by two calls, so that the
// loop over the values does not test for the end of the block in each step.
inline int encode_block(uint8_t* dst, const uint8_t* src, int n, Model& model, Histories& hist) {
  model_reset(model);
  const uint32_t class_bits = class_bits_of(hist);
  ValueEncoder v{Encoder{dst, dst, 0, kRangeStart}, model.tables, model.offsets, class_bits,
                 group_ctx_of(hist), model.tables.class4[class_bits],
                 model.tables.class1[class_bits & 3]};
  for (const uint8_t *p = src, *const end = src + n; p != end; ++p) v.code(*p);
  v.code(kEob);
  for (int d = 0; d < 4; ++d) hist.class_hist[d] = int(v.class_bits >> (6 - 2 * d) & 3);
  hist.group_hist[0] = v.group_ctx / 8;
  hist.group_hist[1] = v.group_ctx % 8;
  Encoder& e = v.e;
  for (int shift = 24; shift >= 0; shift -= 8) *e.at++ = uint8_t(e.low >> shift);
  return int(e.at - dst);
}

inline int decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len, Model& model,
                        Histories& hist, int* used) {
  model_reset(model);
  if (src_len < kInitialBytes) return kRangeOverrun;
  ClassGroupTables& pm = model.tables;
  Tables& offsets = model.offsets;
  uint32_t class_bits = class_bits_of(hist);
  uint64_t four = pm.class4[class_bits], one = pm.class1[class_bits & 3];
  int group_ctx = group_ctx_of(hist);
  // The reciprocal of each offset table's total, kept current as the tables
  // learn, so that an offset decision looks it up by group alone.
  uint64_t offset_reciprocal[kGroups];
  for (int g = 1; g < kGroups; ++g) offset_reciprocal[g] = kReciprocal[offsets.total(g)];
  offset_reciprocal[0] = 0;
  Decoder d{src + kInitialBytes, src + src_len, 0, kRangeStart};
  for (int i = 0; i < kInitialBytes; ++i) d.code = (d.code << 8) | src[i];
  uint8_t* out = dst;  // the next value's place
  uint8_t* const out_end = dst + dst_room;
  int result;
  for (;;) {
    // The class decision. Comparing code with the scaled slot ends gives the
    // class that the quotient code / r would select, without dividing. It is
    // written out here with a branch for each class: the predictor follows
    // runs of one class, a predicted class lets the next decision's table
    // loads start at once, and each branch learns its own constant class.
    const ClassSlots c(four + one);
    const uint32_t r = divide_by_total(d.range, c.total);
    const uint32_t end0 = r * c.start(1);
    const uint32_t end1 = r * c.start(2);
    const uint32_t end2 = r * c.total;
    if (d.code < end0) {
      if (!d.take(0, end0)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 0, four, one);
      if (out == out_end) {
        result = kRangeOverrun;
        break;
      }
      *out++ = 0;
      continue;
    }
    if (d.code < end1) {
      if (!d.take_shifting(end0, end1)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 1, four, one);
      if (out == out_end) {
        result = kRangeOverrun;
        break;
      }
      *out++ = 1;
      continue;
    }
    if (d.code >= end2) [[unlikely]] {
      // Beyond the scaled total (a damaged payload): the low 16 bits of the
      // quotient may still hit a slot.
      const uint32_t w = (d.code / r) & 0xFFFFu;
      if (w >= c.total) {
        result = -kClasses;
        break;
      }
      const int k = int(w >= c.start(1)) + int(w >= c.start(2));
      if (!d.take(k == 0 ? 0 : k == 1 ? end0 : end1, k == 0 ? end0 : k == 1 ? end1 : end2)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, k, four, one);
      if (k < 2) {
        if (out == out_end) {
          result = kRangeOverrun;
          break;
        }
        *out++ = uint8_t(k);
        continue;
      }
    } else {
      if (!d.take(end1, end2)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 2, four, one);
    }
    int v = 2;
    {
      const int g = decode_group(d, GroupSlots(pm.group_blend(group_ctx)));
      if (g < 0) {
        result = g;
        break;
      }
      group_ctx = pm.learn_group(group_ctx, g);
      if (g > 0) {
        const int o = decode_offset(d, offsets, offset_reciprocal[g], g);
        if (o < 0) {
          result = o;
          break;
        }
        learn_offset(offsets, g, o);
        offset_reciprocal[g] = kReciprocal[offsets.total(g)];
        v = o + group_base[g] + 2;
      }
    }
    if (v == kEob) {
      result = int(out - dst);
      break;
    }
    if (out == out_end) {
      result = kRangeOverrun;
      break;
    }
    *out++ = uint8_t(v);
  }
  for (int k = 0; k < 4; ++k) hist.class_hist[k] = int(class_bits >> (6 - 2 * k) & 3);
  hist.group_hist[0] = group_ctx / 8;
  hist.group_hist[1] = group_ctx % 8;
  if (used != nullptr) *used = int(d.next - src);
  return result;
}

}  // namespace
}  // namespace tavik
