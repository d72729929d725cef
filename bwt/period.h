// The smallest period of a block taken as cyclic.
#pragma once

#include <cstdint>

namespace tavik {

// The smallest d < len that divides len with block[i] == block[i + d] for
// every i < len - d (the block repeats its first d bytes), or 0 when there
// is none. Rotations of the block are equal as strings exactly when their
// positions differ by a multiple of it. The divisors are tried in ascending
// order; a mismatch usually shows within a few bytes.
int smallest_period(const uint8_t* block, int len);

}  // namespace tavik
