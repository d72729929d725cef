// Adaptive frequency table: a 16-bit count per symbol, raised by a fixed
// increment each time the symbol is seen and halved whenever the total
// reaches a limit.
#pragma once

#include <cstdint>

namespace tavik {

// The record of one table. Its two arrays belong to whoever owns the table
// (the Model keeps them inside itself); the record only points at them.
struct FreqTable {
  uint16_t count;      // number of symbols, 0 .. count - 1
  uint16_t limit;      // the total at which all counts are halved
  uint16_t increment;  // added to a symbol's count each time it is seen
  uint16_t* freq;      // count entries
  uint16_t* cum;       // count + 1 entries; cum[count] is the running total.
                       // cum[0 .. count - 1] are valid only after a rebuild.
};

// The largest number a count or total of a table with this limit and
// increment ever holds: a total stays below the limit between updates, and
// an update adds the increment before it halves.
constexpr int max_table_entry(int limit, int increment) { return limit - 1 + increment; }

// A table over the caller's arrays freq (count entries) and cum (count + 1
// entries). The entries are not initialised: clear the table before use.
inline FreqTable freq_table_over(uint16_t* freq, uint16_t* cum, int count, int limit,
                                 int increment) {
  return FreqTable{uint16_t(count), uint16_t(limit), uint16_t(increment), freq, cum};
}
// Sets every freq and cum entry to 0.
void freq_table_clear(FreqTable* table);
// Halves every count (remainders dropped) and sets cum[count] to the sum of
// the halved counts; the rare branch of an update.
void freq_table_halve(FreqTable* table);

// Records one occurrence of symbol s, halving every count when the total
// reaches the limit. Maintains cum[count] only. Inline: the coder calls it
// for every decision.
inline void freq_table_update(FreqTable* table, int s) {
  table->freq[s] = uint16_t(table->freq[s] + table->increment);
  uint16_t& total = table->cum[table->count];
  total = uint16_t(total + table->increment);
  if (total >= table->limit) freq_table_halve(table);
}

// Coding view of a consistent table (cum[i] = freq[0] + ... + freq[i - 1]):
// every symbol codes with its count plus one.
inline uint32_t coding_total(const FreqTable* t) { return uint32_t(t->cum[t->count]) + t->count; }
inline uint32_t slot_start(const FreqTable* t, int s) { return uint32_t(t->cum[s]) + uint32_t(s); }
inline uint32_t slot_width(const FreqTable* t, int s) { return uint32_t(t->freq[s]) + 1; }

}  // namespace tavik
