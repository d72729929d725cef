// A packed working copy of the class and group counting tables, for the
// coding loop of one block. Every table's 16-bit counts sit in the lanes of
// 64-bit words, so blending two tables is one or two word additions and
// learning a symbol is one. The copy is loaded from a Model's FreqTables when
// a block starts and stored back when it ends, so that between blocks the
// Model reads exactly as if every decision had gone through class_update and
// group_update. (class_mix and group_mix are not rewritten by the loop; they
// have meaning only right after their blend functions.) The offset tables
// have a working copy of their own, PackedOffsets below. The histories
// travel through the loop as two small numbers (class_bits, group_ctx).
#pragma once

#include <array>
#include <cstdint>

#include "entropy/model.h"
#include "entropy/model_inline.h"

namespace tavik {

// Lane arithmetic on four 16-bit lanes of a 64-bit word. No lane ever
// exceeds 65,535 (see the bounds below), so adding packed words adds lane by
// lane, and multiplying by kPrefixLanes leaves in lane i the sum of lanes
// 0 .. i - 1.
inline constexpr uint64_t kEachLane = 0x0001000100010001u;
inline constexpr uint64_t kPrefixLanes = 0x0001000100010000u;
inline constexpr uint64_t kLowBits15 = 0x7FFF7FFF7FFF7FFFu;

// What the lanes hold at most: a table's count or total during an update
// (before it halves), a blend of two tables' counts, and a slot start or
// the coding total of a blend (the blend's counts plus one per symbol).
// The group search also needs every slot start of a blend below 2^15.
static_assert(model_inline::kMaxTableEntry <= 0xFFFF);
static_assert(model_inline::kMaxClassTotal <= 0xFFFF && model_inline::kMaxGroupTotal <= 0xFFFF);
static_assert(model_inline::kMaxGroupTotal < 0x8000, "GroupSlots::find compares below 2^15");
// The offset rows hold slot ends up to the coding total plus one increment,
// before the halving that the update may trigger.
static_assert(model_inline::kMaxOffsetTotal + model_inline::kOffsetInc <= 0xFFFF);

inline uint32_t lane(uint64_t word, int i) { return uint32_t(word >> (16 * i)) & 0xFFFFu; }
inline uint32_t lane_sum(uint64_t word) { return uint32_t((word * kEachLane) >> 48); }

// The class_bits of a class_ctx4 index: the same four classes at two bits
// each, the oldest in the top bits.
inline constexpr int kClassBitsRange = 256;
constexpr uint32_t class_bits_of(int ctx4) {
  return uint32_t((ctx4 / 27) << 6 | (ctx4 / 9 % 3) << 4 | (ctx4 / 3 % 3) << 2 | (ctx4 % 3));
}

// The limit of the class_ctx4 table by class_bits (entries that no index
// maps to are unused).
constexpr std::array<uint16_t, kClassBitsRange> make_class4_limits() {
  std::array<uint16_t, kClassBitsRange> limits{};
  for (int i = 0; i < kClassContexts; ++i) {
    limits[class_bits_of(i)] = uint16_t(model_inline::class_ctx4_limit(i));
  }
  return limits;
}
inline constexpr std::array<uint16_t, kClassBitsRange> kClass4Limit = make_class4_limits();

struct PackedModel {
  // Class tables: lanes 0 .. 2 count classes 0 .. 2, lane 3 is their total.
  // class4 is indexed by class_bits, the last four classes at two bits each
  // with the oldest in the top bits; class1 by the last class.
  uint64_t class4[kClassBitsRange];
  std::array<uint16_t, kClassBitsRange> class4_limit;  // kClass4Limit, kept beside the counts
  uint64_t class1[kClasses];

  // Group tables: lanes of lo count groups 0 .. 3, lanes of hi groups 4 .. 7.
  struct Group {
    uint64_t lo, hi;
    uint32_t total;
  };
  Group group2[kGroupContexts];  // indexed by group_ctx
  Group group0;

  // Copies the Model's tables in; returns the histories as class_bits and
  // group_ctx.
  void load(const Model& m, const Histories& h, uint32_t* class_bits, int* group_ctx) {
    for (int i = 0; i < kClassContexts; ++i) class4[class_bits_of(i)] = pack_class(&m.class_ctx4[i]);
    class4_limit = kClass4Limit;
    for (int k = 0; k < kClasses; ++k) class1[k] = pack_class(&m.class_ctx1[k]);
    for (int i = 0; i < kGroupContexts; ++i) group2[i] = pack_group(&m.group_ctx2[i]);
    group0 = pack_group(&m.group_ctx0);
    *class_bits = class_bits_of(model_inline::class_context(h));
    *group_ctx = model_inline::group_context(h);
  }

  // Copies the tables back into the Model, and the histories into h.
  void store(uint32_t class_bits, int group_ctx, Model& m, Histories& h) const {
    for (int i = 0; i < kClassContexts; ++i) unpack_class(class4[class_bits_of(i)], &m.class_ctx4[i]);
    for (int k = 0; k < kClasses; ++k) unpack_class(class1[k], &m.class_ctx1[k]);
    for (int d = 0; d < 4; ++d) h.class_hist[d] = int(class_bits >> (6 - 2 * d) & 3);
    for (int i = 0; i < kGroupContexts; ++i) unpack_group(group2[i], &m.group_ctx2[i]);
    unpack_group(group0, &m.group_ctx0);
    model_inline::set_group_context(h, group_ctx);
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
    const uint64_t add = inc * unit, high = 0 - uint64_t(g >> 2);  // chosen without a branch
    t.lo += add & ~high;
    t.hi += add & high;
    t.total += inc;
    if (t.total >= uint32_t(model_inline::kGroupLimit)) {
      t.lo = (t.lo >> 1) & kLowBits15;
      t.hi = (t.hi >> 1) & kLowBits15;
      t.total = lane_sum(t.lo) + lane_sum(t.hi);
    }
  }
};

// A working copy of the seven offset tables for the coding loop of one
// block, kept as slot bounds rather than counts: row g holds at kBase + i the
// end of offset i's slot (cum[i + 1] + i + 1), and at kBase - 1 a zero, the
// start of offset 0. So a slot's start and end are two neighbouring entries,
// the coding total is the end of the last slot, and learning offset o adds
// the increment to the ends from o on, a fixed number of whole 16-byte
// vectors per group. Loaded from a Model's FreqTables when a block starts and
// stored back, consistent, when it ends. Entries past a group's last slot
// in a vector take the additions too but are never read.
struct PackedOffsets {
  static constexpr int kBase = 8;
  static constexpr int kRow = kBase + 128;
  static constexpr int kLanes = 8;  // 16-bit lanes of a vector
  alignas(16) uint16_t row[kGroups][kRow];

  static constexpr int count_of(int g) { return 1 << g; }
  uint32_t start(int g, int o) const { return row[g][kBase - 1 + o]; }
  uint32_t end(int g, int o) const { return row[g][kBase + o]; }
  uint32_t total(int g) const { return row[g][kBase + count_of(g) - 1]; }
  const uint16_t* starts(int g) const { return &row[g][kBase - 1]; }

  void load(const Model& m) {
    for (int g = 1; g < kGroups; ++g) {
      const FreqTable* t = &m.offset_table[g];
      uint16_t* r = row[g];
      for (int i = 0; i < kRow; ++i) r[i] = 0;
      uint16_t running = 0;
      for (int i = 0; i < count_of(g); ++i) {
        running = uint16_t(running + t->freq[i] + 1);
        r[kBase + i] = running;
      }
    }
  }

  void store(Model& m) const {
    for (int g = 1; g < kGroups; ++g) {
      FreqTable* t = &m.offset_table[g];
      const int count = count_of(g);
      for (int i = 0; i < count; ++i) {
        t->freq[i] = uint16_t(end(g, i) - start(g, i) - 1);
        t->cum[i] = uint16_t(start(g, i) - uint32_t(i));
      }
      t->cum[count] = uint16_t(total(g) - uint32_t(count));
    }
  }

  // freq_table_update on the slot bounds, which all stay current: the same
  // counts and total, and the same halving.
  void learn(int g, int o) {
    typedef uint16_t Lanes __attribute__((vector_size(16)));
    const int count = count_of(g);
    const int vectors = (count + kLanes - 1) / kLanes;
    Lanes index = {0, 1, 2, 3, 4, 5, 6, 7};
    const Lanes first = Lanes{} + uint16_t(o);
    const Lanes inc = Lanes{} + uint16_t(model_inline::kOffsetInc);
    uint16_t* ends = &row[g][kBase];
    for (int v = 0; v < vectors; ++v) {
      Lanes x;
      __builtin_memcpy(&x, ends + kLanes * v, sizeof x);
      x += inc & Lanes(index >= first);
      __builtin_memcpy(ends + kLanes * v, &x, sizeof x);
      index += kLanes;
    }
    if (total(g) - uint32_t(count) >= uint32_t(model_inline::kOffsetLimit)) halve(g);
  }

 private:
  void halve(int g) {
    uint16_t* ends = &row[g][kBase];
    uint32_t old_start = 0, running = 0;
    for (int i = 0; i < count_of(g); ++i) {
      const uint32_t freq = (ends[i] - old_start - 1) >> 1;
      old_start = ends[i];
      running += freq + 1;
      ends[i] = uint16_t(running);
    }
  }
};

}  // namespace tavik
