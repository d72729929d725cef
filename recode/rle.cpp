#include "recode/rle.h"

#include <cstring>

namespace tavik {

namespace {

// One-byte counts hold excesses 0 .. 127; two-byte counts hold 128 .. 32,895
// as (excess - 128) in 15 bits under a set top bit.
constexpr int kOneByteCountMax = 127;
constexpr int kTwoByteCountBias = 128;
constexpr int kMaxExcess = kTwoByteCountBias + 0x7FFF;  // 32,895

}  // namespace

int rle_encode(uint8_t* dst, const uint8_t* src, int len, int run_threshold) {
  const int max_run = run_threshold + kMaxExcess;
  int p = 0;
  int out = 0;
  do {
    const uint8_t x = src[p++];
    // Checked once per item, before any of its bytes: the last item begun may
    // still end up to run_threshold + 1 bytes past len.
    if (out >= len) return len + 1;
    if (x < 2) {
      dst[out++] = x;
      continue;
    }
    const int start = p - 1;
    const int end = len - start < max_run ? len : start + max_run;
    while (p < end && src[p] == x) ++p;
    const int n = p - start;
    if (n < run_threshold) {
      std::memset(dst + out, x, std::size_t(n));
      out += n;
      continue;
    }
    std::memset(dst + out, x, std::size_t(run_threshold));
    out += run_threshold;
    const int m = n - run_threshold;
    if (m <= kOneByteCountMax) {
      dst[out++] = uint8_t(m);
    } else {
      const int rest = m - kTwoByteCountBias;
      dst[out++] = uint8_t(0x80 | (rest >> 8));
      dst[out++] = uint8_t(rest & 0xFF);
    }
  } while (p < len);
  return out;
}

int rle_decode(uint8_t* dst, int dst_room, const uint8_t* src, int len, int run_threshold) {
  int p = 0;
  int out = 0;
  do {
    const uint8_t x = src[p++];
    if (x < 2) {
      if (out >= dst_room) return -1;
      dst[out++] = x;
      continue;
    }
    const int start = p - 1;
    const int end = len - start < run_threshold ? len : start + run_threshold;
    while (p < end && src[p] == x) ++p;
    int n = p - start;
    if (n >= run_threshold) {
      if (p >= len) return -1;  // the count lies past the end
      const int b = src[p++];
      if (b >= 0x80) {
        if (p >= len) return -1;  // second count byte missing
        n += ((b - 0x80) << 8) + src[p++] + kTwoByteCountBias;
      } else {
        n += b;
      }
    }
    if (n > dst_room - out) return -1;
    std::memset(dst + out, x, std::size_t(n));
    out += n;
  } while (p < len);
  return out;
}

}  // namespace tavik
