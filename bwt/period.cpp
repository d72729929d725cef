/*
 * Finds a block's smallest cyclic period by testing len's divisors upwards.
 */
#include "bwt/period.h"

#include <cstddef>
#include <cstring>

namespace tavik {

int smallest_period(const uint8_t* block, int len) {
  const std::size_t n = static_cast<std::size_t>(len);
  auto is_period = [&](int d) {
    return std::memcmp(block, block + d, n - static_cast<std::size_t>(d)) == 0;
  };
  int d = 1;
  for (; d * d < len; ++d) {
    if (len % d == 0 && is_period(d)) return d;
  }
  // Cofactors d counting down give the larger divisors in ascending order: len 12 tries 3, 4, 6.
  for (; d >= 2; --d) {
    if (len % d == 0 && is_period(len / d)) return len / d;
  }
  return 0;
}

}  // namespace tavik
