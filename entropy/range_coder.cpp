#include "entropy/range_coder.h"

#include "entropy/range_loops.h"

namespace tavik {

namespace {

// A decision leaves range at least its quotient, range / total rounded
// down, and two shifts of a byte must bring that back to 2^24 (shifts_for
// takes no more than two).
static_assert(kRangeBottom / kMaxTotal >= (kRangeBottom >> 16), "two shifts restore range");

// The bound behind max_payload_length: the bits that one value (a class, a
// group and an offset decision at their largest totals) costs at most,
// against 8 * 3.85 bits of payload per value. A decision with coding total T
// shrinks the interval by at most T / (1 - T / 2^24) (range_coder.h).
constexpr double worst_value_shrinkage() {
  double shrink = 1;
  for (const double total : {double(m::kMaxClassTotal), double(m::kMaxGroupTotal),
                             double(m::kMaxOffsetTotal)}) {
    shrink *= total / (1 - total / double(kRangeBottom));
  }
  return shrink;
}
// log2 of x >= 1, to within 2^-30: the integer part by halving, then one
// fraction bit per squaring.
constexpr double log2_of(double x) {
  double bits = 0;
  while (x >= 2) x /= 2, bits += 1;
  double bit = 0.5;
  for (int i = 0; i < 30; ++i, bit /= 2) {
    x *= x;
    if (x >= 2) x /= 2, bits += bit;
  }
  return bits;
}
static_assert(log2_of(worst_value_shrinkage()) + 1e-6 <
                  8.0 * double(kPayloadBytesPerValueX100) / 100.0,
              "max_payload_length covers the costliest value");

}  // namespace

int range_encode_block_baseline(uint8_t* dst, const uint8_t* src, int n, Model& model,
                                Histories& hist) {
  return encode_block(dst, src, n, model, hist);
}

int range_decode_block_baseline(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                                Model& model, Histories& hist, int* used) {
  return decode_block(dst, dst_room, src, src_len, model, hist, used);
}

bool range_coder_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // The AVX2 loops also take the bit-manipulation instructions (BMI1 and
  // BMI2: shifts by a register, wide multiplication) that come with AVX2.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

int range_encode_block(uint8_t* dst, const uint8_t* src, int n, Model& model, Histories& hist) {
  return range_coder_has_avx2() ? range_encode_block_avx2(dst, src, n, model, hist)
                                : range_encode_block_baseline(dst, src, n, model, hist);
}

int range_decode_block(uint8_t* dst, int dst_room, const uint8_t* src, int src_len, Model& model,
                       Histories& hist, int* used) {
  return range_coder_has_avx2()
             ? range_decode_block_avx2(dst, dst_room, src, src_len, model, hist, used)
             : range_decode_block_baseline(dst, dst_room, src, src_len, model, hist, used);
}

}  // namespace tavik
