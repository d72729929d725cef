#include "entropy/range_coder.h"

#include "entropy/model.h"
#include "entropy/model_inline.h"

namespace tavik {

namespace {

// Normalisation keeps range at or above 2^24, so one decision's quotient is
// at least 2^24 / 2,175 and its slot never collapses to zero width.
constexpr uint32_t kRangeBottom = 1u << 24;
constexpr uint32_t kRangeStart = 0xFFFFFFFFu;
constexpr int kInitialBytes = 4;
constexpr int kClasses = 3;

inline void carry_into(uint8_t* buf, int pos) {
  while (pos > 0) {
    if (++buf[--pos] != 0) return;
  }
}

struct Encoder {
  uint8_t* dst;
  int pos;
  uint32_t low;
  uint32_t range;

  // Codes the slot [start, start + width) of a coding total.
  inline void code(uint32_t start, uint32_t width, uint32_t total) {
    const uint32_t r = range / total;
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
    code(slot_start(t, s), slot_width(t, s), coding_total(t));
  }
};

struct Decoder {
  const uint8_t* src;
  int pos;
  int len;
  uint32_t code;
  uint32_t range;
  uint32_t r;  // quotient of the decision in progress

  // Starts a decision: the low 16 bits of the quotient that locate the slot.
  inline uint32_t target(uint32_t total) {
    r = range / total;
    return (code / r) & 0xFFFFu;
  }

  // Ends the decision on the slot [start, start + width). False when the
  // payload ends before normalisation is done.
  inline bool take(uint32_t start, uint32_t width) {
    code -= r * start;
    range = r * width;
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
// Needs a power-of-two symbol count, which every model table has.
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

// The same for the three classes.
inline int find_class(const FreqTable* t, uint32_t w) {
  const uint16_t* cum = t->cum;
  if (w < uint32_t(cum[1]) + 1) return 0;
  if (w < uint32_t(cum[2]) + 2) return 1;
  if (w < uint32_t(cum[3]) + 3) return 2;
  return -1;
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
  namespace m = model_inline;
  model_reset();
  Encoder e{dst, 0, 0, kRangeStart};
  for (int j = 0; j <= n; ++j) {
    const int v = j < n ? src[j] : kEob;
    const int k = v < 2 ? v : 2;
    e.code(m::class_mix_table(), k);
    m::class_update(k);
    if (k < 2) continue;
    const int g = group_of[v];
    e.code(m::group_mix_table(), g);
    m::group_update(g);
    if (g == 0) continue;
    // Offset tables stay consistent after every offset_update.
    FreqTable* t = offset_table[g];
    const int o = v - 2 - group_base[g];
    e.code(t, o);
    m::offset_update(t, o);
  }
  for (int shift = 24; shift >= 0; shift -= 8) dst[e.pos++] = uint8_t(e.low >> shift);
  return e.pos;
}

int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len) {
  namespace m = model_inline;
  model_reset();
  if (src_len < kInitialBytes) return kRangeOverrun;
  Decoder d{src, kInitialBytes, src_len, 0, kRangeStart, 0};
  for (int i = 0; i < kInitialBytes; ++i) d.code = (d.code << 8) | src[i];
  int count = 0;
  for (;;) {
    const FreqTable* ct = m::class_mix_table();
    const int k = find_class(ct, d.target(coding_total(ct)));
    if (k < 0) return -kClasses;
    if (!d.take(slot_start(ct, k), slot_width(ct, k))) return kRangeOverrun;
    m::class_update(k);
    int v = k;
    if (k == 2) {
      const FreqTable* gt = m::group_mix_table();
      const int g = find_bisect(gt, d.target(coding_total(gt)));
      if (g < 0) return -kGroups;
      if (!d.take(slot_start(gt, g), slot_width(gt, g))) return kRangeOverrun;
      m::group_update(g);
      if (g > 0) {
        FreqTable* t = offset_table[g];
        const int o = find_bisect(t, d.target(coding_total(t)));
        if (o < 0) return -int(t->count);
        if (!d.take(slot_start(t, o), slot_width(t, o))) return kRangeOverrun;
        m::offset_update(t, o);
        v = o + group_base[g] + 2;
      }
    }
    if (v == kEob) return count;
    if (count >= dst_room) return kRangeOverrun;
    dst[count++] = uint8_t(v);
  }
}

}  // namespace tavik
