// Symbol model of the entropy coder. Every value 0 .. 256 (256 is EOB) splits
// into a class (0, 1 or 2), for class 2 a group (0 .. 7), and for groups 1 .. 7
// an offset inside the group. Each decision codes with a table that blends a
// context table chosen by recent decisions with one that ignores them.
#pragma once

#include "entropy/freq_table.h"

namespace tavik {

inline constexpr int kEob = 256;
inline constexpr int kGroups = 8;

extern const int group_size[kGroups];
extern const int group_base[kGroups];
extern int group_of[kEob + 1];  // valid for values 2 .. 256

// Last four classes, oldest first; last two groups of class-2 values.
extern int class_hist[4];
extern int group_hist[2];

extern FreqTable* class_ctx4[81];
extern FreqTable* class_ctx1[3];
extern FreqTable* class_mix;
extern FreqTable* group_ctx2[64];
extern FreqTable* group_ctx0;
extern FreqTable* group_mix;
extern FreqTable* offset_table[kGroups];  // entries 1 .. 7

// Creates the tables (once per process; later calls keep them) and starts a
// run: both histories go back to 0, as at program start.
void model_init();
// Clears every counting table at the start of a block; histories run on.
void model_reset();

// The blended, consistent table for the next class decision.
FreqTable* class_mix_table();
// Learns class k and shifts it into class_hist.
void class_update(int k);
// The blended, consistent table for the next group decision.
FreqTable* group_mix_table();
// Learns group g and shifts it into group_hist.
void group_update(int g);
// offset_table[g] (1 <= g <= 7) with its cum rebuilt from its freq.
FreqTable* offset_cum_table(int g);

}  // namespace tavik
