// The entropy coder's start state as the number a tag carries: the four
// last classes (three values each) and the two last groups (eight each),
// (((c0 * 3 + c1) * 3 + c2) * 3 + c3) * 64 + g0 * 8 + g1, below 5184.
#pragma once

#include "container/tag.h"
#include "entropy/model.h"

namespace tavik {

static_assert(kClasses * kClasses * kClasses * kClasses * kGroups * kGroups == kTagStates,
              "every pair of histories has its own number");

inline int histories_to_state(const Histories& h) {
  int state = 0;
  for (int c : h.class_hist) state = state * kClasses + c;
  for (int g : h.group_hist) state = state * kGroups + g;
  return state;
}

// state must be below kTagStates (parse_tag sees to it).
inline Histories state_to_histories(int state) {
  Histories h;
  for (int i = 1; i >= 0; --i, state /= kGroups) h.group_hist[i] = state % kGroups;
  for (int i = 3; i >= 0; --i, state /= kClasses) h.class_hist[i] = state % kClasses;
  return h;
}

}  // namespace tavik
