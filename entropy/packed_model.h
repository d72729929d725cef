// A packed working copy of the class and group counting tables, for the
// coding loop of one block. Every table's 16-bit counts sit in the lanes of
// 64-bit words, so blending two tables is one or two word additions and
// learning a symbol is one. The copy is loaded from the FreqTables when a
// block starts and stored back when it ends, so that between blocks the
// model reads exactly as if every decision had gone through class_update and
// group_update. (class_mix and group_mix are not rewritten by the loop; they
// have meaning only right after their blend functions.) The offset tables
// are used in place. The histories travel through the loop as two small
// numbers (class_bits, group_ctx) that it keeps in registers.
#pragma once

#include <cstdint>

#include "entropy/model.h"
#include "entropy/model_inline.h"

namespace tavik {

// Lane arithmetic on four 16-bit lanes of a 64-bit word. No lane ever
// exceeds 65,535 (the largest blended count or total is 1,030), so adding
// packed words adds lane by lane, and multiplying by kPrefixLanes leaves in
// lane i the sum of lanes 0 .. i - 1.
inline constexpr uint64_t kEachLane = 0x0001000100010001u;
inline constexpr uint64_t kPrefixLanes = 0x0001000100010000u;
inline constexpr uint64_t kLowBits15 = 0x7FFF7FFF7FFF7FFFu;

inline uint32_t lane(uint64_t word, int i) { return uint32_t(word >> (16 * i)) & 0xFFFFu; }
inline uint32_t lane_sum(uint64_t word) { return uint32_t((word * kEachLane) >> 48); }

struct PackedModel {
  // Class tables: lanes 0 .. 2 count classes 0 .. 2, lane 3 is their total.
  // class4 is indexed by class_bits, the last four classes at two bits each
  // with the oldest in the top bits; class1 by the last class.
  static constexpr int kClassBitsRange = 256;
  uint64_t class4[kClassBitsRange];
  uint16_t class4_limit[kClassBitsRange];
  uint64_t class1[model_inline::kClasses];

  // Group tables: lanes of lo count groups 0 .. 3, lanes of hi groups 4 .. 7.
  struct Group {
    uint64_t lo, hi;
    uint32_t total;
  };
  Group group2[model_inline::kGroupContexts];  // indexed by group_ctx
  Group group0;

  static uint32_t class_bits_of(int ctx4) {
    return uint32_t((ctx4 / 27) << 6 | (ctx4 / 9 % 3) << 4 | (ctx4 / 3 % 3) << 2 | (ctx4 % 3));
  }

  // Copies the FreqTables in; returns the histories as class_bits and
  // group_ctx.
  void load(uint32_t* class_bits, int* group_ctx) {
    for (int i = 0; i < model_inline::kClassContexts; ++i) {
      const uint32_t bits = class_bits_of(i);
      class4[bits] = pack_class(class_ctx4[i]);
      class4_limit[bits] = class_ctx4[i]->limit;
    }
    for (int k = 0; k < model_inline::kClasses; ++k) class1[k] = pack_class(class_ctx1[k]);
    for (int i = 0; i < model_inline::kGroupContexts; ++i) group2[i] = pack_group(group_ctx2[i]);
    group0 = pack_group(group_ctx0);
    *class_bits = class_bits_of(model_inline::class_context());
    *group_ctx = model_inline::group_context();
  }

  // Copies the tables and histories back.
  void store(uint32_t class_bits, int group_ctx) const {
    for (int i = 0; i < model_inline::kClassContexts; ++i) {
      unpack_class(class4[class_bits_of(i)], class_ctx4[i]);
    }
    for (int k = 0; k < model_inline::kClasses; ++k) unpack_class(class1[k], class_ctx1[k]);
    for (int d = 0; d < 4; ++d) class_hist[d] = int(class_bits >> (6 - 2 * d) & 3);
    for (int i = 0; i < model_inline::kGroupContexts; ++i) unpack_group(group2[i], group_ctx2[i]);
    unpack_group(group0, group_ctx0);
    model_inline::set_group_context(group_ctx);
  }

  // The blended class counts for the next decision (lane 3: their total).
  uint64_t class_blend(uint32_t class_bits) const {
    return class4[class_bits] + class1[class_bits & 3];
  }

  // Learns class k in the tables just blended; returns the new class_bits.
  uint32_t learn_class(uint32_t class_bits, int k) {
    const uint64_t unit = uint64_t(1) << (16 * k) | uint64_t(1) << 48;
    uint64_t& a = class4[class_bits];
    a += model_inline::kClassCtx4Inc * unit;
    if ((a >> 48) >= class4_limit[class_bits]) a = halve_class(a);
    uint64_t& b = class1[class_bits & 3];
    b += model_inline::kClassCtx1Inc * unit;
    if ((b >> 48) >= uint32_t(model_inline::kClassCtx1Limit)) b = halve_class(b);
    return (class_bits << 2 | uint32_t(k)) & 0xFFu;
  }

  // The blended group counts; total is their sum.
  struct GroupBlend {
    uint64_t lo, hi;
    uint32_t total;
  };
  GroupBlend group_blend(int group_ctx) const {
    const Group& a = group2[group_ctx];
    return {a.lo + group0.lo, a.hi + group0.hi, a.total + group0.total};
  }

  // Learns group g in the tables just blended; returns the new group_ctx.
  int learn_group(int group_ctx, int g) {
    const uint64_t unit = uint64_t(1) << (16 * (g & 3));
    add_group(group2[group_ctx], g, model_inline::kGroupCtx2Inc, unit);
    add_group(group0, g, model_inline::kGroupCtx0Inc, unit);
    return (group_ctx << 3 | g) & 63;
  }

 private:
  static uint64_t pack_class(const FreqTable* t) {
    return uint64_t(t->freq[0]) | uint64_t(t->freq[1]) << 16 | uint64_t(t->freq[2]) << 32 |
           uint64_t(t->cum[3]) << 48;
  }
  static void unpack_class(uint64_t word, FreqTable* t) {
    for (int i = 0; i < 3; ++i) t->freq[i] = uint16_t(lane(word, i));
    t->cum[3] = uint16_t(lane(word, 3));
  }
  static Group pack_group(const FreqTable* t) {
    Group g{0, 0, t->cum[kGroups]};
    for (int i = 0; i < 4; ++i) {
      g.lo |= uint64_t(t->freq[i]) << (16 * i);
      g.hi |= uint64_t(t->freq[i + 4]) << (16 * i);
    }
    return g;
  }
  static void unpack_group(const Group& g, FreqTable* t) {
    for (int i = 0; i < 4; ++i) {
      t->freq[i] = uint16_t(lane(g.lo, i));
      t->freq[i + 4] = uint16_t(lane(g.hi, i));
    }
    t->cum[kGroups] = uint16_t(g.total);
  }

  // freq_table_halve on packed counts: halve lanes 0 .. 2, total their sum.
  static uint64_t halve_class(uint64_t word) {
    const uint64_t halved = (word >> 1) & (kLowBits15 >> 16);
    return halved | uint64_t(lane_sum(halved)) << 48;
  }

  static void add_group(Group& t, int g, uint32_t inc, uint64_t unit) {
    (g < 4 ? t.lo : t.hi) += inc * unit;
    t.total += inc;
    if (t.total >= uint32_t(model_inline::kGroupLimit)) {
      t.lo = (t.lo >> 1) & kLowBits15;
      t.hi = (t.hi >> 1) & kLowBits15;
      t.total = lane_sum(t.lo) + lane_sum(t.hi);
    }
  }
};

}  // namespace tavik
