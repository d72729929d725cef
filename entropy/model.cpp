#include "entropy/model.h"

#include "entropy/model_inline.h"

namespace tavik {

const int group_size[kGroups] = {1, 2, 4, 8, 16, 32, 64, 128};
const int group_base[kGroups] = {0, 1, 3, 7, 15, 31, 63, 127};
int group_of[kEob + 1];

int class_hist[4];
int group_hist[2];

FreqTable* class_ctx4[81];
FreqTable* class_ctx1[3];
FreqTable* class_mix;
FreqTable* group_ctx2[64];
FreqTable* group_ctx0;
FreqTable* group_mix;
FreqTable* offset_table[kGroups];

namespace {

using namespace model_inline;  // the table parameters

bool has_no_zero_digit(int index) {
  for (int d = 0; d < 4; ++d, index /= 3) {
    if (index % 3 == 0) return false;
  }
  return true;
}

void create_tables() {
  int v = 2;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < group_size[g]; ++i) group_of[v++] = g;
  }
  for (int i = 0; i < kClassContexts; ++i) {
    const int limit = has_no_zero_digit(i) ? kClassCtx4LimitNoZero : kClassCtx4Limit;
    class_ctx4[i] = freq_table_new(kClasses, limit, kClassCtx4Inc);
  }
  for (int i = 0; i < kClasses; ++i) {
    class_ctx1[i] = freq_table_new(kClasses, kClassCtx1Limit, kClassCtx1Inc);
  }
  class_mix = freq_table_new(kClasses, kClassMixLimit, kClassMixInc);
  for (int i = 0; i < kGroupContexts; ++i) {
    group_ctx2[i] = freq_table_new(kGroups, kGroupLimit, kGroupCtx2Inc);
  }
  group_ctx0 = freq_table_new(kGroups, kGroupLimit, kGroupCtx0Inc);
  group_mix = freq_table_new(kGroups, kGroupLimit, kGroupMixInc);
  offset_table[0] = nullptr;  // group 0 holds one value and has no offset
  for (int g = 1; g < kGroups; ++g) {
    offset_table[g] = freq_table_new(group_size[g], kOffsetLimit, kOffsetInc);
  }
}

}  // namespace

void model_init() {
  if (class_mix == nullptr) create_tables();
  for (int& h : class_hist) h = 0;
  for (int& h : group_hist) h = 0;
}

void model_reset() {
  for (FreqTable* t : class_ctx4) freq_table_clear(t);
  for (FreqTable* t : class_ctx1) freq_table_clear(t);
  for (FreqTable* t : group_ctx2) freq_table_clear(t);
  freq_table_clear(group_ctx0);
  for (int g = 1; g < kGroups; ++g) freq_table_clear(offset_table[g]);
}

FreqTable* class_mix_table() {
  const int ctx = model_inline::class_context();
  return model_inline::blend<kClasses>(class_mix, class_ctx4[ctx], class_ctx1[ctx % 3]);
}

void class_update(int k) {
  const int ctx = model_inline::class_context();
  model_inline::learn_class(ctx, k);
  model_inline::set_class_context(model_inline::next_class_context(ctx, k));
}

FreqTable* group_mix_table() {
  return model_inline::blend<kGroups>(group_mix, group_ctx2[model_inline::group_context()],
                                      group_ctx0);
}

void group_update(int g) {
  const int ctx = model_inline::group_context();
  model_inline::learn_group(ctx, g);
  model_inline::set_group_context(model_inline::next_group_context(ctx, g));
}

FreqTable* offset_cum_table(int g) {
  model_inline::rebuild_cum(offset_table[g]);
  return offset_table[g];
}

}  // namespace tavik
