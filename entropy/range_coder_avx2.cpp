// The coding loops of range_loops.h compiled for processors with AVX2 (and
// BMI1 and BMI2, which come with it); the range coder takes them where the
// processor has them (range_coder_has_avx2).
#include "entropy/range_coder.h"

#if defined(__x86_64__) || defined(__i386__)

#include <algorithm>
#include <array>
#include <cstdint>
#include <immintrin.h>

#include "entropy/model.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")
#endif

#define TAVIK_RANGE_AVX2 1
#include "entropy/range_loops.h"

namespace tavik {

int range_encode_block_avx2(uint8_t* dst, const uint8_t* src, int n, Model& model,
                            Histories& hist) {
  return encode_block(dst, src, n, model, hist);
}

int range_decode_block_avx2(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                            Model& model, Histories& hist, int* used) {
  return decode_block(dst, dst_room, src, src_len, model, hist, used);
}

}  // namespace tavik

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else  // no AVX2 on this architecture: the baseline loops

namespace tavik {

int range_encode_block_avx2(uint8_t* dst, const uint8_t* src, int n, Model& model,
                            Histories& hist) {
  return range_encode_block_baseline(dst, src, n, model, hist);
}

int range_decode_block_avx2(uint8_t* dst, int dst_room, const uint8_t* src, int src_len,
                            Model& model, Histories& hist, int* used) {
  return range_decode_block_baseline(dst, dst_room, src, src_len, model, hist, used);
}

}  // namespace tavik

#endif
