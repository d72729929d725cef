// Inline bodies of the model's per-decision rules, shared by the public
// functions of model.cpp and the coding loops of range_coder.cpp, and the
// table parameters with the bounds that follow from them. The loops keep the
// histories as two context numbers in registers and store them back at the
// end of a block; both forms carry exactly the same information.
#pragma once

#include <algorithm>
#include <cstdint>

#include "entropy/model.h"

namespace tavik::model_inline {

// Limits and increments of the tables. A context of four classes none of
// which is 0 sees long stretches of values of 1 and more and keeps a longer
// memory.
constexpr int kClassCtx4Limit = 320;
constexpr int kClassCtx4LimitNoZero = 512;
constexpr int kClassCtx4Inc = 2;
constexpr int kClassCtx1Limit = 320;
constexpr int kClassCtx1Inc = 14;
constexpr int kClassMixLimit = 320;  // never updated: stored only
constexpr int kClassMixInc = 4;
constexpr int kGroupLimit = 512;  // the context, context-free and mix tables
constexpr int kGroupCtx2Inc = 4;
constexpr int kGroupCtx0Inc = 12;
constexpr int kGroupMixInc = 4;
constexpr int kOffsetLimit = 2048;
constexpr int kOffsetInc = 4;

// The limit of class_ctx4[index]: the higher one when none of the index's
// four base-3 digits (the classes of its history) is 0.
constexpr int class_ctx4_limit(int index) {
  for (int d = 0; d < 4; ++d, index /= 3) {
    if (index % 3 == 0) return kClassCtx4Limit;
  }
  return kClassCtx4LimitNoZero;
}

// --- Bounds --------------------------------------------------------------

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

// --- Histories as context numbers ----------------------------------------

// The last four classes as a base-3 number, oldest class most significant:
// the index of the class_ctx4 table; its last digit indexes class_ctx1.
inline int class_context(const Histories& h) {
  return 27 * h.class_hist[0] + 9 * h.class_hist[1] + 3 * h.class_hist[2] + h.class_hist[3];
}
inline void set_class_context(Histories& h, int ctx) {
  h.class_hist[0] = ctx / 27;
  h.class_hist[1] = ctx / 9 % 3;
  h.class_hist[2] = ctx / 3 % 3;
  h.class_hist[3] = ctx % 3;
}
inline int next_class_context(int ctx, int k) { return ctx % 27 * 3 + k; }

// The last two groups as a base-8 number: the index of the group_ctx2 table.
inline int group_context(const Histories& h) { return 8 * h.group_hist[0] + h.group_hist[1]; }
inline void set_group_context(Histories& h, int ctx) {
  h.group_hist[0] = ctx / 8;
  h.group_hist[1] = ctx % 8;
}
inline int next_group_context(int ctx, int g) { return ctx % 8 * 8 + g; }

// --- Rules ---------------------------------------------------------------

// The tables that learn a decision are the ones blended for it.
inline void learn_class(Model& m, int ctx, int k) {
  freq_table_update(&m.class_ctx4[ctx], k);
  freq_table_update(&m.class_ctx1[ctx % 3], k);
}
inline void learn_group(Model& m, int ctx, int g) {
  freq_table_update(&m.group_ctx2[ctx], g);
  freq_table_update(&m.group_ctx0, g);
}

// Rewrites mix (kCount symbols) as the sum of a and b, with every cum entry.
template <int kCount>
inline FreqTable* blend(FreqTable* mix, const FreqTable* a, const FreqTable* b) {
  uint16_t running = 0;
  mix->cum[0] = 0;
  for (int i = 0; i < kCount; ++i) {
    mix->freq[i] = uint16_t(a->freq[i] + b->freq[i]);
    running = uint16_t(running + mix->freq[i]);
    mix->cum[i + 1] = running;
  }
  return mix;
}

// Sets cum[0 .. count] to the running sums of freq. (The loop copies the
// table's fields first: a store through a uint16_t pointer could change
// them as far as the compiler knows.)
inline void rebuild_cum(FreqTable* t) {
  const int count = t->count;
  const uint16_t* freq = t->freq;
  uint16_t* cum = t->cum;
  uint16_t running = 0;
  for (int i = 0; i < count; ++i) {
    cum[i] = running;
    running = uint16_t(running + freq[i]);
  }
  cum[count] = running;
}

}  // namespace tavik::model_inline
