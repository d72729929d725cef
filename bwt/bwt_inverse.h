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

}  // namespace tavik
