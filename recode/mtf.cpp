#include "recode/mtf.h"

#include <cstring>

namespace tavik {

namespace {

// Table entries 0 .. 255, one per byte value; entry 0 is the front.
constexpr int kTableSize = 256;

inline void reset_table(uint8_t* table) {
  for (int i = 0; i < kTableSize; ++i) table[i] = uint8_t(i);
}

// Moves the byte x found at position j (table[j] == x) according to the
// previous index: position 1 goes to the front only after a non-zero index,
// positions 2 and beyond go to position 1.
inline void move_entry(uint8_t* table, int j, uint8_t x, int prev) {
  if (j == 1) {
    if (prev != 0) {
      table[1] = table[0];
      table[0] = x;
    }
  } else if (j >= 2) {
    std::memmove(table + 2, table + 1, std::size_t(j - 1));
    table[1] = x;
  }
}

}  // namespace

void mtf_encode(uint8_t* dst, const uint8_t* src, int len) {
  uint8_t table[kTableSize];
  reset_table(table);
  int prev = 1;
  for (int i = 0; i < len; ++i) {
    const uint8_t x = src[i];
    int j;
    if (table[0] == x) {
      j = 0;
    } else if (table[1] == x) {
      j = 1;
    } else {
      // Every value is in the table, so the search always succeeds.
      j = int(static_cast<const uint8_t*>(std::memchr(table + 2, x, kTableSize - 2)) - table);
    }
    dst[i] = uint8_t(j);
    move_entry(table, j, x, prev);
    prev = j;
  }
}

void mtf_decode(uint8_t* dst, const uint8_t* src, int len) {
  uint8_t table[kTableSize];
  reset_table(table);
  int prev = 1;
  for (int i = 0; i < len; ++i) {
    const int j = src[i];
    const uint8_t x = table[j];
    dst[i] = x;
    move_entry(table, j, x, prev);
    prev = j;
  }
}

}  // namespace tavik
