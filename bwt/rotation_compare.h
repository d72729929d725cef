// Byte-string comparison of two rotations of a doubled block, shared by the
// multikey quicksort's insertion sort and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace tavik {

// Compares a[0 .. n) with b[0 .. n) as unsigned bytes, first difference
// deciding: negative, zero or positive, like memcmp. Reads no byte outside
// the two ranges. The first words are compared inline, since most pairs
// differ early; a long common stretch goes to the library's memcmp.
inline int compare_bytes(const uint8_t* a, const uint8_t* b, std::size_t n) {
  constexpr int kInlineWords = 4;
  for (int w = 0; w < kInlineWords && n >= 8; ++w) {
    const uint64_t x = load_be64(a);
    const uint64_t y = load_be64(b);
    if (x != y) return x < y ? -1 : 1;
    a += 8;
    b += 8;
    n -= 8;
  }
  if (n >= 8) return std::memcmp(a, b, n);
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return 0;
}

}  // namespace tavik
