#include "entropy/model.h"

#include <cstring>

#include "entropy/model_inline.h"

namespace tavik {

using namespace model_inline;  // the table parameters

Model::Model() {
  // Class tables: the 81 by four classes, the 3 by one, then the blend.
  int t = 0;
  for (int i = 0; i < kClassContexts; ++i, ++t) {
    class_ctx4[i] = freq_table_over(class_freq_[t], class_cum_[t], kClasses, class_ctx4_limit(i),
                                    kClassCtx4Inc);
  }
  for (int i = 0; i < kClasses; ++i, ++t) {
    class_ctx1[i] = freq_table_over(class_freq_[t], class_cum_[t], kClasses, kClassCtx1Limit,
                                    kClassCtx1Inc);
  }
  class_mix = freq_table_over(class_freq_[t], class_cum_[t], kClasses, kClassMixLimit, kClassMixInc);

  t = 0;
  for (int i = 0; i < kGroupContexts; ++i, ++t) {
    group_ctx2[i] = freq_table_over(group_freq_[t], group_cum_[t], kGroups, kGroupLimit,
                                    kGroupCtx2Inc);
  }
  group_ctx0 = freq_table_over(group_freq_[t], group_cum_[t], kGroups, kGroupLimit, kGroupCtx0Inc);
  ++t;
  group_mix = freq_table_over(group_freq_[t], group_cum_[t], kGroups, kGroupLimit, kGroupMixInc);

  offset_table[0] = FreqTable{};  // group 0 holds one value and has no offset
  uint16_t* freq = offset_freq_;
  uint16_t* cum = offset_cum_;
  for (int g = 1; g < kGroups; ++g) {
    offset_table[g] = freq_table_over(freq, cum, group_size[g], kOffsetLimit, kOffsetInc);
    freq += group_size[g];
    cum += group_size[g] + 1;
  }
}

void model_reset(Model& model) {
  for (FreqTable& t : model.class_ctx4) freq_table_clear(&t);
  for (FreqTable& t : model.class_ctx1) freq_table_clear(&t);
  for (FreqTable& t : model.group_ctx2) freq_table_clear(&t);
  freq_table_clear(&model.group_ctx0);
  for (int g = 1; g < kGroups; ++g) freq_table_clear(&model.offset_table[g]);
}

FreqTable* class_mix_table(Model& model, const Histories& hist) {
  const int ctx = class_context(hist);
  return blend<kClasses>(&model.class_mix, &model.class_ctx4[ctx], &model.class_ctx1[ctx % 3]);
}

void class_update(Model& model, Histories& hist, int k) {
  const int ctx = class_context(hist);
  learn_class(model, ctx, k);
  set_class_context(hist, next_class_context(ctx, k));
}

FreqTable* group_mix_table(Model& model, const Histories& hist) {
  return blend<kGroups>(&model.group_mix, &model.group_ctx2[group_context(hist)],
                        &model.group_ctx0);
}

void group_update(Model& model, Histories& hist, int g) {
  const int ctx = group_context(hist);
  learn_group(model, ctx, g);
  set_group_context(hist, next_group_context(ctx, g));
}

FreqTable* offset_cum_table(Model& model, int g) {
  rebuild_cum(&model.offset_table[g]);
  return &model.offset_table[g];
}

void advance_histories(Histories& hist, const uint8_t* values, int n) {
  // The classes: the old four, then those of the last (at most) three
  // values, then EOB's; the last four of them remain.
  int classes[8];
  int count = 0;
  for (int h : hist.class_hist) classes[count++] = h;
  for (int j = n < 3 ? 0 : n - 3; j < n; ++j) classes[count++] = values[j] < 2 ? values[j] : 2;
  classes[count++] = 2;
  std::memcpy(hist.class_hist, classes + count - 4, sizeof hist.class_hist);

  // The groups: that of the last value of class 2 (the older history's
  // newest when the block has none), then EOB's.
  int last = n - 1;
  while (last >= 0 && values[last] < 2) --last;
  hist.group_hist[0] = last >= 0 ? group_of[values[last]] : hist.group_hist[1];
  hist.group_hist[1] = group_of[kEob];
}

}  // namespace tavik
