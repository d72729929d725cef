#include "entropy/model.h"

#include <cstring>

namespace tavik {

void model_reset(Model& model) {
  model.tables.clear();
  model.offsets.clear();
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
