// Symbol model of the entropy coder. Every value 0 .. 256 (256 is EOB) splits
// into a class (0, 1 or 2), for class 2 a group (0 .. 7), and for groups 1 .. 7
// an offset inside the group. Each decision codes with a table that blends a
// context table chosen by recent decisions with one that ignores them.
//
// The state is in two parts. A Model holds every table; the coder clears its
// counts at the start of each block, so a Model carries nothing from one
// block to the next and any Model can code any block. Histories hold the
// classes and groups last decided; they run on through the blocks of a file,
// and they are all that one block hands to the next.
#pragma once

#include <array>
#include <cstdint>

#include "entropy/freq_table.h"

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

// The counting tables and the two blend tables, with their counts in the
// object itself (about 8 KB, no other memory). The tables point into the
// object, so it is neither copied nor moved; make one per thread that codes.
// A new Model's counts are unset until model_reset (which both coders call
// first).
struct Model {
  Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  FreqTable class_ctx4[kClassContexts];  // by the last four classes
  FreqTable class_ctx1[kClasses];        // by the last class
  FreqTable class_mix;                   // rewritten before every class decision
  FreqTable group_ctx2[kGroupContexts];  // by the last two groups
  FreqTable group_ctx0;                  // one for every context
  FreqTable group_mix;                   // rewritten before every group decision
  FreqTable offset_table[kGroups];       // entries 1 .. 7; group 0 has no offset

 private:
  static constexpr int kClassTables = kClassContexts + kClasses + 1;
  static constexpr int kGroupTables = kGroupContexts + 2;
  static constexpr int kOffsets = kEob - 1 - group_size[0];  // the values of groups 1 .. 7

  uint16_t class_freq_[kClassTables][kClasses];
  uint16_t class_cum_[kClassTables][kClasses + 1];
  uint16_t group_freq_[kGroupTables][kGroups];
  uint16_t group_cum_[kGroupTables][kGroups + 1];
  uint16_t offset_freq_[kOffsets];
  uint16_t offset_cum_[kOffsets + kGroups - 1];
};

// Clears every counting table (not the blend tables, which are rewritten
// before each use).
void model_reset(Model& model);

// The blended, consistent table for the next class decision after hist.
FreqTable* class_mix_table(Model& model, const Histories& hist);
// Learns class k in the tables blended for hist and shifts k into hist.
void class_update(Model& model, Histories& hist, int k);
// The blended, consistent table for the next group decision after hist.
FreqTable* group_mix_table(Model& model, const Histories& hist);
// Learns group g in the tables blended for hist and shifts g into hist.
void group_update(Model& model, Histories& hist, int g);
// offset_table[g] (1 <= g <= 7) with its cum rebuilt from its freq.
FreqTable* offset_cum_table(Model& model, int g);

// Moves hist on as coding values[0 .. n) and EOB from it would, without
// coding: exactly what range_encode_block and range_decode_block do to their
// histories. Looks at the last three values for the classes and back to the
// last value of 2 or more for the groups; where the block has fewer, the
// earlier histories fill in.
void advance_histories(Histories& hist, const uint8_t* values, int n);

}  // namespace tavik
