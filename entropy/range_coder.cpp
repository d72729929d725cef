#include "entropy/range_coder.h"

#include <array>

#include "entropy/model.h"
#include "entropy/model_inline.h"
#include "entropy/packed_model.h"

namespace tavik {

namespace {

namespace m = model_inline;
using model_inline::kClasses;

// Normalisation keeps range at or above 2^24, so one decision's quotient is
// at least 2^24 / kMaxTotal and its slot never collapses to zero width.
constexpr uint32_t kRangeBottom = 1u << 24;
constexpr uint32_t kRangeStart = 0xFFFFFFFFu;
constexpr int kInitialBytes = 4;
// The largest coding total of any decision: (2,048 - 1) + 128 for an offset
// table; class and group totals stay at or below 833 and 1,030.
constexpr uint32_t kMaxTotal = 2175;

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
// total in lane 3): starts in lanes 0 .. 2 of starts, in units of one count.
struct ClassSlots {
  uint64_t counts;
  uint64_t starts;
  uint32_t total;
  explicit ClassSlots(uint64_t blend)
      : counts(blend),
        starts(blend * kPrefixLanes + 0x0000000200010000u),
        total(uint32_t(blend >> 48) + kClasses) {}
  uint32_t start(int k) const { return lane(starts, k); }
  uint32_t width(int k) const { return lane(counts, k) + 1; }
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
  uint32_t start(int g) const { return lane(g < 4 ? lo_starts : hi_starts, g & 3); }
  uint32_t width(int g) const { return lane(g < 4 ? counts.lo : counts.hi, g & 3) + 1; }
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

struct Encoder {
  uint8_t* dst;
  int pos;
  uint32_t low;
  uint32_t range;

  // Codes the slot [start, start + width) of a coding total, with r the
  // quotient range / total.
  inline void code_scaled(uint32_t r, uint32_t start, uint32_t width) {
    const uint32_t p = r * start;
    if (p > ~low) carry_into(dst, pos);  // low + p leaves the 32-bit window
    low += p;
    range = r * width;
    while (range < kRangeBottom) {
      dst[pos++] = uint8_t(low >> 24);
      low <<= 8;
      range <<= 8;
    }
  }

  inline void code(const FreqTable* t, int s) {
    code_scaled(divide_by_total(range, coding_total(t)), slot_start(t, s), slot_width(t, s));
  }

  template <typename Slots>
  inline void code_slot(const Slots& slots, int s) {
    code_scaled(divide_by_total(range, slots.total), slots.start(s), slots.width(s));
  }
};

struct Decoder {
  const uint8_t* src;
  int pos;
  int len;
  uint32_t code;
  uint32_t range;

  // Narrows to the scaled slot [scaled_start, scaled_start + scaled_width).
  // False when the payload ends before normalisation is done.
  inline bool take_scaled(uint32_t scaled_start, uint32_t scaled_width) {
    code -= scaled_start;
    range = scaled_width;
    while (range < kRangeBottom) {
      if (pos >= len) return false;
      code = (code << 8) | src[pos++];
      range <<= 8;
    }
    return true;
  }
};

// The symbol of a consistent table whose slot holds w, found by bisection
// over the slot starts (which strictly increase); -1 at or beyond the total.
// Needs a power-of-two symbol count, which the group and offset tables have.
inline int find_bisect(const FreqTable* t, uint32_t w) {
  if (w >= coding_total(t)) return -1;
  const uint16_t* cum = t->cum;
  int lo = 0;
  for (int step = t->count >> 1; step > 0; step >>= 1) {
    const int mid = lo + step;
    if (uint32_t(cum[mid]) + uint32_t(mid) <= w) lo = mid;
  }
  return lo;
}

// One decision with a consistent table of a power-of-two symbol count: the
// symbol, or -count when no slot holds the quotient, or kRangeOverrun.
inline int decode_with(Decoder& d, const FreqTable* t) {
  const uint32_t r = divide_by_total(d.range, coding_total(t));
  const int s = find_bisect(t, (d.code / r) & 0xFFFFu);
  if (s < 0) return -int(t->count);
  if (!d.take_scaled(r * slot_start(t, s), r * slot_width(t, s))) return kRangeOverrun;
  return s;
}

// One class decision. Comparing code with the scaled slot ends gives the
// symbol that the quotient code / r would select, without dividing; only a
// code beyond the scaled total (a damaged payload) takes the quotient, whose
// low 16 bits may still hit a slot.
inline int decode_class(Decoder& d, const ClassSlots& c) {
  const uint32_t r = divide_by_total(d.range, c.total);
  const uint32_t end0 = r * c.start(1);
  const uint32_t end1 = r * c.start(2);
  const uint32_t end2 = r * c.total;
  uint32_t past0, past1;  // all ones when k >= 1, k >= 2
  if (d.code < end2) [[likely]] {
    past0 = 0u - uint32_t(d.code >= end0);
    past1 = 0u - uint32_t(d.code >= end1);
  } else {
    const uint32_t w = (d.code / r) & 0xFFFFu;
    if (w >= c.total) return -kClasses;
    past0 = 0u - uint32_t(w >= c.start(1));
    past1 = 0u - uint32_t(w >= c.start(2));
  }
  // Selected with masks: a branch on k here would mispredict as often as
  // the classes change.
  const uint32_t start = (end0 & past0 & ~past1) | (end1 & past1);
  const uint32_t end = (end0 & ~past0) | (end1 & past0 & ~past1) | (end2 & past1);
  const int k = int(past0 & 1) + int(past1 & 1);
  return d.take_scaled(start, end - start) ? k : kRangeOverrun;
}

// One group decision.
inline int decode_group(Decoder& d, const GroupSlots& slots) {
  const uint32_t r = divide_by_total(d.range, slots.total);
  const uint32_t w = (d.code / r) & 0xFFFFu;
  if (w >= slots.total) return -kGroups;
  const int g = slots.find(w);
  return d.take_scaled(r * slots.start(g), r * slots.width(g)) ? g : kRangeOverrun;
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

int range_encode_block(uint8_t* dst, const uint8_t* src, int n) {
  model_reset();
  PackedModel pm;
  uint32_t class_bits;
  int group_ctx;
  pm.load(&class_bits, &group_ctx);
  Encoder e{dst, 0, 0, kRangeStart};
  for (int j = 0; j <= n; ++j) {
    const int v = j < n ? src[j] : kEob;
    const int k = v < 2 ? v : 2;
    e.code_slot(ClassSlots(pm.class_blend(class_bits)), k);
    class_bits = pm.learn_class(class_bits, k);
    if (k < 2) continue;
    const int g = group_of[v];
    e.code_slot(GroupSlots(pm.group_blend(group_ctx)), g);
    group_ctx = pm.learn_group(group_ctx, g);
    if (g == 0) continue;
    // Offset tables stay consistent through offset_update.
    FreqTable* t = offset_table[g];
    const int o = v - 2 - group_base[g];
    e.code(t, o);
    m::offset_update(t, o);
  }
  pm.store(class_bits, group_ctx);
  for (int shift = 24; shift >= 0; shift -= 8) dst[e.pos++] = uint8_t(e.low >> shift);
  return e.pos;
}

int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len) {
  model_reset();
  if (src_len < kInitialBytes) return kRangeOverrun;
  PackedModel pm;
  uint32_t class_bits;
  int group_ctx;
  pm.load(&class_bits, &group_ctx);
  Decoder d{src, kInitialBytes, src_len, 0, kRangeStart};
  for (int i = 0; i < kInitialBytes; ++i) d.code = (d.code << 8) | src[i];
  int count = 0;
  int result;
  for (;;) {
    const int k = decode_class(d, ClassSlots(pm.class_blend(class_bits)));
    if (k < 0) {
      result = k;
      break;
    }
    class_bits = pm.learn_class(class_bits, k);
    int v = k;
    if (k == 2) {
      const int g = decode_group(d, GroupSlots(pm.group_blend(group_ctx)));
      if (g < 0) {
        result = g;
        break;
      }
      group_ctx = pm.learn_group(group_ctx, g);
      if (g > 0) {
        FreqTable* t = offset_table[g];
        const int o = decode_with(d, t);
        if (o < 0) {
          result = o;
          break;
        }
        m::offset_update(t, o);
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
  pm.store(class_bits, group_ctx);
  return result;
}

}  // namespace tavik
