// Inline bodies of the model's per-decision operations. model.cpp builds its
// public functions from them and the coding loops of range_coder.cpp call
// them directly, so a decision costs no call.
#pragma once

#include "entropy/model.h"

namespace tavik::model_inline {

// The last four classes as a base-3 number, oldest class most significant.
inline int class_ctx4_index() {
  return 27 * class_hist[0] + 9 * class_hist[1] + 3 * class_hist[2] + class_hist[3];
}
inline int group_ctx2_index() { return 8 * group_hist[0] + group_hist[1]; }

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

inline FreqTable* class_mix_table() {
  return blend<3>(class_mix, class_ctx4[class_ctx4_index()], class_ctx1[class_hist[3]]);
}

inline void class_update(int k) {
  freq_table_update(class_ctx4[class_ctx4_index()], k);
  freq_table_update(class_ctx1[class_hist[3]], k);
  class_hist[0] = class_hist[1];
  class_hist[1] = class_hist[2];
  class_hist[2] = class_hist[3];
  class_hist[3] = k;
}

inline FreqTable* group_mix_table() {
  return blend<kGroups>(group_mix, group_ctx2[group_ctx2_index()], group_ctx0);
}

inline void group_update(int g) {
  freq_table_update(group_ctx2[group_ctx2_index()], g);
  freq_table_update(group_ctx0, g);
  group_hist[0] = group_hist[1];
  group_hist[1] = g;
}

// Sets cum[0 .. count] to the running sums of freq.
inline void rebuild_cum(FreqTable* t) {
  uint16_t running = 0;
  for (int i = 0; i < t->count; ++i) {
    t->cum[i] = running;
    running = uint16_t(running + t->freq[i]);
  }
  t->cum[t->count] = running;
}

// freq_table_update for an offset table that keeps every cum entry current,
// so that the table stays consistent between decisions and needs no rebuild
// before the next one. Leaves the same freq and cum[count] as
// freq_table_update followed by a rebuild.
inline void offset_update(FreqTable* t, int o) {
  const uint16_t inc = t->increment;
  t->freq[o] = uint16_t(t->freq[o] + inc);
  uint16_t* cum = t->cum;
  for (int i = o + 1; i <= t->count; ++i) cum[i] = uint16_t(cum[i] + inc);
  if (cum[t->count] >= t->limit) {
    for (int i = 0; i < t->count; ++i) t->freq[i] = uint16_t(t->freq[i] >> 1);
    rebuild_cum(t);
  }
}

}  // namespace tavik::model_inline
