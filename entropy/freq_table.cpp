/*
 * Zeroes a table before use and halves its counts when freq_table_update reaches the limit,
 * leaving cum[0 .. count - 1] stale.
 */
#include "entropy/freq_table.h"

#include <cstring>

namespace tavik {

void freq_table_clear(FreqTable* table) {
  std::memset(table->freq, 0, sizeof(uint16_t) * table->count);
  std::memset(table->cum, 0, sizeof(uint16_t) * (table->count + 1u));
}

void freq_table_halve(FreqTable* table) {
  const int count = table->count;
  uint16_t* freq = table->freq;
  uint16_t total = 0;
  for (int i = 0; i < count; ++i) {
    freq[i] = uint16_t(freq[i] >> 1);
    // Summed afresh because each count drops its own remainder: 3 and 5 become 1 and 2, total 3,
    // not 8 / 2.
    total = uint16_t(total + freq[i]);
  }
  table->cum[count] = total;
}

}  // namespace tavik
