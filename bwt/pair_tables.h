// Tables indexed by a two-byte key (first byte * 256 + second byte), shared by
// both rotation sorts; each sort rebuilds them for every block it sorts.
#pragma once

#include <cstdint>

namespace tavik {

inline constexpr int kPairKeys = 65536;

// How many rotations begin with each byte pair (used up while buckets fill).
extern int32_t pair_count[kPairKeys];
// First row of each bucket; entry kPairKeys holds the block length.
extern int32_t bucket_start[kPairKeys + 1];

}  // namespace tavik
