// Move-to-front variant: a byte found second moves to the front only when the
// index coded before it was not 0; bytes found further back move to the
// second place.
#pragma once

#include <cstdint>

namespace tavik {

// Codes len bytes of src as table indices into dst. dst may equal src.
void mtf_encode(uint8_t* dst, const uint8_t* src, int len);
// Turns len indices of src back into bytes in dst. dst may equal src.
void mtf_decode(uint8_t* dst, const uint8_t* src, int len);

// The same codings in each form the two functions above choose from, for
// tests, which run them all: the one for every processor; the one for
// processors with byte shuffles (SSSE3), which keeps the front of the table
// in a register; and the one for processors with AVX-512 (F, BW, VL, VBMI) and
// BMI2, which keeps all of it in registers. The forms give the same bytes;
// on a processor without a form's instructions (mtf_has_ssse3,
// mtf_has_avx512 tell) its functions must not be called, and on other
// architectures they run the first form.
void mtf_encode_words(uint8_t* dst, const uint8_t* src, int len);
void mtf_decode_words(uint8_t* dst, const uint8_t* src, int len);
bool mtf_has_ssse3();
void mtf_encode_ssse3(uint8_t* dst, const uint8_t* src, int len);
void mtf_decode_ssse3(uint8_t* dst, const uint8_t* src, int len);
bool mtf_has_avx512();
void mtf_encode_avx512(uint8_t* dst, const uint8_t* src, int len);
void mtf_decode_avx512(uint8_t* dst, const uint8_t* src, int len);

}  // namespace tavik
