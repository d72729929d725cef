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

constexpr int kClasses = 3;
constexpr int kClassContexts = 81;  // 3^4 histories of four classes
constexpr int kGroupContexts = 64;  // 8^2 histories of two groups

// Limits and increments. A context of four classes none of which is 0 sees
// long stretches of the same class and keeps more history.
constexpr int kClassCtx4Limit = 320;
constexpr int kClassCtx4LimitNoZero = 512;
constexpr int kClassCtx4Inc = 2;
constexpr int kClassCtx1Limit = 320;
constexpr int kClassCtx1Inc = 14;
constexpr int kClassMixLimit = 320;  // never updated: stored only
constexpr int kClassMixInc = 4;
constexpr int kGroupLimit = 512;  // the group context, group-free and mix tables
constexpr int kGroupCtx2Inc = 4;
constexpr int kGroupCtx0Inc = 12;
constexpr int kGroupMixInc = 4;
constexpr int kOffsetLimit = 2048;
constexpr int kOffsetInc = 4;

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

FreqTable* class_mix_table() { return model_inline::class_mix_table(); }
void class_update(int k) { model_inline::class_update(k); }
FreqTable* group_mix_table() { return model_inline::group_mix_table(); }
void group_update(int g) { model_inline::group_update(g); }

FreqTable* offset_cum_table(int g) {
  model_inline::rebuild_cum(offset_table[g]);
  return offset_table[g];
}

}  // namespace tavik
