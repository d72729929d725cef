// Inverse block-sorting transform.
#pragma once

#include <cstdint>

namespace tavik {

// Restores a block from its last column src[0 .. len) and primary_index into
// dst[0 .. len). rot_ptr: len entries of scratch. dst must not overlap src.
// Requires 1 <= len and 0 <= primary_index < len (callers check the index of a
// record read from a file). Returns len.
int bwt_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index, int len);

// The same, faster for blocks of up to 2^20 bytes: src serves as scratch
// during the call and holds the last column again when it returns.
int bwt_inverse(uint8_t* dst, uint8_t* src, uint32_t* rot_ptr, int primary_index, int len);

// The one-walk form in two halves, for a caller that runs the walk alongside
// other work while src is reused: bwt_inverse_table fills rot_ptr (len
// entries) from src and returns the walk's first entry; then steps 0 .. len - 1,
// each writing dst[k] from the entry's low byte and moving to
// rot_ptr[entry >> 8], restore the block.
uint32_t bwt_inverse_table(uint32_t* rot_ptr, const uint8_t* src, int primary_index, int len);

inline uint32_t bwt_inverse_walk(uint8_t* dst, const uint32_t* rot_ptr, uint32_t entry, int from,
                                 int to) {
  for (int k = from; k < to; ++k) {
    dst[k] = static_cast<uint8_t>(entry);
    entry = rot_ptr[entry >> 8];
  }
  return entry;
}

}  // namespace tavik
