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

// The same codings in the form for processors without byte shuffles; the
// two functions above use it there. For tests, which run both forms.
void mtf_encode_words(uint8_t* dst, const uint8_t* src, int len);
void mtf_decode_words(uint8_t* dst, const uint8_t* src, int len);

}  // namespace tavik
