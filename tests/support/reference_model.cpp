/*
 * Keeps adaptive symbol counts in plain tables, bumped one symbol at a time and halved when a
 * total reaches its limit. Classes and groups are looked up in a blend of two tables, one chosen
 * by a longer history than the other; offsets have one table per group. For each symbol the mix
 * table has to be taken before the matching update, because the update shifts the history that
 * selects the contexts. The production coder's packed tables can be unpacked into the same form.
 */
#include "support/reference_model.h"

#include <cstring>

namespace tavik::test {

namespace p = model_params;

// The blend tables are never updated, only stored.
constexpr int kClassMixLimit = 320;
constexpr int kClassMixInc = 4;
constexpr int kGroupMixInc = 4;

void freq_table_clear(FreqTable* table) {
  std::memset(table->freq, 0, sizeof(uint16_t) * table->count);
  // cum has one entry more than freq: the last one is the total.
  std::memset(table->cum, 0, sizeof(uint16_t) * (table->count + 1u));
}

// Keeps only freq and the total in cum[count] current; the inner cum entries go stale until a
// function that rebuilds them runs.
void freq_table_update(FreqTable* table, int s) {
  table->freq[s] = uint16_t(table->freq[s] + table->increment);
  uint16_t& total = table->cum[table->count];
  total = uint16_t(total + table->increment);
  if (total < table->limit) return;
  // The total is summed afresh because each halving rounds down: counts 3 and 3 become 1 and 1,
  // with total 2 and not 3.
  total = 0;
  for (int i = 0; i < table->count; ++i) {
    table->freq[i] = uint16_t(table->freq[i] >> 1);
    total = uint16_t(total + table->freq[i]);
  }
}

// Searches linearly for the slot that holds the low 16 bits of q; -1 means that they lie in no
// slot.
int freq_table_find(const FreqTable* t, uint32_t q) {
  const uint32_t w = q & 0xFFFFu;
  for (int i = 0; i < t->count; ++i) {
    if (slot_start(t, i) <= w && w < slot_start(t, i) + slot_width(t, i)) return i;
  }
  return -1;
}

// Adds 1 to the byte before pos and moves left as long as bytes wrap to 0: 12 FF FF with pos 3
// becomes 13 00 00. A carry out of buf[0] is dropped.
void carry_propagate(uint8_t* buf, int pos) {
  while (pos > 0) {
    if (++buf[--pos] != 0) return;
  }
}

ReferenceModel::ReferenceModel() {
  // Class tables: the 81 by four classes, the 3 by one, then the blend.
  int t = 0;
  // t runs on through the following loops, so that each table gets its own row of the class
  // storage.
  for (int i = 0; i < kClassContexts; ++i, ++t) {
    class_ctx4[i] = freq_table_over(class_freq_[t], class_cum_[t], kClasses,
                                    p::class_ctx4_limit(i), p::kClassCtx4Inc);
  }
  for (int i = 0; i < kClasses; ++i, ++t) {
    class_ctx1[i] = freq_table_over(class_freq_[t], class_cum_[t], kClasses, p::kClassCtx1Limit,
                                    p::kClassCtx1Inc);
  }
  class_mix = freq_table_over(class_freq_[t], class_cum_[t], kClasses, kClassMixLimit, kClassMixInc);

  t = 0;
  for (int i = 0; i < kGroupContexts; ++i, ++t) {
    group_ctx2[i] = freq_table_over(group_freq_[t], group_cum_[t], kGroups, p::kGroupLimit,
                                    p::kGroupCtx2Inc);
  }
  group_ctx0 = freq_table_over(group_freq_[t], group_cum_[t], kGroups, p::kGroupLimit,
                               p::kGroupCtx0Inc);
  ++t;
  group_mix = freq_table_over(group_freq_[t], group_cum_[t], kGroups, p::kGroupLimit, kGroupMixInc);

  offset_table[0] = FreqTable{};  // group 0 holds one value and has no offset
  uint16_t* freq = offset_freq_;
  uint16_t* cum = offset_cum_;
  for (int g = 1; g < kGroups; ++g) {
    offset_table[g] = freq_table_over(freq, cum, group_size[g], p::kOffsetLimit, p::kOffsetInc);
    // The offset tables lie end to end, each taking one cum entry more than its freq entries, for
    // the total.
    freq += group_size[g];
    cum += group_size[g] + 1;
  }
}

// The mix tables are skipped, since blend rewrites them on each use, and so is offset_table[0],
// which has no storage.
void model_reset(ReferenceModel& model) {
  for (FreqTable& t : model.class_ctx4) freq_table_clear(&t);
  for (FreqTable& t : model.class_ctx1) freq_table_clear(&t);
  for (FreqTable& t : model.group_ctx2) freq_table_clear(&t);
  freq_table_clear(&model.group_ctx0);
  for (int g = 1; g < kGroups; ++g) freq_table_clear(&model.offset_table[g]);
}

namespace {

// The last four classes as a base-3 number, oldest most significant; the
// last two groups as a base-8 number.
int class_context(const Histories& h) {
  // Classes 2, 0, 1, 2 give 54 + 0 + 3 + 2 = 59, and 59 % 3 = 2 is the newest class again, which
  // callers use to index class_ctx1.
  return 27 * h.class_hist[0] + 9 * h.class_hist[1] + 3 * h.class_hist[2] + h.class_hist[3];
}
int group_context(const Histories& h) { return 8 * h.group_hist[0] + h.group_hist[1]; }

// Rewrites mix as the sum of a and b, with every cum entry.
FreqTable* blend(FreqTable* mix, const FreqTable* a, const FreqTable* b) {
  uint16_t running = 0;
  mix->cum[0] = 0;
  for (int i = 0; i < mix->count; ++i) {
    mix->freq[i] = uint16_t(a->freq[i] + b->freq[i]);
    running = uint16_t(running + mix->freq[i]);
    mix->cum[i + 1] = running;
  }
  return mix;
}

}  // namespace

// The result is the model's one class_mix, overwritten by the next call.
FreqTable* class_mix_table(ReferenceModel& model, const Histories& hist) {
  const int ctx = class_context(hist);
  return blend(&model.class_mix, &model.class_ctx4[ctx], &model.class_ctx1[ctx % 3]);
}

void class_update(ReferenceModel& model, Histories& hist, int k) {
  // The context is taken before the shift below, so the counts go to the same two tables that
  // class_mix_table blended.
  const int ctx = class_context(hist);
  freq_table_update(&model.class_ctx4[ctx], k);
  freq_table_update(&model.class_ctx1[ctx % 3], k);
  for (int d = 0; d < 3; ++d) hist.class_hist[d] = hist.class_hist[d + 1];
  hist.class_hist[3] = k;
}

FreqTable* group_mix_table(ReferenceModel& model, const Histories& hist) {
  return blend(&model.group_mix, &model.group_ctx2[group_context(hist)], &model.group_ctx0);
}

void group_update(ReferenceModel& model, Histories& hist, int g) {
  // Both tables are updated before the history moves, as the context must still be the one that
  // preceded g.
  freq_table_update(&model.group_ctx2[group_context(hist)], g);
  freq_table_update(&model.group_ctx0, g);
  hist.group_hist[0] = hist.group_hist[1];
  hist.group_hist[1] = g;
}

// Returns the live table, not a copy. Counts 2, 0, 1 give cum 0, 2, 2, 3.
FreqTable* offset_cum_table(ReferenceModel& model, int g) {
  FreqTable* t = &model.offset_table[g];
  uint16_t running = 0;
  for (int i = 0; i < t->count; ++i) {
    t->cum[i] = running;
    running = uint16_t(running + t->freq[i]);
  }
  t->cum[t->count] = running;
  return t;
}

// For classes and groups only the counts and totals are filled in, as freq_table_update keeps
// them; offset tables get every cum entry.
void read_coder_tables(const Model& coder, ReferenceModel& out) {
  const ClassGroupTables& c = coder.tables;
  auto put_class = [](uint64_t word, FreqTable* t) {
    for (int i = 0; i < kClasses; ++i) t->freq[i] = uint16_t(lane(word, i));
    t->cum[kClasses] = uint16_t(lane(word, 3));
  };
  for (int i = 0; i < kClassContexts; ++i) {
    // The digits of i in base 3 undo class_context: 59 gives back 2, 0, 1, 2.
    const Histories h{{i / 27, i / 9 % 3, i / 3 % 3, i % 3}, {0, 0}};
    put_class(c.class4[class_bits_of(h)], &out.class_ctx4[i]);
  }
  for (int k = 0; k < kClasses; ++k) put_class(c.class1[k], &out.class_ctx1[k]);
  auto put_group = [](const ClassGroupTables::Group& g, FreqTable* t) {
    for (int i = 0; i < 4; ++i) {
      t->freq[i] = uint16_t(lane(g.lo, i));
      t->freq[i + 4] = uint16_t(lane(g.hi, i));
    }
    t->cum[kGroups] = uint16_t(g.total);
  };
  for (int i = 0; i < kGroupContexts; ++i) put_group(c.group2[i], &out.group_ctx2[i]);
  put_group(c.group0, &out.group_ctx0);
  for (int g = 1; g < kGroups; ++g) {
    FreqTable* t = &out.offset_table[g];
    const int count = OffsetTables::count_of(g);
    for (int o = 0; o < count; ++o) {
      // The coder's slots are each one wider than the count, so start(g, o) includes o extra
      // units. Slots 0-3, 3-4 and 4-6 give counts 2, 0, 1, starts 0, 2, 2 and total 6 - 3 = 3.
      t->freq[o] = uint16_t(coder.offsets.end(g, o) - coder.offsets.start(g, o) - 1);
      t->cum[o] = uint16_t(coder.offsets.start(g, o) - uint32_t(o));
    }
    t->cum[count] = uint16_t(coder.offsets.total(g) - uint32_t(count));
  }
}

}  // namespace tavik::test
