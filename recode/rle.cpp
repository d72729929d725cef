#include "recode/rle.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavik {

namespace {

// One-byte counts hold excesses 0 .. 127; two-byte counts hold 128 .. 32,895
// as (excess - 128) in 15 bits under a set top bit.
constexpr int kOneByteCountMax = 127;
constexpr int kTwoByteCountBias = 128;
constexpr int kMaxExcess = kTwoByteCountBias + 0x7FFF;  // 32,895

#if defined(__SSE2__)
// Both directions copy everything except the long runs (run_threshold or
// more equal values of 2 and up) unchanged, so they look for the next long
// run 16 positions at a time and copy the bytes before it in one piece.
// The search covers window positions 0 .. 15 and reads the 33 bytes from
// the window on; with thresholds of at most 16, a long run found there and
// its count bytes (when decoding) lie inside them.
constexpr int kMaxWindowThreshold = 16;

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit i (0 .. 15) set when src[i] is 2 or more and src[i .. i + t - 1] are
// equal; reads src[0 .. 32].
inline unsigned long_run_starts(const uint8_t* src, int t) {
  const __m128i v0 = load16(src);
  const unsigned next0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, load16(src + 1))));
  const unsigned next1 = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(load16(src + 16), load16(src + 17))));
  const uint32_t equal_next = next0 | (next1 << 16);  // bit i: src[i] == src[i + 1]
  uint32_t runs = equal_next;
  for (int k = 1; k <= t - 2; ++k) runs &= equal_next >> k;
  const unsigned small = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_subs_epu8(v0, _mm_set1_epi8(1)), _mm_setzero_si128())));  // 0 or 1
  return runs & ~small & 0xFFFF;
}

// The end of the run of x that begins at p, at most at end.
inline int run_end(const uint8_t* src, int p, int end, uint8_t x) {
  const __m128i key = _mm_set1_epi8(static_cast<char>(x));
  for (; p + 16 <= end; p += 16) {
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(src + p), key)));
    if (same != 0xFFFF) return p + __builtin_ctz(~same);
  }
  while (p < end && src[p] == x) ++p;
  return p;
}
#endif

}  // namespace

int rle_encode(uint8_t* dst, const uint8_t* src, int len, int run_threshold) {
  const int max_run = run_threshold + kMaxExcess;
  int p = 0;
  int out = 0;
#if defined(__SSE2__)
  // While every item begun inside the next 16 bytes starts below len (so
  // the once-per-item check below cannot fire) and dst has room for a whole
  // piece. Item starts inside a piece are not tracked; the loop below may
  // therefore begin in the middle of a short run, which codes it the same.
  if (run_threshold >= 2 && run_threshold <= kMaxWindowThreshold) {
    while (p + 33 <= len && out + 16 < len) {
      const unsigned starts = long_run_starts(src + p, run_threshold);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), load16(src + p));
      if (starts == 0) {
        p += 16;
        out += 16;
        continue;
      }
      const int skip = __builtin_ctz(starts);
      p += skip;
      out += skip;
      const uint8_t x = src[p];
      const int end = len - p < max_run ? len : p + max_run;
      const int n = run_end(src, p + run_threshold, end, x) - p;
      p += n;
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
    }
    if (p >= len) return out;
  }
#endif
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

namespace {

// rle_decode, and with kWrite false the same walk over the items that only
// counts the bytes they stand for.
template <bool kWrite>
int decode_items(uint8_t* dst, int dst_room, const uint8_t* src, int len, int run_threshold) {
  int p = 0;
  int out = 0;
#if defined(__SSE2__)
  // While 33 bytes of src and a whole piece of dst room remain. Items
  // begun inside a piece are not tracked; the loop below may therefore begin
  // in the middle of a short run, which decodes the same.
  if (run_threshold >= 2 && run_threshold <= kMaxWindowThreshold) {
    while (p + 33 <= len && out + 16 <= dst_room) {
      const unsigned starts = long_run_starts(src + p, run_threshold);
      if constexpr (kWrite) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + out), load16(src + p));
      if (starts == 0) {
        p += 16;
        out += 16;
        continue;
      }
      const int skip = __builtin_ctz(starts);
      p += skip;
      out += skip;
      const uint8_t x = src[p];
      p += run_threshold;
      int n = run_threshold;
      const int b = src[p++];
      if (b >= 0x80) {
        n += ((b - 0x80) << 8) + src[p++] + kTwoByteCountBias;
      } else {
        n += b;
      }
      if (n > dst_room - out) return -1;
      if constexpr (kWrite) std::memset(dst + out, x, std::size_t(n));
      out += n;
    }
    if (p >= len) return out;
  }
#endif
  do {
    const uint8_t x = src[p++];
    if (x < 2) {
      if (out >= dst_room) return -1;
      if constexpr (kWrite) dst[out] = x;
      ++out;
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
    if constexpr (kWrite) std::memset(dst + out, x, std::size_t(n));
    out += n;
  } while (p < len);
  return out;
}

}  // namespace

int rle_decode(uint8_t* dst, int dst_room, const uint8_t* src, int len, int run_threshold) {
  return decode_items<true>(dst, dst_room, src, len, run_threshold);
}

int rle_decoded_length(int dst_room, const uint8_t* src, int len, int run_threshold) {
  return decode_items<false>(nullptr, dst_room, src, len, run_threshold);
}

}  // namespace tavik
