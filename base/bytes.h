// Byte-order helpers, written once.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavik {

// Big-endian 24-bit fields of the file format.
inline void put_be24(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v >> 16);
  dst[1] = static_cast<uint8_t>(v >> 8);
  dst[2] = static_cast<uint8_t>(v);
}
inline uint32_t get_be24(const uint8_t* src) {
  return (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | uint32_t{src[2]};
}

// Loads 8 bytes as a big-endian word, so that comparing two words as
// unsigned integers orders them as their bytes would compare one by one.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return __builtin_bswap64(w);
}

}  // namespace tavik
