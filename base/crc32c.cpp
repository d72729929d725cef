#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tavik {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

// Tables for eight bytes at a time: table[k][b] is the CRC of byte b
// followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) != 0 ? kPolynomial : 0);
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = make_tables();

uint32_t crc32c_portable(uint32_t c, const uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);  // little-endian hosts only, as every target here
    w ^= c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return c;
}

#if defined(__x86_64__)
// Eight bytes an instruction: a few GB/s, far above the speed at which the
// coder makes or restores a block.
__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(uint32_t c, const uint8_t* p,
                                                           std::size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    c64 = _mm_crc32_u64(c64, w);
  }
  auto c32 = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return c32;
}

bool have_sse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const uint8_t* data, std::size_t size) {
  const uint32_t c = ~crc;
#if defined(__x86_64__)
  if (have_sse42()) return ~crc32c_hardware(c, data, size);
#endif
  return ~crc32c_portable(c, data, size);
}

}  // namespace tavik

namespace tavik {

namespace {

// Products of polynomials over GF(2), reflected as the CRC is, modulo the
// CRC's polynomial: x^0 is the bit 0x80000000.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
      if ((a & (bit - 1)) == 0) break;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, k = 0 .. 63: enough for the shift of any
// 64-bit count of bytes (x^(8 n) takes the powers from k = 3 on).
struct Powers {
  uint32_t x2n[64];
};
constexpr Powers make_powers() {
  Powers p{};
  uint32_t x = uint32_t{1} << 30;  // x^1
  for (int k = 0; k < 64; ++k) {
    p.x2n[k] = x;
    // x = x * x, as multiply_mod does it
    uint32_t product = 0, a = x, b = x;
    for (uint32_t bit = uint32_t{1} << 31; bit != 0; bit >>= 1) {
      if ((a & bit) != 0) product ^= b;
      b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    x = product;
  }
  return p;
}
constexpr Powers kPowers = make_powers();

// x^(8 n) modulo the polynomial: the shift of n zero bytes.
uint32_t shift_of_bytes(uint64_t n) {
  uint32_t result = uint32_t{1} << 31;  // x^0
  for (int k = 3; n != 0 && k < 64; n >>= 1, ++k) {
    if ((n & 1) != 0) result = multiply_mod(kPowers.x2n[k], result);
  }
  return result;
}

}  // namespace

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return multiply_mod(shift_of_bytes(length_b), crc_a) ^ crc_b;
}

}  // namespace tavik
