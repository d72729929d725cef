#include "bwt/bwt_inverse.h"

namespace tavik {

// Each rot_ptr entry packs the source index of the row's successor (upper 24
// bits) with that index's last-column byte (lower 8 bits), so one step of the
// walk is one dependent load. Blocks are at most 10 * 2^19 < 2^24 bytes.
int bwt_inverse(uint8_t* dst, const uint8_t* src, uint32_t* rot_ptr, int primary_index, int len) {
  int count[256] = {};
  for (int i = 0; i < len; ++i) ++count[src[i]];
  for (int v = 1; v < 256; ++v) count[v] += count[v - 1];

  // Among the rows whose rotation begins with v, the k-th from the top pairs
  // with the k-th occurrence of v in the last column.
  for (int i = len - 1; i >= 0; --i) {
    const int v = src[i];
    rot_ptr[--count[v]] = (static_cast<uint32_t>(i) << 8) | static_cast<uint32_t>(v);
  }

  uint32_t e = rot_ptr[primary_index];
  for (int k = 0; k < len; ++k) {
    dst[k] = static_cast<uint8_t>(e);
    e = rot_ptr[e >> 8];
  }
  return len;
}

}  // namespace tavik
