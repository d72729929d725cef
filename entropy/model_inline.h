// Inline bodies of the model's per-decision rules, shared by the public
// functions of model.cpp and the coding loops of range_coder.cpp. The loops
// keep the histories as two context numbers in registers and store them back
// at the end of a block; both forms carry exactly the same information.
#pragma once

#include "entropy/model.h"

namespace tavik::model_inline {

constexpr int kClasses = 3;
constexpr int kClassContexts = 81;  // 3^4 histories of four classes
constexpr int kGroupContexts = 64;  // 8^2 histories of two groups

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

// The last four classes as a base-3 number, oldest class most significant:
// the index of the class_ctx4 table; its last digit indexes class_ctx1.
inline int class_context() {
  return 27 * class_hist[0] + 9 * class_hist[1] + 3 * class_hist[2] + class_hist[3];
}
inline void set_class_context(int ctx) {
  class_hist[0] = ctx / 27;
  class_hist[1] = ctx / 9 % 3;
  class_hist[2] = ctx / 3 % 3;
  class_hist[3] = ctx % 3;
}
inline int next_class_context(int ctx, int k) { return ctx % 27 * 3 + k; }

// The last two groups as a base-8 number: the index of the group_ctx2 table.
inline int group_context() { return 8 * group_hist[0] + group_hist[1]; }
inline void set_group_context(int ctx) {
  group_hist[0] = ctx / 8;
  group_hist[1] = ctx % 8;
}
inline int next_group_context(int ctx, int g) { return ctx % 8 * 8 + g; }

// The tables that learn a decision are the ones blended for it.
inline void learn_class(int ctx, int k) {
  freq_table_update(class_ctx4[ctx], k);
  freq_table_update(class_ctx1[ctx % 3], k);
}
inline void learn_group(int ctx, int g) {
  freq_table_update(group_ctx2[ctx], g);
  freq_table_update(group_ctx0, g);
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
