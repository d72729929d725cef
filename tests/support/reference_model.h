// The symbol model of the range coder written out plainly, for the entropy
// tests: each table a FreqTable of counts with its cumulative counts, and
// each decision's table blended, learnt and rebuilt by plain loops. The
// coder's packed tables (entropy/model.h) must give exactly what this gives,
// table for table and byte for byte.
#pragma once

#include <cstdint>

#include "entropy/model.h"

namespace tavik::test {

// Adaptive frequency table: a 16-bit count per symbol, raised by a fixed
// increment each time the symbol is seen and halved whenever the total
// reaches a limit. The record points at arrays that its owner keeps.
struct FreqTable {
  uint16_t count;      // number of symbols, 0 .. count - 1
  uint16_t limit;      // the total at which all counts are halved
  uint16_t increment;  // added to a symbol's count each time it is seen
  uint16_t* freq;      // count entries
  uint16_t* cum;       // count + 1 entries; cum[count] is the running total.
                       // cum[0 .. count - 1] are valid only after a rebuild.
};

// A table over the caller's arrays freq (count entries) and cum (count + 1
// entries). The entries are not initialised: clear the table before use.
inline FreqTable freq_table_over(uint16_t* freq, uint16_t* cum, int count, int limit,
                                 int increment) {
  return FreqTable{uint16_t(count), uint16_t(limit), uint16_t(increment), freq, cum};
}
// Sets every freq and cum entry to 0.
void freq_table_clear(FreqTable* table);
// Records one occurrence of symbol s, halving every count (remainders
// dropped) when the total reaches the limit. Maintains cum[count] only.
void freq_table_update(FreqTable* table, int s);

// Coding view of a consistent table (cum[i] = freq[0] + ... + freq[i - 1]):
// every symbol codes with its count plus one.
inline uint32_t coding_total(const FreqTable* t) { return uint32_t(t->cum[t->count]) + t->count; }
inline uint32_t slot_start(const FreqTable* t, int s) { return uint32_t(t->cum[s]) + uint32_t(s); }
inline uint32_t slot_width(const FreqTable* t, int s) { return uint32_t(t->freq[s]) + 1; }

// The symbol whose slot holds q (low 16 bits) in the consistent table t, or
// -1 when q lies at or beyond the coding total.
int freq_table_find(const FreqTable* t, uint32_t q);

// Adds one to the big-endian number in buf[0 .. pos).
void carry_propagate(uint8_t* buf, int pos);

// Every table of the model, with its counts in the object itself. The
// tables point into the object, so it is neither copied nor moved.
struct ReferenceModel {
  ReferenceModel();
  ReferenceModel(const ReferenceModel&) = delete;
  ReferenceModel& operator=(const ReferenceModel&) = delete;

  FreqTable class_ctx4[kClassContexts];  // by the last four classes, as a base-3 number
  FreqTable class_ctx1[kClasses];        // by the last class
  FreqTable class_mix;                   // rewritten before every class decision
  FreqTable group_ctx2[kGroupContexts];  // by the last two groups, as a base-8 number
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
void model_reset(ReferenceModel& model);

// The blended, consistent table for the next class decision after hist.
FreqTable* class_mix_table(ReferenceModel& model, const Histories& hist);
// Learns class k in the tables blended for hist and shifts k into hist.
void class_update(ReferenceModel& model, Histories& hist, int k);
// The blended, consistent table for the next group decision after hist.
FreqTable* group_mix_table(ReferenceModel& model, const Histories& hist);
// Learns group g in the tables blended for hist and shifts g into hist.
void group_update(ReferenceModel& model, Histories& hist, int g);
// offset_table[g] (1 <= g <= 7) with its cum rebuilt from its freq.
FreqTable* offset_cum_table(ReferenceModel& model, int g);

// The counts of the coder's tables as this model holds them: every freq and
// total of the counting tables, and each offset table's cum from the
// coder's slot starts (so that a rebuild tells whether they agree with its
// counts). The blend tables are left as they are.
void read_coder_tables(const Model& coder, ReferenceModel& out);

}  // namespace tavik::test
