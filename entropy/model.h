// Symbol model of the entropy coder. Every value 0 .. 256 (256 is EOB) splits
// into a class (0, 1 or 2), for class 2 a group (0 .. 7), and for groups 1 .. 7
// an offset inside the group. Each class and group decision codes with the
// sum of two adaptive tables: a context table chosen by recent decisions and
// one that ignores them (for the classes: one chosen by the last class
// alone). Each offset decision codes with its group's table.
//
// An adaptive table keeps a count per symbol, raised by a fixed increment
// each time the symbol is seen and halved (remainders dropped) whenever the
// table's total reaches its limit; every symbol codes with its count plus
// one, in symbol order.
//
// The state is in two parts. A Model holds every table; the coder clears its
// counts at the start of each block, so a Model carries nothing from one
// block to the next and any Model can code any block. Histories hold the
// classes and groups last decided; they run on through the blocks of a file,
// and they are all that one block hands to the next.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavik {

inline constexpr int kEob = 256;
inline constexpr int kClasses = 3;
inline constexpr int kGroups = 8;
inline constexpr int kClassContexts = 81;  // 3^4 histories of four classes
inline constexpr int kGroupContexts = 64;  // 8^2 histories of two groups

// Values in each group, and the values from 2 up that lie in the groups
// before it: the first value of group g is group_base[g] + 2.
inline constexpr std::array<int, kGroups> group_size = {1, 2, 4, 8, 16, 32, 64, 128};
inline constexpr std::array<int, kGroups> group_base = {0, 1, 3, 7, 15, 31, 63, 127};

// The group of each value 2 .. 256 (entries 0 and 1 are 0 and unused): the
// groups in order, each taking the next group_size[g] values.
constexpr std::array<int, kEob + 1> make_group_of() {
  std::array<int, kEob + 1> of{};
  int v = 2;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < group_size[g]; ++i) of[v++] = g;
  }
  return of;
}
inline constexpr std::array<int, kEob + 1> group_of = make_group_of();
static_assert(group_base[kGroups - 1] + group_size[kGroups - 1] + 2 == kEob + 1,
              "the groups cover exactly the values 2 .. 256");

// The decisions last made: the last four classes, oldest first, and the
// groups of the last two values of class 2, older first. All zero at the
// start of a file; each block starts with what the block before it left.
struct Histories {
  int class_hist[4] = {0, 0, 0, 0};
  int group_hist[2] = {0, 0};
  friend bool operator==(const Histories&, const Histories&) = default;
};

namespace model_params {

// Limits and increments of the tables. A context of four classes none of
// which is 0 sees long stretches of values of 1 and more and keeps a longer
// memory.
constexpr int kClassCtx4Limit = 320;
constexpr int kClassCtx4LimitNoZero = 512;
constexpr int kClassCtx4Inc = 2;
constexpr int kClassCtx1Limit = 320;
constexpr int kClassCtx1Inc = 14;
constexpr int kGroupLimit = 512;  // the context and the context-free table
constexpr int kGroupCtx2Inc = 4;
constexpr int kGroupCtx0Inc = 12;
constexpr int kOffsetLimit = 2048;
constexpr int kOffsetInc = 4;

// The limit of the table of four classes h0 h1 h2 h3 (oldest first) whose
// base-3 number 27 h0 + 9 h1 + 3 h2 + h3 is index: the higher one when none
// of the four classes is 0.
constexpr int class_ctx4_limit(int index) {
  for (int d = 0; d < 4; ++d, index /= 3) {
    if (index % 3 == 0) return kClassCtx4Limit;
  }
  return kClassCtx4LimitNoZero;
}

// The largest number a count or total of a table with this limit and
// increment ever holds: a total stays below the limit between updates, and
// an update adds the increment before it halves.
constexpr int max_table_entry(int limit, int increment) { return limit - 1 + increment; }

// The largest coding total of each kind of decision: every symbol codes with
// its count plus one, each table's total stays below its limit, and the
// class and group decisions code with the sum of two tables.
constexpr int kMaxClassTotal = (std::max(kClassCtx4Limit, kClassCtx4LimitNoZero) - 1) +
                               (kClassCtx1Limit - 1) + kClasses;
constexpr int kMaxGroupTotal = (kGroupLimit - 1) + (kGroupLimit - 1) + kGroups;
constexpr int kMaxOffsetTotal = (kOffsetLimit - 1) + group_size[kGroups - 1];
constexpr int kMaxTotal = std::max({kMaxClassTotal, kMaxGroupTotal, kMaxOffsetTotal});
// The figures that comments elsewhere quote.
static_assert(kMaxClassTotal == 833 && kMaxGroupTotal == 1030 && kMaxOffsetTotal == 2175);

// No count or total of a table ever leaves 16 bits, even during an update.
constexpr int kMaxTableEntry = std::max(
    {max_table_entry(kClassCtx4LimitNoZero, kClassCtx4Inc),
     max_table_entry(kClassCtx4Limit, kClassCtx4Inc), max_table_entry(kClassCtx1Limit, kClassCtx1Inc),
     max_table_entry(kGroupLimit, kGroupCtx2Inc), max_table_entry(kGroupLimit, kGroupCtx0Inc),
     max_table_entry(kOffsetLimit, kOffsetInc)});
static_assert(kMaxTableEntry <= 0xFFFF, "counts and totals are 16-bit");
// A blend sums two tables' counts, each below its limit.
static_assert(kMaxClassTotal <= 0xFFFF && kMaxGroupTotal <= 0xFFFF, "blends are 16-bit");

}  // namespace model_params

// --- The tables, packed for the coding loops ------------------------------

// Lane arithmetic on four 16-bit lanes of a 64-bit word. No lane ever
// exceeds 65,535 (see the bounds above), so adding packed words adds lane by
// lane, and multiplying by kPrefixLanes leaves in lane i the sum of lanes
// 0 .. i - 1.
inline constexpr uint64_t kEachLane = 0x0001000100010001u;
inline constexpr uint64_t kPrefixLanes = 0x0001000100010000u;
inline constexpr uint64_t kLowBits15 = 0x7FFF7FFF7FFF7FFFu;

inline uint32_t lane(uint64_t word, int i) { return uint32_t(word >> (16 * i)) & 0xFFFFu; }
inline uint32_t lane_sum(uint64_t word) { return uint32_t((word * kEachLane) >> 48); }

// The last four classes at two bits each, the oldest in the top bits: the
// index of a class table of four classes.
inline constexpr int kClassBitsRange = 256;
constexpr uint32_t class_bits_of(const Histories& h) {
  return uint32_t(h.class_hist[0] << 6 | h.class_hist[1] << 4 | h.class_hist[2] << 2 |
                  h.class_hist[3]);
}
// The last two groups as a base-8 number: the index of a group context table.
constexpr int group_ctx_of(const Histories& h) { return 8 * h.group_hist[0] + h.group_hist[1]; }

// The limit of each class table of four classes by class_bits (entries that
// no history maps to are unused).
constexpr std::array<uint16_t, kClassBitsRange> make_class4_limits() {
  std::array<uint16_t, kClassBitsRange> limits{};
  for (int i = 0; i < kClassContexts; ++i) {
    const Histories h{{i / 27, i / 9 % 3, i / 3 % 3, i % 3}, {0, 0}};
    limits[class_bits_of(h)] = uint16_t(model_params::class_ctx4_limit(i));
  }
  return limits;
}
inline constexpr std::array<uint16_t, kClassBitsRange> kClass4Limit = make_class4_limits();

// The class and group tables. Every table's 16-bit counts sit in the lanes
// of 64-bit words, so blending two tables is one or two word additions and
// learning a symbol is one.
struct ClassGroupTables {
  // Class tables: lanes 0 .. 2 count classes 0 .. 2, lane 3 is their total.
  // class4 is indexed by class_bits; class1 by the last class.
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

  void clear() {
    for (uint64_t& w : class4) w = 0;
    class4_limit = kClass4Limit;
    for (uint64_t& w : class1) w = 0;
    for (Group& t : group2) t = Group{0, 0, 0};
    group0 = Group{0, 0, 0};
  }

  // Learns class k in the tables of the blend for class_bits, four (its
  // class4 table) and one (its class1 table, that of the last class: their
  // sum is the blend); returns the new class_bits, and four and one move on
  // to its tables. The coding loops keep four and one in registers: a table
  // just learnt that the next blend takes again (after the same class, or
  // four equal classes) stays in its register instead of going through
  // memory, whose store-to-load latency would chain the decisions.
  uint32_t learn_class(uint32_t class_bits, int k, uint64_t& four, uint64_t& one) {
    const uint64_t unit = uint64_t(1) << (16 * k) | uint64_t(1) << 48;
    // A table halves once in tens of learns: the halvings are laid out
    // away from the common path, which then runs on without a jump.
    four += model_params::kClassCtx4Inc * unit;
    if ((four >> 48) >= class4_limit[class_bits]) [[unlikely]] four = halve_class(four);
    class4[class_bits] = four;
    one += model_params::kClassCtx1Inc * unit;
    if ((one >> 48) >= uint32_t(model_params::kClassCtx1Limit)) [[unlikely]] {
      one = halve_class(one);
    }
    class1[class_bits & 3] = one;
    const uint32_t next = (class_bits << 2 | uint32_t(k)) & 0xFFu;
    if (next != class_bits) four = class4[next];
    if ((class_bits & 3) != uint32_t(k)) one = class1[k];
    return next;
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
    add_group(group2[group_ctx], g, model_params::kGroupCtx2Inc, unit);
    add_group(group0, g, model_params::kGroupCtx0Inc, unit);
    return (group_ctx << 3 | g) & 63;
  }

  // Halves lanes 0 .. 2 of a class table and totals them in lane 3.
  static uint64_t halve_class(uint64_t word) {
    const uint64_t halved = (word >> 1) & (kLowBits15 >> 16);
    return halved | uint64_t(lane_sum(halved)) << 48;
  }

 private:
  static void add_group(Group& t, int g, uint32_t inc, uint64_t unit) {
    const uint64_t add = inc * unit, high = 0 - uint64_t(g >> 2);  // chosen without a branch
    t.lo += add & ~high;
    t.hi += add & high;
    t.total += inc;
    if (t.total >= uint32_t(model_params::kGroupLimit)) {
      t.lo = (t.lo >> 1) & kLowBits15;
      t.hi = (t.hi >> 1) & kLowBits15;
      t.total = lane_sum(t.lo) + lane_sum(t.hi);
    }
  }
};

// The seven offset tables, kept as slot bounds rather than counts, in two
// levels so that every group takes the same work: the offsets of a group
// fall in blocks of 16 (the groups of 2, 4 and 8 offsets in one block of
// their size). For each block, ends holds the end of each of its slots
// (cum[i + 1] + i + 1 of the table) less the start of the block; for each
// group, block_end holds at kBase + j the end of block j's last slot, and at
// kBase - 1 a zero, the start of block 0. So a slot's start and end are the
// block's start plus two neighbouring entries of its block, the coding total
// is the end of the group's last block, and learning offset o adds the
// increment to the slot ends of its block from o on and to the ends of the
// blocks from its own on: one vector each. Entries past a group's last block
// or a block's last slot take the additions too but are never read.
struct OffsetTables {
  static constexpr int kBlock = 16;       // slots of a block
  static constexpr int kMaxBlocks = 8;    // blocks of the largest group
  static constexpr int kBase = 8;
  static constexpr int kBlocks = 18;      // 1 + 1 + 1 + 1 + 2 + 4 + 8 blocks of groups 1 .. 7

  static constexpr int count_of(int g) { return 1 << g; }
  static constexpr int blocks_of(int g) { return g <= 4 ? 1 : 1 << (g - 4); }
  static constexpr int first_block(int g) { return g <= 4 ? g - 1 : (1 << (g - 4)) + 2; }
  // The same by table lookup, for the coding loops: a branch on the group
  // would mispredict with it.
  static constexpr std::array<uint8_t, kGroups> kBlocksOf = {1, 1, 1, 1, 1, 2, 4, 8};
  static constexpr std::array<uint8_t, kGroups> kFirstBlock = {0, 0, 1, 2, 3, 4, 6, 10};

  alignas(32) uint16_t ends[kBlocks][kBlock];
  alignas(16) uint16_t block_end[kGroups][kBase + kMaxBlocks];  // row 0 unused

  const uint16_t* block(int g, int b) const { return ends[kFirstBlock[g] + b]; }
  uint16_t* block(int g, int b) { return ends[kFirstBlock[g] + b]; }
  uint32_t block_start(int g, int b) const { return block_end[g][kBase - 1 + b]; }
  uint32_t total(int g) const { return block_end[g][kBase - 1 + kBlocksOf[g]]; }
  // The end of offset o's slot, and its start.
  uint32_t end(int g, int o) const {
    return block_start(g, o / kBlock) + block(g, o / kBlock)[o % kBlock];
  }
  uint32_t start(int g, int o) const {
    const int i = o % kBlock;
    return block_start(g, o / kBlock) + (i == 0 ? 0u : uint32_t(block(g, o / kBlock)[i - 1]));
  }

  // Every count zero: each slot one wide.
  void clear() {
    for (int g = 1; g < kGroups; ++g) {
      const int size = std::min(count_of(g), kBlock);
      for (int b = 0; b < blocks_of(g); ++b) {
        for (int i = 0; i < kBlock; ++i) block(g, b)[i] = uint16_t(i + 1);
      }
      for (int j = 0; j < kBase + kMaxBlocks; ++j) {
        block_end[g][j] = uint16_t(j < kBase ? 0 : size * (j - kBase + 1));
      }
    }
    for (uint16_t& e : block_end[0]) e = 0;
  }

  // Rebuilds group g's bounds from counts halved (remainders dropped); the
  // rare branch of learning.
  void halve(int g) {
    uint32_t running = 0;
    for (int b = 0; b < blocks_of(g); ++b) {
      uint16_t* e = block(g, b);
      const int size = std::min(count_of(g), kBlock);
      uint32_t old_start = 0, in_block = 0;
      for (int i = 0; i < size; ++i) {
        const uint32_t freq = (e[i] - old_start - 1) >> 1;
        old_start = e[i];
        in_block += freq + 1;
        e[i] = uint16_t(in_block);
      }
      running += in_block;
      block_end[g][kBase + b] = uint16_t(running);
    }
  }
};
static_assert(OffsetTables::first_block(kGroups - 1) + OffsetTables::blocks_of(kGroups - 1) ==
              OffsetTables::kBlocks);
constexpr bool offset_block_tables_agree() {
  for (int g = 1; g < kGroups; ++g) {
    if (OffsetTables::kBlocksOf[g] != OffsetTables::blocks_of(g) ||
        OffsetTables::kFirstBlock[g] != OffsetTables::first_block(g)) {
      return false;
    }
  }
  return true;
}
static_assert(offset_block_tables_agree());
// The bounds stay within 16 bits: slot ends reach the coding total plus one
// increment before the halving that an update may trigger.
static_assert(model_params::kMaxOffsetTotal + model_params::kOffsetInc <= 0xFFFF);

// Every table of the model, with its counts in the object itself (about
// 6 KB, no other memory). Make one per thread that codes; its counts are
// unset until model_reset (which both coders call first).
struct Model {
  ClassGroupTables tables;
  OffsetTables offsets;
};

// Clears every table.
void model_reset(Model& model);

// Moves hist on as coding values[0 .. n) and EOB from it would, without
// coding: exactly what range_encode_block and range_decode_block do to their
// histories. Looks at the last three values for the classes and back to the
// last value of 2 or more for the groups; where the block has fewer, the
// earlier histories fill in.
void advance_histories(Histories& hist, const uint8_t* values, int n);

}  // namespace tavik
