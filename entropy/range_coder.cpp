#include "entropy/range_coder.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "entropy/model.h"
#include "entropy/model_inline.h"
#include "entropy/packed_model.h"

namespace tavik {

namespace {

namespace m = model_inline;

// Normalisation keeps range at or above 2^24, so one decision's quotient is
// at least 2^24 / kMaxTotal and its slot never collapses to zero width.
constexpr uint32_t kRangeBottom = 1u << 24;
constexpr uint32_t kRangeStart = 0xFFFFFFFFu;
constexpr int kInitialBytes = 4;
// The largest coding total of any decision: (2,048 - 1) + 128 for an offset
// table; class and group totals are at most 833 and 1,030.
constexpr uint32_t kMaxTotal = uint32_t(m::kMaxTotal);

// A decision leaves range at least its quotient, range / total rounded
// down, and two shifts of a byte must bring that back to 2^24 (shifts_for
// takes no more than two).
static_assert(kRangeBottom / kMaxTotal >= (kRangeBottom >> 16), "two shifts restore range");

// The bound behind max_payload_length: the bits that one value (a class, a
// group and an offset decision at their largest totals) costs at most,
// against 8 * 3.85 bits of payload per value. A decision with coding total T
// shrinks the interval by at most T / (1 - T / 2^24) (range_coder.h).
constexpr double worst_value_shrinkage() {
  double shrink = 1;
  for (const double total : {double(m::kMaxClassTotal), double(m::kMaxGroupTotal),
                             double(m::kMaxOffsetTotal)}) {
    shrink *= total / (1 - total / double(kRangeBottom));
  }
  return shrink;
}
// log2 of x >= 1, to within 2^-30: the integer part by halving, then one
// fraction bit per squaring.
constexpr double log2_of(double x) {
  double bits = 0;
  while (x >= 2) x /= 2, bits += 1;
  double bit = 0.5;
  for (int i = 0; i < 30; ++i, bit /= 2) {
    x *= x;
    if (x >= 2) x /= 2, bits += bit;
  }
  return bits;
}
static_assert(log2_of(worst_value_shrinkage()) + 1e-6 <
                  8.0 * double(kPayloadBytesPerValueX100) / 100.0,
              "max_payload_length covers the costliest value");

__extension__ typedef unsigned __int128 Product128;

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
constexpr std::array<uint64_t, kMaxTotal + 1> kReciprocal = make_reciprocals();

inline uint32_t divide_by_total(uint32_t x, uint32_t total) {
  return uint32_t((Product128(x) * kReciprocal[total]) >> 64);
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
  PackedModel::GroupBlend counts;
  uint64_t lo_starts, hi_starts;
  uint32_t total;
  explicit GroupSlots(const PackedModel::GroupBlend& blend)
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

struct Encoder {
  uint8_t* dst;
  int pos;
  uint32_t low;
  uint32_t range;

  // Codes the scaled slot [start, end) of a decision, the slot's bounds in
  // units of one count times the quotient range / total.
  // Both bytes that a normalisation can shift out are written; pos moves
  // over the ones shifted. Every byte at pos or pos + 1 lies inside the
  // payload, since the four bytes of the final low follow the last shifted
  // one, and a later decision overwrites the bytes not taken.
  inline void code_scaled(uint32_t start, uint32_t end) {
    if (start > ~low) carry_into(dst, pos);  // low + start leaves the 32-bit window
    low += start;
    const uint32_t width = end - start;
    const int n = shifts_for(width);
    dst[pos] = uint8_t(low >> 24);
    dst[pos + 1] = uint8_t(low >> 16);
    pos += n;
    low <<= 8 * n;
    range = width << (8 * n);
  }

  inline void code_offset(const PackedOffsets& offsets, int g, int o) {
    const uint32_t r = divide_by_total(range, offsets.total(g));
    code_scaled(r * offsets.start(g, o), r * offsets.end(g, o));
  }
};

struct Decoder {
  const uint8_t* src;
  int pos;
  int len;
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
    uint32_t next;  // the next two payload bytes, zeros past its end
    if (pos + 2 <= len) [[likely]] {
      next = uint32_t(src[pos]) << 8 | src[pos + 1];
    } else {
      if (pos + n > len) return false;
      next = pos < len ? uint32_t(src[pos]) << 8 : 0;
    }
    code = code << (8 * n) | next >> (16 - 8 * n);
    range = width << (8 * n);
    pos += n;
    return true;
  }
};

// One group decision. Beyond the scaled total (a damaged payload) the low
// 16 bits of the quotient pick the slot, as for every decision.
inline int decode_group(Decoder& d, const GroupSlots& slots) {
  const uint32_t r = divide_by_total(d.range, slots.total);
  int g;
  if (d.code < r * slots.total) [[likely]] {
    // As for the classes: code is compared with the scaled slot starts
    // instead of waiting for a quotient. The frequent groups 0 .. 3 are
    // told apart by branches, which the predictor gets right often enough
    // to beat counting the starts at or below code; groups 4 .. 7 count.
    const uint64_t lo = slots.lo_starts, hi = slots.hi_starts;
    const uint32_t c = d.code;
    if (c < r * lane(lo, 2)) {
      g = c < r * lane(lo, 1) ? 0 : 1;
    } else if (c < r * lane(hi, 0)) {
      g = c < r * lane(lo, 3) ? 2 : 3;
    } else {
      g = 4 + int(r * lane(hi, 1) <= c) + int(r * lane(hi, 2) <= c) + int(r * lane(hi, 3) <= c);
    }
  } else {
    const uint32_t w = (d.code / r) & 0xFFFFu;
    if (w >= slots.total) return -kGroups;
    g = slots.find(w);
  }
  const uint32_t start = r * slots.start(g);
  return d.take(start, start + r * slots.width(g)) ? g : kRangeOverrun;
}

// One offset decision in group g, reciprocals[g] being the reciprocal of
// the group's total: the slot starts strictly increase, and the offset is
// the number of them at or below the point, less one. While code lies below
// the scaled total, start <= code / r exactly when r * start <= code, so the
// quotient is never formed; beyond it (a damaged payload) the low 16 bits of
// the quotient pick the slot.
inline int decode_offset(Decoder& d, const PackedOffsets& offsets, const uint64_t* reciprocals,
                         int g) {
  const int count = PackedOffsets::count_of(g);
  const uint16_t* starts = offsets.starts(g);  // starts[count] is the total
  const uint32_t total = starts[count];
  const uint32_t r = uint32_t((Product128(d.range) * reciprocals[g]) >> 64);
  int lo = 0;
  if (d.code < r * total) [[likely]] {
    const uint32_t c = d.code;
    if (g <= 3) {
      // The small groups count the starts at or below code among their
      // first eight, side by side and without a loop whose length varies
      // with the group. Entries past a group's last start are masked out.
      const uint32_t in2 = 0u - uint32_t(g >= 2), in3 = 0u - uint32_t(g >= 3);
      const uint32_t first = uint32_t(r * starts[1] <= c);
      const uint32_t second = uint32_t(r * starts[2] <= c) + uint32_t(r * starts[3] <= c);
      const uint32_t rest = uint32_t(r * starts[4] <= c) + uint32_t(r * starts[5] <= c) +
                            uint32_t(r * starts[6] <= c) + uint32_t(r * starts[7] <= c);
      lo = int(first + (second & in2) + (rest & in3));
    } else {
#if defined(__SSE2__)
      // The large groups (16 .. 128 offsets) compare every slot end with
      // the quotient at once: one division costs less than a bisection
      // whose branches a spread of offsets mispredicts. start <= c / r
      // exactly when r * start <= c; the quotient is below the total,
      // which fits a signed 16-bit lane, as every slot bound does. The
      // ends of offsets 0 .. count - 1 fill whole vectors; lo counts those
      // at or below the quotient (the last one, the total, never is).
      const __m128i q = _mm_set1_epi16(static_cast<short>(c / r));
      const uint16_t* ends = starts + 1;
      __m128i above = _mm_setzero_si128();
      for (int v = 0; v < count; v += PackedOffsets::kLanes) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(ends + v));
        above = _mm_sub_epi16(above, _mm_cmpgt_epi16(x, q));
      }
      __m128i sum = _mm_madd_epi16(above, _mm_set1_epi16(1));
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
      sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
      lo = count - _mm_cvtsi128_si32(sum);
#else
      for (int step = count >> 1; step > 0; step >>= 1) {  // a bisection
        const int mid = lo + step;
        if (r * starts[mid] <= c) lo = mid;
      }
#endif
    }
  } else {
    const uint32_t w = (d.code / r) & 0xFFFFu;
    if (w >= total) return -count;
    for (int step = count >> 1; step > 0; step >>= 1) {
      const int mid = lo + step;
      if (starts[mid] <= w) lo = mid;
    }
  }
  return d.take(r * starts[lo], r * starts[lo + 1]) ? lo : kRangeOverrun;
}

}  // namespace

void carry_propagate(uint8_t* buf, int pos) { carry_into(buf, pos); }

int freq_table_find(const FreqTable* t, uint32_t q) {
  const uint32_t w = q & 0xFFFFu;
  for (int i = 0; i < t->count; ++i) {
    if (slot_start(t, i) <= w && w < slot_start(t, i) + slot_width(t, i)) return i;
  }
  return -1;
}

namespace {

// The coding loop of range_encode_block over src[0 .. n) and EOB, with the
// histories as class_bits and group_ctx. Kept out of line: the Model and
// Histories that the caller stores back afterwards would otherwise hold two
// registers through the loop.
[[gnu::noinline]] void encode_values(Encoder& e, PackedModel& pm, PackedOffsets& offsets,
                                     const uint8_t* src, int n, uint32_t* class_bits_io,
                                     int* group_ctx_io) {
  uint32_t class_bits = *class_bits_io;
  int group_ctx = *group_ctx_io;
  // One value: a branch for each class, as in the decoder, so that each
  // codes and learns its class with constants. The values and EOB are
  // coded by two calls, so that the loop over the values does not test for
  // the end of the block in each step.
  auto code_value = [&](int v) __attribute__((always_inline)) {
    const ClassSlots c(pm.class_blend(class_bits));
    const uint32_t r = divide_by_total(e.range, c.total);
    if (v == 0) {
      e.code_scaled(0, r * c.start(1));
      class_bits = pm.learn_class(class_bits, 0);
      return;
    }
    if (v == 1) {
      e.code_scaled(r * c.start(1), r * c.start(2));
      class_bits = pm.learn_class(class_bits, 1);
      return;
    }
    e.code_scaled(r * c.start(2), r * c.total);
    class_bits = pm.learn_class(class_bits, 2);
    const int g = group_of[v];
    {
      // Group g's slot straight from the blend: its start sums the counts
      // below it (masks pick them) plus g, its width is its count plus one.
      const PackedModel::GroupBlend b = pm.group_blend(group_ctx);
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
    offsets.learn(g, o);
  };
  for (int j = 0; j < n; ++j) code_value(src[j]);
  code_value(kEob);
  *class_bits_io = class_bits;
  *group_ctx_io = group_ctx;
}

}  // namespace

int range_encode_block(uint8_t* dst, const uint8_t* src, int n, Model& model, Histories& hist) {
  model_reset(model);
  PackedModel pm;
  uint32_t class_bits;
  int group_ctx;
  pm.load(model, hist, &class_bits, &group_ctx);
  PackedOffsets offsets;
  offsets.load(model);
  Encoder e{dst, 0, 0, kRangeStart};
  encode_values(e, pm, offsets, src, n, &class_bits, &group_ctx);
  pm.store(class_bits, group_ctx, model, hist);
  offsets.store(model);
  for (int shift = 24; shift >= 0; shift -= 8) dst[e.pos++] = uint8_t(e.low >> shift);
  return e.pos;
}

int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len, Model& model,
                       Histories& hist) {
  model_reset(model);
  if (src_len < kInitialBytes) return kRangeOverrun;
  PackedModel pm;
  uint32_t class_bits;
  int group_ctx;
  pm.load(model, hist, &class_bits, &group_ctx);
  PackedOffsets offsets;
  offsets.load(model);
  // The reciprocal of each offset table's total, kept current as the tables
  // learn, so that an offset decision looks it up by group alone.
  uint64_t offset_reciprocal[kGroups];
  for (int g = 1; g < kGroups; ++g) offset_reciprocal[g] = kReciprocal[offsets.total(g)];
  offset_reciprocal[0] = 0;
  Decoder d{src, kInitialBytes, src_len, 0, kRangeStart};
  for (int i = 0; i < kInitialBytes; ++i) d.code = (d.code << 8) | src[i];
  int count = 0;
  int result;
  for (;;) {
    // The class decision. Comparing code with the scaled slot ends gives the
    // class that the quotient code / r would select, without dividing. It is
    // written out here with a branch for each class: the predictor follows
    // runs of one class, a predicted class lets the next decision's table
    // loads start at once, and each branch learns its own constant class.
    const ClassSlots c(pm.class_blend(class_bits));
    const uint32_t r = divide_by_total(d.range, c.total);
    const uint32_t end0 = r * c.start(1);
    const uint32_t end1 = r * c.start(2);
    const uint32_t end2 = r * c.total;
    if (d.code < end0) {
      if (!d.take(0, end0)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 0);
      if (count >= dst_room) {
        result = kRangeOverrun;
        break;
      }
      dst[count++] = 0;
      continue;
    }
    if (d.code < end1) {
      if (!d.take(end0, end1)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 1);
      if (count >= dst_room) {
        result = kRangeOverrun;
        break;
      }
      dst[count++] = 1;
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
      class_bits = pm.learn_class(class_bits, k);
      if (k < 2) {
        if (count >= dst_room) {
          result = kRangeOverrun;
          break;
        }
        dst[count++] = uint8_t(k);
        continue;
      }
    } else {
      if (!d.take(end1, end2)) {
        result = kRangeOverrun;
        break;
      }
      class_bits = pm.learn_class(class_bits, 2);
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
        const int o = decode_offset(d, offsets, offset_reciprocal, g);
        if (o < 0) {
          result = o;
          break;
        }
        offsets.learn(g, o);
        offset_reciprocal[g] = kReciprocal[offsets.total(g)];
        v = o + group_base[g] + 2;
      }
    }
    if (v == kEob) {
      result = count;
      break;
    }
    if (count >= dst_room) {
      result = kRangeOverrun;
      break;
    }
    dst[count++] = uint8_t(v);
  }
  pm.store(class_bits, group_ctx, model, hist);
  offsets.store(model);
  return result;
}

}  // namespace tavik
